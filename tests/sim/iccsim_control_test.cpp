// iccsim's control channel and its several clients, end to end: the
// simulator in the background, icctool and this program's own library
// channels as its hosts, and a control client beside them. Runs on Linux and,
// with named pipes, under Wine.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../include/iccheci.h"
#include "../e2e/harness.h"
#include "control_client.h"

using e2e::Background;
using e2e::Proc;
using e2e::Workspace;
using nlohmann::json;
using simtest::ControlClient;

namespace {

// Bound in milliseconds for the answers that tests read with readLine themselves; ask has the same
// 30000 as its own default.
constexpr int kAnswerMs = 30000;

// One simulator process with its workspace. start must have run before connect or bg is used; log
// alone copes with a Sim that was never started. Members are destroyed in reverse order, so bg_
// goes before the workspace it runs in.
class Sim {
public:
    Workspace ws;

    std::string controlPath() const {
#if defined(_WIN32)
        // Pipe names are shared by the whole system, so the process id keeps two test programs
        // running at once apart. Every Sim in this process gets the same name.
        return "\\\\.\\pipe\\iccsim-test-" + std::to_string(::GetCurrentProcessId());
#else
        // The socket lies in this Sim's own workspace. ControlClient refuses a path that does not
        // fit sun_path, so a deep workspace directory makes connect fail.
        return ws.file("control");
#endif
    }

