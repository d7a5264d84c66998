// Clock capability and clock range commands: IccHeciGetClockCapabilitiesCmd
// (command 6) hands back three values of a 12-byte body;
// IccHeciGetClockRangeDefinitionRecordCmd (command 7) hands back a 64-byte
// range definition record as the firmware sent it.
#include "capture.h"
#include "frame.h"

using namespace icc;

namespace {

// Capabilities response, IccStatus 0: header and 12 bytes.
constexpr uint32_t kCapabilitiesResponseSize = 32;
// The u16 at offset 22 becomes the high half and the one at 20 the low half: 0x0002 at 22 and
// 0x0001 at 20 give 0x00020001.
constexpr uint32_t kOffCapabilityPair = 20;  // two u16, as one word
// Only the low two bits reach the caller: a byte of 0xFE is handed back as 2.
constexpr uint32_t kOffCapabilityBits = 24;  // bits 0-1
constexpr uint32_t kOffCapabilityWord = 28;

// Range request: header, two selector bytes, two zero bytes. Response,
// IccStatus 0: header and the record.
constexpr uint32_t kRangeRequestSize = 24;
constexpr uint32_t kOffFirstSelector = 20;
constexpr uint32_t kOffSecondSelector = 21;
// 84 bytes: the 20-byte header and the 64-byte record.
constexpr uint32_t kRangeResponseSize = kHeaderSize + IccRangeDefinitionRecordSize;
// The range command waits this long whatever the caller's time limit.
constexpr uint32_t kRangeTimeoutMs = 5000;

// Writes the three values only once every check has passed. A nonzero IccStatus from the firmware
// still returns IccLibSuccess and leaves them untouched, so a caller must look at iccStatus before
// using them.
IccLibStatus readCapabilitiesResponse(const uint8_t* response, uint32_t respSize,
                                      const uint8_t* request, uint32_t* capabilityPair,
                                      uint8_t* capabilityBits, uint32_t* capabilityWord,
                                      uint32_t* iccStatus) {
    bool bodyFollows = false;
    IccLibStatus st = IccCheckResponseHeader(response, respSize, request, iccStatus, &bodyFollows);
    // Two different exits share this line: a response that failed the header check, and a sound
    // one whose nonzero IccStatus means no body to read.
    if (st != IccLibSuccess || !bodyFollows) return st;
    // The length is compared only now because a response with a nonzero IccStatus may have another
    // one. An exact match also guarantees that the word at offset 28 was received.
    if (respSize != kCapabilitiesResponseSize) return IccLibInvalidResponseSize;
    *capabilityPair = static_cast<uint32_t>(getU16(response + kOffCapabilityPair + 2)) << 16 |
                      getU16(response + kOffCapabilityPair);
    *capabilityBits = response[kOffCapabilityBits] & 0x03;
    *capabilityWord = getU32(response + kOffCapabilityWord);
    return IccLibSuccess;
}

void buildRangeRequest(uint8_t* request, uint32_t* reqSize, uint8_t firstSelector,
                       uint8_t secondSelector) {
    // Has to come before the selectors are stored. The caller's buffer is uninitialised, and bytes
    // 22 and 23 are written nowhere else, so without this they would carry stack contents to the
    // firmware.
    std::memset(request, 0, kRangeRequestSize);
    request[kOffFirstSelector] = firstSelector;
    request[kOffSecondSelector] = secondSelector;
    fillRequestHeader(request, IccCmdGetClockRangeDefinitionRecord, kRangeRequestSize);
    *reqSize = kRangeRequestSize;
}

IccLibStatus readRangeResponse(const uint8_t* response, uint32_t respSize, const uint8_t* request,
                               uint8_t* rangeDefinitionRecord, uint32_t* iccStatus) {
    bool bodyFollows = false;
    IccLibStatus st = IccCheckResponseHeader(response, respSize, request, iccStatus, &bodyFollows);
    if (st != IccLibSuccess || !bodyFollows) return st;
    // Accepts 84 bytes and nothing else, so the copy below never takes in bytes that were not
    // received.
    if (respSize != kRangeResponseSize) return IccLibInvalidResponseSize;
    // No capacity is passed in: the caller's buffer must have room for all 64 bytes.
    std::memcpy(rangeDefinitionRecord, response + kHeaderSize, IccRangeDefinitionRecordSize);
    return IccLibSuccess;
}

}  // namespace

extern "C" IccLibStatus ICC_STDCALL IccHeciGetClockCapabilitiesCmd(
    BOOLEAN useStub, HANDLE handle, uint32_t timeoutMs, BOOLEAN overrideHeader,
    uint32_t overrideApiVersion, uint32_t overrideCommand, uint32_t overrideBufferLength,
    uint32_t* capabilityPair, uint8_t* capabilityBits, uint32_t* capabilityWord,
    uint32_t* iccStatus) {
    uint8_t request[IccMessageBufferSize];
    uint8_t response[IccMessageBufferSize];
    uint32_t reqSize = 0;
    uint32_t respSize = IccMessageBufferSize;

    if (capabilityPair == nullptr || capabilityBits == nullptr || capabilityWord == nullptr ||
        iccStatus == nullptr)
        return IccLibNullParameter;

    IccLibStatus st = IccBuildHeaderOnlyRequest(request, IccMessageBufferSize, &reqSize,
                                                IccCmdGetClockCapabilities);
    if (st != IccLibSuccess) return st;

    const IccHeaderOverride headerOverride = {overrideHeader, overrideApiVersion, overrideCommand,
                                              overrideBufferLength};
    icc::capture::CommandCapture capture;
    st = IccSendRequest(useStub, handle, timeoutMs, headerOverride, request, reqSize, response,
                        &respSize, capture.exchange());
    if (st != IccLibSuccess) return st;

    return capture.done(readCapabilitiesResponse(response, respSize, request, capabilityPair,
                                                 capabilityBits, capabilityWord, iccStatus));
}

extern "C" IccLibStatus ICC_STDCALL IccHeciGetClockRangeDefinitionRecordCmd(
    BOOLEAN useStub, HANDLE handle, uint32_t timeoutMs, BOOLEAN overrideHeader,
    uint32_t overrideApiVersion, uint32_t overrideCommand, uint32_t overrideBufferLength,
    uint8_t firstSelector, uint8_t secondSelector, uint8_t* rangeDefinitionRecord,
    uint32_t* iccStatus) {
    (void)timeoutMs;  // the exchange always gets kRangeTimeoutMs
    uint8_t request[IccMessageBufferSize];
    uint8_t response[IccMessageBufferSize];
    uint32_t reqSize = 0;
    uint32_t respSize = IccMessageBufferSize;

    if (rangeDefinitionRecord == nullptr || iccStatus == nullptr) return IccLibNullParameter;

    buildRangeRequest(request, &reqSize, firstSelector, secondSelector);

    const IccHeaderOverride headerOverride = {overrideHeader, overrideApiVersion, overrideCommand,
                                              overrideBufferLength};
    icc::capture::CommandCapture capture;
    IccLibStatus st = IccSendRequest(useStub, handle, kRangeTimeoutMs, headerOverride, request,
                                     reqSize, response, &respSize, capture.exchange());
    if (st != IccLibSuccess) return st;

    return capture.done(readRangeResponse(response, respSize, request, rangeDefinitionRecord,
                                          iccStatus));
}
