// The capture tap: every exchange of the process written, as it ends, to a
// pcapng capture (a file, a FIFO, a SOCK_SEQPACKET socket on Linux, a file or
// a named pipe on Windows), in the format of the tools' captures: one
// interface per channel, one packet per message, each led by the
// pseudo-header (docs/recording.md). Off unless ICCHECI_CAPTURE names a path
// at the first channel open, or IccSetCapture() sets one.
//
// How an exchange reaches it: the transport gathers the exchange's facts in
// an Exchange (what it sent, what it received, the stale messages it
// discarded, its status and time) next to its trace dumps, and the caller of
// the transport writes them as the exchange ends: the exchange exports
// themselves, or a command export, through its CommandCapture, so that the
// status in the capture is the one the caller gets. A write that fails or
// would block turns the tap off with one trace line; it never changes a
// call's status, its out-parameters or its last error. Nothing on the command
// path allocates: the blocks are built in one buffer of the tap's own, under
// its lock, and written in one call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "capture_blocks.h"
#include "iccheci.h"

namespace icc::capture {

// Stale messages named one by one in a request's comment; more are counted.
constexpr int kListedStale = 8;

// One exchange's facts. Only `on` is set until begin() finds the tap on.
struct Exchange {
    bool on = false;
    HANDLE handle;
    uint8_t channel;
    uint64_t startUs;  // system clock, microseconds since 1970
    std::chrono::steady_clock::time_point started;
    const uint8_t* request;
    uint32_t requestSize;
    bool answered;
    const uint8_t* response;
    uint32_t responseSize;
    uint32_t staleCount;
    uint32_t stale[kListedStale];
    uint32_t durationUs;
    IccLibStatus transportStatus;
};

// Whether the tap is on now (one load).
bool on();

// At the start of an exchange on handle (kChannelStub or kChannelDevice):
// reads ICCHECI_CAPTURE if no open has yet, and arms x if the tap is on.
void begin(Exchange& x, HANDLE handle, uint8_t channel);
// Beside the trace's dumps: the request as sent, the response as received,
// a stale message discarded before the request.
inline void sent(Exchange& x, const uint8_t* request, uint32_t size) {
    if (!x.on) return;
    x.request = request;
    x.requestSize = size;
}
inline void received(Exchange& x, const uint8_t* response, uint32_t size) {
    if (!x.on) return;
    x.answered = true;
    x.response = response;
    x.responseSize = size;
}
inline void discarded(Exchange& x, uint32_t size) {
    if (!x.on) return;
    if (x.staleCount < static_cast<uint32_t>(kListedStale)) x.stale[x.staleCount] = size;
    ++x.staleCount;
}
// As the transport returns: its status and the exchange's time.
void end(Exchange& x, IccLibStatus transportStatus);
// Writes the exchange's packets with the status its caller returns. The
// buffers that sent() and received() named must still hold their bytes.
void write(const Exchange& x, IccLibStatus status);

// A command export's capture: the transport fills its Exchange, and the
// packets are written as the command returns, with the command's status
// (done()), or the transport's when the command returned that.
class CommandCapture {
public:
    CommandCapture() = default;
    ~CommandCapture() {
        if (x_.on) write(x_, done_ ? status_ : x_.transportStatus);
    }
    CommandCapture(const CommandCapture&) = delete;
    CommandCapture& operator=(const CommandCapture&) = delete;
    Exchange& exchange() { return x_; }
    IccLibStatus done(IccLibStatus status) {
        status_ = status;
        done_ = true;
        return status;
    }

private:
    Exchange x_;
    IccLibStatus status_ = IccLibSuccess;
    bool done_ = false;
};

// The channel's life, from the opens and closes: the first open reads
// ICCHECI_CAPTURE; an open channel is named (its kind, and the firmware
// client's GUID when it is known) in its interface description; a closed one
// is forgotten, so that a new channel on the same handle value gets an
// interface of its own.
void channelOpening();
void channelOpened(HANDLE handle, uint8_t channel, const GUID* client);
void channelClosed(HANDLE handle);

// Tests: turns the tap off and lets the next open read ICCHECI_CAPTURE again.
void resetForTests();

}  // namespace icc::capture
