// The C++ header's re-apply after a racing icc::setTraceSink, forced step by
// step. This program defines IccSetTraceSink itself, so that the header's
// calls reach this one first (the library's own is found with RTLD_NEXT):
// it holds one call back while the other thread's setter runs whole.
//
// Thread A removes the sink: the table says "standard output", and its call
// into the library is held before it arrives. Thread B then sets a function:
// the table says "sink", and its call gives the library the trampoline. A's
// call arrives last and gives the library standard output. Only A's re-apply
// (the table changed while it was in the library) brings the library back to
// the trampoline; without it the function in force never hears a thing.
// Linux only: the interposition is the dynamic linker's.
#include <iccheci.hpp>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "harness.h"
#include "sink_cases.h"

namespace {

struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool armed = false;    // hold the next call that gives standard output
    bool arrived = false;  // that call is held
    bool open = false;     // let it go on
};
Gate gate;

}  // namespace

extern "C" IccLibStatus ICC_CDECL IccSetTraceSink(IccTraceSink sink, void* context) {
    using Real = IccLibStatus (*)(IccTraceSink, void*);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "IccSetTraceSink"));
    if (real == nullptr) std::abort();  // the library's own must be there
    if (sink == nullptr) {
        std::unique_lock<std::mutex> hold(gate.lock);
        if (gate.armed) {
            gate.armed = false;
            gate.arrived = true;
            gate.changed.notify_all();
            gate.changed.wait_for(hold, std::chrono::seconds(30), [] { return gate.open; });
        }
    }
    return real(sink, context);
}

namespace {

TEST(SinkRace, ARacingSetterIsAppliedAgainSoThatTheLibraryMatchesTheTable) {
    e2e::Workspace ws;
    ::setenv("XDG_RUNTIME_DIR", ws.dir().c_str(), 1);  // nothing serves the stub pipe
    std::vector<std::string> first, second;
    icc::setTraceSink([&](std::string_view t) { first.emplace_back(t); });
    sinkcases::traceOnce();
    ASSERT_EQ(first, std::vector<std::string>{"Could not open pipe.\n"});

    {
        std::lock_guard<std::mutex> hold(gate.lock);
        gate.armed = true;
    }
    std::thread remover([] { icc::setTraceSink({}); });
    {
        std::unique_lock<std::mutex> hold(gate.lock);
        ASSERT_TRUE(gate.changed.wait_for(hold, std::chrono::seconds(30),
                                          [] { return gate.arrived; }))
            << "the remover never reached the library";
    }
    // The remover's call is held: the table says standard output, the
    // library still has the trampoline. This setter runs whole meanwhile.
    icc::setTraceSink([&](std::string_view t) { second.emplace_back(t); });
    {
        std::lock_guard<std::mutex> hold(gate.lock);
        gate.open = true;
    }
    gate.changed.notify_all();
    remover.join();

    // The table holds the second function; the library must call it.
    EXPECT_GE(icc::detail::sinkTable.active.load(), 0);
    sinkcases::traceOnce();
    EXPECT_EQ(second, std::vector<std::string>{"Could not open pipe.\n"})
        << "the library was left writing to standard output while the table holds a sink";
    EXPECT_EQ(first.size(), 1u);
    icc::setTraceSink({});
}

}  // namespace
