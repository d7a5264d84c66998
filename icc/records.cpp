// Record commands: IccHeciGetRecordCmd (command 8) reads a record chosen by
// two selector bytes into the caller's buffer; IccHeciWriteUOBRecordCmd
// (command 11) sends a UOB record and hands back the firmware's 16-bit
// result. Records are length-prefixed blocks: bits 0-10 of the leading u32
// give the length of the whole block, leading word included.
#include "capture.h"
#include "frame.h"

using namespace icc;

namespace {

// Get request: header, two selector bytes, two zero bytes. The response,
// IccStatus 0, is the header alone (no record) or the header and the record.
constexpr uint32_t kGetRecordRequestSize = 24;
constexpr uint32_t kOffFirstSelector = 20;
constexpr uint32_t kOffSecondSelector = 21;
constexpr uint32_t kOffResponseRecord = 20;
constexpr uint32_t kEmptyRecordSize = 4;  // the zero leading word of an empty block

// Write request: header, four zero bytes, the record (IccBuildBlockRequest).
// Response: header, the 16-bit result, two bytes not read.

void buildGetRecordRequest(uint8_t* request, uint32_t* reqSize, uint8_t firstSelector,
                           uint8_t secondSelector) {
    std::memset(request, 0, kGetRecordRequestSize);
    request[kOffFirstSelector] = firstSelector;
    request[kOffSecondSelector] = secondSelector;
    fillRequestHeader(request, IccCmdGetRecord, kGetRecordRequestSize);
    *reqSize = kGetRecordRequestSize;
}

IccLibStatus readGetRecordResponse(const uint8_t* response, uint32_t respSize,
                                   const uint8_t* request, uint8_t* record,
                                   uint32_t recordCapacity, uint32_t* iccStatus) {
    bool bodyFollows = false;
    IccLibStatus st = IccCheckResponseHeader(response, respSize, request, iccStatus, &bodyFollows);
    if (st != IccLibSuccess || !bodyFollows) return st;
    if (respSize == kHeaderSize) {
        // No record: an empty block, its zero leading word, where it fits.
        if (recordCapacity < kEmptyRecordSize) return IccLibBufferTooSmall;
        std::memset(record, 0, kEmptyRecordSize);
        return IccLibSuccess;
    }
    return IccReadBlockResponse(response, respSize, kOffResponseRecord, record, recordCapacity);
}

}  // namespace

extern "C" IccLibStatus ICC_STDCALL IccHeciGetRecordCmd(
    BOOLEAN useStub, HANDLE handle, uint32_t timeoutMs, BOOLEAN overrideHeader,
    uint32_t overrideApiVersion, uint32_t overrideCommand, uint32_t overrideBufferLength,
    uint8_t firstSelector, uint8_t secondSelector, void* record, uint32_t recordCapacity,
    uint32_t* iccStatus) {
    uint8_t request[IccMessageBufferSize];
    uint8_t response[IccMessageBufferSize];
    uint32_t reqSize = 0;
    uint32_t respSize = IccMessageBufferSize;

    if (iccStatus == nullptr || record == nullptr) return IccLibNullParameter;

    buildGetRecordRequest(request, &reqSize, firstSelector, secondSelector);

    const IccHeaderOverride headerOverride = {overrideHeader, overrideApiVersion, overrideCommand,
                                              overrideBufferLength};
    icc::capture::CommandCapture capture;
    IccLibStatus st = IccSendRequest(useStub, handle, timeoutMs, headerOverride, request, reqSize,
                                     response, &respSize, capture.exchange());
    if (st != IccLibSuccess) return st;

    return capture.done(readGetRecordResponse(response, respSize, request,
                                              static_cast<uint8_t*>(record), recordCapacity,
                                              iccStatus));
}

extern "C" IccLibStatus ICC_STDCALL IccHeciWriteUOBRecordCmd(
    BOOLEAN useStub, HANDLE handle, uint32_t timeoutMs, BOOLEAN overrideHeader,
    uint32_t overrideApiVersion, uint32_t overrideCommand, uint32_t overrideBufferLength,
    const void* record, uint16_t* writeResult, uint32_t* iccStatus) {
    uint8_t request[IccMessageBufferSize];
    uint8_t response[IccMessageBufferSize];
    uint32_t reqSize = 0;
    uint32_t respSize = IccMessageBufferSize;

    if (iccStatus == nullptr || record == nullptr || writeResult == nullptr)
        return IccLibNullParameter;

    IccLibStatus st = IccBuildBlockRequest(request, IccMessageBufferSize, &reqSize,
                                           IccCmdWriteUobRecord,
                                           static_cast<const uint8_t*>(record));
    if (st != IccLibSuccess) return st;

    const IccHeaderOverride headerOverride = {overrideHeader, overrideApiVersion, overrideCommand,
                                              overrideBufferLength};
    icc::capture::CommandCapture capture;
    st = IccSendRequest(useStub, handle, timeoutMs, headerOverride, request, reqSize, response,
                        &respSize, capture.exchange());
    if (st != IccLibSuccess) return st;

    return capture.done(IccCheckWriteResultResponse(response, respSize, request, writeResult,
                                                    iccStatus));
}
