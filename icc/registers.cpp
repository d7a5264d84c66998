// Register access commands: IccHeciReadRegistersCmd (command 9) sends a
// register block and copies the block of the response back into the
// caller's buffer; IccHeciWriteRegistersCmd (command 10) sends a register
// block, with or without awaiting a response, and hands back the firmware's
// 16-bit result. Register blocks are length-prefixed: bits 0-10 of the
// leading u32 give the length of the whole block, leading word included.
#include "capture.h"
#include "frame.h"

using namespace icc;

namespace {

// Both requests: header, four option bytes, the block (IccBuildBlockRequest).
constexpr uint32_t kOffReadOption = 20;
constexpr uint32_t kOffWriteFlags = 22;  // bit 0: no response awaited
constexpr uint8_t kNoResponseBit = 1;

// Read response, IccStatus 0: header, four bytes not read, the block.
constexpr uint32_t kOffResponseBlock = 24;
// What a write reports in iccStatus when there is no response to examine.
constexpr uint32_t kNoResponseIccStatus = 14;

// Builds either request: command 9 with the read option in byte 20, or
// command 10 with the low byte of the no-response flag in byte 22.
IccLibStatus buildRegisterRequest(uint8_t* request, uint32_t capacity, uint32_t* reqSize,
                                  uint32_t command, const uint8_t* registerBlock,
                                  uint8_t readOption, uint8_t writeFlags) {
    IccLibStatus st = IccBuildBlockRequest(request, capacity, reqSize, command, registerBlock);
    if (st != IccLibSuccess) return st;
    if (command == IccCmdReadRegisters)
        request[kOffReadOption] = readOption;
    else
        request[kOffWriteFlags] = writeFlags;
    return IccLibSuccess;
}

IccLibStatus readReadRegistersResponse(const uint8_t* response, uint32_t respSize,
                                       const uint8_t* request, uint8_t* registerBlock,
                                       uint32_t blockCapacity, uint32_t* iccStatus) {
    bool bodyFollows = false;
    IccLibStatus st = IccCheckResponseHeader(response, respSize, request, iccStatus, &bodyFollows);
    if (st != IccLibSuccess || !bodyFollows) return st;
    return IccReadBlockResponse(response, respSize, kOffResponseBlock, registerBlock,
                                blockCapacity);
}

// The request as sent decides whether there is a response to examine; then
// exactly 24 bytes, the echo, and the result with the status, whatever it is.
IccLibStatus readWriteRegistersResponse(const uint8_t* response, uint32_t respSize,
                                        const uint8_t* request, uint16_t* writeResult,
                                        uint32_t* iccStatus) {
    *writeResult = 0;
    if ((request[kOffWriteFlags] & kNoResponseBit) != 0) {
        *iccStatus = kNoResponseIccStatus;
        return IccLibSuccess;
    }
    return IccCheckWriteResultResponse(response, respSize, request, writeResult, iccStatus);
}

}  // namespace

extern "C" IccLibStatus ICC_STDCALL IccHeciReadRegistersCmd(
    BOOLEAN useStub, HANDLE handle, uint32_t timeoutMs, BOOLEAN overrideHeader,
    uint32_t overrideApiVersion, uint32_t overrideCommand, uint32_t overrideBufferLength,
    void* registerBlock, uint32_t blockCapacity, uint8_t readOption, uint32_t* iccStatus) {
    uint8_t request[IccMessageBufferSize];
    uint8_t response[IccMessageBufferSize];
    uint32_t reqSize = 0;
    uint32_t respSize = IccMessageBufferSize;

    if (iccStatus == nullptr || registerBlock == nullptr) return IccLibNullParameter;

    IccLibStatus st = buildRegisterRequest(request, IccMessageBufferSize, &reqSize,
                                           IccCmdReadRegisters,
                                           static_cast<const uint8_t*>(registerBlock), readOption,
                                           0);
    if (st != IccLibSuccess) return st;

    const IccHeaderOverride headerOverride = {overrideHeader, overrideApiVersion, overrideCommand,
                                              overrideBufferLength};
    icc::capture::CommandCapture capture;
    st = IccSendRequest(useStub, handle, timeoutMs, headerOverride, request, reqSize, response,
                        &respSize, capture.exchange());
    if (st != IccLibSuccess) return st;

    return capture.done(readReadRegistersResponse(response, respSize, request,
                                                  static_cast<uint8_t*>(registerBlock),
                                                  blockCapacity, iccStatus));
}

extern "C" IccLibStatus ICC_STDCALL IccHeciWriteRegistersCmd(
    BOOLEAN useStub, HANDLE handle, uint32_t timeoutMs, BOOLEAN overrideHeader,
    uint32_t overrideApiVersion, uint32_t overrideCommand, uint32_t overrideBufferLength,
    uint32_t noResponse, const void* registerBlock, uint16_t* writeResult,
    uint32_t* iccStatus) {
    uint8_t request[IccMessageBufferSize];
    uint8_t response[IccMessageBufferSize];
    uint32_t reqSize = 0;
    uint32_t respSize = IccMessageBufferSize;

    if (iccStatus == nullptr || registerBlock == nullptr || writeResult == nullptr)
        return IccLibNullParameter;

    // Only the value 1 itself sends without awaiting a response.
    uint8_t* responseBuffer = IccResponseFor(noResponse, response, &respSize);

    IccLibStatus st = buildRegisterRequest(request, IccMessageBufferSize, &reqSize,
                                           IccCmdWriteRegisters,
                                           static_cast<const uint8_t*>(registerBlock), 0,
                                           static_cast<uint8_t>(noResponse));
    if (st != IccLibSuccess) return st;

    const IccHeaderOverride headerOverride = {overrideHeader, overrideApiVersion, overrideCommand,
                                              overrideBufferLength};
    icc::capture::CommandCapture capture;
    st = IccSendRequest(useStub, handle, timeoutMs, headerOverride, request, reqSize,
                        responseBuffer, &respSize, capture.exchange());
    if (st != IccLibSuccess) return st;

    return capture.done(readWriteRegistersResponse(response, respSize, request, writeResult,
                                                   iccStatus));
}
