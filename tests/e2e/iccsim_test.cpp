// End to end, the simulator itself: what it does with a second copy of
// itself, with paths and numbers it is given, and replaying a recording.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"

#include <filesystem>

#if !defined(_WIN32)
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

using namespace e2e;

namespace {

// One simulator in the background in a private runtime directory.
class Sim {
public:
    Workspace ws;

    bool start(const std::vector<std::string>& args, std::string* why) {
        bg_.reset(new Background(ws, programPath("iccsim"), args, "sim.log"));
        if (bg_->waitFor("ready", kStartMs)) return true;
        *why = "iccsim did not get ready:\n" + bg_->log();
        return false;
    }
    std::string log() const { return bg_ ? bg_->log() : std::string(); }
    Background& bg() { return *bg_; }

    Proc iccsim(const std::vector<std::string>& args) {
        return runProgram(ws, programPath("iccsim"), args);
    }
    Proc icctool(const std::vector<std::string>& args) {
        return runProgram(ws, programPath("icctool"), args);
    }

private:
    std::unique_ptr<Background> bg_;
};

// ---- A second simulator -------------------------------------------------------------

struct Where {
    const char* name;
    std::vector<std::string> args;
};
void PrintTo(const Where& w, std::ostream* os) { *os << w.name; }

class SecondSimulator : public ::testing::TestWithParam<Where> {};

// The second one says who serves and exits 1; the first goes on serving.
TEST_P(SecondSimulator, ExitsOneAndLeavesTheFirstServing) {
    Sim sim;
    std::string why;
    ASSERT_TRUE(sim.start(GetParam().args, &why)) << why;
    Proc second = sim.iccsim(GetParam().args);
    EXPECT_FALSE(second.timedOut);
    EXPECT_EQ(second.exitCode, 1) << second.err;
    EXPECT_NE(second.err.find("another server is serving"), std::string::npos) << second.err;
    EXPECT_EQ(second.err.find("ready"), std::string::npos) << second.err;
    EXPECT_TRUE(sim.bg().running());
    std::vector<std::string> tool = {"get-profile"};
    if (GetParam().args.size() == 1) tool = {"--client", kClientGuid, "get-profile"};
    EXPECT_EQ(sim.icctool(tool).exitCode, 0) << sim.log();
}

#if defined(_WIN32)
INSTANTIATE_TEST_SUITE_P(Paths, SecondSimulator, ::testing::Values(Where{"stub", {}}),
                         [](const auto& info) { return std::string(info.param.name); });
#else
INSTANTIATE_TEST_SUITE_P(Paths, SecondSimulator,
                         ::testing::Values(Where{"stub", {}}, Where{"device", {"--device"}},
                                           Where{"both", {"--device", "--pipe"}}),
                         [](const auto& info) { return std::string(info.param.name); });
#endif

#if !defined(_WIN32)
// A file where the socket or its directory belongs: exit 1, with one line
// that names the path and says what is wrong with it.
TEST(SecondSimulatorPaths, AFileInTheWayIsNamed) {
    struct Case {
        const char* file;
        std::vector<std::string> args;
        const char* message;  // "@" stands for the runtime directory
    };
    const std::vector<Case> cases = {
        {"heci", {}, "cannot listen on \"@/heci\": it exists and is not a socket"},
        {"heci-devices", {"--device"},
         "cannot create the directory \"@/heci-devices\": it exists and is not a directory"},
    };
    for (const Case& c : cases) {
        Workspace ws;
        ws.write(c.file, "in the way\n");
        Proc r = runProgram(ws, programPath("iccsim"), c.args, 20000);
        std::string message = c.message;
        message.replace(message.find('@'), 1, ws.dir());
        EXPECT_EQ(r.exitCode, 1) << c.file << "\n" << r.err;
        EXPECT_NE(r.err.find(message), std::string::npos) << c.file << "\n" << r.err;
        EXPECT_EQ(r.err.find("ready"), std::string::npos) << c.file << "\n" << r.err;
    }
}
#endif

// ---- Paths and numbers, checked at start-up -------------------------------------

size_t countLines(const std::string& text) {
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

struct StartCase {
    std::vector<std::string> args;  // "@" stands for the workspace directory
    const char* message;            // part of the one line on standard error
};

std::string expandAt(const Workspace& ws, std::string text) {
    for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, ws.dir());
    return text;
}

// Runs iccsim with c.args and expects exit 2 before serving, with one line
// on standard error that holds c.message and no raw byte.
void expectRefusedAtStart(const Workspace& ws, const StartCase& c) {
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(expandAt(ws, a));
    std::string context;
    for (const auto& a : args) context += a + " ";
    Proc r = runProgram(ws, programPath("iccsim"), args, 20000);
    EXPECT_FALSE(r.timedOut) << context;
    EXPECT_EQ(r.exitCode, 2) << context << "\n" << r.err;
    EXPECT_EQ(countLines(r.err), 1u) << context << "\n" << r.err;
    EXPECT_EQ(r.err.rfind("iccsim: ", 0), 0u) << context << "\n" << r.err;
    // Paths are quoted escaped, as the message shows them.
    std::string message = expandAt(ws, c.message);
#if defined(_WIN32)
    std::string doubled;
    for (char ch : ws.dir()) doubled += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
    for (size_t at = 0; (at = message.find(ws.dir(), at)) != std::string::npos; at += doubled.size())
        message.replace(at, ws.dir().size(), doubled);
#endif
    EXPECT_NE(r.err.find(message), std::string::npos) << context << "\n" << r.err;
    for (unsigned char ch : r.err)
        EXPECT_TRUE(ch == '\n' || ch == '\r' || (ch >= 0x20 && ch < 0x7F))
            << context << ": raw byte " << int(ch);
}

// Each exits 2 before serving, with one line that names what was wrong.
TEST(StartUp, BadPathsAndNumbersStopItWithOneLine) {
    const std::vector<StartCase> cases = {
#if defined(_WIN32)
        {{"--state", "@"}, "--state: cannot open \"@\""},  // the system refuses to open it
#else
        {{"--state", "@"}, "--state: \"@\" is a directory"},
#endif
        {{"--state", "@/none.state"}, "--state: cannot open \"@/none.state\""},
        {{"--state", "@/binary.state"}, "unknown key 'ab\\x01\\xff'"},
        {{"--state", "@/negative.state"}, "line 2: profile: '-1': negative numbers are not accepted"},
        {{"--save-state", "@/no-such-dir/saved.state"},
         "--save-state: cannot save the state to \"@/no-such-dir/saved.state\": the directory"},
        {{"--save-state", "@"}, "it is a directory"},
        {{"--save-state", ""}, "--save-state: the state file path is empty"},
        {{"--exit-after", "0"}, "--exit-after: at least 1"},
        {{"--exit-after", "-1"}, "--exit-after: '-1': negative numbers are not accepted"},
        {{"--exit-after", "many"}, "--exit-after: 'many' is not a decimal number"},
        {{"--exit-after", "0x100000000"}, "--exit-after: '0x100000000' is out of range"},
        {{"--colour"}, "iccsim: The following argument was not expected: --colour"},
        {{"--state"}, "iccsim: --state: 1 required FILE missing"},
        {{"--client-guid", ""}, "--client-guid: '' is not a GUID"},
#if defined(_WIN32)
        {{"--device"}, "--device: the HECI device is served on Linux only"},
        {{"--state", "NUL"}, "--state: \"NUL\" is not a regular file"},
#else
        {{"--state", "/dev/zero"}, "--state: \"/dev/zero\" is not a regular file"},
        {{"--state", "/proc/self/mem"}, "--state: cannot read \"/proc/self/mem\""},
        {{"--state", "@/fifo"}, "--state: \"@/fifo\" is not a regular file"},
        {{"--save-state", "/dev/null"}, "it is not a regular file"},
#endif
    };
    Workspace ws;
    ws.write("binary.state", std::string("ab\x01\xff = 1\n", 10));
    ws.write("negative.state", "# a profile below zero\nprofile = -1\n");
#if !defined(_WIN32)
    ASSERT_EQ(::mkfifo(ws.file("fifo").c_str(), 0600), 0);
#endif
    for (const StartCase& c : cases) expectRefusedAtStart(ws, c);
}

// The state file to save is left alone until the simulator stops, then
// replaced whole; if it cannot be written then, the exit code says so.
TEST(StartUp, SavedStateReplacesTheFileWhenItStops) {
    Sim sim;
    sim.ws.write("kept.state", "old contents\n");
    std::string why;
    ASSERT_TRUE(sim.start({"--exit-after", "1", "--save-state", sim.ws.file("kept.state")}, &why))
        << why;
    EXPECT_EQ(sim.ws.read("kept.state"), "old contents\n");
    EXPECT_EQ(sim.icctool({"set-profile", "2"}).exitCode, 0);
    EXPECT_EQ(sim.bg().wait(kStartMs), 0) << sim.log();
    EXPECT_NE(sim.ws.read("kept.state").find("\nprofile = 2\n"), std::string::npos);
    // Nothing is left beside it.
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(sim.ws.dir()))
        files += e.path().filename().string().find("kept.state") != std::string::npos;
    EXPECT_EQ(files, 1u);

