// Linux: the stub pipe and the HECI device as AF_UNIX SOCK_SEQPACKET sockets
// at the paths where the library's Linux platform layer looks for them:
//   stub pipe  <runtime>/heci
//   device     <runtime>/heci-devices/{E2D1FF34-3458-49A9-88DA-8E6915CE9BE5}/<name>
// <runtime> is $XDG_RUNTIME_DIR, or /tmp when that is unset or empty. One
// client at a time per socket, the next one when it is gone; only clients of
// this user or root are served.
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

// Also the size of the receive buffer: a longer packet is logged and dropped in readClient.
constexpr size_t kMaxMessage = 65536 + 16;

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
    bool device = false;
    std::string path;
    int listenFd = -1;
};

// State of the client that holds an endpoint's slot; fd -1 means that the slot is free. opened and
// connected follow the device protocol and stay false for pipe clients.
struct Client {
    int fd = -1;
    Endpoint* ep = nullptr;
    std::string who;
    bool opened = false;
    bool connected = false;
    bool pending = false;  // an answer waits for its time
    bool hangupAfter = false;
    bool spoke = false;  // sent something: a client served, for --exit-after
    std::vector<uint8_t> answer;
    Clock::time_point due;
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

// Returns a listening socket, or -1 with a reason. A socket file already at the path is removed
// only after a connection to it has failed.
int listenAt(const std::string& path, std::string* why) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The comparison is >= because the terminating zero needs a byte as well; the strcpy below
    // relies on this check.
    if (path.size() >= sizeof(addr.sun_path)) {
        *why = "cannot listen on " + quoteEscaped(path) + ": the path is longer than " +
               std::to_string(sizeof(addr.sun_path) - 1) + " bytes";
        return -1;
    }
    std::strcpy(addr.sun_path, path.c_str());
    struct stat st {};
    // lstat does not follow links, so a symbolic link at the path is refused as not a socket, even
    // if it points to one.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            *why = "cannot listen on " + quoteEscaped(path) + ": it exists and is not a socket";
            return -1;
        }
        // bind fails while the path exists, so a leftover socket file must go first. A connection
        // that succeeds means that a server is still listening there, and its socket is left in
        // place.
        int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
            ::close(probe);
            *why = "cannot listen on " + quoteEscaped(path) + ": another server is serving " +
                   quoteEscaped(path);
            return -1;
        }
        if (probe >= 0) ::close(probe);
        ::unlink(path.c_str());  // left behind by a server that is gone
    }
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        int e = errno;
        *why = "cannot make a socket for " + quoteEscaped(path) + ": " + systemError(e);
        return -1;
    }
    mode_t old = ::umask(0077);  // the socket itself: this user only
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    // Saved at once, before later calls can change errno. It is read again after listen, so that
    // the message gives the error of the step it names.
    int e = errno;
    ::umask(old);
    const char* step = "bind";
    if (rc == 0) {
        step = "listen";
        rc = ::listen(fd, 16);
        e = errno;
    }
    if (rc != 0) {
        *why = "cannot listen on " + quoteEscaped(path) + ": " + step + ": " + systemError(e);
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends one packet: the type byte followed by the payload for a device client, or the payload
// alone when type is 0, as on the pipe. False means that the send failed and was logged; closing
// the client is left to the caller.
bool sendPacket(Client& c, char type, const std::vector<uint8_t>& payload) {
    iovec iov[2];
    int count = 0;
    // Both parts go out in a single sendmsg, because each call makes one packet on a
    // SOCK_SEQPACKET socket and the receiver must find the type and the payload together.
    if (type != 0) iov[count++] = {&type, 1};
    iov[count++] = {const_cast<uint8_t*>(payload.data()), payload.size()};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    for (;;) {
        // MSG_NOSIGNAL turns a vanished client into an error return instead of a SIGPIPE. A send
        // succeeds for the whole packet or not at all, so there is no remainder to send.
        ssize_t n = ::sendmsg(c.fd, &msg, MSG_NOSIGNAL);
        if (n >= 0) return true;
        int e = errno;
        if (e == EINTR) continue;
        logLine(c.who, "cannot send to the client on " + quoteEscaped(c.ep->path) + ": " +
                           systemError(e));
        return false;
    }
}

// Serves the endpoints from a single thread around one poll loop. A packet goes from readClient to
// message, on the device by way of devicePacket, and its answer is either sent at once or parked
// in the client until it is due. The vectors of endpoints and clients run in parallel, index for
// index, and must not change in size once setUp has filled them, because each client points to its
// endpoint.
class Server {
public:
    explicit Server(Sim& sim) : sim_(sim) {}

    int run();

private:
    bool setUp();
    void tearDown();
    void accept(Endpoint& ep);
    void closeClient(Client& c, const std::string& why);
    bool readClient(Client& c);
    void message(Client& c, const uint8_t* bytes, size_t size);
    void devicePacket(Client& c, const uint8_t* p, size_t n);
    void answer(Client& c);
    // exitAfter 0 means no limit. Clients that sent nothing are not in clientsDone and so do not
    // bring the end nearer.
    bool finished() const {
        return sim_.options.exitAfter != 0 && sim_.clientsDone >= sim_.options.exitAfter;
    }

    Sim& sim_;
    std::vector<Endpoint> endpoints_;
    std::vector<Client> clients_;  // one slot per endpoint
    // Shared by all clients: the bytes passed to message and devicePacket point into it and hold
    // until the next packet is read.
    uint8_t buf_[kMaxMessage];
};

// Can fail with some endpoints already listening, so run calls tearDown after a failure too.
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
        ep.device = true;
        ep.path = dir + "/" + kDeviceClass + "/" + sim_.options.deviceName;
        endpoints_.push_back(ep);
    }
    // One client slot per endpoint from here on: tearDown walks both.
    clients_.resize(endpoints_.size());
    // The parent comes first because mkdir creates a single level. The runtime directory itself is
    // expected to exist.
    if (sim_.options.device &&
        (!makeDir(dir, &why) || !makeDir(dir + "/" + kDeviceClass, &why))) {
        logLine("", why);
        return false;
    }
    for (Endpoint& ep : endpoints_) {
        ep.listenFd = listenAt(ep.path, &why);
        if (ep.listenFd < 0) {
            logLine("", why);
            return false;
        }
        logLine("", std::string(ep.device ? "serving the HECI device at " : "serving the stub pipe at ") +
                        ep.path);
    }
    if (sim_.options.device)
        logLine("", "firmware client " + icctools::formatGuid(sim_.state.clientGuid));
    return true;
}

