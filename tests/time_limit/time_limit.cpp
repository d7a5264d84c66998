// A time limit for every test case of the GoogleTest programs it is linked
// into. A case that runs past it is named on standard error and the program
// exits with status 1 at once, so a hang fails in seconds and says where,
// instead of holding the program until ctest's limit for the whole program.
//
// The limit is 60 seconds, or ICC_TEST_CASE_TIMEOUT seconds if that is set
// (a whole number from 1 to 86400; 0 turns the limit off, for a debugger).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

int limitSeconds() {
    const char* text = std::getenv("ICC_TEST_CASE_TIMEOUT");
    if (text == nullptr || *text == '\0') return 60;
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (*end != '\0' || value < 0 || value > 86400) {
        std::fprintf(stderr, "ICC_TEST_CASE_TIMEOUT=%s is not a number of seconds; using 60\n",
                     text);
        return 60;
    }
    return static_cast<int>(value);
}

// What the watcher thread and the listener share. Made once and never freed:
// the watcher waits on it until the process ends, after any destructor.
struct Watch {
    const int seconds = limitSeconds();
    std::mutex lock;
    std::condition_variable changed;
    std::string name;
    std::chrono::steady_clock::time_point deadline;
    bool running = false;
    bool watching = false;

    void run() {
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            if (!running) {
                changed.wait(hold);
                continue;
            }
            auto until = deadline;
            if (changed.wait_until(hold, until) == std::cv_status::timeout && running &&
                deadline == until) {
                std::fprintf(stderr, "\n%s: still running after %d s, its time limit; stopping\n",
                             name.c_str(), seconds);
                std::fflush(stderr);
                std::fflush(stdout);
                std::_Exit(1);
            }
        }
    }
};
Watch* const watch = new Watch;

class CaseTimeLimit : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo& info) override {
        if (watch->seconds == 0) return;
        std::lock_guard<std::mutex> hold(watch->lock);
        watch->name = std::string(info.test_suite_name()) + "." + info.name();
        watch->deadline = std::chrono::steady_clock::now() + std::chrono::seconds(watch->seconds);
        watch->running = true;
        // One watcher for the whole program, started with the first case.
        if (!watch->watching) {
            watch->watching = true;
            std::thread([] { watch->run(); }).detach();
        }
        watch->changed.notify_all();
    }
    void OnTestEnd(const ::testing::TestInfo&) override {
        std::lock_guard<std::mutex> hold(watch->lock);
        watch->running = false;
        watch->changed.notify_all();
    }
};

// GoogleTest owns the listener from here on.
const bool installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new CaseTimeLimit);
    return true;
}();

}  // namespace
