// The C++ header's trace sink under what callers may do with it: replace it
// from inside itself, nested; replace it from two threads while one of them
// traces through a sink that replaces the sink; run out of slots from inside
// a sink. Each case returns "" when it holds, else what went wrong.
//
// The cases need no peer: a stub open with nothing serving traces "Could not
// open pipe." at every level, which is the trace they use. They need neither
// GoogleTest nor std::thread, so that the compilers without thread support
// in their standard library (mingw-w64's win32 thread model) build them too:
// hpp_test.cpp runs them under GoogleTest, win32_model_test.cpp on its own.
#pragma once

#include <iccheci.hpp>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <time.h>
#endif

namespace sinkcases {

constexpr std::string_view kOpenFailed = "Could not open pipe.\n";

// One trace line, made by a stub open that fails. The caller points the stub
// pipe at a place nobody serves.
inline void traceOnce() {
    HANDLE h = INVALID_HANDLE_VALUE;
    if (HeciChannelOpenStub(&h) == IccLibSuccess) HeciChannelClose(h);
}

// A thread of the platform's own, started and joined with a time limit.
class Thread {
public:
    template <typename F>
    explicit Thread(F* body) {
#if defined(_WIN32)
        handle_ = CreateThread(nullptr, 0, &run<F>, body, 0, nullptr);
        started_ = handle_ != nullptr;
#else
        started_ = pthread_create(&thread_, nullptr, &run<F>, body) == 0;
#endif
    }
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    bool started() const { return started_; }
    // Waits up to ms for the thread to end; false if it did not.
    bool join(uint32_t ms) {
        if (!started_) return false;
#if defined(_WIN32)
        if (WaitForSingleObject(handle_, ms) != WAIT_OBJECT_0) return false;
        CloseHandle(handle_);
#else
        struct timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += ms / 1000;
        until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000L;
        }
        if (pthread_timedjoin_np(thread_, nullptr, &until) != 0) return false;
#endif
        started_ = false;
        return true;
    }

private:
#if defined(_WIN32)
    template <typename F>
    static DWORD WINAPI run(void* p) {
        (*static_cast<F*>(p))();
        return 0;
    }
    HANDLE handle_ = nullptr;
#else
    template <typename F>
    static void* run(void* p) {
        (*static_cast<F*>(p))();
        return nullptr;
    }
    pthread_t thread_{};
#endif
    bool started_ = false;
};

inline void sleepMs(uint32_t ms) {
#if defined(_WIN32)
    Sleep(ms);
#else
    struct timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
#endif
}

// The deadlock step by step: another thread is inside the sink when this
// thread replaces it, and that sink, a moment later, replaces it too. The
// replacement here must return once the other thread's call has ended.
inline std::string replacedWhileAnotherThreadIsInside() {
    std::atomic<bool> entered{false};
    std::atomic<int> later{0};
    auto tracer = [&] { traceOnce(); };
    icc::setTraceSink([&](std::string_view text) {
        if (text != kOpenFailed) return;
        entered.store(true);
        sleepMs(200);  // the main thread is replacing the sink by now
        icc::setTraceSink([&](std::string_view) { later.fetch_add(1); });
    });
    Thread t(&tracer);
    if (!t.started()) return "could not start a thread";
    for (int waited = 0; !entered.load() && waited < 10000; waited += 5) sleepMs(5);
    if (!entered.load()) return "the other thread never reached the sink";
    icc::setTraceSink([&](std::string_view) { later.fetch_add(1); });
    if (!t.join(30000)) return "the thread inside the sink hung (deadlock)";
    icc::setTraceSink({});
    return "";
}

