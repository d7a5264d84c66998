// The exports other than the fourteen commands, as a host tool sees them in
// iccheci.dll: resolved with GetProcAddress by the names the DLL exports them
// by and called through argument slots (slot_call.h), with garbage above each
// 8- and 32-bit argument in its slot, every pointer into memory of its own
// (above 4 GiB on the 64-bit DLL), and only the low byte of a BOOLEAN result
// and the low half of a 32-bit result read.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "export_name.h"
#include "iccheci.h"
#include "peer.h"
#include "slot_call.h"
#include "support.h"

using namespace icctest;

namespace {

// What the calls read and write, all in one block of HighMemory.
struct Mem {
    HANDLE handle;
    uint32_t error, count, reqSize, respSize;
    GUID guid;
    uint8_t properties[8];
    uint8_t request[64];
    uint8_t response[2048];
};

constexpr uint32_t kUntouched = 0xEEEEEEEE;
const HANDLE kUntouchedHandle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x5A5A));

uint8_t boolean(Slot r) { return static_cast<uint8_t>(r); }
uint32_t status(Slot r) { return static_cast<uint32_t>(r); }

class OtherExports : public ::testing::Test {
protected:
    void SetUp() override {
        module_ = ::LoadLibraryA("iccheci.dll");
        ASSERT_NE(module_, nullptr) << "iccheci.dll beside the test program";
        Mem* m = memory_.as<Mem>();
        ASSERT_NE(m, nullptr);
        m_ = m;
        std::memset(m_, 0xEE, sizeof(Mem));
        m_->handle = kUntouchedHandle;
    }
    void TearDown() override {
        if (module_) ::FreeLibrary(module_);
    }
    // Calls the export named exactly `name`, which the DLL must have.
    Slot call(const std::string& name, Convention conv, const std::vector<Slot>& args) {
        const void* fn = reinterpret_cast<const void*>(::GetProcAddress(module_, name.c_str()));
        EXPECT_NE(fn, nullptr) << name;
        if (fn == nullptr) return ~Slot{0};
        return callExport(name, fn, conv, args);
    }
    Slot cdeclCall(const char* name, const std::vector<Slot>& args) {
        return call(name, Convention::Cdecl, args);
    }
    Slot stdcallCall(const char* name, const std::vector<Slot>& args) {
        return call(stdcallExportName(name, static_cast<uint32_t>(args.size())),
                    Convention::Stdcall, args);
    }
    // Puts request in m_->request, the sizes in their places.
    void prepareExchange(const Bytes& request) {
        std::memcpy(m_->request, request.data(), request.size());
        m_->reqSize = static_cast<uint32_t>(request.size());
        m_->respSize = sizeof(m_->response);
    }
    Bytes response(uint32_t size) const { return Bytes(m_->response, m_->response + size); }

    HMODULE module_ = nullptr;
    HighMemory memory_{sizeof(Mem)};
    Mem* m_ = nullptr;
};

#if defined(__i386__)
// The thunk itself reports a callee that removes fewer bytes than were pushed.
TEST_F(OtherExports, ThunkSeesAnUnbalancedCall) {
    const void* setLevel =
        reinterpret_cast<const void*>(::GetProcAddress(module_, "_IccSetVerboseLevel@4"));
    ASSERT_NE(setLevel, nullptr);
    uint32_t args[2] = {0, 0};
    int32_t bytesLeft = 0;
    EXPECT_EQ(iccTestCallMeasured(setLevel, args, 2, &bytesLeft), IccLibSuccess);
    EXPECT_EQ(bytesLeft, 4) << "two slots pushed, one removed";
}
#else
Slot gSeen[12];
Slot recordTwelve(Slot a0, Slot a1, Slot a2, Slot a3, Slot a4, Slot a5, Slot a6, Slot a7,
                  Slot a8, Slot a9, Slot a10, Slot a11) {
    const Slot all[12] = {a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11};
    std::memcpy(gSeen, all, sizeof(all));
    return 0x7000000000000007u;
}

