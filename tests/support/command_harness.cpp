/*
 * Runs one command call against a scripted peer and gathers its status, its trace and the messages
 * the peer received. callOver starts the peer first, opens a channel to it and passes both to
 * collect, which makes the call and then sends a marker on the same channel to find where the
 * call's own messages end. The outcome and a copy of the scripted replies also go to the fuzz seed
 * writer, which does nothing unless its environment variable is set.
 */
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
// naming the command (from the code in the request it sent) and the path,
// then the answer. A code shared by two exports seeds both.
void writeFuzzSeeds(Path path, const std::vector<Reply>& replies, const CallOutcome& out) {
#if defined(_WIN32)
    (void)path, (void)replies, (void)out;
#else
    const char* dir = std::getenv("ICC_FUZZ_SEED_DIR");
    if (dir == nullptr || dir[0] == '\0' || out.sent.empty()) return;
    // Command code -> the call numbers of fuzz_commands.cpp.
    static const std::map<uint32_t, std::vector<uint8_t>> kCalls = {
        {4, {0}}, {5, {1}},  {3, {2}},  {12, {3}}, {2, {4, 5}}, {6, {6}},
        {7, {7}}, {8, {8}},  {11, {9}}, {9, {10}}, {10, {11}},  {13, {12}}};
    // The first message alone decides which command the seeds are for, even when the call sent
    // several.
    const Bytes& sent = out.sent.front();
    std::vector<uint8_t> calls = {13};  // end of POST: no ICC header
    // The command code is at offset 4. Code 2 maps to calls 4 and 5, so each answer yields two
    // seeds; a code missing from the table yields none. A message under 20 bytes, or one starting
    // with 0xFF, keeps call 13.
    if (sent.size() >= 20 && sent[0] != 0xFF) {
        auto it = kCalls.find(getU32(sent, 4));
        if (it == kCalls.end()) return;
        calls = it->second;
    }
    ::mkdir(dir, 0700);
    for (const Reply& r : replies) {
        if (r.kind != Reply::Answer) continue;
        for (uint8_t call : calls) {
            // Only bytes 0 and 1 are set; the other ten of the prefix stay zero.
            Bytes seed(12, 0);
            seed[0] = call;
            seed[1] = path == Path::Device ? 1 : 0;
            seed.insert(seed.end(), r.bytes.begin(), r.bytes.end());
            // Named by a hash of the content, so the same seed from another test overwrites its
            // file instead of adding one.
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

CallOutcome callOver(Path path, std::vector<Reply> replies, const CommandCall& call) {
    CallOutcome out;
    // Copies the replies before they are moved into the peer below. Declared after out, so it is
    // destroyed while out still exists.
    struct Seeds {
        Path path;
        std::vector<Reply> replies;
        const CallOutcome& out;
        ~Seeds() { writeFuzzSeeds(path, replies, out); }
    } seeds{path, replies, out};
    if (path == Path::Stub) {
        StubPeer peer(std::move(replies));
        HANDLE handle = INVALID_HANDLE_VALUE;
        if (HeciChannelOpenStub(&handle) != IccLibSuccess) {
            ADD_FAILURE() << "the stub channel did not open";
            return out;
        }
        out = collect(path, handle, peer, call);
        // Closes through the default table, not the seam, so a fault rule for CloseHandle neither
        // fails this close nor counts it.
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
