// Test support: byte helpers, a private runtime directory, trace capture and
// seam restoration.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "iccheci.h"
#include "sys.h"

#if defined(_WIN32)
#define ICC_WINAPI WINAPI
#else
#define ICC_WINAPI
#endif

namespace icctest {

using Bytes = std::vector<uint8_t>;

// "00 8c 0a" or "008c0a" to bytes.
Bytes hex(const std::string& text);
std::string toHex(const uint8_t* bytes, size_t count);
inline std::string toHex(const Bytes& b) { return toHex(b.data(), b.size()); }

void putU32(Bytes& b, size_t offset, uint32_t v);
uint32_t getU32(const Bytes& b, size_t offset);

// An ICC message: the 20-byte header with the given fields, then body.
Bytes iccMessage(uint32_t command, uint32_t status, const Bytes& body = {},
                 uint32_t apiVersion = IccApiVersion);

// Linux: points XDG_RUNTIME_DIR at a fresh directory of this process (made
// once per process) and returns it. Windows: returns an empty string.
std::string privateRuntimeDir();

// Collects everything the library writes to standard output while alive.
// With lastErrorAfterWrite non-zero, every write also leaves that code as the
// last error through the seam, as a write to a pipe whose reader has gone
// does on Windows (ERROR_NO_DATA, 232).
class TraceCapture {
public:
    explicit TraceCapture(uint32_t lastErrorAfterWrite = 0);
    ~TraceCapture();
    std::string text() const;
    void clear();

private:
    static void write(const char* text, size_t length);
    static void writeAndFail(const char* text, size_t length);
};

// Puts the platform seam and the trace level back when it goes out of scope.
class SeamGuard {
public:
    SeamGuard() = default;
    ~SeamGuard();
    SeamGuard(const SeamGuard&) = delete;
    SeamGuard& operator=(const SeamGuard&) = delete;
};

}  // namespace icctest
