// Every pairing of calls that the exports' thread-safety paragraphs call
// safe, all at once against iccsim (stub pipe and device): threads with a
// stub channel each, threads taking turns on one shared stub channel, a
// thread on the device (channel, exchange and device-level functions), and
// beside them the trace sink replaced again and again (from outside a sink
// and from inside one), the trace level changed, the library's strings read
// and device discovery run. Run under ThreadSanitizer (preset linux-tsan) it
// finds the data races of any of these pairings; everywhere it checks that
// every call succeeds, that a sink is called only on a thread inside a
// library call, and never once its replacement from outside a sink has
// returned.
#include <gtest/gtest.h>
#include <iccheci.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

using namespace e2e;

namespace {

constexpr int kOps = 200;             // operations per worker thread
constexpr int kOwnStubThreads = 4;    // each with a stub channel of its own
constexpr int kSharedThreads = 3;     // taking turns on one stub channel
constexpr int kDeviceRounds = 3;      // of the device thread's device-level functions
constexpr uint32_t kTimeoutMs = 20000;  // each wait of a device exchange, under load

// {135FEC96-EDF9-4043-B130-1CE9B171EB1B}: the simulator's default client.
const GUID kClient = {0x135FEC96, 0xEDF9, 0x4043, {0xB1, 0x30, 0x1C, 0xE9, 0xB1, 0x71, 0xEB, 0x1B}};
// The HECI device interface class, and one that no device has.
const GUID kHeciClass = {0xE2D1FF34, 0x3458, 0x49A9, {0x88, 0xDA, 0x8E, 0x69, 0x15, 0xCE, 0x9B, 0xE5}};
const GUID kEmptyClass = {0x0BADC0DE, 0x0001, 0x0002, {3, 4, 5, 6, 7, 8, 9, 10}};

// ---- The sink -----------------------------------------------------------------

// Set while this thread is inside a library call that may trace.
thread_local bool insideCall = false;
struct InCall {
    InCall() { insideCall = true; }
    ~InCall() { insideCall = false; }
};

struct SinkContext {
    bool fromSwapper = true;
    std::atomic<bool> retired{false};  // its replacement from outside a sink has returned
    std::atomic<long> calls{0};
};

std::atomic<long> sinkCalls{0}, lateCalls{0}, strayCalls{0}, emptyTexts{0};
std::atomic<long> nestedSets{0}, nestedRefusals{0}, badStatuses{0};
SinkContext nestedContext;  // what a sink puts in force from inside itself; never retired

void ICC_CDECL sink(void* context, const char* text, uint32_t length) {
    auto* c = static_cast<SinkContext*>(context);
    ++sinkCalls;
    if (c->retired.load()) ++lateCalls;
    if (!insideCall) ++strayCalls;
    if (text == nullptr || length == 0 || text[length - 1] == '\0') ++emptyTexts;
    // Now and then a sink replaces the sink from inside itself: it never
    // waits, and is refused only while every slot is held.
    if (c->fromSwapper && ++c->calls % 32 == 0) {
        IccLibStatus st = IccSetTraceSink(&sink, &nestedContext);
        if (st == IccLibSuccess) ++nestedSets;
        else if (st == IccLibError) ++nestedRefusals;
        else ++badStatuses;
    }
}

// ---- The operations ----------------------------------------------------------

// One command or exchange on a channel; true when it passed with iccStatus 0.
using Operation = bool (*)(BOOLEAN useStub, HANDLE h);

bool getProfile(BOOLEAN useStub, HANDLE h) {
    uint8_t a = 0, b = 0, c = 0, d = 0;
    uint32_t icc = 1;
    InCall in;
    return IccHeciGetProfileCmd(useStub, h, kTimeoutMs, 0, 0, 0, 0, &a, &b, &c, &d, &icc) ==
               IccLibSuccess &&
           icc == 0;
}
bool getCapabilities(BOOLEAN useStub, HANDLE h) {
    uint32_t pair = 0, word = 0, icc = 1;
    uint8_t bits = 0;
    InCall in;
    return IccHeciGetClockCapabilitiesCmd(useStub, h, kTimeoutMs, 0, 0, 0, 0, &pair, &bits, &word,
                                          &icc) == IccLibSuccess &&
           icc == 0;
}
bool getEnablesMask(BOOLEAN useStub, HANDLE h) {
    uint32_t w1 = 0, w2 = 0, icc = 1;
    InCall in;
    return IccHeciGetClockEnablesMask(useStub, h, kTimeoutMs, 0, &w1, &w2, &icc) == IccLibSuccess &&
           icc == 0;
}
bool getDebugData(BOOLEAN useStub, HANDLE h) {
    uint8_t data[IccDebugDataSize];
    uint32_t icc = 1;
    InCall in;
    return IccHeciGetDebugData(useStub, h, kTimeoutMs, data, &icc) == IccLibSuccess && icc == 0;
}
bool getLockList(BOOLEAN useStub, HANDLE h) {
    uint8_t list[IccRegisterLockListMaxSize];
    uint32_t icc = 1;
    InCall in;
    return IccHeciLockIccRegistersGetCmd(useStub, h, kTimeoutMs, 0, 0, 0, 0, list, &icc) ==
               IccLibSuccess &&
           icc == 0;
}
// The raw exchange of a header-only GetProfile request.
bool rawExchange(BOOLEAN useStub, HANDLE h) {
    uint8_t request[IccMessageHeaderSize] = {0x00, 0x00, 0x03, 0x00, IccCmdGetProfile};
    uint8_t response[64];
    uint32_t reqSize = sizeof(request), respSize = sizeof(response);
    InCall in;
    IccLibStatus st = useStub ? HeciSendAndReceive(useStub, h, kTimeoutMs, request, &reqSize,
                                                   response, &respSize)
                              : HeciSendAndReceiveWin(h, kTimeoutMs, request, &reqSize, response,
                                                      &respSize);
    return st == IccLibSuccess && respSize == 24 && response[4] == IccCmdGetProfile &&
           response[8] == 0;
}

const Operation kOperations[] = {getProfile, getCapabilities, getEnablesMask,
                                 getDebugData, getLockList, rawExchange};
constexpr int kOperationCount = sizeof(kOperations) / sizeof(kOperations[0]);

HANDLE openStub() {
    HANDLE h = INVALID_HANDLE_VALUE;
    InCall in;
    return HeciChannelOpenStub(&h) == IccLibSuccess ? h : INVALID_HANDLE_VALUE;
}

bool closeChannel(HANDLE h) {
    InCall in;
    return HeciChannelClose(h) == IccLibSuccess;
}

// The device-level functions, one after another on handles of this thread's
// own: open, connect, write and read; open and connect by the control
// request; the overlapped open and one exchange. Failures counted.
int deviceLevelRound() {
    int failed = 0;
    uint32_t err = 0;
    uint8_t props[8];
    HANDLE h = INVALID_HANDLE_VALUE;
    if (HeciOpenHandle(kHeciClass, &h, &err) != 0xFF) return 1;
    if (HeciConnectClient(h, kClient, props, &err) != 0xFF) ++failed;
    uint8_t request[IccMessageHeaderSize] = {0x00, 0x00, 0x03, 0x00, IccCmdGetProfile};
    uint8_t response[64];
    uint32_t n = 0;
    if (HeciWrite(h, request, sizeof(request), &n, &err) != 0xFF || n != sizeof(request)) ++failed;
    if (HeciRead(h, response, sizeof(response), &n, &err) != 0xFF || n != 24) ++failed;
    if (HeciClose(h, &err) != 0xFF) ++failed;

    if (HeciOpenFixedAddressHandle(kHeciClass, &h, &err) != 0xFF) return failed + 1;
    GUID client = kClient;
    uint32_t returned = 0;
    if (HeciIoCtl(h, HeciConnectClientIoctl, &client, sizeof(client), props, sizeof(props),
                  &returned, &err) != 0xFF)
        ++failed;
    if (HeciClose(h, &err) != 0xFF) ++failed;

    if (HeciOverlappedOpenHandle(kHeciClass, &h, &err) != 0xFF) return failed + 1;
    if (HeciConnectClient(h, kClient, props, &err) != 0xFF) ++failed;
    if (!rawExchange(0, h)) ++failed;
    if (!closeChannel(h)) ++failed;
    return failed;
}

// ---- The test ---------------------------------------------------------------------

TEST(ThreadSafety, EveryPairingCalledSafeRunsAtOnceAgainstTheSimulator) {
    Workspace ws;
#if !defined(_WIN32)
    ::setenv("XDG_RUNTIME_DIR", ws.dir().c_str(), 1);
#endif
    Background sim(ws, programPath("iccsim"), {"--device", "--pipe", "-q"}, "sim.log");
    ASSERT_TRUE(sim.waitFor("ready", kStartMs)) << sim.log();

    // The first sink is in force before any thread traces, so nothing reaches
    // standard output.
    std::vector<std::unique_ptr<SinkContext>> contexts;
    contexts.emplace_back(new SinkContext);
    ASSERT_EQ(IccSetTraceSink(&sink, contexts.back().get()), IccLibSuccess);
    ASSERT_EQ(IccSetVerboseLevel(1), IccLibSuccess);

    HANDLE shared = openStub();
    ASSERT_NE(shared, INVALID_HANDLE_VALUE);
    std::mutex sharedTurn;

    std::atomic<int> failures{0};
    std::atomic<int> workersLeft{kOwnStubThreads + kSharedThreads + 2};
    std::vector<std::thread> workers, helpers;
    auto worker = [&](auto body) {
        workers.emplace_back([&, body] {
            body();
            --workersLeft;
        });
    };

    for (int t = 0; t < kOwnStubThreads; ++t) {
        worker([&, t] {
            HANDLE h = openStub();
            if (h == INVALID_HANDLE_VALUE) {
                failures += kOps;
                return;
            }
            for (int i = 0; i < kOps; ++i)
                if (!kOperations[(t + i) % kOperationCount](1, h)) ++failures;
            if (!closeChannel(h)) ++failures;
        });
    }
    // The simulator serves one stub client after another: the shared channel,
    // served first, is closed by the last thread to use it.
    std::atomic<int> sharedLeft{kSharedThreads};
    for (int t = 0; t < kSharedThreads; ++t) {
        worker([&, t] {
            for (int i = 0; i < kOps; ++i) {
                std::lock_guard<std::mutex> turn(sharedTurn);  // one call at a time on it
                if (!kOperations[(t * 2 + i) % kOperationCount](1, shared)) ++failures;
            }
            if (--sharedLeft == 0 && !closeChannel(shared)) ++failures;
        });
    }
    worker([&] {  // the device: a channel, then the device-level functions
        HANDLE h = INVALID_HANDLE_VALUE;
        {
            InCall in;
            if (HeciChannelOpen(&h, &kClient) != IccLibSuccess) {
                failures += kOps;
                return;
            }
        }
        for (int i = 0; i < kOps; ++i)
            if (!kOperations[i % kOperationCount](0, h)) ++failures;
        if (!closeChannel(h)) ++failures;
        for (int r = 0; r < kDeviceRounds; ++r) failures += deviceLevelRound();
    });
    worker([&] {  // discovery of a class without devices, beside the device's
        for (int i = 0; i < kOps; ++i) {
            HANDLE h = reinterpret_cast<HANDLE>(0x1234);
            uint32_t err = 0;
            if (HeciOpenHandle(kEmptyClass, &h, &err) != 0 || err == 0 ||
                h != reinterpret_cast<HANDLE>(0x1234))
                ++failures;
        }
    });

    // Beside the workers, until they are done: the sink replaced from outside
    // a sink, the trace level changed, the library's strings read.
    std::atomic<long> swaps{0};
    helpers.emplace_back([&] {
        for (int i = 0; workersLeft > 0 && i < 20000; ++i) {
            SinkContext* previous = contexts.back().get();
            contexts.emplace_back(new SinkContext);
            if (IccSetTraceSink(&sink, contexts.back().get()) != IccLibSuccess) ++badStatuses;
            previous->retired = true;  // never called again from here on
            ++swaps;
            std::this_thread::yield();
        }
    });
    helpers.emplace_back([&] {
        const uint8_t levels[] = {2, 1, 0, 1};
        for (int i = 0; workersLeft > 0; ++i) {
            if (IccSetVerboseLevel(levels[i % 4]) != IccLibSuccess) ++badStatuses;
            if (IccSetVerboseLevel(3) != IccLibError) ++badStatuses;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    helpers.emplace_back([&] {
        for (int i = 0; workersLeft > 0; ++i) {
            if (std::strcmp(IccGetLibraryVersion(), ICCHECI_VERSION_STRING) != 0) ++badStatuses;
            if (std::strcmp(IccLibStatusName(IccLibSendError), "IccLibSendError") != 0)
                ++badStatuses;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    for (std::thread& t : workers) t.join();
    for (std::thread& t : helpers) t.join();
    EXPECT_EQ(IccSetVerboseLevel(0), IccLibSuccess);
    EXPECT_EQ(IccSetTraceSink(nullptr, nullptr), IccLibSuccess);

    EXPECT_EQ(failures.load(), 0) << sim.log();
    EXPECT_EQ(badStatuses.load(), 0);
    EXPECT_EQ(lateCalls.load(), 0) << "a sink was called after its replacement had returned";
    EXPECT_EQ(strayCalls.load(), 0) << "a sink was called on a thread outside any library call";
    EXPECT_EQ(emptyTexts.load(), 0);
    EXPECT_GT(sinkCalls.load(), 0);
    EXPECT_GT(swaps.load(), 0);
    EXPECT_GT(nestedSets.load() + nestedRefusals.load(), 0) << "sinks replaced from inside";
    std::printf("%ld sink calls, %ld replacements from outside a sink, %ld from inside "
                "(%ld refused)\n",
                sinkCalls.load(), swaps.load(), nestedSets.load(), nestedRefusals.load());
}

}  // namespace
