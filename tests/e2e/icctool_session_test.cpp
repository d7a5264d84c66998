// icctool as a user meets it beyond one command: batches over one channel,
// the library's trace on the terminal, in a file or kept off the JSON, the
// record of every exchange, and failure messages that say what happened.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "fixture.h"

#if !defined(_WIN32)
#include <sys/wait.h>
#endif

using namespace e2e;
using nlohmann::json;

namespace {

// Counts every place where what starts, overlapping ones included, because the search goes on one
// character past the last hit: "aa" is found twice in "aaa". The tests use it mainly on simLog(),
// where "client connected" stands once for each channel opened.
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Suite for tests that must hold on both ways to the simulator. GetParam().device selects the
// fixture and also the expected texts, such as "device" or "stub" in a result. The instantiation
// at the end of the file supplies the values.
class OnEachChannel : public ::testing::TestWithParam<Channel> {};

// set-lock-list with count entries: a request of 28 + 4 * count bytes.
std::vector<std::string> lockListOf(size_t count) {
    std::vector<std::string> args{"set-lock-list"};
    // The entries are 0, 4, 8 and so on, so no two are alike. With 505 entries the request is 28 +
    // 2020 = 2048 bytes, just what the library's message holds; with 600 it is 28 + 2400 = 2428
    // and too long.
    for (size_t i = 0; i < count; ++i) args.push_back(std::to_string(4 * i));
    return args;
}

// ---- Batch -----------------------------------------------------------------------

TEST_P(OnEachChannel, BatchRunsItsLinesOverOneChannel) {
    SimFixture fx(GetParam().device);
    std::string why;
    ASSERT_TRUE(fx.startSim({}, &why)) << why;
    // Blank lines, comments, an indented comment, a lone tab and a CRLF line end are mixed in on
    // purpose. They must not run, yet they count as lines, so results can be matched to the
    // script. The quotes keep the workspace path one word even if it holds blanks.
    fx.ws.write("script", "# select profile 3\n\nget-profile\nset-profile 3\n   # indented\n"
                          "get-profile\r\n\t\nget-record 1 0 --out '" + fx.ws.file("rec.bin") +
                              "'\n");
    Proc r = fx.tool({"--json", "batch", fx.ws.file("script")});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    auto lines = jsonLines(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    const int numbers[] = {3, 4, 6, 8};
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i]["line"], numbers[i]) << lines[i];
        EXPECT_EQ(lines[i]["channel"], GetParam().device ? "device" : "stub");
    }
    EXPECT_EQ(lines[0]["profile"], 0);
    EXPECT_EQ(lines[2]["profile"], 3);
    // The length 12 has to be given: the bytes hold zeros, and a string built from the bare
    // literal would end after its first byte.
    EXPECT_EQ(fx.ws.read("rec.bin"), std::string("\x0c\0\0\0\x11\x22\x33\x44\x55\x66\x77\x88", 12));
    // Four commands but one connection: this is what shows that the batch kept its channel open
    // rather than opening one for each line.
    EXPECT_EQ(count(fx.simLog(), "client connected"), 1u) << fx.simLog();
}

TEST(Batch, ReadsStandardInputAsItComes) {
    SimFixture fx;
    std::string why;
    ASSERT_TRUE(fx.startSim({}, &why)) << why;
    fx.ws.write("in", "set-profile 2\nget-profile");  // the last line has no line end
    // Standard input is read both when batch has no file name and when the name is "-". The second
    // form also gives --json after the subcommand. Both runs share one simulator, and since the
    // script sets the profile before it reads it, the second run does not depend on what the first
    // left.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--json", "batch"}, {"batch", "-", "--json"}}) {
        Proc r = fx.tool(args, "in");
        EXPECT_EQ(r.exitCode, 0) << joined(args) << r.err;
        auto lines = jsonLines(r.out);
        ASSERT_EQ(lines.size(), 2u) << joined(args) << r.out;
        EXPECT_EQ(lines[1]["line"], 2);
        EXPECT_EQ(lines[1]["profile"], 2);
    }
}

// Standard input may never end: it is run line by line, and a bad line
// ends the batch after the lines before it were sent.
TEST(Batch, StandardInputRunsLineByLine) {
    SimFixture fx;
    std::string why;
    ASSERT_TRUE(fx.startSim({}, &why)) << why;
    fx.ws.write("in", "get-profile\nset-profile 16\nget-profile\n");
    Proc r = fx.tool({"--json", "batch"}, "in");
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    auto lines = jsonLines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[0]["exit_code"], 0);
    EXPECT_EQ(lines[1]["line"], 2);
    EXPECT_EQ(lines[1]["stage"], "usage");
    EXPECT_EQ(count(fx.simLog(), "client connected"), 1u) << fx.simLog();
}

