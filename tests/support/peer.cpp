/*
 * Plays the far end of a channel for the tests, with one server thread per peer. The thread
 * accepts one client at a time, passes each request to Peer::handle, which records it and asks the
 * handler for a Reply, and then answers, stays silent or hangs up. Linux uses SOCK_SEQPACKET
 * sockets and Windows message-mode named pipes, so message boundaries survive on both. Derived
 * constructors call start() once their endpoint exists, and their destructors call stop() before
 * they release it.
 */
#include "peer.h"

#include <chrono>
#include <cstring>
#include <stdexcept>

#if defined(_WIN32)
#include <windows.h>
#else
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "linux/device_protocol.h"
#endif

namespace icctest {

// Gives out the replies in order, one per request, and silence() once they run out: with two
// replies, the third request gets no answer. The position sits behind a shared_ptr because a
// std::function copies its target, and copies must advance the same position.
Handler script(std::vector<Reply> replies) {
    auto state = std::make_shared<std::pair<std::vector<Reply>, size_t>>(std::move(replies), 0);
    return [state](const Bytes&) {
        if (state->second < state->first.size()) return state->first[state->second++];
        return silence();
    };
}

Peer::Peer(Handler handler) : handler_(std::move(handler)) {}

Peer::~Peer() = default;

// Returns a copy, so the caller can examine it while the server thread goes on appending.
std::vector<Bytes> Peer::requests() const {
    std::lock_guard<std::mutex> lock(lock_);
    return requests_;
}

size_t Peer::requestCount() const {
    std::lock_guard<std::mutex> lock(lock_);
    return requests_.size();
}

// The predicate is checked before waiting and after each wake-up, so requests that arrived earlier
// count too. Returns false if fewer than n are there when the time is up.
bool Peer::waitForRequests(size_t n, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(lock_);
    return arrived_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return requests_.size() >= n; });
}

// The request is recorded and announced before the handler and its delay run, so a test can see
// that a message arrived while its answer is still held back. The lock is released first, which
// lets the handler call requests() itself.
Reply Peer::handle(const Bytes& request) {
    {
        std::lock_guard<std::mutex> lock(lock_);
        requests_.push_back(request);
    }
    arrived_.notify_all();
    Reply r = handler_(request);
    if (r.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(r.delayMs));
    return r;
}

// The thread enters the derived serve() at once, so this must be the last step of a derived
// constructor, after everything serve() uses is set up.
void Peer::start() { thread_ = std::thread([this] { serve(); }); }

// Must be called from the derived destructor, because wake() and serve() use the derived Impl. The
// flag is set before the wake-up so that the loop finds it set. On return the thread has ended and
// its descriptors can be closed.
void Peer::stop() {
    stopping_ = true;
    wake();
    if (thread_.joinable()) thread_.join();
}

#if !defined(_WIN32)
// ---- Linux: SOCK_SEQPACKET sockets ---------------------------------------

