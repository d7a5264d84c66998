// Nothing on the command path touches the heap: malloc and friends are
// replaced here and count the calls of the thread that runs the library.
#include <gtest/gtest.h>

#include <cstdlib>

#include "peer.h"

#include <fstream>
#include <string>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
}

namespace {
thread_local bool counting = false;
thread_local int heapCalls = 0;
}  // namespace

extern "C" {
void* malloc(size_t n) {
    if (counting) ++heapCalls;
    return __libc_malloc(n);
}
void* calloc(size_t a, size_t b) {
    if (counting) ++heapCalls;
    return __libc_calloc(a, b);
}
void* realloc(void* p, size_t n) {
    if (counting) ++heapCalls;
    return __libc_realloc(p, n);
}
void free(void* p) {
    if (counting && p) ++heapCalls;
    __libc_free(p);
}
}

using namespace icctest;

namespace {

// Runs f with counting on and returns the number of heap calls it made.
template <typename F>
int heapCallsOf(F f) {
    heapCalls = 0;
    counting = true;
    f();
    counting = false;
    return heapCalls;
}

TEST(NoHeap, CountingSeesAnAllocation) {
    EXPECT_EQ(heapCallsOf([] { std::free(std::malloc(16)); }), 2);
}

TEST(NoHeap, StubExchangeAtEveryVerbosity) {
    privateRuntimeDir();
    StubPeer peer([](const Bytes& r) { return answer(r); });
    HANDLE h = nullptr;
    ASSERT_EQ(HeciChannelOpenStub(&h), IccLibSuccess);
    SeamGuard guard;
    // Trace output goes nowhere, so that only the library's own work counts.
    icc::sys::calls().WriteOut = [](const char*, size_t) {};
    for (uint8_t level : {0, 1, 2}) {
        IccSetVerboseLevel(level);
        Bytes request = iccMessage(4, 0, Bytes(100, 1));
        uint8_t response[2048];
        uint32_t reqSize = static_cast<uint32_t>(request.size()), respSize = sizeof(response);
        IccLibStatus st = IccLibError;
        int calls = heapCallsOf([&] {
            st = HeciSendAndReceive(1, h, 1000, request.data(), &reqSize, response, &respSize);
        });
        EXPECT_EQ(st, IccLibSuccess);
        EXPECT_EQ(calls, 0) << "verbosity " << int(level);
    }
    IccSetVerboseLevel(0);
    icc::sys::calls().CloseHandle(h);
}

// The same through a host's sink: the text reaches it from the stack.
void ICC_CDECL countPieces(void* context, const char*, uint32_t) { ++*static_cast<int*>(context); }

TEST(NoHeap, StubExchangeWithATraceSink) {
    privateRuntimeDir();
    StubPeer peer([](const Bytes& r) { return answer(r); });
    HANDLE h = nullptr;
    ASSERT_EQ(HeciChannelOpenStub(&h), IccLibSuccess);
    SeamGuard guard;
    int pieces = 0;
    IccSetTraceSink(countPieces, &pieces);
    IccSetVerboseLevel(2);
    // Dumps of more than one piece each.
    Bytes request = iccMessage(4, 0, Bytes(5000, 2));
    uint8_t response[8192];
    for (int i = 0; i < 3; ++i) {
        uint32_t reqSize = static_cast<uint32_t>(request.size()), respSize = sizeof(response);
        IccLibStatus st = IccLibError;
        int calls = heapCallsOf([&] {
            st = HeciSendAndReceive(1, h, 1000, request.data(), &reqSize, response, &respSize);
        });
        EXPECT_EQ(st, IccLibSuccess);
        EXPECT_EQ(calls, 0) << "exchange " << i;
    }
    IccSetTraceSink(nullptr, nullptr);
    // Each of the three exchanges: two dumps of two pieces each.
    EXPECT_EQ(pieces, 12);
    icc::sys::calls().CloseHandle(h);
}

TEST(NoHeap, DeviceExchange) {
    privateRuntimeDir();
    FakeDevice device([](const Bytes& r) { return answer(r); });
    HANDLE h = device.open(true);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    Bytes request = iccMessage(4, 0);
    uint8_t response[2048];
    for (int i = 0; i < 3; ++i) {
        uint32_t reqSize = 20, respSize = sizeof(response);
        IccLibStatus st = IccLibError;
        int calls = heapCallsOf([&] {
            st = HeciSendAndReceive(0, h, 1000, request.data(), &reqSize, response, &respSize);
        });
        EXPECT_EQ(st, IccLibSuccess);
        EXPECT_EQ(calls, 0);
    }
    icc::sys::calls().CloseHandle(h);
}

// With the capture on: each exchange's blocks are built in the tap's own
// buffer, a new channel's interface description included, and written in
// one call.
TEST(NoHeap, ExchangesAndCommandsWithTheCaptureOn) {
    const std::string dir = privateRuntimeDir();
    auto profile = [](const Bytes& r) { return answer(iccMessage(getU32(r, 4), 0, Bytes(4, 1))); };
    StubPeer peer(profile);
    FakeDevice device(profile, "noheap-capture");
    ASSERT_EQ(IccSetCapture((dir + "/noheap.pcapng").c_str()), IccLibSuccess);
    HANDLE stub = nullptr;
    ASSERT_EQ(HeciChannelOpenStub(&stub), IccLibSuccess);
    HANDLE dev = device.open(true);
    ASSERT_NE(dev, INVALID_HANDLE_VALUE);
    Bytes request = iccMessage(4, 0);
    for (int i = 0; i < 3; ++i) {
        for (HANDLE h : {stub, dev}) {
            const BOOLEAN useStub = h == stub ? 1 : 0;
            uint8_t response[2048];
            uint32_t reqSize = 20, respSize = sizeof(response);
            IccLibStatus raw = IccLibError, command = IccLibError;
            uint8_t a, b, c, d;
            uint32_t iccStatus;
            int calls = heapCallsOf([&] {
                raw = HeciSendAndReceive(useStub, h, 1000, request.data(), &reqSize, response,
                                         &respSize);
                command = IccHeciGetProfileCmd(useStub, h, 1000, 0, 0, 0, 0, &a, &b, &c, &d,
                                               &iccStatus);
            });
            EXPECT_EQ(raw, IccLibSuccess);
            EXPECT_EQ(command, IccLibSuccess);
            EXPECT_EQ(calls, 0) << (useStub ? "stub" : "device") << ", round " << i;
        }
    }
    EXPECT_EQ(IccSetCapture(nullptr), IccLibSuccess);
    // Every exchange was captured: 12 of two packets, 44 bytes at least each.
    std::ifstream written(dir + "/noheap.pcapng", std::ios::binary | std::ios::ate);
    EXPECT_GT(static_cast<long>(written.tellg()), 24 * 44);
    EXPECT_EQ(HeciChannelClose(stub), IccLibSuccess);
    EXPECT_EQ(HeciChannelClose(dev), IccLibSuccess);
}

}  // namespace