// One parser reads every line: what a line gave leaves nothing behind for the
// next. Each pair is a line with options, then the same command without them,
// whose result must be what it is as a batch's only line.
TEST(Batch, EachLineStartsFromTheDefaults) {
    SimFixture fx;
    std::string why;
    ASSERT_TRUE(fx.startSim({}, &why)) << why;
    // Eight bytes with zeros among them, hence the explicit length. The file is used by the
    // write-uob-record lines at the end of the test.
    fx.ws.write("block.bin", std::string("\x08\0\0\0\x01\x02\x03\x04", 8));
    // The single quotes are part of the batch line: they make the five groups of hex digits one
    // argument of --hex.
    const std::string regs = "'14000000 08000000 00000000 0c000000 00000000'";
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"get-clock-enables-mask --query 1", "get-clock-enables-mask"},
        {"get-record 1 0 --capacity 11", "get-record 1 0"},
        {"get-record 1 0 --out '" + fx.ws.file("rec.bin") + "'", "get-record 1 0"},
        {"read-registers --option 1 --capacity 8 --hex " + regs, "read-registers --hex " + regs},
        {"set-lock-list 0x10 --high 7 --lock-flags 0", "set-lock-list"},
        {"set-clock-enables 1 0 --no-response", "set-clock-enables 1 0"},
        {"write-registers --no-response --hex '0c000000 04000000 05000000'",
         "write-registers --hex '0c000000 04000000 05000000'"},
        {"raw '00000300 04000000 00000000 00000000 00000000' --no-response --capacity 4",
         "raw '00000300 04000000 00000000 00000000 00000000'"},
        {"--command-code 5 -t 100 get-profile", "get-profile"},
    };
    // For each pair the second command is run twice: alone in a batch, then after the line with
    // options. Both runs go to the same simulator, so a new pair must not use a first line that
    // changes what the second command would answer, or the comparison fails for a reason other
    // than the parser.
    for (const auto& p : pairs) {
        fx.ws.write("alone", p.second + "\n");
        Proc alone = fx.tool({"--json", "batch", fx.ws.file("alone")});
        fx.ws.write("both", p.first + "\n" + p.second + "\n");
        // Without --keep-going a first line that fails, as one with --command-code 5 does, would
        // end the batch before the line under test.
        Proc both = fx.tool({"--json", "batch", "--keep-going", fx.ws.file("both")});
        auto a = jsonLines(alone.out), b = jsonLines(both.out);
        ASSERT_EQ(a.size(), 1u) << p.second << "\n" << alone.out << alone.err;
        ASSERT_EQ(b.size(), 2u) << p.first << "\n" << both.out << both.err;
        // The line number is the one member that must differ, 2 here against 1 in the batch of one
        // line. It is set equal so that the whole objects can be compared, which also catches an
        // option that changes a member nobody thought to check.
        b[1]["line"] = 1;
        EXPECT_EQ(b[1], a[0]) << p.first << " / " << p.second;
    }    // A block given on one line is not the next line's.
    // The second line gives no block and must be refused. As the file is checked before it is run,
    // the refusal is the only result and the good first line is not sent. If the first line's
    // block were kept, both lines would run and two results would come back.
    fx.ws.write("uob", "write-uob-record --file '" + fx.ws.file("block.bin") +
                           "'\nwrite-uob-record\n");
    Proc r = fx.tool({"--json", "batch", fx.ws.file("uob")});
    auto lines = jsonLines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_EQ(lines[0]["line"], 2) << r.out;
    EXPECT_NE(r.err.find("give the block with --hex or --file"), std::string::npos) << r.err;
}

// One script with what the whole batch must give. The exit code of the process and those of the
// single lines are kept apart, since the first is derived from the others: the highest one wins,
// not the last.
struct BatchCase {
    const char* what;
    std::string script;
    std::vector<std::string> options;      // given after "batch FILE"
    // Arguments for the simulator. A fault that ends in ":1" hits the first matching request only,
    // so a later line with the same command succeeds; without the number it goes on.
    std::vector<std::string> simArgs;
    int exit;
    // Only lines that gave a result, in order. A line that was never reached, or was held back
    // because another line of the file is bad, must be absent, not listed with code 0.
    std::vector<std::pair<int, int>> ran;  // line number and exit code of each result
    std::string stderrHas;
};

TEST(Batch, StopsKeepsGoingAndExitsWithTheWorstLine) {
    const std::vector<BatchCase> cases = {
        {"stops at the first failure", "get-profile\nset-profile 9\nget-profile\n", {}, {}, 1,
         {{1, 0}, {2, 1}}, ""},
        {"--keep-going runs every line", "get-profile\nset-profile 9\nget-profile\n",
         {"--keep-going"}, {}, 1, {{1, 0}, {2, 1}, {3, 0}}, ""},
        {"the worst exit code wins", "set-profile 9\nget-profile\nget-profile\n",
         {"--keep-going"}, {"--fault", "get-profile:echo:1"}, 3,
         {{1, 1}, {2, 3}, {3, 0}}, ""},
        // A file is checked whole before its first line is sent.
        {"a bad line in a file sends nothing", "set-profile 9\nget-profile\nbogus\nget-profile\n",
         {"--keep-going"}, {}, 2, {{3, 2}}, "icctool: error: line 3: unknown command 'bogus'"},
        {"every bad line of a file is named", "bogus\nget-profile\nset-profile 16\n",
         {}, {}, 2, {{1, 2}, {3, 2}}, "line 3: PROFILE: '16' is out of range"},
        {"a library failure outranks a refusal", "get-profile\nset-profile 9\n",
         {"--keep-going"}, {"--fault", "get-profile:echo"}, 3, {{1, 3}, {2, 1}}, ""},
        {"a usage error names its line", "get-profile\n\n# x\nset-profile 16\nget-profile\n", {},
         {}, 2, {{4, 2}}, "line 4: PROFILE: '16' is out of range"},
        {"session-wide options stay before 'batch'", "--client {00000000-0000-0000-0000-000000000001} get-profile\n",
         {}, {}, 2, {{1, 2}}, "line 1: --client applies to the whole batch"},
        {"no batch within a batch", "batch\n", {}, {}, 2, {{1, 2}}, "a batch cannot run a batch"},
        {"no help within a batch", "get-profile --help\n", {}, {}, 2, {{1, 2}}, "not taken in a batch"},
        {"quotes group a word", "raw '00000300 04000000 00000000 00000000 00000000'\n"
                                "raw \"00000300 04000000\" 00000000\n",
         {"--keep-going"}, {}, 2, {{2, 2}}, "line 2: "},
        {"an open quote is an error", "raw \"0000\n", {}, {}, 2, {{1, 2}},
         "line 1: a \" at column 5 is not closed"},
        {"a line's own options apply to it alone", "--command-code 5 get-profile\nget-profile\n",
         {"--keep-going"}, {}, 1, {{1, 1}, {2, 0}}, ""},
        {"an empty batch does nothing", "\n# nothing\n", {}, {}, 0, {}, ""},
        {"the header override belongs on the lines", "get-profile\n", {"--api-version", "1"}, {},
         2, {}, "the header override is given on a batch's lines"},
        // What the library would refuse to send is refused before the first line.
        {"a request longer than the library's message sends nothing",
         "get-profile\n" + joined(lockListOf(600)) + "\n", {}, {}, 2, {{2, 2}},
         "line 2: set-lock-list: the request would be 2428 bytes, longer than the 2048-byte "
         "message the library builds"},
        // Sent, and refused by the simulator, which keeps a shorter list.
        {"a request of the library's message is sent", joined(lockListOf(505)) + "\n", {}, {},
         1, {{1, 1}}, ""},
    };
    for (const BatchCase& c : cases) {
        // A new simulator for each case: a profile set by one script, or a fault already used up,
        // would otherwise change what the next one sees.
        SimFixture fx;
        std::string why;
        ASSERT_TRUE(fx.startSim(c.simArgs, &why)) << why;
        fx.ws.write("script", c.script);
        // The options go after the file name, so the cases also show that batch takes them there.
        // This is why --api-version given in this place is met by the batch itself and not by a
        // line.
        std::vector<std::string> args{"--json", "batch", fx.ws.file("script")};
        args.insert(args.end(), c.options.begin(), c.options.end());
        Proc r = fx.tool(args);
        EXPECT_EQ(r.exitCode, c.exit) << c.what << "\n" << r.out << r.err;
        auto lines = jsonLines(r.out);
        std::vector<std::pair<int, int>> ran;
        // Results without a line number are skipped. The case with the misplaced --api-version
        // depends on it: its error belongs to no line, so ran stays empty while the exit code is
        // 2.
        for (const auto& j : lines)
            if (j.contains("line")) ran.emplace_back(j["line"].get<int>(), j["exit_code"].get<int>());
        // Compares order and length as well as values, so a line that ran twice, too early or not
        // at all shows up here.
        EXPECT_EQ(ran, c.ran) << c.what << "\n" << r.out;
        EXPECT_NE(r.err.find(c.stderrHas), std::string::npos) << c.what << "\n" << r.err;
    }
}

