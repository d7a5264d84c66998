// What the fuzz targets share: the layout of an input, and a peer played
// inside the platform seam that answers the library's request with the
// input's bytes, over the stub pipe or over a device with overlapped I/O.
//
// An input is a 12-byte prefix, then the response:
//   [0]      which call (each target reads it its own way)
//   [1]      flags: kDevice, kWritePends, kSilent, kOverride, then the trace
//            level in bits 4-5 (3 counts as 2), then kStale, kSinkSwaps
//   [2..3]   u16 a, [4..5] u16 b: sizes the caller passes (0: a default)
//   [6], [7] selectors the caller passes
//   [8..11]  u32 c: a word the caller passes
//   [12..]   the response the peer sends
// All integers are little-endian. Inputs shorter than the prefix read as if
// padded with zeros.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sys.h"

namespace iccfuzz {

constexpr size_t kPrefixSize = 12;

enum Flags : uint8_t {
    kDevice = 1u << 0,     // the device path; otherwise the stub pipe
    kWritePends = 1u << 1, // device: the write completes only when waited for
    kSilent = 1u << 2,     // the peer never answers: every read times out or blocks
    kOverride = 1u << 3,   // the caller overrides the header
    kStale = 1u << 6,      // device: a copy of the response is waiting before the
                           // request is written (a stale answer, to be discarded)
    kSinkSwaps = 1u << 7,  // the trace sink replaces itself from inside its calls
};

struct Input {
    uint8_t call;
    uint8_t flags;
    uint16_t a, b;
    uint8_t sel1, sel2;
    uint32_t c;
    std::vector<uint8_t> response;

    bool device() const { return (flags & kDevice) != 0; }
    uint8_t traceLevel() const {
        uint8_t level = (flags >> 4) & 3u;
        return level > 2 ? 2 : level;
    }
    static Input parse(const uint8_t* data, size_t size);
};

// The fake peer in the seam. install() replaces the entries the exchange
// uses; every call then sees this peer.
class SeamPeer {
public:
    // Puts the fakes into the seam (once per process) and routes the trace
    // into this peer.
    static void install();
    // Starts one run: the response to give, the fill of every read buffer
    // beyond the bytes received, and whether the peer is silent.
    static void start(const Input& input, uint8_t canary);
    // What the library printed during the run.
    static const std::string& trace();
    // The requests written during the run.
    static const std::vector<std::vector<uint8_t>>& requests();
    // Events created and not closed, and operations posted and not ended.
    static int liveEvents();
    static int pendingOperations();
    // Ends the run: forgets what is left so that the next run starts clean.
    static void reset();
};

// The handle that every call passes; the fake peer accepts only this one.
HANDLE channel();

// Aborts with a message naming what was found (libFuzzer then keeps the
// input that found it).
[[noreturn]] void finding(const std::string& what);

}  // namespace iccfuzz
