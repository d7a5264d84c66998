// The stub path: HeciChannelOpenStub and exchanges through HeciSendAndReceive
// against a peer serving the pipe.
#include <gtest/gtest.h>

#include <cstring>

#include "faults.h"
#include "peer.h"
#include "sys.h"

#if !defined(_WIN32)
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace icctest;

namespace {

// Runs the stub channel from open to close against a peer the test itself sets up, and checks
// status, sizes, bytes and trace text together. A test normally starts its peer first, because
// opening fails at once when nobody serves the pipe, then fills `handle_` through `open()` and
// sends each request through `exchange()`. `TearDown` closes whatever is left in `handle_`, so a
// test that closes it early must reset it. Failures come either from the peer's own behaviour,
// such as hanging up, or from `Faults`, which makes a chosen system call fail with a chosen error
// code.
class StubPipe : public ::testing::Test {
protected:
    void SetUp() override { privateRuntimeDir(); }
    void TearDown() override {
        if (handle_ != INVALID_HANDLE_VALUE) icc::sys::calls().CloseHandle(handle_);
    }
    void open() {
        ASSERT_EQ(HeciChannelOpenStub(&handle_), IccLibSuccess);
        ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
    }
    // The library takes the request size by address, so the value it leaves is copied out whatever
    // the status; the failure tests rely on this to tell how far a call got.
    IccLibStatus exchange(const Bytes& request, uint8_t* response, uint32_t* respSize,
                          uint32_t* reqSizeOut = nullptr, BOOLEAN useStub = 1) {
        uint32_t reqSize = static_cast<uint32_t>(request.size());
        IccLibStatus st =
            HeciSendAndReceive(useStub, handle_, 0, request.data(), &reqSize, response, respSize);
        if (reqSizeOut) *reqSizeOut = reqSize;
        return st;
    }