#if !defined(_WIN32)
// After a send or receive failure on the device a late answer could be taken
// as the next line's: the channel is opened anew.
TEST(Batch, OpensTheDeviceAgainAfterAReceiveFailure) {
    SimFixture fx(true);
    std::string why;
    ASSERT_TRUE(fx.startSim({"--fault", "get-profile:delay=700:1"}, &why)) << why;
    fx.ws.write("script", "get-profile\nset-profile 2\nget-profile\n");
    Proc r = fx.tool({"--json", "-t", "200", "batch", "--keep-going", fx.ws.file("script")});
    EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
    auto lines = jsonLines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[0]["lib_status_name"], "IccLibReceiveError");
    EXPECT_EQ(lines[1]["exit_code"], 0);
    EXPECT_EQ(lines[2]["profile"], 2);
    // One connection at the start and one after the failure. A third would mean that the channel
    // is also reopened after lines that succeeded.
    EXPECT_EQ(count(fx.simLog(), "client connected"), 2u) << fx.simLog();
}

// The device takes requests of at most 4096 bytes: a longer one is refused
// when the file is checked, before the lines before it are sent; on the
// stub pipe the same line runs.
TEST(Batch, ARequestTheDeviceCannotTakeIsRefusedBeforeSending) {
    for (bool device : {true, false}) {
        SimFixture fx(device);
        std::string why;
        ASSERT_TRUE(fx.startSim({}, &why)) << why;
        fx.ws.write("script", "get-profile\nraw " + std::string(2 * 4097, '0') + "\nraw " +
                                  std::string(2 * 4096, '0') + "\n");
        Proc r = fx.tool({"--json", "batch", "--keep-going", fx.ws.file("script")});
        auto lines = jsonLines(r.out);
        if (device) {
            EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
            ASSERT_EQ(lines.size(), 1u) << r.out;
            EXPECT_EQ(lines[0]["line"], 2);
            EXPECT_NE(r.err.find("line 2: raw: the request is 4097 bytes; the HECI device takes "
                                 "at most 4096"),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(fx.simLog().find("request"), std::string::npos) << fx.simLog();
        } else {
            // Exit code 0 means that all three lines succeeded, the raw one of 4097 bytes
            // included: the limit belongs to the device, not to the batch.
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
            EXPECT_EQ(lines.size(), 3u) << r.out;
        }
    }
}
#endif

// A batch line may be 64 KiB long and a batch file 4 MiB; one byte more is
// refused with the limit named, and nothing is sent. Lines from standard
// input have the same bound.
TEST(Batch, TheLimitsOfALineAndOfAFile) {
    constexpr size_t kLine = 64u << 10, kFile = 4u << 20;
    // get-profile padded with blanks to a line of n bytes, its "\n" not counted.
    auto padded = [](size_t n) { return "get-profile" + std::string(n - 11, ' ') + "\n"; };
    // A file of n bytes: comment lines of up to 1000 bytes, then one get-profile.
    auto fileOf = [](size_t n) {
        const std::string last = "get-profile\n";
        std::string text;
        // For 4 MiB, 4194304 bytes, the closing command takes 12 and 4194292 are left: 4194
        // comment lines of 1000 bytes and one of 292. The short comment lines keep the limit on a
        // single line out of the way.
        while (text.size() + last.size() < n) {
            const size_t len = std::min<size_t>(1000, n - last.size() - text.size());
            // A comment line needs two bytes, "#" and the line end. When one byte is left a bare
            // line end fills it, since len - 2 would wrap round to a huge count. With len 292 the
            // line is "#", 290 times "x" and the line end.
            text += len == 1 ? std::string("\n") : "#" + std::string(len - 2, 'x') + "\n";
        }
        return text + last;
    };
    struct LimitCase {
        const char* what;
        std::string script;
        bool fromStdin;
        int exit;
        size_t results;  // result lines on standard output
        // Points into the two message strings below for some cases, so those must be declared
        // before the table and outlive it.
        const char* stderrHas;
    };
    const std::string lineLimitMessage =
        "line 1 is longer than " + std::to_string(kLine) + " bytes";
    const std::string fileLimitMessage =
        "holds " + std::to_string(kFile + 1) + " bytes, more than the " + std::to_string(kFile) +
        " it may";
    const std::vector<LimitCase> cases = {
        {"a line of 64 KiB", padded(kLine), false, 0, 1, ""},
        {"a line of 64 KiB and a byte", padded(kLine + 1), false, 2, 1, lineLimitMessage.c_str()},
        {"a line of 64 KiB from standard input", padded(kLine), true, 0, 1, ""},
        {"a line of 64 KiB and a byte from standard input", padded(kLine + 1), true, 2, 1,
         lineLimitMessage.c_str()},
        {"a file of 4 MiB", fileOf(kFile), false, 0, 1, ""},
        {"a file of 4 MiB and a byte", fileOf(kFile + 1), false, 2, 1, fileLimitMessage.c_str()},
    };
    // The cases are only worth something if the files are exact to the byte, so the helper is
    // checked first: an error of one byte would move both sizes to the same side of the limit.
    ASSERT_EQ(fileOf(kFile).size(), kFile);
    ASSERT_EQ(fileOf(kFile + 1).size(), kFile + 1);
    SimFixture fx;
    std::string why;
    ASSERT_TRUE(fx.startSim({}, &why)) << why;
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.what);
        fx.ws.write("script", c.script);
        // One simulator serves all cases and its log keeps growing. The log before the run is kept
        // so that a refused script can be judged by what was added, not by requests from earlier
        // cases.
        const std::string before = fx.simLog();
        Proc r = c.fromStdin ? fx.tool({"--json", "batch"}, "script")
                             : fx.tool({"--json", "batch", fx.ws.file("script")});
        EXPECT_EQ(r.exitCode, c.exit) << r.out << r.err;
        auto lines = jsonLines(r.out);
        EXPECT_EQ(lines.size(), c.results) << r.out;
        if (c.exit == 0) {
            // Stops here if there is no result, because back() on an empty vector is undefined.
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back()["command"], "get-profile");
            EXPECT_EQ(lines.back()["exit_code"], 0);
        } else {
            EXPECT_NE(r.err.find(c.stderrHas), std::string::npos) << r.err;
            // Nothing reached the simulator.
            EXPECT_EQ(count(fx.simLog(), "get-profile"), count(before, "get-profile"));
        }
    }
}

