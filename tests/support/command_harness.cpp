#include "command_harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "sys.h"

namespace icctest {

namespace {

const Bytes kMarker = {0xC0, 0xFF, 0xEE, 0x00, 0x4D, 0x41, 0x52, 0x4B};

// Sends the marker and waits until the peer has it. False when it could not
// be sent: the peer went away, so what it logged is all it will ever log.
bool sendMarker(Path path, HANDLE handle, const Peer& peer) {
    uint32_t reqSize = static_cast<uint32_t>(kMarker.size()), respSize = 0;
    IccLibStatus st = path == Path::Stub
                          ? HeciSendAndReceive(1, handle, 2000, kMarker.data(), &reqSize, nullptr,
                                               &respSize)
                          : HeciSendAndReceiveWin(handle, 2000, kMarker.data(), &reqSize, nullptr,
                                                  &respSize);
    if (st != IccLibSuccess) return false;
    for (int i = 0; i < 5000; ++i) {
        std::vector<Bytes> r = peer.requests();
        if (!r.empty() && r.back() == kMarker) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

CallOutcome collect(Path path, HANDLE handle, const Peer& peer, const CommandCall& call) {
    CallOutcome out;
    TraceCapture trace;
    dirtyStack();
    out.status = call(path == Path::Stub ? 1 : 0, handle);
    out.trace = trace.text();
    bool marked = sendMarker(path, handle, peer);
    out.sent = peer.requests();
    if (marked && !out.sent.empty()) out.sent.pop_back();
    return out;
}

}  // namespace

const char* pathName(Path path) { return path == Path::Stub ? "stub pipe" : "device"; }

#if defined(__GNUC__)
__attribute__((noinline))
#endif
void dirtyStack() {
    volatile uint8_t area[16384];
    for (size_t i = 0; i < sizeof(area); ++i) area[i] = 0xA5;
}

CallOutcome callOver(Path path, std::vector<Reply> replies, const CommandCall& call) {
    CallOutcome out;
    if (path == Path::Stub) {
        StubPeer peer(std::move(replies));
        HANDLE handle = INVALID_HANDLE_VALUE;
        if (HeciChannelOpenStub(&handle) != IccLibSuccess) {
            ADD_FAILURE() << "the stub channel did not open";
            return out;
        }
        out = collect(path, handle, peer, call);
        icc::sys::defaultCalls().CloseHandle(handle);
    } else {
        FakeDevice device(std::move(replies));
        HANDLE handle = device.open(true);
        if (handle == INVALID_HANDLE_VALUE) {
            ADD_FAILURE() << "the fake device did not open";
            return out;
        }
        out = collect(path, handle, device, call);
        icc::sys::defaultCalls().CloseHandle(handle);
    }
    return out;
}

Bytes sized(Bytes message, size_t size, uint8_t fill) {
    message.resize(size, fill);
    return message;
}

Bytes le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

Bytes le16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes overriddenMessage(uint32_t apiVersion, uint32_t command, uint32_t bufferLength,
                        const Bytes& body) {
    Bytes m = iccMessage(command, 0, body, apiVersion);
    putU32(m, 12, bufferLength);
    return m;
}

}  // namespace icctest
