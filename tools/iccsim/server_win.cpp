// Windows: the stub pipe "\\.\pipe\heci" as a real named pipe in message
// mode, local clients only, with up to --max-clients instances, each served
// by a thread of its own; with --control, a byte-mode pipe of the given name
// carries the control channel (control.h), up to kMaxControlClients
// instances. Every step that reads or changes the simulation is taken under
// one lock, so each exchange is carried out whole and a control request's
// change is made before its answer is written.
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "server.h"

namespace iccsim {

namespace {

constexpr const char* kPipeName = "\\\\.\\pipe\\heci";
constexpr const char* kPipePrefix = "\\\\.\\pipe\\";
// Passed as both the outgoing and the incoming buffer size. It does not limit a message:
// readMessage puts longer ones together from pieces.
constexpr DWORD kBufferSize = 65536;

#ifndef PIPE_REJECT_REMOTE_CLIENTS
#define PIPE_REJECT_REMOTE_CLIENTS 0x00000008
#endif

// "Access is denied (error 5)": a system error by name and number.
std::string errorText(DWORD code) {
    char text[256] = {};
    // FORMAT_MESSAGE_IGNORE_INSERTS is needed because no arguments are passed for placeholders
    // such as %1 in a system text.
    DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                               code, 0, text, sizeof(text), nullptr);
    std::string name(text, n < sizeof(text) ? n : 0);
    // System texts end in a full stop and a line break. Cutting them lets the number follow on the
    // same line: "Access is denied.\r\n" becomes "Access is denied".
    while (!name.empty() && (name.back() == '\r' || name.back() == '\n' || name.back() == ' ' ||
                             name.back() == '.'))
        name.pop_back();
    if (name.empty()) name = "system error";
    return name + " (error " + std::to_string(code) + ")";
}

// What the threads share: the simulation under its lock, and the stop.
struct Shared {
    explicit Shared(Sim& s) : sim(s) {}
    Sim& sim;
    std::mutex lock;
    std::condition_variable changed;  // an exchange completed, or the stop
    HANDLE stop = nullptr;            // manual-reset: set once, to stop everything
    std::atomic<bool> stopping{false};  // with stop
    std::atomic<bool> failed{false};

    void requestStop() {
        {
            std::lock_guard<std::mutex> g(lock);
            stopping = true;
        }
        ::SetEvent(stop);
        changed.notify_all();
    }
    void log(const std::string& who, const std::string& text) {
        std::lock_guard<std::mutex> g(lock);
        logLine(who, text);
    }
};

enum class Io { Done, Failed, Stopped };

// Completes an overlapped operation that ok/GetLastError() say was started
// on h: waits for it or for the stop (then cancels it). *n gets the bytes
// moved, also when it failed with ERROR_MORE_DATA (*error).
Io finish(HANDLE h, OVERLAPPED& ov, BOOL ok, HANDLE stop, DWORD* n, DWORD* error) {
    *n = 0;
    *error = 0;
    if (!ok) {
        DWORD e = ::GetLastError();
        if (e == ERROR_IO_PENDING) {
            HANDLE both[2] = {ov.hEvent, stop};
            if (::WaitForMultipleObjects(2, both, FALSE, INFINITE) != WAIT_OBJECT_0) {
                ::CancelIo(h);
                ::GetOverlappedResult(h, &ov, n, TRUE);
                return Io::Stopped;
            }
        } else if (e != ERROR_MORE_DATA) {
            *error = e;
            return Io::Failed;
        }
    }
    if (::GetOverlappedResult(h, &ov, n, FALSE)) return Io::Done;
    *error = ::GetLastError();
    return Io::Failed;
}

// An event for one handle's overlapped operations.
struct Event {
    HANDLE h = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ~Event() {
        if (h != nullptr) ::CloseHandle(h);
    }
};

Io writeAll(HANDLE pipe, HANDLE ev, HANDLE stop, const void* data, DWORD size) {
    OVERLAPPED ov{};
    ov.hEvent = ev;
    DWORD n = 0, error = 0;
    BOOL ok = ::WriteFile(pipe, data, size, nullptr, &ov);
    Io r = finish(pipe, ov, ok, stop, &n, &error);
    return r == Io::Done && n != size ? Io::Failed : r;
}

// Reads one whole message of a message-mode pipe.
Io readMessage(HANDLE pipe, HANDLE ev, HANDLE stop, std::vector<uint8_t>& msg) {
    msg.clear();
    for (;;) {
        uint8_t chunk[4096];
        OVERLAPPED ov{};
        ov.hEvent = ev;
        DWORD n = 0, error = 0;
        BOOL ok = ::ReadFile(pipe, chunk, sizeof(chunk), nullptr, &ov);
        Io r = finish(pipe, ov, ok, stop, &n, &error);
        msg.insert(msg.end(), chunk, chunk + n);
        if (r == Io::Done) return r;
        if (r == Io::Failed && error == ERROR_MORE_DATA) continue;
        return r;
    }
}

// One named pipe: its instances, each connected client served by a thread
// of its own, at most maxInstances at once. The next client finds every
// instance busy (ERROR_PIPE_BUSY) and waits as a pipe's clients do.
class PipeListener {
public:
    using Serve = std::function<void(HANDLE pipe)>;

