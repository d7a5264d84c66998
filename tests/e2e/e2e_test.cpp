// End to end: iccsim and icctool as separate processes, talking through the
// library over the stub pipe (a socket on Linux, a real named pipe on
// Windows) and, on Linux, over the HECI device path.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

#if !defined(_WIN32)
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace e2e;

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The simulator and the tool in one private runtime directory.
class Fixture {
public:
    // The flag steers both ends at once: startSim adds --device to the simulator's arguments and
    // tool adds --client to the tool's. A test that wants different options on the two sides
    // leaves the flag false or calls runProgram itself.
    explicit Fixture(bool device = false) : device_(device) {}
    // A test may return early from a failed ASSERT, so the simulator is stopped here rather than
    // at the end of each test body.
    ~Fixture() { stopSim(); }

    // Public because tests write input files into it and hand it to runProgram directly. Each
    // fixture has its own, so two fixtures in one test do not meet each other's simulator.
    Workspace ws;

    // Starts iccsim; false (with the log in *why) if it did not get ready.
    bool startSim(std::vector<std::string> args, std::string* why) {
        // args is taken by value, so the added option does not show up in the caller's list.
        if (device_) args.push_back("--device");
        sim_.reset(new Background(ws, programPath("iccsim"), args, "sim.log"));
        // Waiting for the word "ready" in the log keeps the tool from being run before the
        // simulator can accept a connection. The wait is bounded by kStartMs, and on failure the
        // process object is kept so that its log can still be quoted.
        if (sim_->waitFor("ready", kStartMs)) return true;
        *why = "iccsim did not get ready:\n" + sim_->log();
        return false;
    }
    // Leaves sim_ set, so simLog still works after the stop. Without a started simulator it does
    // nothing, which the destructor relies on for tests that start none.
    void stopSim() {
        if (sim_) sim_->stop();
    }
    // Gives an empty string before startSim, so it can go into a failure message at any point of a
    // test.
    std::string simLog() const { return sim_ ? sim_->log() : std::string(); }
    // Needs an earlier startSim call, because the pointer is dereferenced unchecked.
    Background& sim() { return *sim_; }

    // Runs icctool on this fixture's path (--client for the device).
    Proc tool(std::vector<std::string> args) {
        // Both inserts go to the front, so the GUID is put in first and its option name then lands
        // before it: {"get-profile"} becomes --client, GUID, get-profile. As options of the main
        // program they have to stand ahead of the subcommand.
        if (device_) {
            args.insert(args.begin(), kClientGuid);
            args.insert(args.begin(), "--client");
        }
        return runProgram(ws, programPath("icctool"), args);
    }
    // Puts --json in front and goes through tool, so on the device the order is --client, GUID,
    // --json, then the caller's arguments. Output that does not parse is recorded as a test
    // failure with both streams, but the process result is still returned so that the caller can
    // check the exit code too.
    Proc toolJson(std::vector<std::string> args, Json* json) {
        args.insert(args.begin(), "--json");
        Proc r = tool(args);
        std::string why;
        if (!parseJson(r.out, json, &why)) {
            ADD_FAILURE() << "not JSON (" << why << "):\n" << r.out << "\nstderr:\n" << r.err;
        }
        return r;
    }

private:
    bool device_;
    // Declared after ws, so it is destroyed before it: the process object is gone by the time the
    // directory that holds its log is torn down.
    std::unique_ptr<Background> sim_;
};

// Joins the arguments with single spaces and without quoting. The result is for failure messages
// and is not meant to be pasted into a shell.
std::string describe(const std::vector<std::string>& args) {
    std::string s;
    for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
    return s;
}

// Compares the text form of each value, so one table can hold numbers ("4"), booleans ("false")
// and arrays ("[16,20]") as strings. Numbers are in decimal here even where the command line used
// hex: status 0x1b is written as "27". Fields that are present in the JSON but not listed are
// ignored.
void expectFields(const Json& j, const Fields& fields, const std::string& context) {
    for (const auto& f : fields) {
        if (!j.has(f.first)) {
            ADD_FAILURE() << context << ": no field " << f.first;
            // Goes on with the next field, so one run reports each missing or differing field of a
            // step.
            continue;
        }
        EXPECT_EQ(j[f.first].str(), f.second) << context << ": field " << f.first;
    }
}

// The name becomes the suffix of the test's name, so it has to be unique within the instantiation
// and made of characters googletest accepts there.
struct Path {
    const char* name;
    bool device;
};
// googletest finds this by argument-dependent lookup, so it must stay in the namespace of Path.
// Without it a failing test would print the raw bytes of the struct, pointer included.
void PrintTo(const Path& p, std::ostream* os) { *os << p.name; }

// Tests on this suite run once for each Path given in the instantiation further down, which is
// where a platform's channels are chosen.
class EveryPath : public ::testing::TestWithParam<Path> {};

// ---- Every subcommand, in one session against one simulator ---------------------

struct Step {
    std::vector<std::string> args;
    // The tool's exit code: 0 for success, 1 when the firmware refused the request, 3 when the
    // library call failed. Code 2, for usage errors, does not occur in this table.
    int exit;
    // Only what the step is about. The channel and exit_code fields are checked for each step by
    // the test itself.
    Fields fields;
};

// Words are little-endian: 14000000 is the block length 20, covering the length word itself and
// two pairs of offset and value. The values are sent as zero and come back filled in, so the
// answer for this block reads [20,8,305419896,12,65535], where 305419896 is 0x12345678.
const char kRegs2[] = "14000000 08000000 00000000 0c000000 00000000";  // 0x08 and 0x0c

