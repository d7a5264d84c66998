// HeciSendAndReceiveWin: one overlapped exchange on a connected HECI device
// handle. The read is posted before the write, the write is waited for before
// the read, each wait bounded by timeoutMs.
//
// Rules that every path keeps:
// - An error code is taken right after the call that set it, before any trace
//   line: a trace line is a write to standard output, which can fail and set
//   an error code of its own (a pipe whose reader has gone).
// - A message that is already there before the request is written cannot be
//   its answer (a late answer to an exchange that gave up): it is traced,
//   discarded, and the read posted again until it is under way.
// - Nothing waits without a bound, and no operation refers to memory that is
//   gone. The buffers and records that the driver is given (the receive
//   buffer, a copy of the request, the two OVERLAPPED records) live in a slot
//   of a static table, not on the stack. On a failure, an operation still
//   under way is cancelled and its completion awaited for up to kEndWaitMs.
//   Should it not complete even then (the cancel failed), the exchange
//   reports its failure as usual and leaves the slot to the operation: the
//   slot and its events are released by a later exchange, or by
//   HeciChannelClose, once the operation has completed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "capture.h"
#include "sys.h"
#include "trace.h"
#include "transport.h"

using namespace icc::sys;

namespace {

constexpr const char* kFunc = "HeciSendAndReceiveWin";
constexpr DWORD kRxBufferSize = 4096;
// Every request is written from the slot's copy, never from the caller's
// memory, which the driver could still read after a failed cancel; a longer
// one (only a direct caller can pass one) is refused before anything is
// posted.
constexpr DWORD kTxBufferSize = 4096;
// How long a cancelled operation is given to complete. A cancel that works
// completes the operation at once; this only bounds the case where it fails.
constexpr DWORD kEndWaitMs = 1000;
// Exchanges that can run at once, each on a thread of its own, plus slots
// left to operations that could not be ended.
constexpr int kSlots = 32;

using Clock = std::chrono::steady_clock;

DWORD msUntil(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
}

enum SlotState : int { kFree = 0, kBusy = 1, kLeft = 2 };

struct Slot {
    std::atomic<int> state;
    HANDLE handle;
    OVERLAPPED readOvrl;
    OVERLAPPED writeOvrl;
    bool readPending;
    bool writePending;
    uint8_t intRxBuffer[kRxBufferSize];
    uint8_t txBuffer[kTxBufferSize];
};

Slot slots[kSlots];

// Releases an event. A failed release is tried once more (the handle stays
// valid after a failure) and, should that fail too, reported at level 2: the
// exchange's outcome does not depend on it.
void releaseEvent(Calls& os, HANDLE& event) {
    if (event == nullptr) return;
    if (!os.CloseHandle(event) && !os.CloseHandle(event)) {
        DWORD error = os.GetLastError();
        icc::traceValue(kFunc, "Failed to release event", error);
    }
    event = nullptr;
}

// Ends an operation that may still be under way: cancels it and waits up to
// kEndWaitMs for it to complete. True once it has completed (or none was
// pending); false when it may still be under way.
bool endOperation(Calls& os, Slot& s, OVERLAPPED& ovl, bool& pending, DWORD* cancelError) {
    if (!pending) return true;
    // A cancel that fails with ERROR_NOT_FOUND found the operation complete
    // already; whatever it says, the event tells whether the operation ended.
    if (!os.CancelIoEx(s.handle, &ovl)) *cancelError = os.GetLastError();
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kEndWaitMs);
    // A wait that fails (rather than times out) is tried again, a few times.
    for (int attempt = 0; attempt < 3; ++attempt) {
        DWORD left = msUntil(deadline);
        DWORD result = os.WaitForSingleObject(ovl.hEvent, left);
        if (result == WAIT_OBJECT_0) {
            pending = false;
            return true;
        }
        if (result == WAIT_TIMEOUT || left == 0) break;
    }
    return false;
}

// Ends whatever is still under way and releases the events; or, when an
// operation could not be ended, leaves the slot to it.
IccLibStatus finish(Calls& os, Slot& s, IccLibStatus status) {
    DWORD cancelError = 0;
    bool writeEnded = endOperation(os, s, s.writeOvrl, s.writePending, &cancelError);
    bool readEnded = endOperation(os, s, s.readOvrl, s.readPending, &cancelError);
    if (!writeEnded || !readEnded) {
        icc::traceValue(kFunc, "Operation still under way after cancel", cancelError);
        s.state.store(kLeft, std::memory_order_release);
        return status;
    }
    releaseEvent(os, s.writeOvrl.hEvent);
    releaseEvent(os, s.readOvrl.hEvent);
    s.state.store(kFree, std::memory_order_release);
    return status;
}

// The error code of a wait that did not see its event signalled, taken right
// after the wait: a time-out sets none, so it is WAIT_TIMEOUT itself; a failed
// wait set the code that says why.
DWORD waitError(Calls& os, DWORD waited) {
    return waited == WAIT_TIMEOUT ? DWORD{WAIT_TIMEOUT} : os.GetLastError();
}

