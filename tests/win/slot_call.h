// Calling a DLL export as a host that knows only its name and its argument
// slots: the tests of the exports pass every argument through here, so that
// they can put garbage where a careless callee might read it.
//   32-bit: every argument in a 32-bit stack slot, pushed by a thunk that
//   measures the stack pointer around the call (stdcall: the callee removes
//   its arguments; cdecl: it leaves them).
//   64-bit: every argument in a 64-bit slot, the first four in registers and
//   the others on the stack; one convention, nothing to measure.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#if defined(__i386__)
// Pushes count 32-bit arguments (args[0] last, so it lies lowest) and calls
// fn. Returns what fn left in eax; *bytesLeft receives the stack pointer
// before the arguments were pushed less the stack pointer after the call: 0
// when fn removed exactly its arguments, the bytes it left otherwise
// (negative when it removed more). The stack pointer is restored either way.
extern "C" uint32_t __cdecl iccTestCallMeasured(const void* fn, const uint32_t* args,
                                                uint32_t count, int32_t* bytesLeft);
#endif

namespace icctest {

#if defined(__i386__)
using Slot = uint32_t;
// What lies above a 32-bit argument in its slot: there is no room.
constexpr Slot kHigh = 0;
#else
using Slot = uint64_t;
constexpr Slot kHigh = 0xA5A5A5A500000000u;
#endif

// A pointer or handle in its slot, whole.
inline Slot slot(const void* p) { return static_cast<Slot>(reinterpret_cast<uintptr_t>(p)); }
// A 32-bit value in its slot, garbage above it where the slot is wider.
inline Slot u32(uint32_t v) { return kHigh | v; }

// Appends a GUID passed by value: on 32-bit its sixteen bytes in four slots;
// on 64-bit the address of the caller's copy, which is what the convention
// passes for a 16-byte structure.
void pushGuid(std::vector<Slot>& args, const GUID* copy);

enum class Convention { Stdcall, Cdecl };

// Calls fn (export `name`) with args and returns the whole of what it left in
// the return register. On 32-bit it also checks, as a test expectation, that
// the callee removed exactly what its convention has it remove.
Slot callExport(const std::string& name, const void* fn, Convention conv,
                const std::vector<Slot>& args);

// Calls fn with count slots, the 64-bit way (not on 32-bit).
Slot callWithSlots(const void* fn, const Slot* args, size_t count);

// Memory of its own, zeroed and allocated top-down: on 64-bit above 4 GiB,
// so that a pointer cut to 32 bits anywhere on its way points elsewhere.
class HighMemory {
public:
    explicit HighMemory(size_t bytes);
    ~HighMemory();
    HighMemory(const HighMemory&) = delete;
    HighMemory& operator=(const HighMemory&) = delete;
    // Null (and a test failure) when the memory cannot be had where it must be.
    void* get();
    template <typename T>
    T* as() {
        return static_cast<T*>(get());
    }

private:
    void* p_;
};

}  // namespace icctest
