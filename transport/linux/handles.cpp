// The Linux platform layer: the handle table, the last error, and the calls
// that take a handle of any kind (CreateFileA, ReadFile, WriteFile,
// CloseHandle), which hand the work to the file of that kind.
//
// The layer offers the Win32 calls that the transport uses, built on AF_UNIX
// SOCK_SEQPACKET sockets:
// - named pipes "\\.\pipe\NAME" are sockets at <runtime>/NAME (pipe.cpp);
// - HECI devices are sockets described in device_protocol.h (device.cpp);
// - events are signalled by the device operations behind them (event.cpp);
// - device interfaces are enumerated from a directory (discovery.cpp);
// - a path opened for writing with CREATE_ALWAYS is a file, a FIFO or a
//   SOCK_SEQPACKET socket, written without blocking (file.cpp).
// The layer starts no threads.

#include "linux/handles.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace icc::sys::lnx {
namespace detail {
namespace {

thread_local DWORD lastError = ERROR_SUCCESS;

std::mutex tableLock;
Object table[kMaxHandles];

}  // namespace

HANDLE toHandle(Object* o) { return static_cast<HANDLE>(o); }

Object* fromHandle(HANDLE h, Kind kind) {
    // Only the address of a slot of the table is a handle.
    const uintptr_t first = reinterpret_cast<uintptr_t>(&table[0]);
    const uintptr_t at = reinterpret_cast<uintptr_t>(h);
    if (at < first || at - first >= sizeof(table) || (at - first) % sizeof(Object) != 0)
        return nullptr;
    Object* o = &table[(at - first) / sizeof(Object)];
    if (o->kind == Kind::Free || (kind != Kind::Free && o->kind != kind)) return nullptr;
    return o;
}

Object* allocObject(Kind kind) {
    std::lock_guard<std::mutex> lock(tableLock);
    for (auto& o : table) {
        if (o.kind == Kind::Free) {
            o = Object{};
            o.kind = kind;
            o.fd = -1;
            o.event.opIndex = -1;
            return &o;
        }
    }
    return nullptr;
}

void freeObject(Object* o) {
    std::lock_guard<std::mutex> lock(tableLock);
    o->kind = Kind::Free;
}

BOOL fail(DWORD code) {
    lastError = code;
    return FALSE;
}

void setLastError(DWORD code) { lastError = code; }

DWORD errnoToWin(int e) {
    switch (e) {
        case ENOENT:
        case ECONNREFUSED:
        case ENOTDIR:
            return ERROR_FILE_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EISDIR:
            return ERROR_ACCESS_DENIED;
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
            return ERROR_DISK_FULL;
        case EROFS:
            return ERROR_WRITE_PROTECT;
        case ENXIO:
            return ERROR_PIPE_NOT_CONNECTED;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        case EAGAIN:
            return ERROR_PIPE_BUSY;
        case EPIPE:
            return ERROR_NO_DATA;
        case ECONNRESET:
            return ERROR_BROKEN_PIPE;
        case ENOMEM:
        case ENOBUFS:
            return ERROR_NOT_ENOUGH_MEMORY;
        case EBADF:
            return ERROR_INVALID_HANDLE;
        default:
            return ERROR_GEN_FAILURE;
    }
}

void putU32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t getU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

const char* runtimeDir() {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    return (dir != nullptr && dir[0] != '\0') ? dir : "/tmp";
}

bool startsWith(const char* s, const char* prefix) {
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

int connectSocket(const char* path, bool allowStream, bool* isStream, int* err) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof(addr.sun_path)) {
        *err = ENAMETOOLONG;
        return -1;
    }
    std::strcpy(addr.sun_path, path);
    const int types[2] = {SOCK_SEQPACKET, SOCK_STREAM};
    for (int i = 0; i < (allowStream ? 2 : 1); ++i) {
        int fd = ::socket(AF_UNIX, types[i] | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            *err = errno;
            return -1;
        }
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
            int flags = ::fcntl(fd, F_GETFL);
            ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
            *isStream = i == 1;
            return fd;
        }
        *err = errno;
        ::close(fd);
        if (*err != EPROTOTYPE) return -1;
    }
    return -1;
}

bool peerTrusted(int fd) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == ::getuid() || cred.uid == 0;
}

long long nowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000LL;
}

Deadline deadlineIn(DWORD timeoutMs) {
    if (timeoutMs == INFINITE) return {true, 0};
    return {false, nowMs() + static_cast<long long>(timeoutMs)};
}