// The order matters, since later steps read what earlier ones wrote. Setting the lock list to 0x10
// and 0x14 with --high 7 gives head_word 458754, which is 7 * 65536 + 2 entries, and makes the
// later write to 0x10 fail with status 6. Writing bytes 01020304 to 0x08 reads back as 67305985,
// or 0x04030201, while --option 1 still shows the old value. The raw answer ends in 04 02 because
// profile 2 was selected near the top. The steps after the first end-of-post expect refusals, so
// new steps that change state belong before it.
const std::vector<Step> kSession = {
    {{"get-profile"},
     0,
     {{"lib_status", "0"}, {"lib_status_name", "IccLibSuccess"}, {"icc_status", "0"},
      {"refused", "false"}, {"profile_byte", "4"}, {"profile", "0"}, {"profile_flag", "0"},
      {"profile_nibble", "0"}}},
    {{"set-profile", "2"}, 0, {{"icc_status", "0"}}},
    {{"get-profile"}, 0, {{"profile", "2"}}},
    {{"set-profile", "9"}, 1, {{"icc_status", "4"}, {"refused", "true"}, {"exit_code", "1"}}},
    // Header override: the firmware refuses what the override broke.
    {{"--command-code", "5", "get-profile"}, 1, {{"icc_status", "3"}}},
    {{"--api-version", "0x00020000", "get-profile"}, 1, {{"icc_status", "2"}}},
    {{"--buffer-length", "0", "set-profile", "1"}, 1, {{"icc_status", "3"}}},
    {{"get-clock-enables-mask"}, 0, {{"mask_word1", "255"}, {"mask_word2", "1"}}},
    {{"set-clock-enables", "0xf0", "0"}, 0, {{"icc_status", "0"}}},
    {{"get-clock-enables-mask", "--query", "1"}, 0, {{"mask_word1", "240"}, {"mask_word2", "0"}}},
    {{"set-clock-enables", "0x100", "0"}, 1, {{"icc_status", "8"}}},
    {{"set-clock-enables", "0x0f", "0", "--no-response"}, 0, {{"icc_status", "0"}}},
    {{"get-clock-enables-mask", "--query", "1"}, 0, {{"mask_word1", "15"}}},
    {{"get-lock-list"}, 0, {{"count", "1"}, {"head_word", "1"}, {"entries", "[60]"}}},
    {{"set-lock-list", "0x10", "0x14", "--high", "7"}, 0, {{"icc_status", "0"}, {"count", "2"}}},
    {{"get-lock-list"}, 0, {{"count", "2"}, {"head_word", "458754"}, {"entries", "[16,20]"}}},
    {{"set-lock-list", "0x99"}, 1, {{"icc_status", "7"}}},
    {{"get-clock-capabilities"},
     0,
     {{"capability_pair", "131088"}, {"capability_pair_low", "16"}, {"capability_pair_high", "2"},
      {"capability_bits", "3"}, {"capability_word", "100000000"}}},
    {{"get-clock-range", "0", "1"},
     0,
     {{"record", std::string("0065cd1d00ca9a3b00e1f50520a1070002000000") + std::string(88, '0')},
      {"words", "[500000000,1000000000,100000000,500000,2,0,0,0,0,0,0,0,0,0,0,0]"}}},
    {{"get-clock-range", "9", "9"}, 1, {{"icc_status", "5"}}},
    {{"get-record", "1", "0"}, 0, {{"record_length", "12"}, {"record", "0c0000001122334455667788"}}},
    {{"get-record", "1", "1"}, 0, {{"record_length", "0"}, {"record", ""}}},
    {{"get-record", "1", "0", "--capacity", "11"}, 3, {{"lib_status_name", "IccLibBufferTooSmall"}}},
    {{"get-record", "7", "7"}, 1, {{"icc_status", "5"}}},
    {{"write-uob-record", "--hex", "08000000 aabbccdd"}, 0, {{"write_result", "0"}}},
    {{"get-record", "254", "0"}, 0, {{"record", "08000000aabbccdd"}}},
    {{"read-registers", "--hex", kRegs2},
     0,
     {{"block_length", "20"}, {"words", "[20,8,305419896,12,65535]"}}},
    {{"write-registers", "--hex", "0c000000 08000000 01020304"},
     0,
     {{"icc_status", "0"}, {"write_result", "1"}}},
    {{"read-registers", "--hex", kRegs2}, 0, {{"words", "[20,8,67305985,12,65535]"}}},
    {{"read-registers", "--option", "1", "--hex", kRegs2},
     0,
     {{"words", "[20,8,305419896,12,65535]"}}},
    {{"read-registers", "--hex", "0c000000 44000000 00000000"}, 1, {{"icc_status", "7"}}},
    // 0x10 is in the lock list now.
    {{"write-registers", "--hex", "0c000000 10000000 00000001"},
     1,
     {{"icc_status", "6"}, {"write_result", "0"}}},
    {{"write-registers", "--no-response", "--hex", "0c000000 04000000 05000000"},
     0,
     {{"icc_status", "14"}, {"refused", "false"}}},
    {{"read-registers", "--hex", "0c000000 04000000 00000000"}, 0, {{"words", "[12,4,5]"}}},
    {{"get-debug-data"}, 0, {{"debug_data", "49434353494d00010000000000000000"}}},
    {{"raw", "00000300 04000000 00000000 00000000 00000000"},
     0,
     {{"sent", "20"}, {"response_size", "24"}, {"icc_command", "4"},
      {"response_icc_status", "0"}, {"response", "00000300040000000000000004000000000000000402"
                                                   "0000"}}},
    {{"raw", "00000300 63000000 00000000 00000000 00000000"},
     0,
     {{"response_size", "20"}, {"response_icc_status", "1"}}},
    {{"end-of-post"}, 0, {{"end_of_post_result", "0"}, {"refused", "false"}}},
    {{"end-of-post"}, 1, {{"end_of_post_result", "1"}, {"refused", "true"}}},
    {{"get-profile"}, 0, {{"profile_flag", "1"}}},
    {{"set-profile", "1"}, 1, {{"icc_status", "9"}}},
    {{"set-lock-list", "0x3c"}, 1, {{"icc_status", "27"}}},
    {{"write-uob-record", "--hex", "08000000 00000000"}, 1, {{"icc_status", "9"}}},
};