void Server::tearDown() {
    for (size_t i = 0; i < endpoints_.size(); ++i) {
        if (i < clients_.size() && clients_[i].fd >= 0) closeClient(clients_[i], "server stopping");
        // The path is removed only if this server got to listen on it, so a start refused because
        // another server holds the path leaves that server's socket file alone.
        if (endpoints_[i].listenFd >= 0) {
            ::close(endpoints_[i].listenFd);
            ::unlink(endpoints_[i].path.c_str());
        }
    }
}

void Server::accept(Endpoint& ep) {
    int fd = ::accept4(ep.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        // These errors mean that the waiting connection went away or the call was interrupted. The
        // loop polls the listener again, so they are not logged.
        if (e != EAGAIN && e != EINTR && e != ECONNABORTED)
            logLine("", "cannot accept a client on " + quoteEscaped(ep.path) + ": " + systemError(e));
        return;
    }
    ucred cred{};
    socklen_t len = sizeof(cred);
    std::string kind = ep.device ? "device" : "pipe";
    // The credentials come from the kernel, not from the client. A refused client gets no number
    // and does not take the slot.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        (cred.uid != ::getuid() && cred.uid != 0)) {
        logLine(kind, "refused a client of uid " + std::to_string(cred.uid) + " (pid " +
                          std::to_string(cred.pid) + "): only uid " + std::to_string(::getuid()) +
                          " and root are served");
        ::close(fd);
        return;
    }
    // The index comes from the address, so ep must be an element of endpoints_ and not a copy.
    Client& c = clients_[static_cast<size_t>(&ep - endpoints_.data())];
    // Clears what the previous client left, above all opened and connected; otherwise a new device
    // client could send messages without connecting first.
    c = Client{};
    c.fd = fd;
    c.ep = &ep;
    // Both endpoints share one counter, so the tags run like "pipe #1", "device #2". The capture
    // picks its channel by the "device" at the start.
    c.who = kind + " #" + std::to_string(++sim_.clientsSeen);
    logLine(c.who, "client connected (pid " + std::to_string(cred.pid) + ", uid " +
                       std::to_string(cred.uid) + ")");
}