// ---- Trace -----------------------------------------------------------------------------

std::string dump(const std::string& func, bool request, const std::string& spacedHex) {
    // Each byte takes two digits and a blank, except that the last has no blank: 20 bytes are 59
    // characters and (59 + 1) / 3 = 20.
    size_t n = (spacedHex.size() + 1) / 3;
    return "Func: " + func + "() " +
           (request ? "is going to send [" + std::to_string(n) + "] bytes of request:\n\n"
                    : "received [" + std::to_string(n) + "] bytes of response:\n\n") +
           spacedHex + " \n\n";
}

TEST_P(OnEachChannel, TraceAtEachLevelWhereverItGoes) {
    SimFixture fx(GetParam().device);
    std::string why;
    ASSERT_TRUE(fx.startSim({}, &why)) << why;
    // The trace names the function that did the exchange, and each channel has its own. The name
    // is in the dumps as well as in the step lines.
    const std::string func = GetParam().device ? "HeciSendAndReceiveWin" : "HeciSendAndReceiveStub";
    const std::string dumps =
        dump(func, true, "00 00 03 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00") +
        dump(func, false, "00 00 03 00 04 00 00 00 00 00 00 00 04 00 00 00 00 00 00 00 04 00 00 00");
    const std::string step = "[" + func + "] ";
    const std::string result = "get-profile over";

    // On standard output, ahead of the result: exactly the dumps at -v.
    Proc quiet = fx.tool({"get-profile"});
    // The result starts at position 0, so without -v nothing is printed ahead of it.
    EXPECT_EQ(quiet.out.find(result), 0u) << quiet.out;
    Proc v = fx.tool({"-v", "get-profile"});
    // Takes all that precedes the result. If the result were missing, find would give npos and
    // substr the whole output, which would then differ from the dumps.
    EXPECT_EQ(v.out.substr(0, v.out.find(result)), dumps) << v.out;
    Proc vv = fx.tool({"-vv", "get-profile"});
    std::string trace = vv.out.substr(0, vv.out.find(result));
    // Searching from position 1 finds the second "Func:", so only the request's dump is compared
    // here. On the device, steps are traced between the two dumps, and the whole text cannot be
    // matched as one piece.
    EXPECT_EQ(trace.find(dumps.substr(0, dumps.find("Func:", 1))), 0u) << trace;
    if (GetParam().device) {
        EXPECT_NE(trace.find(step + "Waiting for recv to complete"), std::string::npos) << trace;
        // Checks the order: the step that reports the size comes before the dump of the same 24
        // bytes (0x18). If the step is missing, its position is npos, which is less than nothing,
        // and the check fails too.
        EXPECT_LT(trace.find(step + "Received bytes [0x18]\n"), trace.find("received [24]"));
    } else {
        EXPECT_EQ(trace, dumps);  // the stub path has no steps
    }

    // With --json, standard output holds the JSON line alone.
    Proc j = fx.tool({"--json", "-vv", "get-profile"});
    ASSERT_EQ(jsonLines(j.out).size(), 1u) << j.out;
    EXPECT_EQ(j.out.back(), '\n');
    EXPECT_EQ(count(j.out, "\n"), 1u) << j.out;
    // The same trace that went to standard output without --json, only on standard error.
    // Comparing whole texts of separate runs works because the trace holds nothing that changes
    // from run to run.
    EXPECT_EQ(j.err, trace);

    // --trace: everything (-vv) unless -v says less; nothing on the terminal.
    Proc f = fx.tool({"--json", "--trace", fx.ws.file("t.txt"), "get-profile"});
    EXPECT_EQ(f.exitCode, 0);
    EXPECT_EQ(fx.ws.read("t.txt"), trace);
    EXPECT_EQ(f.err, "");
    EXPECT_EQ(count(f.out, "\n"), 1u) << f.out;
    Proc f1 = fx.tool({"-v", "--trace", fx.ws.file("t.txt"), "get-profile"});
    EXPECT_EQ(fx.ws.read("t.txt"), dumps);  // emptied first, then at -v
    EXPECT_EQ(f1.out.find(result), 0u) << f1.out;
}

// ---- Failure messages ------------------------------------------------------------------

struct MessageCase {
    const char* what;
    bool device;
    // False leaves the channel without a server, for the cases where opening it has to fail.
    bool simulator;
    std::vector<std::string> simArgs;
    std::vector<std::string> args;
    std::string errorHas;  // with "<ws>" for the workspace directory
};

