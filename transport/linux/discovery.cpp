// The Linux platform layer: device discovery. The interfaces of class {GUID}
// are the sockets in <runtime>/heci-devices/{GUID}/ (device_protocol.h),
// enumerated in the byte order of their names; a set holds the first
// kMaxInterfaces (32) of them in that order, and the rest are not enumerated.

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "linux/device_protocol.h"
#include "linux/handles.h"

namespace icc::sys::lnx {
namespace detail {

void closeDevInfo(Object* set) {
    std::free(set->devInfo.paths);
}

}  // namespace detail

using namespace detail;

// The set of interfaces of one class present now (DIGCF_DEVICEINTERFACE
// required, the enumerator and parent ignored); a class with none is an empty set.
HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, PCSTR, HWND, DWORD flags) {
    if (classGuid == nullptr || !(flags & DIGCF_DEVICEINTERFACE)) {
        setLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    char dir[kPathMax];
    const GUID& g = *classGuid;
    std::snprintf(dir, sizeof(dir),
                  "%s/%s/{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", runtimeDir(),
                  devproto::kDevicesDir, g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                  g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    auto* paths = static_cast<char(*)[kPathMax]>(std::calloc(kMaxInterfaces, kPathMax));
    Object* set = paths ? allocObject(Kind::DevInfo) : nullptr;
    if (set == nullptr) {
        std::free(paths);
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    DevInfoState& s = set->devInfo;
    s.classGuid = g;
    s.paths = paths;
    // A class with no directory simply has no interface present. The set
    // keeps the kMaxInterfaces first names in byte order, whatever order the
    // directory lists them in: the names are kept sorted as they come, and a
    // name after the last kept one, once the set is full, is passed over.
    if (DIR* d = ::opendir(dir)) {
        while (dirent* ent = ::readdir(d)) {
            if (ent->d_name[0] == '.') continue;
            char path[kPathMax];
            if (std::snprintf(path, sizeof(path), "%s/%s", dir, ent->d_name) >=
                static_cast<int>(sizeof(path)))
                continue;
            int at = s.interfaceCount;
            while (at > 0 && std::strcmp(paths[at - 1], path) > 0) --at;
            if (at == kMaxInterfaces) continue;
            struct stat st {};
            if (::stat(path, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
            int last = s.interfaceCount < kMaxInterfaces ? s.interfaceCount : kMaxInterfaces - 1;
            std::memmove(paths[at + 1], paths[at], static_cast<size_t>(last - at) * kPathMax);
            std::strcpy(paths[at], path);
            if (s.interfaceCount < kMaxInterfaces) ++s.interfaceCount;
        }
        ::closedir(d);
    }
    return toHandle(set);
}

// Interface memberIndex of the set's class; past the last: ERROR_NO_MORE_ITEMS.
// The device information record is ignored.
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO setHandle, PSP_DEVINFO_DATA, const GUID* classGuid,
                                 DWORD memberIndex, PSP_DEVICE_INTERFACE_DATA interfaceData) {
    Object* set = fromHandle(setHandle, Kind::DevInfo);
    if (set == nullptr) return fail(ERROR_INVALID_HANDLE);
    DevInfoState& s = set->devInfo;
    if (interfaceData == nullptr || interfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
        return fail(ERROR_INVALID_USER_BUFFER);
    if (classGuid == nullptr || std::memcmp(classGuid, &s.classGuid, sizeof(GUID)) != 0 ||
        memberIndex >= static_cast<DWORD>(s.interfaceCount))
        return fail(ERROR_NO_MORE_ITEMS);
    interfaceData->InterfaceClassGuid = s.classGuid;
    interfaceData->Flags = 1;  // active
    interfaceData->Reserved = memberIndex;
    return TRUE;
}

// The interface's device path, with the size needed reported first
// (ERROR_INSUFFICIENT_BUFFER); the device information record is not filled.
BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO setHandle, PSP_DEVICE_INTERFACE_DATA interfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detailSize,
                                      LPDWORD requiredSize, PSP_DEVINFO_DATA) {
    Object* set = fromHandle(setHandle, Kind::DevInfo);
    if (set == nullptr) return fail(ERROR_INVALID_HANDLE);
    DevInfoState& s = set->devInfo;
    if (interfaceData == nullptr ||
        interfaceData->Reserved >= static_cast<ULONG_PTR>(s.interfaceCount))
        return fail(ERROR_INVALID_PARAMETER);
    const char* path = s.paths[interfaceData->Reserved];
    DWORD needed = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) +
                                      std::strlen(path) + 1);
    if (requiredSize) *requiredSize = needed;
    if (detail == nullptr || detailSize < needed) return fail(ERROR_INSUFFICIENT_BUFFER);
    if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A))
        return fail(ERROR_INVALID_USER_BUFFER);
    std::memcpy(detail->DevicePath, path, std::strlen(path) + 1);
    return TRUE;
}

// Releases a set; any other handle fails with ERROR_INVALID_HANDLE.
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO setHandle) {
    Object* set = fromHandle(setHandle, Kind::DevInfo);
    if (set == nullptr) return fail(ERROR_INVALID_HANDLE);
    closeDevInfo(set);
    freeObject(set);
    return TRUE;
}

}  // namespace icc::sys::lnx
