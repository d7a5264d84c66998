#include "wire_model.h"

#include <algorithm>
#include <cstring>

namespace iccfuzz {
namespace {

// ---- Reading the wire ---------------------------------------------------------

uint32_t u16At(const std::vector<uint8_t>& m, size_t at) {
    return static_cast<uint32_t>(m[at]) | static_cast<uint32_t>(m[at + 1]) << 8;
}
uint32_t u32At(const std::vector<uint8_t>& m, size_t at) {
    return u16At(m, at) | u16At(m, at + 2) << 16;
}
std::vector<uint8_t> le(uint32_t v, size_t n) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    return b;
}
// A buffer's bytes with `bytes` written over its start.
std::vector<uint8_t> over(std::vector<uint8_t> buffer, const std::vector<uint8_t>& bytes) {
    std::copy(bytes.begin(), bytes.end(), buffer.begin());
    return buffer;
}
std::vector<uint8_t> slice(const std::vector<uint8_t>& m, size_t from, size_t n) {
    return {m.begin() + static_cast<long>(from), m.begin() + static_cast<long>(from + n)};
}

// The header: five u32 at 0, 4, 8, 12, 16; the command's body from 20.
constexpr size_t kHeader = 20;
constexpr size_t kOffCommand = 4;
constexpr size_t kOffStatus = 8;
// Each command's buffer for the response, and the device path's receive
// buffer.
constexpr size_t kCommandBuffer = 2048;
// A block's length: bits 0-10 of its leading word, that word included.
uint32_t blockLength(uint32_t leadingWord) { return leadingWord & 0x7FFu; }

// The fuzz target's choice of command, and what it passes (fuzz_commands.cpp).
enum Call {
    GetProfile, SetProfile, SetClockEnables, GetClockEnablesMask, LockGet, LockSet,
    GetCapabilities, GetRange, GetRecord, WriteUob, ReadRegisters, WriteRegisters, GetDebugData,
    EndOfPost
};

// The model of one call while it is being worked out.
struct Model {
    Expected e;
    const std::vector<uint8_t>& r;  // the response as the peer sends it

    explicit Model(const std::vector<uint8_t>& response, const std::vector<std::vector<uint8_t>>& before,
                   const std::vector<uint8_t>& writeResultBefore)
        : r(response) {
        e.data = before;
        e.writeResult = writeResultBefore;
    }
    Expected status(IccLibStatus s) {
        e.statuses = {s};
        return e;
    }
    Expected either(IccLibStatus a, IccLibStatus b) {
        e.statuses = {a, b};
        return e;
    }
    void writeIcc(uint32_t v) {
        e.iccWritten = true;
        e.icc = v;
    }
};

}  // namespace