namespace {

// A socket file left at the path would make bind fail, so it is unlinked first. SOCK_SEQPACKET
// keeps each send as one message for recv.
int listenAt(const std::string& path) {
    ::unlink(path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The structure was zeroed and the last byte is never written, so the path stays
    // NUL-terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd, 8) != 0)
        throw std::runtime_error("cannot listen at " + path);
    return fd;
}

// Waits for fd or the wake pipe; false when woken to stop.
bool waitReadable(int fd, int wakeFd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    for (;;) {
        int r = ::poll(p, 2, -1);
        // A signal can interrupt poll; the wait simply starts again.
        if (r < 0) continue;
        // Checked first, so stopping wins over waiting input. The wake byte is never read, so the
        // pipe stays readable and every later wait returns false as well.
        if (p[1].revents) return false;
        // Any event counts, including a hang-up. The following receive then reports the connection
        // as closed.
        if (p[0].revents) return true;
    }
}

// One recv takes one whole message of up to 262144 bytes (1 << 18). Errors and zero-length results
// both set closed, so an empty message looks like a client that left.
Bytes receive(int fd, bool* closed) {
    Bytes buf(1 << 18);
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    *closed = n <= 0;
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
}

// MSG_NOSIGNAL turns a send to a departed client into an ignored error; otherwise SIGPIPE would
// end the test process.
void sendAll(int fd, const Bytes& b) { (void)::send(fd, b.data(), b.size(), MSG_NOSIGNAL); }

// Appends the low byte first: 0x01020304 becomes 04 03 02 01.
void putLe(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t getLe(const Bytes& b, size_t off) { return getU32(b, off); }

}  // namespace

struct StubPeer::Impl {
    int listenFd = -1;
    int wake[2] = {-1, -1};
};

StubPeer::StubPeer(Handler handler) : Peer(std::move(handler)), impl_(new Impl) {
    // Listening starts before the thread does, so a client can connect as soon as the constructor
    // returns; the backlog holds it until the accept.
    impl_->listenFd = listenAt(privateRuntimeDir() + "/heci");
    if (::pipe(impl_->wake) != 0) throw std::runtime_error("pipe");
    start();
}

StubPeer::~StubPeer() {
    // The thread must be joined before the descriptors it polls are closed.
    stop();
    ::close(impl_->listenFd);
    ::close(impl_->wake[0]);
    ::close(impl_->wake[1]);
    ::unlink((privateRuntimeDir() + "/heci").c_str());
    delete impl_;
}

void StubPeer::wake() { (void)::write(impl_->wake[1], "x", 1); }

// A second client waits in the backlog until the first one closes or is hung up on. A silent reply
// sends nothing and keeps the connection open.
void StubPeer::serve() {
    while (!stopping_) {
        if (!waitReadable(impl_->listenFd, impl_->wake[0])) return;
        int client = ::accept4(impl_->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        for (;;) {
            if (!waitReadable(client, impl_->wake[0])) {
                ::close(client);
                return;
            }
            bool closed = false;
            Bytes request = receive(client, &closed);
            if (closed) break;
            Reply r = handle(request);
            if (r.kind == Reply::HangUp) break;
            if (r.kind == Reply::Answer) sendAll(client, r.bytes);
        }
        ::close(client);
    }
}

struct FakeDevice::Impl {
    std::string name;
    std::string path;
    int listenFd = -1;
    int wake[2] = {-1, -1};
    // The descriptor push() sends on, or -1 while no client has completed an open.
    std::atomic<int> client{-1};
    // Error code put into open replies; 0 accepts the open.
    std::atomic<uint32_t> openError{0};
    std::atomic<uint32_t> controlError{0};
    // Guards controls and opens, which the server thread appends to and tests copy.
    std::mutex lock;
    // Held while push() sends on the client and while serve() closes it, so
    // that a push never sends on a descriptor closed (or reused) meanwhile.
    std::mutex clientLock;
    std::vector<ControlRequest> controls;
    std::vector<OpenRequest> opens;
};

// Creates both directory levels. The results of mkdir are ignored because the directories usually
// exist already.
std::string fakeDevicePath(const std::string& name) {
    std::string dir = privateRuntimeDir() + "/" + icc::devproto::kDevicesDir;
    ::mkdir(dir.c_str(), 0700);
    dir += "/{E2D1FF34-3458-49A9-88DA-8E6915CE9BE5}";
    ::mkdir(dir.c_str(), 0700);
    return dir + "/" + name;
}

FakeDevice::FakeDevice(Handler handler, const std::string& name)
    : Peer(std::move(handler)), impl_(new Impl) {
    impl_->name = name;
    impl_->path = fakeDevicePath(name);
    impl_->listenFd = listenAt(impl_->path);
    if (::pipe(impl_->wake) != 0) throw std::runtime_error("pipe");
    start();
}

FakeDevice::~FakeDevice() {
    stop();
    ::close(impl_->listenFd);
    ::close(impl_->wake[0]);
    ::close(impl_->wake[1]);
    ::unlink(impl_->path.c_str());
    delete impl_;
}

std::string FakeDevice::name() const { return impl_->name; }
std::string FakeDevice::path() const { return impl_->path; }
// Read when an open packet arrives, so it affects later opens and not a client that is already
// accepted.
void FakeDevice::setOpenError(uint32_t code) { impl_->openError = code; }
void FakeDevice::setControlError(uint32_t code) { impl_->controlError = code; }

std::vector<FakeDevice::ControlRequest> FakeDevice::controlRequests() const {
    std::lock_guard<std::mutex> lock(impl_->lock);
    return impl_->controls;
}

std::vector<FakeDevice::OpenRequest> FakeDevice::openRequests() const {
    std::lock_guard<std::mutex> lock(impl_->lock);
    return impl_->opens;
}

HANDLE FakeDevice::open(bool overlapped) {
    using namespace icc::sys;
    // Opens through the seam, so wrappers installed in calls() count this call and can make it
    // fail.
    return calls().CreateFileA(impl_->path.c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
}

// Sends a message that answers no request, in the same packet form as an answer to a write. If no
// client has opened the device by the deadline, the message is dropped without an error.
void FakeDevice::push(const Bytes& message) {
    // The accept may lag on a loaded machine: up to 15 s, not a fixed count of naps.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (impl_->client < 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    Bytes packet{static_cast<uint8_t>(icc::devproto::kRead)};
    packet.insert(packet.end(), message.begin(), message.end());
    std::lock_guard<std::mutex> lock(impl_->clientLock);
    // Checked again under the lock, since serve() may have closed the client after the wait above.
    if (impl_->client >= 0) sendAll(impl_->client, packet);
}

void FakeDevice::wake() { (void)::write(impl_->wake[1], "x", 1); }

// Each packet is one type byte followed by a body. A client first sends an open packet; later
// control and write packets arrive on the same connection. The answers sent here need no
// clientLock, as only this thread closes the descriptor.
void FakeDevice::serve() {
    using namespace icc::devproto;
    while (!stopping_) {
        if (!waitReadable(impl_->listenFd, impl_->wake[0])) return;
        int client = ::accept4(impl_->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        bool open = true;
        while (open) {
            if (!waitReadable(client, impl_->wake[0])) {
                // The descriptor is withdrawn and closed under one lock, so push() sees either an
                // open client or -1.
                std::lock_guard<std::mutex> lock(impl_->clientLock);
                impl_->client = -1;
                ::close(client);
                return;
            }
            bool closed = false;
            Bytes packet = receive(client, &closed);
            if (closed || packet.empty()) break;
            Bytes body(packet.begin() + 1, packet.end());
            switch (static_cast<char>(packet[0])) {
                case kOpen: {
                    {
                        std::lock_guard<std::mutex> lock(impl_->lock);
                        impl_->opens.push_back({getLe(body, 0), getLe(body, 4), getLe(body, 8)});
                    }
                    Bytes reply{static_cast<uint8_t>(kOpenReply)};
                    putLe(reply, impl_->openError);
                    sendAll(client, reply);
                    // A refused client still gets its reply with the error code, and then the
                    // connection is closed.
                    if (impl_->openError != 0) open = false;
                    else impl_->client = client;
                    break;
                }
                case kIoctl: {
                    // The body holds the control code, the output size and, from offset 8, the
                    // input bytes.
                    uint32_t outSize = getLe(body, 4);
                    {
                        std::lock_guard<std::mutex> lock(impl_->lock);
                        impl_->controls.push_back(
                            {getLe(body, 0), outSize, Bytes(body.begin() + 8, body.end())});
                    }
                    Bytes reply{static_cast<uint8_t>(kIoctlReply)};
                    putLe(reply, impl_->controlError);
                    // The output is a recognisable pattern of exactly the requested size: 3 bytes
                    // give A0 A1 A2. It is sent even when an error code is set.
                    for (uint32_t i = 0; i < outSize; ++i) reply.push_back(static_cast<uint8_t>(0xA0 + i));
                    sendAll(client, reply);
                    break;
                }
                case kWrite: {
                    Reply r = handle(body);
                    if (r.kind == Reply::HangUp) {
                        open = false;
                    } else if (r.kind == Reply::Answer) {
                        Bytes reply{static_cast<uint8_t>(kRead)};
                        reply.insert(reply.end(), r.bytes.begin(), r.bytes.end());
                        sendAll(client, reply);
                    }
                    break;
                }
                default:
                    break;
            }
        }
        std::lock_guard<std::mutex> lock(impl_->clientLock);
        impl_->client = -1;
        ::close(client);
    }
}

#else
// ---- Windows: message-mode named pipes -----------------------------------

namespace {

// One pipe instance and its events, using overlapped I/O so that a blocked connect, read or write
// can be ended by stopEvent. Connect and read share ioEvent because both run on the server thread,
// one after the other.
struct PipeServer {
    std::string name;
    HANDLE pipe = INVALID_HANDLE_VALUE;
    HANDLE stopEvent = nullptr;
    HANDLE ioEvent = nullptr;
    std::mutex writeLock;

    void create() {
        pipe = ::CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                  PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1,
                                  65536, 65536, 0, nullptr);
        if (pipe == INVALID_HANDLE_VALUE) throw std::runtime_error("CreateNamedPipeA " + name);
        // Manual reset and never reset, so once set it ends every later wait that would block.
        stopEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
        ioEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    void destroy() {
        ::CloseHandle(pipe);
        ::CloseHandle(stopEvent);
        ::CloseHandle(ioEvent);
    }
    // Waits for an overlapped operation or the stop event; false on stop.
    bool await(OVERLAPPED& ov, DWORD* bytes, bool* ok) {
        HANDLE both[2] = {ov.hEvent, stopEvent};
        DWORD w = ::WaitForMultipleObjects(2, both, FALSE, INFINITE);
        if (w != WAIT_OBJECT_0) {
            ::CancelIoEx(pipe, &ov);
            // The OVERLAPPED and the buffer live on the stack of the calling method. Waiting for
            // the cancelled operation to finish keeps the system from writing to them after that
            // method returns.
            DWORD ignored;
            ::GetOverlappedResult(pipe, &ov, &ignored, TRUE);
            return false;
        }
        *ok = ::GetOverlappedResult(pipe, &ov, bytes, FALSE) != 0;
        return true;
    }
    bool connect() {
        OVERLAPPED ov{};
        ov.hEvent = ioEvent;
        ::ResetEvent(ioEvent);
        if (::ConnectNamedPipe(pipe, &ov)) return true;
        DWORD e = ::GetLastError();
        // The client connected before ConnectNamedPipe was called, which counts as success.
        if (e == ERROR_PIPE_CONNECTED) return true;
        if (e != ERROR_IO_PENDING) return false;
        DWORD n;
        bool ok;
        return await(ov, &n, &ok) && ok;
    }
    // Reads one whole message; false on stop or when the client went away.
    bool read(Bytes* message) {
        message->clear();
        for (;;) {
            uint8_t buf[65536];
            OVERLAPPED ov{};
            ov.hEvent = ioEvent;
            ::ResetEvent(ioEvent);
            DWORD n = 0;
            BOOL r = ::ReadFile(pipe, buf, sizeof(buf), &n, &ov);
            DWORD e = r ? 0 : ::GetLastError();
            bool ok = r != 0;
            if (!r && e == ERROR_IO_PENDING) {
                if (!await(ov, &n, &ok)) return false;
                e = ok ? 0 : ::GetLastError();
            } else if (!r && e == ERROR_MORE_DATA) {
                ::GetOverlappedResult(pipe, &ov, &n, TRUE);
            }
            // A message longer than the buffer comes in pieces: 70000 bytes arrive as 65536 with
            // ERROR_MORE_DATA and then 4464, joined here.
            message->insert(message->end(), buf, buf + n);
            if (ok) return true;
            if (e != ERROR_MORE_DATA) return false;
        }
    }
    // Called by the server thread for answers and by a test thread through push(), hence the lock
    // and an event of its own, as ioEvent may belong to a read in progress.
    void write(const Bytes& b) {
        std::lock_guard<std::mutex> lock(writeLock);
        OVERLAPPED ov{};
        ov.hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
        DWORD n = 0;
        bool ok = false;
        // A write may wait for the client to read; give up when stopping.
        if (!::WriteFile(pipe, b.data(), static_cast<DWORD>(b.size()), &n, &ov) &&
            ::GetLastError() == ERROR_IO_PENDING)
            await(ov, &n, &ok);
        ::CloseHandle(ov.hEvent);
    }
};

// The pipe has a single instance, so it must be disconnected before the next client can connect. A
// reply of HangUp gets there by leaving the read loop.
void servePipe(PipeServer& s, std::atomic<bool>& stopping, std::atomic<bool>& connected,
               const std::function<Reply(const Bytes&)>& handle) {
    while (!stopping) {
        if (!s.connect()) {
            if (stopping) return;
            ::DisconnectNamedPipe(s.pipe);
            continue;
        }
        connected = true;
        Bytes request;
        while (s.read(&request)) {
            Reply r = handle(request);
            if (r.kind == Reply::HangUp) break;
            if (r.kind == Reply::Answer) s.write(r.bytes);
        }
        connected = false;
        ::DisconnectNamedPipe(s.pipe);
    }
}

// Together with the process id, this keeps pipe names distinct for devices of the same name and
// for test processes running side by side.
std::atomic<int> deviceCounter{0};

}  // namespace

struct StubPeer::Impl {
    PipeServer server;
    std::atomic<bool> connected{false};
};

StubPeer::StubPeer(Handler handler) : Peer(std::move(handler)), impl_(new Impl) {
    // The name is fixed and the pipe allows one instance, so a second StubPeer alive at the same
    // time makes create() throw.
    impl_->server.name = "\\\\.\\pipe\\heci";
    impl_->server.create();
    start();
}

StubPeer::~StubPeer() {
    stop();
    impl_->server.destroy();
    delete impl_;
}

void StubPeer::wake() { ::SetEvent(impl_->server.stopEvent); }

void StubPeer::serve() {
    servePipe(impl_->server, stopping_, impl_->connected,
              [this](const Bytes& b) { return handle(b); });
}

struct FakeDevice::Impl {
    std::string name;
    PipeServer server;
    std::atomic<bool> connected{false};
};

FakeDevice::FakeDevice(Handler handler, const std::string& name)
    : Peer(std::move(handler)), impl_(new Impl) {
    impl_->name = name;
    impl_->server.name = "\\\\.\\pipe\\iccheci-test-" + name + "-" +
                         std::to_string(::GetCurrentProcessId()) + "-" +
                         std::to_string(deviceCounter++);
    impl_->server.create();
    start();
}

FakeDevice::~FakeDevice() {
    stop();
    impl_->server.destroy();
    delete impl_;
}

std::string FakeDevice::name() const { return impl_->name; }

HANDLE FakeDevice::open(bool overlapped) {
    HANDLE h = ::CreateFileA(impl_->server.name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                             OPEN_EXISTING, overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        // A client handle starts in byte mode. Message mode makes each read stop at a message
        // boundary.
        DWORD mode = PIPE_READMODE_MESSAGE;
        ::SetNamedPipeHandleState(h, &mode, nullptr, nullptr);
        // The server's connect may lag on a loaded machine: up to 15 s.
        const ULONGLONG deadline = ::GetTickCount64() + 15000;
        while (!impl_->connected && ::GetTickCount64() < deadline) ::Sleep(2);
    }
    return h;
}

// The wait in open() gives the server time to mark the client connected, so a push after it has a
// client to reach.
void FakeDevice::push(const Bytes& message) { impl_->server.write(message); }

void FakeDevice::wake() { ::SetEvent(impl_->server.stopEvent); }

void FakeDevice::serve() {
    servePipe(impl_->server, stopping_, impl_->connected,
              [this](const Bytes& b) { return handle(b); });
}

#endif

}  // namespace icctest
