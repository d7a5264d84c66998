// Register lock commands, both with command 2: IccHeciLockIccRegistersGetCmd
// reads the register lock list, IccHeciLockIccRegistersSetCmd sends one, with
// or without awaiting a response. The LockAction byte of the request tells
// them apart, and the one response routine branches on it.
//
// A lock list is a u32 head word whose bits 0-15 count its 4-byte entries,
// followed by the entries; it is always moved whole, head word included.
#include "capture.h"
#include "frame.h"

using namespace icc;

namespace {

constexpr uint32_t kOffLockAction = 20;
constexpr uint32_t kOffLockFlags = 21;
constexpr uint32_t kOffLockList = 24;
constexpr uint8_t kLockActionGet = 1;
constexpr uint8_t kLockActionSet = 0;
constexpr uint8_t kLockNoResponseBit = 1;

// A get response is at most this long, so its list holds at most 228 bytes.
constexpr uint32_t kLockGetResponseMaxSize = 252;
// A set response with IccStatus 0 or 27 is exactly this long.
constexpr uint32_t kLockSetResponseSize = 24;
constexpr uint32_t kLockStatusExactSize = 27;

inline uint32_t lockListSize(const uint8_t* list) { return (getU32(list) & 0xFFFFu) * 4 + 4; }

// Builds the get request (list null) or the set request carrying list.
IccLibStatus buildLockRequest(uint8_t* request, uint32_t capacity, uint32_t* reqSize,
                              uint8_t action, uint8_t flags, const uint8_t* list) {
    const uint32_t listSize = list != nullptr ? lockListSize(list) : 0;
    const uint32_t size = kOffLockList + listSize;
    if (size > capacity) return IccLibBufferTooSmall;
    std::memset(request, 0, kOffLockList);
    request[kOffLockAction] = action;
    request[kOffLockFlags] = flags;
    if (list != nullptr) std::memcpy(request + kOffLockList, list, listSize);
    fillRequestHeader(request, IccCmdLockIccRegisters, size);
    *reqSize = size;
    return IccLibSuccess;
}

IccLibStatus readLockGetResponse(const uint8_t* response, uint32_t respSize,
                                 const uint8_t* request, uint8_t* lockList,
                                 uint32_t* iccStatus) {
    if (respSize < kHeaderSize || respSize > kLockGetResponseMaxSize)
        return IccLibInvalidResponseSize;
    if (getU32(response + kOffIccCommand) != getU32(request + kOffIccCommand))
        return IccLibResponseMismatch;
    // The list is taken whatever the firmware's status.
    *iccStatus = getU32(response + kOffIccStatus);
    if (respSize < kOffLockList + 4) return IccLibInvalidResponseSize;
    const uint32_t listSize = lockListSize(response + kOffLockList);
    if (kOffLockList + listSize > respSize) return IccLibInvalidResponseSize;
    std::memcpy(lockList, response + kOffLockList, listSize);
    return IccLibSuccess;
}

IccLibStatus readLockSetResponse(const uint8_t* response, uint32_t respSize,
                                 const uint8_t* request, uint32_t* iccStatus) {
    // The request as sent decides: with its no-response bit set there is
    // nothing to examine, even if a response was received.
    if ((request[kOffLockFlags] & kLockNoResponseBit) != 0) {
        *iccStatus = 0;
        return IccLibSuccess;
    }
    if (respSize < kHeaderSize) return IccLibInvalidResponseSize;
    // The set response's IccCommand is not compared with the request's.
    const uint32_t status = getU32(response + kOffIccStatus);
    *iccStatus = status;
    if ((status == 0 || status == kLockStatusExactSize) && respSize != kLockSetResponseSize)
        return IccLibInvalidResponseSize;
    return IccLibSuccess;
}

// The one response routine of both commands; lockList is the get command's
// output buffer (unused for set).
IccLibStatus readLockResponse(const uint8_t* response, uint32_t respSize, const uint8_t* request,
                              uint8_t* lockList, uint32_t* iccStatus) {
    if (request[kOffLockAction] == kLockActionGet)
        return readLockGetResponse(response, respSize, request, lockList, iccStatus);
    return readLockSetResponse(response, respSize, request, iccStatus);
}

}  // namespace

extern "C" IccLibStatus ICC_STDCALL IccHeciLockIccRegistersGetCmd(
    BOOLEAN useStub, HANDLE handle, uint32_t timeoutMs, BOOLEAN overrideHeader,
    uint32_t overrideApiVersion, uint32_t overrideCommand, uint32_t overrideBufferLength,
    void* lockList, uint32_t* iccStatus) {
    uint8_t request[IccMessageBufferSize];
    uint8_t response[IccMessageBufferSize];
    uint32_t reqSize = 0;
    uint32_t respSize = IccMessageBufferSize;

    if (iccStatus == nullptr || lockList == nullptr) return IccLibNullParameter;

    IccLibStatus st = buildLockRequest(request, IccMessageBufferSize, &reqSize, kLockActionGet, 0,
                                       nullptr);
    if (st != IccLibSuccess) return st;

    const IccHeaderOverride headerOverride = {overrideHeader, overrideApiVersion, overrideCommand,
                                              overrideBufferLength};
    icc::capture::CommandCapture capture;
    st = IccSendRequest(useStub, handle, timeoutMs, headerOverride, request, reqSize, response,
                        &respSize, capture.exchange());
    if (st != IccLibSuccess) return st;

    return capture.done(readLockResponse(response, respSize, request,
                                         static_cast<uint8_t*>(lockList), iccStatus));
}

extern "C" IccLibStatus ICC_STDCALL IccHeciLockIccRegistersSetCmd(
    BOOLEAN useStub, HANDLE handle, uint32_t timeoutMs, BOOLEAN overrideHeader,
    uint32_t overrideApiVersion, uint32_t overrideCommand, uint32_t overrideBufferLength,
    uint32_t lockFlags, const void* lockList, uint32_t* iccStatus) {
    uint8_t request[IccMessageBufferSize];
    uint8_t response[IccMessageBufferSize];
    uint32_t reqSize = 0;
    uint32_t respSize = IccMessageBufferSize;

    // Only the value 1 itself sends without awaiting a response.
    uint8_t* responseBuffer = IccResponseFor(lockFlags, response, &respSize);

    if (iccStatus == nullptr || lockList == nullptr) return IccLibNullParameter;

    IccLibStatus st = buildLockRequest(request, IccMessageBufferSize, &reqSize, kLockActionSet,
                                       static_cast<uint8_t>(lockFlags),
                                       static_cast<const uint8_t*>(lockList));
    if (st != IccLibSuccess) return st;

    const IccHeaderOverride headerOverride = {overrideHeader, overrideApiVersion, overrideCommand,
                                              overrideBufferLength};
    icc::capture::CommandCapture capture;
    st = IccSendRequest(useStub, handle, timeoutMs, headerOverride, request, reqSize,
                        responseBuffer, &respSize, capture.exchange());
    if (st != IccLibSuccess) return st;

    return capture.done(readLockResponse(response, respSize, request, nullptr, iccStatus));
}
