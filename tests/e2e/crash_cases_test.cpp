// Inputs that once crashed or hung one of the tools. Each must end, within a
// bound, with its documented exit code and one line on standard error that
// names what it tried, with any byte that is not printable escaped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

using namespace e2e;

namespace {

// One row of the table below. The test gives it a fresh workspace, starts the first server if the
// row asks for one, runs the program with the expanded arguments, then compares the exit code and
// the first line of standard error.
struct CrashCase {
    const char* what;
    const char* program;            // "icctool" or "iccsim"
    std::vector<std::string> args;  // "<ws>" stands for the workspace directory
    int exit;
    std::string errorHas;           // "<ws>" as in args
    // Null and "" differ: null starts no server, while "" starts iccsim without arguments. The
    // default lets a row that needs no server leave the field out.
    const char* firstServer = nullptr;  // an iccsim already serving, with this argument ("" none)
};

// The search restarts at the beginning after a replacement, so it ends only if the workspace path
// does not itself contain "<ws>". Text without the marker comes back unchanged.
std::string expand(std::string s, const Workspace& ws) {
    for (size_t at = s.find("<ws>"); at != std::string::npos; at = s.find("<ws>"))
        s.replace(at, 4, ws.dir());
    return s;
}

// Accepts 0x20 to 0x7e and line ends; CR is among them because text output on Windows ends its
// lines with CR LF. A tab, an escape byte or a byte above 0x7e gives false, and empty text gives
// true.
bool printable(const std::string& text) {
    for (unsigned char c : text)
        if (c != '\n' && c != '\r' && (c < 0x20 || c > 0x7e)) return false;
    return true;
}

#if defined(_WIN32)
const char kSep[] = "\\";
#else
const char kSep[] = "/";
#endif

TEST(CrashCases, EndWithTheirExitCodeAndOneLine) {
    // Keeps the "<ws>" marker because no workspace exists yet: the loop makes one for each case,
    // and expand() then puts the real directory in.
    const std::string big = std::string("<ws>") + kSep + "big.bin";
    const std::string binary = std::string("<ws>") + kSep + "binary.state";
    // Exit code 2 goes with input the program rejects, 1 with a simulator that finds another one
    // serving. In the binary.batch row the bytes 00, 1b and ff must come back as \x00, \x1b and
    // \xff, while the printable "[2J" between them stays as it is.
    const std::vector<CrashCase> cases = {
        // icctool: files are read only when regular and small enough.
        {"a directory as the block file", "icctool", {"write-registers", "--file", "<ws>"}, 2,
         "--file: "},
        {"a directory to read registers from", "icctool", {"read-registers", "--file", "<ws>"}, 2,
         "--file: "},
        {"a block file larger than a message", "icctool", {"write-uob-record", "--file", big}, 2,
         "holds 3000 bytes, more than the 2024 it may"},
        {"a directory as the batch", "icctool", {"batch", "<ws>"}, 2, "batch: "},
        {"a batch line of NUL and control bytes", "icctool", {"batch", "<ws>/binary.batch"}, 2,
         "line 1: unknown command 'get\\x00\\x1b[2J\\xff'"},
#if defined(_WIN32)
        {"the null device as the block file", "icctool", {"write-uob-record", "--file", "NUL"},
         2, "\"NUL\" is not a regular file"},
#else
        {"an endless device as the block file", "icctool",
         {"write-uob-record", "--file", "/dev/zero"}, 2, "\"/dev/zero\" is not a regular file"},
        {"process memory as the block file", "icctool",
         {"write-uob-record", "--file", "/proc/self/mem"}, 2, "\"/proc/self/mem\""},
        {"a FIFO nobody writes as the block file", "icctool",
         {"write-registers", "--file", "<ws>/fifo"}, 2, "\"<ws>/fifo\" is not a regular file"},
        {"an endless device as the batch", "icctool", {"batch", "/dev/zero"}, 2,
         "\"/dev/zero\" is not a regular file"},
        // icctool: a file to write that is a FIFO nobody reads is refused at once.
        {"a FIFO nobody reads as the trace", "icctool", {"--trace", "<ws>/fifo", "get-profile"},
         2, "--trace: cannot write \"<ws>/fifo\": nothing reads it"},
        {"a FIFO nobody reads as the record", "icctool", {"--record", "<ws>/fifo", "get-profile"},
         2, "--record: cannot write \"<ws>/fifo\": nothing reads it"},
        {"a FIFO nobody reads as the block out", "icctool",
         {"read-registers", "--hex", "04000000", "--out", "<ws>/fifo"}, 2,
         "--out: cannot write \"<ws>/fifo\": nothing reads it"},
#endif
        // iccsim: a second server, state files, counts.
        {"a second simulator on the pipe", "iccsim", {}, 1, "another", ""},
        {"a directory as the state", "iccsim", {"--state", "<ws>"}, 2, "--state: "},
        {"a binary state file", "iccsim", {"--state", binary}, 2, "--state "},
        {"state saved into a missing directory", "iccsim",
         {"--save-state", std::string("<ws>") + kSep + "no" + kSep + "such.state"}, 2,
         "--save-state: "},
        {"a zero count for --exit-after", "iccsim", {"--exit-after", "0"}, 2, "--exit-after"},
#if !defined(_WIN32)
        {"a second simulator on the device", "iccsim", {"--device"}, 1, "another", "--device"},
        {"process memory as the state", "iccsim", {"--state", "/proc/self/mem"}, 2,
         "\"/proc/self/mem\""},
        {"an endless device as the state", "iccsim", {"--state", "/dev/zero"}, 2,
         "\"/dev/zero\" is not a regular file"},
#endif
    };
    for (const CrashCase& c : cases) {
        SCOPED_TRACE(c.what);
        SimFixture fx;
        // 3000 bytes is over the 2024 that the block file row quotes as the limit.
        fx.ws.write("big.bin", std::string(3000, '\x01'));
        fx.ws.write("binary.state", std::string("\x01\xff\x1b[2Jprofile = \x80\n", 17));
        // The explicit length of 10 is needed because of the NUL after "get"; without it the
        // string would end after three bytes and the control bytes would not reach the tool.
        fx.ws.write("binary.batch", std::string("get\0\x1b[2J\xff\n", 10));
#if !defined(_WIN32)
        // No process holds the other end of this FIFO, so a plain blocking open would wait without
        // end. The FIFO rows check that the tool notices this before it gets stuck.
        ASSERT_EQ(::mkfifo(fx.ws.file("fifo").c_str(), 0600), 0);
#endif
        std::string why;
        if (c.firstServer != nullptr) {
            std::vector<std::string> first;
            if (c.firstServer[0] != '\0') first.push_back(c.firstServer);
            ASSERT_TRUE(fx.startSim(first, &why)) << why;
        }
        std::vector<std::string> args;
        for (const auto& a : c.args) args.push_back(expand(a, fx.ws));
        // Run directly, since a row may name iccsim as well as icctool. The bound in the last
        // argument turns a hang into timedOut instead of blocking the whole test run.
        Proc r = runProgram(fx.ws, programPath(c.program), args, 20000);
        if (r.timedOut) {
            ADD_FAILURE() << c.program << " " << joined(args) << " did not end";
            continue;
        }
        EXPECT_EQ(r.exitCode, c.exit) << c.program << " " << joined(args) << "\n" << r.err;
        const std::string first = r.err.substr(0, r.err.find('\n'));
        // rfind with position 0 matches at the start of the line or not at all, so this is a test
        // for the prefix "icctool: " or "iccsim: ".
        EXPECT_EQ(first.rfind(std::string(c.program) + ": ", 0), 0u) << r.err;
        EXPECT_NE(first.find(expand(c.errorHas, fx.ws)), std::string::npos)
            << "wanted '" << expand(c.errorHas, fx.ws) << "' in:\n" << r.err;
        // Looks at the whole of standard error, not just its first line, so a raw control byte in
        // a later line fails the case too.
        EXPECT_TRUE(printable(r.err)) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
