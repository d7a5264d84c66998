#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#if defined(_WIN32)
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "input_file.h"

namespace icctools {

namespace {

#if defined(_WIN32)
int sysOpen(const char* path, int flags) { return ::_open(path, flags | _O_BINARY, _S_IREAD | _S_IWRITE); }
int sysClose(int fd) { return ::_close(fd); }
long long sysWrite(int fd, const void* p, size_t n) {
    // _write takes an unsigned count and returns an int, so one call is held to 1 GiB; the loop in
    // OutputFile::write sends the rest.
    return ::_write(fd, p, static_cast<unsigned>(n > 0x40000000u ? 0x40000000u : n));
}
int sysFlush(int fd) { return ::_commit(fd); }
int sysUnlink(const char* path) { return ::_unlink(path); }
int sysPid() { return ::_getpid(); }
// Moves from over to, replacing to; 0, or an errno value.
int sysReplace(const char* from, const char* to) {
    if (::MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
    DWORD e = ::GetLastError();
    return e == ERROR_ACCESS_DENIED ? EACCES : e == ERROR_PATH_NOT_FOUND ? ENOENT : EIO;
}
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
int sysFlush(int fd) { return ::fsync(fd); }
int sysUnlink(const char* path) { return ::unlink(path); }
int sysPid() { return static_cast<int>(::getpid()); }
int sysReplace(const char* from, const char* to) { return ::rename(from, to) == 0 ? 0 : errno; }
#endif

// Shared by all objects in the process, so that two of them writing the same path get different
// temporary names.
std::atomic<unsigned> tempCounter{0};

}  // namespace

OutputFile::~OutputFile() {
    std::string ignored;
    // Destruction finishes the file as close does: a replacement with no failed write still takes
    // the target's place.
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
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (exists && (st.st_mode & S_IFMT) == S_IFDIR) {
        *why = "cannot write " + name + ": it is a directory";
        return false;
    }
    // A target that exists but is not a regular file must not be renamed over: that would put a
    // plain file where the device or FIFO was.
    const bool inPlace = mode == Append || mode == EmptiedInPlace ||
                         (exists && (st.st_mode & S_IFMT) != S_IFREG);
    int fd = -1;
    std::string temp;
    if (inPlace) {
        const int how = mode == Append                               ? O_CREAT | O_APPEND
                        : mode == EmptiedInPlace && (!exists || (st.st_mode & S_IFMT) == S_IFREG)
                            ? O_CREAT | O_TRUNC
                            : 0;
        fd = sysOpen(path.c_str(), O_WRONLY | how);
    } else {
        // A file that exists must be writable, as it would be written in place.
        if (exists) {
            // On POSIX a rename needs write permission on the directory, not on the file, so a
            // read-only file would be replaced without this trial open. With no O_TRUNC, it leaves
            // the contents alone.
            int check = sysOpen(path.c_str(), O_WRONLY);
            if (check < 0) {
                int error = errno;
                *why = "cannot write " + name + ": " + systemError(error);
                return false;
            }
            sysClose(check);
        }
        // O_EXCL refuses a name that is taken, and the next number is then tried. Another error
        // ends the loop, as a new name would not help.
        for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
            temp = path + ".tmp-" + std::to_string(sysPid()) + "-" +
                   std::to_string(tempCounter.fetch_add(1));
            fd = sysOpen(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL);
            if (fd < 0 && errno != EEXIST) break;
        }
#if !defined(_WIN32)
        // The replacement keeps the permissions of the file it replaces.
        if (fd >= 0 && exists) (void)::fchmod(fd, st.st_mode & 07777);
#endif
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
    fd_ = fd;
    mode_ = mode;
    path_ = path;
    temp_ = inPlace ? std::string() : temp;
    written_ = false;
    failed_ = false;
    return true;
}

bool OutputFile::write(const void* data, size_t size, std::string* why) {
    const std::string name = quoteEscaped(path_);
    if (fd_ < 0) {
        *why = "cannot write " + name + ": it is not open";
        return false;
    }
    written_ = true;
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        long long n = sysWrite(fd_, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A return of 0 with bytes still to write sets no errno, and retrying could go on
            // forever, so it counts as an I/O error.
            int error = n < 0 ? errno : EIO;
            failed_ = true;
            *why = "cannot write " + name + ": " + systemError(error);
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void OutputFile::abandon() {
    if (fd_ < 0) return;
    failed_ = true;  // no replacement
    std::string ignored;
    close(&ignored);
}

bool OutputFile::close(std::string* why) {
    if (fd_ < 0) return true;
    const std::string name = quoteEscaped(path_);
    const bool replace = !temp_.empty() && !failed_ && (written_ || mode_ == Truncate);
    int error = 0;
    if (replace && sysFlush(fd_) != 0) error = errno;
    if (sysClose(fd_) != 0 && error == 0) error = errno;
    fd_ = -1;
    if (temp_.empty()) {
        if (error != 0)
            *why = "cannot write " + name + ": " + systemError(error);
        else if (failed_)
            *why = "cannot write " + name + ": a write to it failed, so it lacks what came after";
        return error == 0 && !failed_;
    }
    if (replace && error == 0) error = sysReplace(temp_.c_str(), path_.c_str());
    if (!replace || error != 0) sysUnlink(temp_.c_str());
    temp_.clear();
    if (error != 0) {
        *why = "cannot write " + name + ": " + systemError(error);
        return false;
    }
    if (failed_) {
        *why = "cannot write " + name + ": a write failed; the file was not replaced";
        return false;
    }
    return true;
}

}  // namespace icctools
