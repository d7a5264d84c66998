/*
 * Builds and prints byte buffers for tests, gives the process one private runtime directory and
 * collects the library's output in a string. That string is shared by the whole process, because
 * the static write functions have no object to store into, so a new TraceCapture clears what an
 * earlier one gathered. On destruction TraceCapture puts back only the default WriteOut, while
 * SeamGuard resets all calls and the trace level.
 */
#include "support.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace icctest {

Bytes hex(const std::string& text) {
    Bytes out;
    // Holds the first digit of a pair, or -1 between pairs. Other characters are skipped even
    // inside a pair: "8 c" gives 0x8c.
    int nibble = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (nibble < 0) {
            nibble = v;
        } else {
            out.push_back(static_cast<uint8_t>(nibble << 4 | v));
            nibble = -1;
        }
    }
    if (nibble >= 0) throw std::invalid_argument("odd number of hex digits");
    return out;
}

std::string toHex(const uint8_t* bytes, size_t count) {
    std::string s;
    // Two digits, a space and the terminating zero.
    char cell[4];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(cell, sizeof(cell), "%02x ", bytes[i]);
        s += cell;
    }
    return s;
}

void putU32(Bytes& b, size_t offset, uint32_t v) {
    // Grows the buffer when needed, with zeros in any gap.
    if (b.size() < offset + 4) b.resize(offset + 4);
    for (int i = 0; i < 4; ++i) b[offset + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t getU32(const Bytes& b, size_t offset) {
    uint32_t v = 0;
    // Starts from the highest byte; at() throws std::out_of_range if fewer than four remain.
    for (int i = 3; i >= 0; --i) v = v << 8 | b.at(offset + i);
    return v;
}

Bytes iccMessage(uint32_t command, uint32_t status, const Bytes& body, uint32_t apiVersion) {
    // Bytes 16 to 19 stay zero, and the length field counts the body without the header.
    Bytes m(20, 0);
    putU32(m, 0, apiVersion);
    putU32(m, 4, command);
    putU32(m, 8, status);
    putU32(m, 12, static_cast<uint32_t>(body.size()));
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

std::string privateRuntimeDir() {
#if defined(_WIN32)
    return {};
#else
    // The static initialiser runs once, so later calls return the same path and leave the
    // environment alone.
    static std::string dir = [] {
        char templ[] = "/tmp/iccheci-test-XXXXXX";
        if (::mkdtemp(templ) == nullptr) throw std::runtime_error("mkdtemp failed");
        ::setenv("XDG_RUNTIME_DIR", templ, 1);
        return std::string(templ);
    }();
    return dir;
#endif
}

namespace {
std::mutex captureLock;
std::string captured;
uint32_t errorAfterWrite = 0;
}  // namespace

TraceCapture::TraceCapture(uint32_t lastErrorAfterWrite) {
    std::lock_guard<std::mutex> lock(captureLock);
    captured.clear();
    // Stored before the hook is installed, so the first captured write already uses it.
    errorAfterWrite = lastErrorAfterWrite;
    icc::sys::calls().WriteOut =
        lastErrorAfterWrite != 0 ? &TraceCapture::writeAndFail : &TraceCapture::write;
}

TraceCapture::~TraceCapture() { icc::sys::calls().WriteOut = icc::sys::defaultCalls().WriteOut; }

void TraceCapture::write(const char* text, size_t length) {
    std::lock_guard<std::mutex> lock(captureLock);
    captured.append(text, length);
}

void TraceCapture::writeAndFail(const char* text, size_t length) {
    write(text, length);
    icc::sys::calls().SetLastError(errorAfterWrite);
}

std::string TraceCapture::text() const {
    std::lock_guard<std::mutex> lock(captureLock);
    return captured;
}

void TraceCapture::clear() {
    std::lock_guard<std::mutex> lock(captureLock);
    captured.clear();
}

SeamGuard::~SeamGuard() {
    icc::sys::resetCalls();
    IccSetVerboseLevel(0);
}

}  // namespace icctest
