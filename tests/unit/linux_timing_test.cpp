// Timing rules of the Linux platform layer: every wait ends within its limit
// plus a small slack, whatever the peer does (noise instead of messages, a
// listener that never accepts, a device that has stopped), and a signal that
// interrupts a wait neither ends it early nor fails it. The peers here are
// raw sockets, so that a test can make them misbehave in ways the regular
// test peers do not.
#if !defined(_WIN32)
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "linux/device_protocol.h"
#include "peer.h"
#include "support.h"
#include "sys.h"

using namespace icctest;
using namespace icc::sys::lnx;
using Clock = std::chrono::steady_clock;

namespace {

// What a wait may overrun its limit by on a loaded machine (a parallel build
// beside the suite, a sanitizer): generous, since the faults these tests
// look for (a deadline that noise or a signal moves on) never end at all.
constexpr long kSlackMs = 1500;
// The fixed bound of a device open handshake and of a control request.
constexpr long kDeviceReplyLimitMs = 5000;

long msSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// A SOCK_SEQPACKET listener at a path. With a serve function it accepts one
// client at a time on a thread and hands it over; without one it never
// accepts. The thread stops when the listener goes out of scope.
class RawListener {
public:
    using Serve = std::function<void(int client, const std::atomic<bool>& stopping)>;
    RawListener(std::string path, int backlog, Serve serve = nullptr) : path_(std::move(path)) {
        ::unlink(path_.c_str());
        fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
              ::listen(fd_, backlog) == 0;
        if (ok_ && serve) {
            thread_ = std::thread([this, serve] {
                while (!stopping_) {
                    pollfd p{fd_, POLLIN, 0};
                    if (::poll(&p, 1, 20) <= 0) continue;
                    int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                    if (client < 0) continue;
                    serve(client, stopping_);
                    ::close(client);
                }
            });
        }
    }
    ~RawListener() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        for (int c : fillers_) ::close(c);
        if (fd_ >= 0) ::close(fd_);
        ::unlink(path_.c_str());
    }
    bool ok() const { return ok_; }
    // Connects clients that are never accepted until the backlog refuses one;
    // true once it does.
    bool fillBacklog() {
        for (int i = 0; i < 64; ++i) {
            int c = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
            if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
                int e = errno;
                ::close(c);
                return e == EAGAIN;
            }
            fillers_.push_back(c);
        }
        return false;
    }

private:
    std::string path_;
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::vector<int> fillers_;
};

// Reads one packet of the client within waitMs; empty on time-out or hang-up.
Bytes readPacket(int client, const std::atomic<bool>& stopping, int waitMs = 5000) {
    for (int waited = 0; !stopping && waited < waitMs; waited += 20) {
        pollfd p{client, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        Bytes buf(65536);
        ssize_t n = ::recv(client, buf.data(), buf.size(), 0);
        buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return buf;
    }
    return {};
}

void sendPacket(int client, const Bytes& packet) {
    (void)::send(client, packet.data(), packet.size(), MSG_NOSIGNAL);
}

Bytes openReply(uint32_t error = 0) {
    Bytes b{static_cast<uint8_t>(icc::devproto::kOpenReply)};
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(error >> (8 * i)));
    return b;
}

