#include "command_harness.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "sys.h"

namespace icctest {

namespace {

// Compared whole with the last message the peer logged, so a command under test must not send
// these same eight bytes.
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
    // A successful send does not show that the peer has logged the message yet, so this polls, up
    // to 5000 times with a 1 ms sleep between tries.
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
    // Read before the marker goes out, so that the marker's own trace lines stay out of the
    // result.
    out.trace = trace.text();
    bool marked = sendMarker(path, handle, peer);
    out.sent = peer.requests();
    // Only a marker seen at the end of the log is removed; without one, the last entry belongs to
    // the call.
    if (marked && !out.sent.empty()) out.sent.pop_back();
    return out;
}

// With ICC_FUZZ_SEED_DIR set, every answer a command test scripts becomes a
// seed of the fuzz targets: the 12-byte prefix of tests/fuzz/fuzz_seam.h
// naming the call of fuzz_commands.cpp (from the request it sent) and the
// path, with the arguments the test passed as that call takes them (read
// back from the request, the capacity as the test gave it), then the
// answer. A seed of a call that takes a capacity is also written with the
// capacity left to the target's own choices.
void writeFuzzSeeds(Path path, const std::vector<Reply>& replies, const CallOutcome& out,
                    uint32_t capacity) {
#if defined(_WIN32)
    (void)path, (void)replies, (void)out, (void)capacity;
#else
    const char* dir = std::getenv("ICC_FUZZ_SEED_DIR");
    if (dir == nullptr || dir[0] == '\0' || out.sent.empty()) return;
    const Bytes& q = out.sent.front();
    // Command code -> the call number of fuzz_commands.cpp (the lock list
    // by its action).
    static const std::map<uint32_t, uint8_t> kCalls = {
        {4, 0}, {5, 1}, {3, 2}, {12, 3}, {6, 6}, {7, 7},
        {8, 8}, {11, 9}, {9, 10}, {10, 11}, {13, 12}};
    Bytes prefix(12, 0);
    auto put16 = [&](size_t at, uint32_t v) {
        prefix[at] = static_cast<uint8_t>(v);
        prefix[at + 1] = static_cast<uint8_t>(v >> 8);
    };
    auto put32 = [&](size_t at, uint32_t v) {
        put16(at, v);
        put16(at + 2, v >> 16);
    };
    auto word = [&](size_t at) { return q.size() >= at + 4 ? getU32(q, at) : 0u; };
    auto byte = [&](size_t at) { return q.size() > at ? q[at] : static_cast<uint8_t>(0); };
    // The block a request carries at offset 24: its length in b, its
    // leading word's other bits in c.
    auto blockArgs = [&] {
        put16(4, word(24) & 0x7FFu);
        put32(8, word(24) & ~0x7FFu);
    };
    uint8_t call = 13;  // end of POST: no ICC header
    bool takesCapacity = false;
    if (q.size() >= 20 && q[0] != 0xFF) {
        const uint32_t code = getU32(q, 4);
        if (code == 2) {
            call = byte(20) == 1 ? 4 : 5;
        } else {
            auto it = kCalls.find(code);
            if (it == kCalls.end()) return;
            call = it->second;
        }
        switch (call) {
            case 1: case 3: prefix[7] = byte(20); break;  // profile, query byte
            case 2:                                        // the two words, the flags
                put32(8, word(20));
                put32(2, word(24));
                prefix[7] = byte(28);
                break;
            case 5:  // count, flags, the head word's high bits
                put16(2, word(24) & 0xFFFFu);
                prefix[7] = byte(21);
                put32(8, word(24) & 0xFFFF0000u);
                break;
            case 7: case 8:  // the selectors
                prefix[6] = byte(20);
                prefix[7] = byte(21);
                takesCapacity = call == 8;
                break;
            case 9: blockArgs(); break;
            case 10:  // read option, the block
                prefix[7] = byte(20);
                blockArgs();
                takesCapacity = true;
                break;
            case 11:  // no-response byte, the block
                prefix[7] = byte(22);
                blockArgs();
                break;
            default: break;
        }
    }
    prefix[0] = call;
    prefix[1] = path == Path::Device ? 1 : 0;
    std::vector<Bytes> prefixes;
    if (takesCapacity && capacity != 0) {
        Bytes given = prefix;
        given[2] = static_cast<uint8_t>(capacity > 0xFFFFu ? 0xFFFFu : capacity);
        given[3] = static_cast<uint8_t>((capacity > 0xFFFFu ? 0xFFFFu : capacity) >> 8);
        prefixes.push_back(given);
    }
    prefixes.push_back(prefix);
    ::mkdir(dir, 0700);
    for (const Reply& r : replies) {
        if (r.kind != Reply::Answer) continue;
        for (const Bytes& p : prefixes) {
            Bytes seed = p;
            seed.insert(seed.end(), r.bytes.begin(), r.bytes.end());
            const std::string name = std::string(dir) + "/seed-" +
                                     std::to_string(std::hash<std::string>()(
                                         std::string(seed.begin(), seed.end())));
            if (FILE* f = std::fopen(name.c_str(), "wb")) {
                std::fwrite(seed.data(), 1, seed.size(), f);
                std::fclose(f);
            }
        }
    }
#endif
}

}  // namespace

const char* pathName(Path path) { return path == Path::Stub ? "stub pipe" : "device"; }

#if defined(__GNUC__)
// Inlined, the array would sit in the caller's own frame, not in the stack that the next call is
// going to use.
__attribute__((noinline))
#endif
void dirtyStack() {
    // Volatile keeps the compiler from dropping stores that nothing reads.
    volatile uint8_t area[16384];
    for (size_t i = 0; i < sizeof(area); ++i) area[i] = 0xA5;
}

CallOutcome callOver(Path path, std::vector<Reply> replies, const CommandCall& call,
                     uint32_t capacity) {
    CallOutcome out;
    struct Seeds {
        Path path;
        std::vector<Reply> replies;
        const CallOutcome& out;
        uint32_t capacity;
        ~Seeds() { writeFuzzSeeds(path, replies, out, capacity); }
    } seeds{path, replies, out, capacity};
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

// Lowest byte first: 0x12345 becomes 45 23 01 00.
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
    // Overwrites the length field after the message is built, so it may disagree with the real
    // size of the body.
    putU32(m, 12, bufferLength);
    return m;
}

}  // namespace icctest
