// The library's Linux platform layer: the Win32 calls that the transport uses,
// built on AF_UNIX SOCK_SEQPACKET sockets.
//
// - Named pipes "\\.\pipe\NAME" are sockets at <runtime>/NAME, read with
//   message-mode semantics: a short read returns the first bytes of the
//   waiting message with ERROR_MORE_DATA, and the next read the rest.
// - Device interfaces and their packets are described in device_protocol.h.
// - Overlapped operations on a device complete as soon as they can; one that
//   cannot is left pending, and a wait on its event (or a fetch of its result
//   with the wait flag) drives it with poll() until it completes or the time
//   runs out. The layer starts no threads.
// - Handles are slots of a fixed table: opening one never touches the heap on
//   an exchange, and tests can count what is open.

#include "linux/win_types.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "linux/device_protocol.h"

namespace icc::sys::lnx {
namespace {

// Carries out Win32-style calls on AF_UNIX sockets, where a handle is the address of a slot in one
// static table. A call that takes a handle resolves it through fromHandle, which checks the slot's
// kind, and then works on that slot's fields. A device read or write enters through startDeviceOp,
// which records it, tries it once and leaves it pending if the socket would block. Waiting on its
// event or fetching its result then runs driveOp, and completeOp publishes the outcome in the
// OVERLAPPED and the event. The table lock covers claiming, releasing and counting slots. Failure
// codes are kept per thread.
thread_local DWORD lastError = ERROR_SUCCESS;

// Free must stay zero: the static table starts zeroed, which makes every slot free. Passed to
// fromHandle, Free means a used slot of any kind.
enum class Kind : uint8_t { Free, Pipe, Device, Event, DevInfo };

// Stored in OVERLAPPED::Internal while an operation is pending; GetOverlappedResult tells by it
// that there is no result yet.
constexpr ULONG_PTR kPending = ~static_cast<ULONG_PTR>(0);
// Limit per device: a fifth operation while four are pending fails with ERROR_NOT_ENOUGH_MEMORY.
constexpr int kMaxOps = 4;
constexpr int kMaxHandles = 512;
constexpr int kMaxInterfaces = 32;
// Counts the terminating zero, so the longest usable path is one character shorter.
constexpr size_t kPathMax = sizeof(sockaddr_un::sun_path);
// A pipe message longer than the read that takes it is held here until read.
constexpr size_t kSpillSize = 256 * 1024;

struct Object;

// The OVERLAPPED and the buffer belong to the caller and are used again when the operation is
// driven, so both must stay valid until it completes. Only the buffer pointer for the operation's
// direction is set; the other is null.
struct Op {
    bool active;
    bool isRead;
    OVERLAPPED* ovl;
    uint8_t* readBuf;
    const uint8_t* writeBuf;
    DWORD length;
};

// The fields of all kinds lie side by side rather than in a union, so a slot's unused parts simply
// keep the defaults that allocObject gives them.
struct Object {
    Kind kind;
    int fd;
    // pipe
    bool messageMode;
    bool bytePipe;
    // Allocated by openPipe with kSpillSize bytes and freed by CloseHandle.
    uint8_t* spill;
    // The unread rest of a message is the bytes from spillOff up to spillLen; equal values mean
    // that nothing is held.
    size_t spillLen;
    size_t spillOff;
    // device
    bool overlapped;
    // An event remembers its operation by index into this array, so an active entry must not be
    // moved.
    Op ops[kMaxOps];
    // event
    bool manualReset;
    bool signaled;
    // Set by startDeviceOp when it leaves an operation pending, cleared by completeOp. Null means
    // that no wait on this event can drive anything.
    Object* opDevice;
    int opIndex;
    // device information set
    GUID classGuid;
    int interfaceCount;
    // One block of kMaxInterfaces paths owned by the set; only the first interfaceCount are
    // filled.
    char (*paths)[kPathMax];
};

std::mutex tableLock;
Object table[kMaxHandles];

HANDLE toHandle(Object* o) { return static_cast<HANDLE>(o); }

// Works on the address as a number, so null or a stray value is turned away without being
// dereferenced.
Object* fromHandle(HANDLE h, Kind kind) {
    // Only the address of a slot of the table is a handle.
    const uintptr_t first = reinterpret_cast<uintptr_t>(&table[0]);
    const uintptr_t at = reinterpret_cast<uintptr_t>(h);
    // The lower bound is tested first because the unsigned subtraction would wrap below it. The
    // remainder test rejects addresses inside a slot: first + 3 * sizeof(Object) is slot 3, but 8
    // bytes further on is no handle.
    if (at < first || at - first >= sizeof(table) || (at - first) % sizeof(Object) != 0)
        return nullptr;
    Object* o = &table[(at - first) / sizeof(Object)];
    if (o->kind == Kind::Free || (kind != Kind::Free && o->kind != kind)) return nullptr;
    return o;
}

Object* allocObject(Kind kind) {
    // Held over both the search and the claim, so that two threads cannot take the same slot.
    std::lock_guard<std::mutex> lock(tableLock);
    for (auto& o : table) {
        if (o.kind == Kind::Free) {
            // Clears what the previous user left, such as spill offsets, active operations and
            // event links.
            o = Object{};
            o.kind = kind;
            // Zero is a valid descriptor, and below a valid operation index, so both need -1 to
            // mean none.
            o.fd = -1;
            o.opIndex = -1;
            return &o;
        }
    }
    // The table is full; callers report ERROR_NOT_ENOUGH_MEMORY and release what they had already
    // acquired.
    return nullptr;
}

// Only marks the slot free. Its descriptor and memory must be released before this call, since
// another thread may claim and wipe the slot straight afterwards.
void freeObject(Object* o) {
    std::lock_guard<std::mutex> lock(tableLock);
    o->kind = Kind::Free;
}

// Returns FALSE so that a caller can set the error and leave in one statement.
BOOL fail(DWORD code) {
    lastError = code;
    return FALSE;
}

DWORD errnoToWin(int e) {
    switch (e) {
        case ENOENT:
        // The socket file exists but nobody listens on it, which is reported like a missing name.
        case ECONNREFUSED:
        case ENOTDIR:
            return ERROR_FILE_NOT_FOUND;
        case EACCES:
        case EPERM:
            return ERROR_ACCESS_DENIED;
        // A non-blocking connect to an AF_UNIX socket gives this when the listener's backlog is
        // full.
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

// Writes little-endian whatever the host's byte order: 0x12345678 becomes 78 56 34 12.
void putU32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t getU32(const uint8_t* p) {
    // Each byte is widened to uint32_t before the shift; as a promoted int, a byte of 0x80 or more
    // shifted by 24 would reach the sign bit.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The result belongs to the environment or is a literal, so callers must not free it.
const char* runtimeDir() {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    return (dir != nullptr && dir[0] != '\0') ? dir : "/tmp";
}

bool startsWith(const char* s, const char* prefix) {
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// Nine characters once unescaped. Callers skip it to get the bare name, so "\\.\pipe\abc" leaves
// "abc".
constexpr const char* kPipePrefix = "\\\\.\\pipe\\";

// Connects a SOCK_SEQPACKET (or, failing that for a pipe, SOCK_STREAM) socket
// to path without blocking on a full backlog.
int connectSocket(const char* path, bool allowStream, bool* isStream, int* err) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Equality is refused too, because the copy below also needs room for the terminating zero.
    if (std::strlen(path) >= sizeof(addr.sun_path)) {
        *err = ENAMETOOLONG;
        return -1;
    }
    std::strcpy(addr.sun_path, path);
    const int types[2] = {SOCK_SEQPACKET, SOCK_STREAM};
    // Message sockets are tried first; the second round, for a byte stream, is only open to
    // callers that allow it.
    for (int i = 0; i < (allowStream ? 2 : 1); ++i) {
        // A socket's type is fixed when it is made, so each attempt needs a new one. SOCK_NONBLOCK
        // makes a full backlog fail at once instead of holding up connect.
        int fd = ::socket(AF_UNIX, types[i] | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            *err = errno;
            return -1;
        }
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
            // Back to blocking mode, on which pipeRead, the open handshake and DeviceIoControl
            // rely. Device operations that must not block pass MSG_DONTWAIT on each call instead.
            int flags = ::fcntl(fd, F_GETFL);
            ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
            *isStream = i == 1;
            return fd;
        }
        *err = errno;
        ::close(fd);
        // EPROTOTYPE means that the listener has the other socket type, the one failure a second
        // attempt can cure. The error was saved before close, which may change errno.
        if (*err != EPROTOTYPE) return -1;
    }
    return -1;
}

// Only a peer running as this user or as root may serve the library.
bool peerTrusted(int fd) {
    // On a client's connected AF_UNIX socket, SO_PEERCRED gives the credentials of the process
    // that listened, as they were at its listen call.
    ucred cred{};
    socklen_t len = sizeof(cred);
    // A peer whose credentials cannot be read is refused.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == ::getuid() || cred.uid == 0;
}

// Waits up to timeoutMs (INFINITE: no limit) for fd to become ready for events.
bool pollFd(int fd, short events, DWORD timeoutMs) {
    // Taken once, outside the loop, so that a signal interrupting poll does not restart the time
    // limit.
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        int waitMs = -1;
        if (timeoutMs != INFINITE) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            // The nanosecond part may be negative and still come out right: from 1.9 s to 2.1 s is
            // 1000 - 800 = 200 ms.
            long long elapsed = (now.tv_sec - start.tv_sec) * 1000LL +
                                (now.tv_nsec - start.tv_nsec) / 1000000LL;
            long long left = static_cast<long long>(timeoutMs) - elapsed;
            // With a limit of 100 ms, 30 elapsed leaves 70, while 120 elapsed gives 0 and one last
            // check without waiting. The cap keeps a large DWORD within poll's int.
            waitMs = left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 0;
        }
        // poll ignores a negative descriptor, so a call with fd -1 is a plain sleep;
        // WaitForSingleObject uses it that way.
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, waitMs);
        // Also true for a hang-up or socket error, which the caller's next read or write then
        // reports.
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

// Ends an operation with its final result, whether finished, failed or cancelled. The entry must
// still be active with a valid OVERLAPPED.
void completeOp(Object* dev, int index, DWORD error, DWORD bytes) {
    Op& op = dev->ops[index];
    op.ovl->Internal = error;
    op.ovl->InternalHigh = bytes;
    op.active = false;
    // The event is looked up again from its handle, because there may be none or it may have been
    // closed since the operation was posted.
    if (Object* e = fromHandle(op.ovl->hEvent, Kind::Event)) {
        // The event may by now be linked to another operation, whose link must survive.
        if (e->opDevice == dev && e->opIndex == index) {
            e->opDevice = nullptr;
            e->opIndex = -1;
        }
        // Signals even an event that was never linked, as when an operation completes on its first
        // attempt.
        e->signaled = true;
    }
}

// One attempt at a device read without blocking (flags MSG_DONTWAIT) or with
// blocking (flags 0). Returns false when nothing could be read yet.
bool deviceRead(int fd, uint8_t* buf, DWORD len, int flags, DWORD* error, DWORD* bytes) {
    for (;;) {
        char type = 0;
        // The leading type byte goes to its own variable, so the payload lands in the caller's
        // buffer without a copy.
        iovec iov[2] = {{&type, 1}, {buf, len}};
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = 2;
        // MSG_TRUNC makes the call return the packet's full length even when it did not fit, which
        // is how an oversized message is noticed.
        ssize_t n = ::recvmsg(fd, &msg, flags | MSG_TRUNC);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return false;
            *error = errnoToWin(errno);
            *bytes = 0;
            return true;
        }
        if (n == 0) {
            *error = ERROR_GEN_FAILURE;  // the device went away
            *bytes = 0;
            return true;
        }
        // The packet is already consumed and may have written into buf, so the buffer means
        // nothing until a read succeeds.
        if (type != devproto::kRead) continue;  // not a message: ignore it
        size_t payload = static_cast<size_t>(n) - 1;
        // With len 64 and a packet of 101 bytes, payload is 100: the caller gets 64 bytes and
        // ERROR_MORE_DATA. The other 36 are gone, as a SOCK_SEQPACKET socket discards what a read
        // leaves; unlike pipes, devices have no spill.
        if (payload > len) {
            *error = ERROR_MORE_DATA;
            *bytes = len;
        } else {
            *error = ERROR_SUCCESS;
            *bytes = static_cast<DWORD>(payload);
        }
        return true;
    }
}

// Same contract as deviceRead: false means that the socket would block, true that error and bytes
// hold the outcome.
bool deviceWrite(int fd, const uint8_t* buf, DWORD len, int flags, DWORD* error, DWORD* bytes) {
    char type = devproto::kWrite;
    // iovec has no const form; sendmsg only reads from the buffer.
    iovec iov[2] = {{&type, 1}, {const_cast<uint8_t*>(buf), len}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    for (;;) {
        // MSG_NOSIGNAL turns a vanished peer into EPIPE instead of a SIGPIPE that could end the
        // process. A packet is sent whole or not at all, so success reports len, without the type
        // byte.
        ssize_t n = ::sendmsg(fd, &msg, flags | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return false;
            *error = errno == EPIPE ? ERROR_GEN_FAILURE : errnoToWin(errno);
            *bytes = 0;
            return true;
        }
        *error = ERROR_SUCCESS;
        *bytes = len;
        return true;
    }
}

bool tryOp(Object* dev, Op& op, int flags, DWORD* error, DWORD* bytes) {
    return op.isRead ? deviceRead(dev->fd, op.readBuf, op.length, flags, error, bytes)
                     : deviceWrite(dev->fd, op.writeBuf, op.length, flags, error, bytes);
}

// Drives the pending operation index of dev for up to timeoutMs.
bool driveOp(Object* dev, int index, DWORD timeoutMs) {
    Op& op = dev->ops[index];
    DWORD error = 0, bytes = 0;
    // The operation was tried when it was posted: wait for the socket first.
    while (op.active) {
        // Any packet wakes a waiting read, even one that deviceRead drops for its type; the
        // operation then stays active and the loop polls again. False leaves the operation
        // pending, to be driven later.
        if (!pollFd(dev->fd, op.isRead ? POLLIN : POLLOUT, timeoutMs)) return false;
        if (tryOp(dev, op, MSG_DONTWAIT, &error, &bytes)) completeOp(dev, index, error, bytes);
    }
    // True means completed, not succeeded: the outcome is in the OVERLAPPED.
    return true;
}

// Pending operations are identified by the address of their OVERLAPPED. -1 also covers one that
// has already completed, whose result lies in the OVERLAPPED itself.
int findOp(Object* dev, OVERLAPPED* ovl) {
    for (int i = 0; i < kMaxOps; ++i)
        if (dev->ops[i].active && dev->ops[i].ovl == ovl) return i;
    return -1;
}

// TRUE means done at once. FALSE with ERROR_IO_PENDING means posted, and any other code is a final
// failure.
BOOL startDeviceOp(Object* dev, bool isRead, uint8_t* readBuf, const uint8_t* writeBuf,
                   DWORD length, LPDWORD transferred, OVERLAPPED* ovl) {
    DWORD error = 0, bytes = 0;
    // Both the open flag and an OVERLAPPED are needed for overlapped behaviour; lacking either,
    // the call blocks and the OVERLAPPED is left untouched.
    if (!dev->overlapped || ovl == nullptr) {
        // A blocking attempt always completes, with a result or an error.
        if (isRead)
            deviceRead(dev->fd, readBuf, length, 0, &error, &bytes);
        else
            deviceWrite(dev->fd, writeBuf, length, 0, &error, &bytes);
        if (transferred) *transferred = bytes;
        return error == ERROR_SUCCESS ? TRUE : fail(error);
    }
    int index = -1;
    for (int i = 0; i < kMaxOps; ++i)
        if (!dev->ops[i].active) {
            index = i;
            break;
        }
    // Refused before the OVERLAPPED or its event is changed.
    if (index < 0) return fail(ERROR_NOT_ENOUGH_MEMORY);
    Op& op = dev->ops[index];
    // Recorded before the first attempt, because completeOp finds the OVERLAPPED through this
    // entry.
    op = Op{true, isRead, ovl, readBuf, writeBuf, length};
    ovl->Internal = kPending;
    ovl->InternalHigh = 0;
    // Must come before the attempt: a signal left from earlier use would end a wait too soon,
    // while a reset afterwards would erase the one completeOp sets.
    if (Object* e = fromHandle(ovl->hEvent, Kind::Event)) e->signaled = false;
    if (tryOp(dev, op, MSG_DONTWAIT, &error, &bytes)) {
        completeOp(dev, index, error, bytes);
        if (error != ERROR_SUCCESS) return fail(error);
        if (transferred) *transferred = bytes;
        return TRUE;
    }
    // Linked only once the operation is really pending, so that a wait on the event knows which
    // operation to drive.
    if (Object* e = fromHandle(ovl->hEvent, Kind::Event)) {
        e->opDevice = dev;
        e->opIndex = index;
    }
    return fail(ERROR_IO_PENDING);
}

// Opens a device interface: connect, then ask the device to open.
HANDLE openDevice(const char* path, DWORD access, DWORD share, DWORD flags) {
    int err = 0;
    bool isStream = false;
    int fd = connectSocket(path, false, &isStream, &err);
    if (fd < 0) {
        // A full backlog would otherwise map to ERROR_PIPE_BUSY, which belongs to pipes; EBUSY
        // falls through to ERROR_GEN_FAILURE.
        lastError = errnoToWin(err == EAGAIN ? EBUSY : err);
        return INVALID_HANDLE_VALUE;
    }
    if (!peerTrusted(fd)) {
        ::close(fd);
        lastError = ERROR_ACCESS_DENIED;
        return INVALID_HANDLE_VALUE;
    }
    // One type byte and three little-endian 32-bit values at offsets 1, 5 and 9: 1 + 3 * 4 = 13.
    uint8_t req[13];
    req[0] = devproto::kOpen;
    putU32(req + 1, access);
    putU32(req + 5, share);
    putU32(req + 9, flags);
    uint8_t reply[5];
    // The receive blocks until the device answers. A short reply or one of another type counts as
    // a failed open.
    if (::send(fd, req, sizeof(req), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(req)) ||
        ::recv(fd, reply, sizeof(reply), 0) != static_cast<ssize_t>(sizeof(reply)) ||
        reply[0] != devproto::kOpenReply) {
        ::close(fd);
        lastError = ERROR_GEN_FAILURE;
        return INVALID_HANDLE_VALUE;
    }
    // A non-zero code is the device's own refusal and is passed on unchanged as the last error.
    if (DWORD code = getU32(reply + 1)) {
        ::close(fd);
        lastError = code;
        return INVALID_HANDLE_VALUE;
    }
    // The slot is claimed last, so the earlier failures have only the socket to close.
    Object* o = allocObject(Kind::Device);
    if (o == nullptr) {
        ::close(fd);
        lastError = ERROR_NOT_ENOUGH_MEMORY;
        return INVALID_HANDLE_VALUE;
    }
    o->fd = fd;
    o->overlapped = (flags & FILE_FLAG_OVERLAPPED) != 0;
    return toHandle(o);
}

HANDLE openPipe(const char* name) {
    char path[kPathMax];
    // A truncated path could name a different socket, so a name that does not fit is reported as
    // not found.
    if (std::snprintf(path, sizeof(path), "%s/%s", runtimeDir(), name) >=
        static_cast<int>(sizeof(path))) {
        lastError = ERROR_FILE_NOT_FOUND;
        return INVALID_HANDLE_VALUE;
    }
    int err = 0;
    bool isStream = false;
    int fd = connectSocket(path, true, &isStream, &err);
    if (fd < 0) {
        lastError = errnoToWin(err);
        return INVALID_HANDLE_VALUE;
    }
    if (!peerTrusted(fd)) {
        ::close(fd);
        lastError = ERROR_ACCESS_DENIED;
        return INVALID_HANDLE_VALUE;
    }
    auto* spill = static_cast<uint8_t*>(std::malloc(kSpillSize));
    // No slot is claimed when the buffer could not be had, so the failure branch never has one to
    // give back; free accepts null.
    Object* o = spill ? allocObject(Kind::Pipe) : nullptr;
    if (o == nullptr) {
        std::free(spill);
        ::close(fd);
        lastError = ERROR_NOT_ENOUGH_MEMORY;
        return INVALID_HANDLE_VALUE;
    }
    // messageMode stays false from allocObject: a new pipe reads in byte mode until
    // SetNamedPipeHandleState changes it.
    o->fd = fd;
    o->bytePipe = isStream;
    o->spill = spill;
    return toHandle(o);
}

// Serves the held rest of an earlier message first and goes to the socket only when none is left,
// so one call never joins two packets.
BOOL pipeRead(Object* p, uint8_t* buf, DWORD toRead, LPDWORD read) {
    if (read) *read = 0;
    if (p->spillLen > p->spillOff) {  // the rest of a message read in part
        size_t left = p->spillLen - p->spillOff;
        size_t n = std::min<size_t>(left, toRead);
        std::memcpy(buf, p->spill + p->spillOff, n);
        p->spillOff += n;
        if (read) *read = static_cast<DWORD>(n);
        // In message mode, a 100-byte message read 40 bytes at a time gives 40 with
        // ERROR_MORE_DATA, 40 more with ERROR_MORE_DATA, then 20 with TRUE. In byte mode each of
        // these reads returns TRUE.
        if (n < left && p->messageMode) return fail(ERROR_MORE_DATA);
        if (n == left) p->spillLen = p->spillOff = 0;
        return TRUE;
    }
    // The caller's buffer fills first and the spill takes the overflow. Both are offered in one
    // call because the socket would discard the unread tail of a packet.
    iovec iov[2] = {{buf, toRead}, {p->spill, kSpillSize}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    ssize_t n;
    do {
        n = ::recvmsg(p->fd, &msg, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail(errnoToWin(errno));
    if (n == 0) {
        // Nothing read: an empty message, or a peer that has gone away.
        pollfd pf{p->fd, POLLRDHUP, 0};
        if (::poll(&pf, 1, 0) > 0 && (pf.revents & (POLLHUP | POLLRDHUP)))
            return fail(ERROR_BROKEN_PIPE);
    }
    if (static_cast<size_t>(n) <= toRead) {
        if (read) *read = static_cast<DWORD>(n);
        return TRUE;
    }
    // A 100-byte message read into 40 leaves 60 bytes at the start of the spill.
    p->spillLen = static_cast<size_t>(n) - toRead;
    p->spillOff = 0;
    if (read) *read = toRead;
    return p->messageMode ? fail(ERROR_MORE_DATA) : TRUE;
}

// One send per call, so on a message socket each write becomes one message. The count is stored
// only on success.
BOOL pipeWrite(Object* p, const uint8_t* buf, DWORD toWrite, LPDWORD written) {
    ssize_t n;
    do {
        n = ::send(p->fd, buf, toWrite, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail(errnoToWin(errno));
    if (written) *written = static_cast<DWORD>(n);
    return TRUE;
}

}  // namespace

// Only opens what exists. A name without the pipe prefix is taken as the path of a device socket,
// as SetupDiGetDeviceInterfaceDetailA returns it.
HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES, DWORD disposition,
                   DWORD flags, HANDLE) {
    if (name == nullptr || disposition != OPEN_EXISTING) {
        lastError = ERROR_INVALID_PARAMETER;
        return INVALID_HANDLE_VALUE;
    }
    if (startsWith(name, kPipePrefix)) return openPipe(name + std::strlen(kPipePrefix));
    return openDevice(name, access, share, flags);
}

BOOL WaitNamedPipeA(LPCSTR name, DWORD timeoutMs) {
    if (name == nullptr || !startsWith(name, kPipePrefix)) return fail(ERROR_BAD_PIPE);
    char path[kPathMax];
    std::snprintf(path, sizeof(path), "%s/%s", runtimeDir(), name + std::strlen(kPipePrefix));
    // A socket has no instances to wait for: give the server a moment to
    // take the clients queued before us, up to the time limit.
    DWORD waited = 0;
    for (;;) {
        // Sleeps at most 20 ms at a time: a limit of 50 gives 20, 20 and 10. waited never passes
        // timeoutMs, so the unsigned subtraction cannot wrap.
        DWORD step = std::min<DWORD>(timeoutMs - waited, 20);
        if (step > 0) ::usleep(step * 1000);
        waited += step;
        struct stat st {};
        if (::stat(path, &st) == 0 && S_ISSOCK(st.st_mode)) return TRUE;
        if (waited >= timeoutMs) return fail(ERROR_SEM_TIMEOUT);
    }
}

BOOL SetNamedPipeHandleState(HANDLE pipe, LPDWORD mode, LPDWORD, LPDWORD) {
    Object* p = fromHandle(pipe, Kind::Pipe);
    if (p == nullptr) return fail(ERROR_INVALID_HANDLE);
    if (mode != nullptr) {
        // Only this bit is examined; a mode without it selects byte reads. Bytes already in the
        // spill stay there and are served under the new mode.
        if (*mode & PIPE_READMODE_MESSAGE) {
            if (p->bytePipe) return fail(ERROR_INVALID_PARAMETER);
            p->messageMode = true;
        } else {
            p->messageMode = false;
        }
    }
    return TRUE;
}

// Pipe reads ignore the OVERLAPPED and block; only a device read can be left pending.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED ovl) {
    if (Object* p = fromHandle(file, Kind::Pipe))
        return pipeRead(p, static_cast<uint8_t*>(buffer), toRead, read);
    if (Object* d = fromHandle(file, Kind::Device))
        return startDeviceOp(d, true, static_cast<uint8_t*>(buffer), nullptr, toRead, read, ovl);
    return fail(ERROR_INVALID_HANDLE);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED ovl) {
    if (Object* p = fromHandle(file, Kind::Pipe))
        return pipeWrite(p, static_cast<const uint8_t*>(buffer), toWrite, written);
    if (Object* d = fromHandle(file, Kind::Device))
        return startDeviceOp(d, false, nullptr, static_cast<const uint8_t*>(buffer), toWrite,
                             written, ovl);
    return fail(ERROR_INVALID_HANDLE);
}

BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED ovl, LPDWORD transferred, BOOL wait) {
    Object* d = fromHandle(file, Kind::Device);
    if (d == nullptr || ovl == nullptr) return fail(ERROR_INVALID_HANDLE);
    int index = findOp(d, ovl);
    if (index >= 0) {
        if (!wait) return fail(ERROR_IO_INCOMPLETE);
        // Returns early only if poll fails; Internal then still holds kPending and the check below
        // reports the operation as incomplete.
        driveOp(d, index, INFINITE);
    }
    // Stored for failed operations too, so a read cut short with ERROR_MORE_DATA still tells how
    // many bytes arrived.
    if (transferred) *transferred = static_cast<DWORD>(ovl->InternalHigh);
    if (ovl->Internal == kPending) return fail(ERROR_IO_INCOMPLETE);
    if (ovl->Internal != ERROR_SUCCESS) return fail(static_cast<DWORD>(ovl->Internal));
    return TRUE;
}

// A null OVERLAPPED cancels every pending operation of the device.
BOOL CancelIoEx(HANDLE file, LPOVERLAPPED ovl) {
    Object* d = fromHandle(file, Kind::Device);
    if (d == nullptr) return fail(ERROR_INVALID_HANDLE);
    bool any = false;
    for (int i = 0; i < kMaxOps; ++i) {
        if (d->ops[i].active && (ovl == nullptr || d->ops[i].ovl == ovl)) {
            // A pending operation is only a record here, with nothing under way in the kernel, so
            // cancelling takes effect at once and signals its event. A packet it would have read
            // stays queued for a later read.
            completeOp(d, i, ERROR_OPERATION_ABORTED, 0);
            any = true;
        }
    }
    return any ? TRUE : fail(ERROR_NOT_FOUND);
}

// Security attributes and name are ignored. Failure gives null, not INVALID_HANDLE_VALUE as
// CreateFileA does.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR) {
    Object* e = allocObject(Kind::Event);
    if (e == nullptr) {
        lastError = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    e->manualReset = manualReset != FALSE;
    e->signaled = initialState != FALSE;
    return toHandle(e);
}

// Accepts events only; other kinds of handle give WAIT_FAILED.
DWORD WaitForSingleObject(HANDLE object, DWORD timeoutMs) {
    Object* e = fromHandle(object, Kind::Event);
    if (e == nullptr) {
        lastError = ERROR_INVALID_HANDLE;
        return WAIT_FAILED;
    }
    // The wait itself performs the transfer. When driveOp completes the operation, completeOp sets
    // signaled and removes the link; on a time-out the link remains, so the sleep below is
    // skipped.
    if (!e->signaled && e->opDevice != nullptr) driveOp(e->opDevice, e->opIndex, timeoutMs);
    if (!e->signaled && e->opDevice == nullptr && timeoutMs != INFINITE) {
        // Nothing can signal an event that has no operation behind it.
        pollFd(-1, 0, timeoutMs);
    }
    if (!e->signaled) {
        // With no operation behind it, an endless wait is refused instead of hanging.
        if (timeoutMs == INFINITE && e->opDevice == nullptr) {
            lastError = ERROR_INVALID_HANDLE;
            return WAIT_FAILED;
        }
        return WAIT_TIMEOUT;
    }
    // An auto-reset event lets one wait through and then needs a new signal.
    if (!e->manualReset) e->signaled = false;
    return WAIT_OBJECT_0;
}

BOOL CloseHandle(HANDLE object) {
    Object* o = fromHandle(object, Kind::Free);
    // Device information sets have their own closing call, SetupDiDestroyDeviceInfoList.
    if (o == nullptr || o->kind == Kind::DevInfo) return fail(ERROR_INVALID_HANDLE);
    switch (o->kind) {
        case Kind::Device:
            // Completing the operations first wakes their events and removes links to this slot,
            // which would otherwise point at whatever object takes it next.
            for (int i = 0; i < kMaxOps; ++i)
                if (o->ops[i].active) completeOp(o, i, ERROR_OPERATION_ABORTED, 0);
            ::close(o->fd);
            break;
        case Kind::Pipe:
            ::close(o->fd);
            std::free(o->spill);
            break;
        case Kind::Event:
            // Clearing hEvent keeps completeOp from signalling a new event that happens to reuse
            // this slot.
            if (o->opDevice != nullptr && o->opIndex >= 0) {
                // The operation stays pending but no longer signals this event.
                o->opDevice->ops[o->opIndex].ovl->hEvent = nullptr;
            }
            break;
        default:
            break;
    }
    freeObject(o);
    return TRUE;
}

DWORD GetLastError() { return lastError; }

void SetLastError(DWORD code) { lastError = code; }

// Always synchronous: the OVERLAPPED is ignored and the call blocks until the reply comes. The
// request is a type byte, the code and the output size, followed by the input.
BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                     DWORD outSize, LPDWORD returned, LPOVERLAPPED) {
    Object* d = fromHandle(device, Kind::Device);
    if (d == nullptr) return fail(ERROR_INVALID_HANDLE);
    uint8_t head[9];
    head[0] = devproto::kIoctl;
    putU32(head + 1, code);
    putU32(head + 5, outSize);
    // A null input is sent as zero bytes, whatever inSize says.
    iovec iov[2] = {{head, sizeof(head)}, {in, in ? inSize : 0}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    if (::sendmsg(d->fd, &msg, MSG_NOSIGNAL) < 0) return fail(ERROR_GEN_FAILURE);
    // The reply may queue behind messages meant for reads; keep reading until
    // it comes. Messages passed over here are dropped, as a driver would
    // not deliver them to a control request.
    for (;;) {
        // Look at the packet's type first, so that a packet passed over never
        // touches the caller's output buffer.
        char type = 0;
        // MSG_PEEK leaves the packet queued, so a reply can then be received whole into its proper
        // buffers.
        ssize_t peeked = ::recv(d->fd, &type, 1, MSG_PEEK);
        if (peeked < 0 && errno == EINTR) continue;
        if (peeked <= 0) return fail(ERROR_GEN_FAILURE);
        if (type != devproto::kIoctlReply) {
            (void)::recv(d->fd, &type, 1, 0);  // drops the whole packet
            continue;
        }
        uint8_t rhead[5];
        iovec riov[2] = {{rhead, sizeof(rhead)}, {out, out ? outSize : 0}};
        msghdr rmsg{};
        rmsg.msg_iov = riov;
        rmsg.msg_iovlen = 2;
        ssize_t n = ::recvmsg(d->fd, &rmsg, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(ERROR_GEN_FAILURE);
        if (n < 5) return fail(ERROR_GEN_FAILURE);
        DWORD error = getU32(rhead + 1);
        // The count leaves out the 5 header bytes: a 21-byte reply gives 16. It is stored even
        // when the device reports an error.
        DWORD got = static_cast<DWORD>(std::min<ssize_t>(n - 5, out ? outSize : 0));
        if (returned) *returned = got;
        return error == ERROR_SUCCESS ? TRUE : fail(error);
    }
}

// Takes a snapshot: the directory is read once here, and sockets that appear later need a new set.
HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, PCSTR, HWND, DWORD flags) {
    if (classGuid == nullptr || !(flags & DIGCF_DEVICEINTERFACE)) {
        lastError = ERROR_INVALID_PARAMETER;
        return INVALID_HANDLE_VALUE;
    }
    char dir[kPathMax];
    const GUID& g = *classGuid;
    std::snprintf(dir, sizeof(dir),
                  "%s/%s/{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", runtimeDir(),
                  devproto::kDevicesDir, g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                  g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    auto* paths = static_cast<char(*)[kPathMax]>(std::calloc(kMaxInterfaces, kPathMax));
    Object* set = paths ? allocObject(Kind::DevInfo) : nullptr;
    if (set == nullptr) {
        std::free(paths);
        lastError = ERROR_NOT_ENOUGH_MEMORY;
        return INVALID_HANDLE_VALUE;
    }
    set->classGuid = g;
    set->paths = paths;
    // A class with no directory simply has no interface present.
    if (DIR* d = ::opendir(dir)) {
        while (dirent* ent = ::readdir(d)) {
            // Skips "." and "..", along with hidden names, and ignores further entries once the
            // set is full.
            if (ent->d_name[0] == '.' || set->interfaceCount == kMaxInterfaces) continue;
            char path[kPathMax];
            if (std::snprintf(path, sizeof(path), "%s/%s", dir, ent->d_name) >=
                static_cast<int>(sizeof(path)))
                continue;
            struct stat st {};
            if (::stat(path, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
            // Fits because path was built in a buffer of the same size and checked for truncation.
            std::strcpy(paths[set->interfaceCount++], path);
        }
        ::closedir(d);
        // readdir promises no order; sorting gives the same member index to the same path while
        // the directory is unchanged.
        std::qsort(paths, static_cast<size_t>(set->interfaceCount), kPathMax,
                   [](const void* a, const void* b) {
                       return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
                   });
    }
    return toHandle(set);
}

// Callers count memberIndex up from 0 until ERROR_NO_MORE_ITEMS, which a class other than the
// set's own gives at once.
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO setHandle, PSP_DEVINFO_DATA, const GUID* classGuid,
                                 DWORD memberIndex, PSP_DEVICE_INTERFACE_DATA interfaceData) {
    Object* set = fromHandle(setHandle, Kind::DevInfo);
    if (set == nullptr) return fail(ERROR_INVALID_HANDLE);
    if (interfaceData == nullptr || interfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
        return fail(ERROR_INVALID_USER_BUFFER);
    if (classGuid == nullptr || std::memcmp(classGuid, &set->classGuid, sizeof(GUID)) != 0 ||
        memberIndex >= static_cast<DWORD>(set->interfaceCount))
        return fail(ERROR_NO_MORE_ITEMS);
    interfaceData->InterfaceClassGuid = set->classGuid;
    interfaceData->Flags = 1;  // active
    // Carries the index to SetupDiGetDeviceInterfaceDetailA, which finds the path by it; callers
    // must leave it alone.
    interfaceData->Reserved = memberIndex;
    return TRUE;
}

// Meant to be called twice: first with a null detail to learn the size through
// ERROR_INSUFFICIENT_BUFFER, then with a buffer that large.
BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO setHandle, PSP_DEVICE_INTERFACE_DATA interfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detailSize,
                                      LPDWORD requiredSize, PSP_DEVINFO_DATA) {
    Object* set = fromHandle(setHandle, Kind::DevInfo);
    if (set == nullptr) return fail(ERROR_INVALID_HANDLE);
    if (interfaceData == nullptr || interfaceData->Reserved >= static_cast<ULONG_PTR>(set->interfaceCount))
        return fail(ERROR_INVALID_PARAMETER);
    const char* path = set->paths[interfaceData->Reserved];
    // Measured from the start of DevicePath, not from the structure's size: a 30-character path
    // needs that offset plus 31 bytes.
    DWORD needed = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) +
                                      std::strlen(path) + 1);
    if (requiredSize) *requiredSize = needed;
    if (detail == nullptr || detailSize < needed) return fail(ERROR_INSUFFICIENT_BUFFER);
    // Checked after the size test, which has already ruled out a null detail.
    if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A))
        return fail(ERROR_INVALID_USER_BUFFER);
    std::memcpy(detail->DevicePath, path, std::strlen(path) + 1);
    return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO setHandle) {
    Object* set = fromHandle(setHandle, Kind::DevInfo);
    if (set == nullptr) return fail(ERROR_INVALID_HANDLE);
    // Freed while the slot is still claimed, since freeObject opens it to reuse.
    std::free(set->paths);
    freeObject(set);
    return TRUE;
}

// Counts under the table lock, so no slot is claimed or released during the pass. Pending
// operations are counted for open devices only.
HandleCounts handleCounts() {
    std::lock_guard<std::mutex> lock(tableLock);
    HandleCounts c{};
    for (auto& o : table) {
        switch (o.kind) {
            case Kind::Pipe: ++c.pipes; break;
            case Kind::Device:
                ++c.devices;
                for (auto& op : o.ops) c.pendingOperations += op.active ? 1 : 0;
                break;
            case Kind::Event: ++c.events; break;
            case Kind::DevInfo: ++c.deviceInfoSets; break;
            default: break;
        }
    }
    return c;
}

}  // namespace icc::sys::lnx
