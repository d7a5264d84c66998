// The Linux platform layer: named pipes. "\\.\pipe\NAME" is the socket
// <runtime>/NAME; a SOCK_SEQPACKET socket carries one message per packet and
// is read with message-mode semantics (a short read returns the first bytes of
// the waiting message with ERROR_MORE_DATA, and the next read the rest). A
// SOCK_STREAM server is accepted as a byte pipe, which refuses message mode.

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "linux/handles.h"

namespace icc::sys::lnx {
namespace detail {
namespace {

// How often WaitNamedPipeA tries a busy pipe again.
constexpr int kWaitRetryMs = 10;

}  // namespace

HANDLE openPipe(const char* name) {
    char path[kPathMax];
    if (std::snprintf(path, sizeof(path), "%s/%s", runtimeDir(), name) >=
        static_cast<int>(sizeof(path))) {
        setLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    int err = 0;
    bool isStream = false;
    int fd = connectSocket(path, true, &isStream, &err);
    if (fd < 0) {
        setLastError(errnoToWin(err));
        return INVALID_HANDLE_VALUE;
    }
    if (!peerTrusted(fd)) {
        ::close(fd);
        setLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    // Every packet read then carries its sender's credentials, and a read
    // that returns nothing tells an empty message (credentials attached)
    // from the end of the stream (none): see pipeRead.
    int one = 1;
    if (!isStream && ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof(one)) != 0) {
        int e = errno;
        ::close(fd);
        setLastError(errnoToWin(e));
        return INVALID_HANDLE_VALUE;
    }
    auto* spill = static_cast<uint8_t*>(std::malloc(kSpillSize));
    Object* o = spill ? allocObject(Kind::Pipe) : nullptr;
    if (o == nullptr) {
        std::free(spill);
        ::close(fd);
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    o->fd = fd;
    o->pipe.bytePipe = isStream;
    o->pipe.spill = spill;
    return toHandle(o);
}

BOOL pipeRead(Object* o, uint8_t* buf, DWORD toRead, LPDWORD read) {
    PipeState& p = o->pipe;
    if (read) *read = 0;
    if (p.spillLen > p.spillOff) {  // the rest of a message read in part
        size_t left = p.spillLen - p.spillOff;
        size_t n = std::min<size_t>(left, toRead);
        std::memcpy(buf, p.spill + p.spillOff, n);
        p.spillOff += n;
        if (read) *read = static_cast<DWORD>(n);
        if (n < left && p.messageMode) return fail(ERROR_MORE_DATA);
        if (n == left) p.spillLen = p.spillOff = 0;
        return TRUE;
    }
    iovec iov[2] = {{buf, toRead}, {p.spill, kSpillSize}};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr msg{};
    ssize_t n;
    do {
        msg = msghdr{};
        msg.msg_iov = iov;
        msg.msg_iovlen = 2;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        n = ::recvmsg(o->fd, &msg, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail(errnoToWin(errno));
    // Nothing read: an empty message, which comes with its sender's
    // credentials, or the end of the stream, which comes with none. An empty
    // message sent just before a hang-up is so delivered first, and the
    // hang-up reported by the next read. A byte pipe has no empty messages.
    if (n == 0 && (p.bytePipe || msg.msg_controllen == 0)) return fail(ERROR_BROKEN_PIPE);
    if (static_cast<size_t>(n) <= toRead) {
        if (read) *read = static_cast<DWORD>(n);
        return TRUE;
    }
    p.spillLen = static_cast<size_t>(n) - toRead;
    p.spillOff = 0;
    if (read) *read = toRead;
    return p.messageMode ? fail(ERROR_MORE_DATA) : TRUE;
}

BOOL pipeWrite(Object* o, const uint8_t* buf, DWORD toWrite, LPDWORD written) {
    ssize_t n;
    do {
        n = ::send(o->fd, buf, toWrite, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail(errnoToWin(errno));
    if (written) *written = static_cast<DWORD>(n);
    return TRUE;
}

void closePipe(Object* o) {
    ::close(o->fd);
    std::free(o->pipe.spill);
}

}  // namespace detail

using namespace detail;

// TRUE once a client can get through within timeoutMs (0: one try), else
// ERROR_SEM_TIMEOUT; ERROR_FILE_NOT_FOUND at once when nothing serves the
// name. There is no server-set default time-out.
BOOL WaitNamedPipeA(LPCSTR name, DWORD timeoutMs) {
    if (name == nullptr || !startsWith(name, kPipePrefix)) return fail(ERROR_BAD_PIPE);
    char path[kPathMax];
    if (std::snprintf(path, sizeof(path), "%s/%s", runtimeDir(),
                      name + std::strlen(kPipePrefix)) >= static_cast<int>(sizeof(path)))
        return fail(ERROR_FILE_NOT_FOUND);
    // A socket has no instances to count. A client can get through when a
    // connect without blocking succeeds, that is when the listener's backlog
    // has room; the trial connection is closed at once (the server sees a
    // client that hangs up unasked). A full backlog refuses it with EAGAIN,
    // and nothing tells a client when room comes: try again every few
    // milliseconds until the deadline, which nothing moves.
    const Deadline deadline = deadlineIn(timeoutMs);
    for (;;) {
        int err = 0;
        bool isStream = false;
        int fd = connectSocket(path, true, &isStream, &err);
        if (fd >= 0) {
            ::close(fd);
            return TRUE;
        }
        if (err != EAGAIN) return fail(ERROR_FILE_NOT_FOUND);
        int left = msLeft(deadline);
        if (left == 0) return fail(ERROR_SEM_TIMEOUT);
        pollFd(-1, 0, static_cast<DWORD>(std::min(left, kWaitRetryMs)));
    }
}

// Sets message or byte read mode on a pipe; message mode on a byte pipe fails
// with ERROR_INVALID_PARAMETER. The collection count and time-out are ignored.
BOOL SetNamedPipeHandleState(HANDLE pipe, LPDWORD mode, LPDWORD, LPDWORD) {
    Object* p = fromHandle(pipe, Kind::Pipe);
    if (p == nullptr) return fail(ERROR_INVALID_HANDLE);
    if (mode != nullptr) {
        if (*mode & PIPE_READMODE_MESSAGE) {
            if (p->pipe.bytePipe) return fail(ERROR_INVALID_PARAMETER);
            p->pipe.messageMode = true;
        } else {
            p->pipe.messageMode = false;
        }
    }
    return TRUE;
}

}  // namespace icc::sys::lnx