IccLibStatus fail(Calls& os, Slot& s, IccLibStatus status, const char* text, DWORD error) {
    icc::traceValue(kFunc, text, error);
    return finish(os, s, status);
}

// Whether an operation has ended, from its own record alone: the system (on
// Linux, the platform layer) sets the record's status when the operation
// ends, and no call is made on the handle, which another thread may be
// using.
bool operationEnded(const OVERLAPPED& ovl) {
    const ULONG_PTR status = __atomic_load_n(&ovl.Internal, __ATOMIC_ACQUIRE);
#if defined(_WIN32)
    return status != static_cast<ULONG_PTR>(STATUS_PENDING);
#else
    return status != lnx::kOperationPending;
#endif
}

// Frees a slot left to an operation once that operation has completed. Looks
// at nothing but the slot's own records, then releases the slot's events.
void tryReclaim(Calls& os, Slot& s) {
    int expected = kLeft;
    if (!s.state.compare_exchange_strong(expected, kBusy, std::memory_order_acquire)) return;
    if (s.writePending && operationEnded(s.writeOvrl)) s.writePending = false;
    if (s.readPending && operationEnded(s.readOvrl)) s.readPending = false;
    if (s.writePending || s.readPending) {
        s.state.store(kLeft, std::memory_order_release);
        return;
    }
    releaseEvent(os, s.writeOvrl.hEvent);
    releaseEvent(os, s.readOvrl.hEvent);
    s.state.store(kFree, std::memory_order_release);
}

Slot* takeSlot(HANDLE handle) {
    icc::reclaimExchanges();
    for (Slot& s : slots) {
        int expected = kFree;
        if (s.state.compare_exchange_strong(expected, kBusy, std::memory_order_acquire)) {
            s.handle = handle;
            s.readOvrl = OVERLAPPED{};
            s.writeOvrl = OVERLAPPED{};
            s.readPending = false;
            s.writePending = false;
            return &s;
        }
    }
    return nullptr;
}

}  // namespace

namespace icc {

void reclaimExchanges() {
    Calls& os = calls();
    for (Slot& s : slots)
        if (s.state.load(std::memory_order_acquire) == kLeft) tryReclaim(os, s);
}

int exchangesLeftUnderWay() {
    int n = 0;
    for (Slot& s : slots) n += s.state.load(std::memory_order_acquire) == kLeft ? 1 : 0;
    return n;
}

}  // namespace icc