    Sim gone;
    std::filesystem::create_directory(gone.ws.file("sub"));
    std::string target = (std::filesystem::path(gone.ws.file("sub")) / "saved.state").string();
    ASSERT_TRUE(gone.start({"--exit-after", "1", "--save-state", target}, &why)) << why;
    std::filesystem::remove_all(gone.ws.file("sub"));
    EXPECT_EQ(gone.icctool({"get-profile"}).exitCode, 0);
    EXPECT_EQ(gone.bg().wait(kStartMs), 1) << gone.log();
    EXPECT_NE(gone.log().find("cannot save the state to"), std::string::npos) << gone.log();
}

#if !defined(_WIN32)
// --exit-after counts the clients it served: a client that connects and
// hangs up without a word (the trial connection of a pipe wait on Linux) is
// not one of them.
TEST(StartUp, ExitAfterCountsOnlyClientsThatSentSomething) {
    Sim sim;
    std::string why;
    ASSERT_TRUE(sim.start({"--exit-after", "2"}, &why)) << why;
    for (int i = 0; i < 3; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string path = sim.ws.dir() + "/heci";
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        ::close(fd);
    }
    ASSERT_TRUE(sim.bg().waitFor("[pipe #3] client disconnected", kStartMs)) << sim.log();
    EXPECT_TRUE(sim.bg().running()) << sim.log();
    EXPECT_EQ(sim.icctool({"get-profile"}).exitCode, 0) << sim.log();
    EXPECT_TRUE(sim.bg().running()) << sim.log();
    EXPECT_EQ(sim.icctool({"get-profile"}).exitCode, 0) << sim.log();
    EXPECT_EQ(sim.bg().wait(kStartMs), 0) << sim.log();
}
#endif