Expected model(const Input& in, uint32_t capacity, const std::vector<std::vector<uint8_t>>& before,
               const std::vector<uint8_t>& writeResultBefore) {
    Model m(in.response, before, writeResultBefore);
    const std::vector<uint8_t>& r = in.response;
    const Call call = static_cast<Call>(in.call % 14);
    const bool override = (in.flags & kOverride) != 0;

    // ---- Before anything is sent --------------------------------------------
    // A list or block that would make the request longer than 2048 bytes.
    const uint32_t sentLength = in.b != 0 ? (in.b & 0x7FFu) : (call == WriteUob ? 16u : 8u);
    if (call == LockSet && in.a % 600u > 505) return m.status(IccLibBufferTooSmall);
    if ((call == WriteUob || call == ReadRegisters || call == WriteRegisters) && sentLength > 2024)
        return m.status(IccLibBufferTooSmall);

    // ---- Commands that send only ---------------------------------------------
    // The whole value 1 of the flag awaits no answer.
    const bool sendOnly = (call == SetClockEnables && (in.sel2 & 1u) == 1) ||
                          (call == LockSet && in.sel2 == 1) ||
                          (call == WriteRegisters && (in.sel2 & 1u) == 1);
    if (sendOnly) {
        if (call == WriteRegisters) {
            m.writeIcc(14);
            m.e.writeResult = le(0, 2);
        } else {
            m.writeIcc(0);
        }
        return m.status(IccLibSuccess);
    }

    // ---- The transport ---------------------------------------------------------
    // A peer that never answers: the read fails (stub: the pipe breaks; device:
    // the wait runs out). An answer longer than the command's buffer (8 bytes
    // for the end of POST, 2048 for the others; on the device path anything
    // over the 4096-byte receive buffer too) is a size failure. Neither writes
    // an out-parameter.
    if (in.flags & kSilent) return m.status(IccLibReceiveError);
    const size_t buffer = call == EndOfPost ? 8 : kCommandBuffer;
    if (r.size() > buffer) return m.status(IccLibInvalidResponseSize);

    // ---- The end of POST: no ICC header ------------------------------------------
    if (call == EndOfPost) {
        if (r.size() != 8) return m.status(IccLibInvalidResponseSize);
        if (r[1] != 0x8C) return m.status(IccLibResponseMismatch);
        m.e.data[0] = {r[3]};
        return m.status(IccLibSuccess);
    }

    // ---- The header ------------------------------------------------------------
    static const uint32_t kCodes[] = {4, 5, 3, 12, 2, 2, 6, 7, 8, 11, 9, 10, 13};
    const bool hasOverride = call != GetClockEnablesMask && call != GetDebugData;
    const uint32_t echo = hasOverride && override ? in.sel1 : kCodes[call];
    // Lock set: a flag with bit 0 set (other than 1) awaits an answer that is
    // not examined.
    if (call == LockSet && (in.sel2 & 1u) != 0) {
        m.writeIcc(0);
        return m.status(IccLibSuccess);
    }
    if (r.size() < kHeader) {
        // Write commands: writeResult is 0 once the exchange has succeeded.
        if (call == WriteUob || call == WriteRegisters) m.e.writeResult = le(0, 2);
        return m.status(IccLibInvalidResponseSize);
    }
    const bool echoes = u32At(r, kOffCommand) == echo;
    const uint32_t icc = u32At(r, kOffStatus);

    switch (call) {
        // A response of one exact size whatever its status; iccStatus only on
        // success. The documentation does not order the size and echo checks.
        case SetProfile:
        case SetClockEnables:
        case WriteUob:
        case WriteRegisters: {
            const size_t size = call == SetProfile || call == SetClockEnables ? 20 : 24;
            if (call == WriteUob || call == WriteRegisters) m.e.writeResult = le(0, 2);
            if (r.size() != size && !echoes)
                return m.either(IccLibInvalidResponseSize, IccLibResponseMismatch);
            if (r.size() != size) return m.status(IccLibInvalidResponseSize);
            if (!echoes) return m.status(IccLibResponseMismatch);
            m.writeIcc(icc);
            if (size == 24) m.e.writeResult = le(u16At(r, 20), 2);
            return m.status(IccLibSuccess);
        }
        case LockSet: {
            // Examined: the echo is not compared; status 0 or 27 needs 24 bytes.
            m.writeIcc(icc);
            if ((icc == 0 || icc == 27) && r.size() != 24) return m.status(IccLibInvalidResponseSize);
            return m.status(IccLibSuccess);
        }
        case LockGet: {
            if (r.size() > 252 && !echoes)
                return m.either(IccLibInvalidResponseSize, IccLibResponseMismatch);
            if (r.size() > 252) return m.status(IccLibInvalidResponseSize);
            if (!echoes) return m.status(IccLibResponseMismatch);
            m.writeIcc(icc);
            if (r.size() < 28) return m.status(IccLibInvalidResponseSize);
            // The list at 24: its head word's bits 0-15 count 4-byte entries.
            const size_t listSize = (u32At(r, 24) & 0xFFFFu) * 4 + 4;
            if (24 + listSize > r.size()) return m.status(IccLibInvalidResponseSize);
            m.e.data[0] = over(m.e.data[0], slice(r, 24, listSize));  // whatever the status
            return m.status(IccLibSuccess);
        }
        default:
            break;
    }

    // Get commands: header, echo, iccStatus, and with status 0 the body.
    if (!echoes) return m.status(IccLibResponseMismatch);
    m.writeIcc(icc);
    if (icc != 0) return m.status(IccLibSuccess);  // a refusal: nothing else written
    switch (call) {
        case GetProfile:
            if (r.size() != 24) return m.status(IccLibInvalidResponseSize);
            m.e.data[0] = {r[20]};
            m.e.data[1] = {static_cast<uint8_t>(r[21] & 0x0F)};
            m.e.data[2] = {static_cast<uint8_t>(r[21] >> 7)};
            m.e.data[3] = {static_cast<uint8_t>(r[22] & 0x0F)};
            return m.status(IccLibSuccess);
        case GetClockEnablesMask:
            if (r.size() != 28) return m.status(IccLibInvalidResponseSize);
            m.e.data[0] = slice(r, 20, 4);
            m.e.data[1] = slice(r, 24, 4);
            return m.status(IccLibSuccess);
        case GetCapabilities:
            if (r.size() != 32) return m.status(IccLibInvalidResponseSize);
            m.e.data[0] = le(u16At(r, 20) | u16At(r, 22) << 16, 4);
            m.e.data[1] = {static_cast<uint8_t>(r[24] & 0x03)};
            m.e.data[2] = slice(r, 28, 4);
            return m.status(IccLibSuccess);
        case GetRange:
            if (r.size() != 84) return m.status(IccLibInvalidResponseSize);
            m.e.data[0] = slice(r, 20, 64);
            return m.status(IccLibSuccess);
        case GetDebugData:
            if (r.size() != 56) return m.status(IccLibInvalidResponseSize);
            m.e.data[0] = slice(r, 20, 16);
            return m.status(IccLibSuccess);
        case GetRecord: {
            // The header alone: no record, a zero leading word. Or a block at
            // 20 of exactly BlockLength bytes (at least its leading word).
            std::vector<uint8_t> record;
            if (r.size() == 20) {
                record = le(0, 4);
            } else {
                if (r.size() < 24) return m.status(IccLibInvalidResponseSize);
                const uint32_t length = blockLength(u32At(r, 20));
                if (length < 4 || r.size() != 20 + length) return m.status(IccLibInvalidResponseSize);
                record = slice(r, 20, length);
            }
            if (record.size() > capacity) return m.status(IccLibBufferTooSmall);
            m.e.data[0] = over(m.e.data[0], record);
            return m.status(IccLibSuccess);
        }
        case ReadRegisters: {
            // A block at 24 of exactly BlockLength bytes, into the caller's
            // buffer, whose capacity it must fit.
            if (r.size() < 28) return m.status(IccLibInvalidResponseSize);
            const uint32_t length = blockLength(u32At(r, 24));
            if (length < 4 || r.size() != 24 + length) return m.status(IccLibInvalidResponseSize);
            if (length > capacity) return m.status(IccLibBufferTooSmall);
            m.e.data[0] = over(m.e.data[0], slice(r, 24, length));
            return m.status(IccLibSuccess);
        }
        default:
            return m.status(IccLibSuccess);
    }
}

}  // namespace iccfuzz
