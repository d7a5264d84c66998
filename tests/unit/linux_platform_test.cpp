// The Linux platform layer's own promises: message-mode reads of the stub
// pipe, handle checks, and events that nothing can signal.
#if !defined(_WIN32)
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "peer.h"
#include "sys.h"

using namespace icctest;
using namespace icc::sys::lnx;

namespace {

// Each test must have its server listening before it calls openPipe, which connects at once. SetUp
// prepares the private directory where the pipe's socket lives.
class LinuxPipe : public ::testing::Test {
protected:
    void SetUp() override { privateRuntimeDir(); }
    // The checks are EXPECT because the ASSERT macros return without a value, which a function
    // returning a HANDLE cannot do. After a failed open the caller therefore still gets the
    // invalid handle.
    HANDLE openPipe(bool messageMode) {
        HANDLE h = CreateFileA("\\\\.\\pipe\\heci", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
        if (messageMode) {
            DWORD mode = PIPE_READMODE_MESSAGE;
            EXPECT_TRUE(SetNamedPipeHandleState(h, &mode, nullptr, nullptr));
        }
        return h;
    }
};

TEST_F(LinuxPipe, ShortReadsTakeAMessageInPiecesInMessageMode) {
    // Each byte holds its own index, so the expected text shows which part of the message a read
    // returned.
    Bytes first(10), second = hex("aa bb");
    for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<uint8_t>(i);
    StubPeer peer({answer(first), answer(second)});
    HANDLE h = openPipe(true);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "x", 1, &n, nullptr));
    uint8_t buf[4];
    // FALSE with ERROR_MORE_DATA loses nothing: n and the buffer are valid, and the rest waits for
    // the next read. With a 4-byte buffer the 10 bytes arrive as 4, 4 and 2, and only the last
    // read returns TRUE.
    EXPECT_FALSE(ReadFile(h, buf, 4, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(toHex(buf, 4), "00 01 02 03 ");
    EXPECT_FALSE(ReadFile(h, buf, 4, &n, nullptr));
    EXPECT_EQ(toHex(buf, n), "04 05 06 07 ");
    EXPECT_TRUE(ReadFile(h, buf, 4, &n, nullptr)) << "the last piece ends the message";
    EXPECT_EQ(toHex(buf, n), "08 09 ");
    ASSERT_TRUE(WriteFile(h, "y", 1, &n, nullptr));
    EXPECT_TRUE(ReadFile(h, buf, 4, &n, nullptr));
    EXPECT_EQ(toHex(buf, n), "aa bb ") << "the next read starts the next message";
    EXPECT_TRUE(CloseHandle(h));
}

// The 6 bytes arrive as 4 and then 2, and both reads return TRUE. In this mode the result does not
// tell the reader that a message was cut.
TEST_F(LinuxPipe, ByteModeShortReadIsNoError) {
    StubPeer peer({answer(Bytes(6, 1))});
    HANDLE h = openPipe(false);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "x", 1, &n, nullptr));
    uint8_t buf[4];
    EXPECT_TRUE(ReadFile(h, buf, 4, &n, nullptr));
    EXPECT_EQ(n, 4u);
    EXPECT_TRUE(ReadFile(h, buf, 4, &n, nullptr));
    EXPECT_EQ(n, 2u);
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(LinuxPipe, HangUpIsABrokenPipe) {
    StubPeer peer({hangUp()});
    HANDLE h = openPipe(true);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "x", 1, &n, nullptr));
    uint8_t buf[4];
    EXPECT_FALSE(ReadFile(h, buf, 4, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    EXPECT_TRUE(CloseHandle(h));
}

// A message, empty or not, that the server sends just before it hangs up is
// read first; the next read reports the hang-up.
TEST_F(LinuxPipe, LastMessageBeforeAHangUpIsDelivered) {
    // The cases are one empty message, one of two bytes, two empty ones, and one byte followed by
    // an empty one. Empty messages are the hard part: on such a socket recv returns 0 both for
    // them and for a hang-up.
    const std::vector<std::vector<Bytes>> cases = {{{}}, {hex("aa bb")}, {{}, {}}, {hex("01"), {}}};
    for (const auto& messages : cases) {
        SCOPED_TRACE(testing::PrintToString(messages));
        // bind fails if a file already exists at the path, so each round removes it first.
        const std::string path = privateRuntimeDir() + "/heci";
        ::unlink(path.c_str());
        // SOCK_SEQPACKET keeps message boundaries, so each send arrives as one message, even one
        // of zero bytes.
        int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        ASSERT_EQ(::listen(listener, 4), 0);
        // Connecting needs only room in the backlog, so one thread can open the client end first
        // and accept it afterwards.
        HANDLE h = openPipe(true);
        int server = ::accept(listener, nullptr, nullptr);
        ASSERT_GE(server, 0);
        // Everything is sent and the server gone before the first read.
        for (const Bytes& m : messages)
            ASSERT_EQ(::send(server, m.data(), m.size(), 0), static_cast<ssize_t>(m.size()));
        ::close(server);
        ::close(listener);
        ::unlink(path.c_str());
        for (const Bytes& m : messages) {
            uint8_t buf[8];
            // The preset 99 shows that the read really stores 0 for an empty message.
            DWORD n = 99;
            EXPECT_TRUE(ReadFile(h, buf, sizeof(buf), &n, nullptr)) << "error " << GetLastError();
            // If n were left at 99, the range would run past the 8-byte buffer; the min keeps the
            // comparison inside it.
            EXPECT_EQ(Bytes(buf, buf + std::min<DWORD>(n, sizeof(buf))), m);
        }
        uint8_t buf[8];
        DWORD n = 99;
        EXPECT_FALSE(ReadFile(h, buf, sizeof(buf), &n, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
        EXPECT_EQ(n, 0u);
        EXPECT_TRUE(CloseHandle(h));
    }
}

TEST(LinuxHandles, StaleAndForeignHandlesAreRefused) {
    HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(CloseHandle(e));
    EXPECT_FALSE(CloseHandle(e)) << "closed twice";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    int local = 0;
    // The address of a local stands for a pointer that the layer never handed out.
    // INVALID_HANDLE_VALUE skips the close check here because closing it succeeds, as tested
    // below.
    for (HANDLE h : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE, static_cast<HANDLE>(&local)}) {
        if (h != INVALID_HANDLE_VALUE) {
            EXPECT_FALSE(CloseHandle(h));
        }
        DWORD n = 0;
        EXPECT_FALSE(ReadFile(h, &local, 1, &n, nullptr));
        EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
    }
    // INVALID_HANDLE_VALUE is the current-process pseudo-handle on Windows,
    // whose close succeeds and closes nothing.
    const HandleCounts before = handleCounts();
    // The refused calls above left an error code behind. Clearing it lets the check after the
    // close show that none was set.
    SetLastError(0);
    EXPECT_TRUE(CloseHandle(INVALID_HANDLE_VALUE));
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(handleCounts().events, before.events);
}

TEST(LinuxHandles, EventWithoutOperationTimesOut) {
    HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(WaitForSingleObject(e, 10), WAIT_TIMEOUT);
    // This event is created signalled and with automatic reset, so the first wait succeeds and
    // uses up the signal, and the second times out.
    HANDLE set = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(set, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(set, 0), WAIT_TIMEOUT) << "an automatic-reset event resets";
    CloseHandle(e);
    CloseHandle(set);
    EXPECT_EQ(handleCounts().events, 0);
}

// The layer's fixed tables at their limit and one past it: 512 handles, and
// 4 operations under way on one device. The one too many fails at once with
// ERROR_NOT_ENOUGH_MEMORY and takes nothing; the room comes back.
TEST(LinuxHandles, OneHandleAndOneOperationPastTheTablesFailAtOnce) {
    privateRuntimeDir();
    const HandleCounts before = handleCounts();
    std::vector<HANDLE> events;
    for (;;) {
        HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (e == nullptr) break;
        events.push_back(e);
        // Without this bound, a layer that had no limit would keep the loop running until memory
        // ran out.
        ASSERT_LE(events.size(), 512u);
    }
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    // Events, pipes and devices share the 512 places. If 2 were taken before the loop, it would
    // create 510 events.
    EXPECT_EQ(events.size() + before.events + before.pipes + before.devices, 512u);
    CloseHandle(events.back());
    events.pop_back();
    HANDLE again = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_NE(again, nullptr) << "the room comes back";
    CloseHandle(again);
    // The device and its five events below need places in the same table, so the events that
    // filled it must go first.
    for (HANDLE e : events) CloseHandle(e);

    FakeDevice device([](const Bytes&) { return silence(); }, "ops");
    HANDLE h = device.open(true);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // A pending read keeps using its OVERLAPPED and buffer after ReadFile returns, so both arrays
    // are declared outside the loop and outlive the reads.
    OVERLAPPED ovl[5] = {};
    uint8_t buf[5][16];
    for (int i = 0; i < 5; ++i) {
        ovl[i].hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        DWORD n = 0;
        EXPECT_FALSE(ReadFile(h, buf[i], sizeof(buf[i]), &n, &ovl[i]));
        // Reads 0 to 3 stay pending because the device sends nothing. Read 4 finds no room and is
        // not counted among the pending operations below.
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(i < 4 ? ERROR_IO_PENDING : ERROR_NOT_ENOUGH_MEMORY))
            << "read " << i;
    }
    EXPECT_EQ(handleCounts().pendingOperations, 4);
    // Cancelling by OVERLAPPED ends that one read and frees one place, which the retried fifth
    // read then takes.
    EXPECT_TRUE(CancelIoEx(h, &ovl[0]));
    DWORD n = 0;
    EXPECT_FALSE(ReadFile(h, buf[4], sizeof(buf[4]), &n, &ovl[4]));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING)) << "the room comes back";
    // A null OVERLAPPED cancels every read still pending on the handle, here 1 to 4. This comes
    // before their events are closed and their buffers go out of scope.
    EXPECT_TRUE(CancelIoEx(h, nullptr));
    for (OVERLAPPED& o : ovl) CloseHandle(o.hEvent);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(handleCounts().pendingOperations, 0);
}

}  // namespace
#endif
