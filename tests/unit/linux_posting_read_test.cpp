// The attempt that posts a device read passes over packets without a message
// only as far as the bytes queued when it was posted: a device that never
// runs dry cannot hold ReadFile, which then leaves the read pending
// (ERROR_IO_PENDING), and the pending read still takes the message that
// comes later.
//
// A real device socket can only be flooded faster than it is drained by
// chance, so the source here is made to never run dry: this program's
// recvmsg (it takes the place of the C library's for the library linked in,
// and passes every call on) has the peer send a new packet without a message
// for each one read from the chosen socket, before the reader can look
// again.
#if !defined(_WIN32)
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "linux/device_protocol.h"
#include "linux/handles.h"
#include "peer.h"
#include "support.h"
#include "sys.h"

namespace {

using RecvmsgFn = ssize_t (*)(int, msghdr*, int);

// The socket whose packets are refilled, the peer that refills them, how
// many refills are left (a bound, so that a reader that never stops ends
// the test instead of hanging it) and how many packets were read.
std::atomic<int> refilledFd{-1};
std::atomic<int> refillingPeer{-1};
std::atomic<long> refillsLeft{0};
std::atomic<long> packetsRead{0};

const char kNoise[] = {'N', 1, 2, 3};

RecvmsgFn nextRecvmsg() {
    static const RecvmsgFn next = reinterpret_cast<RecvmsgFn>(::dlsym(RTLD_NEXT, "recvmsg"));
    return next;
}

}  // namespace

extern "C" ssize_t recvmsg(int fd, msghdr* msg, int flags) {
    const RecvmsgFn next = nextRecvmsg();
    if (next == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    const ssize_t n = next(fd, msg, flags);
    if (n > 0 && (flags & MSG_PEEK) == 0 && fd == refilledFd.load()) {
        packetsRead.fetch_add(1);
        if (refillsLeft.fetch_sub(1) > 0)
            (void)::send(refillingPeer.load(), kNoise, sizeof(kNoise), MSG_NOSIGNAL);
    }
    return n;
}

namespace {

using namespace icctest;
using namespace icc::sys::lnx;

// A device of one client: answers the open, queues `queued` packets without a
// message, hands the client's socket to the test and keeps it open until the
// test is done with it.
class QueuedNoiseDevice {
public:
    QueuedNoiseDevice(std::string path, int queued) : path_(std::move(path)) {
        ::unlink(path_.c_str());
        fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            ::listen(fd_, 4) != 0)
            return;
        ok_ = true;
        thread_ = std::thread([this, queued] { serve(queued); });
    }
    ~QueuedNoiseDevice() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            done_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
        if (client_ >= 0) ::close(client_);
        if (fd_ >= 0) ::close(fd_);
        ::unlink(path_.c_str());
    }
    bool ok() const { return ok_; }
    // The client's socket once the open is answered and the packets queued;
    // -1 if that did not happen within 10 s.
    int client() {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait_for(hold, std::chrono::seconds(10), [&] { return ready_ || done_; });
        return ready_ ? client_ : -1;
    }

private:
    void serve(int queued) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        uint8_t open[64];
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 10000) <= 0 || ::recv(c, open, sizeof(open), 0) <= 0 ||
            open[0] != icc::devproto::kOpen) {
            ::close(c);
            return;
        }
        const char reply[] = {icc::devproto::kOpenReply, 0, 0, 0, 0};
        (void)::send(c, reply, sizeof(reply), MSG_NOSIGNAL);
        for (int i = 0; i < queued; ++i) (void)::send(c, kNoise, sizeof(kNoise), MSG_NOSIGNAL);
        std::unique_lock<std::mutex> hold(lock_);
        client_ = c;
        ready_ = true;
        changed_.notify_all();
        changed_.wait(hold, [&] { return done_; });
    }

    std::string path_;
    int fd_ = -1;
    bool ok_ = false;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool ready_ = false, done_ = false;
    int client_ = -1;
};

TEST(LinuxPostingRead, ADeviceThatNeverRunsDryLeavesTheReadPendingAfterTheQueuedBytes) {
    SeamGuard guard;
    constexpr int kQueued = 8;
    const std::string path = fakeDevicePath("never-dry");
    QueuedNoiseDevice device(path, kQueued);
    ASSERT_TRUE(device.ok());
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const int client = device.client();
    ASSERT_GE(client, 0) << "the device queued its packets";
    detail::Object* dev = detail::fromHandle(h, detail::Kind::Device);
    ASSERT_NE(dev, nullptr);

    // From here on every packet read is replaced at once, 100000 times at
    // most: far more than were queued.
    packetsRead = 0;
    refillsLeft = 100000;
    refillingPeer = client;
    refilledFd = dev->fd;
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED ovl{};
    ovl.hEvent = event;
    uint8_t buf[64];
    DWORD n = 0;
    const BOOL posted = ReadFile(h, buf, sizeof(buf), &n, &ovl);
    const DWORD error = GetLastError();
    const long read = packetsRead.load();
    refilledFd = -1;
    EXPECT_FALSE(posted);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_GE(read, 1);
    EXPECT_LE(read, kQueued) << "posting passed over more than the packets queued when it began";

    // The read is under way: a message that comes after the packets still
    // queued completes it.
    const char message[] = {icc::devproto::kRead, 0x04, 0x00, 0x00, 0x00, 0x2a};
    ASSERT_EQ(::send(client, message, sizeof(message), MSG_NOSIGNAL),
              static_cast<ssize_t>(sizeof(message)));
    EXPECT_EQ(WaitForSingleObject(event, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_TRUE(GetOverlappedResult(h, &ovl, &n, FALSE));
    EXPECT_EQ(Bytes(buf, buf + n), (Bytes{0x04, 0x00, 0x00, 0x00, 0x2a}));
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_TRUE(CloseHandle(h));
}

}  // namespace
#endif
