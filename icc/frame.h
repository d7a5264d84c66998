// The frame that every ICC command shares: little-endian field access, the
// message header, the shared request builder, the header override and the
// response checks.
#pragma once

#include <cstdint>
#include <cstring>

#include "iccheci.h"

namespace icc {

namespace capture {
struct Exchange;
}

// Offsets of the IccMessageHeader fields in a message.
constexpr uint32_t kOffApiVersion = 0;
constexpr uint32_t kOffIccCommand = 4;
constexpr uint32_t kOffIccStatus = 8;
constexpr uint32_t kOffBufferLength = 12;
constexpr uint32_t kOffReserved = 16;
constexpr uint32_t kHeaderSize = IccMessageHeaderSize;

inline uint32_t getU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline void putU32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

inline uint16_t getU16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// BlockLength of a length-prefixed block: bits 0-10 of its leading word.
inline uint32_t blockLength(const uint8_t* block) { return getU32(block) & 0x7FFu; }

// Writes ApiVersion, IccCommand and BufferLength (size - 20) into a request
// whose first size bytes the caller has zeroed.
inline void fillRequestHeader(uint8_t* request, uint32_t command, uint32_t size) {
    putU32(request + kOffApiVersion, IccApiVersion);
    putU32(request + kOffIccCommand, command);
    putU32(request + kOffBufferLength, size - kHeaderSize);
}

// Builds a request that is a header alone. IccLibError when capacity < 20.
IccLibStatus IccBuildHeaderOnlyRequest(uint8_t* buffer, uint32_t capacity, uint32_t* size,
                                       uint32_t command);

// Replaces ApiVersion, IccCommand and BufferLength of a built request.
void IccApplyHeaderOverride(uint8_t* request, uint32_t command, uint32_t apiVersion,
                            uint32_t bufferLength);

// Response that is a header alone: exactly 20 bytes, echo, then iccStatus.
IccLibStatus IccCheckHeaderOnlyResponse(const uint8_t* response, uint32_t respSize,
                                        const uint8_t* request, uint32_t* iccStatus);

// The header override group of a command's arguments.
struct IccHeaderOverride {
    BOOLEAN apply;
    uint32_t apiVersion;
    uint32_t command;
    uint32_t bufferLength;
};

// For the commands that take no override group.
constexpr IccHeaderOverride kNoHeaderOverride = {0, 0, 0, 0};

// The common end of a command's request: applies the header override when it
// is asked for, then hands the first reqSize bytes of request to
// HeciSendAndReceive. A null response only sends. Otherwise *respSize holds
// the capacity of response on entry and, on success, the bytes received. The
// transport's status comes back unchanged. The exchange's facts go to
// capture, which the command writes as it returns (capture.h).
IccLibStatus IccSendRequest(BOOLEAN useStub, HANDLE handle, uint32_t timeoutMs,
                            const IccHeaderOverride& headerOverride, uint8_t* request,
                            uint32_t reqSize, uint8_t* response, uint32_t* respSize,
                            capture::Exchange& capture);

// The checks that most responses start with: at least 20 bytes, the echo of
// the request's IccCommand, then IccStatus copied to iccStatus. On success
// *bodyFollows tells whether that status is 0, so the body is to be read.
IccLibStatus IccCheckResponseHeader(const uint8_t* response, uint32_t respSize,
                                    const uint8_t* request, uint32_t* iccStatus,
                                    bool* bodyFollows);

// The no-response variant: a flag whose whole value is 1 means send only.
// Returns the response buffer to hand the exchange (null when no response is
// awaited, with a capacity of 0 in *respSize).
inline uint8_t* IccResponseFor(uint32_t noResponseFlag, uint8_t* response, uint32_t* respSize) {
    if (noResponseFlag != 1) return response;
    *respSize = 0;
    return nullptr;
}

// Length-prefixed blocks (records, register blocks) travel at offset 24 of a
// request, behind the header and four option bytes.
constexpr uint32_t kOffRequestBlock = 24;

// Builds header, four zero option bytes and the first BlockLength bytes of
// block. IccLibBufferTooSmall, with nothing written, when they exceed capacity.
IccLibStatus IccBuildBlockRequest(uint8_t* request, uint32_t capacity, uint32_t* reqSize,
                                  uint32_t command, const uint8_t* block);

// Copies the block that a response carries at offset into dest: its leading
// word must have been received whole and the response must end with the
// block exactly (else IccLibInvalidResponseSize); a block longer than
// capacity gives IccLibBufferTooSmall. dest is written only on success.
IccLibStatus IccReadBlockResponse(const uint8_t* response, uint32_t respSize, uint32_t offset,
                                  uint8_t* dest, uint32_t capacity);

// The response of the write commands: writeResult is set to 0, then the
// response must be exactly 24 bytes and echo the request's IccCommand; its
// IccStatus and the u16 at offset 20 are delivered whatever that status is.
IccLibStatus IccCheckWriteResultResponse(const uint8_t* response, uint32_t respSize,
                                         const uint8_t* request, uint16_t* writeResult,
                                         uint32_t* iccStatus);

}  // namespace icc