// The caller hands every slot over whole and in its place, registers and
// stack alike, and returns the whole return register.
TEST_F(OtherExports, SlotCallerPassesEverySlotWhole) {
    Slot args[12];
    for (unsigned i = 0; i < 12; ++i) args[i] = 0x0101010101010101u * (i + 1) ^ 0x8000000000000000u;
    std::memset(gSeen, 0, sizeof(gSeen));
    EXPECT_EQ(callWithSlots(reinterpret_cast<const void*>(&recordTwelve), args, 12),
              0x7000000000000007u);
    for (unsigned i = 0; i < 12; ++i) EXPECT_EQ(gSeen[i], args[i]) << "slot " << i;
}
#endif

// The level is the low byte of its slot; strings come back as whole pointers.
TEST_F(OtherExports, LevelVersionAndStatusNames) {
    struct {
        uint32_t slot;
        IccLibStatus expected;
    } levels[] = {{0xABCDEF03, IccLibError}, {0xABCDEF02, IccLibSuccess},
                  {0xABCDEF00, IccLibSuccess}};
    for (const auto& l : levels) {
        SCOPED_TRACE(l.slot);
        EXPECT_EQ(status(stdcallCall("IccSetVerboseLevel", {u32(l.slot)})), l.expected);
    }

    auto version = reinterpret_cast<const char*>(cdeclCall("IccGetLibraryVersion", {}));
    EXPECT_STREQ(version, ICCHECI_VERSION_STRING);
    auto name = reinterpret_cast<const char*>(
        cdeclCall("IccLibStatusName", {u32(IccLibResponseMismatch)}));
    EXPECT_STREQ(name, "IccLibResponseMismatch");
}

struct Sink {
    void* context = nullptr;
    std::string text;
};
Sink gSink;
void __cdecl recordTrace(void* context, const char* text, uint32_t length) {
    gSink.context = context;
    gSink.text.append(text, length);
}

// The sink's context comes back to it whole.
TEST_F(OtherExports, TraceSinkGetsItsContextWhole) {
    gSink = Sink{};
    cdeclCall("IccSetTraceSink", {slot(reinterpret_cast<const void*>(&recordTrace)), slot(m_)});
    EXPECT_EQ(status(stdcallCall("IccSetVerboseLevel", {u32(0xABCDEF02)})), IccLibSuccess);
    // Closing no handle fails, and the failure is traced at level 2.
    EXPECT_EQ(status(cdeclCall("HeciChannelClose", {slot(nullptr)})), IccLibError);
    stdcallCall("IccSetVerboseLevel", {u32(0)});
    cdeclCall("IccSetTraceSink", {slot(nullptr), slot(nullptr)});
    EXPECT_EQ(gSink.context, static_cast<void*>(m_));
    EXPECT_NE(gSink.text.find("HeciChannelClose"), std::string::npos) << gSink.text;
}

// The stub channel: opened into a handle out-parameter, used with useStub's
// slot holding 1 in its low byte and garbage above.
TEST_F(OtherExports, StubChannelOpenAndExchange) {
    Bytes reply = iccMessage(4, 0, hex("01 02 03 04"));
    StubPeer peer({answer(reply)});
    ASSERT_EQ(status(stdcallCall("HeciChannelOpenStub", {slot(&m_->handle)})), IccLibSuccess);
    ASSERT_NE(m_->handle, kUntouchedHandle);
    ASSERT_NE(m_->handle, INVALID_HANDLE_VALUE);

    Bytes request = iccMessage(4, 0);
    prepareExchange(request);
    EXPECT_EQ(status(cdeclCall("HeciSendAndReceive",
                               {u32(0xABCDEF01), slot(m_->handle), u32(2000), slot(m_->request),
                                slot(&m_->reqSize), slot(m_->response), slot(&m_->respSize)})),
              IccLibSuccess);
    EXPECT_EQ(response(m_->respSize), reply);
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(peer.requests()[0], request);
    ::CloseHandle(m_->handle);
}

