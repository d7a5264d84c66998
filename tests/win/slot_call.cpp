/*
 * Carries a call from a list of argument slots to an export known only by address. callExport is
 * the entry point: on 32-bit it goes through the assembly thunk and checks the stack balance, on
 * 64-bit through callWithSlots, which picks a function type with the right number of parameters.
 * HighMemory supplies the buffers whose addresses fill pointer slots.
 */
#include "slot_call.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>

#if defined(__i386__)
// edi holds the stack pointer from before the pushes, and a callee must preserve it, so edi minus
// esp after the call is what was left: two slots pushed and one removed gives 4. A zero count
// skips the loop, whose decrement would otherwise wrap.
asm(R"(
    .text
    .globl _iccTestCallMeasured
    .def _iccTestCallMeasured; .scl 2; .type 32; .endef
_iccTestCallMeasured:
    pushl %ebp
    movl  %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl  12(%ebp), %esi
    movl  16(%ebp), %ecx
    movl  %esp, %edi
    testl %ecx, %ecx
    jz    2f
1:
    pushl -4(%esi,%ecx,4)
    decl  %ecx
    jnz   1b
2:
    call  *8(%ebp)
    movl  %edi, %ecx
    subl  %esp, %ecx
    movl  20(%ebp), %edx
    movl  %ecx, (%edx)
    movl  %edi, %esp
    popl  %edi
    popl  %esi
    popl  %ebx
    popl  %ebp
    ret
)");
#endif

namespace icctest {

void pushGuid(std::vector<Slot>& args, const GUID* copy) {
#if defined(__i386__)
    uint32_t words[4];
    std::memcpy(words, copy, sizeof(words));
    for (uint32_t w : words) args.push_back(w);
#else
    args.push_back(slot(copy));
#endif
}

#if !defined(__i386__)
namespace {

template <size_t... I>
Slot callSlots(const void* fn, const Slot* args, std::index_sequence<I...>) {
    using Fn = Slot (*)(decltype(static_cast<void>(I), Slot{})...);
    return reinterpret_cast<Fn>(const_cast<void*>(fn))(args[I]...);
}

template <size_t N = 0>
Slot callUpTo(const void* fn, const Slot* args, size_t count) {
    // Ends the template recursion: a count of 13 matches no N from 0 to 12 and fails here.
    if constexpr (N > 12) {
        ADD_FAILURE() << "no export takes " << count << " arguments";
        return ~Slot{0};
    } else {
        if (count == N) return callSlots(fn, args, std::make_index_sequence<N>{});
        return callUpTo<N + 1>(fn, args, count);
    }
}

}  // namespace

Slot callWithSlots(const void* fn, const Slot* args, size_t count) {
    return callUpTo(fn, args, count);
}
#endif

Slot callExport(const std::string& name, const void* fn, Convention conv,
                const std::vector<Slot>& args) {
#if defined(__i386__)
    // Not a multiple of four, so it cannot pass for a measured result.
    int32_t bytesLeft = 12345;
    uint32_t r = iccTestCallMeasured(fn, args.data(), static_cast<uint32_t>(args.size()),
                                     &bytesLeft);
    int32_t expected = conv == Convention::Stdcall ? 0 : static_cast<int32_t>(4 * args.size());
    EXPECT_EQ(bytesLeft, expected)
        << name << (conv == Convention::Stdcall ? " removes exactly its arguments"
                                                : " leaves its arguments to the caller");
    return r;
#else
    (void)name;
    (void)conv;
    return callWithSlots(fn, args.data(), args.size());
#endif
}

HighMemory::HighMemory(size_t bytes)
    : p_(::VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE | MEM_TOP_DOWN,
                        PAGE_READWRITE)) {}

HighMemory::~HighMemory() {
    // MEM_RELEASE requires a size of 0.
    if (p_) ::VirtualFree(p_, 0, MEM_RELEASE);
}

void* HighMemory::get() {
    EXPECT_NE(p_, nullptr) << "VirtualAlloc";
#if !defined(__i386__)
    EXPECT_GT(reinterpret_cast<uintptr_t>(p_), uintptr_t{0xFFFFFFFF}) << "memory above 4 GiB";
    if (reinterpret_cast<uintptr_t>(p_) <= uintptr_t{0xFFFFFFFF}) return nullptr;
#endif
    return p_;
}

}  // namespace icctest
