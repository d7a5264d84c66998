// The device path: HeciSendAndReceiveWin on a handle opened for overlapped
// I/O, against a fake device on a thread of its own.
#include <gtest/gtest.h>

#include <cstring>

#include <chrono>
#include <thread>

#include "faults.h"
#include "peer.h"
#include "sys.h"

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
#if !defined(_WIN32)
        auto counts = icc::sys::lnx::handleCounts();
        EXPECT_EQ(counts.events, 0);
        EXPECT_EQ(counts.pendingOperations, 0) << "no operation outlives the exchange";
#else
        // Nothing to cancel: no operation outlives the exchange.
        if (handle_ != INVALID_HANDLE_VALUE) {
            EXPECT_FALSE(::CancelIoEx(handle_, nullptr)) << "an operation outlived the exchange";
            EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
        }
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

TEST_F(DeviceExchange, ReadThatCompletesAtOnce) {
    FakeDevice device({silence()});
    openOn(device);
    Bytes early = iccMessage(4, 0, Bytes(4, 2));
    device.push(early);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    IccSetVerboseLevel(2);
    TraceCapture trace;
    uint8_t response[2048];
    uint32_t respSize = sizeof(response);
    // With the answer already waiting, even a limit of 0 ms is enough.
    ASSERT_EQ(exchange(iccMessage(4, 0), response, &respSize, 0), IccLibSuccess);
    EXPECT_EQ(Bytes(response, response + respSize), early);
    EXPECT_NE(trace.text().find(step("ReadFile returned TRUE")), std::string::npos);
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
        EXPECT_NE(trace.text().find(std::string(kPrefix) + "Failed to wait for recv to complete [0x"),
                  std::string::npos)
            << trace.text();
        EXPECT_EQ(faults.count("CancelIoEx"), 1) << "the posted read is cancelled";
        expectNothingLeft(faults);
        icc::sys::defaultCalls().CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }
}

// A late answer after a time-out stays on the channel for the next read: it
// does not land in the buffers of the exchange that gave up.
TEST_F(DeviceExchange, LateAnswerGoesToTheNextExchange) {
    Bytes late = iccMessage(4, 0, Bytes(4, 0x11));
    FakeDevice device({answer(late, 300), silence()});
    openOn(device);
    uint8_t response[64];
    uint32_t respSize = sizeof(response);
    ASSERT_EQ(exchange(iccMessage(4, 0), response, &respSize, 50), IccLibReceiveError);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    respSize = sizeof(response);
    ASSERT_EQ(exchange(iccMessage(6, 0), response, &respSize, 1000), IccLibSuccess);
    EXPECT_EQ(Bytes(response, response + respSize), late);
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

}  // namespace
