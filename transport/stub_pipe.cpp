// The stub path: the client end of the message pipe "\\.\pipe\heci", served
// by a peer program that answers in the firmware's place.
#include "capture.h"
#include "sys.h"
#include "trace.h"
#include "transport.h"

namespace icc {

using namespace icc::sys;

IccLibStatus HeciSendAndReceiveStub(HANDLE handle, uint32_t timeoutMs, const uint8_t* request,
                                    uint32_t* reqSize, uint8_t* response, uint32_t* respSize,
                                    capture::Exchange& x) {
    (void)timeoutMs;  // every pipe operation blocks until the peer acts
    Calls& os = calls();
    traceDump("HeciSendAndReceiveStub", true, request, *reqSize);
    capture::sent(x, request, *reqSize);

    DWORD bytesWritten = 0;
    if (!os.WriteFile(handle, request, *reqSize, &bytesWritten, nullptr)) {
        traceAlways("Failed to send message request\n");
        return IccLibSendError;
    }
    *reqSize = bytesWritten;
    if (response == nullptr) return IccLibSuccess;

    DWORD received = 0;
    bool readFailed = false;
    if (!os.ReadFile(handle, response, *respSize, &received, nullptr)) {
        if (os.GetLastError() != ERROR_MORE_DATA) {
            traceAlways("Failed to fetch message response\n");
            readFailed = true;
        } else {
            // The message is larger than the caller's buffer. Take the rest
            // of it off the pipe so that the next exchange stays in step.
            for (;;) {
                uint8_t scrap[512];
                DWORD n = 0;
                if (os.ReadFile(handle, scrap, sizeof(scrap), &n, nullptr)) break;
                if (os.GetLastError() != ERROR_MORE_DATA) {
                    traceAlways("Failed to fetch message response\n");
                    return IccLibReceiveError;
                }
            }
            traceAlways("HeciSendAndReceive invalid response len error\n");
            return IccLibInvalidResponseSize;
        }
    }
    *respSize = received;
    traceDump("HeciSendAndReceiveStub", false, response, *respSize);
    capture::received(x, response, *respSize);
    return readFailed ? IccLibReceiveError : IccLibSuccess;
}

}  // namespace icc

using namespace icc::sys;

extern "C" IccLibStatus ICC_STDCALL HeciChannelOpenStub(HANDLE* handle) {
    icc::capture::channelOpening();
    Calls& os = calls();
    for (;;) {
        // Identification only: whatever serves the pipe cannot act with our rights.
        *handle = os.CreateFileA(icc::HeciStubPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                                 nullptr);
        if (*handle != INVALID_HANDLE_VALUE) break;
        if (os.GetLastError() != ERROR_PIPE_BUSY) {
            icc::traceAlways("Could not open pipe.\n");
            return IccLibPipeOpenError;
        }
        if (!os.WaitNamedPipeA(icc::HeciStubPipeName, 1000)) {
            icc::traceAlways("Could not open pipe.\n");
            return IccLibPipeWaitError;
        }
    }
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!os.SetNamedPipeHandleState(*handle, &mode, nullptr, nullptr)) {
        icc::traceAlways("SetNamedPipeHandleState failed.\n");
        return IccLibError;
    }
    icc::capture::channelOpened(*handle, icc::capture::kChannelStub, nullptr);
    return IccLibSuccess;
}
