// Profile commands: IccHeciGetProfileCmd reads the clock controller's profile
// (command 4), IccHeciSetProfileCmd selects one (command 5).
#include "capture.h"
#include "frame.h"

using namespace icc;

namespace {

// Get response, IccStatus 0: the header and four bytes.
constexpr uint32_t kGetProfileResponseSize = 24;
constexpr uint32_t kOffProfileByte = 20;  // whole byte
// For example, 0x83 in this byte gives profile 3 and flag 1; bits 4-6 are dropped.
constexpr uint32_t kOffProfile = 21;      // bits 0-3 profile, bit 7 flag
constexpr uint32_t kOffProfileNibble = 22;  // bits 0-3

// Set request: the header and four bytes, the profile in bits 0-3 of byte 20.
constexpr uint32_t kSetProfileRequestSize = 24;

// Works in two stages: the shared header check delivers iccStatus, then the body is decoded only
// if that status is 0. The four profile outputs are therefore untouched on a refusal or an error.
IccLibStatus readGetProfileResponse(const uint8_t* response, uint32_t respSize,
                                    const uint8_t* request, uint8_t* profileByte,
                                    uint8_t* profile, uint8_t* profileFlag,
                                    uint8_t* profileNibble, uint32_t* iccStatus) {
    bool bodyFollows = false;
    IccLibStatus st = IccCheckResponseHeader(response, respSize, request, iccStatus, &bodyFollows);
    // A firmware refusal also leaves here, with st equal to IccLibSuccess, so callers must look at
    // iccStatus before using the profile outputs.
    if (st != IccLibSuccess || !bodyFollows) return st;
    // Tested only after the status, because a refusal need not carry the four body bytes. It also
    // guarantees that bytes 20 to 22 were received; the caller's response buffer is not
    // initialised beyond them.
    if (respSize != kGetProfileResponseSize) return IccLibInvalidResponseSize;
    *profileByte = response[kOffProfileByte];
    *profile = response[kOffProfile] & 0x0F;
    *profileFlag = (response[kOffProfile] >> 7) & 1;
    *profileNibble = response[kOffProfileNibble] & 0x0F;
    return IccLibSuccess;
}

void buildSetProfileRequest(uint8_t* request, uint32_t* reqSize, uint8_t profile) {
    // Must come first: the buffer is uninitialised stack memory, and fillRequestHeader leaves
    // IccStatus and Reserved as it finds them.
    std::memset(request, 0, kSetProfileRequestSize);
    // Higher bits are dropped without an error, so 0x13 selects profile 3.
    request[kHeaderSize] = profile & 0x0F;
    // BufferLength becomes 24 - 20 = 4.
    fillRequestHeader(request, IccCmdSetProfile, kSetProfileRequestSize);
    *reqSize = kSetProfileRequestSize;
}

}  // namespace

extern "C" IccLibStatus ICC_STDCALL IccHeciGetProfileCmd(
    BOOLEAN useStub, HANDLE handle, uint32_t timeoutMs, BOOLEAN overrideHeader,
    uint32_t overrideApiVersion, uint32_t overrideCommand, uint32_t overrideBufferLength,
    uint8_t* profileByte, uint8_t* profile, uint8_t* profileFlag, uint8_t* profileNibble,
    uint32_t* iccStatus) {
    uint8_t request[IccMessageBufferSize];
    uint8_t response[IccMessageBufferSize];
    uint32_t reqSize = 0;
    uint32_t respSize = IccMessageBufferSize;

    if (iccStatus == nullptr || profileByte == nullptr || profile == nullptr ||
        profileFlag == nullptr || profileNibble == nullptr)
        return IccLibNullParameter;

    IccLibStatus st =
        IccBuildHeaderOnlyRequest(request, IccMessageBufferSize, &reqSize, IccCmdGetProfile);
    if (st != IccLibSuccess) return st;

    const IccHeaderOverride headerOverride = {overrideHeader, overrideApiVersion, overrideCommand,
                                              overrideBufferLength};
    icc::capture::CommandCapture capture;
    st = IccSendRequest(useStub, handle, timeoutMs, headerOverride, request, reqSize, response,
                        &respSize, capture.exchange());
    if (st != IccLibSuccess) return st;

    return capture.done(readGetProfileResponse(response, respSize, request, profileByte, profile,
                                               profileFlag, profileNibble, iccStatus));
}

extern "C" IccLibStatus ICC_STDCALL IccHeciSetProfileCmd(
    BOOLEAN useStub, HANDLE handle, uint32_t timeoutMs, BOOLEAN overrideHeader,
    uint32_t overrideApiVersion, uint32_t overrideCommand, uint32_t overrideBufferLength,
    uint8_t profile, uint32_t* iccStatus) {
    uint8_t request[IccMessageBufferSize];
    uint8_t response[IccMessageBufferSize];
    uint32_t reqSize = 0;
    uint32_t respSize = IccMessageBufferSize;

    if (iccStatus == nullptr) return IccLibNullParameter;

    buildSetProfileRequest(request, &reqSize, profile);

    const IccHeaderOverride headerOverride = {overrideHeader, overrideApiVersion, overrideCommand,
                                              overrideBufferLength};
    icc::capture::CommandCapture capture;
    IccLibStatus st = IccSendRequest(useStub, handle, timeoutMs, headerOverride, request, reqSize,
                                     response, &respSize, capture.exchange());
    if (st != IccLibSuccess) return st;

    return capture.done(IccCheckHeaderOnlyResponse(response, respSize, request, iccStatus));
}
