#include "fuzz_seam.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace iccfuzz {
namespace {

using namespace icc::sys;

// The value the fake keeps in an OVERLAPPED's Internal while it is pending.
constexpr ULONG_PTR kPendingMark = 0x103;
constexpr int kSlots = 8;

struct FakeEvent {
    bool used;
    bool signaled;
};

struct FakeOp {
    bool active;
    bool isRead;
    OVERLAPPED* ovl;
    uint8_t* buffer;
    DWORD capacity;
    DWORD length;
};

struct State {
    Input input;
    uint8_t canary = 0;
    bool written = false;      // a request has been written
    bool answered = false;     // the response has been handed over
    bool staleGiven = false;   // the stale copy has been handed over
    int sinkCalls = 0;         // calls of the sink in this run
    std::vector<uint8_t> rest; // stub pipe: what is left of a message read in part
    std::vector<std::vector<uint8_t>> requests;
    std::string trace;
    FakeEvent events[kSlots];
    FakeOp ops[kSlots];
} state;

uint8_t channelMark;

void setError(DWORD code) { defaultCalls().SetLastError(code); }

BOOL failWith(DWORD code) {
    setError(code);
    return FALSE;
}

FakeEvent* eventOf(HANDLE h) {
    for (auto& e : state.events)
        if (h == static_cast<HANDLE>(&e)) return e.used ? &e : nullptr;
    return nullptr;
}

void signal(HANDLE h) {
    if (FakeEvent* e = eventOf(h)) e->signaled = true;
}

// Fills a read buffer with the canary, then the message as far as it fits.
// The bytes copied, and whether the message was longer than the buffer.
DWORD deliver(const std::vector<uint8_t>& message, uint8_t* buffer, DWORD capacity, bool* more) {
    std::memset(buffer, state.canary, capacity);
    DWORD n = static_cast<DWORD>(std::min<size_t>(message.size(), capacity));
    if (n > 0) std::memcpy(buffer, message.data(), n);
    *more = message.size() > capacity;
    return n;
}

// Completes an operation if the peer can: a write always, a read once a
// request is written, with the response, and only once.
bool tryComplete(FakeOp& op) {
    if (!op.active) return true;
    if (op.isRead) {
        if (!state.written && !state.staleGiven && (state.input.flags & kStale)) {
            // Waiting before the request was written: a stale answer.
            state.staleGiven = true;
            bool more = false;
            DWORD n = deliver(state.input.response, op.buffer, op.capacity, &more);
            op.ovl->Internal = more ? ERROR_MORE_DATA : ERROR_SUCCESS;
            op.ovl->InternalHigh = n;
            op.active = false;
            signal(op.ovl->hEvent);
            return true;
        }
        if (!state.written || state.answered || (state.input.flags & kSilent)) return false;
        state.answered = true;
        bool more = false;
        DWORD n = deliver(state.input.response, op.buffer, op.capacity, &more);
        op.ovl->Internal = more ? ERROR_MORE_DATA : ERROR_SUCCESS;
        op.ovl->InternalHigh = n;
    } else {
        op.ovl->Internal = ERROR_SUCCESS;
        op.ovl->InternalHigh = op.length;
    }
    op.active = false;
    signal(op.ovl->hEvent);
    return true;
}

FakeOp* opOf(OVERLAPPED* ovl) {
    for (auto& op : state.ops)
        if (op.active && op.ovl == ovl) return &op;
    return nullptr;
}

FakeOp* postOp(bool isRead, OVERLAPPED* ovl, uint8_t* buffer, DWORD capacity, DWORD length) {
    for (auto& op : state.ops) {
        if (!op.active) {
            op = FakeOp{true, isRead, ovl, buffer, capacity, length};
            ovl->Internal = kPendingMark;
            ovl->InternalHigh = 0;
            if (FakeEvent* e = eventOf(ovl->hEvent)) e->signaled = false;
            return &op;
        }
    }
    finding("more operations posted at once than the exchange ever needs");
}

HANDLE fakeCreateEvent(LPSECURITY_ATTRIBUTES, BOOL, BOOL initial, LPCSTR) {
    for (auto& e : state.events) {
        if (!e.used) {
            e = FakeEvent{true, initial != FALSE};
            return static_cast<HANDLE>(&e);
        }
    }
    setError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}

BOOL fakeClose(HANDLE h) {
    if (FakeEvent* e = eventOf(h)) {
        for (auto& op : state.ops)
            if (op.active && op.ovl->hEvent == h)
                finding("an event closed while the operation that signals it is pending");
        e->used = false;
        return TRUE;
    }
    return failWith(ERROR_INVALID_HANDLE);
}

BOOL fakeWrite(HANDLE h, LPCVOID buffer, DWORD size, LPDWORD written,
                          LPOVERLAPPED ovl) {
    if (h != channel()) return failWith(ERROR_INVALID_HANDLE);
    const auto* p = static_cast<const uint8_t*>(buffer);
    state.requests.emplace_back(p, p + size);
    state.written = true;
    if (ovl != nullptr && state.input.device()) {
        FakeOp* op = postOp(false, ovl, nullptr, 0, size);
        if (state.input.flags & kWritePends) return failWith(ERROR_IO_PENDING);
        tryComplete(*op);
    }
    if (written) *written = size;
    return TRUE;
}

BOOL fakeRead(HANDLE h, LPVOID buffer, DWORD capacity, LPDWORD read,
                         LPOVERLAPPED ovl) {
    if (h != channel()) return failWith(ERROR_INVALID_HANDLE);
    auto* out = static_cast<uint8_t*>(buffer);
    if (ovl != nullptr && state.input.device()) {
        // A read is posted before its request is written; it completes when
        // waited for.
        FakeOp* op = postOp(true, ovl, out, capacity, 0);
        if (tryComplete(*op)) {
            if (read) *read = static_cast<DWORD>(ovl->InternalHigh);
            return ovl->Internal == ERROR_SUCCESS ? TRUE : failWith(static_cast<DWORD>(ovl->Internal));
        }
        return failWith(ERROR_IO_PENDING);
    }
    // The stub pipe, read in message mode. A silent peer hangs up instead, so
    // that a blocking read ends.
    if (read) *read = 0;
    std::vector<uint8_t> message;
    if (!state.rest.empty()) {
        message.swap(state.rest);
    } else {
        if (!state.written || state.answered || (state.input.flags & kSilent))
            return failWith(ERROR_BROKEN_PIPE);
        state.answered = true;
        message = state.input.response;
    }
    bool more = false;
    DWORD n = deliver(message, out, capacity, &more);
    if (read) *read = n;
    if (more) {
        state.rest.assign(message.begin() + n, message.end());
        return failWith(ERROR_MORE_DATA);
    }
    return TRUE;
}

DWORD fakeWait(HANDLE h, DWORD) {
    FakeEvent* e = eventOf(h);
    if (e == nullptr) {
        setError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    if (!e->signaled) {
        for (auto& op : state.ops)
            if (op.active && op.ovl->hEvent == h) tryComplete(op);
    }
    // The wait takes no time: a peer that does not answer has already let
    // the whole limit pass.
    return e->signaled ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

BOOL fakeResult(HANDLE h, LPOVERLAPPED ovl, LPDWORD transferred, BOOL wait) {
    if (h != channel() || ovl == nullptr) return failWith(ERROR_INVALID_HANDLE);
    if (FakeOp* op = opOf(ovl)) {
        if (!wait) return failWith(ERROR_IO_INCOMPLETE);
        if (!tryComplete(*op)) finding("GetOverlappedResult waits for an operation that never ends");
    }
    if (transferred) *transferred = static_cast<DWORD>(ovl->InternalHigh);
    if (ovl->Internal == kPendingMark) return failWith(ERROR_IO_INCOMPLETE);
    if (ovl->Internal != ERROR_SUCCESS) return failWith(static_cast<DWORD>(ovl->Internal));
    return TRUE;
}

BOOL fakeCancel(HANDLE h, LPOVERLAPPED ovl) {
    if (h != channel()) return failWith(ERROR_INVALID_HANDLE);
    bool any = false;
    for (auto& op : state.ops) {
        if (op.active && (ovl == nullptr || op.ovl == ovl)) {
            op.ovl->Internal = ERROR_OPERATION_ABORTED;
            op.ovl->InternalHigh = 0;
            op.active = false;
            signal(op.ovl->hEvent);
            any = true;
        }
    }
    return any ? TRUE : failWith(ERROR_NOT_FOUND);
}

void ICC_CDECL otherSink(void*, const char* text, uint32_t length);

// With kSinkSwaps, each of the two sinks replaces the sink with the other
// from inside its call, every other call: the trace path meets, again and
// again, a sink replaced while its own call is under way.
void ICC_CDECL sink(void*, const char* text, uint32_t length) {
    state.trace.append(text, length);
    if ((state.input.flags & kSinkSwaps) && state.sinkCalls++ % 2 == 0 &&
        IccSetTraceSink(otherSink, nullptr) != IccLibSuccess)
        finding("a sink could not replace itself from inside its call");
}

void ICC_CDECL otherSink(void*, const char* text, uint32_t length) {
    state.trace.append(text, length);
    if (state.sinkCalls++ % 2 == 0 && IccSetTraceSink(sink, nullptr) != IccLibSuccess)
        finding("a sink could not replace itself from inside its call");
}

void writeOut(const char* text, size_t length) { state.trace.append(text, length); }

}  // namespace

Input Input::parse(const uint8_t* data, size_t size) {
    uint8_t prefix[kPrefixSize] = {};
    std::memcpy(prefix, data, std::min(size, kPrefixSize));
    Input in{};
    in.call = prefix[0];
    in.flags = prefix[1];
    in.a = static_cast<uint16_t>(prefix[2] | prefix[3] << 8);
    in.b = static_cast<uint16_t>(prefix[4] | prefix[5] << 8);
    in.sel1 = prefix[6];
    in.sel2 = prefix[7];
    in.c = static_cast<uint32_t>(prefix[8]) | static_cast<uint32_t>(prefix[9]) << 8 |
           static_cast<uint32_t>(prefix[10]) << 16 | static_cast<uint32_t>(prefix[11]) << 24;
    if (size > kPrefixSize) in.response.assign(data + kPrefixSize, data + size);
    return in;
}

void SeamPeer::install() {
    static bool done = false;
    if (done) return;
    done = true;
    Calls& os = calls();
    os.CreateEventA = fakeCreateEvent;
    os.CloseHandle = fakeClose;
    os.ReadFile = fakeRead;
    os.WriteFile = fakeWrite;
    os.WaitForSingleObject = fakeWait;
    os.GetOverlappedResult = fakeResult;
    os.CancelIoEx = fakeCancel;
    os.WriteOut = writeOut;
    IccSetTraceSink(sink, nullptr);
}

void SeamPeer::start(const Input& input, uint8_t canary) {
    reset();
    state.input = input;
    state.canary = canary;
    IccSetTraceSink(sink, nullptr);
    IccSetVerboseLevel(input.traceLevel());
}

const std::string& SeamPeer::trace() { return state.trace; }

const std::vector<std::vector<uint8_t>>& SeamPeer::requests() { return state.requests; }

int SeamPeer::liveEvents() {
    int n = 0;
    for (auto& e : state.events) n += e.used ? 1 : 0;
    return n;
}

int SeamPeer::pendingOperations() {
    int n = 0;
    for (auto& op : state.ops) n += op.active ? 1 : 0;
    return n;
}

void SeamPeer::reset() {
    state.written = state.answered = state.staleGiven = false;
    state.sinkCalls = 0;
    state.rest.clear();
    state.requests.clear();
    state.trace.clear();
    for (auto& e : state.events) e = FakeEvent{};
    for (auto& op : state.ops) op = FakeOp{};
}

HANDLE channel() { return static_cast<HANDLE>(&channelMark); }

void finding(const std::string& what) {
    std::fprintf(stderr, "fuzz finding: %s\n", what.c_str());
    std::abort();
}

}  // namespace iccfuzz
