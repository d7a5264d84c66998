// Trace output of the library: hex dumps at verbosity 1 and above, step,
// value and failure lines at verbosity 2, and a few lines at every level.
// Each line or dump is formatted into a buffer on the stack and handed out in
// one piece (a dump of more than 4096 bytes in pieces of 4096 bytes' text):
// to the host's sink if IccSetTraceSink set one, else to standard output
// through the seam's WriteOut, which flushes it at once.
#pragma once

#include <atomic>
#include <cstdint>

namespace icc {

// The library-wide trace level, 0 to 2.
extern std::atomic<uint8_t> verbosity;

inline uint8_t traceLevel() { return verbosity.load(std::memory_order_relaxed); }

// "Func: <func>() is going to send [N] bytes of request:" (or "received [N]
// bytes of response:"), a blank line, the bytes as "%02x " on one line, and a
// blank line. Printed at verbosity 1 and above.
void traceDump(const char* func, bool isRequest, const uint8_t* bytes, uint32_t count);
// "Func: <func>() discarded [N] bytes of a stale message:" and the bytes as
// traceDump prints them, for a message that was already waiting before a
// request was written. Printed at verbosity 1 and above.
void traceDiscarded(const char* func, const uint8_t* bytes, uint32_t count);
// "[func] text[func] \n" at verbosity 2.
void traceStep(const char* func, const char* text);
// "[func] text [0xVALUE]\n" at verbosity 2.
void traceValue(const char* func, const char* text, uint32_t value);
// A whole line printed at every verbosity.
void traceAlways(const char* line);

}  // namespace icc