// An overlapped device handle: the whole exchange, then the channel closed.
TEST_F(OtherExports, DeviceExchangeAndChannelClose) {
    Bytes reply = iccMessage(6, 0, Bytes(12, 3));
    FakeDevice device({answer(reply)});
    HANDLE h = device.open(true);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    Bytes request = iccMessage(6, 0);
    prepareExchange(request);
    EXPECT_EQ(status(cdeclCall("HeciSendAndReceiveWin",
                               {slot(h), u32(2000), slot(m_->request), slot(&m_->reqSize),
                                slot(m_->response), slot(&m_->respSize)})),
              IccLibSuccess);
    EXPECT_EQ(response(m_->respSize), reply);
    ASSERT_EQ(device.requests().size(), 1u);
    EXPECT_EQ(device.requests()[0], request);
    EXPECT_EQ(status(cdeclCall("HeciChannelClose", {slot(h)})), IccLibSuccess);
}

// A plain device handle: write, read, a control request that the device
// refuses (a pipe takes none), the connect request refused alike, and close.
TEST_F(OtherExports, DeviceReadWriteControlAndClose) {
    Bytes reply = iccMessage(2, 0, Bytes(8, 0x11));
    FakeDevice device({answer(reply)});
    HANDLE h = device.open(false);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);

    Bytes request = iccMessage(2, 0);
    prepareExchange(request);
    EXPECT_EQ(boolean(cdeclCall("HeciWrite", {slot(h), slot(m_->request), u32(m_->reqSize),
                                              slot(&m_->count), slot(&m_->error)})),
              0xFF);
    EXPECT_EQ(m_->count, request.size());
    m_->count = kUntouched;
    EXPECT_EQ(boolean(cdeclCall("HeciRead", {slot(h), slot(m_->response), u32(m_->respSize),
                                             slot(&m_->count), slot(&m_->error)})),
              0xFF);
    ASSERT_EQ(m_->count, reply.size());
    EXPECT_EQ(response(m_->count), reply);
    ASSERT_EQ(device.requests().size(), 1u);
    EXPECT_EQ(device.requests()[0], request);

    m_->guid = GUID{0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
    m_->error = kUntouched;
    EXPECT_EQ(boolean(cdeclCall("HeciIoCtl",
                                {slot(h), u32(HeciConnectClientIoctl), slot(&m_->guid),
                                 u32(sizeof(GUID)), slot(m_->properties),
                                 u32(sizeof(m_->properties)), slot(&m_->count),
                                 slot(&m_->error)})),
              0);
    uint32_t refused = m_->error;
    EXPECT_NE(refused, kUntouched);
    EXPECT_NE(refused, 0u);

    m_->error = kUntouched;
    std::vector<Slot> connect{slot(h)};
    pushGuid(connect, &m_->guid);
    connect.push_back(slot(m_->properties));
    connect.push_back(slot(&m_->error));
    EXPECT_EQ(boolean(cdeclCall("HeciConnectClient", connect)), 0);
    EXPECT_EQ(m_->error, refused) << "the same request, refused the same way";

    m_->error = kUntouched;
    EXPECT_EQ(boolean(cdeclCall("HeciClose", {slot(h), slot(&m_->error)})), 0xFF);
    EXPECT_EQ(m_->error, kUntouched);
}

// No device of the interface: each way of opening one fails at finding it,
// reports why, and leaves the handle out-parameter as it was.
TEST_F(OtherExports, OpeningWithNoDeviceOfTheInterface) {
    m_->guid = GUID{0x0BADF00D, 0x1234, 0x5678, {9, 8, 7, 6, 5, 4, 3, 2}};
    for (const char* name :
         {"HeciOpenHandle", "HeciOverlappedOpenHandle", "HeciOpenFixedAddressHandle"}) {
        SCOPED_TRACE(name);
        m_->error = kUntouched;
        std::vector<Slot> args;
        pushGuid(args, &m_->guid);
        args.push_back(slot(&m_->handle));
        args.push_back(slot(&m_->error));
        EXPECT_EQ(boolean(cdeclCall(name, args)), 0);
        EXPECT_EQ(m_->error, static_cast<uint32_t>(ERROR_NO_MORE_ITEMS));
        EXPECT_EQ(m_->handle, kUntouchedHandle);
    }
    EXPECT_EQ(status(cdeclCall("HeciChannelOpen", {slot(&m_->handle), slot(&m_->guid)})),
              IccLibError);
    EXPECT_EQ(m_->handle, kUntouchedHandle);
}

}  // namespace
