// What an exchange costs against a raw round trip on the same kind of socket,
// with the same echo peer on the other end, and with the capture on, writing
// to a file (IccSetCapture), against the raw round trip followed by one
// write of the same packets to the same kind of file; and what a trace dump
// costs against one fwrite and fflush of the same text to the same place.
//
//   build/linux/bin/iccheci_bench
//   ICC_BENCH_CAPTURE_DIR=/dev/shm build/linux/bin/iccheci_bench
//     (the capture files' directory; default: the benchmark's own, in /tmp)
//
// Counter: "pieces_per_dump" counts the output calls of one dump (one).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "iccheci.h"
#include "linux/device_protocol.h"
#include "sys.h"
#include "trace.h"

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

// Where the captures go: a file system's writes cost what they cost, and
// the capture makes one per exchange.
std::string captureFile(const char* name) {
    const char* dir = std::getenv("ICC_BENCH_CAPTURE_DIR");
    return std::string(dir != nullptr && dir[0] != '\0' ? dir : runtimeDir()) + "/" + name;
}

// The bytes the capture writes for one exchange of kRequest, echoed: two
// enhanced packet blocks of 20 + 12 + 20 + 12 bytes.
constexpr size_t kCapturedExchangeBytes = 2 * (32 + 12 + 20);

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

// The raw round trip and one write of an exchange's packets to a file: what
// the capture cannot do without. Compare with BM_StubExchangeCaptured.
void BM_RawPipeRoundTripAndWrite(benchmark::State& state) {
    Echo echo(runtimeDir() + "/raw", false);
    int fd = connectTo(runtimeDir() + "/raw");
    const std::string file = captureFile("raw.bin");
    int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) std::abort();
    uint8_t response[2048];
    uint8_t packets[kCapturedExchangeBytes] = {};
    for (auto _ : state) {
        (void)::send(fd, kRequest, sizeof(kRequest), MSG_NOSIGNAL);
        benchmark::DoNotOptimize(::recv(fd, response, sizeof(response), 0));
        benchmark::DoNotOptimize(::write(out, packets, sizeof(packets)));
    }
    ::close(out);
    ::unlink(file.c_str());
    ::close(fd);
}
BENCHMARK(BM_RawPipeRoundTripAndWrite);

// The library's capture, on for its lifetime when given a file name (in
// captureFile's directory), and the file removed after.
class Captured {
public:
    explicit Captured(const char* capture) {
        if (capture == nullptr) return;
        file_ = captureFile(capture);
        if (IccSetCapture(file_.c_str()) != IccLibSuccess) std::abort();
    }
    ~Captured() {
        if (file_.empty()) return;
        IccSetCapture(nullptr);
        ::unlink(file_.c_str());
    }

private:
    std::string file_;
};

// The measured exchanges of kRequest over the channel h.
void exchanges(benchmark::State& state, BOOLEAN stub, HANDLE h) {
    uint8_t response[2048];
    for (auto _ : state) {
        uint32_t reqSize = sizeof(kRequest), respSize = sizeof(response);
        benchmark::DoNotOptimize(
            HeciSendAndReceive(stub, h, 1000, kRequest, &reqSize, response, &respSize));
    }
}

void stubExchanges(benchmark::State& state, const char* capture) {
    Echo echo(runtimeDir() + "/heci", false);
    Captured captured(capture);
    HANDLE h = nullptr;
    if (HeciChannelOpenStub(&h) != IccLibSuccess) std::abort();
    exchanges(state, 1, h);
    icc::sys::calls().CloseHandle(h);
}

void BM_StubExchange(benchmark::State& state) { stubExchanges(state, nullptr); }
BENCHMARK(BM_StubExchange);

// The same with every exchange written to a capture file: compare with
// BM_StubExchange.
void BM_StubExchangeCaptured(benchmark::State& state) { stubExchanges(state, "stub.pcapng"); }
BENCHMARK(BM_StubExchangeCaptured);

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

