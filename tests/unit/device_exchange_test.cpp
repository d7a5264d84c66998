// The device path: HeciSendAndReceiveWin on a handle opened for overlapped
// I/O, against a fake device on a thread of its own.
#include <gtest/gtest.h>

#include <cstring>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "faults.h"
#include "peer.h"
#include "sys.h"
#include "transport.h"

using namespace icctest;
using namespace icc::sys;

namespace {

const char* kPrefix = "[HeciSendAndReceiveWin] ";

std::string step(const std::string& text) {
    return std::string(kPrefix) + text + kPrefix + "\n";
}

std::string value(const std::string& text, const char* hexValue) {
    return std::string(kPrefix) + text + " [0x" + hexValue + "]\n";
}

class DeviceExchange : public ::testing::Test {
protected:
    void SetUp() override { privateRuntimeDir(); }
    void TearDown() override { closeHandle(); }
    void closeHandle() {
        if (handle_ != INVALID_HANDLE_VALUE) icc::sys::defaultCalls().CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }
    void openOn(FakeDevice& device) {
        handle_ = device.open(true);
        ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
    }
    IccLibStatus exchange(const Bytes& request, uint8_t* response, uint32_t* respSize,
                          uint32_t timeoutMs = 2000, uint32_t* reqSizeOut = nullptr,
                          BOOLEAN viaDispatch = 0) {
        uint32_t reqSize = static_cast<uint32_t>(request.size());
        IccLibStatus st =
            viaDispatch ? HeciSendAndReceive(0, handle_, timeoutMs, request.data(), &reqSize,
                                             response, respSize)
                        : HeciSendAndReceiveWin(handle_, timeoutMs, request.data(), &reqSize,
                                                response, respSize);
        if (reqSizeOut) *reqSizeOut = reqSize;
        return st;
    }
    void expectNothingLeft(const Faults& faults) {
        EXPECT_EQ(faults.liveEvents(), 0) << "every event created is released";
        EXPECT_EQ(faults.pendingOperations(), 0) << "no operation outlives the exchange";
        EXPECT_EQ(icc::exchangesLeftUnderWay(), 0);
#if !defined(_WIN32)
        auto counts = icc::sys::lnx::handleCounts();
        EXPECT_EQ(counts.events, 0);
        EXPECT_EQ(counts.pendingOperations, 0) << "no operation outlives the exchange";
#endif
    }