// Runs the whole table over one simulator process, which is what lets a step depend on the ones
// before it. Each step is a new icctool process, so the state carried along lives in the simulator
// alone.
TEST_P(EveryPath, EverySubcommandAgainstTheSimulator) {
    Fixture fx(GetParam().device);
    std::string why;
    ASSERT_TRUE(fx.startSim({}, &why)) << why;
    for (const Step& step : kSession) {
        Json j;
        Proc r = fx.toolJson(step.args, &j);
        std::string context = describe(step.args);
        // Fatal, unlike the checks below: after a tool that hung, the simulator's state is unknown
        // and the remaining steps would report misleading differences.
        ASSERT_FALSE(r.timedOut) << context;
        EXPECT_EQ(r.exitCode, step.exit) << context << "\n" << r.out << r.err;
        // Shows that the step went over the intended channel. Without this a device run that fell
        // back to the pipe could pass unnoticed.
        EXPECT_EQ(j["channel"].str(), GetParam().device ? "device" : "stub") << context;
        // The JSON repeats the process exit code, and the two must agree, so both are compared
        // with the same number.
        EXPECT_EQ(j["exit_code"].str(), std::to_string(step.exit)) << context;
        expectFields(j, step.fields, context);
    }
    // Every request reached the simulator as its own exchange.
    EXPECT_NE(fx.simLog().find("end-of-post: ff 0c 00 00"), std::string::npos) << fx.simLog();
}