IccLibStatus icc::HeciSendAndReceiveDevice(HANDLE handle, uint32_t timeoutMs,
                                           const uint8_t* request, uint32_t* reqSize,
                                           uint8_t* response, uint32_t* respSize,
                                           capture::Exchange& x) {
    Calls& os = calls();
    DWORD error = 0;
    DWORD bytesWritten = 0;
    DWORD bytesRead = 0;

    icc::traceDump(kFunc, true, request, *reqSize);
    capture::sent(x, request, *reqSize);

    if (*reqSize > kTxBufferSize) {
        icc::traceValue(kFunc, "Request longer than the tx buffer", *reqSize);
        return IccLibBufferTooSmall;
    }

    Slot* slot = takeSlot(handle);
    if (response != nullptr) icc::traceStep(kFunc, "Installing rx buffer");
    if (slot == nullptr) {
        // Every slot is taken: as many exchanges at once as there are slots.
        if (response != nullptr) {
            icc::traceValue(kFunc, "Failed to install rx buffer", ERROR_NOT_ENOUGH_MEMORY);
            return IccLibError;
        }
        icc::traceStep(kFunc, "Sending message");
        icc::traceValue(kFunc, "Failed to install tx buffer", ERROR_NOT_ENOUGH_MEMORY);
        return IccLibSendError;
    }
    Slot& s = *slot;

    if (response != nullptr) {
        s.readOvrl.hEvent = os.CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (s.readOvrl.hEvent == nullptr) {
            error = os.GetLastError();
            return fail(os, s, IccLibError, "Failed to install rx buffer", error);
        }
        // Stale messages are discarded for up to timeoutMs from the first
        // (checked from the second on), so that a device that floods cannot
        // hold the call.
        int discarded = 0;
        Clock::time_point deadline{};
        for (;;) {
            HANDLE event = s.readOvrl.hEvent;
            s.readOvrl = OVERLAPPED{};
            s.readOvrl.hEvent = event;
            BOOL posted = os.ReadFile(handle, s.intRxBuffer, kRxBufferSize, &bytesRead,
                                      &s.readOvrl);
            error = posted ? 0 : os.GetLastError();
            if (!posted) {
                icc::traceStep(kFunc, "ReadFile returned FALSE");
                if (error == ERROR_IO_PENDING) {
                    s.readPending = true;
                    break;
                }
                if (error != ERROR_MORE_DATA)
                    return fail(os, s, IccLibError, "Failed to install rx buffer", error);
                // A stale message longer than the buffer: the read completed
                // with the buffer's worth of it. Where the driver keeps the
                // rest, the next pass takes that as a stale message too.
                bytesRead = static_cast<DWORD>(s.readOvrl.InternalHigh);
            } else {
                icc::traceStep(kFunc, "ReadFile returned TRUE");
            }
            // Complete before the request is written: the answer to an
            // earlier request, not to this one.
            icc::traceValue(kFunc, "Discarded stale message", bytesRead);
            icc::traceDiscarded(kFunc, s.intRxBuffer, std::min(bytesRead, kRxBufferSize));
            capture::discarded(x, std::min(bytesRead, kRxBufferSize));
            if (++discarded == 1) {
                deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
            } else if (Clock::now() >= deadline) {
                return fail(os, s, IccLibError, "Failed to install rx buffer", ERROR_SEM_TIMEOUT);
            }
        }
    }

    s.writeOvrl.hEvent = os.CreateEventA(nullptr, TRUE, FALSE, nullptr);
    error = s.writeOvrl.hEvent == nullptr ? os.GetLastError() : 0;
    icc::traceStep(kFunc, "Sending message");
    if (s.writeOvrl.hEvent == nullptr)
        return fail(os, s, IccLibSendError, "Failed to install tx buffer", error);
    // The driver may read the request until the write completes, which can
    // be after the call has given up on it: it reads our copy.
    if (*reqSize > 0) std::memcpy(s.txBuffer, request, *reqSize);
    if (!os.WriteFile(handle, s.txBuffer, *reqSize, &bytesWritten, &s.writeOvrl)) {
        error = os.GetLastError();
        if (error != ERROR_IO_PENDING)
            return fail(os, s, IccLibSendError, "Failed to install tx buffer", error);
        s.writePending = true;
    }

    icc::traceStep(kFunc, "Waiting for send to complete");
    DWORD waited = os.WaitForSingleObject(s.writeOvrl.hEvent, timeoutMs);
    if (waited != WAIT_OBJECT_0) {
        error = waitError(os, waited);
        return fail(os, s, IccLibSendError, "Failed to wait for send to complete", error);
    }

    icc::traceStep(kFunc, "Getting sent results");
    // The wait saw the write complete, so this does not block.
    BOOL sent = os.GetOverlappedResult(handle, &s.writeOvrl, &bytesWritten, TRUE);
    error = sent ? 0 : os.GetLastError();
    s.writePending = false;
    if (!sent) return fail(os, s, IccLibSendError, "Failed to get send overlapped results", error);

    icc::traceValue(kFunc, "Sent bytes", bytesWritten);
    *reqSize = bytesWritten;

    if (response == nullptr) return finish(os, s, IccLibSuccess);

    bytesRead = 0;
    icc::traceStep(kFunc, "Waiting for recv to complete");
    waited = os.WaitForSingleObject(s.readOvrl.hEvent, timeoutMs);
    if (waited != WAIT_OBJECT_0) {
        error = waitError(os, waited);
        return fail(os, s, IccLibReceiveError, "Failed to wait for recv to complete", error);
    }

    icc::traceStep(kFunc, "Getting recv results");
    BOOL received = os.GetOverlappedResult(handle, &s.readOvrl, &bytesRead, TRUE);
    error = received ? 0 : os.GetLastError();
    s.readPending = false;
    // A message longer than the receive buffer: the read has completed, so
    // the channel is still in step, and the answer is too long for any
    // caller's buffer (the driver may keep the rest, which the next exchange
    // discards as a stale message).
    bool tooLong = !received && error == ERROR_MORE_DATA;
    if (!received && !tooLong)
        return fail(os, s, IccLibReceiveError, "Failed to get recv overlapped results", error);

    icc::traceValue(kFunc, tooLong ? "Received more bytes than the buffer holds" : "Received bytes",
                    bytesRead);

    // A count beyond the receive buffer is the driver's error; it is never
    // copied from.
    if (tooLong || bytesRead > *respSize || bytesRead > kRxBufferSize) {
        icc::traceAlways("HeciSendAndReceive invalid response len error\n");
        return finish(os, s, IccLibInvalidResponseSize);
    }
    std::memcpy(response, s.intRxBuffer, bytesRead);
    *respSize = bytesRead;
    icc::traceDump(kFunc, false, response, *respSize);
    capture::received(x, response, *respSize);
    return finish(os, s, IccLibSuccess);
}

extern "C" IccLibStatus ICC_CDECL HeciSendAndReceiveWin(HANDLE handle, uint32_t timeoutMs,
                                                        const uint8_t* request, uint32_t* reqSize,
                                                        uint8_t* response, uint32_t* respSize) {
    icc::capture::Exchange x;
    icc::capture::begin(x, handle, icc::capture::kChannelDevice);
    IccLibStatus st =
        icc::HeciSendAndReceiveDevice(handle, timeoutMs, request, reqSize, response, respSize, x);
    icc::capture::end(x, st);
    icc::capture::write(x, st);
    return st;
}
