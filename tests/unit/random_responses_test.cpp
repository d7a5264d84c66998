// Every command against many random responses, long and short, with claimed
// lengths that fit and lengths that lie. Each response is answered twice:
// once with the rest of the command's response buffer filled with 0x00 and
// once with 0xFF. What the command reports must not depend on that fill, so
// a read past the bytes received shows up as a difference; under the
// sanitizers any read or write outside a buffer shows up as a crash.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>

#include "support.h"

using namespace icctest;
using namespace icc::sys;

namespace {

// One generator feeds the responses and the capacities some commands draw, so reseeding it replays
// a whole call.
std::mt19937 rng;
// The byte fakeRead puts in the read buffer beyond the message; it is the only thing meant to
// differ between the two runs of a seed.
uint8_t fill = 0;
// Kept by fakeWrite so that randomResponse can echo the command code and tell whether the request
// had a full header.
Bytes lastRequest;
Bytes pendingRest;  // what is left of a response longer than the read

// Gives 0 to below - 1; below must not be 0, as it is the divisor.
uint32_t pick(uint32_t below) { return static_cast<uint32_t>(rng() % below); }

// A field that does not fit entirely is skipped, so callers need not check the random length
// first.
void setU32(Bytes& b, size_t off, uint32_t v) {
    if (b.size() >= off + 4) putU32(b, off, v);
}

// A response to the request just written: mostly plausible, often not.
Bytes randomResponse() {
    static const uint32_t kCommonSizes[] = {8, 20, 24, 28, 32, 36, 56, 84, 252};
    uint32_t length;
    // Lengths are 0 to 31, 2040 to 2051 (both sides of 2048), a listed size, or, in two draws of
    // five, 0 to 2099.
    switch (pick(5)) {
        case 0: length = pick(32); break;
        case 1: length = 2040 + pick(12); break;
        case 2: length = kCommonSizes[pick(9)]; break;
        default: length = pick(2100); break;
    }
    Bytes r(length);
    for (auto& b : r) b = static_cast<uint8_t>(rng());
    const bool header = lastRequest.size() >= 20;
    // Four times in five the command code is copied back; otherwise the random bytes stay and the
    // echo check normally refuses the response.
    if (header && pick(5) != 0) setU32(r, 4, getU32(lastRequest, 4));  // echo
    if (pick(3) != 0) setU32(r, 8, 0);                                   // firmware status 0
    if (pick(2) == 0) {
        // A length field that agrees with the bytes sent, for whichever
        // layout this command has: a block at 20 or 24, or a lock list.
        uint32_t off = pick(2) == 0 ? 20 : 24;
        // The low 11 bits hold the byte count from off to the end and the upper bits stay random.
        // With length 56 and off 20 the low bits are 36.
        if (length >= off + 4) setU32(r, off, (length - off) | (rng() & ~0x7FFu));
        // Offset 24 then holds a count of four-byte entries instead: length 36 gives 2. This
        // replaces a length just written there when off was 24.
        if (pick(3) == 0 && length >= 28) setU32(r, 24, (length - 28) / 4);
    }
    if (!header && r.size() >= 2 && pick(4) != 0) r[1] = 0x8C;  // end-of-post answer
    return r;
}

BOOL ICC_WINAPI fakeWrite(HANDLE, LPCVOID buffer, DWORD size, LPDWORD written, LPOVERLAPPED) {
    const auto* p = static_cast<const uint8_t*>(buffer);
    // The request is copied because the buffer belongs to the caller and the response is made only
    // at the next read.
    lastRequest.assign(p, p + size);
    *written = size;
    return TRUE;
}

BOOL ICC_WINAPI fakeRead(HANDLE, LPVOID buffer, DWORD capacity, LPDWORD read, LPOVERLAPPED) {
    auto* out = static_cast<uint8_t*>(buffer);
    // The rest of a long message comes before any new response, so a caller that reads on after
    // ERROR_MORE_DATA gets the same message continued.
    Bytes message = pendingRest.empty() ? randomResponse() : pendingRest;
    pendingRest.clear();
    // The whole buffer is filled before the copy, so everything past the received bytes holds this
    // run's fill. The other order would wipe the message.
    std::memset(out, fill, capacity);
    DWORD n = static_cast<DWORD>(std::min<size_t>(message.size(), capacity));
    if (n > 0) std::memcpy(out, message.data(), n);
    *read = n;
    // This mimics a message pipe: a message that does not fit fills the buffer, and the read fails
    // with ERROR_MORE_DATA. With capacity 2048 and 2060 bytes, 12 are left for the next read.
    if (message.size() > capacity) {
        pendingRest.assign(message.begin() + n, message.end());
        defaultCalls().SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    return TRUE;
}

// One command call: its status and every byte of its out-parameters.
using Call = std::function<Bytes()>;

template <typename T>
void append(Bytes& out, const T& value) {
    // The raw object bytes are taken, so T must be a plain type without padding. Each command
    // appends its status first, where the test looks for it.
    const auto* p = reinterpret_cast<const uint8_t*>(&value);
    out.insert(out.end(), p, p + sizeof(T));
}

Bytes block(uint32_t length) {
    // At least four bytes are allocated so that the length prefix fits even for length 0.
    Bytes b(length < 4 ? 4 : length, 0x42);
    putU32(b, 0, length);
    return b;
}

std::vector<std::pair<const char*, Call>> commands() {
    // A made-up handle is enough, because the fake read and write ignore it.
    HANDLE h = reinterpret_cast<HANDLE>(0x10);
    return {
        {"GetProfile", [h] {
             // Out-parameters start from fixed values on each call, so one the command leaves
             // alone compares equal in both runs.
             uint8_t a = 0xEE, b = 0xEE, c = 0xEE, d = 0xEE;
             uint32_t s = 0xDEADBEEF;
             Bytes o;
             append(o, IccHeciGetProfileCmd(1, h, 10, 0, 0, 0, 0, &a, &b, &c, &d, &s));
             append(o, a), append(o, b), append(o, c), append(o, d), append(o, s);
             return o;
         }},
        {"SetProfile", [h] {
             uint32_t s = 0xDEADBEEF;
             Bytes o;
             append(o, IccHeciSetProfileCmd(1, h, 10, 0, 0, 0, 0, 3, &s));
             append(o, s);
             return o;
         }},
        {"SetClockEnables", [h] {
             uint32_t s = 0xDEADBEEF;
             Bytes o;
             append(o, IccHeciSetClockEnablesCmd(1, h, 10, 0, 0, 0, 0, 1, 2, 0, &s));
             append(o, s);
             return o;
         }},
        {"GetClockEnablesMask", [h] {
             uint32_t a = 0xDEADBEEF, b = 0xDEADBEEF, s = 0xDEADBEEF;
             Bytes o;
             append(o, IccHeciGetClockEnablesMask(1, h, 10, 7, &a, &b, &s));
             append(o, a), append(o, b), append(o, s);
             return o;
         }},
        {"LockGet", [h] {
             uint8_t list[IccRegisterLockListMaxSize];
             std::memset(list, 0xEE, sizeof(list));
             uint32_t s = 0xDEADBEEF;
             Bytes o;
             append(o, IccHeciLockIccRegistersGetCmd(1, h, 10, 0, 0, 0, 0, list, &s));
             // The whole array is reported, including what the command did not fill, so a fill
             // byte copied anywhere into it shows.
             o.insert(o.end(), list, list + sizeof(list));
             append(o, s);
             return o;
         }},
        {"LockSet", [h] {
             Bytes list = block(0);
             // The prefix here counts entries, not bytes: 2 entries of four bytes after the prefix
             // make the 12 bytes of the next line.
             putU32(list, 0, 2);
             list.resize(12, 0x42);
             uint32_t s = 0xDEADBEEF;
             Bytes o;
             append(o, IccHeciLockIccRegistersSetCmd(1, h, 10, 0, 0, 0, 0, 0, list.data(), &s));
             append(o, s);
             return o;
         }},
        {"GetClockCapabilities", [h] {
             uint32_t a = 0xDEADBEEF, c = 0xDEADBEEF, s = 0xDEADBEEF;
             uint8_t b = 0xEE;
             Bytes o;
             append(o, IccHeciGetClockCapabilitiesCmd(1, h, 10, 0, 0, 0, 0, &a, &b, &c, &s));
             append(o, a), append(o, b), append(o, c), append(o, s);
             return o;
         }},
        {"GetRangeRecord", [h] {
             uint8_t rec[64];
             std::memset(rec, 0xEE, sizeof(rec));
             uint32_t s = 0xDEADBEEF;
             Bytes o;
             append(o, IccHeciGetClockRangeDefinitionRecordCmd(1, h, 10, 0, 0, 0, 0, 1, 2, rec, &s));
             o.insert(o.end(), rec, rec + sizeof(rec));
             append(o, s);
             return o;
         }},
        {"GetRecord", [h] {
             uint8_t rec[3000];
             std::memset(rec, 0xEE, sizeof(rec));
             uint32_t s = 0xDEADBEEF;
             // Drawn before the response, giving 1 to 2100, below the size of rec. Both runs get
             // the same value because the seed is the same.
             uint32_t capacity = 1 + static_cast<uint32_t>(rng() % 2100);
             Bytes o;
             append(o, IccHeciGetRecordCmd(1, h, 10, 0, 0, 0, 0, 1, 2, rec, capacity, &s));
             o.insert(o.end(), rec, rec + sizeof(rec));
             append(o, s);
             return o;
         }},
        {"WriteUobRecord", [h] {
             Bytes rec = block(16);
             uint16_t w = 0xEEEE;
             uint32_t s = 0xDEADBEEF;
             Bytes o;
             append(o, IccHeciWriteUOBRecordCmd(1, h, 10, 0, 0, 0, 0, rec.data(), &w, &s));
             append(o, w), append(o, s);
             return o;
         }},
        {"ReadRegisters", [h] {
             Bytes reg = block(8);
             // The block is both input and output: its prefix says 8, while the storage is large
             // enough for the largest capacity drawn below, 2103.
             reg.resize(3000, 0xEE);
             uint32_t s = 0xDEADBEEF;
             uint32_t capacity = 4 + static_cast<uint32_t>(rng() % 2100);
             Bytes o;
             append(o, IccHeciReadRegistersCmd(1, h, 10, 0, 0, 0, 0, reg.data(), capacity, 0, &s));
             o.insert(o.end(), reg.begin(), reg.end());
             append(o, s);
             return o;
         }},
        {"WriteRegisters", [h] {
             Bytes reg = block(8);
             uint16_t w = 0xEEEE;
             uint32_t s = 0xDEADBEEF;
             Bytes o;
             append(o, IccHeciWriteRegistersCmd(1, h, 10, 0, 0, 0, 0, 0, reg.data(), &w, &s));
             append(o, w), append(o, s);
             return o;
         }},
        {"GetDebugData", [h] {
             uint8_t data[16];
             std::memset(data, 0xEE, sizeof(data));
             uint32_t s = 0xDEADBEEF;
             Bytes o;
             append(o, IccHeciGetDebugData(1, h, 10, data, &s));
             o.insert(o.end(), data, data + sizeof(data));
             append(o, s);
             return o;
         }},
        {"EndOfPost", [h] {
             uint8_t result = 0xEE;
             Bytes o;
             // This command has no firmware status parameter; its outcome is the library status
             // and one result byte.
             append(o, IccHeciEndOfPostCmd(1, h, 10, &result));
             append(o, result);
             return o;
         }},
    };
}

TEST(RandomResponses, OutcomeDependsOnlyOnTheBytesReceived) {
    SeamGuard guard;
    TraceCapture quiet;
    calls().WriteFile = fakeWrite;
    calls().ReadFile = fakeRead;
    for (const auto& [name, call] : commands()) {
        SCOPED_TRACE(name);
        int successes = 0;
        for (uint32_t seed = 0; seed < 1500; ++seed) {
            Bytes outcome[2];
            for (int run = 0; run < 2; ++run) {
                // Reseeding before each run gives both the same capacities and response bytes,
                // which leaves the fill as the only difference.
                rng.seed(seed);
                fill = run == 0 ? 0x00 : 0xFF;
                // A call may end without reading the rest of a long message; left in place, it
                // would be served to the next call as its response.
                pendingRest.clear();
                outcome[run] = call();
            }
            // The first difference ends the whole test, and the seed in the message is enough to
            // replay it.
            ASSERT_EQ(toHex(outcome[0]), toHex(outcome[1])) << "seed " << seed;
            // Both outcomes are equal by now, so counting the first run is enough.
            successes += getU32(outcome[0], 0) == IccLibSuccess;
        }
        // The responses reach the bodies, not only the early refusals.
        EXPECT_GT(successes, 20);
    }
}

}  // namespace