// ---- Replaying a recording --------------------------------------------------------

// The requests and answers that the recordings below are made of, as the
// library sends them and as the firmware answered them.
const char kGetProfile[] = "0000030004000000000000000000000000000000";
// Four profiles, profile 2 selected: the simulated firmware would say 0.
const char kProfileTwo[] = "000003000400000000000000040000000000000004020000";

std::string recorded(const std::string& request, const std::string& response,
                     const std::string& channel = "stub") {
    return "{\"version\":1,\"time\":\"2026-12-23T22:10:00.123Z\",\"command\":\"get-profile\","
           "\"channel\":\"" + channel + "\",\"request\":\"" + request + "\",\"response\":" +
           response + ",\"status\":0,\"status_name\":\"IccLibSuccess\",\"duration_ms\":3}\n";
}

// A recording that cannot be replayed stops the simulator at start-up with
// one line that names the file and the line.
TEST(Replay, BadRecordingsStopItWithOneLine) {
    const std::string good = recorded(kGetProfile, std::string("\"") + kProfileTwo + "\"");
    // An array nested a million deep: valid JSON that no message may write out.
    const std::string nested = std::string(1000000, '[') + std::string(1000000, ']');
    struct Case {
        const char* name;
        std::string text;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"not-json", good + "{\"version\":1,\n", "line 2: not JSON"},
        {"array", "[1,2]\n", "line 1: a JSON array, not an object"},
        {"version", "{\"version\":2,\"request\":\"00\",\"response\":null}\n",
         "line 1: \"version\" is 2; only version 1 is read"},
        {"no-version", "{\"request\":\"00\",\"response\":null}\n",
         "line 1: no \"schema_version\" or \"version\""},
        {"schema-version", "{\"schema_version\":2,\"version\":1,\"request\":\"00\",\"response\":null}\n",
         "line 1: \"schema_version\" is 2; only version 1 is read"},
        {"no-request", "\n\n{\"version\":1,\"response\":null}\n", "line 3: no \"request\""},
        {"bad-hex", "{\"version\":1,\"request\":\"0g\",\"response\":null}\n", "line 1: \"request\": "},
        {"empty-request", "{\"version\":1,\"request\":\"\",\"response\":null}\n",
         "line 1: \"request\" holds no bytes"},
        {"no-response", "{\"version\":1,\"request\":\"00\"}\n", "line 1: no \"response\""},
        {"number-response", "{\"version\":1,\"request\":\"00\",\"response\":5}\n",
         "line 1: \"response\" is a number, not a hex string or null"},
        {"channel", recorded(kGetProfile, "null", "usb"),
         "line 1: \"channel\" is \"usb\", not \"stub\" or \"device\""},
        {"duration", "{\"version\":1,\"request\":\"00\",\"response\":null,\"duration_ms\":-4}\n",
         "line 1: \"duration_ms\" is -4, not a number of 0 or more"},
        {"status", "{\"version\":1,\"request\":\"00\",\"response\":null,\"status\":\"0\"}\n",
         "line 1: \"status\" is \"0\", not an integer"},
        {"binary", good + std::string("\x01\xff{}\n", 5), "line 2: not JSON"},
        {"bad-utf8", good + "{\"version\":1,\"command\":\"\xc3(\",\"request\":\"00\",\"response\":null}\n",
         "line 2: not JSON"},
        {"empty", "\n  \n", "the recording holds no exchange"},
        {"deep-version", "{\"version\":" + nested + ",\"request\":\"00\",\"response\":null}\n",
         "line 1: \"version\" is an array; only version 1 is read"},
        {"deep-command",
         "{\"version\":1,\"command\":" + nested + ",\"request\":\"00\",\"response\":null}\n",
         "line 1: \"command\" is an array, not a string"},
    };
    Workspace ws;
    for (const Case& c : cases) {
        const std::string file = std::string(c.name) + ".jsonl";
        ws.write(file, c.text);
        expectRefusedAtStart(
            ws, {{"--replay", "@/" + file}, ("--replay \"@/" + file + "\": " + c.message).c_str()});
    }
    ws.write("good.jsonl", good);
    const std::vector<StartCase> options = {
        {{"--replay", "@"}, "--replay: "},
        {{"--replay", "@/none.jsonl"}, "--replay: cannot open \"@/none.jsonl\""},
        {{"--replay", "@/good.jsonl", "--replay-mismatch", "sometimes"},
         "--replay-mismatch: 'sometimes' is not mismatch, refuse, refuse=STATUS, hangup or answer"},
        {{"--replay", "@/good.jsonl", "--replay-mismatch", "refuse=-1"},
         "--replay-mismatch: refuse=STATUS: '-1': negative numbers are not accepted"},
        {{"--replay-mismatch", "hangup"}, "iccsim: --replay-mismatch requires --replay"},
        {{"--replay", "@/good.jsonl", "--state", "@/good.jsonl"}, "excludes"},
        {{"--replay", "@/good.jsonl", "--fault", "any:drop"}, "excludes"},
        {{"--replay", "@/good.jsonl", "--save-state", "@/saved.state"}, "excludes"},
    };
    for (const StartCase& c : options) expectRefusedAtStart(ws, c);
}

