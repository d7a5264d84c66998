// Several threads, each on a handle of its own, exchange at once over the
// stub pipe and over devices: every answer a thread gets is the answer to its
// own request. Run under ThreadSanitizer (preset linux-tsan) this also finds
// data races in the library and its platform layer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "peer.h"
#include "sys.h"

#if !defined(_WIN32)
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

using namespace icctest;

namespace {

constexpr int kRounds = 150;

// A request that no other thread or round sends: the thread's and the
// round's numbers in the body of a GetProfile message.
Bytes requestOf(int thread, int round) {
    Bytes body(8);
    putU32(body, 0, static_cast<uint32_t>(thread));
    putU32(body, 4, static_cast<uint32_t>(round));
    return iccMessage(IccCmdGetProfile, 0, body);
}

// Runs kRounds exchanges on handle; the peer answers each request with
// itself. Returns how many answers were not the thread's own.
int exchangeRounds(BOOLEAN useStub, HANDLE handle, int thread) {
    int crossed = 0;
    for (int round = 0; round < kRounds; ++round) {
        Bytes request = requestOf(thread, round);
        uint32_t reqSize = static_cast<uint32_t>(request.size());
        uint8_t response[64];
        uint32_t respSize = sizeof(response);
        IccLibStatus st = HeciSendAndReceive(useStub, handle, 5000, request.data(), &reqSize,
                                             response, &respSize);
        if (st != IccLibSuccess || Bytes(response, response + respSize) != request) ++crossed;
    }
    return crossed;
}

#if !defined(_WIN32)
// A stub pipe server that takes any number of clients at once, each on a
// thread of its own, and answers each message with itself.
class EchoPipeServer {
public:
    EchoPipeServer() {
        path_ = privateRuntimeDir() + "/heci";
        ::unlink(path_.c_str());
        fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
              ::listen(fd_, 16) == 0;
        if (ok_) acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~EchoPipeServer() {
        stopping_ = true;
        if (acceptor_.joinable()) acceptor_.join();
        for (auto& t : clients_) t.join();
        if (fd_ >= 0) ::close(fd_);
        ::unlink(path_.c_str());
    }
    bool ok() const { return ok_; }

private:
    void acceptLoop() {
        while (!stopping_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) clients_.emplace_back([this, client] { echo(client); });
        }
    }
    void echo(int client) {
        uint8_t buf[4096];
        while (!stopping_) {
            pollfd p{client, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            ssize_t n = ::recv(client, buf, sizeof(buf), 0);
            if (n <= 0) break;
            (void)::send(client, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
        }
        ::close(client);
    }

    std::string path_;
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::vector<std::thread> clients_;  // only the acceptor adds, before the join
};
#endif

TEST(Threads, ExchangesOnSeveralHandlesAtOnceNeverCross) {
    privateRuntimeDir();
    IccSetVerboseLevel(0);
    constexpr int kDevices = 3;
    std::vector<std::unique_ptr<FakeDevice>> devices;
    std::vector<HANDLE> handles;
    std::vector<BOOLEAN> stub;
    for (int i = 0; i < kDevices; ++i) {
        devices.push_back(std::make_unique<FakeDevice>(
            [](const Bytes& request) { return answer(request); }, "threads" + std::to_string(i)));
        HANDLE h = devices.back()->open(true);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        handles.push_back(h);
        stub.push_back(0);
    }
#if !defined(_WIN32)
    EchoPipeServer pipeServer;
    ASSERT_TRUE(pipeServer.ok());
    for (int i = 0; i < 3; ++i) {
        HANDLE h = INVALID_HANDLE_VALUE;
        ASSERT_EQ(HeciChannelOpenStub(&h), IccLibSuccess);
        handles.push_back(h);
        stub.push_back(1);
    }
#endif
    std::vector<int> crossed(handles.size(), -1);
    {
        std::vector<std::thread> threads;
        for (size_t i = 0; i < handles.size(); ++i)
            threads.emplace_back([&, i] {
                crossed[i] = exchangeRounds(stub[i], handles[i], static_cast<int>(i));
            });
        for (auto& t : threads) t.join();
    }
    for (size_t i = 0; i < handles.size(); ++i) {
        SCOPED_TRACE(std::string(stub[i] ? "stub pipe " : "device ") + std::to_string(i));
        EXPECT_EQ(crossed[i], 0) << "answers that were not this thread's own";
        EXPECT_EQ(HeciChannelClose(handles[i]), IccLibSuccess);
    }
#if !defined(_WIN32)
    auto counts = icc::sys::lnx::handleCounts();
    EXPECT_EQ(counts.devices + counts.pipes + counts.events, 0);
#endif
}

}  // namespace