// A sink that, at each of `depth` levels, replaces itself with the next
// level's sink and traces again from inside itself. Every level must see the
// text made inside the level before it, and the last one the rest.
inline std::string nestedReplacement(int depth) {
    std::vector<int> seenBy;  // which level received each text
    std::function<void(int)> install = [&](int level) {
        icc::setTraceSink([&, level](std::string_view text) {
            if (text != kOpenFailed) return;
            seenBy.push_back(level);
            if (level < depth) {
                install(level + 1);  // from inside a sink: must not wait
                traceOnce();         // reaches the new sink at once
            }
        });
    };
    install(0);
    traceOnce();
    traceOnce();  // after the nesting: the last level only
    icc::setTraceSink({});
    std::vector<int> expected;
    for (int l = 0; l <= depth; ++l) expected.push_back(l);
    expected.push_back(depth);
    if (seenBy != expected) {
        std::string got;
        for (int l : seenBy) got += std::to_string(l) + " ";
        return "nested replacement " + std::to_string(depth) + " deep: texts went to levels " +
               got;
    }
    return "";
}

// From inside a sink, nesting until the slots run out: the setter throws
// std::runtime_error at the limit and changes nothing; after the calls end,
// every slot is usable again.
inline std::string slotsRunOutInsideASink() {
    int deepest = -1;
    bool threw = false;
    int afterThrowSeenBy = -1;
    std::function<void(int)> install = [&](int level) {
        icc::setTraceSink([&, level](std::string_view text) {
            if (text != kOpenFailed) return;
            if (threw) {
                afterThrowSeenBy = level;
                return;
            }
            deepest = level;
            try {
                install(level + 1);
            } catch (const std::runtime_error&) {
                threw = true;
                traceOnce();  // still this level's sink: nothing changed
                return;
            }
            traceOnce();
        });
    };
    install(0);
    traceOnce();
    if (!threw) return "no slot shortage after " + std::to_string(deepest + 1) + " levels";
    if (deepest != icc::kTraceSinkSlots - 1)
        return "the slots ran out at level " + std::to_string(deepest) + ", not at " +
               std::to_string(icc::kTraceSinkSlots - 1);
    if (afterThrowSeenBy != deepest)
        return "after the refused replacement the text went to level " +
               std::to_string(afterThrowSeenBy);
    // Outside every sink now: the orphans are freed, and as many nested
    // replacements as before fit again.
    icc::setTraceSink({});
    std::string again = nestedReplacement(icc::kTraceSinkSlots - 2);
    if (!again.empty()) return "after the shortage: " + again;
    return "";
}

// The deadlock of a sink that replaces the sink: one thread traces through
// sinks that replace the sink, while this thread replaces it too. Both must
// finish, and every text must reach a sink that was installed.
inline std::string replacedFromTwoThreads(int rounds) {
    std::atomic<int> texts{0};
    std::atomic<bool> stop{false};
    std::function<void(std::string_view)> replacing;
    replacing = [&](std::string_view text) {
        if (text != kOpenFailed) return;
        texts.fetch_add(1);
        icc::setTraceSink(replacing);  // inside a sink, while another thread sets too
    };
    std::atomic<int> traced{0};
    auto tracer = [&] {
        for (int i = 0; i < rounds && !stop.load(); ++i) {
            traceOnce();
            traced.fetch_add(1);
        }
    };
    icc::setTraceSink(replacing);
    Thread t(&tracer);
    if (!t.started()) return "could not start a thread";
    // Replace it here too, for as long as the other thread traces (with a
    // bound: a hung tracer is reported below).
    for (int i = 0; traced.load() < rounds && i < 1000 * rounds; ++i) {
        icc::setTraceSink(replacing);
        icc::setTraceSink([&](std::string_view text) {
            if (text == kOpenFailed) texts.fetch_add(1);
        });
    }
    stop.store(true);
    if (!t.join(30000)) return "the tracing thread hung (deadlock)";
    icc::setTraceSink({});
    if (texts.load() != rounds)
        return std::to_string(texts.load()) + " of " + std::to_string(rounds) +
               " texts reached a sink";
    return "";
}

}  // namespace sinkcases
