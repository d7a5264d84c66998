// Linux: the stub pipe and the HECI device as AF_UNIX SOCK_SEQPACKET sockets
// at the paths where the library's Linux platform layer looks for them:
//   stub pipe  <runtime>/heci
//   device     <runtime>/heci-devices/{E2D1FF34-3458-49A9-88DA-8E6915CE9BE5}/<name>
// <runtime> is $XDG_RUNTIME_DIR, or /tmp when that is unset or empty. Up to
// --max-clients host clients at once on each, all on the one state; only
// clients of this user or root are served. With --control PATH, an AF_UNIX
// stream socket at PATH carries the control channel (control.h).
//
// One thread serves everything: each request is carried out whole before
// the next one is read, whichever client sent it, and a control request's
// change is made before its answer is queued.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <deque>
#include <memory>

#include "input_file.h"
#include "server.h"

namespace iccsim {

namespace {

using Clock = std::chrono::steady_clock;

// The one device control code that devicePacket carries out; others are answered with
// kErrInvalidFunction.
constexpr uint32_t kConnectIoctl = 0x8000E004u;
constexpr const char* kDeviceClass = "{E2D1FF34-3458-49A9-88DA-8E6915CE9BE5}";
// Error codes of the device protocol (the operating system's codes).
constexpr uint32_t kErrInvalidFunction = 1;
constexpr uint32_t kErrInvalidHandle = 6;
constexpr uint32_t kErrInvalidParameter = 87;
constexpr uint32_t kErrInsufficientBuffer = 122;
constexpr uint32_t kErrNotFound = 1168;

constexpr size_t kMaxMessage = 65536 + 16;
// Error of a device open past the limit: the code a busy pipe gives.
constexpr uint32_t kErrPipeBusy = 231;
// Connections that may wait in a listener's queue while it is not full.
constexpr int kBacklog = 16;
// Bytes of answers a control client may leave unread before the simulator
// stops reading its requests.
constexpr size_t kMaxControlOutput = 16u << 20;

// At file scope because a signal handler gets no context of its own. The handler writes to [1],
// and Server::run polls [0].
int stopPipe[2] = {-1, -1};

// Does no more than write one byte, since write may be called from a signal handler. The byte
// stays in the pipe, so a signal that arrives just before poll still wakes it.
void onSignal(int) {
    char c = 1;
    ssize_t r = ::write(stopPipe[1], &c, 1);
    (void)r;
}

struct Endpoint {
    enum Kind { Pipe, Device, Control } kind = Pipe;
    std::string path;
    int listenFd = -1;
    size_t clients = 0;   // clients connected and counted against the limit
    bool full = false;    // at the limit: the queue is kept full (see gate)
    int plugFd = -1;      // our own connection that fills the queue's last place
};

struct Client {
    int fd = -1;
    size_t ep = 0;  // index of its endpoint
    std::string who;
    // A host client
    bool opened = false;
    bool connected = false;
    bool pending = false;  // an answer waits for its time
    bool spoke = false;    // sent something: a client served, for --exit-after
    bool refused = false;  // a device client past the limit: its open is refused
    std::vector<uint8_t> answer;
    uint64_t exchange = ExchangeLog::kNone;
    Clock::time_point due;
    // A control client
    LineSplitter splitter;
    std::deque<LineSplitter::Item> lines;  // received, not yet carried out
    std::string out;       // answers not yet sent
    bool eof = false;      // sent all it will send: closed once answered
    bool waiting = false;
    PendingWait wait;
    Clock::time_point waitDue;
};

std::string runtimeDir() {
    const char* d = std::getenv("XDG_RUNTIME_DIR");
    return (d != nullptr && d[0] != '\0') ? d : "/tmp";
}

using icctools::quoteEscaped;
using icctools::systemError;

bool makeDir(const std::string& path, std::string* why) {
    // A directory that is already there is fine, which makes a second start work. stat follows
    // links, so a link to a directory is accepted, while a plain file of that name is refused.
    if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
        *why = "cannot create the directory " + quoteEscaped(path) + ": it exists and is not a directory";
        return false;
    }
    int e = errno;
    *why = "cannot create the directory " + quoteEscaped(path) + ": " + systemError(e);
    return false;
}

bool fillAddress(const std::string& path, sockaddr_un* addr) {
    *addr = sockaddr_un{};
    addr->sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr->sun_path)) return false;
    std::strcpy(addr->sun_path, path.c_str());
    return true;
}

