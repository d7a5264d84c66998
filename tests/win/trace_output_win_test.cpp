// The device exchange on real overlapped I/O while the trace cannot be
// written: standard output is a pipe whose reader has gone (as with
// `tool | head` once head has quit), so every trace line's WriteFile fails
// and leaves its own error code behind.
#include <gtest/gtest.h>

#include <windows.h>

#include "faults.h"
#include "peer.h"
#include "support.h"

using namespace icctest;

namespace {

// Points the process's standard output handle at the write end of a pipe
// whose read end is closed, for as long as it lives.
class BrokenStandardOutput {
public:
    BrokenStandardOutput() {
        HANDLE readEnd = nullptr;
        ok_ = ::CreatePipe(&readEnd, &writeEnd_, nullptr, 0) != 0;
        if (!ok_) return;
        ::CloseHandle(readEnd);
        saved_ = ::GetStdHandle(STD_OUTPUT_HANDLE);
        ::SetStdHandle(STD_OUTPUT_HANDLE, writeEnd_);
    }
    ~BrokenStandardOutput() { restore(); }
    void restore() {
        if (!ok_) return;
        ::SetStdHandle(STD_OUTPUT_HANDLE, saved_);
        ::CloseHandle(writeEnd_);
        ok_ = false;
    }
    bool ok() const { return ok_; }
    // The error code that a write to it gives.
    DWORD writeError() const {
        DWORD written = 0;
        ::SetLastError(0);
        return ::WriteFile(writeEnd_, "x", 1, &written, nullptr) ? 0 : ::GetLastError();
    }

private:
    bool ok_ = false;
    HANDLE writeEnd_ = nullptr;
    HANDLE saved_ = nullptr;
};

TEST(WinTraceOutput, DeviceExchangeSucceedsWhileEveryTraceWriteFails) {
    SeamGuard guard;
    Bytes reply = iccMessage(4, 0, hex("03 f5 a7 00"));
    // Answers after a short delay, so that the read is still under way while
    // the step lines after posting it fail to print.
    FakeDevice device([&](const Bytes&) { return answer(reply, 50); });
    HANDLE handle = device.open(true);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);

    IccSetVerboseLevel(2);
    BrokenStandardOutput out;
    ASSERT_TRUE(out.ok());
    DWORD writeError = out.writeError();
    Faults observed;  // injects nothing; sees what is posted and completed
    uint8_t response[2048];
    IccLibStatus status[2];
    uint32_t respSize[2];
    for (int i = 0; i < 2; ++i) {
        Bytes request = iccMessage(4, 0);
        uint32_t reqSize = static_cast<uint32_t>(request.size());
        respSize[i] = sizeof(response);
        status[i] = HeciSendAndReceiveWin(handle, 2000, request.data(), &reqSize, response,
                                          &respSize[i]);
    }
    out.restore();

    EXPECT_NE(writeError, 0u) << "a write to the pipe fails";
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(status[i], IccLibSuccess) << i;
        EXPECT_EQ(respSize[i], reply.size()) << i;
    }
    EXPECT_EQ(Bytes(response, response + respSize[1]), reply);
    EXPECT_EQ(observed.pendingOperations(), 0) << "no operation outlived an exchange";
    EXPECT_EQ(observed.liveEvents(), 0);
    EXPECT_EQ(observed.count("ReadFile"), 2);
    EXPECT_TRUE(device.waitForRequests(2, 2000));
    ::CloseHandle(handle);
}

}  // namespace
