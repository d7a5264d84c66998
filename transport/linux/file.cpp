// The Linux platform layer: paths opened for writing (CreateFileA with
// CREATE_ALWAYS and GENERIC_WRITE), the environment and the executable's
// path.
//
// A path opened for writing is one of three things, told apart when it is
// opened:
// - a FIFO: opened without waiting for a reader (none: ERROR_PIPE_NOT_CONNECTED);
// - a SOCK_SEQPACKET socket: connected, each write one packet;
// - anything else (a regular file, created or emptied; a character device):
//   written in place.
// No write ever waits for a reader. One that cannot start at once fails with
// ERROR_PIPE_BUSY and writes nothing; one that a FIFO's reader takes in part
// is finished within kFinishMs or fails, leaving what was taken. A reader that
// has gone is ERROR_NO_DATA, as on Windows, and never raises SIGPIPE.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "linux/handles.h"

namespace icc::sys::lnx {
namespace detail {
namespace {

// How long the rest of a write that a FIFO took in part may take.
constexpr DWORD kFinishMs = 500;

int connectPacketSocket(const char* path, int* err) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof(addr.sun_path)) {
        *err = ENAMETOOLONG;
        return -1;
    }
    std::strcpy(addr.sun_path, path);
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *err = errno;
        return -1;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        *err = errno;
        ::close(fd);
        return -1;
    }
    return fd;
}

// A FIFO write with SIGPIPE held back: a reader that has gone makes the write
// fail with EPIPE, and the signal that the kernel raised for it is taken off
// again (unless one was pending already), so the host never sees it.
ssize_t writeWithoutSigpipe(int fd, const uint8_t* buf, size_t n) {
    sigset_t pipeOnly, old, pending;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigemptyset(&pending);
    sigpending(&pending);
    const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &old);
    ssize_t r;
    do {
        r = ::write(fd, buf, n);
    } while (r < 0 && errno == EINTR);
    const int e = errno;
    if (r < 0 && e == EPIPE && !wasPending) {
        timespec zero{};
        while (sigtimedwait(&pipeOnly, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = e;
    return r;
}

}  // namespace

HANDLE openFile(const char* path) {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
    int err = errno;
    FileKind kind = FileKind::Plain;
    struct stat st {};
    if (fd < 0 && err == ENXIO && ::stat(path, &st) == 0 && S_ISSOCK(st.st_mode)) {
        fd = connectPacketSocket(path, &err);
        kind = FileKind::Socket;
    } else if (fd >= 0) {
        if (::fstat(fd, &st) != 0) {
            err = errno;
            ::close(fd);
            fd = -1;
        } else if (S_ISFIFO(st.st_mode)) {
            kind = FileKind::Fifo;
        } else if (S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) {
            err = errno;
            ::close(fd);
            fd = -1;
        }
    }
    if (fd < 0) {
        setLastError(errnoToWin(err));
        return INVALID_HANDLE_VALUE;
    }
    Object* o = allocObject(Kind::File);
    if (o == nullptr) {
        ::close(fd);
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    o->fd = fd;
    o->file.kind = kind;
    return toHandle(o);
}

BOOL fileWrite(Object* f, const uint8_t* buf, DWORD toWrite, LPDWORD written) {
    if (written) *written = 0;
    if (f->file.kind == FileKind::Socket) {
        ssize_t n;
        do {
            n = ::send(f->fd, buf, toWrite, MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return fail(errno == EAGAIN || errno == EWOULDBLOCK ? ERROR_PIPE_BUSY
                                                                         : errnoToWin(errno));
        if (written) *written = static_cast<DWORD>(n);
        return TRUE;
    }
    const bool fifo = f->file.kind == FileKind::Fifo;
    Deadline finish{};
    DWORD done = 0;
    while (done < toWrite) {
        ssize_t n = fifo ? writeWithoutSigpipe(f->fd, buf + done, toWrite - done)
                         : ::write(f->fd, buf + done, toWrite - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Nothing taken yet: the write would block, and so is not made.
            if (done == 0) return fail(ERROR_PIPE_BUSY);
            if (!pollUntil(f->fd, POLLOUT, finish)) return fail(ERROR_PIPE_BUSY);
            continue;
        }
        if (n < 0) return fail(errnoToWin(errno));
        if (n == 0) return fail(ERROR_DISK_FULL);
        if (done == 0) finish = deadlineIn(kFinishMs);
        done += static_cast<DWORD>(n);
        if (written) *written = done;
    }
    return TRUE;
}

void closeFile(Object* f) { ::close(f->fd); }

}  // namespace detail

using namespace detail;

DWORD GetEnvironmentVariableA(LPCSTR name, char* buffer, DWORD size) {
    const char* value = name != nullptr ? std::getenv(name) : nullptr;
    if (value == nullptr) {
        setLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    const size_t length = std::strlen(value);
    if (buffer == nullptr || length >= size) return static_cast<DWORD>(length + 1);
    std::memcpy(buffer, value, length + 1);
    return static_cast<DWORD>(length);
}

DWORD GetModuleFileNameA(HMODULE module, char* buffer, DWORD size) {
    if (module != nullptr || buffer == nullptr || size == 0) {
        setLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    ssize_t n = ::readlink("/proc/self/exe", buffer, size);
    if (n < 0) {
        setLastError(errnoToWin(errno));
        return 0;
    }
    if (static_cast<DWORD>(n) >= size) {
        buffer[size - 1] = '\0';
        setLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    buffer[n] = '\0';
    return static_cast<DWORD>(n);
}

}  // namespace icc::sys::lnx