int listenAt(const std::string& path, int type, std::string* why) {
    sockaddr_un addr{};
    if (!fillAddress(path, &addr)) {
        *why = "cannot listen on " + quoteEscaped(path) + ": the path is longer than " +
               std::to_string(sizeof(addr.sun_path) - 1) + " bytes";
        return -1;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            *why = "cannot listen on " + quoteEscaped(path) + ": it exists and is not a socket";
            return -1;
        }
        int probe = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        if (probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
            ::close(probe);
            *why = "cannot listen on " + quoteEscaped(path) + ": another server is serving " +
                   quoteEscaped(path);
            return -1;
        }
        if (probe >= 0) ::close(probe);
        ::unlink(path.c_str());  // left behind by a server that is gone
    }
    int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        int e = errno;
        *why = "cannot make a socket for " + quoteEscaped(path) + ": " + systemError(e);
        return -1;
    }
    mode_t old = ::umask(0077);  // the socket itself: this user only
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    int e = errno;
    ::umask(old);
    const char* step = "bind";
    if (rc == 0) {
        step = "listen";
        rc = ::listen(fd, kBacklog);
        e = errno;
    }
    if (rc != 0) {
        *why = "cannot listen on " + quoteEscaped(path) + ": " + step + ": " + systemError(e);
        ::close(fd);
        return -1;
    }
    return fd;
}

class Server {
public:
    explicit Server(Sim& sim) : sim_(sim) {}

    int run();

private:
    bool setUp();
    void tearDown();
    void accept(size_t ep);
    void closeClient(Client& c, const std::string& why);
    bool sendPacket(Client& c, char type, const std::vector<uint8_t>& payload);
    bool readClient(Client& c);
    void message(Client& c, const uint8_t* bytes, size_t size);
    void devicePacket(Client& c, const uint8_t* p, size_t n);
    void answer(Client& c);
    void gate(size_t ep);
    // The control channel
    void readControl(Client& c);
    void controlLines(Client& c);
    void queueLine(Client& c, const std::string& line);
    void flushControl(Client& c);
    void checkWaits(Clock::time_point now);
    bool finished() const {
        return sim_.options.exitAfter != 0 && sim_.clientsDone >= sim_.options.exitAfter;
    }
    bool isControl(const Client& c) const { return endpoints_[c.ep].kind == Endpoint::Control; }

    Sim& sim_;
    std::vector<Endpoint> endpoints_;
    std::vector<std::unique_ptr<Client>> clients_;
    uint32_t controlSeen_ = 0;
    // Shared by all clients: the bytes passed to message and devicePacket point into it and hold
    // until the next packet is read.
    uint8_t buf_[kMaxMessage];
};

