// IccHeciGetDebugData: reads the clock controller's 16 bytes of debug data
// (command 13).
#include "capture.h"
#include "frame.h"

using namespace icc;

namespace {

// Response, IccStatus 0: header, the debug data, 20 bytes not read.
constexpr uint32_t kDebugDataResponseSize = 56;
// The data fills offsets 20 to 35; the unread 20 bytes are offsets 36 to 55, which gives the total
// of 56.
constexpr uint32_t kOffDebugData = 20;

// Fills debugData only on a response that passes the header check, has IccStatus 0 and is of full
// length.
IccLibStatus readDebugDataResponse(const uint8_t* response, uint32_t respSize,
                                   const uint8_t* request, uint8_t* debugData,
                                   uint32_t* iccStatus) {
    bool bodyFollows = false;
    IccLibStatus st = IccCheckResponseHeader(response, respSize, request, iccStatus, &bodyFollows);
    if (st != IccLibSuccess || !bodyFollows) return st;
    // The unread tail still counts: a 36-byte response would hold all the debug data, yet it is
    // refused.
    if (respSize != kDebugDataResponseSize) return IccLibInvalidResponseSize;
    // The caller must provide at least 16 bytes, as no capacity is passed in.
    std::memcpy(debugData, response + kOffDebugData, IccDebugDataSize);
    return IccLibSuccess;
}

}  // namespace

extern "C" IccLibStatus ICC_STDCALL IccHeciGetDebugData(BOOLEAN useStub, HANDLE handle,
                                                        uint32_t timeoutMs, uint8_t* debugData,
                                                        uint32_t* iccStatus) {
    uint8_t request[IccMessageBufferSize];
    uint8_t response[IccMessageBufferSize];
    uint32_t reqSize = 0;
    uint32_t respSize = IccMessageBufferSize;

    if (iccStatus == nullptr || debugData == nullptr) return IccLibNullParameter;

    IccLibStatus st =
        IccBuildHeaderOnlyRequest(request, IccMessageBufferSize, &reqSize, IccCmdGetDebugData);
    if (st != IccLibSuccess) return st;

    icc::capture::CommandCapture capture;
    st = IccSendRequest(useStub, handle, timeoutMs, kNoHeaderOverride, request, reqSize, response,
                        &respSize, capture.exchange());
    if (st != IccLibSuccess) return st;

    return capture.done(readDebugDataResponse(response, respSize, request, debugData, iccStatus));
}
