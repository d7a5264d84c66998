#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdint>

#include "input_file.h"

namespace icctools {

namespace {

#if defined(_WIN32)
int sysOpen(const char* path, int flags) { return ::_open(path, flags | _O_BINARY, _S_IREAD | _S_IWRITE); }
int sysClose(int fd) { return ::_close(fd); }
long long sysWrite(int fd, const void* p, size_t n) {
    return ::_write(fd, p, static_cast<unsigned>(n > 0x40000000u ? 0x40000000u : n));
}
int sysTruncate(int fd) { return ::_chsize(fd, 0); }
int sysUnlink(const char* path) { return ::_unlink(path); }
#else
// O_NONBLOCK: opening a FIFO that no process reads fails at once (ENXIO)
// instead of waiting for a reader; the file is made blocking again once open.
int sysOpen(const char* path, int flags) {
    int fd = ::open(path, flags | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0) return fd;
    int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
        int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}
int sysClose(int fd) { return ::close(fd); }
long long sysWrite(int fd, const void* p, size_t n) { return ::write(fd, p, n); }
int sysTruncate(int fd) { return ::ftruncate(fd, 0); }
int sysUnlink(const char* path) { return ::unlink(path); }
#endif

bool isRegular(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && (st.st_mode & S_IFMT) == S_IFREG;
}

}  // namespace

OutputFile::~OutputFile() {
    std::string ignored;
    close(&ignored);
}

bool OutputFile::open(const std::string& path, Mode mode, std::string* why) {
    std::string ignored;
    close(&ignored);
    const std::string name = quoteEscaped(path);
    if (path.empty()) {
        *why = "an empty file name";
        return false;
    }
    int flags = O_WRONLY;
    if (mode == Truncate) flags |= O_CREAT | O_TRUNC;
    if (mode == Append) flags |= O_CREAT | O_APPEND;
    // Opened without O_CREAT first, to learn whether this open creates it.
    int fd = sysOpen(path.c_str(), mode == ReplaceOnWrite ? flags : flags & ~O_CREAT);
    bool created = false;
    if (fd < 0 && errno == ENOENT) {
        fd = sysOpen(path.c_str(), flags | O_CREAT);
        created = fd >= 0;
    }
    if (fd < 0) {
        int error = errno;
#if !defined(_WIN32)
        if (error == ENXIO) {
            *why = "cannot write " + name + ": nothing reads it: " + systemError(error);
            return false;
        }
#endif
        *why = "cannot write " + name + ": " + systemError(error);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (st.st_mode & S_IFMT) == S_IFDIR) {
        sysClose(fd);
        *why = "cannot write " + name + ": it is a directory";
        return false;
    }
    fd_ = fd;
    mode_ = mode;
    path_ = path;
    created_ = created;
    written_ = false;
    return true;
}

bool OutputFile::write(const void* data, size_t size, std::string* why) {
    const std::string name = quoteEscaped(path_);
    if (fd_ < 0) {
        *why = "cannot write " + name + ": it is not open";
        return false;
    }
    if (mode_ == ReplaceOnWrite && !written_ && isRegular(fd_) && sysTruncate(fd_) != 0) {
        int error = errno;
        *why = "cannot write " + name + ": " + systemError(error);
        return false;
    }
    written_ = true;
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        long long n = sysWrite(fd_, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int error = n < 0 ? errno : EIO;
            *why = "cannot write " + name + ": " + systemError(error);
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool OutputFile::close(std::string* why) {
    if (fd_ < 0) return true;
    bool ok = sysClose(fd_) == 0;
    int error = errno;
    fd_ = -1;
    if (!ok) *why = "cannot write " + quoteEscaped(path_) + ": " + systemError(error);
    if (mode_ == ReplaceOnWrite && created_ && !written_) sysUnlink(path_.c_str());
    return ok;
}

}  // namespace icctools