    PipeListener(Shared& shared, std::string name, bool message, DWORD maxInstances,
                 std::string what, Serve serve)
        : shared_(shared), name_(std::move(name)), message_(message), max_(maxInstances),
          what_(std::move(what)), serve_(std::move(serve)) {}
    ~PipeListener() {
        if (owner_ != nullptr) ::CloseHandle(owner_);
    }
    PipeListener(const PipeListener&) = delete;
    PipeListener& operator=(const PipeListener&) = delete;

    // Makes the first instance, before anything is served: false (logged)
    // when the name is taken or cannot be made.
    bool open() {
        // One server per name. The pipe's first instance is not enough to
        // tell: not every system refuses FILE_FLAG_FIRST_PIPE_INSTANCE
        // when another server made the name, and a second server would then
        // quietly add instances of its own. A named mutex per pipe name is.
        std::string lockName = "Local\\iccsim-pipe-";
        for (char c : name_) lockName += (c == '\\') ? '/' : c;
        owner_ = ::CreateMutexA(nullptr, FALSE, lockName.c_str());
        DWORD lockError = ::GetLastError();
        if (owner_ == nullptr || lockError == ERROR_ALREADY_EXISTS) {
            logLine("", "cannot create " + what_ + " " + name_ + ": " +
                            (owner_ == nullptr ? errorText(lockError)
                                               : std::string("another server is serving it")));
            return false;
        }
        first_ = create(true);
        if (first_ != INVALID_HANDLE_VALUE) return true;
        DWORD e = ::GetLastError();
        logLine("", "cannot create " + what_ + " " + name_ + ": " + errorText(e) +
                        (e == ERROR_ACCESS_DENIED || e == ERROR_PIPE_BUSY
                             ? " (another server is serving it)"
                             : ""));
        return false;
    }
    void start() { thread_ = std::thread([this] { run(); }); }
    void join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    HANDLE create(bool first) {
        const DWORD open = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED |
                           (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
        const DWORD mode = (message_ ? PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE
                                     : PIPE_TYPE_BYTE | PIPE_READMODE_BYTE) |
                           PIPE_WAIT;
        HANDLE p = ::CreateNamedPipeA(name_.c_str(), open, mode | PIPE_REJECT_REMOTE_CLIENTS, max_,
                                      kBufferSize, kBufferSize, 0, nullptr);
        if (p == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_INVALID_PARAMETER) {
            // A system that does not know the flag has no remote clients to reject.
            if (first)
                logLine("", "PIPE_REJECT_REMOTE_CLIENTS not supported here; creating " + name_ +
                                " without it");
            p = ::CreateNamedPipeA(name_.c_str(), open, mode, max_, kBufferSize, kBufferSize, 0,
                                   nullptr);
        }
        return p;
    }

    struct Worker {
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void reap(bool all) {
        for (auto it = workers_.begin(); it != workers_.end();) {
            if (all || (*it)->done) {
                (*it)->thread.join();
                it = workers_.erase(it);
            } else {
                ++it;
            }
        }
    }

    void run() {
        Event connected, freed;
        freed_ = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
        HANDLE pipe = first_;
        while (!shared_.stopping) {
            reap(false);
            if (pipe == INVALID_HANDLE_VALUE) {
                if (active_ >= max_) {
                    // Every instance has its client: none listens until one goes.
                    HANDLE both[2] = {freed_, shared_.stop};
                    ::WaitForMultipleObjects(2, both, FALSE, INFINITE);
                    continue;
                }
                pipe = create(false);
                if (pipe == INVALID_HANDLE_VALUE) {
                    DWORD e = ::GetLastError();
                    shared_.log("", "cannot create another instance of " + name_ + ": " +
                                        errorText(e));
                    if (::WaitForSingleObject(shared_.stop, 1000) == WAIT_OBJECT_0) break;
                    continue;
                }
            }
            OVERLAPPED ov{};
            ov.hEvent = connected.h;
            DWORD n = 0, error = 0;
            BOOL ok = ::ConnectNamedPipe(pipe, &ov);
            const DWORD e = ok ? 0 : ::GetLastError();
            Io r = Io::Done;  // ERROR_PIPE_CONNECTED: a client came before the call
            if (!ok && e != ERROR_PIPE_CONNECTED) {
                ::SetLastError(e);
                r = finish(pipe, ov, ok, shared_.stop, &n, &error);
            }
            if (r == Io::Stopped) break;
            if (r == Io::Failed) {
                // A client that came and went before it was seen.
                if (error == ERROR_NO_DATA) {
                    ::DisconnectNamedPipe(pipe);
                    continue;
                }
                shared_.log("", "cannot wait for a client on " + name_ + " (ConnectNamedPipe): " +
                                    errorText(error));
                shared_.failed = true;
                shared_.requestStop();
                break;
            }
            ++active_;
            auto worker = std::make_unique<Worker>();
            Worker* w = worker.get();
            HANDLE mine = pipe;
            // The next instance listens before this one is handed over: were
            // this client's worker to end first, the name would for a moment
            // have no instance at all, and a client opening it then would be
            // told that there is no such pipe instead of waiting for one.
            // (Failing here, the loop tries again and says why.)
            pipe = active_ < max_ ? create(false) : INVALID_HANDLE_VALUE;
            w->thread = std::thread([this, w, mine] {
                serve_(mine);
                ::DisconnectNamedPipe(mine);
                ::CloseHandle(mine);
                --active_;
                w->done = true;
                ::SetEvent(freed_);
            });
            workers_.push_back(std::move(worker));
        }
        if (pipe != INVALID_HANDLE_VALUE) ::CloseHandle(pipe);
        reap(true);
        ::CloseHandle(freed_);
    }

    Shared& shared_;
    std::string name_;
    bool message_;
    DWORD max_;
    std::string what_;
    Serve serve_;
    HANDLE first_ = INVALID_HANDLE_VALUE;
    HANDLE owner_ = nullptr;  // the name's mutex, held while this server lives
    HANDLE freed_ = nullptr;
    std::atomic<DWORD> active_{0};
    std::list<std::unique_ptr<Worker>> workers_;
    std::thread thread_;
};

void serveStub(Shared& sh, HANDLE pipe) {
    Sim& sim = sh.sim;
    std::string who;
    {
        std::lock_guard<std::mutex> g(sh.lock);
        who = "pipe #" + std::to_string(++sim.clientsSeen);
        logLine(who, "client connected");
    }
    Event ev;
    std::vector<uint8_t> msg;
    const char* why = "client disconnected";
    bool spoke = false;  // a client that sends nothing was not served
    for (;;) {
        Io r = readMessage(pipe, ev.h, sh.stop, msg);
        if (r == Io::Stopped) {
            why = "server stopping";
            break;
        }
        if (r != Io::Done) break;
        spoke = true;
        Outcome o;
        uint64_t exchange = ExchangeLog::kNone;
        {
            std::lock_guard<std::mutex> g(sh.lock);
            o = serveMessage(sim, who, msg.data(), msg.size(), &exchange);
        }
        sh.changed.notify_all();
        if (o.hangup) {
            why = o.faultText.empty() ? "connection closed without an answer"
                                      : "connection closed without an answer (fault)";
            break;
        }
        if (!o.answer) continue;
        if (o.delayMs > 0 && ::WaitForSingleObject(sh.stop, o.delayMs) == WAIT_OBJECT_0) {
            std::lock_guard<std::mutex> g(sh.lock);
            endWithoutAnswer(sim, exchange);
            why = "server stopping";
            break;
        }
        {
            std::lock_guard<std::mutex> g(sh.lock);
            logAnswer(sim, who, o.response, exchange);
        }
        sh.changed.notify_all();
        if (writeAll(pipe, ev.h, sh.stop, o.response.data(),
                     static_cast<DWORD>(o.response.size())) != Io::Done) {
            why = "client gone";
            break;
        }
    }
    bool done = false;
    {
        std::lock_guard<std::mutex> g(sh.lock);
        logLine(who, why);
        if (spoke) ++sim.clientsDone;
        done = sim.options.exitAfter != 0 && sim.clientsDone >= sim.options.exitAfter;
    }
    if (done) sh.requestStop();
}

void serveControl(Shared& sh, HANDLE pipe, std::atomic<uint32_t>& seen) {
    Sim& sim = sh.sim;
    const std::string who = "control #" + std::to_string(++seen);
    sh.log(who, "control client connected");
    Event ev;
    LineSplitter splitter;
    std::deque<LineSplitter::Item> lines;
    const char* why = "control client disconnected";
    for (;;) {
        char chunk[65536];
        OVERLAPPED ov{};
        ov.hEvent = ev.h;
        DWORD n = 0, error = 0;
        BOOL ok = ::ReadFile(pipe, chunk, sizeof(chunk), nullptr, &ov);
        Io r = finish(pipe, ov, ok, sh.stop, &n, &error);
        if (r == Io::Stopped) {
            why = "server stopping";
            break;
        }
        if (r != Io::Done) {
            if (splitter.midLine())
                sh.log(who, "control client gone in the middle of a line (" +
                                std::to_string(splitter.held()) +
                                " bytes without a line end, dropped)");
            break;
        }
        splitter.feed(chunk, n, &lines);
        bool gone = false;
        while (!lines.empty() && !gone) {
            LineSplitter::Item item = std::move(lines.front());
            lines.pop_front();
            if (!item.tooLong && item.line.find_first_not_of(" \t") == std::string::npos) continue;
            std::string answer;
            {
                std::unique_lock<std::mutex> g(sh.lock);
                if (item.tooLong) {
                    answer = lineTooLongAnswer();
                } else {
                    ControlAnswer a = controlRequest(sim, item.line);
                    answer = a.line;
                    if (a.wait) {
                        const auto due = std::chrono::steady_clock::now() +
                                         std::chrono::milliseconds(a.pending.timeoutMs);
                        const bool reached = sh.changed.wait_until(g, due, [&] {
                            return sh.stopping || sim.exchanges.completed() >= a.pending.count;
                        }) && sim.exchanges.completed() >= a.pending.count;
                        answer = waitAnswer(sim, a.pending, !reached);
                    }
                }
            }
            answer += '\n';
            if (writeAll(pipe, ev.h, sh.stop, answer.data(), static_cast<DWORD>(answer.size())) !=
                Io::Done) {
                why = "control client gone";
                gone = true;
            }
        }
        if (gone) break;
    }
    sh.log(who, why);
}

}  // namespace

bool checkControlPath(const std::string& path, std::string* why) {
    const std::string prefix = kPipePrefix;
    if (path.compare(0, prefix.size(), prefix) != 0 || path.size() == prefix.size()) {
        *why = "\"" + path.substr(0, 200) + "\" is not a pipe name: \\\\.\\pipe\\NAME";
        return false;
    }
    if (path.size() > 256) {
        *why = "a pipe name has at most 256 characters";
        return false;
    }
    return true;
}

int runServer(Sim& sim) {
    if (sim.options.device) {
        logLine("", "the device mode exists on Linux only");
        return 2;
    }
    Shared sh(sim);
    sh.stop = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (sh.stop == nullptr) {
        logLine("", "cannot make the event that signals a stop: " + errorText(::GetLastError()));
        return 1;
    }
    startControl(sim);
    std::atomic<uint32_t> controlSeen{0};
    PipeListener stub(sh, kPipeName, true, sim.options.maxClients, "the stub pipe",
                      [&](HANDLE p) { serveStub(sh, p); });
    std::unique_ptr<PipeListener> control;
    if (!stub.open()) {
        ::CloseHandle(sh.stop);
        return 1;
    }
    logLine("", std::string("serving the stub pipe ") + kPipeName);
    if (!sim.options.controlPath.empty()) {
        control = std::make_unique<PipeListener>(
            sh, sim.options.controlPath, false, static_cast<DWORD>(kMaxControlClients),
            "the control pipe", [&](HANDLE p) { serveControl(sh, p, controlSeen); });
        if (!control->open()) {
            ::CloseHandle(sh.stop);
            return 1;
        }
        logLine("", "serving the control channel at " + sim.options.controlPath);
    }
    logLine("", "ready");
    stub.start();
    if (control) control->start();
    ::WaitForSingleObject(sh.stop, INFINITE);
    sh.requestStop();
    stub.join();
    if (control) control->join();
    ::CloseHandle(sh.stop);
    bool saved = saveStateIfAsked(sim);
    logLine("", "stopped");
    return saved && !sh.failed ? 0 : 1;
}

}  // namespace iccsim