TEST(Messages, ALibraryFailureSaysWhatTheTraceSaid) {
    // 10000 digits, which is 5000 bytes and well above the 4096 the device takes.
    const std::string tooLongForTheDevice = std::string(2 * 5000, '0');
    const std::vector<MessageCase> cases = {
#if defined(_WIN32)
        {"no simulator", false, false, {}, {"get-profile"},
         "cannot open the stub pipe \\\\.\\pipe\\heci: nothing serves it, or it cannot be "
         "reached (Could not open pipe.); start iccsim to serve it"},
#else
        {"no simulator", false, false, {}, {"get-profile"},
         "cannot open the stub pipe \"<ws>/heci\": nothing serves it, or it cannot be reached "
         "(Could not open pipe.); start iccsim to serve it (with the same XDG_RUNTIME_DIR)"},
        {"no device", true, false, {}, {"get-profile"},
         "cannot open the HECI device (\"<ws>/heci-devices/"},
        {"no device: what to do", true, false, {}, {"get-profile"},
         "; start iccsim --device to simulate one (with the same XDG_RUNTIME_DIR)"},
        {"no such client", true, true, {}, {"--client", "{00000000-0000-0000-0000-000000000001}",
                                            "get-profile"},
         "refused to connect the firmware client {00000000-0000-0000-0000-000000000001}: "},
        {"device hang-up", true, true, {"--fault", "get-profile:hangup"}, {"get-profile"},
         "the peer hung up before it answered"},
        {"no answer on the device", true, true, {"--fault", "get-profile:drop"},
         {"-t", "200", "get-profile"}, "no answer from the HECI device within 200 ms"},
        {"the clock range waits 5000 ms", true, true, {"--fault", "get-clock-range:drop"},
         {"-t", "100", "get-clock-range", "0", "0"}, "within 5000 ms"},
        // The request is at fault, not the answer: nothing went out.
        {"a request longer than the device takes", true, true, {},
         {"raw", tooLongForTheDevice},
         "the request of 5000 bytes is longer than the 4096 that the HECI device takes: "
         "nothing was sent"},
#endif
        {"a request longer than the library's message", false, true, {}, lockListOf(600),
         "the request of 2428 bytes is longer than the 2048-byte message the library builds: "
         "nothing was sent"},
        {"stub hang-up", false, true, {"--fault", "get-profile:hangup"}, {"get-profile"},
         "the peer hung up before it answered"},
        {"an answer of the wrong size", false, true, {"--fault", "get-profile:short"},
         {"get-profile"}, "the answer has a size the command does not take"},
    };
    for (const MessageCase& c : cases) {
        SimFixture fx(c.device);
        std::string why;
        if (c.simulator) {
            ASSERT_TRUE(fx.startSim(c.simArgs, &why)) << why;
        }
        std::vector<std::string> args = c.args;
        // On the device a client must be named. Cases that name their own begin with --client and
        // are left as they are. Inserting at the front works backwards, the GUID first and then
        // the option, so {"-t", "200", "get-profile"} becomes --client, the GUID, -t, 200,
        // get-profile.
        if (c.device && args[0] != "--client") {
            args.insert(args.begin(), kClientGuid);
            args.insert(args.begin(), "--client");
        }
        std::string want = c.errorHas;
        size_t at = want.find("<ws>");
        // The directory differs in each run, so the table cannot hold it. The 4 is the length of
        // "<ws>", and only the first one in a text is replaced.
        if (at != std::string::npos) want.replace(at, 4, fx.ws.dir());
        args.insert(args.begin(), "--json");
        Proc r = runProgram(fx.ws, programPath("icctool"), args);
        EXPECT_EQ(r.exitCode, 3) << c.what << "\n" << r.out << r.err;
        auto lines = jsonLines(r.out);
        ASSERT_EQ(lines.size(), 1u) << c.what << "\n" << r.out;
        std::string error = lines[0].value("error", "");
        EXPECT_NE(error.find(want), std::string::npos) << c.what << ": " << error;
        // The same sentence for a person.
        args.erase(args.begin());
        Proc human = runProgram(fx.ws, programPath("icctool"), args);
        // The plain output pads the name to 25 characters: "error" is 5, so 20 blanks follow. The
        // sentence compared is the one taken from the JSON result, so the two forms cannot drift
        // apart.
        EXPECT_NE(human.out.find("error" + std::string(20, ' ') + error), std::string::npos)
            << c.what << "\n" << human.out;
    }
}

#if !defined(_WIN32)
TEST(Messages, JsonStaysValidWhateverBytesTheArgumentsHold) {
    SimFixture fx;
    std::string why;
    ASSERT_TRUE(fx.startSim({}, &why)) << why;
    // None of these bytes can stand in UTF-8 text: 0xff and 0xfe never occur there, and 0x80 is
    // valid only after a lead byte. Copied unchanged into an error message, they would make the
    // JSON line invalid.
    const std::string bad = "\xff\xfe\x80";
    // The bytes come in by different ways: as a value, as the name of a file to read, as one to
    // write, in the name of a command and in that of an option.
    const std::vector<std::vector<std::string>> runs = {
        {"--json", "set-profile", bad},
        {"--json", "read-registers", "--file", fx.ws.file(bad)},
        {"--json", "get-record", "1", "0", "--out", fx.ws.file(bad + ".bin")},
        {"--json", "bogus" + bad},
        {"--json", "--frobnicate" + bad, "get-profile"},
    };
    for (const auto& args : runs) {
        Proc r = runProgram(fx.ws, programPath("icctool"), args);
        auto lines = jsonLines(r.out);
        ASSERT_EQ(lines.size(), 1u) << r.out << r.err;
        // The exit code is compared with the one in the result instead of with a fixed number,
        // since the runs need not end alike: whether a file with such a name can be created is up
        // to the file system.
        EXPECT_EQ(lines[0]["exit_code"], r.exitCode) << r.out;
        if (r.exitCode == 2) {
            EXPECT_EQ(lines[0]["stage"], "usage") << r.out;
            EXPECT_FALSE(lines[0].value("error", "").empty()) << r.out;
        }
    }
}