struct MismatchCase {
    const char* mode;         // --replay-mismatch, or "" for the default
    const char* differing;    // what set-profile gets when get-profile was recorded
    const char* afterTheEnd;  // what a request after the last exchange gets
};

class ReplayOn : public ::testing::TestWithParam<Where> {
protected:
    bool device() const { return !GetParam().args.empty(); }
    std::vector<std::string> simArgs(std::vector<std::string> args) const {
        args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
        return args;
    }
    static Proc tool(Sim& sim, bool device, std::vector<std::string> args) {
        if (device) args.insert(args.begin(), {"--client", kClientGuid});
        return sim.icctool(args);
    }
};

// A request that is the recorded one gets the recorded answer; one that
// differs, or comes after the last, is logged with the recorded and the
// received bytes, even when quiet, and handled as --replay-mismatch says.
TEST_P(ReplayOn, AnswersAsRecordedAndHandlesWhatDiffers) {
    const MismatchCase cases[] = {
        // The default: a status no firmware uses, named as what it is.
        {"", "firmware status          0x5245504c: REPLAY MISMATCH", "0x5245504c: REPLAY MISMATCH"},
        {"mismatch", "0x5245504c: REPLAY MISMATCH", "0x5245504c: REPLAY MISMATCH"},
        {"refuse", "0x00000004 (4): REFUSED", "0x00000004 (4): REFUSED"},
        {"refuse=0x0a", "0x0000000a (10): REFUSED", "0x0000000a (10): REFUSED"},
        {"hangup", "IccLibReceiveError", "IccLibReceiveError"},
        // The recorded get-profile answer does not answer a set-profile.
        {"answer", "IccLibInvalidResponseSize", "IccLibReceiveError"},
    };
    for (const MismatchCase& c : cases) {
        SCOPED_TRACE(std::string("--replay-mismatch ") + c.mode);
        Sim sim;
        const std::string answer = std::string("\"") + kProfileTwo + "\"";
        // The second line as lines without the first recordings' "version".
        std::string second = recorded(kGetProfile, answer, "device");
        second.replace(second.find("\"version\""), 9, "\"schema_version\"");
        sim.ws.write("session.jsonl", recorded(kGetProfile, answer) + "\n" + second);
        // Quiet: what differs is logged all the same.
        std::vector<std::string> args = {"-q", "--replay", sim.ws.file("session.jsonl")};
        if (c.mode[0] != '\0') args.insert(args.end(), {"--replay-mismatch", c.mode});
        std::string why;
        ASSERT_TRUE(sim.start(simArgs(args), &why)) << why;

        Proc same = tool(sim, device(), {"get-profile"});
        EXPECT_EQ(same.exitCode, 0) << same.out << sim.log();
        EXPECT_NE(same.out.find("profile                  2"), std::string::npos) << same.out;

        Proc differs = tool(sim, device(), {"set-profile", "1"});
        EXPECT_NE(differs.exitCode, 0) << differs.out;
        EXPECT_NE(differs.out.find(c.differing), std::string::npos) << differs.out << sim.log();

        Proc after = tool(sim, device(), {"get-profile"});
        EXPECT_NE(after.exitCode, 0) << after.out;
        EXPECT_NE(after.out.find(c.afterTheEnd), std::string::npos) << after.out << sim.log();

        EXPECT_TRUE(sim.bg().running());
        const std::string log = sim.log();
        EXPECT_NE(log.find("request differs from the recorded exchange 2 of 2 (line 3, get-profile), "
                           "first at byte 4"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("recorded 20 bytes: 00 00 03 00 04 00 00 00 00 00"), std::string::npos)
            << log;
        EXPECT_NE(log.find("received 24 bytes: 00 00 03 00 05 00 00 00 00 00 00 00 04 00"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("request after the last of the 2 recorded exchanges: 00 00 03 00 04"),
                  std::string::npos)
            << log;
    }
}

// The default answer to a request that differs is one no firmware gives; end
// of POST, whose answer is one result byte, is hung up on instead. Under
// --json the status is named.
TEST_P(ReplayOn, AMismatchIsNamedAsSuch) {
    Sim sim;
    const std::string answer = std::string("\"") + kProfileTwo + "\"";
    sim.ws.write("session.jsonl", recorded(kGetProfile, answer) + recorded(kGetProfile, answer));
    std::string why;
    ASSERT_TRUE(sim.start(simArgs({"--replay", sim.ws.file("session.jsonl")}), &why)) << why;
    Proc differs = tool(sim, device(), {"--json", "set-profile", "1"});
    EXPECT_EQ(differs.exitCode, 1) << differs.out << sim.log();
    EXPECT_NE(differs.out.find("\"icc_status\":1380274252,\"icc_status_name\":\"replay mismatch\""),
              std::string::npos)
        << differs.out;
    Proc eop = tool(sim, device(), {"--json", "-t", "500", "end-of-post"});
    EXPECT_EQ(eop.exitCode, 3) << eop.out << sim.log();
    EXPECT_NE(eop.out.find("IccLibReceiveError"), std::string::npos) << eop.out;
    EXPECT_NE(sim.log().find("--replay-mismatch mismatch, end of POST"), std::string::npos)
        << sim.log();
}

// A recorded exchange without an answer is not answered: the device's wait
// runs out; the stub pipe waits for the peer, so the tool is still waiting.
TEST_P(ReplayOn, AnExchangeRecordedWithoutAnAnswerIsNotAnswered) {
    Sim sim;
    sim.ws.write("session.jsonl", recorded(kGetProfile, "null"));
    std::string why;
    ASSERT_TRUE(sim.start(simArgs({"--replay", sim.ws.file("session.jsonl")}), &why)) << why;
    std::vector<std::string> args = {"--timeout", "300", "get-profile"};
    if (device()) args.insert(args.begin(), {"--client", kClientGuid});
    Background tool(sim.ws, programPath("icctool"), args, "tool.log");
    ASSERT_TRUE(sim.bg().waitFor("the last recorded exchange has been replayed", kStartMs))
        << sim.log();
    if (device()) {
        EXPECT_NE(tool.wait(kStartMs), 0);
        EXPECT_NE(sim.ws.read("tool.log.out").find("IccLibReceiveError"), std::string::npos)
            << sim.ws.read("tool.log.out");
    } else {
        sleepMs(500);
        EXPECT_TRUE(tool.running());
    }
    EXPECT_EQ(sim.log().find("request differs"), std::string::npos) << sim.log();
    EXPECT_EQ(sim.log().find("response"), std::string::npos) << sim.log();
}

#if defined(_WIN32)
INSTANTIATE_TEST_SUITE_P(Paths, ReplayOn, ::testing::Values(Where{"stub", {}}),
                         [](const auto& info) { return std::string(info.param.name); });
#else
INSTANTIATE_TEST_SUITE_P(Paths, ReplayOn,
                         ::testing::Values(Where{"stub", {}}, Where{"device", {"--device"}}),
                         [](const auto& info) { return std::string(info.param.name); });
#endif

}  // namespace
