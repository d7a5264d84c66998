// Clock enable commands: IccHeciSetClockEnablesCmd sends two clock-enable
// words (command 3), with or without awaiting a response;
// IccHeciGetClockEnablesMask reads the two mask words (command 12).
#include "capture.h"
#include "frame.h"

using namespace icc;

namespace {

// Set request: header, two enable words, a flags word whose bit 0 says that
// no response is awaited.
constexpr uint32_t kSetEnablesRequestSize = 32;
constexpr uint32_t kOffEnablesWord1 = 20;
constexpr uint32_t kOffEnablesWord2 = 24;
constexpr uint32_t kOffEnablesFlags = 28;
// Used both to set the flag when building the request and to test it when the response is read.
constexpr uint32_t kNoResponseBit = 1;

// Mask request: header and the query byte; response, IccStatus 0: header and
// two mask words.
constexpr uint32_t kMaskRequestSize = 24;
constexpr uint32_t kOffQueryByte = 20;
constexpr uint32_t kMaskResponseSize = 28;
constexpr uint32_t kOffMaskWord1 = 20;
constexpr uint32_t kOffMaskWord2 = 24;

// Lays out the 32 bytes as header, word 1 at 20, word 2 at 24 and flags at 28. The enable words go
// out as given, with no check of their bits.
void buildSetEnablesRequest(uint8_t* request, uint32_t* reqSize, uint32_t enablesWord1,
                            uint32_t enablesWord2, uint32_t noResponse) {
    std::memset(request, 0, kSetEnablesRequestSize);
    putU32(request + kOffEnablesWord1, enablesWord1);
    putU32(request + kOffEnablesWord2, enablesWord2);
    // Only bit 0 of the caller's value is kept: 1 and 3 both send a flags word of 1, while 0 and 2
    // both send 0.
    putU32(request + kOffEnablesFlags, noResponse & kNoResponseBit);
    fillRequestHeader(request, IccCmdSetClockEnables, kSetEnablesRequestSize);
    *reqSize = kSetEnablesRequestSize;
}

// The request as sent decides: with its no-response bit set there is nothing
// to examine, even if a response was received.
IccLibStatus readSetEnablesResponse(const uint8_t* response, uint32_t respSize,
                                    const uint8_t* request, uint32_t* iccStatus) {
    // Reads the flag back from the request, so that this agrees with what the firmware was told. A
    // noResponse of 3 ends here too, although only the value 1 goes without awaiting a response. A
    // header override cannot change the outcome, as it rewrites header fields only.
    if ((getU32(request + kOffEnablesFlags) & kNoResponseBit) != 0) {
        *iccStatus = 0;
        // Must return before the response is looked at: when none was awaited, the buffer was
        // never filled. The IccStatus of 0 set here is therefore not the firmware's word that the
        // enables were applied.
        return IccLibSuccess;
    }
    // With the bit clear, the answer has to be exactly one header, whatever its IccStatus.
    return IccCheckHeaderOnlyResponse(response, respSize, request, iccStatus);
}

void buildMaskRequest(uint8_t* request, uint32_t* reqSize, uint8_t queryByte) {
    std::memset(request, 0, kMaskRequestSize);
    request[kOffQueryByte] = queryByte;
    fillRequestHeader(request, IccCmdGetClockEnablesMask, kMaskRequestSize);
    *reqSize = kMaskRequestSize;
}

// Both mask words are left untouched unless the result is IccLibSuccess and iccStatus is 0.
IccLibStatus readMaskResponse(const uint8_t* response, uint32_t respSize, const uint8_t* request,
                              uint32_t* maskWord1, uint32_t* maskWord2, uint32_t* iccStatus) {
    bool bodyFollows = false;
    IccLibStatus st = IccCheckResponseHeader(response, respSize, request, iccStatus, &bodyFollows);
    if (st != IccLibSuccess || !bodyFollows) return st;
    // 28 is the 20-byte header and two 4-byte words, so both reads below stay within the received
    // bytes.
    if (respSize != kMaskResponseSize) return IccLibInvalidResponseSize;
    *maskWord1 = getU32(response + kOffMaskWord1);
    *maskWord2 = getU32(response + kOffMaskWord2);
    return IccLibSuccess;
}

}  // namespace

extern "C" IccLibStatus ICC_STDCALL IccHeciSetClockEnablesCmd(
    BOOLEAN useStub, HANDLE handle, uint32_t timeoutMs, BOOLEAN overrideHeader,
    uint32_t overrideApiVersion, uint32_t overrideCommand, uint32_t overrideBufferLength,
    uint32_t enablesWord1, uint32_t enablesWord2, uint32_t noResponse, uint32_t* iccStatus) {
    uint8_t request[IccMessageBufferSize];
    uint8_t response[IccMessageBufferSize];
    uint32_t reqSize = 0;
    uint32_t respSize = IccMessageBufferSize;

    if (iccStatus == nullptr) return IccLibNullParameter;

    // Only the value 1 itself sends without awaiting a response.
    uint8_t* responseBuffer = IccResponseFor(noResponse, response, &respSize);

    buildSetEnablesRequest(request, &reqSize, enablesWord1, enablesWord2, noResponse);

    const IccHeaderOverride headerOverride = {overrideHeader, overrideApiVersion, overrideCommand,
                                              overrideBufferLength};
    icc::capture::CommandCapture capture;
    IccLibStatus st = IccSendRequest(useStub, handle, timeoutMs, headerOverride, request, reqSize,
                                     responseBuffer, &respSize, capture.exchange());
    if (st != IccLibSuccess) return st;

    return capture.done(readSetEnablesResponse(response, respSize, request, iccStatus));
}

extern "C" IccLibStatus ICC_STDCALL IccHeciGetClockEnablesMask(BOOLEAN useStub, HANDLE handle,
                                                               uint32_t timeoutMs,
                                                               uint8_t queryByte,
                                                               uint32_t* maskWord1,
                                                               uint32_t* maskWord2,
                                                               uint32_t* iccStatus) {
    uint8_t request[IccMessageBufferSize];
    uint8_t response[IccMessageBufferSize];
    uint32_t reqSize = 0;
    uint32_t respSize = IccMessageBufferSize;

    if (iccStatus == nullptr || maskWord1 == nullptr || maskWord2 == nullptr)
        return IccLibNullParameter;

    buildMaskRequest(request, &reqSize, queryByte);

    icc::capture::CommandCapture capture;
    IccLibStatus st = IccSendRequest(useStub, handle, timeoutMs, kNoHeaderOverride, request,
                                     reqSize, response, &respSize, capture.exchange());
    if (st != IccLibSuccess) return st;

    return capture.done(readMaskResponse(response, respSize, request, maskWord1, maskWord2,
                                         iccStatus));
}