// A file named on the command line that opened but cannot take the bytes:
// the command ran, so the exit code is 4 and standard error says why.
TEST(Messages, AFileThatFailsAfterTheExchange) {
    SimFixture fx;
    std::string why;
    ASSERT_TRUE(fx.startSim({}, &why)) << why;
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"get-record", "1", "0", "--out", "/dev/full"}, "--out: cannot write \"/dev/full\""},
        {{"--trace", "/dev/full", "get-profile"}, "--trace: cannot write \"/dev/full\""},
        {{"--record", "/dev/full", "get-profile"}, "--record: cannot write \"/dev/full\""},
    };
    for (const auto& c : cases) {
        Proc r = fx.tool(c.first);
        EXPECT_EQ(r.exitCode, 4) << joined(c.first) << "\n" << r.out << r.err;
        EXPECT_NE(r.err.find(c.second), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("(errno 28)"), std::string::npos) << r.err;
        // Exactly one line end: the failure is not reported once at the write and again when the
        // file is closed.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "said once:\n" << r.err;
        // The result says so too, with the exit code the run has.
        std::vector<std::string> args{"--json"};
        args.insert(args.end(), c.first.begin(), c.first.end());
        Proc j = fx.tool(args);
        EXPECT_EQ(j.exitCode, 4);
        auto lines = jsonLines(j.out);
        ASSERT_EQ(lines.size(), 1u) << j.out;
        EXPECT_EQ(lines[0]["exit_code"], 4) << j.out;
        // The library's status stays 0 beside exit code 4. Whoever reads the result can tell that
        // the exchange itself succeeded and only the file is incomplete.
        EXPECT_EQ(lines[0]["lib_status"], 0) << j.out;
        // Must hold before element 0 is read in the next check.
        ASSERT_TRUE(lines[0]["file_errors"].is_array()) << j.out;
        EXPECT_NE(lines[0]["file_errors"][0].get<std::string>().find(c.second), std::string::npos)
            << j.out;
    }
}

// Results that standard output does not take: exit 4 and a line on standard
// error that says so, not a silent success.
TEST(Messages, StandardOutputThatTakesNothing) {
    SimFixture fx;
    std::string why;
    ASSERT_TRUE(fx.startSim({}, &why)) << why;
    for (const char* options : {"", "--json ", "-v "}) {
        SCOPED_TRACE(options);
        // A shell is needed to send standard output to /dev/full. The command sets XDG_RUNTIME_DIR
        // to the workspace so that the tool finds this fixture's simulator. timeout passes on the
        // tool's exit code, and ends a run that hangs with a code other than 4, so the test fails
        // instead of waiting.
        const std::string cmd = "XDG_RUNTIME_DIR='" + fx.ws.dir() + "' timeout 60 '" +
                                programPath("icctool") + "' " + options +
                                "get-profile >/dev/full 2>'" + fx.ws.file("err.txt") + "'";
        const int status = std::system(cmd.c_str());
        // WEXITSTATUS has a meaning only for a process that exited by itself, so this is checked
        // first.
        ASSERT_TRUE(WIFEXITED(status)) << cmd;
        EXPECT_EQ(WEXITSTATUS(status), 4) << cmd;
        const std::string err = fx.ws.read("err.txt");
        EXPECT_NE(err.find("icctool: error: cannot write standard output: "), std::string::npos)
            << err;
        EXPECT_NE(err.find("(errno 28)"), std::string::npos) << err;
    }
}
#endif

TEST(Messages, VersionAndHelp) {
    // Only a workspace and no simulator: --version and --help must work without a channel.
    Workspace ws;
    Proc v = runProgram(ws, programPath("icctool"), {"--version"});
    EXPECT_EQ(v.exitCode, 0);
    EXPECT_TRUE(std::regex_search(v.out, std::regex(R"(^icctool \d+\.\d+\.\d+ \(iccheci library \d+\.\d+\.\d+\)\n$)")))
        << v.out;
    Proc top = runProgram(ws, programPath("icctool"), {"--help"});
    for (const char* kind : {"--timeout MS", "--client GUID", "--api-version U32", "--trace FILE"})
        EXPECT_NE(top.out.find(kind), std::string::npos) << kind << "\n" << top.out;
    // Each value is shown by a name that says what it is, as in "--timeout MS". The bare word TEXT
    // would mean that an option was added without such a name.
    EXPECT_EQ(top.out.find(" TEXT"), std::string::npos) << top.out;
    Proc sub = runProgram(ws, programPath("icctool"), {"set-profile", "--help"});
    EXPECT_NE(sub.out.find("PROFILE"), std::string::npos) << sub.out;
    EXPECT_NE(sub.out.find("Global options"), std::string::npos) << sub.out;
    EXPECT_EQ(sub.out.find(" TEXT"), std::string::npos) << sub.out;
}

// ---- JSON on every path ----------------------------------------------------------------