    // Starts iccsim and returns once it reports ready; on failure *why holds its log. On Linux
    // this also sets XDG_RUNTIME_DIR for the whole process, so library channels opened afterwards
    // go to the Sim started last, and a test has to call start before it opens one.
    bool start(std::vector<std::string> args, std::string* why) {
        // The control option goes in front of the test's own arguments; args is a copy, so the
        // caller's list stays as it was.
        args.insert(args.begin(), {"--control", controlPath()});
        bg_.reset(new Background(ws, e2e::programPath("iccsim"), args, "sim.log"));
        // Clients may connect only after this: on Linux a connect to a socket that does not exist
        // yet fails at once instead of waiting.
        if (!bg_->waitFor("ready", e2e::kStartMs)) {
            *why = "iccsim did not get ready:\n" + bg_->log();
            return false;
        }
#if !defined(_WIN32)
        // This program's own library channels look for the simulator here.
        ::setenv("XDG_RUNTIME_DIR", ws.dir().c_str(), 1);
#endif
        return true;
    }
    // busyWaitMs counts on Windows only, where a pipe with all instances taken is waited for.
    bool connect(ControlClient& c, std::string* why, int busyWaitMs = 10000) {
        return c.connect(controlPath(), why, busyWaitMs);
    }
    // Gives an empty string before start, so failure messages can call it at any time.
    std::string log() const { return bg_ ? bg_->log() : std::string(); }
    Background& bg() { return *bg_; }
    Proc icctool(const std::vector<std::string>& args) {
        return e2e::runProgram(ws, e2e::programPath("icctool"), args);
    }

private:
    std::unique_ptr<Background> bg_;
};

// A macro and not a function, because ASSERT_TRUE returns from the function it stands in: here
// that must be the test itself. It therefore works only in functions returning void. The
// underscore in why_ keeps it clear of a test's own variable named why.
#define START(sim, ...)                                          \
    do {                                                         \
        std::string why_;                                        \
        ASSERT_TRUE((sim).start({__VA_ARGS__}, &why_)) << why_;  \
    } while (0)

// Declare the client after the Sim: it is then destroyed first and closes its connection while the
// Sim still exists.
#define CONNECT(sim, client)                                          \
    do {                                                              \
        std::string why_;                                             \
        ASSERT_TRUE((sim).connect((client), &why_)) << why_ << "\n" << (sim).log(); \
    } while (0)

// The false turns parse exceptions off: output that is not JSON gives a discarded value.
json profileOf(const Proc& p) { return json::parse(p.out, nullptr, false); }

// ---- One session ------------------------------------------------------------------

TEST(Control, ASessionReadsAndChangesTheStateThatTheHostsSee) {
    Sim sim;
    START(sim);
    ControlClient c;
    CONNECT(sim, c);
    json a = c.ask({{"request", "state"}});
    ASSERT_TRUE(a.is_object()) << sim.log();
    EXPECT_EQ(a["schema_version"], 1);
    EXPECT_EQ(a["ok"], true);
    EXPECT_EQ(a["state"]["profile"], 0);
    // The state spells a register's address with eight hex digits and gives its value as a pair of
    // words.
    EXPECT_EQ(a["state"]["register.0x00000008"], json({0x12345678, 0x12345678}));

    // The short spelling register.0x08 reaches the field that the state calls register.0x00000008.
    a = c.ask({{"request", "set"}, {"fields", {{"profile", 2}, {"register.0x08", {5, 6}}}}});
    ASSERT_EQ(a["ok"], true) << a.dump();
    // Every exchange that starts after the answer sees the change.
    Proc p = sim.icctool({"--json", "get-profile"});
    ASSERT_EQ(p.exitCode, 0) << p.out << p.err;
    EXPECT_EQ(profileOf(p)["profile"], 2) << p.out;
    p = sim.icctool({"--json", "read-registers", "--hex", "0c000000 08000000 00000000"});
    // Words are little-endian. The answer repeats the request's first two words, 0c000000 and
    // 08000000, and goes on with 05000000, the first of the two values just set, of which the
    // sought text holds the leading digits.
    EXPECT_NE(p.out.find("0c000000080000000500000"), std::string::npos) << p.out;

    a = c.ask({{"request", "exchanges"}});
    // One exchange for each icctool run. Control requests are not exchanges, so the state and set
    // above left no entry.
    ASSERT_EQ(a["exchanges"].size(), 2u) << a.dump();
    // A reference into a, so it may be used only until a takes the next answer.
    const json& first = a["exchanges"][0];
    EXPECT_EQ(first["index"], 0);
    EXPECT_EQ(first["channel"], "stub");
    EXPECT_EQ(first["command"], "get-profile");
    EXPECT_EQ(first["request"], "0000030004000000000000000000000000000000");
    // Byte 21, hex digits 42 and 43, is the 02 near the end: the profile set above.
    EXPECT_EQ(first["response"], "000003000400000000000000040000000000000004020000");
    EXPECT_TRUE(first["fault"].is_null());
    // Equal times are allowed, since both may fall within the same microsecond.
    EXPECT_LE(first["request_us"].get<uint64_t>(), first["response_us"].get<uint64_t>());
    // The index the next exchange will get, for use as since: entries 0 and 1 exist, so it is 2.
    // since includes its own index, so 1 below returns entry 1 alone.
    EXPECT_EQ(a["next"], 2);
    a = c.ask({{"request", "exchanges"}, {"since", 1}});
    ASSERT_EQ(a["exchanges"].size(), 1u);
    EXPECT_EQ(a["exchanges"][0]["command"], "read-registers");

    // count is a total and not a number of further exchanges: two have already happened, so this
    // succeeds with no host running.
    a = c.ask({{"request", "wait"}, {"count", 2}, {"timeout_ms", 1000}, {"tag", "w1"}});
    EXPECT_EQ(a["ok"], true) << a.dump();
    EXPECT_EQ(a["tag"], "w1");
    // Reset puts the starting state back and empties the exchange log as well.
    a = c.ask({{"request", "reset"}});
    EXPECT_EQ(a["state"]["profile"], 0);
    EXPECT_EQ(a["state"]["register.0x00000008"], json({0x12345678, 0x12345678}));
    EXPECT_EQ(c.ask({{"request", "exchanges"}})["exchanges"].size(), 0u);
}

TEST(Control, AFaultArmedBetweenExchangesHitsTheNextOneAndIsLogged) {
    Sim sim;
    START(sim);
    ControlClient c;
    CONNECT(sim, c);
    EXPECT_EQ(sim.icctool({"get-profile"}).exitCode, 0);
    // The rule reads command, fault, number of uses: the closing 1 is what comes back as
    // remaining.
    json a = c.ask({{"request", "fault-add"}, {"fault", "get-profile:status=5:1"}});
    ASSERT_EQ(a["ok"], true) << a.dump();
    const int id = a["fault"]["id"];
    EXPECT_EQ(a["fault"]["remaining"], 1);
    EXPECT_EQ(sim.icctool({"get-profile"}).exitCode, 1) << sim.log();  // refused
    EXPECT_EQ(sim.icctool({"get-profile"}).exitCode, 0) << sim.log();  // used up
    // Entry 0 is the exchange made before the fault was armed; since 1 leaves it out.
    a = c.ask({{"request", "exchanges"}, {"since", 1}});
    ASSERT_EQ(a["exchanges"].size(), 2u);
    EXPECT_EQ(a["exchanges"][0]["fault"], json({{"id", id}, {"rule", "get-profile:status=5:1"}}));
    // The third word, 05000000, carries the status 5 from the rule. The answer ends after 20
    // bytes, where a successful one goes on with the profile's word.
    EXPECT_EQ(a["exchanges"][0]["response"], "0000030004000000050000000000000000000000");
    EXPECT_TRUE(a["exchanges"][1]["fault"].is_null());
    // This rule would hit the next get-profile too. It is cleared by its id before any exchange,
    // so the run that follows has to succeed.
    a = c.ask({{"request", "fault-add"}, {"fault", "any:status=9"}});
    EXPECT_EQ(c.ask({{"request", "fault-clear"}, {"id", a["fault"]["id"]}})["cleared"], 1);
    EXPECT_EQ(sim.icctool({"get-profile"}).exitCode, 0);
}

// ---- Bad requests -----------------------------------------------------------------

struct Bad {
    // Becomes the end of the test's name, so it must be unique and made of letters, digits or
    // underscores.
    const char* name;
    // Sent as it stands with a line end added, so it can hold text that no JSON library would
    // write.
    const char* line;
    const char* field;  // nullptr: the line as a whole
    const char* why;    // a part of the reason
};
// GoogleTest finds this through the argument's namespace; without it a failing case would be shown
// as the raw bytes of the struct.
void PrintTo(const Bad& b, std::ostream* os) { *os << b.name; }

class BadRequest : public ::testing::TestWithParam<Bad> {};

// Each is answered with an error that names the field; nothing changes and
// the connection goes on.
TEST_P(BadRequest, IsNamedAndChangesNothing) {
    const Bad& b = GetParam();
    Sim sim;
    START(sim);
    ControlClient c;
    CONNECT(sim, c);
    const json before = c.ask({{"request", "state"}});
    json a = c.askLine(b.line);
    ASSERT_TRUE(a.is_object()) << sim.log();
    EXPECT_EQ(a["schema_version"], 1);
    EXPECT_EQ(a["ok"], false) << a.dump();
    if (b.field == nullptr) {
        EXPECT_TRUE(a["error"]["field"].is_null()) << a.dump();
    } else {
        EXPECT_EQ(a["error"]["field"], b.field) << a.dump();
    }
    // Only a part of the reason is compared, so the rest of its wording is free to change.
    EXPECT_NE(a["error"]["why"].get<std::string>().find(b.why), std::string::npos) << a.dump();
    json after = c.ask({{"request", "state"}});
    EXPECT_EQ(after["state"], before["state"]);
    // Fault rules are listed beside the state and not in it, so they need a comparison of their
    // own.
    EXPECT_EQ(after["faults"], before["faults"]);
}

// Some cases come in contrasts. Profile 16 is out of range, while 7 is in range but does not
// exist. SetAllOrNothing puts a valid profile 3 beside a bad lock_list, and the unchanged state
// shows that the valid half was not applied either. SetLineEnd's line end is a JSON escape, so the
// request is still one line and only the decoded value has two. UnknownMember misspells
// timeout_ms, which must be refused and not ignored.
INSTANTIATE_TEST_SUITE_P(
    Lines, BadRequest,
    ::testing::Values(
        Bad{"NotJson", "{\"request\": \"state\"", nullptr, "not JSON"},
        Bad{"NotAnObject", "[\"state\"]", nullptr, "not an array"},
        Bad{"TooDeep", "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]", nullptr, "nested deeper"},
        Bad{"NoRequest", "{\"fields\": {}}", "request", "missing"},
        Bad{"UnknownRequest", "{\"request\": \"halt\"}", "request", "unknown request 'halt'"},
        Bad{"UnknownMember", "{\"request\": \"wait\", \"count\": 1, \"timeout\": 5}", "timeout",
            "not a member"},
        Bad{"OtherSchema", "{\"request\": \"state\", \"schema_version\": 2}", "schema_version",
            "schema_version 1"},
        Bad{"TagObject", "{\"request\": \"state\", \"tag\": {}}", "tag", "a string or an integer"},
        Bad{"SetNoFields", "{\"request\": \"set\"}", "fields", "missing"},
        Bad{"SetNotObject", "{\"request\": \"set\", \"fields\": [1]}", "fields", "an object"},
        Bad{"SetProfileOutOfRange", "{\"request\": \"set\", \"fields\": {\"profile\": 16}}",
            "profile", "at most 15"},
        Bad{"SetProfileMissing", "{\"request\": \"set\", \"fields\": {\"profile\": 7}}",
            "profile", "does not exist"},
        Bad{"SetUnknownField", "{\"request\": \"set\", \"fields\": {\"colour\": 1}}", "colour",
            "unknown key"},
        Bad{"SetNegative", "{\"request\": \"set\", \"fields\": {\"profile\": -1}}", "profile",
            "negative"},
        Bad{"SetFraction", "{\"request\": \"set\", \"fields\": {\"profile\": 1.5}}", "profile",
            "fraction"},
        Bad{"SetComment", "{\"request\": \"set\", \"fields\": {\"debug_data\": \"00 #\"}}",
            "debug_data", "'#'"},
        Bad{"SetLineEnd", "{\"request\": \"set\", \"fields\": {\"profile\": \"1\\nprofiles = 9\"}}",
            "profile", "line end"},
        Bad{"SetFault", "{\"request\": \"set\", \"fields\": {\"fault\": \"any:drop\"}}", "fault",
            "fault-add"},
        Bad{"SetTwoSpellings",
            "{\"request\": \"set\", \"fields\": {\"register.8\": 1, \"register.0x08\": 2}}",
            "register.0x08", "same field as register.8"},
        Bad{"SetAllOrNothing",
            "{\"request\": \"set\", \"fields\": {\"profile\": 3, \"lock_list\": [4096]}}",
            "lock_list", "no register"},
        Bad{"SetBadBlock", "{\"request\": \"set\", \"fields\": {\"record.1.0\": \"0c000000\"}}",
            "record.1.0", "leading word"},
        Bad{"FaultAddBad", "{\"request\": \"fault-add\", \"fault\": \"get-profile:melt\"}",
            "fault", "unknown kind"},
        Bad{"FaultAddNotString", "{\"request\": \"fault-add\", \"fault\": 5}", "fault",
            "a string"},
        Bad{"FaultClearUnknown", "{\"request\": \"fault-clear\", \"id\": 99}", "id", "no fault"},
        Bad{"WaitNoTimeout", "{\"request\": \"wait\", \"count\": 1}", "timeout_ms", "missing"},
        Bad{"WaitTooLong", "{\"request\": \"wait\", \"count\": 1, \"timeout_ms\": 99999999999}",
            "timeout_ms", "at most"},
        Bad{"ExchangesNoLimit", "{\"request\": \"exchanges\", \"limit\": 0}", "limit",
            "at least 1"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Lines and clients ------------------------------------------------------------

TEST(Control, AnOversizedLineIsRefusedAndTheConnectionGoesOn) {
    Sim sim;
    START(sim);
    ControlClient c;
    CONNECT(sim, c);
    // The tag alone has 2097152 characters. The line is valid JSON, so its length is the only
    // ground for refusing it.
    const std::string huge = "{\"request\": \"state\", \"tag\": \"" + std::string(1u << 21, 'x') + "\"}";
    json a = c.askLine(huge);
    ASSERT_TRUE(a.is_object()) << sim.log();
    EXPECT_EQ(a["ok"], false);
    EXPECT_NE(a["error"]["why"].get<std::string>().find("longer than"), std::string::npos);
    // The rest of that line was skipped: the next one is a request again.
    a = c.ask({{"request", "state"}, {"tag", 2}});
    EXPECT_EQ(a["ok"], true) << a.dump();
    // The tag proves that this answers the new request and is not a late answer to the rest of the
    // long line.
    EXPECT_EQ(a["tag"], 2);
}

TEST(Control, AClientGoneMidLineLeavesTheOthersServed) {
    Sim sim;
    START(sim);
    {
        // The inner block ends the connection: the destructor closes it right after the half line
        // is sent.
        ControlClient gone;
        CONNECT(sim, gone);
        // Seen by the server before it goes: a client that came and went
        // before the server took its connection leaves nothing to read on
        // Windows, so the half line would never reach the server at all.
        ASSERT_TRUE(sim.bg().waitFor("control client connected", 30000)) << sim.log();
        // Lacks both closing braces and the line end.
        ASSERT_TRUE(gone.send("{\"request\": \"set\", \"fields\": {\"profile\": 3"));
    }
    // Wait until the server has noticed the loss. Read earlier, the state could show profile 0
    // merely because the half line had not been dealt with yet.
    ASSERT_TRUE(sim.bg().waitFor("in the middle of a line", 30000)) << sim.log();
    ControlClient c;
    CONNECT(sim, c);
    json a = c.ask({{"request", "state"}});
    EXPECT_EQ(a["state"]["profile"], 0) << "the half line was carried out";
    // Two requests in one write, answered in order.
    ASSERT_TRUE(c.send("{\"request\":\"state\",\"tag\":1}\r\n\n{\"request\":\"state\",\"tag\":2}\n"));
    // The first request ends in CR LF and an empty line follows it. Neither may cause an answer,
    // or the second line read would not carry tag 2. If both answers arrive together, readLine
    // keeps the second in its buffer.
    std::string one, two;
    ASSERT_TRUE(c.readLine(&one, kAnswerMs));
    ASSERT_TRUE(c.readLine(&two, kAnswerMs));
    EXPECT_EQ(json::parse(one)["tag"], 1);
    EXPECT_EQ(json::parse(two)["tag"], 2);
}

TEST(Control, SeveralControlClientsUpToTheLimit) {
    Sim sim;
    START(sim);
    // ControlClient can be neither copied nor moved, so the vector holds pointers.
    std::vector<std::unique_ptr<ControlClient>> clients;
    for (int i = 0; i < 16; ++i) {
        clients.emplace_back(new ControlClient);
        CONNECT(sim, *clients.back());
        // An answer from each client before the next connects shows that it is really served; on
        // Linux a connect alone succeeds while the connection is still queued.
        ASSERT_EQ(clients.back()->ask({{"request", "state"}})["ok"], true) << i;
    }
    ControlClient extra;
#if defined(_WIN32)
    // Every instance of the control pipe is taken: the pipe stays busy.
    std::string why;
    // No place comes free here, so a wait of one second is enough.
    EXPECT_FALSE(sim.connect(extra, &why, 1000));
    // 231 is ERROR_PIPE_BUSY.
    EXPECT_NE(why.find("error 231"), std::string::npos) << why;
#else
    // On Linux the connect itself succeeds; the refusal comes as one line, after which the
    // simulator closes the connection.
    CONNECT(sim, extra);
    std::string line;
    bool closed = false;
    ASSERT_TRUE(extra.readLine(&line, kAnswerMs)) << sim.log();
    EXPECT_NE(line.find("already 16 control clients"), std::string::npos) << line;
    // readLine also returns false when its time runs out; closed tells the two apart.
    EXPECT_FALSE(extra.readLine(&line, kAnswerMs, &closed));
    EXPECT_TRUE(closed);
#endif
    // A change made by one is seen by another.
    ASSERT_EQ(clients[3]->ask({{"request", "set"}, {"fields", {{"profile", 1}}}})["ok"], true);
    EXPECT_EQ(clients[9]->ask({{"request", "state"}})["state"]["profile"], 1);
}

TEST(Control, AWaitIsAnsweredWhenTheExchangesHaveHappenedOrItsTimeRunsOut) {
    Sim sim;
    START(sim);
    ControlClient waiter, other;
    CONNECT(sim, waiter);
    CONNECT(sim, other);
    // Sent without reading, because ask would block here until the two exchanges had happened.
    ASSERT_TRUE(waiter.send("{\"request\":\"wait\",\"count\":2,\"timeout_ms\":60000}\n"));
    // The waiting client's wait holds no one else up.
    EXPECT_EQ(other.ask({{"request", "state"}})["ok"], true);
    std::string line;
    // No exchange has been made yet, so silence is the right result; the answer is read further
    // down.
    EXPECT_FALSE(waiter.readLine(&line, 200)) << line;
    EXPECT_EQ(sim.icctool({"get-profile"}).exitCode, 0);
    EXPECT_EQ(sim.icctool({"get-profile"}).exitCode, 0);
    ASSERT_TRUE(waiter.readLine(&line, kAnswerMs)) << sim.log();
    json a = json::parse(line);
    EXPECT_EQ(a["ok"], true);
    EXPECT_EQ(a["completed"], 2);
    // Two of the five exchanges have happened and no more come, so the 100 ms run out. The error
    // still reports how many were completed.
    a = waiter.ask({{"request", "wait"}, {"count", 5}, {"timeout_ms", 100}});
    EXPECT_EQ(a["ok"], false);
    EXPECT_EQ(a["error"]["field"], "timeout_ms");
    EXPECT_EQ(a["completed"], 2);
}

// ---- Several host clients ---------------------------------------------------------

// --max-clients host clients at once; the next finds the stub pipe busy, and
// the library reports so after its wait, as for a pipe whose instances are
// taken; once one goes, the next gets in.
TEST(Clients, TheClientPastTheLimitFindsTheStubPipeBusy) {
    Sim sim;
    START(sim, "--max-clients", "2");
    HANDLE h[2] = {};
    for (HANDLE& one : h) {
        ASSERT_EQ(HeciChannelOpenStub(&one), IccLibSuccess) << sim.log();
        uint8_t pb = 0, p = 0, f = 0, n = 0;
        uint32_t st = 0;
        // An exchange on each: both are served, side by side.
        ASSERT_EQ(IccHeciGetProfileCmd(1, one, 5000, 0, 0, 0, 0, &pb, &p, &f, &n, &st),
                  IccLibSuccess);
    }
    HANDLE third = nullptr;
    EXPECT_EQ(HeciChannelOpenStub(&third), IccLibPipeWaitError) << sim.log();
    EXPECT_EQ(HeciChannelClose(h[0]), IccLibSuccess);
    IccLibStatus st = IccLibPipeWaitError;
    // The simulator frees the place in its own time after the close, so the open is tried up to
    // 100 times with a pause of 100 ms after each failure.
    for (int i = 0; i < 100 && st != IccLibSuccess; ++i) {
        st = HeciChannelOpenStub(&third);
        if (st != IccLibSuccess) e2e::sleepMs(100);
    }
    ASSERT_EQ(st, IccLibSuccess) << sim.log();
    HeciChannelClose(third);
    HeciChannelClose(h[1]);
}

#if !defined(_WIN32)
TEST(Clients, TheDeviceOpenPastTheLimitIsRefusedAsBusy) {
    Sim sim;
    START(sim, "--device", "--max-clients", "1");
    // The same client GUID serves every HeciChannelOpen in this test.
    GUID client{0x135FEC96, 0xEDF9, 0x4043, {0xB1, 0x30, 0x1C, 0xE9, 0xB1, 0x71, 0xEB, 0x1B}};
    HANDLE first = nullptr, second = nullptr;
    ASSERT_EQ(HeciChannelOpen(&first, &client), IccLibSuccess) << sim.log();
    uint32_t lastError = 0;
    const GUID deviceClass{0xE2D1FF34, 0x3458, 0x49A9, {0x88, 0xDA, 0x8E, 0x69, 0x15, 0xCE, 0x9B, 0xE5}};
    // The lower-level open is called first because it hands out the system error; HeciChannelOpen
    // reports the same refusal only as IccLibError.
    EXPECT_FALSE(HeciOverlappedOpenHandle(deviceClass, &second, &lastError));
    // The Windows number for a busy pipe, ERROR_PIPE_BUSY, is expected here on Linux as well.
    EXPECT_EQ(lastError, 231u) << sim.log();
    EXPECT_EQ(HeciChannelOpen(&second, &client), IccLibError);
    HeciChannelClose(first);
    IccLibStatus st = IccLibError;
    for (int i = 0; i < 100 && st != IccLibSuccess; ++i) {
        st = HeciChannelOpen(&second, &client);
        if (st != IccLibSuccess) e2e::sleepMs(100);
    }
    EXPECT_EQ(st, IccLibSuccess) << sim.log();
    HeciChannelClose(second);
}
#endif

// Two threads, each with its own channel, set and read the profile at once.
// The simulator's log orders the exchanges; every answer a thread got must
// be what that order gives.
TEST(Clients, ExchangesOfTwoClientsAreEachWhole) {
    Sim sim;
    START(sim, "-q");
    constexpr int kRounds = 150;
    // Each thread writes only its own element and the main thread reads both after the joins, so
    // no lock is needed.
    struct Seen {
        std::vector<uint8_t> profiles;  // each get-profile's answer, in order
        // Holds the thread's last status, which is success when all rounds went through.
        IccLibStatus failed = IccLibSuccess;
    } seen[2];
    // Lets both threads start their rounds close together; one that is still opening its channel
    // when this is set simply does not wait.
    std::atomic<bool> go{false};
    auto work = [&](int who) {
        HANDLE h = nullptr;
        IccLibStatus st = HeciChannelOpenStub(&h);
        if (st != IccLibSuccess) {
            seen[who].failed = st;
            return;
        }
        while (!go) std::this_thread::yield();
        for (int i = 0; i < kRounds && st == IccLibSuccess; ++i) {
            uint32_t fw = 0;
            // Thread 0 sets 0 and 1 in turn, thread 1 sets 2 and 3, so half the value names the
            // thread: thread 1 in round 3 sets 2 + 1 = 3, and 3 / 2 is 1. The set and the get are
            // separate exchanges, so the get may rightly return what the other thread set in
            // between.
            st = IccHeciSetProfileCmd(1, h, 5000, 0, 0, 0, 0, static_cast<uint8_t>(2 * who + (i & 1)), &fw);
            uint8_t pb = 0, p = 0, f = 0, n = 0;
            if (st == IccLibSuccess)
                st = IccHeciGetProfileCmd(1, h, 5000, 0, 0, 0, 0, &pb, &p, &f, &n, &fw);
            seen[who].profiles.push_back(p);
        }
        seen[who].failed = st;
        HeciChannelClose(h);
    };
    std::thread a(work, 0), b(work, 1);
    go = true;
    a.join();
    b.join();
    // Checked only after both joins: an ASSERT that left the test with a thread still joinable
    // would end the whole program.
    ASSERT_EQ(seen[0].failed, IccLibSuccess) << sim.log();
    ASSERT_EQ(seen[1].failed, IccLibSuccess) << sim.log();
    ControlClient c;
    CONNECT(sim, c);
    json log = c.ask({{"request", "exchanges"}, {"limit", 10000}});
    // Two threads times 150 rounds times two exchanges is 600, well under the limit asked for. An
    // entry too few would spoil the replay below.
    ASSERT_EQ(log["exchanges"].size(), 4u * kRounds);
    // Replays the simulator's state along the log, from its starting profile 0.
    int profile = 0;
    size_t next[2] = {0, 0};
    // Maps the log's client names to thread numbers. The log does not know the threads, so each
    // client's first set-profile gives it away; a thread always sets before it gets, so the lookup
    // with at finds its entry.
    std::map<std::string, int> who;
    for (const json& e : log["exchanges"]) {
        const std::string req = e["request"], resp = e["response"];
        // Byte i stands in hex digits 2i and 2i + 1: byte 21 is digits 42 and 43.
        auto byte = [](const std::string& hex, size_t i) {
            return std::stoi(hex.substr(2 * i, 2), nullptr, 16);
        };
        if (e["command"] == "set-profile") {
            // Byte 20 is the first one after the 20 bytes that a get-profile request consists of.
            profile = byte(req, 20);
            if (who.count(e["client"]) == 0) who[e["client"]] = profile / 2;
            continue;
        }
        ASSERT_EQ(e["command"], "get-profile");
        // Only the low four bits are the profile, which is at most 15.
        const int got = byte(resp, 21) & 0x0F;
        EXPECT_EQ(got, profile) << "the answer does not follow the log's order";
        const int w = who.at(e["client"]);
        ASSERT_LT(next[w], seen[w].profiles.size());
        // next counts each thread's answers separately, so the comparison also fails if one thread
        // received the other's answer.
        EXPECT_EQ(seen[w].profiles[next[w]++], got) << "a thread saw another answer than the log's";
    }
}

}  // namespace
