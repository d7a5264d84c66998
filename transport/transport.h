// Internal pieces of the transport shared between its files.
#pragma once

#include "iccheci.h"

namespace icc {

// The pipe that a peer program serves in the firmware's place.
constexpr const char* HeciStubPipeName = "\\\\.\\pipe\\heci";

// One exchange over the stub pipe; reached through HeciSendAndReceive.
IccLibStatus HeciSendAndReceiveStub(HANDLE handle, uint32_t timeoutMs, const uint8_t* request,
                                    uint32_t* reqSize, uint8_t* response, uint32_t* respSize);

}  // namespace icc