// Serves a device client: answers the open, then after each written message
// sends packets that carry no message, one every intervalMs (0: as fast as
// the socket takes them), until the client hangs up or the test ends.
RawListener::Serve noisyDevice(int intervalMs) {
    return [intervalMs](int client, const std::atomic<bool>& stopping) {
        Bytes open = readPacket(client, stopping);
        if (open.empty() || open[0] != icc::devproto::kOpen) return;
        sendPacket(client, openReply());
        const Bytes noise{'N', 1, 2, 3};
        while (!stopping) {
            pollfd p{client, POLLIN | POLLOUT, 0};
            if (::poll(&p, 1, intervalMs > 0 ? intervalMs : 20) < 0) return;
            if (p.revents & (POLLHUP | POLLERR)) return;
            if (p.revents & POLLIN) {
                Bytes packet(65536);
                if (::recv(client, packet.data(), packet.size(), MSG_DONTWAIT) <= 0) return;
            }
            (void)::send(client, noise.data(), noise.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
    };
}

HANDLE openDeviceAt(const std::string& path) {
    return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
}

class LinuxTiming : public ::testing::Test {
protected:
    void SetUp() override { privateRuntimeDir(); }
    void TearDown() override {
        auto counts = handleCounts();
        EXPECT_EQ(counts.devices + counts.pipes + counts.events, 0) << "every handle is closed";
    }
    SeamGuard guard_;
};

// A device that sends packets without a message, every 50 ms or as a flood,
// never extends a wait: the exchange and a bare wait on the read's event both
// end within their limit.
TEST_F(LinuxTiming, NoiseFromTheDeviceNeverExtendsAWait) {
    struct Case {
        const char* name;
        int intervalMs;
        uint32_t timeoutMs;
    };
    const Case cases[] = {{"noise_every_50ms", 50, 200}, {"flood", 0, 200}, {"flood_long", 0, 600}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = fakeDevicePath("noisy");
        RawListener device(path, 8, noisyDevice(c.intervalMs));
        ASSERT_TRUE(device.ok());

        HANDLE h = openDeviceAt(path);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        Bytes request = iccMessage(4, 0);
        uint32_t reqSize = static_cast<uint32_t>(request.size());
        uint8_t response[256];
        uint32_t respSize = sizeof(response);
        auto start = Clock::now();
        EXPECT_EQ(HeciSendAndReceiveWin(h, c.timeoutMs, request.data(), &reqSize, response,
                                        &respSize),
                  IccLibReceiveError);
        long took = msSince(start);
        EXPECT_GE(took, static_cast<long>(c.timeoutMs) - 5);
        EXPECT_LE(took, static_cast<long>(c.timeoutMs) + kSlackMs);

        // The layer's own wait on the event of a posted read, as the exchange makes it.
        HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        OVERLAPPED ovl{};
        ovl.hEvent = event;
        uint8_t buf[64];
        DWORD n = 0;
        EXPECT_FALSE(ReadFile(h, buf, sizeof(buf), &n, &ovl));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        start = Clock::now();
        EXPECT_EQ(WaitForSingleObject(event, c.timeoutMs), static_cast<DWORD>(WAIT_TIMEOUT));
        took = msSince(start);
        EXPECT_GE(took, static_cast<long>(c.timeoutMs) - 5);
        EXPECT_LE(took, static_cast<long>(c.timeoutMs) + kSlackMs);
        EXPECT_TRUE(CancelIoEx(h, &ovl));
        EXPECT_TRUE(CloseHandle(event));
        EXPECT_TRUE(CloseHandle(h));
    }
}

// WaitNamedPipeA returns TRUE only when a client can get through, and FALSE
// with ERROR_SEM_TIMEOUT once its limit has passed against a listener whose
// backlog is full.
TEST_F(LinuxTiming, PipeWaitKeepsItsLimit) {
    const std::string path = privateRuntimeDir() + "/heci";
    const char* name = "\\\\.\\pipe\\heci";
    {
        RawListener full(path, 0);
        ASSERT_TRUE(full.ok());
        ASSERT_TRUE(full.fillBacklog());
        for (DWORD limit : {0u, 100u, 400u}) {
            SCOPED_TRACE(limit);
            auto start = Clock::now();
            EXPECT_FALSE(WaitNamedPipeA(name, limit));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SEM_TIMEOUT));
            long took = msSince(start);
            EXPECT_GE(took, static_cast<long>(limit) - 5);
            EXPECT_LE(took, static_cast<long>(limit) + kSlackMs);
        }
    }
    {
        RawListener room(path, 8);
        ASSERT_TRUE(room.ok());
        auto start = Clock::now();
        EXPECT_TRUE(WaitNamedPipeA(name, 1000)) << "the backlog has room";
        EXPECT_LE(msSince(start), kSlackMs);
    }
    EXPECT_FALSE(WaitNamedPipeA(name, 1000));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << "nothing serves it";
}

// The stub open against a listener that never accepts and has a full
// backlog: one wait of 1000 ms, then "Could not open pipe." and
// IccLibPipeWaitError.
TEST_F(LinuxTiming, StubOpenEndsAgainstAListenerThatNeverAccepts) {
    RawListener full(privateRuntimeDir() + "/heci", 0);
    ASSERT_TRUE(full.ok());
    ASSERT_TRUE(full.fillBacklog());
    IccSetVerboseLevel(0);
    TraceCapture trace;
    HANDLE h = nullptr;
    auto start = Clock::now();
    EXPECT_EQ(HeciChannelOpenStub(&h), IccLibPipeWaitError);
    long took = msSince(start);
    EXPECT_GE(took, 995);
    EXPECT_LE(took, 1000 + kSlackMs);
    EXPECT_EQ(trace.text(), "Could not open pipe.\n");
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(HeciChannelClose(h), IccLibSuccess) << "closing the failed open's handle is harmless";
}

