// What an exchange costs against a raw round trip on the same kind of socket,
// with the same echo peer on the other end; and what a trace dump costs.
//
//   build/linux/bin/iccheci_bench
//
// Counters: "syscalls" is not measured here; "writes" counts the output
// calls a trace dump makes (one per dump).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "iccheci.h"
#include "linux/device_protocol.h"
#include "sys.h"

namespace {

std::string runtimeDir() {
    static std::string dir = [] {
        char templ[] = "/tmp/iccheci-bench-XXXXXX";
        if (::mkdtemp(templ) == nullptr) std::abort();
        ::setenv("XDG_RUNTIME_DIR", templ, 1);
        return std::string(templ);
    }();
    return dir;
}

// Echoes every packet back; as a device it answers the open request and
// turns each written message ('W') into a read message ('R').
class Echo {
public:
    Echo(const std::string& path, bool device) : path_(path), device_(device) {
        ::unlink(path.c_str());
        listen_ = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            ::listen(listen_, 4) != 0)
            std::abort();
        thread_ = std::thread([this] { serve(); });
    }
    ~Echo() {
        ::shutdown(listen_, SHUT_RDWR);
        thread_.join();
        ::close(listen_);
        ::unlink(path_.c_str());
    }

private:
    void serve() {
        int c = ::accept(listen_, nullptr, nullptr);
        if (c < 0) return;
        uint8_t buf[8192];
        for (;;) {
            ssize_t n = ::recv(c, buf, sizeof(buf), 0);
            if (n <= 0) break;
            if (device_ && buf[0] == icc::devproto::kOpen) {
                uint8_t reply[5] = {static_cast<uint8_t>(icc::devproto::kOpenReply), 0, 0, 0, 0};
                (void)::send(c, reply, sizeof(reply), 0);
                continue;
            }
            if (device_) buf[0] = static_cast<uint8_t>(icc::devproto::kRead);
            (void)::send(c, buf, static_cast<size_t>(n), 0);
        }
        ::close(c);
    }
    std::string path_;
    bool device_;
    int listen_;
    std::thread thread_;
};

int connectTo(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) std::abort();
    return fd;
}

const uint8_t kRequest[20] = {0x00, 0x00, 0x03, 0x00, 0x04};

void BM_RawPipeRoundTrip(benchmark::State& state) {
    Echo echo(runtimeDir() + "/raw", false);
    int fd = connectTo(runtimeDir() + "/raw");
    uint8_t response[2048];
    for (auto _ : state) {
        (void)::send(fd, kRequest, sizeof(kRequest), MSG_NOSIGNAL);
        benchmark::DoNotOptimize(::recv(fd, response, sizeof(response), 0));
    }
    ::close(fd);
}
BENCHMARK(BM_RawPipeRoundTrip);

void BM_StubExchange(benchmark::State& state) {
    Echo echo(runtimeDir() + "/heci", false);
    HANDLE h = nullptr;
    if (HeciChannelOpenStub(&h) != IccLibSuccess) std::abort();
    uint8_t response[2048];
    for (auto _ : state) {
        uint32_t reqSize = sizeof(kRequest), respSize = sizeof(response);
        benchmark::DoNotOptimize(
            HeciSendAndReceive(1, h, 1000, kRequest, &reqSize, response, &respSize));
    }
    icc::sys::calls().CloseHandle(h);
}
BENCHMARK(BM_StubExchange);

std::string devicePath() {
    std::string dir = runtimeDir() + "/" + icc::devproto::kDevicesDir;
    ::mkdir(dir.c_str(), 0700);
    dir += "/{E2D1FF34-3458-49A9-88DA-8E6915CE9BE5}";
    ::mkdir(dir.c_str(), 0700);
    return dir + "/bench";
}

// The device exchange waits with a time limit, so the raw comparison does too:
// send, poll with the limit, receive.
void BM_RawDeviceRoundTrip(benchmark::State& state) {
    Echo echo(devicePath(), true);
    int fd = connectTo(devicePath());
    uint8_t packet[1 + sizeof(kRequest)] = {static_cast<uint8_t>(icc::devproto::kWrite)};
    std::memcpy(packet + 1, kRequest, sizeof(kRequest));
    uint8_t response[4097];
    for (auto _ : state) {
        (void)::send(fd, packet, sizeof(packet), MSG_NOSIGNAL);
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 1000);
        benchmark::DoNotOptimize(::recv(fd, response, sizeof(response), 0));
    }
    ::close(fd);
}
BENCHMARK(BM_RawDeviceRoundTrip);

void BM_DeviceExchange(benchmark::State& state) {
    using namespace icc::sys;
    Echo echo(devicePath(), true);
    HANDLE h = calls().CreateFileA(devicePath().c_str(), GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) std::abort();
    uint8_t response[2048];
    for (auto _ : state) {
        uint32_t reqSize = sizeof(kRequest), respSize = sizeof(response);
        benchmark::DoNotOptimize(
            HeciSendAndReceive(0, h, 1000, kRequest, &reqSize, response, &respSize));
    }
    calls().CloseHandle(h);
}
BENCHMARK(BM_DeviceExchange);

std::atomic<int> writes{0};
void countWrite(const char*, size_t) { ++writes; }

// A dump of a full 2048-byte request at verbosity 1.
void BM_TraceDump(benchmark::State& state) {
    icc::sys::calls().WriteOut = countWrite;
    IccSetVerboseLevel(1);
    Echo echo(runtimeDir() + "/heci", false);
    HANDLE h = nullptr;
    if (HeciChannelOpenStub(&h) != IccLibSuccess) std::abort();
    static uint8_t big[2048];
    uint8_t response[2048];
    writes = 0;
    for (auto _ : state) {
        uint32_t reqSize = sizeof(big), respSize = sizeof(response);
        benchmark::DoNotOptimize(HeciSendAndReceive(1, h, 1000, big, &reqSize, response, &respSize));
    }
    state.counters["writes_per_exchange"] =
        benchmark::Counter(static_cast<double>(writes) / static_cast<double>(state.iterations()));
    IccSetVerboseLevel(0);
    icc::sys::resetCalls();
    icc::sys::calls().CloseHandle(h);
}
BENCHMARK(BM_TraceDump);

}  // namespace

BENCHMARK_MAIN();
