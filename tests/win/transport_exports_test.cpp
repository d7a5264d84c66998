// The DLL as a host tool sees it: the transport exports resolved by name
// with GetProcAddress and used over the real message-mode named pipe.
#include <gtest/gtest.h>
#include <windows.h>

#include "export_name.h"
#include "peer.h"

using namespace icctest;

namespace {

// Loads the DLL before each test and frees it afterwards. A failed load skips the test body but
// not TearDown, hence the null check there.
class Dll : public ::testing::Test {
protected:
    void SetUp() override {
        module_ = ::LoadLibraryA("iccheci.dll");
        ASSERT_NE(module_, nullptr) << "iccheci.dll beside the test program";
    }
    void TearDown() override {
        if (module_) ::FreeLibrary(module_);
    }
    template <typename F>
    F get(const char* name) {
        // A name the DLL lacks comes back as a null F. F must state the export's calling
        // convention, since on 32-bit a mismatch unbalances the stack.
        return reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module_, name)));
    }
    HMODULE module_ = nullptr;
};

// 32-bit: decorated stdcall names and plain cdecl names. 64-bit: plain names
// only, whatever the convention on 32-bit.
TEST_F(Dll, ExportsEachFunctionUnderTheNameForItsMachine) {
#if defined(__i386__)
    // Both stdcall functions take one argument, so their suffix is @4.
    const char* exported[] = {"_IccSetVerboseLevel@4", "_HeciChannelOpenStub@4",
                              "HeciSendAndReceive", "HeciSendAndReceiveWin"};
    const char* absent[] = {"IccSetVerboseLevel", "IccSetVerboseLevel@4", "HeciChannelOpenStub",
                            "_HeciSendAndReceive", "HeciSendAndReceiveStub"};
#else
    const char* exported[] = {"IccSetVerboseLevel", "HeciChannelOpenStub", "HeciSendAndReceive",
                              "HeciSendAndReceiveWin", "IccHeciGetProfileCmd"};
    // The 32-bit decorated forms must be missing here; @48 would stand for twelve four-byte slots.
    const char* absent[] = {"_IccSetVerboseLevel@4", "IccSetVerboseLevel@4",
                            "_HeciChannelOpenStub@4", "_IccHeciGetProfileCmd@48",
                            "HeciSendAndReceiveStub"};
#endif
    for (const char* name : exported) EXPECT_NE(::GetProcAddress(module_, name), nullptr) << name;
    for (const char* name : absent)
        EXPECT_EQ(::GetProcAddress(module_, name), nullptr) << name << " must not be exported";
}

TEST_F(Dll, ExchangeOverTheNamedPipeThroughTheExports) {
    using SetLevel = IccLibStatus(__stdcall*)(uint8_t);
    using OpenStub = IccLibStatus(__stdcall*)(HANDLE*);
    using SendAndReceive = IccLibStatus(__cdecl*)(BOOLEAN, HANDLE, uint32_t, const uint8_t*,
                                                 uint32_t*, uint8_t*, uint32_t*);
    // The name passes through stdcallExportName because it differs by machine; the cdecl export
    // below is looked up by its plain name on both.
    auto setLevel = get<SetLevel>(stdcallExportName("IccSetVerboseLevel", 1).c_str());
    auto openStub = get<OpenStub>(stdcallExportName("HeciChannelOpenStub", 1).c_str());
    auto sendAndReceive = get<SendAndReceive>("HeciSendAndReceive");
    // Stops before a null pointer could be called.
    ASSERT_TRUE(setLevel && openStub && sendAndReceive);

    // Level 3 is refused; 0 comes last, so the exchange below runs at level 0.
    EXPECT_EQ(setLevel(3), IccLibError);
    EXPECT_EQ(setLevel(0), IccLibSuccess);

    Bytes reply = iccMessage(4, 0, hex("01 02 03 04"));
    // The peer exists before openStub runs, since a named pipe can be opened only once its server
    // end has been created.
    StubPeer peer({answer(reply)});
    HANDLE h = INVALID_HANDLE_VALUE;
    ASSERT_EQ(openStub(&h), IccLibSuccess);
    Bytes request = iccMessage(4, 0);
    uint8_t response[2048];
    // respSize goes in as the buffer's capacity and comes back as the reply's length, which bounds
    // the comparison below.
    uint32_t reqSize = 20, respSize = sizeof(response);
    ASSERT_EQ(sendAndReceive(1, h, 100, request.data(), &reqSize, response, &respSize),
              IccLibSuccess);
    EXPECT_EQ(Bytes(response, response + respSize), reply);
    // at() throws when no request reached the peer, so the test fails instead of reading past an
    // empty list.
    EXPECT_EQ(peer.requests().at(0), request);
    ::CloseHandle(h);
}

}  // namespace
