// Internal pieces of the transport shared between its files.
#pragma once

#include "iccheci.h"

namespace icc {

namespace capture {
struct Exchange;
}

// The pipe that a peer program serves in the firmware's place.
constexpr const char* HeciStubPipeName = "\\\\.\\pipe\\heci";

// One exchange over the stub pipe; reached through HeciSendAndReceive.
// Its facts go to x for the capture (capture.h).
IccLibStatus HeciSendAndReceiveStub(HANDLE handle, uint32_t timeoutMs, const uint8_t* request,
                                    uint32_t* reqSize, uint8_t* response, uint32_t* respSize,
                                    capture::Exchange& x);
// HeciSendAndReceiveWin's exchange, its facts going to x.
IccLibStatus HeciSendAndReceiveDevice(HANDLE handle, uint32_t timeoutMs, const uint8_t* request,
                                      uint32_t* reqSize, uint8_t* response, uint32_t* respSize,
                                      capture::Exchange& x);
// HeciSendAndReceive for a caller that writes the capture itself (a command
// export, with its own status): x is begun and ended here, not written.
IccLibStatus HeciSendAndReceiveInto(BOOLEAN useStub, HANDLE handle, uint32_t timeoutMs,
                                    const uint8_t* request, uint32_t* reqSize, uint8_t* response,
                                    uint32_t* respSize, capture::Exchange& x);

// Device exchanges whose operation could not be ended keep their buffers and
// events until it completes. Frees those whose operation has completed since;
// HeciSendAndReceiveWin and HeciChannelClose call it. Never blocks.
void reclaimExchanges();
// How many exchanges are still left to an operation under way.
int exchangesLeftUnderWay();

// The interface class under which the HECI device is found:
// {E2D1FF34-3458-49A9-88DA-8E6915CE9BE5}. The only GUID the library holds;
// a firmware client's GUID always comes from the caller.
constexpr GUID HeciDeviceInterfaceGuid = {
    0xE2D1FF34, 0x3458, 0x49A9, {0x88, 0xDA, 0x8E, 0x69, 0x15, 0xCE, 0x9B, 0xE5}};

// Finds interface number memberIndex (counted from 0 in enumeration order) of
// the class interfaceGuid among the present devices and opens its device path
// for reading and writing, for overlapped I/O when overlapped is non-zero.
// 0xFF on success with the handle in *handle; 0 on failure with the error code
// in *lastWinAPIError, which is written on failure only. Prints nothing.
BOOLEAN HeciOpenHandleByIndex(GUID interfaceGuid, uint32_t memberIndex, HANDLE* handle,
                              BOOLEAN overlapped, uint32_t* lastWinAPIError);

}  // namespace icc
