// The harness's own start of a program: a refusal names the system's error
// code, a transient one is tried again within the bound, any other is
// reported at once.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "harness.h"

#if defined(_WIN32)
#include <windows.h>
#endif

using namespace e2e;

namespace {

#if defined(_WIN32)
constexpr unsigned long kTransient = ERROR_NOT_ENOUGH_MEMORY;  // 8
constexpr unsigned long kLasting = ERROR_ACCESS_DENIED;        // 5
const char* const kCall = "CreateProcess failed, Win32 error ";
#else
constexpr unsigned long kTransient = EAGAIN;
constexpr unsigned long kLasting = ENOSYS;
const char* const kCall = "fork failed, errno ";
#endif

TEST(HarnessStart, RefusalsAreNamedAndOnlyTransientOnesTriedAgain) {
    struct Case {
        const char* name;
        int failures;          // starts refused before a real one is made
        unsigned long error;   // with this code
        bool started;
        int attempts;
    };
    const Case cases[] = {
        {"no_refusal", 0, 0, true, 1},
        {"transient_twice", 2, kTransient, true, 3},
        {"transient_every_time", kStartAttempts + 3, kTransient, false, kStartAttempts},
        {"lasting_at_once", 1, kLasting, false, 1},
    };
    Workspace ws;
    setStartRetryWaits(1, 10);  // the policy's count, without its waits
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        failNextStarts(c.failures, c.error);
        Proc r = runProgram(ws, programPath("icctool"), {"--version"});
        failNextStarts(0, 0);
        EXPECT_EQ(r.startAttempts, c.attempts);
        if (c.started) {
            EXPECT_EQ(r.startError, 0u);
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_NE(r.out.find("icctool"), std::string::npos) << r.out;
            continue;
        }
        EXPECT_EQ(r.startError, c.error);
        const std::string line = "cannot start " + programPath("icctool") + ": " + kCall +
                                 std::to_string(c.error);
        EXPECT_EQ(r.err.rfind(line, 0), 0u) << r.err;
        EXPECT_EQ(r.err.find("attempts") != std::string::npos, c.attempts > 1) << r.err;
    }
    setStartRetryWaits(0, 0);
    EXPECT_TRUE(transientStartError(kTransient));
    EXPECT_FALSE(transientStartError(kLasting));
}

// A program that is not there: Windows refuses the start with its error at
// once; on Linux the child says why exec failed, and exits with 127.
TEST(HarnessStart, AMissingProgramIsNamedWithTheSystemsError) {
    Workspace ws;
    const std::string missing = ws.file("no-such-program");
    Proc r = runProgram(ws, missing, {});
    EXPECT_EQ(r.startAttempts, 1);
#if defined(_WIN32)
    EXPECT_NE(r.startError, 0u);
    EXPECT_FALSE(transientStartError(r.startError));
    EXPECT_EQ(r.err.rfind("cannot start " + missing + ": CreateProcess failed, Win32 error ", 0), 0u)
        << r.err;
#else
    EXPECT_EQ(r.startError, 0u);
    EXPECT_EQ(r.exitCode, 127);
    EXPECT_EQ(r.err, "cannot start " + missing + ": exec failed, errno " +
                         std::to_string(ENOENT) + "\n");
#endif
}

// A program kept in the background that could not start: its log says why.
TEST(HarnessStart, ABackgroundProgramThatCannotStartSaysWhyInItsLog) {
    Workspace ws;
    failNextStarts(1, kLasting);
    Background bg(ws, programPath("iccsim"), {}, "sim.log");
    failNextStarts(0, 0);
    EXPECT_FALSE(bg.running());
    EXPECT_EQ(bg.startAttempts(), 1);
    EXPECT_EQ(bg.startError(), kLasting);
    EXPECT_FALSE(bg.waitFor("ready", 100));
    EXPECT_EQ(bg.log().rfind("cannot start " + programPath("iccsim") + ": " + kCall, 0), 0u)
        << bg.log();
}

}  // namespace