void deviceExchanges(benchmark::State& state, const char* capture) {
    using namespace icc::sys;
    Echo echo(devicePath(), true);
    Captured captured(capture);
    HANDLE h = calls().CreateFileA(devicePath().c_str(), GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) std::abort();
    exchanges(state, 0, h);
    calls().CloseHandle(h);
}

void BM_DeviceExchange(benchmark::State& state) { deviceExchanges(state, nullptr); }
BENCHMARK(BM_DeviceExchange);

void BM_DeviceExchangeCaptured(benchmark::State& state) {
    deviceExchanges(state, "device.pcapng");
}
BENCHMARK(BM_DeviceExchangeCaptured);

// Standard output on /dev/null while a benchmark runs, so that the dump and
// the plain fwrite below write to the same place; the report still reaches
// the terminal afterwards.
class StdoutToDevNull {
public:
    StdoutToDevNull() {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        int null = ::open("/dev/null", O_WRONLY);
        if (saved_ < 0 || null < 0 || ::dup2(null, STDOUT_FILENO) < 0) std::abort();
        ::close(null);
    }
    ~StdoutToDevNull() {
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }

private:
    int saved_;
};

// The bytes of a full 2048-byte message, as a command could send them.
struct DumpBytes {
    uint8_t bytes[2048];
    DumpBytes() {
        for (size_t i = 0; i < sizeof(bytes); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    }
};
const uint8_t* dumpBytes() {
    static const DumpBytes made;
    return made.bytes;
}

std::atomic<int> pieces{0};
void countAndWrite(const char* text, size_t length) {
    ++pieces;
    icc::sys::defaultCalls().WriteOut(text, length);
}

// One dump of 2048 bytes at verbosity 1, through the library's own output to
// standard output. Compare with BM_FwriteDumpText: the same text, already
// made, written and flushed the way the library writes it.
void BM_TraceDump(benchmark::State& state) {
    StdoutToDevNull quiet;
    icc::sys::calls().WriteOut = countAndWrite;
    IccSetVerboseLevel(1);
    pieces = 0;
    for (auto _ : state) icc::traceDump("HeciSendAndReceiveStub", true, dumpBytes(), 2048);
    state.counters["pieces_per_dump"] =
        benchmark::Counter(static_cast<double>(pieces) / static_cast<double>(state.iterations()));
    IccSetVerboseLevel(0);
    icc::sys::resetCalls();
}
BENCHMARK(BM_TraceDump);

std::string dumpText;
void keepText(void*, const char* text, uint32_t length) { dumpText.assign(text, length); }

void BM_FwriteDumpText(benchmark::State& state) {
    IccSetVerboseLevel(1);
    IccSetTraceSink(keepText, nullptr);
    icc::traceDump("HeciSendAndReceiveStub", true, dumpBytes(), 2048);
    IccSetTraceSink(nullptr, nullptr);
    IccSetVerboseLevel(0);
    StdoutToDevNull quiet;
    for (auto _ : state) {
        std::fwrite(dumpText.data(), 1, dumpText.size(), stdout);
        std::fflush(stdout);
    }
    state.SetLabel(std::to_string(dumpText.size()) + " bytes of text");
}
BENCHMARK(BM_FwriteDumpText);

// The formatting alone: the same dump to a sink that does nothing with it.
void discard(void*, const char*, uint32_t) {}
void BM_TraceDumpToSink(benchmark::State& state) {
    IccSetVerboseLevel(1);
    IccSetTraceSink(discard, nullptr);
    for (auto _ : state) icc::traceDump("HeciSendAndReceiveStub", true, dumpBytes(), 2048);
    IccSetTraceSink(nullptr, nullptr);
    IccSetVerboseLevel(0);
}
BENCHMARK(BM_TraceDumpToSink);

}  // namespace

BENCHMARK_MAIN();
