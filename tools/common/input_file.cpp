/*
 * Reads a regular file into memory within a size limit, and makes text fit for one-line messages.
 * readInputFile opens first and checks type and size on the open descriptor, so the file checked
 * is the file read. Once the file is open, success and failure meet at one close, and *bytes
 * changes only on success.
 */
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

bool readInputFile(const std::string& path, size_t maxBytes, std::vector<uint8_t>* bytes,
                   std::string* why) {
    const std::string name = quoteEscaped(path);
#if defined(_WIN32)
    int fd = ::_open(path.c_str(), _O_RDONLY | _O_BINARY);
#else
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
#endif
    if (fd < 0) {
        // errno is saved before the message is put together, as building strings may change it.
        int error = errno;
        *why = "cannot open " + name + ": " + systemError(error);
        return false;
    }
    struct stat st {};
    bool ok = false;
    if (::fstat(fd, &st) != 0) {
        int error = errno;
        *why = "cannot read " + name + ": " + systemError(error);
    } else if ((st.st_mode & S_IFMT) == S_IFDIR) {
        *why = name + " is a directory, not a regular file";
    } else if ((st.st_mode & S_IFMT) != S_IFREG) {
        *why = name + " is not a regular file";
    } else if (static_cast<uint64_t>(st.st_size) > maxBytes) {
        *why = name + " holds " + std::to_string(st.st_size) + " bytes, more than the " +
               std::to_string(maxBytes) + " it may";
    } else {
        // Read at most one byte past the limit: a file that grows, or one whose
        // size the system does not report (some /proc files), is still bounded.
        std::vector<uint8_t> data(maxBytes + 1);
        size_t used = 0;
        ok = true;
        // One read may return less than asked, so the loop goes on until the end of the file or a
        // full buffer. With maxBytes 10 the buffer holds 11 bytes, and filling it means that the
        // file is too large.
        while (used < data.size()) {
#if defined(_WIN32)
            int n = ::_read(fd, data.data() + used, static_cast<unsigned>(data.size() - used));
#else
            ssize_t n = ::read(fd, data.data() + used, data.size() - used);
#endif
            // A signal interrupted the read before it moved any data, so nothing is lost by asking
            // again.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                int error = errno;
                *why = "cannot read " + name + ": " + systemError(error);
                ok = false;
                break;
            }
            if (n == 0) break;
            used += static_cast<size_t>(n);
        }
        if (ok && used > maxBytes) {
            *why = name + " holds more than the " + std::to_string(maxBytes) + " bytes it may";
            ok = false;
        }
        if (ok) {
            data.resize(used);
            *bytes = std::move(data);
        }
    }
#if defined(_WIN32)
    ::_close(fd);
#else
    ::close(fd);
#endif
    return ok;
}

}  // namespace icctools