void Server::closeClient(Client& c, const std::string& why) {
    logLine(c.who, why);
    ::close(c.fd);
    // Frees the slot: the next round of the loop polls the endpoint's listener again. Callers must
    // check fd after any call that can end up here.
    c.fd = -1;
    c.pending = false;
    // A client that hung up without a word (a pipe wait's trial connection)
    // was not served.
    if (c.spoke) ++sim_.clientsDone;
}

// Sends the answer stored in the client, either straight from message or later from the loop. The
// log line comes first, and a failed send closes the client.
void Server::answer(Client& c) {
    logAnswer(sim_, c.who, c.answer);
    bool ok = sendPacket(c, c.ep->device ? 'R' : 0, c.answer);
    c.pending = false;
    if (!ok) closeClient(c, "client gone");
}

// There are three ways out: a hang-up closes the client, no answer leaves it connected and waiting
// for its next packet, and an answer is sent now or after its delay.
void Server::message(Client& c, const uint8_t* bytes, size_t size) {
    Outcome o = serveMessage(sim_, c.who, bytes, size);
    if (o.hangup) {
        closeClient(c, o.faultText.empty() ? "connection closed without an answer"
                                           : "connection closed without an answer (fault)");
        return;
    }
    if (!o.answer) return;
    c.answer = o.response;
    // The delay does not block the server. The answer stays in the client and the loop sends it at
    // due, so the other endpoint is served meanwhile.
    if (o.delayMs > 0) {
        c.pending = true;
        c.due = Clock::now() + std::chrono::milliseconds(o.delayMs);
        return;
    }
    answer(c);
}