int msLeft(const Deadline& d) {
    if (d.infinite) return -1;
    long long left = d.at - nowMs();
    return left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 0;
}

bool pollUntil(int fd, short events, const Deadline& d) {
    for (;;) {
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, msLeft(d));
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

bool pollFd(int fd, short events, DWORD timeoutMs) {
    return pollUntil(fd, events, deadlineIn(timeoutMs));
}

}  // namespace detail

using namespace detail;

// Opens a named pipe "\\.\pipe\NAME" or a device interface path, existing
// only; no security attributes, templates or sharing rules are honoured. A
// pipe whose listener's backlog is full is ERROR_PIPE_BUSY; a device's open
// handshake waits at most 5 s (device.cpp), where Windows has no limit.
// With CREATE_ALWAYS and GENERIC_WRITE (and no pipe name), opens any other
// path for writing: a file, created or emptied, a FIFO or a SOCK_SEQPACKET
// socket, none of which a write ever waits for (file.cpp).
HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES, DWORD disposition,
                   DWORD flags, HANDLE) {
    if (name != nullptr && disposition == CREATE_ALWAYS && access == GENERIC_WRITE &&
        !startsWith(name, kPipePrefix))
        return openFile(name);
    if (name == nullptr || disposition != OPEN_EXISTING) {
        setLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (startsWith(name, kPipePrefix)) return openPipe(name + std::strlen(kPipePrefix));
    return openDevice(name, access, share, flags);
}

// Reads from a pipe (blocking, message or byte mode) or a device (blocking, or
// overlapped when opened so); no file offsets, no other handle kinds.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED ovl) {
    if (Object* p = fromHandle(file, Kind::Pipe))
        return pipeRead(p, static_cast<uint8_t*>(buffer), toRead, read);
    if (Object* d = fromHandle(file, Kind::Device))
        return startDeviceOp(d, true, static_cast<uint8_t*>(buffer), nullptr, toRead, read, ovl);
    return fail(ERROR_INVALID_HANDLE);
}

// Writes one message to a pipe or a device, as ReadFile; no partial writes
// are reported on a pipe (the socket takes a message whole or fails). A
// file's write never blocks (file.cpp).
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED ovl) {
    if (Object* f = fromHandle(file, Kind::File))
        return fileWrite(f, static_cast<const uint8_t*>(buffer), toWrite, written);
    if (Object* p = fromHandle(file, Kind::Pipe))
        return pipeWrite(p, static_cast<const uint8_t*>(buffer), toWrite, written);
    if (Object* d = fromHandle(file, Kind::Device))
        return startDeviceOp(d, false, nullptr, static_cast<const uint8_t*>(buffer), toWrite,
                             written, ovl);
    return fail(ERROR_INVALID_HANDLE);
}

// Closes a pipe, device, event or file handle at once (a device's pending operations
// complete as aborted); INVALID_HANDLE_VALUE, the current-process pseudo-handle
// on Windows, succeeds and closes nothing; a device information set or a stale
// handle fails with ERROR_INVALID_HANDLE.
BOOL CloseHandle(HANDLE object) {
    // Not a slot of the table: no other call takes it for an object.
    if (object == INVALID_HANDLE_VALUE) return TRUE;
    Object* o = fromHandle(object, Kind::Free);
    if (o == nullptr || o->kind == Kind::DevInfo) return fail(ERROR_INVALID_HANDLE);
    switch (o->kind) {
        case Kind::Device: closeDevice(o); break;
        case Kind::Pipe: closePipe(o); break;
        case Kind::Event: closeEvent(o); break;
        case Kind::File: closeFile(o); break;
        default: break;
    }
    freeObject(o);
    return TRUE;
}

// The calling thread's last error, as the layer's calls set it.
DWORD GetLastError() { return detail::lastError; }

// Sets the calling thread's last error.
void SetLastError(DWORD code) { detail::lastError = code; }

HandleCounts handleCounts() {
    std::lock_guard<std::mutex> lock(tableLock);
    HandleCounts c{};
    for (auto& o : table) {
        switch (o.kind) {
            case Kind::Pipe: ++c.pipes; break;
            case Kind::Device:
                ++c.devices;
                for (auto& op : o.device.ops) c.pendingOperations += op.active ? 1 : 0;
                break;
            case Kind::Event: ++c.events; break;
            case Kind::DevInfo: ++c.deviceInfoSets; break;
            case Kind::File: ++c.files; break;
            default: break;
        }
    }
    return c;
}

}  // namespace icc::sys::lnx
