// Client connection and the channel's life: the connect request, the one-call
// channel open and close, and thin wrappers over the raw device operations
// for host tools that drive the device themselves.
//
// The BOOLEAN functions stand for one operating-system operation each: 0xFF
// on success, 0 on failure with the error code in lastWinAPIError (written on
// failure only), and no output. None of them passes an overlapped record, so
// a zero result is a failure whatever the error code says.
#include "capture.h"
#include "sys.h"
#include "trace.h"
#include "transport.h"

using namespace icc::sys;

namespace {

static_assert(sizeof(GUID) == 16, "a GUID goes to the driver as 16 bytes");

// Size of the record that the driver fills on a successful connect.
constexpr DWORD kClientPropertiesSize = 8;

BOOLEAN failed(uint32_t* lastWinAPIError) {
    *lastWinAPIError = calls().GetLastError();
    return 0;
}

// Hands a u32 count to a call that takes a DWORD* (a distinct type on
// Windows), keeping what the caller's variable held when the call leaves it
// alone, and null as null.
class Count {
public:
    explicit Count(uint32_t* target) : target_(target), value_(target ? *target : 0) {}
    ~Count() {
        if (target_ != nullptr) *target_ = static_cast<uint32_t>(value_);
    }
    Count(const Count&) = delete;
    Count& operator=(const Count&) = delete;
    DWORD* get() { return target_ != nullptr ? &value_ : nullptr; }

private:
    uint32_t* target_;
    DWORD value_;
};

}  // namespace

extern "C" BOOLEAN ICC_CDECL HeciConnectClient(HANDLE handle, GUID clientGuid,
                                               void* clientProperties,
                                               uint32_t* lastWinAPIError) {
    DWORD propertiesSize = 0;  // reported by the driver; nothing looks at it
    if (calls().DeviceIoControl(handle, HeciConnectClientIoctl, &clientGuid, sizeof(clientGuid),
                                clientProperties, kClientPropertiesSize, &propertiesSize,
                                nullptr)) {
        icc::capture::channelOpened(handle, icc::capture::kChannelDevice, &clientGuid);
        return 0xFF;
    }
    return failed(lastWinAPIError);
}

extern "C" IccLibStatus ICC_CDECL HeciChannelOpen(HANDLE* handle, const GUID* clientGuid) {
    constexpr const char* kFunc = "HeciChannelOpen";
    uint32_t lastWinAPIError = 0;
    if (!HeciOverlappedOpenHandle(icc::HeciDeviceInterfaceGuid, handle, &lastWinAPIError)) {
        icc::traceValue(kFunc, "Failed to open HECI device", lastWinAPIError);
        return IccLibError;
    }
    // Filled by the driver and dropped: the library never reads it.
    uint8_t clientProperties[kClientPropertiesSize];
    if (!HeciConnectClient(*handle, *clientGuid, clientProperties, &lastWinAPIError)) {
        // The handle stays open and unconnected; it is the caller's to close.
        icc::traceValue(kFunc, "Failed to connect", lastWinAPIError);
        return IccLibError;
    }
    return IccLibSuccess;
}

extern "C" IccLibStatus ICC_CDECL HeciChannelClose(HANDLE handle) {
    uint32_t lastWinAPIError = 0;
    BOOLEAN closed = HeciClose(handle, &lastWinAPIError);
    // Closing a device handle ends the operations still under way on it, so
    // the exchanges left to them can let go of their buffers now.
    icc::reclaimExchanges();
    if (!closed) {
        icc::traceValue("HeciChannelClose", "Failed to close HECI device", lastWinAPIError);
        return IccLibError;
    }
    return IccLibSuccess;
}

extern "C" BOOLEAN ICC_CDECL HeciIoCtl(HANDLE handle, uint32_t ioControlCode, void* inBuffer,
                                       uint32_t inBufferSize, void* outBuffer,
                                       uint32_t outBufferSize, uint32_t* bytesReturned,
                                       uint32_t* lastWinAPIError) {
    BOOL ok;
    {
        Count returned(bytesReturned);
        ok = calls().DeviceIoControl(handle, ioControlCode, inBuffer, inBufferSize, outBuffer,
                                     outBufferSize, returned.get(), nullptr);
    }
    return ok ? 0xFF : failed(lastWinAPIError);
}

extern "C" BOOLEAN ICC_CDECL HeciWrite(HANDLE handle, const void* buffer, uint32_t bytesToWrite,
                                       uint32_t* bytesWritten, uint32_t* lastWinAPIError) {
    BOOL ok;
    {
        Count written(bytesWritten);
        ok = calls().WriteFile(handle, buffer, bytesToWrite, written.get(), nullptr);
    }
    return ok ? 0xFF : failed(lastWinAPIError);
}

extern "C" BOOLEAN ICC_CDECL HeciRead(HANDLE handle, void* buffer, uint32_t bytesToRead,
                                      uint32_t* bytesRead, uint32_t* lastWinAPIError) {
    BOOL ok;
    {
        Count read(bytesRead);
        ok = calls().ReadFile(handle, buffer, bytesToRead, read.get(), nullptr);
    }
    return ok ? 0xFF : failed(lastWinAPIError);
}

extern "C" BOOLEAN ICC_CDECL HeciClose(HANDLE handle, uint32_t* lastWinAPIError) {
    if (!calls().CloseHandle(handle)) return failed(lastWinAPIError);
    icc::capture::channelClosed(handle);
    return 0xFF;
}
