// End to end, the simulator itself: what it does with a second copy of
// itself, with paths and numbers it is given, and replaying a recording.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "harness.h"

#include <filesystem>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace e2e;

namespace {

#if defined(_WIN32)
constexpr int kStartMs = 60000;  // the first program under Wine may take a while
#else
constexpr int kStartMs = 10000;
#endif

const char kClient[] = "{135FEC96-EDF9-4043-B130-1CE9B171EB1B}";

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
    if (GetParam().args.size() == 1) tool = {"--client", kClient, "get-profile"};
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
#if defined(_WIN32)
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
    auto expand = [&](std::string text) {
        for (size_t at; (at = text.find('@')) != std::string::npos;)
            text.replace(at, 1, ws.dir());
        return text;
    };
    for (const StartCase& c : cases) {
        std::vector<std::string> args;
        for (const auto& a : c.args) args.push_back(expand(a));
        std::string context = args.empty() ? "" : args[0] + " " + (args.size() > 1 ? args[1] : "");
        Proc r = runProgram(ws, programPath("iccsim"), args, 20000);
        EXPECT_FALSE(r.timedOut) << context;
        EXPECT_EQ(r.exitCode, 2) << context << "\n" << r.err;
        EXPECT_EQ(countLines(r.err), 1u) << context << "\n" << r.err;
        EXPECT_EQ(r.err.rfind("iccsim: ", 0), 0u) << context << "\n" << r.err;
        // Paths are quoted escaped, as the message shows them.
        std::string message = expand(c.message);
#if defined(_WIN32)
        std::string doubled;
        for (char ch : ws.dir()) doubled += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
        for (size_t at = 0; (at = message.find(ws.dir(), at)) != std::string::npos;
             at += doubled.size())
            message.replace(at, ws.dir().size(), doubled);
#endif
        EXPECT_NE(r.err.find(message), std::string::npos) << context << "\n" << r.err;
        for (unsigned char ch : r.err)
            EXPECT_TRUE(ch == '\n' || ch == '\r' || (ch >= 0x20 && ch < 0x7F)) << context << ": raw byte " << int(ch);
    }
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

}  // namespace