// Under --json standard output holds one JSON object per result and nothing
// else, whatever path the run takes: results, refusals, library failures,
// usage errors, batch lines, the trace (on standard error), --version,
// --help and completion scripts.
TEST(Json, EveryPathWritesOneObjectPerResultAndNothingElse) {
    SimFixture fx;
    std::string why;
    // The fault is limited to get-debug-data, so one simulator can serve the library failure and
    // all the successful cases alike.
    ASSERT_TRUE(fx.startSim({"--fault", "get-debug-data:echo"}, &why)) << why;
    fx.ws.write("lines", "get-profile\nset-profile 9\n");
    struct Case {
        std::vector<std::string> args;
        size_t objects;
        int exit;
        const char* member;  // a member the first object has
    };
    const std::vector<Case> cases = {
        {{"--json", "get-profile"}, 1, 0, "profile"},
        {{"--json", "-vv", "get-profile"}, 1, 0, "profile"},
        {{"--json", "--trace", fx.ws.file("t.txt"), "get-profile"}, 1, 0, "profile"},
        {{"--json", "--record", fx.ws.file("r.jsonl"), "set-profile", "9"}, 1, 1, "icc_status"},
        {{"--json", "get-debug-data"}, 1, 3, "error"},
        {{"--json", "set-profile", "16"}, 1, 2, "error"},
        {{"--json", "bogus"}, 1, 2, "error"},
        {{"--json", "batch", "--keep-going", fx.ws.file("lines")}, 2, 1, "line"},
        {{"--json", "--version"}, 1, 0, "tool_version"},
        {{"--json", "--help"}, 1, 0, "help"},
        {{"get-record", "--help", "--json"}, 1, 0, "help"},
        {{"--json", "completion", "bash"}, 1, 0, "script"},
        {{"--json", "completion", "zsh"}, 1, 0, "script"},
        {{"--json", "completion", "fish"}, 1, 0, "script"},
        {{"--json", "completion", "tcsh"}, 1, 2, "error"},
    };
    for (const Case& c : cases) {
        Proc r = fx.tool(c.args);
        const std::string context = joined(c.args);
        EXPECT_EQ(r.exitCode, c.exit) << context << "\n" << r.out << r.err;
        auto lines = jsonLines(r.out);
        ASSERT_EQ(lines.size(), c.objects) << context << "\n" << r.out;
        // Line ends are counted in the raw output, apart from the parsing. With as many line ends
        // as objects, there is no room for an extra line, and no object is spread over several.
        size_t newlines = 0;
        for (char ch : r.out) newlines += ch == '\n';
        EXPECT_EQ(newlines, c.objects) << context << ": something besides the objects\n" << r.out;
        for (const auto& j : lines) {
            EXPECT_TRUE(j.is_object()) << context << "\n" << j;
            // The default 0 makes a missing member fail like a wrong one; the -1 for exit_code
            // below does the same.
            EXPECT_EQ(j.value("schema_version", 0), 1) << context << "\n" << j;
            // A batch line's result has the code of that line, not of the run: get-profile gives 0
            // here while the batch exits with 1. Those objects are left out of the comparison.
            if (!j.contains("line")) {
                EXPECT_EQ(j.value("exit_code", -1), c.exit) << context;
            }
        }
        EXPECT_TRUE(lines[0].contains(c.member)) << context << "\n" << lines[0];
    }
    // The text of --help and of a script is the one printed without --json.
    Proc help = fx.tool({"--help"});
    Proc helpJson = fx.tool({"--json", "--help"});
    // at(0) throws if there is no result, which fails the test, where [0] on an empty vector would
    // be undefined.
    EXPECT_EQ(jsonLines(helpJson.out).at(0)["help"], help.out);
    Proc script = fx.tool({"completion", "fish"});
    Proc scriptJson = fx.tool({"completion", "fish", "--json"});
    EXPECT_EQ(jsonLines(scriptJson.out).at(0)["script"], script.out);
}

// ---- Exit codes --------------------------------------------------------------------

// One row per documented exit code of each tool, with the smallest command
// that gives it.
TEST(ExitCodes, EachDocumentedCodeHolds) {
    struct Row {
        const char* program;
        std::vector<std::string> args;
        bool simulator;  // an iccsim serves the stub pipe meanwhile
        bool fullStdout;  // standard output is /dev/full (Linux)
        int exit;
        // Part of what the program must write to standard error, so that a row cannot pass because
        // the right code came from the wrong failure.
        const char* stderrHas;
    };
    const std::vector<Row> rows = {
        {"icctool", {"get-profile"}, true, false, 0, ""},
        {"icctool", {"set-profile", "9"}, true, false, 1, ""},
        {"icctool", {"set-profile", "16"}, false, false, 2, "PROFILE: '16' is out of range"},
        {"icctool", {"get-profile"}, false, false, 3, ""},
        {"icctool", {"get-record", "1", "0", "--out", "/dev/full"}, true, false, 4,
         "--out: cannot write"},
#if !defined(_WIN32)
        {"icctool", {"--help"}, false, true, 4, "cannot write standard output (--help)"},
        {"icctool", {"--version"}, false, true, 4, "cannot write standard output (--version)"},
        {"icctool", {"completion", "bash"}, false, true, 4,
         "cannot write standard output (completion)"},
#endif
        {"iccsim", {"--version"}, false, false, 0, ""},
        {"iccsim", {}, true, false, 1, "iccsim: "},  // a second simulator
        {"iccsim", {"--replay-mismatch", "hangup"}, false, false, 2, "requires --replay"},
#if !defined(_WIN32)
        {"iccsim", {"--print-default-state"}, false, true, 1,
         "--print-default-state: cannot write standard output"},
        {"iccsim", {"--help"}, false, true, 1, "--help: cannot write standard output"},
        {"iccsim", {"--version"}, false, true, 1, "--version: cannot write standard output"},
#endif
    };
    for (const Row& row : rows) {
        const std::string context = std::string(row.program) + " " + joined(row.args) +
                                    (row.fullStdout ? " >/dev/full" : "");
        // A new workspace for each row, so a row without a simulator cannot reach one started for
        // an earlier row.
        SimFixture fx;
        std::string why;
        if (row.simulator) {
            ASSERT_TRUE(fx.startSim({}, &why)) << why;
        }
        // Not a code that any row expects, so a row whose program was never run cannot pass.
        int code = -1;
        std::string err;
        if (row.fullStdout) {
#if !defined(_WIN32)
            std::string cmd = "XDG_RUNTIME_DIR='" + fx.ws.dir() + "' timeout 60 '" +
                              programPath(row.program) + "'";
            // Each argument is put in single quotes for the shell. This holds only while no
            // argument in the table contains a single quote itself.
            for (const auto& a : row.args) cmd += " '" + a + "'";
            cmd += " >/dev/full 2>'" + fx.ws.file("err.txt") + "'";
            const int status = std::system(cmd.c_str());
            ASSERT_TRUE(WIFEXITED(status)) << context;
            code = WEXITSTATUS(status);
            err = fx.ws.read("err.txt");
#endif
        } else {
            Proc r = runProgram(fx.ws, programPath(row.program), row.args);
            code = r.exitCode;
            err = r.err;
        }
        EXPECT_EQ(code, row.exit) << context << "\n" << err;
        EXPECT_NE(err.find(row.stderrHas), std::string::npos) << context << "\n" << err;
    }
}

// ---- Record --------------------------------------------------------------------------