void Server::devicePacket(Client& c, const uint8_t* p, size_t n) {
    // A packet without bytes has no type to act on.
    if (n == 0) return;
    // Answers a device control: four bytes of error code, 0 for success, then the output. A
    // refused connect sends 4 bytes and a successful one 12.
    auto reply = [&](uint32_t error, const std::vector<uint8_t>& out) {
        std::vector<uint8_t> payload(4);
        icctools::putU32(payload.data(), error);
        payload.insert(payload.end(), out.begin(), out.end());
        sendPacket(c, 'i', payload);
    };
    switch (p[0]) {
        case 'O': {
            // Access is at bytes 1 to 4 and the flags at bytes 9 to 12. Both serve only the log
            // line, so a short packet still opens the device and shows 0 for what is missing.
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
            // The header takes 9 bytes: the type, the control code and the output size. A shorter
            // packet gets no reply; one of 25 bytes leaves the 16 bytes of input that a connect
            // needs.
            if (n < 9) return;
            uint32_t code = icctools::getU32(p + 1), outSize = icctools::getU32(p + 5);
            const uint8_t* in = p + 9;
            size_t inSize = n - 9;
            uint32_t error = 0;
            std::string what;
            // The first check that fails decides the error, so the order counts: a connect before
            // open reports the invalid handle whatever else is wrong with it.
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
                // 8 is the size of the properties sent back on success.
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
            // connected can be set only after an open, so this one test covers both steps. The
            // type byte is taken off before the model sees the message.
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
        // With MSG_TRUNC, recv returns the packet's real length even when the buffer is smaller,
        // which is how an overlong message is noticed below. MSG_DONTWAIT keeps a wakeup with
        // nothing to read from blocking the server.
        n = ::recv(c.fd, buf_, sizeof(buf_), MSG_TRUNC | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        int e = errno;
        if (e == EAGAIN) return true;
        closeClient(c, "cannot receive from the client on " + quoteEscaped(c.ep->path) + ": " +
                           systemError(e));
        return false;
    }
    if (n == 0) {
        // An empty message or the end: only the end comes with a hang-up.
        pollfd pf{c.fd, POLLIN | POLLRDHUP, 0};
        // The timeout of 0 only looks at the current state. Without a hang-up, the zero-length
        // packet is handled like any other.
        if (::poll(&pf, 1, 0) > 0 && (pf.revents & (POLLHUP | POLLRDHUP))) {
            closeClient(c, "client disconnected");
            return false;
        }
    }
    // Set after the test for the end and before the length check: a client that only connects and
    // leaves is not counted, but one whose single message was too long is.
    c.spoke = true;
    if (static_cast<size_t>(n) > sizeof(buf_)) {
        logLine(c.who, "message of " + std::to_string(n) + " bytes is too long: dropped");
        return true;
    }
    if (c.ep->device) {
        devicePacket(c, buf_, static_cast<size_t>(n));
    } else {
        message(c, buf_, static_cast<size_t>(n));
    }
    // Handling the packet may have closed the client, through a hang-up or a failed send.
    return c.fd >= 0;
}

int Server::run() {
    // The pipe must exist before the handlers are installed, since a signal would otherwise write
    // to descriptor -1 and the stop would be lost.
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

    if (!setUp()) {
        tearDown();
        return 1;
    }
    logLine("", "ready");
    bool stop = false;
    bool failed = false;
    while (!stop && !finished()) {
        std::vector<pollfd> fds;
        std::vector<int> owner;  // -1: stop pipe; 2i: listener i; 2i+1: client i
        fds.push_back({stopPipe[0], POLLIN, 0});
        owner.push_back(-1);
        // -1 lets poll wait without limit; a pending answer shortens the wait to the earliest due
        // time.
        int timeoutMs = -1;
        auto now = Clock::now();
        for (size_t i = 0; i < endpoints_.size(); ++i) {
            Client& c = clients_[i];
            // The listener is polled only while its slot is free. This keeps each socket to one
            // client at a time, with others waiting in the listen queue.
            if (c.fd < 0) {
                fds.push_back({endpoints_[i].listenFd, POLLIN, 0});
                owner.push_back(static_cast<int>(2 * i));
                continue;
            }
            // A client with a pending answer is not read, so its next request waits its turn and
            // c.answer is not overwritten. poll reports POLLHUP and POLLERR even when no events
            // are asked for.
            fds.push_back({c.fd, static_cast<short>(c.pending ? 0 : POLLIN), 0});
            owner.push_back(static_cast<int>(2 * i + 1));
            if (c.pending) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.due - now).count();
                // The cast drops the fraction, so 1 is added to avoid waking too early: with 2.4
                // ms left, the count is 2 and poll waits 3. An answer well overdue gives 0.
                int ms = left < 0 ? 0 : static_cast<int>(left + 1);
                if (timeoutMs < 0 || ms < timeoutMs) timeoutMs = ms;
            }
        }
        int r = ::poll(fds.data(), fds.size(), timeoutMs);
        if (r < 0) {
            int e = errno;
            // After EINTR the round goes on with no events set, which does no harm: due answers
            // are still sent, and a stop is seen in the pipe on the next poll.
            if (e != EINTR) {
                logLine("", "cannot wait for clients (poll): " + systemError(e));
                failed = true;
                break;
            }
        }
        // Read again because poll may have slept; the earlier time would make an answer that is
        // now due look early.
        now = Clock::now();
        for (size_t k = 0; k < fds.size() && !stop; ++k) {
            if (owner[k] == -1) {
                if (fds[k].revents) stop = true;
                continue;
            }
            // Undoes the numbering above: 3 is odd and halves to 1, so it is the client of
            // endpoint 1, while 2 is that endpoint's listener.
            size_t i = static_cast<size_t>(owner[k] / 2);
            Client& c = clients_[i];
            if (owner[k] % 2 == 0) {
                if (fds[k].revents & POLLIN) accept(endpoints_[i]);
                continue;
            }
            if (c.fd < 0) continue;
            if (c.pending) {
                // A client that is gone is closed before the due time is looked at, so its answer
                // is neither logged nor sent.
                if (fds[k].revents & (POLLHUP | POLLERR)) {
                    closeClient(c, "client gone before its late answer");
                } else if (now >= c.due) {
                    answer(c);
                }
                continue;
            }
            // Hang-ups and errors go through readClient as well: its recv finds the end or the
            // error and closes the client with the right reason.
            if (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) readClient(c);
        }
    }
    // Clients are closed and the socket files removed before the state is saved. The exit code is
    // 0 only if the save worked, or was not asked for, and poll did not fail.
    tearDown();
    bool saved = saveStateIfAsked(sim_);
    logLine("", "stopped");
    return saved && !failed ? 0 : 1;
}

}  // namespace

int runServer(Sim& sim) {
    auto server = std::make_unique<Server>(sim);  // a large buffer: not on the stack
    return server->run();
}

}  // namespace iccsim
