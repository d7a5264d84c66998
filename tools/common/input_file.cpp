#include "input_file.h"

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
#include <cstdio>
#include <cstring>
#include <algorithm>

namespace icctools {

std::string systemError(int error) {
    return std::string(std::strerror(error)) + " (errno " + std::to_string(error) + ")";
}

namespace {

void appendEscaped(std::string& out, const std::string& text, bool quotes) {
    // Unsigned, so that %02x prints the byte 0xe9 as e9; a negative char would come out as
    // ffffffe9 and be cut by the buffer.
    for (unsigned char c : text) {
        if (quotes && (c == '\\' || c == '"')) {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            // Backslash, x, two digits and the closing NUL make five bytes.
            char cell[5];
            std::snprintf(cell, sizeof(cell), "\\x%02x", c);
            out += cell;
        }
    }
}

}  // namespace

std::string quoteEscaped(const std::string& text) {
    std::string out = "\"";
    appendEscaped(out, text, true);
    return out + "\"";
}

std::string unprintableEscaped(const std::string& text) {
    std::string out;
    appendEscaped(out, text, false);
    return out;
}

std::string shortEscaped(const std::string& text, size_t max, bool quotes) {
    std::string out;
    appendEscaped(out, text.substr(0, max), quotes);
    return text.size() > max ? out + "..." : out;
}

std::string jsonParseError(const std::exception& e) {
    std::string text = e.what();
    if (!text.empty() && text[0] == '[') {
        size_t end = text.find("] ");
        if (end != std::string::npos) text = text.substr(end + 2);
    }
    // Each line is parsed alone: its position within the line is the column.
    const std::string within = "at line 1, column ";
    size_t at = text.find(within);
    if (at != std::string::npos) text.replace(at, within.size(), "at column ");
    return shortEscaped(text, 120, false);
}

namespace {

#if defined(_WIN32)
int sysRead(int fd, uint8_t* p, size_t n) {
    return ::_read(fd, p, static_cast<unsigned>(n > 0x40000000u ? 0x40000000u : n));
}
int sysClose(int fd) { return ::_close(fd); }
bool sysRewind(int fd) { return ::_lseeki64(fd, 0, SEEK_SET) == 0; }
#else
ssize_t sysRead(int fd, uint8_t* p, size_t n) { return ::read(fd, p, n); }
int sysClose(int fd) { return ::close(fd); }
bool sysRewind(int fd) { return ::lseek(fd, 0, SEEK_SET) == 0; }
#endif

// Opens path to be read: a regular file only. The descriptor, or -1 with why.
int openRegular(const std::string& path, const std::string& name, uint64_t* size,
                std::string* why) {
#if defined(_WIN32)
    int fd = ::_open(path.c_str(), _O_RDONLY | _O_BINARY);
#else
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
#endif
    if (fd < 0) {
        int error = errno;
        *why = "cannot open " + name + ": " + systemError(error);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int error = errno;
        *why = "cannot read " + name + ": " + systemError(error);
    } else if ((st.st_mode & S_IFMT) == S_IFDIR) {
        *why = name + " is a directory, not a regular file";
    } else if ((st.st_mode & S_IFMT) != S_IFREG) {
        *why = name + " is not a regular file";
    } else {
        *size = static_cast<uint64_t>(st.st_size);
        return fd;
    }
    sysClose(fd);
    return -1;
}

// Reads up to n bytes, again after EINTR; false with why on an error.
bool readSome(int fd, const std::string& name, uint8_t* p, size_t n, size_t* got,
              std::string* why) {
    for (;;) {
        auto r = sysRead(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            int error = errno;
            *why = "cannot read " + name + ": " + systemError(error);
            return false;
        }
        *got = static_cast<size_t>(r);
        return true;
    }
}

}  // namespace

bool readInputFile(const std::string& path, size_t maxBytes, std::vector<uint8_t>* bytes,
                   std::string* why) {
    const std::string name = quoteEscaped(path);
    uint64_t size = 0;
    int fd = openRegular(path, name, &size, why);
    if (fd < 0) return false;
    bool ok = true;
    if (size > maxBytes) {
        *why = name + " holds " + std::to_string(size) + " bytes, more than the " +
               std::to_string(maxBytes) + " it may";
        ok = false;
    }
    std::vector<uint8_t> data;
    // What the file says it holds, and then as it comes: a file that grows,
    // or one whose size the system does not report (some /proc files), is
    // read up to one byte past the limit, and no further.
    constexpr size_t kPiece = 64u << 10;
    if (ok) data.reserve(static_cast<size_t>(size) + 1);
    while (ok && data.size() <= maxBytes) {
        size_t room = maxBytes + 1 - data.size();
        if (room > kPiece) room = kPiece;
        const size_t used = data.size();
        data.resize(used + room);
        size_t got = 0;
        ok = readSome(fd, name, data.data() + used, room, &got, why);
        data.resize(used + (ok ? got : 0));
        if (ok && got == 0) break;
    }
    if (ok && data.size() > maxBytes) {
        *why = name + " holds more than the " + std::to_string(maxBytes) + " bytes it may";
        ok = false;
    }
    if (ok) {
        data.shrink_to_fit();
        *bytes = std::move(data);
    }
    sysClose(fd);
    return ok;
}

bool InputStream::open(const std::string& path, std::string* why) {
    close();
    at_ = end_ = 0;
    name_ = quoteEscaped(path);
    uint64_t size = 0;
    fd_ = openRegular(path, name_, &size, why);
    return fd_ >= 0;
}

void InputStream::close() {
    if (fd_ >= 0) sysClose(fd_);
    fd_ = -1;
}

bool InputStream::read(uint8_t* p, size_t size, size_t* got, std::string* why) {
    *got = 0;
    if (fd_ < 0) {
        *why = "cannot read " + name_ + ": it is not open";
        return false;
    }
    constexpr size_t kAhead = 64u << 10;
    if (at_ == end_) {
        // A large read goes straight to the caller's buffer.
        if (size >= kAhead) return readSome(fd_, name_, p, size, got, why);
        buf_.resize(kAhead);
        at_ = end_ = 0;
        size_t n = 0;
        if (!readSome(fd_, name_, buf_.data(), buf_.size(), &n, why)) return false;
        end_ = n;
    }
    const size_t n = size < end_ - at_ ? size : end_ - at_;
    if (n > 0) std::memcpy(p, buf_.data() + at_, n);
    at_ += n;
    *got = n;
    return true;
}

bool InputStream::rewind(std::string* why) {
    if (fd_ < 0) {
        *why = "cannot read " + name_ + ": it is not open";
        return false;
    }
    at_ = end_ = 0;
    if (sysRewind(fd_)) return true;
    int error = errno;
    *why = "cannot read " + name_ + " again from its start: " + systemError(error);
    return false;
}

bool LineReader::fill(std::string* why) {
    // Keep what is not yet returned at the front, then read after it.
    if (at_ > 0) {
        std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(at_),
                  buf_.begin() + static_cast<std::ptrdiff_t>(end_), buf_.begin());
        end_ -= at_;
        at_ = 0;
    }
    constexpr size_t kPiece = 64u << 10;
    if (buf_.size() < end_ + kPiece) buf_.resize(end_ + kPiece);
    size_t got = 0;
    if (!in_.read(buf_.data() + end_, kPiece, &got, why)) return false;
    end_ += got;
    eof_ = got == 0;
    return true;
}

LineReader::Next LineReader::next(std::string* line, std::string* why) {
    size_t scanned = at_;
    for (;;) {
        const uint8_t* begin = buf_.data() + scanned;
        const void* nl = scanned < end_ ? std::memchr(begin, '\n', end_ - scanned) : nullptr;
        size_t stop = nl != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(nl) -
                                                          buf_.data())
                                    : end_;
        if (stop - at_ > maxLine_) {
            *why = "line " + std::to_string(number_ + 1) + " is longer than " +
                   std::to_string(maxLine_) + " bytes";
            return Error;
        }
        if (nl != nullptr || (eof_ && at_ < end_)) {
            line->assign(reinterpret_cast<const char*>(buf_.data() + at_), stop - at_);
            if (!line->empty() && line->back() == '\r') line->pop_back();
            at_ = nl != nullptr ? stop + 1 : end_;
            ++number_;
            return Line;
        }
        if (eof_) return End;
        const size_t seen = end_ - at_;
        if (!fill(why)) return Error;
        scanned = at_ + seen;
    }
}

bool LineReader::rewind(std::string* why) {
    at_ = end_ = 0;
    eof_ = false;
    number_ = 0;
    return in_.rewind(why);
}

}  // namespace icctools
