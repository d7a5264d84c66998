// The one seam between the library and the operating system.
//
// Every platform call of the transport goes through the table returned by
// icc::sys::calls(). On Windows its entries start out as the real Win32
// functions; on Linux as the library's own small layer (transport/linux/),
// which offers the same calls with the same error codes. Tests may replace any
// entry to fail a call, or the Nth call, and restore it with resetCalls().
#pragma once

#include "iccheci.h"

#if defined(_WIN32)
#include <windows.h>
#include <setupapi.h>
#else
#include "linux/win_types.h"
#endif

#include <cstddef>

namespace icc::sys {

#if !defined(_WIN32)
using namespace lnx;
#endif

// Allocation and trace output are routed through the seam as well.
void* MemAlloc(size_t size);
void MemFree(void* block);
// Writes bytes to the process's standard output and flushes them at once
// (Linux: the C runtime's stdout; Windows: the standard output handle);
// leaves the caller's last error code as it was.
void WriteOut(const char* text, size_t length);

#define ICC_SYS_CALLS(X)              \
    X(CreateFileA)                    \
    X(WaitNamedPipeA)                 \
    X(SetNamedPipeHandleState)        \
    X(ReadFile)                       \
    X(WriteFile)                      \
    X(GetOverlappedResult)            \
    X(CancelIoEx)                     \
    X(CreateEventA)                   \
    X(WaitForSingleObject)            \
    X(CloseHandle)                    \
    X(GetLastError)                   \
    X(SetLastError)                   \
    X(DeviceIoControl)                \
    X(SetupDiGetClassDevsA)           \
    X(SetupDiEnumDeviceInterfaces)    \
    X(SetupDiGetDeviceInterfaceDetailA) \
    X(SetupDiDestroyDeviceInfoList)   \
    X(GetEnvironmentVariableA)        \
    X(GetModuleFileNameA)

#if defined(_WIN32)
#define ICC_SYS_FIELD(name) decltype(&::name) name;
#else
#define ICC_SYS_FIELD(name) decltype(&lnx::name) name;
#endif

struct Calls {
    ICC_SYS_CALLS(ICC_SYS_FIELD)
    decltype(&icc::sys::MemAlloc) MemAlloc;
    decltype(&icc::sys::MemFree) MemFree;
    decltype(&icc::sys::WriteOut) WriteOut;
};

#undef ICC_SYS_FIELD

// The live table. Library code calls through it; tests may assign entries.
Calls& calls();
// The table as the library starts with it.
const Calls& defaultCalls();
// Puts every entry back to its default.
void resetCalls();

}  // namespace icc::sys