TEST_P(OnEachChannel, RecordHoldsEveryExchangeAsOneJsonLine) {
    SimFixture fx(GetParam().device);
    std::string why;
    ASSERT_TRUE(fx.startSim({"--fault", "get-debug-data:echo"}, &why)) << why;
    const std::string rec = fx.ws.file("session.jsonl");
    // All runs name the same file, and four lines are expected at the end: --record adds to what
    // is there, unlike --trace, which empties its file first.
    EXPECT_EQ(fx.tool({"--record", rec, "get-profile"}).exitCode, 0);
    EXPECT_EQ(fx.tool({"--record", rec, "set-profile", "9"}).exitCode, 1);
    EXPECT_EQ(fx.tool({"--record", rec, "get-debug-data"}).exitCode, 3);
    EXPECT_EQ(fx.tool({"--record", rec, "set-clock-enables", "1", "0", "--no-response"}).exitCode, 0);
    // A usage error sends nothing and records nothing.
    EXPECT_EQ(fx.tool({"--record", rec, "set-profile", "99"}).exitCode, 2);

    auto lines = jsonLines(fx.ws.read("session.jsonl"));
    ASSERT_EQ(lines.size(), 4u) << fx.ws.read("session.jsonl");
    struct Want {
        const char* command;
        // False for the command sent with --no-response: its line is still written, but with null
        // in place of the bytes.
        bool response;
        int status;
        const char* statusName;
    };
    // In the order of the runs above, because want[i] is compared with the i-th line of the file.
    // The check for four lines before this keeps the index inside the array.
    const Want want[] = {
        {"get-profile", true, 0, "IccLibSuccess"},
        {"set-profile", true, 0, "IccLibSuccess"},  // refused by the firmware, not the library
        {"get-debug-data", true, 0x20000003, "IccLibResponseMismatch"},
        {"set-clock-enables", false, 0, "IccLibSuccess"},
    };
    // The bytes as the simulator logged them, byte by byte.
    auto spaced = [](const std::string& hex) {
        std::string s;
        // Puts a blank between bytes, as the simulator's log has it: "000003" becomes "00 00 03".
        // The condition k + 1 < size keeps substr on whole pairs.
        for (size_t k = 0; k + 1 < hex.size(); k += 2) s += (k ? " " : "") + hex.substr(k, 2);
        return s;
    };
    const std::string log = fx.simLog();
    // Whether the log has a line that ends in text.
    auto lineEndsIn = [&log](const std::string& text) {
        // Looks at each occurrence, not just the first, because the same text may also begin a
        // longer line. Requiring the line end right after it makes sure that the record holds all
        // the bytes and not only their beginning. "\r" is accepted for logs with CRLF line ends.
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
            size_t end = at + text.size();
            if (end < log.size() && (log[end] == '\n' || log[end] == '\r')) return true;
        }
        return false;
    };
    const std::regex time(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$)");
    for (size_t i = 0; i < lines.size(); ++i) {
        const json& l = lines[i];
        SCOPED_TRACE(l.dump());
        EXPECT_EQ(l["version"], 1);
        EXPECT_EQ(l["command"], want[i].command);
        EXPECT_EQ(l["channel"], GetParam().device ? "device" : "stub");
        const std::string request = l["request"].get<std::string>();
        // The record writes two digits for a byte, so the 40 digits of the get-profile request
        // must appear in the log as 20 bytes.
        EXPECT_NE(log.find("request " + std::to_string(request.size() / 2) + " bytes, " +
                           want[i].command),
                  std::string::npos)
            << log;
        EXPECT_TRUE(lineEndsIn(": " + spaced(request))) << log;
        if (want[i].response) {
            ASSERT_TRUE(l["response"].is_string());
            const std::string response = l["response"].get<std::string>();
            // Size and bytes are matched together in one text, so the recorded answer must be what
            // the simulator says it sent. For get-debug-data this is the faulty answer: a response
            // the library rejects is recorded all the same.
            EXPECT_TRUE(lineEndsIn("response " + std::to_string(response.size() / 2) +
                                   " bytes: " + spaced(response)))
                << log;
        } else {
            EXPECT_TRUE(l["response"].is_null());
        }
        EXPECT_EQ(l["status"], want[i].status);
        EXPECT_EQ(l["status_name"], want[i].statusName);
        EXPECT_TRUE(std::regex_match(l["time"].get<std::string>(), time));
        EXPECT_TRUE(l["duration_ms"].is_number());
        EXPECT_GE(l["duration_ms"].get<double>(), 0.0);
    }
    // Literal bytes for one exchange, beside the comparison with the log above. They are the same
    // 20 and 24 bytes that the trace test expects, without the blanks, and they hold on either
    // channel.
    EXPECT_EQ(lines[0]["request"], "0000030004000000000000000000000000000000");
    EXPECT_EQ(lines[0]["response"], "000003000400000000000000040000000000000004000000");
}

TEST(Record, AnExchangeWithoutAnswerHasANullResponse) {
    struct Case {
        bool device;
        const char* fault;
        std::vector<std::string> args;
        // A lower bound on the recorded duration. A hang-up may end the exchange at once, so it is
        // 0 there; a dropped answer must use up the whole 100 ms of -t 100. There is no upper
        // bound, as a busy machine may take longer.
        double atLeastMs;
    };
    const std::vector<Case> cases = {
        {false, "get-profile:hangup", {"get-profile"}, 0},
#if !defined(_WIN32)
        {true, "get-profile:hangup", {"get-profile"}, 0},
        {true, "get-profile:drop", {"-t", "100", "get-profile"}, 100},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.device ? "device " : "stub ") + c.fault);
        SimFixture fx(c.device);
        std::string why;
        ASSERT_TRUE(fx.startSim({"--fault", c.fault}, &why)) << why;
        std::vector<std::string> args{"--record", fx.ws.file("r.jsonl")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Proc r = fx.tool(args);
        EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
        auto lines = jsonLines(fx.ws.read("r.jsonl"));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0]["response"].is_null()) << lines[0];
        // A peer that hung up and one that never answered give the same status. They can be told
        // apart by the message, not by this name.
        EXPECT_EQ(lines[0]["status_name"], "IccLibReceiveError");
        EXPECT_GE(lines[0]["duration_ms"].get<double>(), c.atLeastMs);
    }
}

// Without this line the TEST_P tests above would not run at all. It runs each of them once for
// every value of everyChannel(), and channelName makes the suffix of the test's name from that
// value.
INSTANTIATE_TEST_SUITE_P(Channels, OnEachChannel, ::testing::ValuesIn(everyChannel()), channelName);

}  // namespace
