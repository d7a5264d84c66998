// IccSetCapture and the capture tap (capture.h): where the capture goes, the
// channels it describes, and the writing of each exchange.
//
// Rules that every path keeps:
// - One lock, a spin lock of the tap's own (nothing of the platform, nothing
//   that allocates), held only to build blocks in the one buffer and write
//   them, or to open or close the capture. No trace line and no sink call is
//   made while it is held.
// - An error code is taken right after the call that set it; the caller's
//   last error is put back before the tap returns.
// - A write that fails, writes less than it was given, or would block turns
//   the tap off at once: the capture is closed, and one line at every trace
//   level names the path and the error. What was written before stays whole.
// - On Windows a named pipe is written with overlapped I/O: a write that has
//   not completed when WriteFile returns would block; it is cancelled, its
//   end awaited for up to kCancelWaitMs, and the tap turned off. The buffer
//   it was given is the tap's static one, so even an operation that outlives
//   the wait reads memory that stays.
#include "capture.h"

#include <cstdio>
#include <cstring>
#include <thread>

#include "sys.h"
#include "trace.h"

using namespace icc::sys;

namespace icc::capture {

namespace {

// The longest path taken, NUL excluded.
constexpr size_t kMaxPath = 1023;
// The program's name as the section header and the interfaces give it.
constexpr size_t kMaxProgram = 255;
// Channels described at once; a further one takes the place of the oldest.
constexpr int kChannels = 32;
// A request's comment: the stale messages and a missing response.
constexpr size_t kMaxComment = 1024;
// An interface description's texts: name, and the program, version and
// channel (a path of up to kMaxPath).
constexpr size_t kMaxDescription = kMaxProgram + kMaxPath + 128;
// The one block buffer: an interface description and the two packets of an
// exchange, each with its options.
constexpr size_t kBufferSize =
    2 * (32 + kPseudoHeaderSize + kMaxCapturedMessage + 8 + kMaxComment) + 64 + kMaxProgram + 16 +
    kMaxDescription + 16;
#if defined(_WIN32)
constexpr DWORD kCancelWaitMs = 1000;
constexpr DWORD kBusyPipeWaitMs = 1000;
#endif

class SpinLock {
public:
    void lock() {
        for (int spins = 0; flag_.test_and_set(std::memory_order_acquire); ++spins)
            if (spins >= 64) std::this_thread::yield();
    }
    void unlock() { flag_.clear(std::memory_order_release); }

private:
    std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

class Locked {
public:
    explicit Locked(SpinLock& l) : l_(l) { l_.lock(); }
    ~Locked() { l_.unlock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    SpinLock& l_;
};

// Puts the caller's last error back when the tap is done.
class LastErrorKept {
public:
    LastErrorKept() : saved_(calls().GetLastError()) {}
    ~LastErrorKept() { calls().SetLastError(saved_); }
    LastErrorKept(const LastErrorKept&) = delete;
    LastErrorKept& operator=(const LastErrorKept&) = delete;

private:
    DWORD saved_;
};

struct Channel {
    bool used;
    HANDLE handle;
    uint8_t kind;
    bool hasClient;
    GUID client;
    int64_t interfaceId;  // in the capture now; -1: not described yet
};

enum EnvironmentState : int { kUnread = 0, kReading = 1, kDecided = 2 };

struct State {
    SpinLock lock;
    std::atomic<bool> on{false};
    std::atomic<int> environment{kUnread};
    HANDLE file = INVALID_HANDLE_VALUE;
#if defined(_WIN32)
    bool pipe = false;
    HANDLE event = nullptr;
    OVERLAPPED ovl{};
#endif
    char path[kMaxPath + 1] = {};
    bool programKnown = false;
    char program[kMaxProgram + 1] = {};
    uint32_t interfaces = 0;
    Channel channels[kChannels] = {};
    int oldest = 0;
    uint8_t buffer[kBufferSize];
};

State state;

// ---- Text, on the stack ------------------------------------------------------

struct Text {
    char* p;
    size_t size;
    size_t capacity;  // NUL excluded
    void add(const char* s, size_t n) {
        if (n > capacity - size) n = capacity - size;
        std::memcpy(p + size, s, n);
        size += n;
        p[size] = '\0';
    }
    void add(const char* s) { add(s, std::strlen(s)); }
    void decimal(uint32_t v) {
        char digits[11];
        int n = std::snprintf(digits, sizeof(digits), "%u", static_cast<unsigned>(v));
        add(digits, static_cast<size_t>(n));
    }
};

template <size_t N>
Text textIn(char (&buffer)[N]) {
    buffer[0] = '\0';
    return Text{buffer, 0, N - 1};
}

// A path from outside, for a trace line: quoted, with a quote and anything
// that is not printable ASCII as \xNN.
void addQuoted(Text& t, const char* s) {
    t.add("\"");
    for (; *s != '\0'; ++s) {
        const unsigned char c = static_cast<unsigned char>(*s);
        if (c >= 0x20 && c < 0x7F && c != '"') {
            t.add(s, 1);
        } else {
            char esc[5];
            std::snprintf(esc, sizeof(esc), "\\x%02X", c);
            t.add(esc, 4);
        }
    }
    t.add("\"");
}

const char* errorName(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND: return "ERROR_FILE_NOT_FOUND";
        case ERROR_PATH_NOT_FOUND: return "ERROR_PATH_NOT_FOUND";
        case ERROR_ACCESS_DENIED: return "ERROR_ACCESS_DENIED";
        case ERROR_INVALID_HANDLE: return "ERROR_INVALID_HANDLE";
        case ERROR_NOT_ENOUGH_MEMORY: return "ERROR_NOT_ENOUGH_MEMORY";
        case ERROR_WRITE_PROTECT: return "ERROR_WRITE_PROTECT";
        case ERROR_GEN_FAILURE: return "ERROR_GEN_FAILURE";
        case ERROR_INVALID_PARAMETER: return "ERROR_INVALID_PARAMETER";
        case ERROR_BROKEN_PIPE: return "ERROR_BROKEN_PIPE";
        case ERROR_DISK_FULL: return "ERROR_DISK_FULL";
        case ERROR_SEM_TIMEOUT: return "ERROR_SEM_TIMEOUT";
        case ERROR_INSUFFICIENT_BUFFER: return "ERROR_INSUFFICIENT_BUFFER";
        case ERROR_FILENAME_EXCED_RANGE: return "ERROR_FILENAME_EXCED_RANGE";
        case ERROR_BAD_PIPE: return "ERROR_BAD_PIPE";
        case ERROR_PIPE_BUSY: return "ERROR_PIPE_BUSY";
        case ERROR_NO_DATA: return "ERROR_NO_DATA";
        case ERROR_PIPE_NOT_CONNECTED: return "ERROR_PIPE_NOT_CONNECTED";
        case WAIT_TIMEOUT: return "WAIT_TIMEOUT";
        case ERROR_OPERATION_ABORTED: return "ERROR_OPERATION_ABORTED";
        default: return nullptr;
    }
}

void addError(Text& t, DWORD code) {
    char hex[16];
    std::snprintf(hex, sizeof(hex), "0x%X", static_cast<unsigned>(code));
    if (const char* name = errorName(code)) {
        t.add(name);
        t.add(" (");
        t.add(hex);
        t.add(")");
    } else {
        t.add("error ");
        t.add(hex);
    }
}

// A failure line, made where it happens and traced (at every level) once
// nothing of the tap is held, since a sink may call the library again.
struct Line {
    char text[64 + 4 * (kMaxPath + 1) + 128];
    bool made = false;
    void emit() const {
        if (made) traceAlways(text);
    }
};

// "IccSetCapture: <what> "PATH": ERROR_X (0xN)<tail>\n".
void failure(Line& line, const char* what, const char* path, DWORD code, const char* tail) {
    Text t = textIn(line.text);
    t.add("IccSetCapture: ");
    t.add(what);
    t.add(" ");
    addQuoted(t, path);
    t.add(": ");
    addError(t, code);
    t.add(tail);
    t.add("\n");
    line.made = true;
}

void tooLong(Line& line, const char* what) {
    std::snprintf(line.text, sizeof(line.text),
                  "IccSetCapture: %s is longer than %u bytes; no capture\n", what,
                  static_cast<unsigned>(kMaxPath));
    line.made = true;
}

// ---- What the capture says about the process ----------------------------------

void learnProgram() {
    if (state.programKnown) return;
    char exe[kMaxPath + 1];
    DWORD n = calls().GetModuleFileNameA(nullptr, exe, sizeof(exe));
    const char* name = "unknown program";
    if (n > 0 && n < sizeof(exe)) {
        exe[n] = '\0';
        name = exe;
        for (const char* c = exe; *c != '\0'; ++c)
            if (*c == '/' || *c == '\\') name = c + 1;
        if (*name == '\0') name = "unknown program";
    }
    Text t = textIn(state.program);
    t.add(name);
    state.programKnown = true;
}

void addVersion(Text& t) {
    t.add(state.program);
    t.add(" (iccheci " ICCHECI_VERSION_STRING ")");
}

void addGuid(Text& t, const GUID& g) {
    char buf[48];
    std::snprintf(buf, sizeof(buf), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                  g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    t.add(buf);
}

void addStubPipe(Text& t) {
#if defined(_WIN32)
    t.add("\\\\.\\pipe\\heci");
#else
    // As the platform layer finds it: $XDG_RUNTIME_DIR/heci, or /tmp/heci.
    char dir[kMaxPath + 1];
    DWORD n = calls().GetEnvironmentVariableA("XDG_RUNTIME_DIR", dir, sizeof(dir));
    t.add(n > 0 && n < sizeof(dir) ? dir : "/tmp");
    t.add("/heci");
#endif
}

// ---- The capture's file --------------------------------------------------------

#if defined(_WIN32)
// "\\.\pipe\NAME", in any case.
bool isPipePath(const char* path) {
    const char prefix[] = "\\\\.\\pipe\\";
    for (size_t i = 0; i + 1 < sizeof(prefix); ++i) {
        char c = path[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}
#endif

// A close that fails is tried once more (the handle stays valid after a
// failure); the capture is off either way.
void release(Calls& os, HANDLE h) {
    if (!os.CloseHandle(h)) os.CloseHandle(h);
}

// Opens state.path; false with the error code.
bool openLocked(DWORD* error) {
    Calls& os = calls();
#if defined(_WIN32)
    state.pipe = isPipePath(state.path);
    if (state.pipe) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            state.file = os.CreateFileA(state.path, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_OVERLAPPED, nullptr);
            if (state.file != INVALID_HANDLE_VALUE) break;
            *error = os.GetLastError();
            if (*error != ERROR_PIPE_BUSY || attempt == 1 ||
                !os.WaitNamedPipeA(state.path, kBusyPipeWaitMs))
                return false;
        }
        state.event = os.CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (state.event == nullptr) {
            *error = os.GetLastError();
            release(os, state.file);
            state.file = INVALID_HANDLE_VALUE;
            return false;
        }
        return true;
    }
#endif
    state.file = os.CreateFileA(state.path, GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (state.file == INVALID_HANDLE_VALUE) {
        *error = os.GetLastError();
        return false;
    }
    return true;
}

void closeLocked() {
    Calls& os = calls();
    if (state.file != INVALID_HANDLE_VALUE) release(os, state.file);
    state.file = INVALID_HANDLE_VALUE;
#if defined(_WIN32)
    if (state.event != nullptr) release(os, state.event);
    state.event = nullptr;
    state.pipe = false;
#endif
    state.on.store(false, std::memory_order_release);
}

#if defined(_WIN32)
// One overlapped write to the pipe: true once it has completed whole.
bool writePipe(Calls& os, const uint8_t* data, DWORD size, DWORD* error) {
    state.ovl = OVERLAPPED{};
    state.ovl.hEvent = state.event;
    DWORD written = 0;
    if (!os.WriteFile(state.file, data, size, &written, &state.ovl)) {
        *error = os.GetLastError();
        if (*error != ERROR_IO_PENDING) return false;
        // Not taken at once: the reader is not keeping up.
        if (!os.CancelIoEx(state.file, &state.ovl)) *error = os.GetLastError();
        os.WaitForSingleObject(state.event, kCancelWaitMs);
        *error = WAIT_TIMEOUT;
        return false;
    }
    if (!os.GetOverlappedResult(state.file, &state.ovl, &written, FALSE)) {
        *error = os.GetLastError();
        return false;
    }
    if (written != size) {
        *error = ERROR_PIPE_BUSY;
        return false;
    }
    return true;
}
#endif

// Writes all of the bytes; false with the error code.
bool writeLocked(const uint8_t* data, size_t size, DWORD* error) {
    Calls& os = calls();
    if (size > 0xFFFFFFFFu) {
        *error = ERROR_INSUFFICIENT_BUFFER;
        return false;
    }
#if defined(_WIN32)
    if (state.pipe) return writePipe(os, data, static_cast<DWORD>(size), error);
#endif
    while (size > 0) {
        DWORD written = 0;
        if (!os.WriteFile(state.file, data, static_cast<DWORD>(size), &written, nullptr)) {
            *error = os.GetLastError();
            return false;
        }
        if (written == 0 || written > size) {
            *error = ERROR_PIPE_BUSY;
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

// Turns the tap off after a failed write; the trace line comes once the lock
// is let go (stopped()).
struct Stop {
    bool stopped = false;
    DWORD error = 0;
    char path[kMaxPath + 1];
};

void stopLocked(Stop& s, DWORD error) {
    s.stopped = true;
    s.error = error;
    std::memcpy(s.path, state.path, sizeof(s.path));
    closeLocked();
}

void stopped(const Stop& s) {
    if (!s.stopped) return;
    Line line;
    failure(line, "writing", s.path, s.error,
            s.error == ERROR_PIPE_BUSY || s.error == WAIT_TIMEOUT
                ? " (the reader does not keep up: the write would block); the capture is off"
                : "; the capture is off");
    line.emit();
}

// ---- Channels ------------------------------------------------------------------

Channel* findLocked(HANDLE handle) {
    for (Channel& c : state.channels)
        if (c.used && c.handle == handle) return &c;
    return nullptr;
}

Channel& takeLocked(HANDLE handle, uint8_t kind) {
    for (Channel& c : state.channels) {
        if (!c.used) {
            c = Channel{true, handle, kind, false, GUID{}, -1};
            return c;
        }
    }
    Channel& c = state.channels[state.oldest];
    state.oldest = (state.oldest + 1) % kChannels;
    c = Channel{true, handle, kind, false, GUID{}, -1};
    return c;
}

// The channel's interface description, appended when the capture has none.
void describeLocked(Blocks& b, Channel& c) {
    if (c.interfaceId >= 0) return;
    c.interfaceId = state.interfaces++;
    char name[kMaxProgram + 32];
    Text n = textIn(name);
    n.add(state.program);
    n.add(c.kind == kChannelDevice ? ":device#" : ":stub#");
    n.decimal(static_cast<uint32_t>(c.interfaceId + 1));
    char description[kMaxDescription];
    Text d = textIn(description);
    addVersion(d);
    if (c.kind == kChannelDevice) {
        d.add(": the HECI device");
        if (c.hasClient) {
            d.add(", firmware client ");
            addGuid(d, c.client);
        }
    } else {
        d.add(": the stub pipe ");
        addStubPipe(d);
    }
    b.interfaceDescription(name, n.size, description, d.size);
}

// ---- Starting and stopping -------------------------------------------------------

// Opens path and writes the section header; the tap is on after it unless
// it returns false, with the failure line made.
bool start(const char* path, Line& line) {
    LastErrorKept kept;
    DWORD error = 0;
    bool opened = false, written = false;
    {
        Locked l(state.lock);
        closeLocked();
        std::memcpy(state.path, path, std::strlen(path) + 1);
        learnProgram();
        state.interfaces = 0;
        for (Channel& c : state.channels) c.interfaceId = -1;
        opened = openLocked(&error);
        if (opened) {
            Blocks b(state.buffer, sizeof(state.buffer));
            char appl[kMaxProgram + 32];
            Text t = textIn(appl);
            addVersion(t);
            b.sectionHeader(appl, t.size);
            written = writeLocked(b.data(), b.size(), &error);
            if (written)
                state.on.store(true, std::memory_order_release);
            else
                closeLocked();
        }
    }
    if (!opened) failure(line, "could not open", path, error, "; no capture");
    else if (!written) failure(line, "writing", path, error, "; no capture");
    return opened && written;
}

void stop() {
    Locked l(state.lock);
    closeLocked();
}

// A C string of at most kMaxPath bytes, looked at no further than that.
bool pathLength(const char* path, size_t* length) {
    for (size_t i = 0; i <= kMaxPath; ++i) {
        if (path[i] == '\0') {
            *length = i;
            return true;
        }
    }
    return false;
}

void readEnvironment(Line& line) {
    char path[kMaxPath + 1];
    DWORD n = calls().GetEnvironmentVariableA("ICCHECI_CAPTURE", path, sizeof(path));
    if (n == 0) return;  // not set, or empty
    if (n >= sizeof(path)) {
        tooLong(line, "ICCHECI_CAPTURE");
        return;
    }
    path[n] = '\0';
    start(path, line);
}

// Reads ICCHECI_CAPTURE once; a caller that comes while another thread
// reads it waits until it is decided.
void decideOnce() {
    int expected = kUnread;
    if (state.environment.compare_exchange_strong(expected, kReading,
                                                  std::memory_order_acq_rel)) {
        Line line;
        {
            LastErrorKept kept;
            readEnvironment(line);
        }
        state.environment.store(kDecided, std::memory_order_release);
        LastErrorKept kept;
        line.emit();
        return;
    }
    while (state.environment.load(std::memory_order_acquire) != kDecided)
        std::this_thread::yield();
}

}  // namespace

bool on() { return state.on.load(std::memory_order_acquire); }

void channelOpening() {
    if (state.environment.load(std::memory_order_acquire) != kDecided) decideOnce();
}

void channelOpened(HANDLE handle, uint8_t channel, const GUID* client) {
    if (!on()) return;
    Locked l(state.lock);
    // Just opened: a new channel, even on a handle value seen before (one
    // closed past the library).
    Channel* c = findLocked(handle);
    if (c != nullptr)
        *c = Channel{true, handle, channel, false, GUID{}, -1};
    else
        c = &takeLocked(handle, channel);
    if (client != nullptr) {
        c->hasClient = true;
        c->client = *client;
    }
}

void channelClosed(HANDLE handle) {
    if (!on()) return;
    Locked l(state.lock);
    if (Channel* c = findLocked(handle)) c->used = false;
}

void begin(Exchange& x, HANDLE handle, uint8_t channel) {
    channelOpening();
    x.on = on();
    if (!x.on) return;
    x.handle = handle;
    x.channel = channel;
    x.request = nullptr;
    x.requestSize = 0;
    x.answered = false;
    x.response = nullptr;
    x.responseSize = 0;
    x.staleCount = 0;
    x.durationUs = 0;
    x.transportStatus = IccLibSuccess;
    using namespace std::chrono;
    const auto now = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    x.startUs = now < 0 ? 0 : static_cast<uint64_t>(now);
    x.started = steady_clock::now();
}

void end(Exchange& x, IccLibStatus transportStatus) {
    if (!x.on) return;
    using namespace std::chrono;
    const auto us = duration_cast<microseconds>(steady_clock::now() - x.started).count();
    x.durationUs = us < 0 ? 0 : us > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(us);
    x.transportStatus = transportStatus;
}

void write(const Exchange& x, IccLibStatus status) {
    if (!x.on || x.request == nullptr) return;
    LastErrorKept kept;
    // A read that failed and took nothing is no answer, not an empty one.
    const bool answered = x.answered && !(status == IccLibReceiveError && x.responseSize == 0);

    char requestNote[kMaxComment];
    Text q = textIn(requestNote);
    const uint32_t listed =
        x.staleCount < static_cast<uint32_t>(kListedStale) ? x.staleCount : kListedStale;
    for (uint32_t i = 0; i < listed; ++i) {
        if (i > 0) q.add("\n");
        q.add("a stale message of ");
        q.decimal(x.stale[i]);
        q.add(" bytes was discarded before this request");
    }
    if (x.staleCount > listed) {
        q.add("\nand ");
        q.decimal(x.staleCount - listed);
        q.add(" more stale messages were discarded before this request");
    }
    if (!answered) {
        if (q.size > 0) q.add("\n");
        q.add("no response: ");
        q.add(IccLibStatusName(status));
    }
    const char* responseNote = status != IccLibSuccess ? IccLibStatusName(status) : "";

    PseudoHeader ph{kDirectionRequest, x.channel, 0, 0, 0};
    if (!answered) {
        ph.flags = kFlagNoResponse;
        ph.libStatus = status;
        ph.durationUs = x.durationUs;
    }

    Stop s;
    {
        Locked l(state.lock);
        if (!state.on.load(std::memory_order_relaxed)) return;
        Channel* c = findLocked(x.handle);
        if (c == nullptr || c->kind != x.channel) c = &takeLocked(x.handle, x.channel);
        Blocks b(state.buffer, sizeof(state.buffer));
        describeLocked(b, *c);
        const uint32_t id = static_cast<uint32_t>(c->interfaceId);
        b.packet(id, x.startUs, ph, x.request, x.requestSize, requestNote, q.size);
        if (answered) {
            PseudoHeader r{kDirectionResponse, x.channel, 0, status, x.durationUs};
            b.packet(id, x.startUs + x.durationUs, r, x.response, x.responseSize, responseNote,
                     std::strlen(responseNote));
        }
        DWORD error = ERROR_INSUFFICIENT_BUFFER;
        if (b.failed() || !writeLocked(b.data(), b.size(), &error)) stopLocked(s, error);
    }
    stopped(s);
}

void resetForTests() {
    stop();
    Locked l(state.lock);
    for (Channel& c : state.channels) c.used = false;
    state.environment.store(kUnread, std::memory_order_release);
}

}  // namespace icc::capture

extern "C" IccLibStatus ICC_CDECL IccSetCapture(const char* path) {
    using namespace icc::capture;
    // The program has decided: ICCHECI_CAPTURE is not read from now on.
    int expected = kUnread;
    if (!state.environment.compare_exchange_strong(expected, kDecided,
                                                   std::memory_order_acq_rel)) {
        while (state.environment.load(std::memory_order_acquire) != kDecided)
            std::this_thread::yield();
    }
    size_t length = 0;
    if (path == nullptr || path[0] == '\0') {
        stop();
        return IccLibSuccess;
    }
    Line line;
    if (!pathLength(path, &length)) {
        stop();
        tooLong(line, "the path");
        line.emit();
        return IccLibError;
    }
    const bool started = start(path, line);
    line.emit();
    return started ? IccLibSuccess : IccLibError;
}
