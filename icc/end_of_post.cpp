// IccHeciEndOfPostCmd: tells the firmware that POST has ended. The message
// carries no ICC header: a fixed 4-byte request, an 8-byte answer whose byte 1
// is the request's byte 1 with bit 7 set, and whose byte 3 is the result.
#include "capture.h"
#include "frame.h"
#include "transport.h"

using namespace icc;

namespace {

constexpr uint32_t kEndOfPostRequestSize = 4;
constexpr uint32_t kEndOfPostResponseSize = 8;
constexpr uint8_t kEndOfPostGroup = 0xFF;
constexpr uint8_t kEndOfPostCommand = 0x0C;
constexpr uint8_t kEndOfPostAnswer = kEndOfPostCommand | 0x80;
constexpr uint32_t kOffEndOfPostCommand = 1;
constexpr uint32_t kOffEndOfPostResult = 3;

}  // namespace

extern "C" IccLibStatus ICC_STDCALL IccHeciEndOfPostCmd(BOOLEAN useStub, HANDLE handle,
                                                        uint32_t timeoutMs,
                                                        uint8_t* endOfPostResult) {
    if (endOfPostResult == nullptr) return IccLibNullParameter;

    uint8_t req[kEndOfPostRequestSize] = {};
    uint8_t resp[kEndOfPostResponseSize] = {};
    uint32_t reqSize = kEndOfPostRequestSize;
    uint32_t respSize = kEndOfPostResponseSize;
    req[0] = kEndOfPostGroup;
    req[kOffEndOfPostCommand] = kEndOfPostCommand;

    icc::capture::CommandCapture capture;
    IccLibStatus st = HeciSendAndReceiveInto(useStub, handle, timeoutMs, req, &reqSize, resp,
                                             &respSize, capture.exchange());
    if (st != IccLibSuccess) return st;

    if (respSize != kEndOfPostResponseSize) return capture.done(IccLibInvalidResponseSize);
    if (resp[kOffEndOfPostCommand] != kEndOfPostAnswer) return capture.done(IccLibResponseMismatch);
    *endOfPostResult = resp[kOffEndOfPostResult];
    return capture.done(IccLibSuccess);
}
