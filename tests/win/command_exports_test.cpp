// The fourteen command exports as a host tool sees them in iccheci.dll:
// resolved by their decorated stdcall names, called with every argument in
// a 32-bit slot through a thunk that measures the stack pointer around the
// call, and given 8-bit boolean arguments with garbage in the upper bytes
// of their slots.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <functional>
#include <vector>

#include "command_harness.h"
#include "peer.h"

using namespace icctest;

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

namespace {

uint32_t slot(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// What the calls write to.
struct Outs {
    uint32_t icc, w[3];
    uint8_t b[4];
    uint16_t r;
    uint8_t block[2048];
    uint8_t list[4];
    uint8_t sentBlock[8];
};

struct ExportCase {
    const char* name;  // decorated
    uint32_t argCount;
    Bytes reply;
    // The arguments, given the slots to put in the useStub and overrideHeader positions.
    std::function<std::vector<uint32_t>(uint32_t useStub, HANDLE h, uint32_t overrideHeader,
                                        Outs& o)>
        args;
};

// The override group with overrideHeader in its slot: values that would
// change the request if they were applied.
std::vector<uint32_t> common(uint32_t useStub, HANDLE h, uint32_t overrideHeader) {
    return {useStub, slot(h), 2000, overrideHeader, 0x0BADF00D, 0x77, 0x12345};
}

template <typename... T>
std::vector<uint32_t> with(std::vector<uint32_t> head, T... rest) {
    for (uint32_t v : {static_cast<uint32_t>(rest)...}) head.push_back(v);
    return head;
}

std::vector<ExportCase> exportCases() {
    Bytes record8 = cat({le32(8), Bytes(4, 0x42)});
    return {
        {"_IccHeciGetProfileCmd@48", 12, iccMessage(4, 0, hex("03 f5 a7 00")),
         [](uint32_t s, HANDLE h, uint32_t ov, Outs& o) {
             return with(common(s, h, ov), slot(&o.b[0]), slot(&o.b[1]), slot(&o.b[2]),
                         slot(&o.b[3]), slot(&o.icc));
         }},
        {"_IccHeciSetProfileCmd@36", 9, iccMessage(5, 0),
         [](uint32_t s, HANDLE h, uint32_t ov, Outs& o) {
             return with(common(s, h, ov), 0xFFFFFF03u, slot(&o.icc));
         }},
        {"_IccHeciSetClockEnablesCmd@44", 11, iccMessage(3, 0),
         [](uint32_t s, HANDLE h, uint32_t ov, Outs& o) {
             return with(common(s, h, ov), 0x11u, 0x22u, 0u, slot(&o.icc));
         }},
        {"_IccHeciGetClockEnablesMask@28", 7, iccMessage(12, 0, Bytes(8, 1)),
         [](uint32_t s, HANDLE h, uint32_t, Outs& o) {
             return std::vector<uint32_t>{s, slot(h), 2000, 0x5A, slot(&o.w[0]), slot(&o.w[1]),
                                          slot(&o.icc)};
         }},
        {"_IccHeciLockIccRegistersGetCmd@36", 9, iccMessage(2, 0, Bytes(8, 0)),
         [](uint32_t s, HANDLE h, uint32_t ov, Outs& o) {
             return with(common(s, h, ov), slot(o.block), slot(&o.icc));
         }},
        {"_IccHeciLockIccRegistersSetCmd@40", 10, iccMessage(2, 0, Bytes(4, 0)),
         [](uint32_t s, HANDLE h, uint32_t ov, Outs& o) {
             return with(common(s, h, ov), 0u, slot(o.list), slot(&o.icc));
         }},
        {"_IccHeciGetClockCapabilitiesCmd@44", 11, iccMessage(6, 0, Bytes(12, 3)),
         [](uint32_t s, HANDLE h, uint32_t ov, Outs& o) {
             return with(common(s, h, ov), slot(&o.w[0]), slot(&o.b[0]), slot(&o.w[1]),
                         slot(&o.icc));
         }},
        {"_IccHeciGetClockRangeDefinitionRecordCmd@44", 11, iccMessage(7, 0, Bytes(64, 7)),
         [](uint32_t s, HANDLE h, uint32_t ov, Outs& o) {
             return with(common(s, h, ov), 1u, 2u, slot(o.block), slot(&o.icc));
         }},
        {"_IccHeciGetRecordCmd@48", 12, iccMessage(8, 0, record8),
         [](uint32_t s, HANDLE h, uint32_t ov, Outs& o) {
             return with(common(s, h, ov), 1u, 2u, slot(o.block), 2048u, slot(&o.icc));
         }},
        {"_IccHeciWriteUOBRecordCmd@40", 10, iccMessage(11, 0, Bytes(4, 0)),
         [](uint32_t s, HANDLE h, uint32_t ov, Outs& o) {
             return with(common(s, h, ov), slot(o.sentBlock), slot(&o.r), slot(&o.icc));
         }},
        {"_IccHeciReadRegistersCmd@44", 11, iccMessage(9, 0, cat({Bytes(4, 0), record8})),
         [](uint32_t s, HANDLE h, uint32_t ov, Outs& o) {
             return with(common(s, h, ov), slot(o.block), 2048u, 0u, slot(&o.icc));
         }},
        {"_IccHeciWriteRegistersCmd@44", 11, iccMessage(10, 0, Bytes(4, 0)),
         [](uint32_t s, HANDLE h, uint32_t ov, Outs& o) {
             return with(common(s, h, ov), 0u, slot(o.sentBlock), slot(&o.r), slot(&o.icc));
         }},
        {"_IccHeciGetDebugData@20", 5, iccMessage(13, 0, Bytes(36, 9)),
         [](uint32_t s, HANDLE h, uint32_t, Outs& o) {
             return std::vector<uint32_t>{s, slot(h), 2000, slot(o.block), slot(&o.icc)};
         }},
        {"_IccHeciEndOfPostCmd@16", 4, hex("00 8c 00 2a 00 00 00 00"),
         [](uint32_t s, HANDLE h, uint32_t, Outs& o) {
             return std::vector<uint32_t>{s, slot(h), 2000, slot(&o.b[0])};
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
    // Calls export c with the given slots; checks that it removed exactly its arguments.
    uint32_t call(const ExportCase& c, uint32_t useStub, HANDLE h, uint32_t overrideHeader,
                  Outs& o) {
        const void* fn = get(c.name);
        EXPECT_NE(fn, nullptr) << c.name;
        if (fn == nullptr) return 0xFFFFFFFF;
        std::vector<uint32_t> args = c.args(useStub, h, overrideHeader, o);
        EXPECT_EQ(args.size(), c.argCount);
        int32_t bytesLeft = 12345;
        uint32_t st = iccTestCallMeasured(fn, args.data(), static_cast<uint32_t>(args.size()),
                                          &bytesLeft);
        EXPECT_EQ(bytesLeft, 0) << c.name << " leaves the stack pointer where it was";
        return st;
    }
    static void prepare(Outs& o) {
        std::memset(&o, 0xEE, sizeof(o));
        std::memcpy(o.list, "\0\0\0\0", 4);
        std::memcpy(o.sentBlock, "\x08\0\0\0\x42\x42\x42\x42", 8);
    }
    HMODULE module_ = nullptr;
};

// The thunk itself reports a callee that removes fewer bytes than were pushed.
TEST_F(CommandExports, ThunkSeesAnUnbalancedCall) {
    const void* setLevel = get("_IccSetVerboseLevel@4");
    ASSERT_NE(setLevel, nullptr);
    uint32_t args[2] = {0, 0};
    int32_t bytesLeft = 0;
    EXPECT_EQ(iccTestCallMeasured(setLevel, args, 2, &bytesLeft), IccLibSuccess);
    EXPECT_EQ(bytesLeft, 4) << "two slots pushed, one removed";
}

// Each export over the stub pipe, useStub's slot holding 1 in its low byte
// and garbage above; overrideHeader's slot holding 0 in its low byte.
TEST_F(CommandExports, EachExportOverTheStubPipe) {
    using OpenStub = IccLibStatus(__stdcall*)(HANDLE*);
    auto openStub = reinterpret_cast<OpenStub>(const_cast<void*>(get("_HeciChannelOpenStub@4")));
    ASSERT_NE(openStub, nullptr);
    for (const ExportCase& c : exportCases()) {
        SCOPED_TRACE(c.name);
        StubPeer peer({answer(c.reply)});
        HANDLE h = INVALID_HANDLE_VALUE;
        ASSERT_EQ(openStub(&h), IccLibSuccess);
        Outs o;
        prepare(o);
        EXPECT_EQ(call(c, 0xABCDEF01, h, 0x100, o), IccLibSuccess);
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
        Outs o;
        prepare(o);
        EXPECT_EQ(call(c, 0x100, h, 0xFF00, o), IccLibSuccess);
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
        uint32_t useStub;
        IccLibStatus expected;
    } slots[] = {{0x100, IccLibError}, {0xFFFFFF00, IccLibError}, {0x101, IccLibSendError},
                 {0x80, IccLibSendError}};
    for (const ExportCase& c : exportCases()) {
        for (const auto& s : slots) {
            SCOPED_TRACE(std::string(c.name) + " useStub slot " + std::to_string(s.useStub));
            Outs o;
            prepare(o);
            EXPECT_EQ(call(c, s.useStub, nullptr, 0, o), s.expected);
        }
    }
}

}  // namespace