    SeamGuard guard_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

TEST_F(StubPipe, ExchangeCarriesExactBytesBothWays) {
    Bytes reply = iccMessage(4, 0, hex("03 f5 a7 00"));
    StubPeer peer({answer(reply)});
    TraceCapture trace;
    open();
    Bytes request = iccMessage(4, 0);
    uint8_t response[2048];
    // `reqSize` starts at 0, so the 20 checked below can only have come out of the call. The reply
    // is four body bytes longer than the bare request, hence 24.
    uint32_t respSize = sizeof(response), reqSize = 0;
    // Any non-zero useStub takes the stub path.
    ASSERT_EQ(exchange(request, response, &respSize, &reqSize, 0x80), IccLibSuccess);
    EXPECT_EQ(reqSize, 20u);
    ASSERT_EQ(respSize, 24u);
    EXPECT_EQ(Bytes(response, response + respSize), reply);
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(peer.requests()[0], request);
    EXPECT_EQ(trace.text(), "") << "a successful exchange prints nothing at verbosity 0";
}

TEST_F(StubPipe, DumpsAtVerbosityOneAndTwo) {
    // Each level gets its own peer, scripted for one answer, and its own handle. Both levels must
    // print exactly the same text.
    for (uint8_t level : {1, 2}) {
        StubPeer peer({answer(hex("00 8c 00 2a"))});
        open();
        IccSetVerboseLevel(level);
        TraceCapture trace;
        uint8_t response[8];
        uint32_t respSize = sizeof(response);
        ASSERT_EQ(exchange(hex("ff 0c 00 00"), response, &respSize), IccLibSuccess);
        // Each byte prints as two hex digits and a space, which is why a space stands before the
        // closing blank line.
        EXPECT_EQ(trace.text(),
                  "Func: HeciSendAndReceiveStub() is going to send [4] bytes of request:\n\n"
                  "ff 0c 00 00 \n\n"
                  "Func: HeciSendAndReceiveStub() received [4] bytes of response:\n\n"
                  "00 8c 00 2a \n\n");
        icc::sys::calls().CloseHandle(handle_);
        // Without the reset, `TearDown` would close the last handle a second time.
        handle_ = INVALID_HANDLE_VALUE;
    }
}

TEST_F(StubPipe, NullResponseOnlySends) {
    StubPeer peer({answer(iccMessage(3, 0))});
    open();
    // 1234 is a marker: with no response buffer, the size must come back untouched even though the
    // peer has an answer scripted.
    uint32_t respSize = 1234, reqSize = 0;
    ASSERT_EQ(exchange(iccMessage(3, 0, Bytes(12, 1)), nullptr, &respSize, &reqSize),
              IccLibSuccess);
    EXPECT_EQ(reqSize, 32u);
    EXPECT_EQ(respSize, 1234u);
    // A successful write does not show that the peer has taken the message yet, so the test waits
    // for it.
    EXPECT_TRUE(peer.waitForRequests(1));
}

struct SizeCase {
    const char* name;
    size_t message;
    uint32_t capacity;
    IccLibStatus expected;
};

class StubResponseSize : public StubPipe, public ::testing::WithParamInterface<SizeCase> {};

// Whatever the size of the answer, the whole message leaves the pipe, so the
// next exchange gets its own answer.
TEST_P(StubResponseSize, TakesWholeMessageAndStaysInStep) {
    const SizeCase& c = GetParam();
    Bytes big(c.message);
    // Values wrap at 256, so index 37 gives 259, stored as 3. As 7 is odd, any 256 successive
    // bytes all differ, and a small shift in the data shows up.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    Bytes next = iccMessage(6, 0, Bytes(12, 9));
    StubPeer peer({answer(big), answer(next)});
    open();
    TraceCapture trace;
    // The extra byte is a guard that must still read 0xEE afterwards. It also keeps the buffer
    // from being empty at capacity 0, so that case does not turn into the send-only call with a
    // null response.
    std::vector<uint8_t> response(c.capacity + 1, 0xEE);
    uint32_t respSize = c.capacity;
    ASSERT_EQ(exchange(iccMessage(4, 0), response.data(), &respSize), c.expected);
    if (c.expected == IccLibSuccess) {
        EXPECT_EQ(respSize, c.message);
        EXPECT_EQ(Bytes(response.begin(), response.begin() + respSize), big);
        EXPECT_EQ(trace.text(), "");
    } else {
        EXPECT_EQ(respSize, c.capacity) << "respSize keeps its value on entry";
        EXPECT_EQ(trace.text(), "HeciSendAndReceive invalid response len error\n");
    }
    EXPECT_EQ(response[c.capacity], 0xEE) << "nothing written past the capacity";
    uint8_t second[2048];
    uint32_t secondSize = sizeof(second);
    // Uses the same handle again. Had part of a 5000-byte answer stayed in the pipe after a
    // 2048-byte read, this exchange would return those leftovers instead of `next`.
    ASSERT_EQ(exchange(iccMessage(6, 0), second, &secondSize), IccLibSuccess);
    EXPECT_EQ(Bytes(second, second + secondSize), next);
}

// 4096 ends exactly on a multiple of the capacity, while 5000 is two full buffers plus 904 bytes.
// An empty message fits any capacity, even 0, so it succeeds. The names become test name suffixes
// and must stay unique.
INSTANTIATE_TEST_SUITE_P(
    Cases, StubResponseSize,
    ::testing::Values(SizeCase{"exact", 2048, 2048, IccLibSuccess},
                      SizeCase{"smaller", 24, 2048, IccLibSuccess},
                      SizeCase{"twice_capacity", 4096, 2048, IccLibInvalidResponseSize},
                      SizeCase{"uneven", 5000, 2048, IccLibInvalidResponseSize},
                      SizeCase{"one_over", 9, 8, IccLibInvalidResponseSize},
                      SizeCase{"zero_capacity", 20, 0, IccLibInvalidResponseSize},
                      SizeCase{"empty_message", 0, 2048, IccLibSuccess},
                      SizeCase{"empty_message_zero_capacity", 0, 0, IccLibSuccess}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StubPipe, FailedWriteAndFailedReadPrintTheirLines) {
    // The peer hangs up after taking the first request: that read fails; the
    // write of the next exchange finds nobody and fails.
    StubPeer peer({hangUp()});
    open();
    IccSetVerboseLevel(1);
    TraceCapture trace;
    uint8_t response[64];
    uint32_t respSize = sizeof(response), reqSize = 0;
    EXPECT_EQ(exchange(iccMessage(4, 0), response, &respSize, &reqSize), IccLibReceiveError);
    EXPECT_EQ(reqSize, 20u) << "the write had gone through";
    std::string text = trace.text();
    EXPECT_NE(text.find("Failed to fetch message response\n"), std::string::npos) << text;
    // The dump follows the failed read with the count it left.
    EXPECT_NE(text.find("Failed to fetch message response\n"
                        "Func: HeciSendAndReceiveStub() received [0] bytes of response:\n\n\n\n"),
              std::string::npos)
        << text;

    // At level 0 the request dump is gone, so the failure line can be compared as the whole
    // output.
    IccSetVerboseLevel(0);
    trace.clear();
    // Set again because the failed read may have changed it, and the check below needs a known
    // starting value.
    respSize = sizeof(response);
    EXPECT_EQ(exchange(iccMessage(4, 0), response, &respSize, &reqSize), IccLibSendError);
    EXPECT_EQ(reqSize, 20u);
    EXPECT_EQ(respSize, sizeof(response)) << "nothing read after a failed write";
    EXPECT_EQ(trace.text(), "Failed to send message request\n");
}

TEST_F(StubPipe, OpenWithoutPeerFailsAtOnce) {
    TraceCapture trace;
    // No fault is set here; the object only counts calls.
    Faults faults;
    // Neither null nor the invalid value, so the check below proves that the failed open wrote the
    // handle.
    HANDLE h = reinterpret_cast<HANDLE>(0x1234);
    EXPECT_EQ(HeciChannelOpenStub(&h), IccLibPipeOpenError);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(trace.text(), "Could not open pipe.\n");
    EXPECT_EQ(faults.count("WaitNamedPipeA"), 0) << "no wait unless the pipe is busy";
    // The handle a failed open leaves is the current-process pseudo-handle on
    // Windows: closing it succeeds there, and on Linux alike.
    EXPECT_EQ(HeciChannelClose(h), IccLibSuccess);
    // The same text as before, so closing printed nothing.
    EXPECT_EQ(trace.text(), "Could not open pipe.\n");
}

TEST_F(StubPipe, BusyPipeWaitsAndRetries) {
    StubPeer peer({answer(iccMessage(4, 0))});
    Faults faults;
    faults.fail("CreateFileA", 1, 231, 2);  // ERROR_PIPE_BUSY twice, then free
    TraceCapture trace;
    ASSERT_EQ(HeciChannelOpenStub(&handle_), IccLibSuccess);
    // Two busy answers and the one that succeeds make three calls.
    EXPECT_EQ(faults.count("CreateFileA"), 3);
    EXPECT_EQ(faults.count("WaitNamedPipeA"), 2) << "one wait after each busy answer";
    EXPECT_EQ(trace.text(), "");
}

TEST_F(StubPipe, BusyPipeWhoseWaitFails) {
    TraceCapture trace;
    Faults faults;
    faults.fail("CreateFileA", 1, 231, -1);
    // The wait itself fails, which ends the open with its own status instead of another round of
    // waiting.
    faults.fail("WaitNamedPipeA", 1, 121);
    HANDLE h = nullptr;
    EXPECT_EQ(HeciChannelOpenStub(&h), IccLibPipeWaitError);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(faults.count("WaitNamedPipeA"), 1) << "a single wait";
    EXPECT_EQ(trace.text(), "Could not open pipe.\n");
}

TEST_F(StubPipe, ReadModeFailureKeepsHandle) {
    // No exchange takes place; the peer is there only so that the connection succeeds and the open
    // reaches the read mode step.
    StubPeer peer(std::vector<Reply>{});
    TraceCapture trace;
    Faults faults;
    faults.fail("SetNamedPipeHandleState", 1, 87);
    // Opens into `handle_` rather than a local, so `TearDown` closes the handle that this failure
    // leaves open.
    EXPECT_EQ(HeciChannelOpenStub(&handle_), IccLibError);
    EXPECT_NE(handle_, INVALID_HANDLE_VALUE) << "the open handle belongs to the caller";
    EXPECT_EQ(trace.text(), "SetNamedPipeHandleState failed.\n");
}

TEST_F(StubPipe, ExchangeFailuresThroughTheSeam) {
    // Echoes whatever arrives, so any failure seen below comes from the injected faults and not
    // from the peer.
    StubPeer peer([](const Bytes& r) { return answer(r); });
    open();
    TraceCapture trace;
    Faults faults;
    uint8_t response[64];
    uint32_t respSize = sizeof(response), reqSize = 0;
    faults.fail("WriteFile", 1, 109);
    EXPECT_EQ(exchange(iccMessage(4, 0), response, &respSize, &reqSize), IccLibSendError);
    EXPECT_EQ(faults.count("ReadFile"), 0);
    // The handle is still usable after the failed write: this time the request goes out and only
    // the read fails.
    faults.fail("ReadFile", 1, 109);
    EXPECT_EQ(exchange(iccMessage(4, 0), response, &respSize, &reqSize), IccLibReceiveError);
    EXPECT_EQ(trace.text(), "Failed to send message request\nFailed to fetch message response\n");
}

#if !defined(_WIN32)
TEST_F(StubPipe, ByteStreamPeerFailsAtReadMode) {
    // The socket path that the open connects to. Any old entry is removed first, since `bind`
    // fails on a path that exists.
    std::string path = privateRuntimeDir() + "/heci";
    ::unlink(path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // Nobody calls `accept`; the backlog alone lets the connection complete, so the open gets as
    // far as setting the read mode.
    ASSERT_EQ(::listen(fd, 4), 0);
    TraceCapture trace;
    EXPECT_EQ(HeciChannelOpenStub(&handle_), IccLibError);
    EXPECT_EQ(trace.text(), "SetNamedPipeHandleState failed.\n");
    ::close(fd);
    ::unlink(path.c_str());
}

// A peer running as another user (not root) is refused like a missing one.
TEST_F(StubPipe, ForeignPeerIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    // The directory is opened to everyone for the length of the test, because the child must
    // create its socket there after giving up root.
    std::string dir = privateRuntimeDir();
    ::chmod(dir.c_str(), 0777);
    std::string path = dir + "/heci";
    ::unlink(path.c_str());
    // The child writes one byte here once it is listening. Without that wait, the open could fail
    // merely because no peer existed yet, with the same status and text.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
        // The group goes first, since after `setuid` the process no longer has the right to change
        // it.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        // The message-keeping socket type, unlike the byte stream test above, so that the peer's
        // user is what the refusal turns on.
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            ::listen(fd, 4) != 0)
            ::_exit(3);
        (void)::write(ready[1], "r", 1);
        ::sleep(10);
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    TraceCapture trace;
    HANDLE h = nullptr;
    EXPECT_EQ(HeciChannelOpenStub(&h), IccLibPipeOpenError);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(trace.text(), "Could not open pipe.\n");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::unlink(path.c_str());
    ::chmod(dir.c_str(), 0700);
    ::close(ready[0]);
    ::close(ready[1]);
}
#endif

}  // namespace
