// End to end, the simulator itself: what it does with a second copy of
// itself, with paths and numbers it is given, and replaying a recording.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "harness.h"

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

}  // namespace