// Covers the three kinds of outcome in the text output: success, a refusal by the firmware and a
// failure in the library. The fault names get-debug-data alone, so the two commands before it get
// ordinary answers.
TEST_P(EveryPath, HumanOutputNamesStatusesAndRefusals) {
    Fixture fx(GetParam().device);
    std::string why;
    ASSERT_TRUE(fx.startSim({"--fault", "get-debug-data:echo"}, &why)) << why;
    Proc ok = fx.tool({"get-profile"});
    EXPECT_EQ(ok.exitCode, 0);
    EXPECT_NE(ok.out.find("IccLibSuccess (0x00000000)"), std::string::npos) << ok.out;
    EXPECT_NE(ok.out.find("profile_byte"), std::string::npos) << ok.out;
    // 12 passes the tool's own check, which accepts up to 15, but the simulated platform has no
    // such profile. The refusal therefore comes from the firmware with exit code 1 and not from
    // the command line parser with exit code 2.
    Proc refused = fx.tool({"set-profile", "12"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.out.find("0x00000004 (4): REFUSED by the firmware"), std::string::npos)
        << refused.out;
    Proc failed = fx.tool({"get-debug-data"});
    EXPECT_EQ(failed.exitCode, 3);
    EXPECT_NE(failed.out.find("IccLibResponseMismatch (0x20000003)"), std::string::npos)
        << failed.out;
}

// The trace must not mix with the JSON on standard output, or toolJson could not parse it. The
// sizes in the trace are those of a get-profile exchange: 20 bytes out and 24 back, the answer
// having one more word than the request.
TEST_P(EveryPath, TraceGoesToStderrWithJson) {
    Fixture fx(GetParam().device);
    std::string why;
    ASSERT_TRUE(fx.startSim({}, &why)) << why;
    Json j;
    Proc r = fx.toolJson({"-v", "get-profile"}, &j);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(j["profile_byte"].str(), "4");
    // The trace carries the name of the library function that did the exchange, and that differs
    // by channel. The device path logs the Win name on Linux as well.
    std::string func = GetParam().device ? "HeciSendAndReceiveWin" : "HeciSendAndReceiveStub";
    EXPECT_NE(r.err.find("Func: " + func + "() is going to send [20] bytes of request:"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("received [24] bytes of response"), std::string::npos) << r.err;
    // Without --json the trace stays on standard output, ahead of the result.
    Proc plain = fx.tool({"-v", "get-profile"});
    // Compares positions to prove the order. A missing trace makes the left side npos, the largest
    // value of its type, so the check fails then too.
    EXPECT_LT(plain.out.find("Func: " + func), plain.out.find("get-profile over")) << plain.out;
}

// ---- Injected faults ------------------------------------------------------------------

struct FaultCase {
    // Each entry is the value of one --fault option, in the form TARGET:KIND, with an optional
    // =VALUE and an optional :COUNT. The target can be a subcommand's name, "any" or a command
    // number.
    std::vector<std::string> fault;  // iccsim arguments
    std::vector<std::string> args;   // icctool arguments
    int exit;
    // A refusal still reads IccLibSuccess here, because the library delivered the firmware's
    // answer correctly. Only a broken exchange gives another name, and with it exit code 3.
    const char* libStatus;
    Fields fields;
    // DeviceOnly rows are skipped on the stub path. They depend on the time limit set by --timeout
    // or on one built into a call. This and the two members below have defaults, so a row can
    // leave them out, but only from the end: a row that sets applied must also spell out where and
    // atLeastMs.
    enum { Both, DeviceOnly } where = Both;
    // A lower bound on the tool's run time, which shows that a delayed answer was really waited
    // for. Zero means no check. There is no upper bound here, since a loaded machine could exceed
    // it.
    long long atLeastMs = 0;
    bool applied = true;  // the fault hits the request (the log says so)
};

// Twelve bytes: the length word 0x0c, the register offset 0x08 and one value.
const char kWriteBlock[] = "0c000000 08000000 01020304";

// Rows are independent, as each gets a new simulator, and may be added or reordered freely. Where
// the firmware status lands depends on the command: end-of-post reports it as end_of_post_result,
// and a failed write-registers also shows write_result 0.
const std::vector<FaultCase> kFaults = {
    // A given firmware status: a refusal, the library call succeeds.
    {{"get-profile:status=7"}, {"get-profile"}, 1, "IccLibSuccess", {{"icc_status", "7"}}},
    {{"set-profile:status=0x1b"}, {"set-profile", "1"}, 1, "IccLibSuccess", {{"icc_status", "27"}}},
    {{"get-lock-list:status=5"},
     {"get-lock-list"},
     1,
     "IccLibSuccess",
     {{"icc_status", "5"}, {"count", "0"}}},
    {{"write-registers:status=6"},
     {"write-registers", "--hex", kWriteBlock},
     1,
     "IccLibSuccess",
     {{"icc_status", "6"}, {"write_result", "0"}}},
    {{"end-of-post:status=2"}, {"end-of-post"}, 1, "IccLibSuccess", {{"end_of_post_result", "2"}}},
    {{"any:status=4"}, {"get-clock-capabilities"}, 1, "IccLibSuccess", {{"icc_status", "4"}}},
    {{"9:status=7"}, {"read-registers", "--hex", "04000000"}, 1, "IccLibSuccess", {{"icc_status", "7"}}},
    // The wrong command echo.
    {{"get-profile:echo"}, {"get-profile"}, 3, "IccLibResponseMismatch", {}},
    {{"get-debug-data:echo=12"}, {"get-debug-data"}, 3, "IccLibResponseMismatch", {}},
    {{"end-of-post:echo"}, {"end-of-post"}, 3, "IccLibResponseMismatch", {}},
    {{"write-uob-record:echo"},
     {"write-uob-record", "--hex", "08000000 01020304"},
     3,
     "IccLibResponseMismatch",
     {}},
    // The set-lock-list answer's echo is not checked.
    {{"set-lock-list:echo=9"}, {"set-lock-list", "0x10"}, 0, "IccLibSuccess", {{"icc_status", "0"}}},
    // Too few or too many bytes.
    {{"get-profile:short"}, {"get-profile"}, 3, "IccLibInvalidResponseSize", {}},
    {{"get-profile:short=10"}, {"get-profile"}, 3, "IccLibInvalidResponseSize", {}},
    {{"set-profile:long=4"}, {"set-profile", "1"}, 3, "IccLibInvalidResponseSize", {}},
    {{"get-clock-range:long"}, {"get-clock-range", "0", "0"}, 3, "IccLibInvalidResponseSize", {}},
    {{"end-of-post:short"}, {"end-of-post"}, 3, "IccLibInvalidResponseSize", {}},
    {{"end-of-post:long"}, {"end-of-post"}, 3, "IccLibInvalidResponseSize", {}},
    {{"read-registers:long=1"},
     {"read-registers", "--hex", "04000000"},
     3,
     "IccLibInvalidResponseSize",
     {}},
    // A request that awaits no answer gets none, whatever the fault.
    {{"set-clock-enables:long"},
     {"set-clock-enables", "1", "0", "--no-response"},
     0,
     "IccLibSuccess",
     {{"icc_status", "0"}},
     FaultCase::Both,
     0,
     false},
    // No answer and the connection closed.
    {{"get-profile:hangup"}, {"get-profile"}, 3, "IccLibReceiveError", {}},
    {{"end-of-post:hangup"}, {"end-of-post"}, 3, "IccLibReceiveError", {}},
    // A late answer within the time limit arrives.
    {{"get-profile:delay=400"}, {"get-profile"}, 0, "IccLibSuccess", {{"profile", "0"}}, FaultCase::Both, 400},
    // On the device a late or missing answer runs out the time limit.
    {{"get-profile:delay=3000"}, {"--timeout", "200", "get-profile"}, 3, "IccLibReceiveError", {},
     FaultCase::DeviceOnly},
    {{"get-profile:drop"}, {"--timeout", "200", "get-profile"}, 3, "IccLibReceiveError", {},
     FaultCase::DeviceOnly},
    // The clock range query waits 5000 ms whatever --timeout says.
    {{"get-clock-range:delay=600"},
     {"--timeout", "100", "get-clock-range", "0", "0"},
     0,
     "IccLibSuccess",
     {{"icc_status", "0"}},
     FaultCase::DeviceOnly,
     600},
};

// Checks for each row the exit code, the library status, the listed fields and whether the
// simulator logged the fault. The last check keeps a row from passing just because its fault was
// not applied.
TEST_P(EveryPath, InjectedFaultsGiveTheirStatusAndExitCode) {
    for (const FaultCase& c : kFaults) {
        if (c.where == FaultCase::DeviceOnly && !GetParam().device) continue;
        std::string context = "fault " + describe(c.fault) + ", icctool " + describe(c.args);
        // Built anew in each round, so neither a fault nor changed firmware state leaks into the
        // next row. The destructor stops the simulator at the end of the round.
        Fixture fx(GetParam().device);
        std::vector<std::string> simArgs;
        for (const auto& f : c.fault) {
            simArgs.push_back("--fault");
            simArgs.push_back(f);
        }
        std::string why;
        ASSERT_TRUE(fx.startSim(simArgs, &why)) << why;
        Json j;
        Proc r = fx.toolJson(c.args, &j);
        ASSERT_FALSE(r.timedOut) << context;
        EXPECT_EQ(r.exitCode, c.exit) << context << "\n" << r.out << r.err << fx.simLog();
        EXPECT_EQ(j["lib_status_name"].str(), c.libStatus) << context;
        expectFields(j, c.fields, context);
        if (c.atLeastMs) {
            EXPECT_GE(r.elapsedMs, c.atLeastMs) << context;
        }
        // Looks for the first fault only, so a row with several would have just that one
        // confirmed. The leading spaces are part of the simulator's log format.
        bool logged = fx.simLog().find("  fault " + c.fault[0]) != std::string::npos;
        EXPECT_EQ(logged, c.applied) << context << "\n" << fx.simLog();
    }
}

// Two faults are set for the same command, and the first given is used until its count runs out.
// The four calls thus see status 7 twice (exit code 1), then the wrong echo once (exit code 3),
// then a normal answer (exit code 0).
TEST_P(EveryPath, AFaultWithACountIsUsedUp) {
    Fixture fx(GetParam().device);
    std::string why;
    ASSERT_TRUE(fx.startSim({"--fault", "get-profile:status=7:2", "--fault", "get-profile:echo:1"},
                            &why))
        << why;
    const int expected[] = {1, 1, 3, 0};
    for (int want : expected) {
        Proc r = fx.tool({"get-profile"});
        EXPECT_EQ(r.exitCode, want) << r.out;
    }
}

// ---- Usage errors: clear message, usage exit code, nothing sent -----------------------

// A path as the tools quote it in a message: in double quotes, with
// backslashes and quotes escaped.
std::string quoted(const std::string& path) {
    // For example a\b becomes "a\\b". This matters mostly for Windows paths, where an unescaped
    // comparison would not match the message.
    std::string q = "\"";
    for (char c : path) {
        if (c == '\\' || c == '"') q += '\\';
        q += c;
    }
    return q + "\"";
}

// One simulator runs through all the cases, and its log is searched once at the end. Since not
// even a connection may appear there, the test shows that arguments and files are checked before
// the channel is opened.
TEST(Usage, ErrorsSendNothing) {
    Fixture fx;
    std::string why;
    ASSERT_TRUE(fx.startSim({}, &why)) << why;
    // The length is given explicitly because the data contains zero bytes, which would end a plain
    // C string after the first byte. The leading word says 16 while the file holds 8 bytes, which
    // is the mismatch the --file case needs.
    fx.ws.write("short.bin", std::string("\x10\x00\x00\x00\x01\x02\x03\x04", 8));
    fx.ws.write("empty.bin", "");
    // Each pair is a command line and a piece of text that standard error must contain. Fragments
    // are used so that the rest of a message can change, and some stop before the system's own
    // error text, which differs by platform.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"bogus"}, "unknown command 'bogus'"},
        {{"--timeout", "100", "bogus", "1"}, "unknown command 'bogus'"},
        {{}, "subcommand"},
        {{"set-profile", "16"}, "PROFILE: '16' is out of range (at most 15"},
        {{"set-profile", "two"}, "PROFILE: 'two' is not a decimal number"},
        {{"set-profile", "-1"}, "PROFILE: '-1': negative numbers are not accepted"},
        {{"get-clock-enables-mask", "--query", "-1"}, "--query: '-1': negative numbers"},
        {{"set-clock-enables", "1", "0x100000000"}, "WORD2: '0x100000000' is out of range"},
        {{"get-clock-range", "256", "0"}, "FIRST: '256' is out of range"},
        {{"get-record", "1"}, "SECOND"},
        {{"get-record", "1", "0", "--capacity", "3"}, "--capacity: at least 4 bytes"},
        {{"get-clock-enables-mask", "--query", "0x1ff"}, "--query"},
        {{"raw", "0g"}, "'g' at position 2 is not a hex digit"},
        {{"raw", "123"}, "odd number of hex digits"},
        {{"raw", ""}, "the request is empty"},
        {{"write-uob-record", "--hex", "10000000 01020304"},
         "block is 8 bytes long, but its leading word gives a length of 16"},
        {{"write-uob-record", "--file", fx.ws.file("short.bin")},
         "is 8 bytes long, but its leading word gives a length of 16"},
        {{"read-registers", "--file", fx.ws.file("empty.bin")}, "a block starts with a 4-byte"},
        {{"write-registers", "--file", fx.ws.file("missing.bin")},
         "--file: cannot open " + quoted(fx.ws.file("missing.bin")) + ": "},
        {{"write-registers"}, "give the block with --hex or --file"},
        {{"write-registers", "--hex", "04000000", "--file", fx.ws.file("short.bin")}, "excludes"},
        {{"--client", "{135FEC96-EDF9-4043-B130}", "get-profile"}, "--client: '{135FEC96"},
        {{"--client", "135FEC96-EDF9-4043-B130-1CE9B171EBXB", "get-profile"}, "not a hex digit"},
        {{"--stub", "--client", kClientGuid, "get-profile"}, "excludes"},
        {{"--client", "", "get-profile"}, "--client: the GUID is empty"},
        {{"get-record", "1", "0", "--out", fx.ws.file("no/such/dir/rec.bin")},
         "get-record: --out: cannot write " + quoted(fx.ws.file("no/such/dir/rec.bin"))},
        {{"read-registers", "--hex", "04000000", "--out", fx.ws.dir()},
         "read-registers: --out: cannot write " + quoted(fx.ws.dir()) + ": "},
        {{"--trace", fx.ws.file("no/such/dir/t.txt"), "get-profile"}, "--trace: cannot write"},
        {{"--record", fx.ws.dir(), "get-profile"}, "--record: cannot write"},
        {{"--timeout", "1s", "get-profile"}, "--timeout: '1s' is not a decimal number"},
        {{"-vvv", "get-profile"}, "at most -vv"},
        {{"--command-code", "5", "get-debug-data"}, "get-debug-data takes no header override"},
        {{"--buffer-length", "x", "get-profile"}, "--buffer-length"},
        {{"set-lock-list", "1", "--high", "0x10000"}, "--high: '0x10000' is out of range"},
        {{"set-lock-list", "1", "--no-response", "--lock-flags", "3"}, "excludes"},
    };
    for (const auto& c : cases) {
        // Given to the tool as is: the device option is part of some cases.
        Proc r = runProgram(fx.ws, programPath("icctool"), c.first);
        std::string context = "icctool " + describe(c.first);
        // 2 is the usage code, distinct from a refusal (1) and a library failure (3), so a script
        // can tell that nothing was attempted.
        EXPECT_EQ(r.exitCode, 2) << context << "\n" << r.out << r.err;
        EXPECT_NE(r.err.find(c.second), std::string::npos)
            << context << ": stderr lacks '" << c.second << "':\n"
            << r.err;
        // Standard output stays empty on a usage error, so a caller that reads results from it
        // does not take a message for data.
        EXPECT_EQ(r.out, "") << context;
        // CLI11's own messages too carry the program's name.
        EXPECT_EQ(r.err.rfind("icctool: error: ", 0), 0u) << context << "\n" << r.err;
    }
    // Reads the log after all the tools have ended. A single connection by any of the cases fails
    // the test.
    EXPECT_EQ(fx.simLog().find("client connected"), std::string::npos) << fx.simLog();
}

// Runs without a simulator: asking for help must not open a channel. A new subcommand has to be
// added to the list by hand to be covered.
TEST(Help, EverySubcommandHasHelp) {
    Workspace ws;
    const char* names[] = {"get-profile",      "set-profile",         "set-clock-enables",
                           "get-clock-enables-mask", "get-lock-list", "set-lock-list",
                           "get-clock-capabilities", "get-clock-range", "get-record",
                           "write-uob-record", "read-registers",      "write-registers",
                           "get-debug-data",   "end-of-post",         "raw"};
    Proc top = runProgram(ws, programPath("icctool"), {"--help"});
    EXPECT_EQ(top.exitCode, 0);
    EXPECT_NE(top.out.find("Exit codes:"), std::string::npos) << top.out;
    std::vector<std::string> all(std::begin(names), std::end(names));
    // These do not stand for a single firmware request, but they must meet the same rules for
    // help.
    all.insert(all.end(), {"batch", "completion", "convert"});
    // An argument is named once: "PROFILE REQUIRED", not "PROFILE PROFILE REQUIRED".
    const std::regex twice("\\b([A-Z][A-Z0-9]*) \\1\\b");
    for (const std::string& n : all) {
        EXPECT_NE(top.out.find(n), std::string::npos) << n;
        Proc r = runProgram(ws, programPath("icctool"), {n, "--help"});
        EXPECT_EQ(r.exitCode, 0) << n;
        EXPECT_NE(r.out.find(std::string("Usage:")), std::string::npos) << n << "\n" << r.out;
        // One example each; the exit codes are said once, in the main help.
        EXPECT_NE(r.out.find("\nExample: " + std::string(n == "batch" ? "printf" : "icctool")),
                  std::string::npos)
            << n << "\n" << r.out;
        EXPECT_NE(r.out.find(n == "batch" ? "icctool --json batch" : "icctool " ),
                  std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Exit codes:"), std::string::npos) << n << "\n" << r.out;
        EXPECT_FALSE(std::regex_search(r.out, twice)) << n << "\n" << r.out;
    }
    Proc profile = runProgram(ws, programPath("icctool"), {"set-profile", "--help"});
    EXPECT_NE(profile.out.find("  PROFILE REQUIRED "), std::string::npos) << profile.out;
    // The stub pipe as this system knows it, in icctool's and iccsim's help.
    Proc sim = runProgram(ws, programPath("iccsim"), {"--help"});
    // Both programs must describe the same endpoint, or a user could not match the tool to the
    // simulator from their help texts.
    for (const Proc* p : {&top, &sim}) {
#if defined(_WIN32)
        EXPECT_NE(p->out.find("\\\\.\\pipe\\heci"), std::string::npos) << p->out;
#else
        EXPECT_NE(p->out.find("the socket $XDG_RUNTIME_DIR/heci"), std::string::npos) << p->out;
        EXPECT_EQ(p->out.find("\\pipe\\heci"), std::string::npos) << p->out;
#endif
    }
}

#if defined(_WIN32)
// Must stay in the same namespace as the suite. Windows has only the pipe here, and the prefix
// NamedPipe shows up in the test names, so filters differ by system.
INSTANTIATE_TEST_SUITE_P(NamedPipe, EveryPath, ::testing::Values(Path{"stub", false}),
                         [](const auto& info) { return std::string(info.param.name); });
#else
// Gives names such as Paths/EveryPath.AFaultWithACountIsUsedUp/device, built from the Path's name
// instead of an index, so a filter keeps working when values are added.
INSTANTIATE_TEST_SUITE_P(Paths, EveryPath,
                         ::testing::Values(Path{"stub", false}, Path{"device", true}),
                         [](const auto& info) { return std::string(info.param.name); });
#endif

// ---- The simulator's state file ---------------------------------------------------------

TEST(StateFile, LoadsThePlatformAndItsFaults) {
    Fixture fx;
    fx.ws.write("my.state",
                "# two profiles, the second one selected\n"
                "profiles = 2\nprofile = 1\ndefault_profile = 1\n"
                "register.0x100 = 0x11 0x22\n"
                "record.3.4 = 08000000 deadbeef\n"
                "debug_data = 000102030405060708090a0b0c0d0e0f\n"
                "fault = get-clock-capabilities:status=3\n");
    std::string why;
    ASSERT_TRUE(fx.startSim({"--state", fx.ws.file("my.state")}, &why)) << why;
    Json j;
    fx.toolJson({"get-profile"}, &j);
    expectFields(j, {{"profile_byte", "2"}, {"profile", "1"}, {"profile_nibble", "1"}}, "profile");
    // --option 1 asks for the second of the two values given for a register, so 0x22 comes back as
    // 34. In the block, 00010000 is the offset 0x100 in little-endian order and returns as 256.
    fx.toolJson({"read-registers", "--option", "1", "--hex", "0c000000 00010000 00000000"}, &j);
    expectFields(j, {{"words", "[12,256,34]"}}, "reset value");
    fx.toolJson({"get-record", "3", "4"}, &j);
    expectFields(j, {{"record", "08000000deadbeef"}}, "record");
    // Record 1.0 exists on the built-in platform. Its absence here shows that a state file
    // replaces the built-in records and does not add to them.
    fx.toolJson({"get-record", "1", "0"}, &j);  // not in this platform
    expectFields(j, {{"icc_status", "5"}}, "missing record");
    fx.toolJson({"get-debug-data"}, &j);
    expectFields(j, {{"debug_data", "000102030405060708090a0b0c0d0e0f"}}, "debug data");
    Proc r = fx.toolJson({"get-clock-capabilities"}, &j);
    EXPECT_EQ(r.exitCode, 1);
    expectFields(j, {{"icc_status", "3"}}, "state file fault");
}

// Takes the state through a full round: change it, save it, load it in a second simulator and
// query it there. End of POST is part of the saved state, so a later end-of-post must be refused
// as a repeat.
TEST(StateFile, SavedStateLoadsAgain) {
    Fixture fx;
    std::string why;
    // The count must match the three tool calls below, each of which sends one request. With a
    // higher count the simulator would go on waiting and the wait further down would run out.
    ASSERT_TRUE(fx.startSim({"--exit-after", "3", "--save-state", fx.ws.file("saved.state")}, &why))
        << why;
    EXPECT_EQ(fx.tool({"set-profile", "3"}).exitCode, 0);
    EXPECT_EQ(fx.tool({"write-uob-record", "--hex", "0c000000 01020304 05060708"}).exitCode, 0);
    EXPECT_EQ(fx.tool({"end-of-post"}).exitCode, 0);
    // The file is read only after the simulator has ended by itself, which ensures that it is
    // complete. An exit code of 0 also shows that saving did not fail.
    EXPECT_EQ(fx.sim().wait(kStartMs), 0) << fx.simLog();
    std::string saved = fx.ws.read("saved.state");
    EXPECT_NE(saved.find("profile = 3\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("end_of_post = 1\n"), std::string::npos) << saved;

    // A second fixture with its own directory, so the text of the file is all that passes from one
    // simulator to the other.
    Fixture again;
    again.ws.write("saved.state", saved);
    ASSERT_TRUE(again.startSim({"--state", again.ws.file("saved.state")}, &why)) << why;
    Json j;
    again.toolJson({"get-profile"}, &j);
    expectFields(j, {{"profile", "3"}, {"profile_flag", "1"}}, "profile");
    again.toolJson({"get-record", "254", "0"}, &j);
    // The bytes come back as written: the leading word 0x0c counts itself and the 8 bytes after
    // it, 12 in all.
    expectFields(j, {{"record", "0c0000000102030405060708"}}, "UOB record");
    Proc r = again.toolJson({"end-of-post"}, &j);
    EXPECT_EQ(r.exitCode, 1);
    expectFields(j, {{"end_of_post_result", "1"}}, "second end of POST");
}

// Each bad input must end the simulator with exit code 2 and a message that points at the cause.
// runProgram is used in place of the fixture because the process is expected to end at once and
// not to get ready.
TEST(StateFile, BadInputStopsTheSimulatorWithTheLine) {
    // Some cases are valid line by line and fail only when entries are compared. Profiles count
    // from 0, so with profiles = 2 the highest is 1 and profile = 2 does not exist.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"profile = 0\nprofiles = 17\n", "line 2: profiles: '17' is out of range"},
        {"profiles = 4\nprofiles = 3\n", "line 2: 'profiles' is given twice"},
        {"# comment\nnonsense\n", "line 2: expected 'key = value'"},
        {"colour = blue\n", "line 1: unknown key 'colour'"},
        {"record.1.0 = 08000000\n", "leading word gives a length of 8, but the block has 4 bytes"},
        {"range.0.0 = 00\n", "64 bytes, got 1"},
        {"register.0x10 = zz\n", "register.0x10: 'zz' is not a decimal number"},
        {"lock_list = 0x99\n", "lock_list names 0x00000099, which is no register"},
        {"profiles = 2\nprofile = 2\n", "profile 2 does not exist"},
        {"fault = get-profile:explode\n", "unknown kind 'explode'"},
        {"client_guid = {1234}\n", "is not a GUID"},
    };
    for (const auto& c : cases) {
        Workspace ws;
        ws.write("bad.state", c.first);
        Proc r = runProgram(ws, programPath("iccsim"), {"--state", ws.file("bad.state")});
        EXPECT_EQ(r.exitCode, 2) << c.first;
        EXPECT_NE(r.err.find(c.second), std::string::npos) << c.first << "\n" << r.err;
    }
    Workspace ws;
    // Here the value comes from the command line, so the messages need no line number. No files
    // are written, and one workspace serves all the cases.
    const std::vector<std::pair<std::string, std::string>> faults = {
        {"get-profile", "TARGET:KIND"},
        {"launch:drop", "unknown target 'launch'"},
        {"get-profile:status", "status needs a value"},
        {"get-profile:drop=3", "drop takes no value"},
        {"get-profile:delay=soon", "'soon' is not a decimal number"},
        {"get-profile:drop:0", "the count must be a number of 1 or more"},
    };
    for (const auto& f : faults) {
        Proc r = runProgram(ws, programPath("iccsim"), {"--fault", f.first});
        EXPECT_EQ(r.exitCode, 2) << f.first;
        EXPECT_NE(r.err.find(f.second), std::string::npos) << f.first << "\n" << r.err;
    }
}

// Feeds the simulator its own printed defaults. This catches a key that is printed in a form the
// parser does not accept, and so keeps the output usable as a template to edit.
TEST(StateFile, DefaultStateIsAValidStateFile) {
    Workspace ws;
    Proc printed = runProgram(ws, programPath("iccsim"), {"--print-default-state"});
    ASSERT_EQ(printed.exitCode, 0);
    EXPECT_NE(printed.out.find("client_guid = "), std::string::npos);
    Fixture fx;
    fx.ws.write("default.state", printed.out);
    std::string why;
    ASSERT_TRUE(fx.startSim({"--state", fx.ws.file("default.state")}, &why)) << why;
    Json j;
    fx.toolJson({"get-clock-capabilities"}, &j);
    expectFields(j, {{"capability_word", "100000000"}}, "capabilities");
}

// ---- Channels -------------------------------------------------------------------------

TEST(StubPipe, NoSimulatorIsALibraryFailure) {
    Fixture fx;
    Json j;
    Proc r = fx.toolJson({"get-profile"}, &j);
    EXPECT_EQ(r.exitCode, 3);
    // The stage tells where the call stopped: "open" means that no request was sent.
    expectFields(j, {{"stage", "open"}, {"lib_status_name", "IccLibPipeOpenError"}}, "no pipe");
    // One message: the library's own line is part of it, not a line above it.
    EXPECT_NE(j["error"].str().find("(Could not open pipe.); start iccsim"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.err, "") << r.err;
    Proc human = fx.tool({"get-profile"});
    EXPECT_EQ(human.exitCode, 3);
    // The first and the last occurrence are at the same place, so the text does not appear a
    // second time in the output.
    EXPECT_EQ(human.out.find("Could not open pipe."), human.out.rfind("Could not open pipe."))
        << human.out;
    EXPECT_EQ(human.out.rfind("get-profile over the stub pipe\n", 0), 0u) << human.out;
}

TEST(StubPipe, SeveralClientsAreServedAtOnce) {
    Fixture fx;
    std::string why;
    ASSERT_TRUE(fx.startSim({}, &why)) << why;
    // Several tools at once, within --max-clients (8): each is served.
    std::vector<std::unique_ptr<Background>> tools;
    // All the tools are created before the first wait, so their connections can overlap. Each uses
    // its own log name to keep their outputs apart.
    for (int i = 0; i < 4; ++i)
        tools.emplace_back(new Background(fx.ws, programPath("icctool"),
                                          {"set-profile", std::to_string(i)},
                                          "tool" + std::to_string(i) + ".log"));
    for (auto& t : tools) EXPECT_EQ(t->wait(kStartMs), 0) << t->log();
    std::string log = fx.simLog();
    // The simulator numbers connections as they arrive, so #1 need not be the tool that set
    // profile 0. This loop therefore checks only the order within each connection, and the
    // profiles are looked up separately below.
    for (int i = 1; i <= 4; ++i) {
        const std::string who = "[pipe #" + std::to_string(i) + "] ";
        size_t c = log.find(who + "client connected");
        // 24 bytes are the 20-byte header and one word for the profile number.
        size_t q = log.find(who + "request 24 bytes, set-profile");
        size_t a = log.find(who + "response 20 bytes");
        size_t d = log.find(who + "client disconnected");
        // Once the last position is known to be found, the chain of comparisons below also proves
        // the others: npos is the largest value, so a missing line could not come out smaller.
        ASSERT_NE(d, std::string::npos) << log;
        EXPECT_TRUE(c < q && q < a && a < d) << log;
    }
    for (int i = 0; i < 4; ++i)
        EXPECT_NE(log.find("firmware: profile " + std::to_string(i) + " selected"), std::string::npos)
            << log;
}

#if !defined(_WIN32)
// The tool is run directly, because the fixture's tool method would put the right GUID in front of
// the wrong one. The refusal is checked on both sides: in the library's trace and in the
// simulator's log.
TEST(Device, WrongClientGuidIsRefusedAtConnect) {
    Fixture fx(true);
    std::string why;
    ASSERT_TRUE(fx.startSim({}, &why)) << why;
    Json j;
    Proc r = runProgram(fx.ws, programPath("icctool"),
                       {"--json", "-vv", "--client", "{00000000-0000-0000-0000-000000000001}",
                        "get-profile"});
    EXPECT_EQ(r.exitCode, 3);
    ASSERT_TRUE(parseJson(r.out, &j, &why)) << why << r.out;
    expectFields(j, {{"stage", "open"}, {"lib_status_name", "IccLibError"}}, "wrong GUID");
    EXPECT_NE(r.err.find("[HeciChannelOpen] Failed to connect [0x490]"), std::string::npos)
        << r.err;
    EXPECT_NE(fx.simLog().find("refused: no such client"), std::string::npos) << fx.simLog();
}

// First moves the simulator to another GUID and shows that the new one works and the usual one
// does not. Then it asks for the device where only the pipe is served, which fails earlier, at
// opening the device.
TEST(Device, ClientGuidOptionAndNoDevice) {
    const char other[] = "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";
    Fixture fx(true);
    std::string why;
    ASSERT_TRUE(fx.startSim({"--client-guid", other}, &why)) << why;
    EXPECT_EQ(runProgram(fx.ws, programPath("icctool"), {"--client", other, "get-profile"}).exitCode, 0);
    EXPECT_EQ(runProgram(fx.ws, programPath("icctool"), {"--client", kClientGuid, "get-profile"}).exitCode, 3);

    Fixture pipeOnly;  // serves the pipe, no device
    ASSERT_TRUE(pipeOnly.startSim({}, &why)) << why;
    Json j;
    Proc r = runProgram(pipeOnly.ws, programPath("icctool"),
                       {"--json", "-vv", "--client", kClientGuid, "get-profile"});
    EXPECT_EQ(r.exitCode, 3);
    ASSERT_TRUE(parseJson(r.out, &j, &why)) << why;
    EXPECT_EQ(j["lib_status_name"].str(), "IccLibError");
    EXPECT_NE(r.err.find("Failed to open HECI device"), std::string::npos) << r.err;
}

// Writes over one channel and reads over the other. The fixture's flag stays false, so both
// options are given here by hand and each tool call picks its channel itself.
TEST(Device, PipeAndDeviceShareOneFirmware) {
    Fixture fx;
    std::string why;
    ASSERT_TRUE(fx.startSim({"--device", "--pipe"}, &why)) << why;
    EXPECT_EQ(runProgram(fx.ws, programPath("icctool"), {"set-profile", "3"}).exitCode, 0);
    Json j;
    Proc r = runProgram(fx.ws, programPath("icctool"), {"--json", "--client", kClientGuid, "get-profile"});
    ASSERT_TRUE(parseJson(r.out, &j, &why)) << why << r.out << r.err;
    EXPECT_EQ(j["profile"].str(), "3");
}

// Only clients of the simulator's own user (or root) are served.
TEST(StubPipe, ClientsOfAnotherUserAreRefused) {
    // Changing to another user needs root, so without it the test is skipped and not counted as a
    // failure.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    Fixture fx;
    std::string why;
    ASSERT_TRUE(fx.startSim({}, &why)) << why;
    std::string path = fx.ws.file("heci");
    // Let the other user reach the socket, so that only the check stands in its way.
    ::chmod(fx.ws.dir().c_str(), 0755);
    ::chmod(path.c_str(), 0777);
    // The child only connects, sends and reports through its exit code: 10 if it could not change
    // user, 11 if it could not connect, 12 if it got an answer. The test assertions stay in the
    // parent.
    pid_t pid = ::fork();
    if (pid == 0) {
        // The group goes first, because after setuid the process no longer has the right to change
        // it. The child leaves by _exit, so that it does not run the test program's exit handlers
        // or flush its buffered output a second time.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        // A packet socket keeps message boundaries, so one send is one request and a closed
        // connection shows as a receive of 0 bytes.
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) ::_exit(11);
        // A well-formed get-profile request: the version word 0x00030000 and command 4 in
        // little-endian order, the rest zero. It is one the simulator would answer for its own
        // user, so a missing answer is due to the refusal.
        unsigned char req[20] = {0, 0, 3, 0, 4};
        ::send(fd, req, sizeof(req), MSG_NOSIGNAL);
        unsigned char resp[64];
        ssize_t n = ::recv(fd, resp, sizeof(resp), 0);
        ::_exit(n > 0 ? 12 : 0);  // 0: closed without an answer
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The exit status below has a meaning only if the child ended normally and was not killed by a
    // signal.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(fx.simLog().find("refused a client of uid 65534"), std::string::npos) << fx.simLog();
    // The simulator goes on serving its own user.
    EXPECT_EQ(fx.tool({"get-profile"}).exitCode, 0);
}
#endif

}  // namespace
