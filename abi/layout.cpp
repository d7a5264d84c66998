// The layout of every type that crosses the exported interface, fixed at
// compile time on each target the library is built for (32-bit x86 Windows,
// 64-bit x64 Windows, Linux): a host compiled by another compiler, or in
// another language, relies on these sizes and offsets. Compiled into the
// library, so that no build of it can have another layout.
#include <cstddef>
#include <cstdint>

#include "iccheci.h"

namespace {

constexpr std::size_t kPointer = sizeof(void*);
#if defined(_WIN32) && !defined(_WIN64)
static_assert(kPointer == 4, "32-bit Windows has 4-byte pointers");
#else
static_assert(kPointer == 8, "64-bit Windows and Linux (x86-64) have 8-byte pointers");
#endif

// The GUID, passed by value to the open functions and by pointer to
// HeciChannelOpen: 16 bytes, 4-byte aligned, no padding.
static_assert(sizeof(GUID) == 16, "GUID is 16 bytes");
static_assert(alignof(GUID) == 4, "GUID is 4-byte aligned");
static_assert(offsetof(GUID, Data1) == 0, "GUID.Data1 at 0");
static_assert(offsetof(GUID, Data2) == 4, "GUID.Data2 at 4");
static_assert(offsetof(GUID, Data3) == 6, "GUID.Data3 at 6");
static_assert(offsetof(GUID, Data4) == 8, "GUID.Data4 at 8");
static_assert(sizeof(GUID::Data4) == 8, "GUID.Data4 is 8 bytes");

// The message header: five u32 fields, 20 bytes.
static_assert(sizeof(IccMessageHeader) == IccMessageHeaderSize, "IccMessageHeader is 20 bytes");
static_assert(alignof(IccMessageHeader) == 4, "IccMessageHeader is 4-byte aligned");
static_assert(offsetof(IccMessageHeader, ApiVersion) == 0, "ApiVersion at 0");
static_assert(offsetof(IccMessageHeader, IccCommand) == 4, "IccCommand at 4");
static_assert(offsetof(IccMessageHeader, IccStatus) == 8, "IccStatus at 8");
static_assert(offsetof(IccMessageHeader, BufferLength) == 12, "BufferLength at 12");
static_assert(offsetof(IccMessageHeader, Reserved) == 16, "Reserved at 16");

// The scalar types of the arguments.
static_assert(sizeof(IccLibStatus) == 4, "IccLibStatus is 4 bytes");
static_assert(sizeof(BOOLEAN) == 1, "BOOLEAN is 1 byte");
static_assert(sizeof(HANDLE) == kPointer, "HANDLE is a pointer");
static_assert(sizeof(IccTraceSink) == kPointer, "IccTraceSink is a function pointer");

}  // namespace
