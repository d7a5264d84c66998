// The fourteen command exports as a host tool sees them in iccheci.dll,
// resolved with GetProcAddress by the names the DLL exports them by and
// given 8-bit boolean arguments with garbage in the upper bytes of their
// slots.
//   32-bit DLL: decorated stdcall names; every argument in a 32-bit slot,
//   pushed by a thunk that measures the stack pointer around the call.
//   64-bit DLL: plain names; every argument in a 64-bit slot (register or
//   stack), 32-bit arguments with garbage in the upper half of theirs, and
//   every out-pointer above 4 GiB. There is no callee-cleaned stack to check.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "command_harness.h"
#include "export_name.h"
#include "peer.h"

using namespace icctest;

#if defined(__i386__)
// Pushes count 32-bit arguments (args[0] last, so it lies lowest) and calls
// fn. Returns what fn left in eax; *bytesLeft receives the stack pointer
// before the arguments were pushed less the stack pointer after the call: 0
// when fn removed exactly its arguments, the bytes it left otherwise
// (negative when it removed more). The stack pointer is restored either way.
extern "C" uint32_t __cdecl iccTestCallMeasured(const void* fn, const uint32_t* args,
                                                uint32_t count, int32_t* bytesLeft);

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

namespace {

#if defined(__i386__)
using Slot = uint32_t;
// What the upper half of a 32-bit argument's slot holds: there is none.
constexpr Slot kHigh = 0;
#else
using Slot = uint64_t;
constexpr Slot kHigh = 0xA5A5A5A500000000u;
#endif

// A pointer or handle in its slot, whole.
Slot slot(const void* p) { return static_cast<Slot>(reinterpret_cast<uintptr_t>(p)); }
// A 32-bit value in its slot, garbage above it where the slot is wider.
Slot u32(uint32_t v) { return kHigh | v; }

#if !defined(__i386__)
// Calls fn with the count slots of args, each passed as a 64-bit argument:
// the first four in registers, the others in the caller's stack slots.
template <size_t... I>
uint32_t callSlots(const void* fn, const Slot* args, std::index_sequence<I...>) {
    using Fn = uint32_t (*)(decltype(static_cast<void>(I), Slot{})...);
    return reinterpret_cast<Fn>(const_cast<void*>(fn))(args[I]...);
}
template <size_t N = 0>
uint32_t callWithSlots(const void* fn, const Slot* args, size_t count) {
    if constexpr (N > 12) {
        ADD_FAILURE() << "no export takes " << count << " arguments";
        return 0xFFFFFFFF;
    } else {
        if (count == N) return callSlots(fn, args, std::make_index_sequence<N>{});
        return callWithSlots<N + 1>(fn, args, count);
    }
}
#endif

// What the calls write to.
struct Outs {
    uint32_t icc, w[3];
    uint8_t b[4];
    uint16_t r;
    uint8_t block[2048];
    uint8_t list[4];
    uint8_t sentBlock[8];
};

// Outs in memory of its own, top-down: on the 64-bit DLL above 4 GiB, so that
// an out-pointer cut to 32 bits anywhere on its way points elsewhere.
class OutsPage {
public:
    OutsPage()
        : p_(::VirtualAlloc(nullptr, sizeof(Outs), MEM_COMMIT | MEM_RESERVE | MEM_TOP_DOWN,
                            PAGE_READWRITE)) {}
    ~OutsPage() {
        if (p_) ::VirtualFree(p_, 0, MEM_RELEASE);
    }
    OutsPage(const OutsPage&) = delete;
    OutsPage& operator=(const OutsPage&) = delete;
    // Null (and a test failure) when the memory cannot be had where it must be.
    Outs* outs() {
        EXPECT_NE(p_, nullptr) << "VirtualAlloc";
#if !defined(__i386__)
        EXPECT_GT(reinterpret_cast<uintptr_t>(p_), uintptr_t{0xFFFFFFFF}) << "Outs above 4 GiB";
        if (reinterpret_cast<uintptr_t>(p_) <= uintptr_t{0xFFFFFFFF}) return nullptr;
#endif
        return static_cast<Outs*>(p_);
    }

private:
    void* p_;
};

struct ExportCase {
    const char* name;  // plain
    uint32_t argCount;
    Bytes reply;
    // The arguments, given the slots to put in the useStub and overrideHeader positions.
    std::function<std::vector<Slot>(Slot useStub, HANDLE h, Slot overrideHeader, Outs& o)> args;
};

// The override group with overrideHeader in its slot: values that would
// change the request if they were applied.
std::vector<Slot> common(Slot useStub, HANDLE h, Slot overrideHeader) {
    return {useStub, slot(h), u32(2000), overrideHeader, u32(0x0BADF00D), u32(0x77), u32(0x12345)};
}

template <typename... T>
std::vector<Slot> with(std::vector<Slot> head, T... rest) {
    for (Slot v : {static_cast<Slot>(rest)...}) head.push_back(v);
    return head;
}

std::vector<ExportCase> exportCases() {
    Bytes record8 = cat({le32(8), Bytes(4, 0x42)});
    return {
        {"IccHeciGetProfileCmd", 12, iccMessage(4, 0, hex("03 f5 a7 00")),
         [](Slot s, HANDLE h, Slot ov, Outs& o) {
             return with(common(s, h, ov), slot(&o.b[0]), slot(&o.b[1]), slot(&o.b[2]),
                         slot(&o.b[3]), slot(&o.icc));
         }},
        {"IccHeciSetProfileCmd", 9, iccMessage(5, 0),
         [](Slot s, HANDLE h, Slot ov, Outs& o) {
             return with(common(s, h, ov), u32(0xFFFFFF03u), slot(&o.icc));
         }},
        {"IccHeciSetClockEnablesCmd", 11, iccMessage(3, 0),
         [](Slot s, HANDLE h, Slot ov, Outs& o) {
             return with(common(s, h, ov), u32(0x11u), u32(0x22u), u32(0u), slot(&o.icc));
         }},
        {"IccHeciGetClockEnablesMask", 7, iccMessage(12, 0, Bytes(8, 1)),
         [](Slot s, HANDLE h, Slot, Outs& o) {
             return std::vector<Slot>{s,           slot(h),       u32(2000), u32(0xFFFFFF5A),
                                      slot(&o.w[0]), slot(&o.w[1]), slot(&o.icc)};
         }},
        {"IccHeciLockIccRegistersGetCmd", 9, iccMessage(2, 0, Bytes(8, 0)),
         [](Slot s, HANDLE h, Slot ov, Outs& o) {
             return with(common(s, h, ov), slot(o.block), slot(&o.icc));
         }},
        {"IccHeciLockIccRegistersSetCmd", 10, iccMessage(2, 0, Bytes(4, 0)),
         [](Slot s, HANDLE h, Slot ov, Outs& o) {
             return with(common(s, h, ov), u32(0u), slot(o.list), slot(&o.icc));
         }},
        {"IccHeciGetClockCapabilitiesCmd", 11, iccMessage(6, 0, Bytes(12, 3)),
         [](Slot s, HANDLE h, Slot ov, Outs& o) {
             return with(common(s, h, ov), slot(&o.w[0]), slot(&o.b[0]), slot(&o.w[1]),
                         slot(&o.icc));
         }},
        {"IccHeciGetClockRangeDefinitionRecordCmd", 11, iccMessage(7, 0, Bytes(64, 7)),
         [](Slot s, HANDLE h, Slot ov, Outs& o) {
             return with(common(s, h, ov), u32(1u), u32(2u), slot(o.block), slot(&o.icc));
         }},
        {"IccHeciGetRecordCmd", 12, iccMessage(8, 0, record8),
         [](Slot s, HANDLE h, Slot ov, Outs& o) {
             return with(common(s, h, ov), u32(1u), u32(2u), slot(o.block), u32(2048u), slot(&o.icc));
         }},
        {"IccHeciWriteUOBRecordCmd", 10, iccMessage(11, 0, Bytes(4, 0)),
         [](Slot s, HANDLE h, Slot ov, Outs& o) {
             return with(common(s, h, ov), slot(o.sentBlock), slot(&o.r), slot(&o.icc));
         }},
        {"IccHeciReadRegistersCmd", 11, iccMessage(9, 0, cat({Bytes(4, 0), record8})),
         [](Slot s, HANDLE h, Slot ov, Outs& o) {
             return with(common(s, h, ov), slot(o.block), u32(2048u), u32(0u), slot(&o.icc));
         }},
        {"IccHeciWriteRegistersCmd", 11, iccMessage(10, 0, Bytes(4, 0)),
         [](Slot s, HANDLE h, Slot ov, Outs& o) {
             return with(common(s, h, ov), u32(0u), slot(o.sentBlock), slot(&o.r), slot(&o.icc));
         }},
        {"IccHeciGetDebugData", 5, iccMessage(13, 0, Bytes(36, 9)),
         [](Slot s, HANDLE h, Slot, Outs& o) {
             return std::vector<Slot>{s, slot(h), u32(2000), slot(o.block), slot(&o.icc)};
         }},
        {"IccHeciEndOfPostCmd", 4, hex("00 8c 00 2a 00 00 00 00"),
         [](Slot s, HANDLE h, Slot, Outs& o) {
             return std::vector<Slot>{s, slot(h), u32(2000), slot(&o.b[0])};
         }},
    };
}

class CommandExports : public ::testing::Test {
protected:
    void SetUp() override {
        module_ = ::LoadLibraryA("iccheci.dll");
        ASSERT_NE(module_, nullptr) << "iccheci.dll beside the test program";
    }
    void TearDown() override {
        if (module_) ::FreeLibrary(module_);
    }
    const void* get(const char* name) {
        return reinterpret_cast<const void*>(::GetProcAddress(module_, name));
    }
    // Calls export c with the given slots. The 32-bit DLL must remove exactly
    // its arguments from the stack.
    uint32_t call(const ExportCase& c, Slot useStub, HANDLE h, Slot overrideHeader, Outs& o) {
        std::string name = stdcallExportName(c.name, c.argCount);
        const void* fn = get(name.c_str());
        EXPECT_NE(fn, nullptr) << name;
        if (fn == nullptr) return 0xFFFFFFFF;
        std::vector<Slot> args = c.args(useStub, h, overrideHeader, o);
        EXPECT_EQ(args.size(), c.argCount);
#if defined(__i386__)
        int32_t bytesLeft = 12345;
        uint32_t st = iccTestCallMeasured(fn, args.data(), static_cast<uint32_t>(args.size()),
                                          &bytesLeft);
        EXPECT_EQ(bytesLeft, 0) << name << " leaves the stack pointer where it was";
        return st;
#else
        return callWithSlots(fn, args.data(), args.size());
#endif
    }
    static void prepare(Outs& o) {
        std::memset(&o, 0xEE, sizeof(o));
        std::memcpy(o.list, "\0\0\0\0", 4);
        std::memcpy(o.sentBlock, "\x08\0\0\0\x42\x42\x42\x42", 8);
    }
    HMODULE module_ = nullptr;
};

#if defined(__i386__)
// The thunk itself reports a callee that removes fewer bytes than were pushed.
TEST_F(CommandExports, ThunkSeesAnUnbalancedCall) {
    const void* setLevel = get("_IccSetVerboseLevel@4");
    ASSERT_NE(setLevel, nullptr);
    uint32_t args[2] = {0, 0};
    int32_t bytesLeft = 0;
    EXPECT_EQ(iccTestCallMeasured(setLevel, args, 2, &bytesLeft), IccLibSuccess);
    EXPECT_EQ(bytesLeft, 4) << "two slots pushed, one removed";
}
#else
Slot gSeen[12];
uint32_t recordTwelve(Slot a0, Slot a1, Slot a2, Slot a3, Slot a4, Slot a5, Slot a6, Slot a7,
                      Slot a8, Slot a9, Slot a10, Slot a11) {
    const Slot all[12] = {a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11};
    std::memcpy(gSeen, all, sizeof(all));
    return 7;
}

// The caller hands every slot over whole and in its place, registers and stack alike.
TEST_F(CommandExports, SlotCallerPassesEverySlotWhole) {
    Slot args[12];
    for (unsigned i = 0; i < 12; ++i) args[i] = 0x0101010101010101u * (i + 1) ^ 0x8000000000000000u;
    std::memset(gSeen, 0, sizeof(gSeen));
    EXPECT_EQ(callWithSlots(reinterpret_cast<const void*>(&recordTwelve), args, 12), 7u);
    for (unsigned i = 0; i < 12; ++i) EXPECT_EQ(gSeen[i], args[i]) << "slot " << i;
}
#endif

// Each export over the stub pipe, useStub's slot holding 1 in its low byte
// and garbage above; overrideHeader's slot holding 0 in its low byte.
TEST_F(CommandExports, EachExportOverTheStubPipe) {
    using OpenStub = IccLibStatus(__stdcall*)(HANDLE*);
    auto openStub = reinterpret_cast<OpenStub>(
        const_cast<void*>(get(stdcallExportName("HeciChannelOpenStub", 1).c_str())));
    ASSERT_NE(openStub, nullptr);
    for (const ExportCase& c : exportCases()) {
        SCOPED_TRACE(c.name);
        StubPeer peer({answer(c.reply)});
        HANDLE h = INVALID_HANDLE_VALUE;
        ASSERT_EQ(openStub(&h), IccLibSuccess);
        OutsPage page;
        Outs* out = page.outs();
        ASSERT_NE(out, nullptr);
        Outs& o = *out;
        prepare(o);
        EXPECT_EQ(call(c, u32(0xABCDEF01), h, u32(0x100), o), IccLibSuccess);
        ASSERT_EQ(peer.requests().size(), 1u);
        if (c.reply.size() >= 20) {
            EXPECT_EQ(getU32(peer.requests()[0], 4), getU32(c.reply, 4))
                << "the request carries the command's own code: no override";
        }
        ::CloseHandle(h);
    }
}

// useStub passed as 0x100 is false: the call takes the device path.
TEST_F(CommandExports, EachExportOverTheDeviceWithUseStub0x100) {
    for (const ExportCase& c : exportCases()) {
        SCOPED_TRACE(c.name);
        FakeDevice device({answer(c.reply)});
        HANDLE h = device.open(true);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        OutsPage page;
        Outs* out = page.outs();
        ASSERT_NE(out, nullptr);
        Outs& o = *out;
        prepare(o);
        EXPECT_EQ(call(c, u32(0x100), h, u32(0xFF00), o), IccLibSuccess);
        ASSERT_EQ(device.requests().size(), 1u);
        if (c.reply.size() >= 20) {
            EXPECT_EQ(getU32(device.requests()[0], 4), getU32(c.reply, 4));
        }
        ::CloseHandle(h);
    }
}

// With no channel at all the two paths fail differently: the stub path at
// its write (IccLibSendError), the device path at posting its read
// (IccLibError). Only the low byte of useStub's slot decides which.
TEST_F(CommandExports, LowByteOfUseStubChoosesThePath) {
    struct {
        uint32_t useStub;  // its low 32 bits: garbage above them in a 64-bit slot
        IccLibStatus expected;
    } slots[] = {{0x100, IccLibError}, {0xFFFFFF00, IccLibError}, {0x101, IccLibSendError},
                 {0x80, IccLibSendError}};
    for (const ExportCase& c : exportCases()) {
        for (const auto& s : slots) {
            SCOPED_TRACE(std::string(c.name) + " useStub slot " + std::to_string(s.useStub));
            OutsPage page;
            Outs* out = page.outs();
            ASSERT_NE(out, nullptr);
            Outs& o = *out;
            prepare(o);
            EXPECT_EQ(call(c, u32(s.useStub), nullptr, u32(0), o), s.expected);
        }
    }
}

}  // namespace