bool Server::setUp() {
    std::string why;
    std::string rt = runtimeDir();
    if (sim_.options.pipe) {
        Endpoint ep;
        ep.path = rt + "/heci";
        endpoints_.push_back(ep);
    }
    std::string dir = rt + "/heci-devices";
    if (sim_.options.device) {
        Endpoint ep;
        ep.kind = Endpoint::Device;
        ep.path = dir + "/" + kDeviceClass + "/" + sim_.options.deviceName;
        endpoints_.push_back(ep);
    }
    if (!sim_.options.controlPath.empty()) {
        Endpoint ep;
        ep.kind = Endpoint::Control;
        ep.path = sim_.options.controlPath;
        endpoints_.push_back(ep);
    }
    if (sim_.options.device &&
        (!makeDir(dir, &why) || !makeDir(dir + "/" + kDeviceClass, &why))) {
        logLine("", why);
        return false;
    }
    for (Endpoint& ep : endpoints_) {
        ep.listenFd = listenAt(ep.path, ep.kind == Endpoint::Control ? SOCK_STREAM : SOCK_SEQPACKET,
                               &why);
        if (ep.listenFd < 0) {
            logLine("", (ep.kind == Endpoint::Control ? "--control: " : "") + why);
            return false;
        }
        logLine("", std::string(ep.kind == Endpoint::Device    ? "serving the HECI device at "
                                : ep.kind == Endpoint::Control ? "serving the control channel at "
                                                               : "serving the stub pipe at ") +
                        ep.path);
    }
    if (sim_.options.device)
        logLine("", "firmware client " + icctools::formatGuid(sim_.state.clientGuid));
    return true;
}

void Server::tearDown() {
    for (auto& c : clients_)
        if (c->fd >= 0) closeClient(*c, "server stopping");
    for (Endpoint& ep : endpoints_) {
        if (ep.plugFd >= 0) ::close(ep.plugFd);
        if (ep.listenFd >= 0) {
            ::close(ep.listenFd);
            ::unlink(ep.path.c_str());
        }
    }
}

