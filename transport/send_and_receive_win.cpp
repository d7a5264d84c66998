// HeciSendAndReceiveWin: one overlapped exchange on a connected HECI device
// handle. The read is posted before the write, the write is waited for before
// the read, each wait bounded by timeoutMs. No operation outlives the call:
// on every failure an operation still under way is cancelled and its
// completion awaited before the exchange returns.
#include <cstring>

#include "sys.h"
#include "trace.h"
#include "transport.h"

using namespace icc::sys;

namespace {

constexpr const char* kFunc = "HeciSendAndReceiveWin";
constexpr DWORD kRxBufferSize = 4096;

struct Exchange {
    HANDLE handle;
    OVERLAPPED readOvrl;
    OVERLAPPED writeOvrl;
    bool readPending;
    bool writePending;

    // Ends whatever is still under way, releases the events and returns status.
    IccLibStatus finish(IccLibStatus status) {
        Calls& os = calls();
        endOperation(os, writeOvrl, writePending);
        endOperation(os, readOvrl, readPending);
        if (writeOvrl.hEvent != nullptr) os.CloseHandle(writeOvrl.hEvent);
        if (readOvrl.hEvent != nullptr) os.CloseHandle(readOvrl.hEvent);
        return status;
    }

    void endOperation(Calls& os, OVERLAPPED& ovl, bool& pending) {
        if (!pending) return;
        DWORD ignored = 0;
        os.CancelIoEx(handle, &ovl);
        os.GetOverlappedResult(handle, &ovl, &ignored, TRUE);
        pending = false;
    }

    IccLibStatus fail(IccLibStatus status, const char* text, DWORD error) {
        icc::traceValue(kFunc, text, error);
        return finish(status);
    }
};

}  // namespace

extern "C" IccLibStatus ICC_CDECL HeciSendAndReceiveWin(HANDLE handle, uint32_t timeoutMs,
                                                        const uint8_t* request, uint32_t* reqSize,
                                                        uint8_t* response, uint32_t* respSize) {
    Calls& os = calls();
    DWORD error = 0;
    DWORD bytesWritten = 0;
    DWORD bytesRead = 0;
    uint8_t intRxBuffer[kRxBufferSize];
    Exchange x{};
    x.handle = handle;

    icc::traceDump(kFunc, true, request, *reqSize);

    if (response != nullptr) {
        icc::traceStep(kFunc, "Installing rx buffer");
        x.readOvrl.hEvent = os.CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (x.readOvrl.hEvent == nullptr)
            return x.fail(IccLibError, "Failed to install rx buffer", os.GetLastError());
        BOOL posted = os.ReadFile(handle, intRxBuffer, kRxBufferSize, &bytesRead, &x.readOvrl);
        error = posted ? 0 : os.GetLastError();
        if (posted) {
            icc::traceStep(kFunc, "ReadFile returned TRUE");
        } else {
            icc::traceStep(kFunc, "ReadFile returned FALSE");
            if (error != ERROR_IO_PENDING)
                return x.fail(IccLibError, "Failed to install rx buffer", error);
            x.readPending = true;
        }
    }

    x.writeOvrl.hEvent = os.CreateEventA(nullptr, TRUE, FALSE, nullptr);
    error = x.writeOvrl.hEvent == nullptr ? os.GetLastError() : 0;
    icc::traceStep(kFunc, "Sending message");
    if (x.writeOvrl.hEvent == nullptr)
        return x.fail(IccLibSendError, "Failed to install tx buffer", error);
    if (!os.WriteFile(handle, request, *reqSize, &bytesWritten, &x.writeOvrl)) {
        error = os.GetLastError();
        if (error != ERROR_IO_PENDING)
            return x.fail(IccLibSendError, "Failed to install tx buffer", error);
        x.writePending = true;
    }

    icc::traceStep(kFunc, "Waiting for send to complete");
    if (os.WaitForSingleObject(x.writeOvrl.hEvent, timeoutMs) != WAIT_OBJECT_0)
        return x.fail(IccLibSendError, "Failed to wait for send to complete", os.GetLastError());

    icc::traceStep(kFunc, "Getting sent results");
    BOOL sent = os.GetOverlappedResult(handle, &x.writeOvrl, &bytesWritten, TRUE);
    x.writePending = false;
    if (!sent)
        return x.fail(IccLibSendError, "Failed to get send overlapped results", os.GetLastError());

    icc::traceValue(kFunc, "Sent bytes", bytesWritten);
    *reqSize = bytesWritten;

    if (response == nullptr) return x.finish(IccLibSuccess);

    bytesRead = 0;
    icc::traceStep(kFunc, "Waiting for recv to complete");
    if (os.WaitForSingleObject(x.readOvrl.hEvent, timeoutMs) != WAIT_OBJECT_0)
        return x.fail(IccLibReceiveError, "Failed to wait for recv to complete", os.GetLastError());

    icc::traceStep(kFunc, "Getting recv results");
    BOOL received = os.GetOverlappedResult(handle, &x.readOvrl, &bytesRead, TRUE);
    x.readPending = false;
    if (!received)
        return x.fail(IccLibReceiveError, "Failed to get recv overlapped results",
                      os.GetLastError());

    icc::traceValue(kFunc, "Received bytes", bytesRead);

    if (bytesRead > *respSize) {
        icc::traceAlways("HeciSendAndReceive invalid response len error\n");
        return x.finish(IccLibInvalidResponseSize);
    }
    std::memcpy(response, intRxBuffer, bytesRead);
    *respSize = bytesRead;
    icc::traceDump(kFunc, false, response, *respSize);
    return x.finish(IccLibSuccess);
}