    SeamGuard guard_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// Standard output may fail under the library (a pipe whose reader has gone,
// as in `tool | head`): on Windows each failed trace write leaves
// ERROR_NO_DATA as the last error. The exchange takes every error code before
// it traces, so a failing trace changes nothing: not the status, not the
// text, not what is left behind.
constexpr uint32_t kTraceWriteResults[] = {0, ERROR_NO_DATA};

TEST_F(DeviceExchange, FullExchangeTracesEveryStep) {
    for (uint32_t writeError : kTraceWriteResults) {
        SCOPED_TRACE(writeError);
        Bytes reply = iccMessage(4, 0, hex("03 f5 a7 00"));
        // The answer comes late enough that the read is still under way
        // when the step lines after posting it are written.
        FakeDevice device({answer(reply, 30)});
        openOn(device);
        IccSetVerboseLevel(2);
        TraceCapture trace(writeError);
        Faults faults;
        uint8_t response[2048];
        uint32_t respSize = sizeof(response), reqSize = 0;
        Bytes request = iccMessage(4, 0);
        ASSERT_EQ(exchange(request, response, &respSize, 2000, &reqSize, 1), IccLibSuccess);
        EXPECT_EQ(reqSize, 20u);
        ASSERT_EQ(respSize, 24u);
        EXPECT_EQ(Bytes(response, response + 24), reply);
        EXPECT_EQ(device.requests().at(0), request);
        std::string expected =
            "Func: HeciSendAndReceiveWin() is going to send [20] bytes of request:\n\n" +
            toHex(request) + "\n\n" + step("Installing rx buffer") +
            step("ReadFile returned FALSE") + step("Sending message") +
            step("Waiting for send to complete") + step("Getting sent results") +
            value("Sent bytes", "14") + step("Waiting for recv to complete") +
            step("Getting recv results") + value("Received bytes", "18") +
            "Func: HeciSendAndReceiveWin() received [24] bytes of response:\n\n" +
            toHex(reply) + "\n\n";
        EXPECT_EQ(trace.text(), expected);
        expectNothingLeft(faults);
        closeHandle();
    }
}

TEST_F(DeviceExchange, VerbosityOneDumpsOnlyAndZeroIsSilent) {
    Bytes reply = iccMessage(6, 0, Bytes(12, 1));
    FakeDevice device({answer(reply), answer(reply)});
    openOn(device);
    uint8_t response[2048];
    uint32_t respSize = sizeof(response);
    TraceCapture trace;
    ASSERT_EQ(exchange(iccMessage(6, 0), response, &respSize), IccLibSuccess);
    EXPECT_EQ(trace.text(), "");
    IccSetVerboseLevel(1);
    respSize = sizeof(response);
    ASSERT_EQ(exchange(iccMessage(6, 0), response, &respSize), IccLibSuccess);
    EXPECT_EQ(trace.text(),
              "Func: HeciSendAndReceiveWin() is going to send [20] bytes of request:\n\n" +
                  toHex(iccMessage(6, 0)) + "\n\n" +
                  "Func: HeciSendAndReceiveWin() received [32] bytes of response:\n\n" +
                  toHex(reply) + "\n\n");
}

TEST_F(DeviceExchange, NullResponseSendsWithoutPostingRead) {
    FakeDevice device({silence()});
    openOn(device);
    IccSetVerboseLevel(2);
    TraceCapture trace;
    Faults faults;
    uint32_t respSize = 77, reqSize = 0;
    ASSERT_EQ(exchange(iccMessage(3, 0, Bytes(12, 0)), nullptr, &respSize, 2000, &reqSize),
              IccLibSuccess);
    EXPECT_EQ(reqSize, 32u);
    EXPECT_EQ(respSize, 77u);
    EXPECT_EQ(faults.count("ReadFile"), 0);
    EXPECT_EQ(faults.count("CreateEventA"), 1) << "no read event";
    EXPECT_EQ(trace.text().find("Installing rx buffer"), std::string::npos);
    EXPECT_TRUE(device.waitForRequests(1));
    expectNothingLeft(faults);
}

TEST_F(DeviceExchange, ResponseSizeAgainstCapacity) {
    struct Case {
        size_t message;
        uint32_t capacity;
        IccLibStatus expected;
    } cases[] = {{24, 24, IccLibSuccess}, {25, 24, IccLibInvalidResponseSize},
                 {4096, 2048, IccLibInvalidResponseSize}, {0, 0, IccLibSuccess},
                 {9, 8, IccLibInvalidResponseSize}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Bytes message(c.message, 0x5A);
        FakeDevice device({answer(message)});
        openOn(device);
        TraceCapture trace;
        std::vector<uint8_t> response(c.capacity + 4, 0xEE);
        uint32_t respSize = c.capacity;
        ASSERT_EQ(exchange(iccMessage(4, 0), response.data(), &respSize), c.expected);
        if (c.expected == IccLibSuccess) {
            EXPECT_EQ(respSize, c.message);
            EXPECT_EQ(trace.text(), "");
        } else {
            EXPECT_EQ(respSize, c.capacity);
            EXPECT_EQ(response[0], 0xEE) << "the caller's buffer is untouched";
            EXPECT_EQ(trace.text(), "HeciSendAndReceive invalid response len error\n");
        }
        icc::sys::defaultCalls().CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }
}

// A message longer than the receive buffer (4096 bytes) is taken off the
// channel whole by the read that reports it too long, so the channel stays in
// step: the answer is refused as too long for the caller, as a shorter
// oversized one is, and the next exchange works.
TEST_F(DeviceExchange, AnswerLongerThanTheReceiveBufferIsASizeFault) {
    struct Case {
        size_t message;
        uint32_t capacity;
    } cases[] = {{3000, 2048}, {4096, 2048}, {4097, 2048}, {5000, 2048}, {4097, 8192},
                 {70000, 8192}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        SCOPED_TRACE(c.capacity);
        Bytes next = iccMessage(6, 0, Bytes(12, 0x22));
        FakeDevice device({answer(Bytes(c.message, 0x5A)), answer(next)});
        openOn(device);
        IccSetVerboseLevel(2);
        TraceCapture trace;
        Faults faults;
        std::vector<uint8_t> response(c.capacity + 4, 0xEE);
        uint32_t respSize = c.capacity;
        ASSERT_EQ(exchange(iccMessage(4, 0), response.data(), &respSize), IccLibInvalidResponseSize)
            << trace.text();
        EXPECT_EQ(respSize, c.capacity);
        EXPECT_EQ(response[0], 0xEE) << "the caller's buffer is untouched";
        std::string text = trace.text();
        EXPECT_NE(text.find("HeciSendAndReceive invalid response len error\n"), std::string::npos)
            << text;
        EXPECT_EQ(text.find("Failed to get recv overlapped results"), std::string::npos) << text;
        expectNothingLeft(faults);
        // In step: the next answer is the next request's.
        IccSetVerboseLevel(0);
        respSize = c.capacity;
        ASSERT_EQ(exchange(iccMessage(6, 0), response.data(), &respSize), IccLibSuccess);
        EXPECT_EQ(Bytes(response.data(), response.data() + respSize), next);
        closeHandle();
    }
}

// A stale message longer than the receive buffer is discarded as any other
// stale message is: traced with the bytes the buffer holds, the read posted
// again, and the device's answer taken. Where the channel keeps the rest of
// the message (a Windows pipe), the rest is discarded piece by piece.
TEST_F(DeviceExchange, StaleMessageLongerThanTheReceiveBufferIsDiscarded) {
    // A pushed message must fit the test pipe's buffer on Windows (64 KiB).
    std::vector<size_t> sizes{4097, 5000, 60000};
#if !defined(_WIN32)
    sizes.push_back(70000);
#endif
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        Bytes reply = iccMessage(4, 0, hex("03 f5 a7 00"));
        FakeDevice device([&](const Bytes&) { return answer(reply); });
        openOn(device);
        Bytes stale(size, 0x11);
        device.push(stale);
        device.push(iccMessage(4, 0, Bytes(4, 0x22)));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        IccSetVerboseLevel(2);
        TraceCapture trace;
        Faults faults;
        uint8_t response[2048];
        uint32_t respSize = sizeof(response);
        ASSERT_EQ(exchange(iccMessage(4, 0), response, &respSize, 2000), IccLibSuccess)
            << trace.text();
        EXPECT_EQ(Bytes(response, response + respSize), reply);
        std::string text = trace.text();
        EXPECT_NE(text.find("Func: HeciSendAndReceiveWin() discarded [4096] bytes of a stale "
                            "message:\n\n" +
                            toHex(Bytes(4096, 0x11)) + "\n\n"),
                  std::string::npos);
        EXPECT_NE(text.find("discarded [24] bytes"), std::string::npos) << "the one after it too";
        EXPECT_EQ(text.find("Failed to install rx buffer"), std::string::npos) << text;
#if defined(_WIN32)
        // The pipe keeps the rest of a long message: each 4096 bytes of it
        // is one more stale message.
        EXPECT_EQ(faults.count("ReadFile"), static_cast<int>(2 + (size + 4095) / 4096));
#else
        EXPECT_EQ(faults.count("ReadFile"), 3) << "the socket takes a long message whole";
#endif
        expectNothingLeft(faults);
        closeHandle();
    }
}

// A message already waiting when the exchange posts its read came before the
// request was written, so it cannot be the request's answer: it is traced,
// discarded, and the read posted again. Without one, the text is as ever.
TEST_F(DeviceExchange, StaleMessagesAreDiscardedBeforeTheRequestIsWritten) {
    for (int stale : {1, 3}) {
        SCOPED_TRACE(stale);
        Bytes reply = iccMessage(4, 0, hex("03 f5 a7 00"));
        FakeDevice device([&](const Bytes&) { return answer(reply); });
        openOn(device);
        std::vector<Bytes> old;
        for (int i = 0; i < stale; ++i) {
            old.push_back(iccMessage(4, 0, Bytes(static_cast<size_t>(4 + i), 0x11)));
            device.push(old.back());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (uint8_t level : {uint8_t(2), uint8_t(1)}) {
            SCOPED_TRACE(int(level));
            if (level == 1) {
                // Again with the same stale messages, traced at level 1.
                for (const Bytes& m : old) device.push(m);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            IccSetVerboseLevel(level);
            TraceCapture trace;
            Faults faults;
            uint8_t response[2048];
            uint32_t respSize = sizeof(response);
            Bytes request = iccMessage(4, 0);
            ASSERT_EQ(exchange(request, response, &respSize, 2000), IccLibSuccess)
                << trace.text();
            EXPECT_EQ(Bytes(response, response + respSize), reply);
            std::string discarded, steps;
            for (const Bytes& m : old) {
                std::string dump = "Func: HeciSendAndReceiveWin() discarded [" +
                                   std::to_string(m.size()) + "] bytes of a stale message:\n\n" +
                                   toHex(m) + "\n\n";
                char count[16];
                std::snprintf(count, sizeof(count), "%zX", m.size());
                discarded += dump;
                steps += step("ReadFile returned TRUE") + value("Discarded stale message", count) +
                         dump;
            }
            std::string requestDump =
                "Func: HeciSendAndReceiveWin() is going to send [20] bytes of request:\n\n" +
                toHex(request) + "\n\n";
            std::string responseDump =
                "Func: HeciSendAndReceiveWin() received [24] bytes of response:\n\n" +
                toHex(reply) + "\n\n";
            if (level == 1) {
                EXPECT_EQ(trace.text(), requestDump + discarded + responseDump);
            } else {
                EXPECT_EQ(trace.text(),
                          requestDump + step("Installing rx buffer") + steps +
                              step("ReadFile returned FALSE") + step("Sending message") +
                              step("Waiting for send to complete") + step("Getting sent results") +
                              value("Sent bytes", "14") + step("Waiting for recv to complete") +
                              step("Getting recv results") + value("Received bytes", "18") +
                              responseDump);
            }
            EXPECT_EQ(faults.count("ReadFile"), stale + 1);
            expectNothingLeft(faults);
        }
        closeHandle();
    }
}

BOOL ICC_WINAPI floodingRead(HANDLE, LPVOID buffer, DWORD, LPDWORD read, LPOVERLAPPED ovl) {
    std::memset(buffer, 0x33, 24);
    *read = 24;
    ovl->Internal = 0;
    ovl->InternalHigh = 24;
    return TRUE;
}

// A device that always has a message waiting cannot hold the exchange: the
// discarding ends once the limit has passed, before anything is written.
TEST_F(DeviceExchange, FloodOfStaleMessagesEndsWithinTheLimit) {
    FakeDevice device({silence()});
    openOn(device);
    Faults faults;
    calls().ReadFile = floodingRead;
    IccSetVerboseLevel(2);
    TraceCapture trace;
    uint8_t response[64];
    std::memset(response, 0xEE, sizeof(response));
    uint32_t respSize = sizeof(response), reqSize = 0;
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(exchange(iccMessage(4, 0), response, &respSize, 100, &reqSize), IccLibError);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(100));
    EXPECT_LT(elapsed, std::chrono::milliseconds(1100)) << "the limit plus a generous slack";
    EXPECT_EQ(reqSize, 20u) << "nothing was written";
    EXPECT_EQ(faults.count("WriteFile"), 0);
    EXPECT_EQ(respSize, sizeof(response));
    EXPECT_EQ(response[0], 0xEE);
    std::string text = trace.text();
    EXPECT_NE(text.find(value("Failed to install rx buffer", "79")), std::string::npos) << text;
    expectNothingLeft(faults);
}

TEST_F(DeviceExchange, SilentDeviceTimesOutAndLeavesNothingBehind) {
    for (uint32_t timeout : {0u, 100u}) {
        SCOPED_TRACE(timeout);
        FakeDevice device({silence()});
        openOn(device);
        IccSetVerboseLevel(2);
        TraceCapture trace;
        Faults faults;
        uint8_t response[64];
        std::memset(response, 0xEE, sizeof(response));
        uint32_t respSize = sizeof(response), reqSize = 0;
        auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(exchange(iccMessage(4, 0), response, &respSize, timeout, &reqSize),
                  IccLibReceiveError);
        auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_GE(elapsed, std::chrono::milliseconds(timeout) - std::chrono::milliseconds(5));
        EXPECT_EQ(reqSize, 20u);
        EXPECT_EQ(respSize, sizeof(response));
        EXPECT_EQ(response[0], 0xEE);
        EXPECT_NE(trace.text().find(value("Failed to wait for recv to complete", "102")),
                  std::string::npos)
            << "WAIT_TIMEOUT, not the code an earlier call left: " << trace.text();
        EXPECT_EQ(faults.count("CancelIoEx"), 1) << "the posted read is cancelled";
        expectNothingLeft(faults);
        icc::sys::defaultCalls().CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }
}

// A wait that times out sets no error code; whatever an earlier call left
// (posting the read, a host sink's own calls) is no part of the failure. The
// line names WAIT_TIMEOUT.
std::atomic<int> timedOutWait{0};
std::atomic<int> waitsSeen{0};
decltype(Calls::WaitForSingleObject) wrappedWait = nullptr;

DWORD ICC_WINAPI waitThatTimesOut(HANDLE event, DWORD timeoutMs) {
    if (++waitsSeen == timedOutWait) {
        defaultCalls().SetLastError(ERROR_ACCESS_DENIED);  // an unrelated code
        return WAIT_TIMEOUT;
    }
    return wrappedWait(event, timeoutMs);
}

TEST_F(DeviceExchange, WaitThatTimesOutTracesWaitTimeout) {
    struct Case {
        int wait;
        IccLibStatus expected;
        const char* line;
    } cases[] = {{1, IccLibSendError, "Failed to wait for send to complete"},
                 {2, IccLibReceiveError, "Failed to wait for recv to complete"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        FakeDevice device([](const Bytes& r) { return answer(r, 20); });
        openOn(device);
        IccSetVerboseLevel(2);
        TraceCapture trace;
        Faults faults;
        timedOutWait = c.wait;
        waitsSeen = 0;
        wrappedWait = calls().WaitForSingleObject;  // the counting wrapper
        calls().WaitForSingleObject = waitThatTimesOut;
        uint8_t response[64];
        uint32_t respSize = sizeof(response);
        EXPECT_EQ(exchange(iccMessage(4, 0), response, &respSize, 200), c.expected);
        EXPECT_NE(trace.text().find(value(c.line, "102")), std::string::npos) << trace.text();
        EXPECT_EQ(trace.text().find(value(c.line, "5")), std::string::npos) << trace.text();
        calls().WaitForSingleObject = wrappedWait;
        expectNothingLeft(faults);
        closeHandle();
    }
}

// The driver may read a request until its write completes, which after a
// failed cancel can be after the exchange has returned: it is only ever
// given the library's own copy. A request longer than that copy (4096 bytes)
// is refused before anything is posted.
const void* writtenFrom = nullptr;
decltype(Calls::WriteFile) wrappedWrite = nullptr;

BOOL ICC_WINAPI recordingWrite(HANDLE h, LPCVOID buffer, DWORD n, LPDWORD written,
                               LPOVERLAPPED ovl) {
    writtenFrom = buffer;
    return wrappedWrite(h, buffer, n, written, ovl);
}

TEST_F(DeviceExchange, RequestIsWrittenFromTheLibrarysCopyAndALongerOneRefused) {
    struct Case {
        size_t size;
        IccLibStatus expected;
    } cases[] = {{20, IccLibSuccess}, {4096, IccLibSuccess}, {4097, IccLibBufferTooSmall},
                 {10000, IccLibBufferTooSmall}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        FakeDevice device([](const Bytes&) { return answer(iccMessage(4, 0)); });
        openOn(device);
        IccSetVerboseLevel(2);
        TraceCapture trace;
        Faults faults;
        writtenFrom = nullptr;
        wrappedWrite = calls().WriteFile;
        calls().WriteFile = recordingWrite;
        Bytes request(c.size, 0x42);
        uint8_t response[64];
        std::memset(response, 0xEE, sizeof(response));
        uint32_t respSize = sizeof(response), reqSize = 0;
        for (BOOLEAN viaDispatch : {BOOLEAN{0}, BOOLEAN{1}}) {
            SCOPED_TRACE(int(viaDispatch));
            respSize = sizeof(response);
            ASSERT_EQ(exchange(request, response, &respSize, 2000, &reqSize, viaDispatch),
                      c.expected);
            if (c.expected == IccLibSuccess) {
                EXPECT_NE(writtenFrom, nullptr);
                EXPECT_NE(writtenFrom, static_cast<const void*>(request.data()))
                    << "written from the caller's memory";
                EXPECT_EQ(reqSize, c.size);
                ASSERT_TRUE(device.waitForRequests(viaDispatch + 1u));
                EXPECT_EQ(device.requests().back(), request);
            } else {
                EXPECT_EQ(writtenFrom, nullptr) << "nothing written";
                EXPECT_EQ(faults.count("ReadFile"), 0) << "nothing posted";
                EXPECT_EQ(reqSize, c.size) << "reqSize as the caller set it";
                EXPECT_EQ(respSize, sizeof(response));
                EXPECT_EQ(response[0], 0xEE);
                char line[64];
                std::snprintf(line, sizeof(line), "%zX", c.size);
                EXPECT_NE(trace.text().find(value("Request longer than the tx buffer", line)),
                          std::string::npos)
                    << trace.text();
            }
        }
        calls().WriteFile = wrappedWrite;
        expectNothingLeft(faults);
        closeHandle();
    }
}

// A driver that writes fewer bytes than it was asked to: the caller learns
// how many went out through reqSize, whether an answer is awaited or not.
BOOL ICC_WINAPI shortWrite(HANDLE h, LPCVOID buffer, DWORD n, LPDWORD written, LPOVERLAPPED ovl) {
    return wrappedWrite(h, buffer, n > 5 ? n - 5 : n, written, ovl);
}

TEST_F(DeviceExchange, ShortWriteIsReportedInReqSize) {
    for (bool awaitAnswer : {true, false}) {
        SCOPED_TRACE(awaitAnswer);
        FakeDevice device([](const Bytes& r) { return answer(r); });
        openOn(device);
        Faults faults;
        wrappedWrite = calls().WriteFile;
        calls().WriteFile = shortWrite;
        Bytes request = iccMessage(4, 0, Bytes(12, 0x33));
        uint8_t response[64];
        uint32_t respSize = sizeof(response), reqSize = 0;
        for (BOOLEAN viaDispatch : {BOOLEAN{0}, BOOLEAN{1}}) {
            SCOPED_TRACE(int(viaDispatch));
            respSize = sizeof(response);
            ASSERT_EQ(exchange(request, awaitAnswer ? response : nullptr, &respSize, 2000,
                               &reqSize, viaDispatch),
                      IccLibSuccess);
            EXPECT_EQ(reqSize, 27u) << "the bytes the driver wrote";
            ASSERT_TRUE(device.waitForRequests(viaDispatch + 1u));
            Bytes cut(request.begin(), request.begin() + 27);
            EXPECT_EQ(device.requests().back(), cut);
            if (awaitAnswer) {
                EXPECT_EQ(Bytes(response, response + respSize), cut);
            } else {
                EXPECT_EQ(respSize, sizeof(response)) << "not touched when sending only";
            }
        }
        calls().WriteFile = wrappedWrite;
        expectNothingLeft(faults);
        closeHandle();
    }
}

// The limit of discarding: an answer that comes late, after the next
// request was written, cannot be told from that request's answer, since only
// their order ties them. The exchange after a failure takes it; the one after
// that discards the answer it was owed. Hence the rule for callers: after a
// send or receive failure, close the channel and open a new one.
TEST_F(DeviceExchange, AnswerAfterTheNextRequestIsTakenForItsAnswer) {
    Bytes first = iccMessage(4, 0, Bytes(4, 0x11));
    Bytes second = iccMessage(6, 0, Bytes(12, 0x22));
    Bytes third = iccMessage(9, 0, Bytes(8, 0x33));
    FakeDevice device({answer(first, 300), answer(second), answer(third)});
    openOn(device);
    uint8_t response[64];
    uint32_t respSize = sizeof(response);
    ASSERT_EQ(exchange(iccMessage(4, 0), response, &respSize, 50), IccLibReceiveError);
    // Written before the late answer comes: that answer is taken for its own.
    respSize = sizeof(response);
    ASSERT_EQ(exchange(iccMessage(6, 0), response, &respSize, 2000), IccLibSuccess);
    EXPECT_EQ(Bytes(response, response + respSize), first);
    ASSERT_TRUE(device.waitForRequests(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The answer to the second request is waiting by now: discarded.
    respSize = sizeof(response);
    IccSetVerboseLevel(1);
    TraceCapture trace;
    ASSERT_EQ(exchange(iccMessage(9, 0), response, &respSize, 2000), IccLibSuccess);
    EXPECT_EQ(Bytes(response, response + respSize), third);
    EXPECT_NE(trace.text().find("discarded [32] bytes"), std::string::npos) << trace.text();
}

// An answer that comes after its exchange gave up, and before the next
// request is written, never reaches the next caller.
TEST_F(DeviceExchange, LateAnswerIsDiscardedByTheNextExchange) {
    Bytes late = iccMessage(4, 0, Bytes(4, 0x11));
    Bytes right = iccMessage(6, 0, Bytes(12, 0x22));
    FakeDevice device({answer(late, 300), answer(right)});
    openOn(device);
    uint8_t response[64];
    uint32_t respSize = sizeof(response);
    ASSERT_EQ(exchange(iccMessage(4, 0), response, &respSize, 50), IccLibReceiveError);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    respSize = sizeof(response);
    Faults faults;
    ASSERT_EQ(exchange(iccMessage(6, 0), response, &respSize, 1000), IccLibSuccess);
    EXPECT_EQ(Bytes(response, response + respSize), right);
    expectNothingLeft(faults);
}

struct FaultCase {
    const char* name;
    const char* call;
    int nth;
    uint32_t error;
    IccLibStatus expected;
    const char* line;  // failure line at verbosity 2
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class DeviceExchangeFault : public DeviceExchange, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(DeviceExchangeFault, FailsWithItsStatusAndLine) {
    const FaultCase& c = GetParam();
    for (uint32_t writeError : kTraceWriteResults) {
        SCOPED_TRACE(writeError);
        FakeDevice device([](const Bytes& r) { return answer(r, 20); });
        openOn(device);
        IccSetVerboseLevel(2);
        TraceCapture trace(writeError);
        Faults faults;
        faults.fail(c.call, c.nth, c.error);
        uint8_t response[64];
        std::memset(response, 0xEE, sizeof(response));
        uint32_t respSize = sizeof(response), reqSize = 0;
        ASSERT_EQ(exchange(iccMessage(4, 0), response, &respSize, 2000, &reqSize), c.expected);
        EXPECT_EQ(respSize, sizeof(response));
        EXPECT_EQ(response[0], 0xEE);
        char code[16];
        std::snprintf(code, sizeof(code), "%X", c.error);
        std::string text = trace.text();
        EXPECT_NE(text.find(value(c.line, code)), std::string::npos) << text;
        EXPECT_EQ(text.find("received ["), std::string::npos) << "no response dump";
        expectNothingLeft(faults);
        if (std::string(c.call) == "CreateEventA" && c.nth == 1) {
            EXPECT_EQ(faults.count("ReadFile"), 0) << "no read posted without its event";
        }
        if (std::string(c.call) == "CreateEventA" && c.nth == 2) {
            EXPECT_EQ(faults.count("WriteFile"), 0) << "no write posted without its event";
        }

        // The channel still works: whatever was posted was ended.
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        respSize = sizeof(response);
        IccSetVerboseLevel(0);
        IccLibStatus again = exchange(iccMessage(9, 0), response, &respSize, 2000);
        EXPECT_EQ(again, IccLibSuccess);
        closeHandle();
    }
}

// The wrapped calls, in the order a full exchange makes them: CreateEventA
// (read), ReadFile, CreateEventA (write), WriteFile, WaitForSingleObject
// (write), GetOverlappedResult (write), WaitForSingleObject (read),
// GetOverlappedResult (read).
INSTANTIATE_TEST_SUITE_P(
    Rows, DeviceExchangeFault,
    ::testing::Values(
        FaultCase{"post_read", "ReadFile", 1, 0x1F, IccLibError, "Failed to install rx buffer"},
        FaultCase{"read_event", "CreateEventA", 1, 8, IccLibError, "Failed to install rx buffer"},
        FaultCase{"post_write", "WriteFile", 1, 0x1F, IccLibSendError, "Failed to install tx buffer"},
        FaultCase{"write_event", "CreateEventA", 2, 8, IccLibSendError, "Failed to install tx buffer"},
        FaultCase{"wait_write", "WaitForSingleObject", 1, 6, IccLibSendError,
                  "Failed to wait for send to complete"},
        FaultCase{"write_result", "GetOverlappedResult", 1, 0x37, IccLibSendError,
                  "Failed to get send overlapped results"},
        FaultCase{"wait_read", "WaitForSingleObject", 2, 6, IccLibReceiveError,
                  "Failed to wait for recv to complete"},
        FaultCase{"read_result", "GetOverlappedResult", 2, 0x37, IccLibReceiveError,
                  "Failed to get recv overlapped results"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceExchange, ManyExchangesLeaveNothingBehind) {
    FakeDevice device([](const Bytes& r) { return answer(r); });
    openOn(device);
    Faults faults;
    uint8_t response[2048];
    for (int i = 0; i < 300; ++i) {
        Bytes request = iccMessage(4, 0, Bytes(static_cast<size_t>(i % 40), static_cast<uint8_t>(i)));
        uint32_t respSize = sizeof(response);
        ASSERT_EQ(exchange(request, response, &respSize), IccLibSuccess) << i;
        ASSERT_EQ(Bytes(response, response + respSize), request) << i;
    }
    EXPECT_EQ(faults.count("CreateEventA"), 600);
    expectNothingLeft(faults);
}

// A driver that reports more bytes than the receive buffer holds: the count
// is refused, and nothing is copied from beyond the buffer.
BOOL ICC_WINAPI overstatedResult(HANDLE h, LPOVERLAPPED ovl, LPDWORD transferred, BOOL wait) {
    BOOL ok = defaultCalls().GetOverlappedResult(h, ovl, transferred, wait);
    if (ok && *transferred > 20) *transferred = 4097;
    return ok;
}

TEST_F(DeviceExchange, ByteCountBeyondTheReceiveBufferIsRefused) {
    FakeDevice device({answer(iccMessage(4, 0, Bytes(40, 1)))});
    openOn(device);
    calls().GetOverlappedResult = overstatedResult;
    TraceCapture trace;
    std::vector<uint8_t> response(8192, 0xEE);
    uint32_t respSize = static_cast<uint32_t>(response.size());
    ASSERT_EQ(exchange(iccMessage(4, 0), response.data(), &respSize), IccLibInvalidResponseSize);
    EXPECT_EQ(respSize, 8192u);
    EXPECT_EQ(response[0], 0xEE);
    EXPECT_EQ(trace.text(), "HeciSendAndReceive invalid response len error\n");
}

// A release of an event that fails is tried once more; one that keeps
// failing is reported at level 2 and does not change the outcome.
TEST_F(DeviceExchange, FailedEventReleaseIsRetriedThenReported) {
    struct Case {
        int times;  // failing CloseHandle calls from the first on
        int lines;  // "Failed to release event" lines
        int left;   // events left open
    } cases[] = {{1, 0, 0}, {2, 1, 1}, {-1, 2, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.times);
        Bytes reply = iccMessage(4, 0, Bytes(4, 7));
        FakeDevice device({answer(reply)});
        openOn(device);
        IccSetVerboseLevel(2);
        TraceCapture trace;
        Faults faults;
        faults.fail("CloseHandle", 1, ERROR_INVALID_HANDLE, c.times);
        uint8_t response[64];
        uint32_t respSize = sizeof(response);
        ASSERT_EQ(exchange(iccMessage(4, 0), response, &respSize), IccLibSuccess);
        EXPECT_EQ(Bytes(response, response + respSize), reply);
        std::string text = trace.text();
        size_t lines = 0;
        for (size_t at = text.find("Failed to release event [0x6]"); at != std::string::npos;
             at = text.find("Failed to release event [0x6]", at + 1))
            ++lines;
        EXPECT_EQ(lines, static_cast<size_t>(c.lines)) << text;
        EXPECT_EQ(faults.liveEvents(), c.left);
        faults.closeLiveEvents();
        closeHandle();
    }
}

// A cancel that fails leaves the operation under way. The exchange waits a
// bounded time for it; if it completes, nothing is left, and if it does not,
// the exchange still returns its failure and keeps the buffers and events for
// the operation until the channel is closed.
BOOL ICC_WINAPI cancelThatFails(HANDLE, LPOVERLAPPED) {
    defaultCalls().SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}

TEST_F(DeviceExchange, FailedCancelNeverHangsNorFreesWhatTheDriverUses) {
    struct Case {
        const char* name;
        Reply reply;
        bool left;
    } cases[] = {{"answer after the cancel", answer(iccMessage(4, 0), 200), false},
                 {"no answer", silence(), true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDevice device({c.reply});
        openOn(device);
        IccSetVerboseLevel(2);
        TraceCapture trace;
        Faults faults;
        calls().CancelIoEx = cancelThatFails;
        uint8_t response[64];
        std::memset(response, 0xEE, sizeof(response));
        uint32_t respSize = sizeof(response);
        auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(exchange(iccMessage(4, 0), response, &respSize, 50), IccLibReceiveError);
        auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_LT(elapsed, std::chrono::milliseconds(50 + 1000 + 1000)) << "bounded";
        EXPECT_EQ(respSize, sizeof(response));
        EXPECT_EQ(response[0], 0xEE);
        std::string text = trace.text();
        EXPECT_NE(text.find(std::string(kPrefix) + "Failed to wait for recv to complete [0x"),
                  std::string::npos)
            << text;
        bool reported = text.find(value("Operation still under way after cancel", "6")) !=
                        std::string::npos;
        EXPECT_EQ(reported, c.left) << text;
        EXPECT_EQ(icc::exchangesLeftUnderWay(), c.left ? 1 : 0);
        EXPECT_EQ(faults.liveEvents(), c.left ? 2 : 0);
        // Closing the channel ends the operation and frees what it kept.
        ASSERT_EQ(HeciChannelClose(handle_), IccLibSuccess);
        handle_ = INVALID_HANDLE_VALUE;
        for (int i = 0; i < 100 && icc::exchangesLeftUnderWay() > 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            icc::reclaimExchanges();
        }
        EXPECT_EQ(icc::exchangesLeftUnderWay(), 0);
        expectNothingLeft(faults);
    }
}

// A slot left to an operation is reclaimed by looking at that operation's own
// record, never by a call on its handle: an exchange on another channel (on
// another thread, perhaps while the left channel's owner uses it) makes no
// call for it, and a message waiting on the left channel stays there for its
// owner.
TEST_F(DeviceExchange, ReclaimTouchesNothingButTheLeftOperation) {
    FakeDevice left(script({silence(), answer(iccMessage(6, 0, Bytes(4, 0x66)))}), "left");
    HANDLE leftHandle = left.open(true);
    ASSERT_NE(leftHandle, INVALID_HANDLE_VALUE);
    FakeDevice other([](const Bytes& r) { return answer(r); }, "other");
    openOn(other);
    auto cancel = calls().CancelIoEx;
    calls().CancelIoEx = cancelThatFails;
    Bytes request = iccMessage(4, 0);
    uint32_t reqSize = static_cast<uint32_t>(request.size());
    uint8_t response[64];
    uint32_t respSize = sizeof(response);
    ASSERT_EQ(HeciSendAndReceiveWin(leftHandle, 20, request.data(), &reqSize, response, &respSize),
              IccLibReceiveError);
    calls().CancelIoEx = cancel;
    ASSERT_EQ(icc::exchangesLeftUnderWay(), 1);
    // A message comes for the left channel's owner.
    Bytes unasked = iccMessage(4, 0, Bytes(4, 0x44));
    left.push(unasked);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        Faults faults;
        respSize = sizeof(response);
        ASSERT_EQ(exchange(iccMessage(9, 0), response, &respSize), IccLibSuccess);
        EXPECT_EQ(faults.count("WaitForSingleObject"), 2) << "the exchange's own two waits";
        EXPECT_EQ(faults.count("GetOverlappedResult"), 2);
#if defined(_WIN32)
        // The system completed the left read with the message: its record
        // says so, and the slot came free with no call on its handle.
        EXPECT_EQ(icc::exchangesLeftUnderWay(), 0);
#else
        // Nothing drives the left handle's socket but its owner's calls.
        EXPECT_EQ(icc::exchangesLeftUnderWay(), 1) << "its read is still under way";
#endif
    }
    // The owner's next exchange finds the message it was sent, discards it as
    // stale, and takes the answer to its request.
    IccSetVerboseLevel(1);
    TraceCapture trace;
    reqSize = static_cast<uint32_t>(request.size());
    respSize = sizeof(response);
    ASSERT_EQ(HeciSendAndReceiveWin(leftHandle, 2000, iccMessage(6, 0).data(), &reqSize, response,
                                    &respSize),
              IccLibSuccess);
    EXPECT_EQ(Bytes(response, response + respSize), iccMessage(6, 0, Bytes(4, 0x66)));
#if !defined(_WIN32)
    EXPECT_NE(trace.text().find("discarded [24] bytes"), std::string::npos) << trace.text();
#endif
    // Closing the channel ends the left read; the next reclaim frees its slot.
    ASSERT_EQ(HeciChannelClose(leftHandle), IccLibSuccess);
    for (int i = 0; i < 100 && icc::exchangesLeftUnderWay() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        icc::reclaimExchanges();
    }
    EXPECT_EQ(icc::exchangesLeftUnderWay(), 0);
}

// As many exchanges at once as the library has room for: one more fails at
// once, before it posts anything, and the room comes back when they end.
std::atomic<int> postedReads{0};

BOOL ICC_WINAPI countingRead(HANDLE h, LPVOID b, DWORD n, LPDWORD r, LPOVERLAPPED o) {
    ++postedReads;
    return defaultCalls().ReadFile(h, b, n, r, o);
}

TEST_F(DeviceExchange, OneExchangeTooManyFailsAtOnce) {
    constexpr int kAtOnce = 32;
    std::vector<std::unique_ptr<FakeDevice>> devices;
    std::vector<HANDLE> handles;
    for (int i = 0; i < kAtOnce + 1; ++i) {
        devices.push_back(std::make_unique<FakeDevice>(script({silence()}),
                                                       "busy" + std::to_string(i)));
        handles.push_back(devices.back()->open(true));
        ASSERT_NE(handles.back(), INVALID_HANDLE_VALUE);
    }
    postedReads = 0;
    calls().ReadFile = countingRead;
    // Set before the threads start: they trace too, into the same capture.
    IccSetVerboseLevel(2);
    TraceCapture trace;
    std::vector<std::thread> threads;
    std::vector<IccLibStatus> results(kAtOnce, 0);
    for (int i = 0; i < kAtOnce; ++i) {
        threads.emplace_back([&, i] {
            Bytes request = iccMessage(4, 0);
            uint32_t reqSize = static_cast<uint32_t>(request.size());
            uint8_t response[64];
            uint32_t respSize = sizeof(response);
            results[i] = HeciSendAndReceiveWin(handles[i], 1500, request.data(), &reqSize,
                                               response, &respSize);
        });
    }
    for (int i = 0; i < 400 && postedReads < kAtOnce; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(postedReads, kAtOnce);

    uint8_t response[64];
    std::memset(response, 0xEE, sizeof(response));
    uint32_t respSize = sizeof(response), reqSize = 0;
    handle_ = handles[kAtOnce];
    EXPECT_EQ(exchange(iccMessage(4, 0), response, &respSize, 1500, &reqSize), IccLibError);
    EXPECT_EQ(postedReads, kAtOnce) << "nothing posted";
    EXPECT_EQ(reqSize, 20u);
    EXPECT_EQ(respSize, sizeof(response));
    EXPECT_NE(trace.text().find(value("Failed to install rx buffer", "8")), std::string::npos)
        << trace.text();
    // Sending only, there is no read to post: the write is what fails.
    uint32_t untouched = 77;
    EXPECT_EQ(exchange(iccMessage(4, 0), nullptr, &untouched, 1500, &reqSize), IccLibSendError);
    EXPECT_EQ(postedReads, kAtOnce);
    EXPECT_EQ(reqSize, 20u);
    EXPECT_EQ(untouched, 77u);
    EXPECT_NE(trace.text().find(value("Failed to install tx buffer", "8")), std::string::npos)
        << trace.text();
    for (auto& t : threads) t.join();
    for (IccLibStatus st : results) EXPECT_EQ(st, IccLibReceiveError);
    respSize = sizeof(response);
    EXPECT_EQ(exchange(iccMessage(4, 0), response, &respSize, 10), IccLibReceiveError)
        << "room again";
    for (int i = 0; i < kAtOnce; ++i) defaultCalls().CloseHandle(handles[i]);
}

}  // namespace
