// The fourteen command exports as a host tool sees them in iccheci.dll,
// resolved with GetProcAddress by the names the DLL exports them by, called
// through argument slots (slot_call.h) and given 8-bit boolean arguments with
// garbage in the upper bytes of their slots.
//   32-bit DLL: decorated stdcall names; each call removes exactly its
//   arguments from the stack.
//   64-bit DLL: plain names; 32-bit arguments with garbage in the upper half
//   of their 64-bit slots, and every out-pointer above 4 GiB.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "command_harness.h"
#include "export_name.h"
#include "slot_call.h"
#include "peer.h"

using namespace icctest;

namespace {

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
        return static_cast<uint32_t>(callExport(name, fn, Convention::Stdcall, args));
    }
    static void prepare(Outs& o) {
        std::memset(&o, 0xEE, sizeof(o));
        std::memcpy(o.list, "\0\0\0\0", 4);
        std::memcpy(o.sentBlock, "\x08\0\0\0\x42\x42\x42\x42", 8);
    }
    HMODULE module_ = nullptr;
};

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
        HighMemory page(sizeof(Outs));
        Outs* out = page.as<Outs>();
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
        HighMemory page(sizeof(Outs));
        Outs* out = page.as<Outs>();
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
            HighMemory page(sizeof(Outs));
            Outs* out = page.as<Outs>();
            ASSERT_NE(out, nullptr);
            Outs& o = *out;
            prepare(o);
            EXPECT_EQ(call(c, u32(s.useStub), nullptr, u32(0), o), s.expected);
        }
    }
}

}  // namespace