// A device that has stopped (it takes the connection and never answers) holds
// neither the open handshake nor a control request past the fixed bound; nor
// does one that floods packets without a message instead of the reply.
TEST_F(LinuxTiming, StoppedDeviceHoldsNoCallPastTheFixedBound) {
    const std::string silentPath = fakeDevicePath("stopped");
    RawListener stopped(silentPath, 8);  // never accepts, never answers
    ASSERT_TRUE(stopped.ok());
    const std::string afterOpenPath = fakeDevicePath("stops-after-open");
    RawListener stopsAfterOpen(afterOpenPath, 8, [](int client, const std::atomic<bool>& stopping) {
        Bytes open = readPacket(client, stopping);
        if (open.empty()) return;
        sendPacket(client, openReply());
        while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    ASSERT_TRUE(stopsAfterOpen.ok());
    const std::string noisyPath = fakeDevicePath("floods");
    RawListener floods(noisyPath, 8, noisyDevice(0));
    ASSERT_TRUE(floods.ok());

    // All run at once, so that the test waits out the bound only once.
    auto open = std::async(std::launch::async, [&] {
        auto start = Clock::now();
        HANDLE h = openDeviceAt(silentPath);
        DWORD error = GetLastError();
        return std::make_tuple(h, error, msSince(start));
    });
    auto controlOn = [](const std::string& path) {
        HANDLE h = openDeviceAt(path);
        if (h == INVALID_HANDLE_VALUE) return std::make_tuple(FALSE, DWORD{0}, -1L);
        uint8_t out[8];
        DWORD returned = 0;
        auto start = Clock::now();
        BOOL ok = DeviceIoControl(h, 0x8000E004, nullptr, 0, out, sizeof(out), &returned, nullptr);
        DWORD error = GetLastError();
        long took = msSince(start);
        CloseHandle(h);
        return std::make_tuple(ok, error, took);
    };
    auto control = std::async(std::launch::async, controlOn, afterOpenPath);
    auto noisyControl = std::async(std::launch::async, controlOn, noisyPath);
    auto [h, openError, openMs] = open.get();
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(openError, static_cast<DWORD>(ERROR_GEN_FAILURE));
    EXPECT_GE(openMs, kDeviceReplyLimitMs - 5);
    EXPECT_LE(openMs, kDeviceReplyLimitMs + kSlackMs);
    for (auto* f : {&control, &noisyControl}) {
        auto [ok, controlError, controlMs] = f->get();
        EXPECT_FALSE(ok);
        EXPECT_EQ(controlError, static_cast<DWORD>(ERROR_GEN_FAILURE));
        EXPECT_GE(controlMs, kDeviceReplyLimitMs - 5);
        EXPECT_LE(controlMs, kDeviceReplyLimitMs + kSlackMs);
    }
}

// Whether a message is already waiting when a read is posted does not depend
// on how many packets without a message come before it: a stale answer
// behind any amount of noise is discarded, and the answer to the request is
// the one returned.
TEST_F(LinuxTiming, StaleAnswerBehindNoiseIsDiscardedWhateverTheNoise) {
    for (int noise : {0, 255, 256, 300, 2000}) {
        SCOPED_TRACE(noise);
        std::atomic<int> queued{-1};
        const std::string path = fakeDevicePath("noise-then-stale");
        RawListener device(path, 8, [&](int client, const std::atomic<bool>& stopping) {
            Bytes open = readPacket(client, stopping);
            if (open.empty() || open[0] != icc::devproto::kOpen) return;
            sendPacket(client, openReply());
            int sendBuffer = 4 << 20;
            (void)::setsockopt(client, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(sendBuffer));
            const Bytes packet{'N'};
            int sent = 0;
            for (int i = 0; i < noise; ++i)
                sent += ::send(client, packet.data(), packet.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
                        1;
            Bytes stale{static_cast<uint8_t>(icc::devproto::kRead)};
            Bytes staleMessage = iccMessage(4, 0, hex("0a 0a 0a 00"));
            stale.insert(stale.end(), staleMessage.begin(), staleMessage.end());
            sent += ::send(client, stale.data(), stale.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
                    static_cast<ssize_t>(stale.size());
            queued = sent;
            Bytes request = readPacket(client, stopping);
            if (request.empty() || request[0] != icc::devproto::kWrite) return;
            Bytes right{static_cast<uint8_t>(icc::devproto::kRead)};
            Bytes rightMessage = iccMessage(4, 0, hex("03 05 07 00"));
            right.insert(right.end(), rightMessage.begin(), rightMessage.end());
            sendPacket(client, right);
            while (!stopping && !readPacket(client, stopping, 100).empty()) {
            }
        });
        ASSERT_TRUE(device.ok());
        HANDLE h = openDeviceAt(path);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << "error " << GetLastError();
        for (int i = 0; i < 400 && queued.load() < 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(queued.load(), noise + 1) << "every packet is queued before the exchange";
        IccSetVerboseLevel(1);
        TraceCapture trace;
        Bytes request = iccMessage(4, 0);
        uint32_t reqSize = static_cast<uint32_t>(request.size());
        uint8_t response[64];
        uint32_t respSize = sizeof(response);
        EXPECT_EQ(HeciSendAndReceiveWin(h, 2000, request.data(), &reqSize, response, &respSize),
                  IccLibSuccess);
        EXPECT_EQ(Bytes(response, response + respSize), iccMessage(4, 0, hex("03 05 07 00")));
        EXPECT_NE(trace.text().find("discarded [24] bytes of a stale message"), std::string::npos)
            << trace.text();
        IccSetVerboseLevel(0);
        EXPECT_TRUE(CloseHandle(h));
    }
}

std::atomic<int> signalsTaken{0};
void onSignal(int) { ++signalsTaken; }

// Interrupts one thread with SIGUSR1 every few milliseconds while alive. The
// handler is installed without SA_RESTART, so every blocking call of that
// thread sees EINTR.
class Interrupter {
public:
    explicit Interrupter(pthread_t target) {
        struct sigaction sa{};
        sa.sa_handler = onSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        ::sigaction(SIGUSR1, &sa, &old_);
        thread_ = std::thread([this, target] {
            while (!stop_) {
                ::pthread_kill(target, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    ~Interrupter() {
        stop_ = true;
        thread_.join();
        ::sigaction(SIGUSR1, &old_, nullptr);
    }

private:
    struct sigaction old_{};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A device that answers its open, control requests and messages after a
// delay, while signals keep interrupting the caller: every call succeeds, and
// waits keep their limit.
TEST_F(LinuxTiming, SignalsNeitherFailNorEndAWait) {
    const std::string path = fakeDevicePath("slow");
    RawListener slow(path, 8, [](int client, const std::atomic<bool>& stopping) {
        for (;;) {
            Bytes packet = readPacket(client, stopping);
            if (packet.empty()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            if (packet[0] == icc::devproto::kOpen) {
                sendPacket(client, openReply());
            } else if (packet[0] == icc::devproto::kIoctl) {
                Bytes reply = openReply();
                reply[0] = static_cast<uint8_t>(icc::devproto::kIoctlReply);
                reply.push_back(0x5A);
                sendPacket(client, reply);
            } else if (packet[0] == icc::devproto::kWrite) {
                packet[0] = static_cast<uint8_t>(icc::devproto::kRead);
                sendPacket(client, packet);  // the message back as its answer
            }
        }
    });
    ASSERT_TRUE(slow.ok());
    signalsTaken = 0;
    Interrupter interrupter(::pthread_self());

    HANDLE h = openDeviceAt(path);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    uint8_t out[1] = {0};
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(h, 0x8000E004, nullptr, 0, out, sizeof(out), &returned, nullptr))
        << "error " << GetLastError();
    EXPECT_EQ(returned, 1u);
    EXPECT_EQ(out[0], 0x5A);

    Bytes request = iccMessage(4, 0);
    uint32_t reqSize = static_cast<uint32_t>(request.size());
    uint8_t response[64];
    uint32_t respSize = sizeof(response);
    EXPECT_EQ(HeciSendAndReceiveWin(h, 2000, request.data(), &reqSize, response, &respSize),
              IccLibSuccess);
    EXPECT_EQ(Bytes(response, response + respSize), request);

    // A wait that nothing ends still lasts its whole limit.
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED ovl{};
    ovl.hEvent = event;
    uint8_t buf[64];
    DWORD n = 0;
    EXPECT_FALSE(ReadFile(h, buf, sizeof(buf), &n, &ovl));
    auto start = Clock::now();
    EXPECT_EQ(WaitForSingleObject(event, 200), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_GE(msSince(start), 195);
    EXPECT_TRUE(CancelIoEx(h, &ovl));
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_GT(signalsTaken.load(), 20) << "the calls were interrupted";
}

}  // namespace
#endif
