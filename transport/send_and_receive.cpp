// HeciSendAndReceive: hands one exchange to the stub pipe or to the device,
// and writes it to the capture (capture.h) when the tap is on.
#include "capture.h"
#include "iccheci.h"
#include "transport.h"

namespace icc {

IccLibStatus HeciSendAndReceiveInto(BOOLEAN useStub, HANDLE handle, uint32_t timeoutMs,
                                    const uint8_t* request, uint32_t* reqSize, uint8_t* response,
                                    uint32_t* respSize, capture::Exchange& x) {
    capture::begin(x, handle, useStub != 0 ? capture::kChannelStub : capture::kChannelDevice);
    IccLibStatus st =
        useStub != 0
            ? HeciSendAndReceiveStub(handle, timeoutMs, request, reqSize, response, respSize, x)
            : HeciSendAndReceiveDevice(handle, timeoutMs, request, reqSize, response, respSize,
                                       x);
    capture::end(x, st);
    return st;
}

}  // namespace icc

extern "C" IccLibStatus ICC_CDECL HeciSendAndReceive(BOOLEAN useStub, HANDLE handle,
                                                     uint32_t timeoutMs, const uint8_t* request,
                                                     uint32_t* reqSize, uint8_t* response,
                                                     uint32_t* respSize) {
    icc::capture::Exchange x;
    IccLibStatus st = icc::HeciSendAndReceiveInto(useStub, handle, timeoutMs, request, reqSize,
                                                  response, respSize, x);
    icc::capture::write(x, st);
    return st;
}