// At the limit, a pipe's listener stops taking clients and its queue is made
// full: the backlog set to nothing and the one place left taken by a
// connection of our own, so that a further client's connect fails at once
// with EAGAIN, which the library's platform layer reports as a busy pipe
// (ERROR_PIPE_BUSY) and waits on as it would for a pipe's instance. Below the
// limit again, the backlog comes back and our connection is taken off the
// queue first. A client that connected while the last place was being taken
// waits in the queue until one is free.
void Server::gate(size_t i) {
    Endpoint& ep = endpoints_[i];
    if (ep.kind != Endpoint::Pipe) return;
    const bool atLimit = ep.clients >= sim_.options.maxClients;
    if (atLimit == ep.full) return;
    ep.full = atLimit;
    if (atLimit) {
        ::listen(ep.listenFd, 0);
        sockaddr_un addr{};
        fillAddress(ep.path, &addr);
        int plug = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (plug >= 0 && ::connect(plug, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            ::close(plug);  // the queue is full already: with a client, who waits
            plug = -1;
        }
        ep.plugFd = plug;
        logLine("", "the stub pipe has " + std::to_string(ep.clients) +
                        " clients, the limit: further clients find it busy");
    } else {
        ::listen(ep.listenFd, kBacklog);
    }
}

void Server::accept(size_t i) {
    Endpoint& ep = endpoints_[i];
    int fd = ::accept4(ep.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        if (e != EAGAIN && e != EINTR && e != ECONNABORTED)
            logLine("", "cannot accept a client on " + quoteEscaped(ep.path) + ": " + systemError(e));
        return;
    }
    ucred cred{};
    socklen_t len = sizeof(cred);
    const bool credOk = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
    if (credOk && ep.plugFd >= 0 && cred.pid == ::getpid()) {
        // Our own connection that kept the queue full: its work is done.
        ::close(fd);
        ::close(ep.plugFd);
        ep.plugFd = -1;
        return;
    }
    std::string kind = ep.kind == Endpoint::Device ? "device" : ep.kind == Endpoint::Control ? "control" : "pipe";
    if (!credOk || (cred.uid != ::getuid() && cred.uid != 0)) {
        logLine(kind, "refused a client of uid " + std::to_string(cred.uid) + " (pid " +
                          std::to_string(cred.pid) + "): only uid " + std::to_string(::getuid()) +
                          " and root are served");
        ::close(fd);
        return;
    }
    auto c = std::make_unique<Client>();
    c->fd = fd;
    c->ep = i;
    if (ep.kind == Endpoint::Control) {
        c->who = "control #" + std::to_string(++controlSeen_);
        int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        if (ep.clients >= kMaxControlClients) {
            std::string line = tooManyClientsAnswer() + "\n";
            ssize_t n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
            (void)n;
            logLine(c->who, "refused: already " + std::to_string(kMaxControlClients) +
                                " control clients");
            ::close(fd);
            return;
        }
        ++ep.clients;
        logLine(c->who, "control client connected (pid " + std::to_string(cred.pid) + ")");
        clients_.push_back(std::move(c));
        return;
    }
    c->who = kind + " #" + std::to_string(++sim_.clientsSeen);
    if (ep.kind == Endpoint::Device && ep.clients >= sim_.options.maxClients) {
        c->refused = true;
        logLine(c->who, "client connected (pid " + std::to_string(cred.pid) + ", uid " +
                            std::to_string(cred.uid) + ") past the limit of " +
                            std::to_string(sim_.options.maxClients) +
                            " clients: its open is refused as busy");
    } else {
        ++ep.clients;
        logLine(c->who, "client connected (pid " + std::to_string(cred.pid) + ", uid " +
                            std::to_string(cred.uid) + ")");
    }
    clients_.push_back(std::move(c));
    gate(i);
}

void Server::closeClient(Client& c, const std::string& why) {
    logLine(c.who, why);
    ::close(c.fd);
    c.fd = -1;
    if (c.pending) endWithoutAnswer(sim_, c.exchange);
    c.pending = false;
    if (c.refused) return;
    Endpoint& ep = endpoints_[c.ep];
    --ep.clients;
    // A client that hung up without a word (a pipe wait's trial connection)
    // was not served.
    if (c.spoke && !isControl(c)) ++sim_.clientsDone;
    gate(c.ep);
}

bool Server::sendPacket(Client& c, char type, const std::vector<uint8_t>& payload) {
    iovec iov[2];
    int count = 0;
    if (type != 0) iov[count++] = {&type, 1};
    iov[count++] = {const_cast<uint8_t*>(payload.data()), payload.size()};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    for (;;) {
        ssize_t n = ::sendmsg(c.fd, &msg, MSG_NOSIGNAL);
        if (n >= 0) return true;
        int e = errno;
        if (e == EINTR) continue;
        logLine(c.who, "cannot send to the client on " + quoteEscaped(endpoints_[c.ep].path) +
                           ": " + systemError(e));
        return false;
    }
}

void Server::answer(Client& c) {
    logAnswer(sim_, c.who, c.answer, c.exchange);
    bool ok = sendPacket(c, endpoints_[c.ep].kind == Endpoint::Device ? 'R' : 0, c.answer);
    c.pending = false;
    if (!ok) closeClient(c, "client gone");
}

void Server::message(Client& c, const uint8_t* bytes, size_t size) {
    Outcome o = serveMessage(sim_, c.who, bytes, size, &c.exchange);
    if (o.hangup) {
        closeClient(c, o.faultText.empty() ? "connection closed without an answer"
                                           : "connection closed without an answer (fault)");
        return;
    }
    if (!o.answer) return;
    c.answer = o.response;
    if (o.delayMs > 0) {
        c.pending = true;
        c.due = Clock::now() + std::chrono::milliseconds(o.delayMs);
        return;
    }
    answer(c);
}

void Server::devicePacket(Client& c, const uint8_t* p, size_t n) {
    if (n == 0) return;
    auto reply = [&](uint32_t error, const std::vector<uint8_t>& out) {
        std::vector<uint8_t> payload(4);
        icctools::putU32(payload.data(), error);
        payload.insert(payload.end(), out.begin(), out.end());
        sendPacket(c, 'i', payload);
    };
    if (c.refused) {
        if (p[0] == 'O') {
            std::vector<uint8_t> busy(4);
            icctools::putU32(busy.data(), kErrPipeBusy);
            sendPacket(c, 'o', busy);
            closeClient(c, "device open refused: busy (error " + std::to_string(kErrPipeBusy) + ")");
        } else {
            closeClient(c, "closed: past the limit of clients");
        }
        return;
    }
    switch (p[0]) {
        case 'O': {
            uint32_t access = n >= 5 ? icctools::getU32(p + 1) : 0;
            uint32_t flags = n >= 13 ? icctools::getU32(p + 9) : 0;
            c.opened = true;
            std::vector<uint8_t> ok(4, 0);
            sendPacket(c, 'o', ok);
            logLine(c.who, "device opened (access " + icctools::hex32(access) + ", " +
                               ((flags & 0x40000000u) ? "overlapped" : "synchronous") + ")");
            return;
        }
        case 'I': {
            if (n < 9) return;
            uint32_t code = icctools::getU32(p + 1), outSize = icctools::getU32(p + 5);
            const uint8_t* in = p + 9;
            size_t inSize = n - 9;
            uint32_t error = 0;
            std::string what;
            if (!c.opened) {
                error = kErrInvalidHandle;
                what = "device control before open";
            } else if (code != kConnectIoctl) {
                error = kErrInvalidFunction;
                what = "unknown device control code " + icctools::hex32(code);
            } else if (inSize != 16) {
                error = kErrInvalidParameter;
                what = "connect request with " + std::to_string(inSize) + " bytes of input";
            } else if (outSize < 8) {
                error = kErrInsufficientBuffer;
                what = "connect request with " + std::to_string(outSize) + " bytes of output";
            } else {
                icctools::Guid g = icctools::Guid::fromBytes(in);
                if (g != sim_.state.clientGuid) {
                    error = kErrNotFound;
                    what = "connect to " + icctools::formatGuid(g) + " refused: no such client";
                } else {
                    c.connected = true;
                    what = "connected to firmware client " + icctools::formatGuid(g);
                }
            }
            std::vector<uint8_t> props;
            if (error == 0) {
                // Client properties: max message length, protocol version.
                props.assign(8, 0);
                icctools::putU32(props.data(), 4096);
                props[4] = 1;
            }
            logLine(c.who, what + (error ? " (error " + std::to_string(error) + ")" : ""));
            reply(error, props);
            return;
        }
        case 'W':
            if (!c.connected) {
                logLine(c.who, "message of " + std::to_string(n - 1) +
                                   " bytes on a handle not connected to a client: dropped");
                return;
            }
            message(c, p + 1, n - 1);
            return;
        default:
            logLine(c.who, std::string("unknown packet type '") + static_cast<char>(p[0]) +
                               "': ignored");
    }
}

// Reads one packet; false when the client is gone.
bool Server::readClient(Client& c) {
    ssize_t n;
    do {
        n = ::recv(c.fd, buf_, sizeof(buf_), MSG_TRUNC | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        int e = errno;
        if (e == EAGAIN) return true;
        closeClient(c, "cannot receive from the client on " + quoteEscaped(endpoints_[c.ep].path) +
                           ": " + systemError(e));
        return false;
    }
    if (n == 0) {
        // An empty message or the end: only the end comes with a hang-up.
        pollfd pf{c.fd, POLLIN | POLLRDHUP, 0};
        if (::poll(&pf, 1, 0) > 0 && (pf.revents & (POLLHUP | POLLRDHUP))) {
            closeClient(c, "client disconnected");
            return false;
        }
    }
    if (!c.refused) c.spoke = true;
    if (static_cast<size_t>(n) > sizeof(buf_)) {
        logLine(c.who, "message of " + std::to_string(n) + " bytes is too long: dropped");
        return true;
    }
    if (endpoints_[c.ep].kind == Endpoint::Device) {
        devicePacket(c, buf_, static_cast<size_t>(n));
    } else {
        message(c, buf_, static_cast<size_t>(n));
    }
    return c.fd >= 0;
}

// ---- The control channel ---------------------------------------------------------

void Server::queueLine(Client& c, const std::string& line) {
    c.out += line;
    c.out += '\n';
    flushControl(c);
}

void Server::flushControl(Client& c) {
    while (c.fd >= 0 && !c.out.empty()) {
        ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            int e = errno;
            if (e == EINTR) continue;
            if (e == EAGAIN) return;  // the rest when the socket takes it (POLLOUT)
            closeClient(c, "control client gone: " + systemError(e));
            return;
        }
        c.out.erase(0, static_cast<size_t>(n));
    }
}

// Carries out the lines received, up to a wait.
void Server::controlLines(Client& c) {
    while (c.fd >= 0 && !c.waiting && c.out.size() < kMaxControlOutput && !c.lines.empty()) {
        LineSplitter::Item item = std::move(c.lines.front());
        c.lines.pop_front();
        if (item.tooLong) {
            queueLine(c, lineTooLongAnswer());
            continue;
        }
        if (item.line.find_first_not_of(" \t") == std::string::npos) continue;
        ControlAnswer a = controlRequest(sim_, item.line);
        if (!a.wait) {
            queueLine(c, a.line);
            continue;
        }
        const bool reached = sim_.exchanges.completed() >= a.pending.count;
        if (reached || a.pending.timeoutMs == 0) {
            queueLine(c, waitAnswer(sim_, a.pending, !reached));
            continue;
        }
        c.waiting = true;
        c.wait = a.pending;
        c.waitDue = Clock::now() + std::chrono::milliseconds(a.pending.timeoutMs);
    }
    // A client that has hung up its side is closed once it has every answer.
    if (c.fd >= 0 && c.eof && !c.waiting && c.out.empty() && c.lines.empty())
        closeClient(c, "control client disconnected");
}

void Server::readControl(Client& c) {
    char chunk[65536];
    ssize_t n;
    do {
        n = ::recv(c.fd, chunk, sizeof(chunk), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        int e = errno;
        if (e != EAGAIN) closeClient(c, "cannot receive from the control client: " + systemError(e));
        return;
    }
    if (n == 0) {
        // The lines it sent are still answered; a line left without its end
        // is dropped.
        if (c.splitter.midLine()) {
            logLine(c.who, "control client gone in the middle of a line (" +
                               std::to_string(c.splitter.held()) +
                               " bytes without a line end, dropped)");
            c.splitter.drop();
        }
        c.eof = true;
        controlLines(c);
        return;
    }
    c.splitter.feed(chunk, static_cast<size_t>(n), &c.lines);
    controlLines(c);
}

void Server::checkWaits(Clock::time_point now) {
    for (auto& p : clients_) {
        Client& c = *p;
        if (c.fd < 0 || !c.waiting) continue;
        const bool reached = sim_.exchanges.completed() >= c.wait.count;
        if (!reached && now < c.waitDue) continue;
        c.waiting = false;
        queueLine(c, waitAnswer(sim_, c.wait, !reached));
        controlLines(c);
    }
}

int Server::run() {
    if (::pipe2(stopPipe, O_CLOEXEC) != 0) {
        int e = errno;
        logLine("", "cannot make the pipe that signals a stop: " + systemError(e));
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    startControl(sim_);
    if (!setUp()) {
        tearDown();
        return 1;
    }
    logLine("", "ready");
    bool stop = false;
    bool failed = false;
    enum Owner { StopPipe, Listener, HostClient, ControlClient };
    while (!stop && !finished()) {
        std::vector<pollfd> fds;
        std::vector<std::pair<Owner, size_t>> owner;
        fds.push_back({stopPipe[0], POLLIN, 0});
        owner.push_back({StopPipe, 0});
        int timeoutMs = -1;
        auto now = Clock::now();
        auto until = [&](Clock::time_point due) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count();
            int ms = left < 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 1 << 30));
            if (timeoutMs < 0 || ms < timeoutMs) timeoutMs = ms;
        };
        for (size_t i = 0; i < endpoints_.size(); ++i) {
            if (endpoints_[i].full) continue;
            fds.push_back({endpoints_[i].listenFd, POLLIN, 0});
            owner.push_back({Listener, i});
        }
        for (size_t i = 0; i < clients_.size(); ++i) {
            Client& c = *clients_[i];
            if (isControl(c)) {
                short events = 0;
                if (!c.waiting && !c.eof && c.out.size() < kMaxControlOutput) events |= POLLIN;
                if (!c.out.empty()) events |= POLLOUT;
                fds.push_back({c.fd, events, 0});
                owner.push_back({ControlClient, i});
                if (c.waiting) until(c.waitDue);
                continue;
            }
            fds.push_back({c.fd, static_cast<short>(c.pending ? 0 : POLLIN), 0});
            owner.push_back({HostClient, i});
            if (c.pending) until(c.due);
        }
        int r = ::poll(fds.data(), fds.size(), timeoutMs);
        if (r < 0) {
            int e = errno;
            if (e != EINTR) {
                logLine("", "cannot wait for clients (poll): " + systemError(e));
                failed = true;
                break;
            }
        }
        now = Clock::now();
        for (size_t k = 0; k < fds.size() && !stop; ++k) {
            const short ev = fds[k].revents;
            switch (owner[k].first) {
                case StopPipe:
                    if (ev) stop = true;
                    break;
                case Listener:
                    if ((ev & POLLIN) && !endpoints_[owner[k].second].full) accept(owner[k].second);
                    break;
                case ControlClient: {
                    Client& c = *clients_[owner[k].second];
                    if (c.fd < 0) break;
                    if (ev & POLLOUT) flushControl(c);
                    if (c.fd >= 0 && (ev & POLLIN)) {
                        readControl(c);
                    } else if (c.fd >= 0 && (ev & (POLLHUP | POLLERR))) {
                        // Gone for good: nothing it asked can reach it now.
                        closeClient(c, c.splitter.midLine()
                                           ? "control client gone in the middle of a line"
                                           : "control client disconnected");
                    }
                    if (c.fd >= 0) controlLines(c);  // lines held back while its answers piled up
                    break;
                }
                case HostClient: {
                    Client& c = *clients_[owner[k].second];
                    if (c.fd < 0) break;
                    if (c.pending) {
                        if (ev & (POLLHUP | POLLERR)) {
                            closeClient(c, "client gone before its late answer");
                        } else if (now >= c.due) {
                            answer(c);
                        }
                        break;
                    }
                    if (ev & (POLLIN | POLLHUP | POLLERR)) readClient(c);
                    break;
                }
            }
        }
        checkWaits(Clock::now());
        clients_.erase(std::remove_if(clients_.begin(), clients_.end(),
                                      [](const std::unique_ptr<Client>& c) { return c->fd < 0; }),
                       clients_.end());
    }
    tearDown();
    bool saved = saveStateIfAsked(sim_);
    logLine("", "stopped");
    return saved && !failed ? 0 : 1;
}

}  // namespace

bool checkControlPath(const std::string& path, std::string* why) {
    sockaddr_un addr{};
    if (path.empty()) {
        *why = "the socket path is empty";
        return false;
    }
    if (!fillAddress(path, &addr)) {
        *why = quoteEscaped(path) + " is longer than " + std::to_string(sizeof(addr.sun_path) - 1) +
               " bytes, the most a socket path can have";
        return false;
    }
    return true;
}

int runServer(Sim& sim) {
    auto server = std::make_unique<Server>(sim);  // a large buffer: not on the stack
    return server->run();
}

}  // namespace iccsim
