// HeciSendAndReceive: hands one exchange to the stub pipe or to the device.
#include "iccheci.h"
#include "transport.h"

// Forwards its arguments unchanged and returns the chosen path's status as is, checking nothing
// itself.
extern "C" IccLibStatus ICC_CDECL HeciSendAndReceive(BOOLEAN useStub, HANDLE handle,
                                                     uint32_t timeoutMs, const uint8_t* request,
                                                     uint32_t* reqSize, uint8_t* response,
                                                     uint32_t* respSize) {
    // Any nonzero value selects the stub, 1 and 0xFF alike.
    if (useStub != 0)
        return icc::HeciSendAndReceiveStub(handle, timeoutMs, request, reqSize, response, respSize);
    // On this path a null response means send only.
    return HeciSendAndReceiveWin(handle, timeoutMs, request, reqSize, response, respSize);
}
