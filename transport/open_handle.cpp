// Device discovery and opening: the first present interface of a device
// interface class, opened for reading and writing, for synchronous or for
// overlapped I/O. Nothing here prints; failures come back as a zero BOOLEAN
// with the operating system's error code.
//
// Every call starts from nothing and leaves nothing behind but the handle:
// the device information set and the detail record are released on every
// path before the call returns. A release of the set that fails is tried once
// more; when that fails too, the open fails with its error code (before the
// device is opened), since a caller that opens again and again would
// otherwise leak a set each time without knowing. On a path that has already
// failed, the first failure's code is the one reported.
#include <cstddef>

#include "capture.h"
#include "sys.h"
#include "transport.h"

using namespace icc::sys;

namespace {

// The fixed part of the detail record: its cbSize and the first character of
// DevicePath (5 bytes in a 32-bit process).
constexpr DWORD kDetailFixedSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);

static_assert(sizeof(void*) != 4 || kDetailFixedSize == 5,
              "the detail record's fixed part is 5 bytes in a 32-bit process");

// Destroys the device information set, trying a second time if the first
// attempt fails. False when both fail, with the error code in *error if
// error is given (on a path that has failed already, it is not).
bool releaseSet(Calls& os, HDEVINFO set, DWORD* error = nullptr) {
    if (os.SetupDiDestroyDeviceInfoList(set) || os.SetupDiDestroyDeviceInfoList(set)) return true;
    if (error != nullptr) *error = os.GetLastError();
    return false;
}

}  // namespace

namespace icc {

BOOLEAN HeciOpenHandleByIndex(GUID interfaceGuid, uint32_t memberIndex, HANDLE* handle,
                              BOOLEAN overlapped, uint32_t* lastWinAPIError) {
    capture::channelOpening();
    Calls& os = calls();

    HDEVINFO set = os.SetupDiGetClassDevsA(&interfaceGuid, nullptr, nullptr,
                                           DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        *lastWinAPIError = os.GetLastError();
        return 0;
    }

    SP_DEVICE_INTERFACE_DATA interfaceData{};
    interfaceData.cbSize = sizeof(SP_DEVICE_INTERFACE_DATA);
    if (!os.SetupDiEnumDeviceInterfaces(set, nullptr, &interfaceGuid, memberIndex,
                                        &interfaceData)) {
        *lastWinAPIError = os.GetLastError();
        releaseSet(os, set);
        return 0;
    }

    // Asked without a buffer, the call fails for want of one and reports the
    // size the record needs; its result tells nothing more.
    DWORD detailSize = 0;
    os.SetupDiGetDeviceInterfaceDetailA(set, &interfaceData, nullptr, 0, &detailSize, nullptr);
    if (detailSize < kDetailFixedSize) {
        // No size that could hold even the fixed part (0 when the call failed
        // for another reason): the detail cannot be fetched.
        *lastWinAPIError = os.GetLastError();
        releaseSet(os, set);
        return 0;
    }

    auto* detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(os.MemAlloc(detailSize));
    if (detail == nullptr) {
        *lastWinAPIError = os.GetLastError();
        releaseSet(os, set);
        return 0;
    }

    detail->cbSize = kDetailFixedSize;
    if (!os.SetupDiGetDeviceInterfaceDetailA(set, &interfaceData, detail, detailSize, nullptr,
                                             nullptr)) {
        *lastWinAPIError = os.GetLastError();
        os.MemFree(detail);
        releaseSet(os, set);
        return 0;
    }

    DWORD releaseError = 0;
    if (!releaseSet(os, set, &releaseError)) {
        os.MemFree(detail);
        *lastWinAPIError = releaseError;
        return 0;
    }

    *handle = os.CreateFileA(detail->DevicePath, GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
    // Taken before the record is freed, so that nothing can overwrite it.
    DWORD openError = *handle == INVALID_HANDLE_VALUE ? os.GetLastError() : 0;

    os.MemFree(detail);

    if (*handle == INVALID_HANDLE_VALUE) {
        *lastWinAPIError = openError;
        return 0;
    }
    return 0xFF;
}

}  // namespace icc

extern "C" BOOLEAN ICC_CDECL HeciOpenHandle(GUID interfaceGuid, HANDLE* handle,
                                            uint32_t* lastWinAPIError) {
    return icc::HeciOpenHandleByIndex(interfaceGuid, 0, handle, 0, lastWinAPIError) ? 0xFF : 0;
}

extern "C" BOOLEAN ICC_CDECL HeciOverlappedOpenHandle(GUID interfaceGuid, HANDLE* handle,
                                                      uint32_t* lastWinAPIError) {
    return icc::HeciOpenHandleByIndex(interfaceGuid, 0, handle, 0xFF, lastWinAPIError) ? 0xFF : 0;
}

// Opens the device exactly as HeciOpenHandle does.
extern "C" BOOLEAN ICC_CDECL HeciOpenFixedAddressHandle(GUID interfaceGuid, HANDLE* handle,
                                                        uint32_t* lastWinAPIError) {
    return icc::HeciOpenHandleByIndex(interfaceGuid, 0, handle, 0, lastWinAPIError) ? 0xFF : 0;
}
