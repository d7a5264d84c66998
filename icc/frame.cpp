#include "frame.h"

#include "transport.h"

namespace icc {

IccLibStatus IccBuildHeaderOnlyRequest(uint8_t* buffer, uint32_t capacity, uint32_t* size,
                                       uint32_t command) {
    if (capacity < kHeaderSize) return IccLibError;
    std::memset(buffer, 0, kHeaderSize);
    fillRequestHeader(buffer, command, kHeaderSize);
    *size = kHeaderSize;
    return IccLibSuccess;
}

// Leaves IccStatus, Reserved and any body as built. The values are not checked, so bufferLength
// may disagree with the bytes really sent.
void IccApplyHeaderOverride(uint8_t* request, uint32_t command, uint32_t apiVersion,
                            uint32_t bufferLength) {
    putU32(request + kOffApiVersion, apiVersion);
    putU32(request + kOffIccCommand, command);
    putU32(request + kOffBufferLength, bufferLength);
}

// For answers that never have a body: even a nonzero IccStatus must come in exactly one header.
IccLibStatus IccCheckHeaderOnlyResponse(const uint8_t* response, uint32_t respSize,
                                        const uint8_t* request, uint32_t* iccStatus) {
    if (respSize != kHeaderSize) return IccLibInvalidResponseSize;
    if (getU32(response + kOffIccCommand) != getU32(request + kOffIccCommand))
        return IccLibResponseMismatch;
    *iccStatus = getU32(response + kOffIccStatus);
    return IccLibSuccess;
}

IccLibStatus IccSendRequest(BOOLEAN useStub, HANDLE handle, uint32_t timeoutMs,
                            const IccHeaderOverride& headerOverride, uint8_t* request,
                            uint32_t reqSize, uint8_t* response, uint32_t* respSize,
                            capture::Exchange& capture) {
    if (headerOverride.apply != 0)
        IccApplyHeaderOverride(request, headerOverride.command, headerOverride.apiVersion,
                               headerOverride.bufferLength);
    // The count written back is the bytes sent, which no command uses.
    uint32_t sent = reqSize;
    return HeciSendAndReceiveInto(useStub, handle, timeoutMs, request, &sent, response, respSize,
                                  capture);
}

IccLibStatus IccCheckResponseHeader(const uint8_t* response, uint32_t respSize,
                                    const uint8_t* request, uint32_t* iccStatus,
                                    bool* bodyFollows) {
    // Only a minimum, since the body's length differs by command; the caller checks the exact size
    // when bodyFollows is true.
    if (respSize < kHeaderSize) return IccLibInvalidResponseSize;
    if (getU32(response + kOffIccCommand) != getU32(request + kOffIccCommand))
        return IccLibResponseMismatch;
    *iccStatus = getU32(response + kOffIccStatus);
    *bodyFollows = *iccStatus == 0;
    return IccLibSuccess;
}

IccLibStatus IccBuildBlockRequest(uint8_t* request, uint32_t capacity, uint32_t* reqSize,
                                  uint32_t command, const uint8_t* block) {
    const uint32_t length = blockLength(block);
    const uint32_t size = kOffRequestBlock + length;
    // Refuses before the first write, leaving request and reqSize untouched.
    if (size > capacity) return IccLibBufferTooSmall;
    std::memset(request, 0, kOffRequestBlock);
    std::memcpy(request + kOffRequestBlock, block, length);
    fillRequestHeader(request, command, size);
    *reqSize = size;
    return IccLibSuccess;
}

IccLibStatus IccReadBlockResponse(const uint8_t* response, uint32_t respSize, uint32_t offset,
                                  uint8_t* dest, uint32_t capacity) {
    // The start of the block must have been received before its length can be taken from it.
    if (respSize < offset + 4) return IccLibInvalidResponseSize;
    const uint32_t length = blockLength(response + offset);
    // The block must end where the response ends: at offset 24 with length 100, only 124 bytes
    // pass. This also bounds the copy's source.
    if (respSize != offset + length) return IccLibInvalidResponseSize;
    if (capacity < length) return IccLibBufferTooSmall;
    std::memcpy(dest, response + offset, length);
    return IccLibSuccess;
}

// Unlike IccCheckResponseHeader, expects the full 24 bytes and hands back the write result even
// when IccStatus is nonzero.
IccLibStatus IccCheckWriteResultResponse(const uint8_t* response, uint32_t respSize,
                                         const uint8_t* request, uint16_t* writeResult,
                                         uint32_t* iccStatus) {
    constexpr uint32_t kWriteResultResponseSize = 24;
    constexpr uint32_t kOffWriteResult = 20;
    *writeResult = 0;
    if (respSize != kWriteResultResponseSize) return IccLibInvalidResponseSize;
    if (getU32(response + kOffIccCommand) != getU32(request + kOffIccCommand))
        return IccLibResponseMismatch;
    *iccStatus = getU32(response + kOffIccStatus);
    *writeResult = getU16(response + kOffWriteResult);
    return IccLibSuccess;
}

}  // namespace icc
