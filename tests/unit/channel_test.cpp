// Client connection and the channel's life: HeciConnectClient,
// HeciChannelOpen, HeciChannelClose and the raw wrappers HeciIoCtl,
// HeciWrite, HeciRead and HeciClose.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "faults.h"
#include "peer.h"
#include "sys.h"
#include "transport.h"

using namespace icctest;
using namespace icc::sys;

namespace {

// A marker no call in these tests is expected to hand back. It lets a test tell a handle that was
// left alone from one set to INVALID_HANDLE_VALUE, which is what a refused open stores.
const HANDLE kUntouched = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x5A5A));
// Preloaded into error and status outputs. If it is still there after a call, the call did not
// write that output.
constexpr uint32_t kUnset = 0xDEADBEEF;

// {12345678-9ABC-DEF0-1122-334455667788} and its 16 bytes in memory.
const GUID kClient = {0x12345678, 0x9ABC, 0xDEF0, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}};
// The first three GUID fields are stored low byte first and the last eight bytes in reading order:
// 0x12345678 gives 78 56 34 12, 0x9ABC gives bc 9a, 0xDEF0 gives f0 de, then 11 to 88 follow as
// written.
const char* kClientBytes = "78 56 34 12 bc 9a f0 de 11 22 33 44 55 66 77 88";

// Builds the exact trace text the tests compare against, newline included. The code is in
// upper-case hex without padding, so a failed class query with 0x57 reads "[HeciChannelOpen]
// Failed to open HECI device [0x57]". Text beyond 159 characters would be cut by snprintf.
std::string line(const char* func, const char* text, uint32_t code) {
    char buf[160];
    std::snprintf(buf, sizeof(buf), "[%s] %s [0x%X]\n", func, text, code);
    return buf;
}

// Holds the one handle a test works on and closes it in TearDown, so a failed ASSERT does not
// leave it open. A test that closes the handle itself has to put kUntouched back into handle_, or
// TearDown closes the same value a second time.
class Channel : public ::testing::Test {
protected:
    void SetUp() override { privateRuntimeDir(); }
    void TearDown() override { closeHandle(); }
    // Closes through defaultCalls() because TearDown runs while guard_ still exists, when calls()
    // may still hold a test's recorder or fault. Both markers are skipped as they are no open
    // handles, and the reset at the end makes a repeated call harmless.
    void closeHandle() {
        if (handle_ != kUntouched && handle_ != INVALID_HANDLE_VALUE)
            defaultCalls().CloseHandle(handle_);
        handle_ = kUntouched;
    }

    SeamGuard guard_;
    HANDLE handle_ = kUntouched;
};

// ---- Results of the wrappers, whatever the platform ------------------------

// Stands in for the platform: records what each call was given and returns a
// chosen result.
struct Recorded {
    HANDLE handle;
    // Zero for the write, read and close recorders, which have no control code.
    DWORD code;
    const void* in;
    DWORD inSize;
    void* out;
    DWORD outSize;
    // The pointer the wrapper passed, not the number written through it.
    DWORD* count;
    void* overlapped;
    // A copy of the control request's input bytes, taken during the call. The test looks at it
    // after the wrapper has returned, when a buffer local to the wrapper would be gone.
    Bytes input;
    int calls;
} rec;
// What all four recorders return. The test sets it before each round.
BOOL recResult;

BOOL ICC_WINAPI recIoctl(HANDLE h, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                         DWORD outSize, LPDWORD count, LPOVERLAPPED ovl) {
    const auto* bytes = static_cast<const uint8_t*>(in);
    // The whole braced list is evaluated before the assignment, so rec.calls on the right is still
    // the old count and the new record carries it on plus one.
    rec = {h, code, in, inSize, out, outSize, count, ovl, Bytes(bytes, bytes + inSize), rec.calls + 1};
    // A fixed count, unrelated to outSize. HeciIoCtl is called with room for 5 bytes and must
    // still report 8, which shows that the number comes from the platform call and not from the
    // argument.
    if (count) *count = 8;
    return recResult;
}
BOOL ICC_WINAPI recWrite(HANDLE h, LPCVOID buf, DWORD size, LPDWORD count, LPOVERLAPPED ovl) {
    rec = {h, 0, buf, size, nullptr, 0, count, ovl, {}, rec.calls + 1};
    if (count) *count = size;
    return recResult;
}
BOOL ICC_WINAPI recRead(HANDLE h, LPVOID buf, DWORD size, LPDWORD count, LPOVERLAPPED ovl) {
    // A read's buffer and size are stored as out and outSize, a write's as in and inSize, so the
    // checks can tell the direction of a call.
    rec = {h, 0, nullptr, 0, buf, size, count, ovl, {}, rec.calls + 1};
    if (count) *count = 3;
    return recResult;
}
BOOL ICC_WINAPI recClose(HANDLE h) {
    rec = {h, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, {}, rec.calls + 1};
    return recResult;
}

// Any non-zero result of the platform is success, reported as exactly 0xFF;
// each wrapper hands its arguments on as given and no overlapped record.
TEST_F(Channel, WrappersPassTheirArgumentsOnAndReportSuccessAsFF) {
    Calls& c = calls();
    c.DeviceIoControl = recIoctl;
    c.WriteFile = recWrite;
    c.ReadFile = recRead;
    c.CloseHandle = recClose;
    HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x1230));
    uint8_t buffer[16] = {1, 2, 3};
    uint8_t out[8];
    // A wrapper that merely narrowed the platform's result would return 1 for 1 and 2 for 2, and
    // 0xFF just for -1. The first two values are the ones that prove the mapping to 0xFF.
    for (BOOL platformResult : {1, 2, -1}) {
        SCOPED_TRACE(platformResult);
        recResult = platformResult;
        // Starts the call count at 0 again, which the check for five calls at the end of the round
        // depends on.
        rec = Recorded{};
        uint32_t error = kUnset, count = 0;

        EXPECT_EQ(HeciConnectClient(h, kClient, out, &error), 0xFF);
        EXPECT_EQ(rec.handle, h);
        EXPECT_EQ(rec.code, 0x8000E004u);
        EXPECT_EQ(toHex(rec.input), toHex(hex(kClientBytes))) << "the GUID in its standard layout";
        EXPECT_EQ(rec.out, out);
        EXPECT_EQ(rec.outSize, 8u);
        // HeciConnectClient has no count parameter, so it must supply a variable of its own:
        // DeviceIoControl requires a count pointer when no overlapped record is given.
        EXPECT_NE(rec.count, nullptr);
        EXPECT_EQ(rec.overlapped, nullptr);

        // The input size 3 and output size 5 differ, so swapped arguments would show up below.
        EXPECT_EQ(HeciIoCtl(h, 0x222004, buffer, 3, out, 5, &count, &error), 0xFF);
        EXPECT_EQ(rec.handle, h);
        EXPECT_EQ(rec.code, 0x222004u);
        EXPECT_EQ(rec.in, buffer);
        EXPECT_EQ(rec.inSize, 3u);
        EXPECT_EQ(rec.out, out);
        EXPECT_EQ(rec.outSize, 5u);
        EXPECT_EQ(count, 8u);
        EXPECT_EQ(rec.overlapped, nullptr);

        EXPECT_EQ(HeciWrite(h, buffer, 11, &count, &error), 0xFF);
        EXPECT_EQ(rec.handle, h);
        EXPECT_EQ(rec.in, buffer);
        EXPECT_EQ(rec.inSize, 11u);
        EXPECT_EQ(count, 11u);
        EXPECT_EQ(rec.overlapped, nullptr);

        EXPECT_EQ(HeciRead(h, buffer, 16, &count, &error), 0xFF);
        EXPECT_EQ(rec.handle, h);
        EXPECT_EQ(rec.out, buffer);
        EXPECT_EQ(rec.outSize, 16u);
        EXPECT_EQ(count, 3u);
        EXPECT_EQ(rec.overlapped, nullptr);

        EXPECT_EQ(HeciClose(h, &error), 0xFF);
        EXPECT_EQ(rec.handle, h);

        // One platform call for each of the five wrappers: connect, control, write, read and
        // close.
        EXPECT_EQ(rec.calls, 5);
        EXPECT_EQ(error, kUnset) << "lastWinAPIError is written on failure only";
    }
}

// Gives the five wrappers one common shape, a handle in and an error out, so one loop can run them
// all. The remaining arguments are fixed inside each row's lambda.
struct Wrapper {
    const char* name;
    const char* call;  // the platform call underneath
    BOOLEAN (*invoke)(HANDLE, uint32_t*);
};

// Kept at namespace scope because a lambda has to be free of captures to convert to the plain
// function pointer in Wrapper. The contents do not matter, and HeciIoCtl gets the same buffer for
// input and output.
uint8_t scratch[16];
uint32_t scratchCount;

const Wrapper kWrappers[] = {
    {"HeciConnectClient", "DeviceIoControl",
     [](HANDLE h, uint32_t* e) { return HeciConnectClient(h, kClient, scratch, e); }},
    {"HeciIoCtl", "DeviceIoControl",
     [](HANDLE h, uint32_t* e) {
         return HeciIoCtl(h, 0x222004, scratch, 4, scratch, 8, &scratchCount, e);
     }},
    {"HeciWrite", "WriteFile",
     [](HANDLE h, uint32_t* e) { return HeciWrite(h, scratch, 4, &scratchCount, e); }},
    {"HeciRead", "ReadFile",
     [](HANDLE h, uint32_t* e) { return HeciRead(h, scratch, 4, &scratchCount, e); }},
    {"HeciClose", "CloseHandle", [](HANDLE h, uint32_t* e) { return HeciClose(h, e); }},
};

// A zero result is a failure whatever the error code, 0 and "pending"
// included: no overlapped record is passed, so nothing can still complete.
TEST_F(Channel, WrappersReportAFailedCallAsZeroWithItsError) {
    for (const Wrapper& w : kWrappers) {
        // 0x1F is an ordinary code, and 0xE0001234 has its top bits set, so a code cut short on
        // its way out would be noticed. With code 0 the return value is the caller's sole sign of
        // failure, since the error output also reads 0.
        for (uint32_t code : {0x1Fu, 0xE0001234u, 0u, static_cast<uint32_t>(ERROR_IO_PENDING)}) {
            SCOPED_TRACE(std::string(w.name) + " " + std::to_string(code));
            // Built anew for each code, so the count checked below covers one invocation of the
            // wrapper.
            Faults faults;
            faults.fail(w.call, 1, code);
            uint32_t error = kUnset;
            EXPECT_EQ(w.invoke(nullptr, &error), 0);
            EXPECT_EQ(error, code);
            // Exactly one platform call: a failure is reported at once and not retried, not even
            // for ERROR_IO_PENDING.
            EXPECT_EQ(faults.count(w.call), 1);
        }
    }
}

// ---- HeciChannelClose --------------------------------------------------------

struct CloseFailure {
    const char* name;
    HANDLE handle;
    uint32_t injected;  // CloseHandle fails with this code (0: it fails by itself)
    // The code expected in the trace line. HeciChannelClose itself returns plain IccLibError, so
    // the trace is where the cause can be seen.
    uint32_t expected;
};

// Each row runs at levels 0, 1 and 2. The status is IccLibError throughout, but the text depends
// on the level: refused_close gives "[HeciChannelClose] Failed to close HECI device [0x1F]" at 2
// and an empty string at 0 and 1.
TEST_F(Channel, ChannelCloseFailureTracesAtTwoOnly) {
    const CloseFailure rows[] = {
        {"null_handle", nullptr, 0, ERROR_INVALID_HANDLE},
        {"refused_close", reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x1230)), 0x1F, 0x1F},
    };
    for (const CloseFailure& row : rows) {
        for (uint8_t level : {0, 1, 2}) {
            SCOPED_TRACE(std::string(row.name) + " at " + std::to_string(level));
            IccSetVerboseLevel(level);
            TraceCapture trace;
            Faults faults;
            // Zero means that no fault is set, so null_handle is refused without help and ends in
            // ERROR_INVALID_HANDLE.
            if (row.injected != 0) faults.fail("CloseHandle", 1, row.injected);
            EXPECT_EQ(HeciChannelClose(row.handle), IccLibError);
            EXPECT_EQ(trace.text(), level == 2 ? line("HeciChannelClose",
                                                      "Failed to close HECI device", row.expected)
                                               : "");
        }
    }
}

TEST_F(Channel, ChannelCloseEndsAStubPipeChannel) {
    StubPeer peer({answer(iccMessage(4, 0, Bytes(4, 1)))});
    ASSERT_EQ(HeciChannelOpenStub(&handle_), IccLibSuccess);
#if !defined(_WIN32)
    EXPECT_EQ(lnx::handleCounts().pipes, 1);
#endif
    IccSetVerboseLevel(2);
    TraceCapture trace;
    EXPECT_EQ(HeciChannelClose(handle_), IccLibSuccess);
    EXPECT_EQ(trace.text(), "");
#if !defined(_WIN32)
    EXPECT_EQ(lnx::handleCounts().pipes, 0);
    // Closed for good: a second close fails. (Not on Windows: there the
    // value of a closed handle goes to the next object that any thread
    // makes, the peer's next pipe or event, and a second close would close
    // that one; seen under load.)
    EXPECT_EQ(HeciChannelClose(handle_), IccLibError);
#endif
    handle_ = kUntouched;
}

// ---- HeciChannelOpen ----------------------------------------------------------

TEST_F(Channel, ChannelOpenFailsWhenTheClassQueryFails) {
    // The device lookup fails before there is anything to open, so the caller's handle keeps its
    // marker. No device is needed for this, which lets the test run on either platform.
    for (uint8_t level : {0, 1, 2}) {
        SCOPED_TRACE(level);
        IccSetVerboseLevel(level);
        TraceCapture trace;
        Faults faults;
        faults.fail("SetupDiGetClassDevsA", 1, 0x57);
        EXPECT_EQ(HeciChannelOpen(&handle_, &kClient), IccLibError);
        EXPECT_EQ(handle_, kUntouched);
        EXPECT_EQ(faults.count("DeviceIoControl"), 0) << "no connect without a device";
        EXPECT_EQ(trace.text(),
                  level == 2 ? line("HeciChannelOpen", "Failed to open HECI device", 0x57) : "");
    }
}

#if !defined(_WIN32)

// ---- On simulated devices ------------------------------------------------------

// A device that answers each request with its command echoed and a body.
Reply echoCommand(const Bytes& request) {
    // The command sits in bytes 4 to 7 of a message. A request shorter than 8 bytes is answered as
    // command 0, so the read stays inside the buffer.
    uint32_t command = request.size() >= 8 ? getU32(request, 4) : 0;
    return answer(iccMessage(command, 0, hex("03 f5 a7 00")));
}

TEST_F(Channel, ConnectClientSendsTheConnectRequestAndHandsBackTheProperties) {
    FakeDevice device(echoCommand);
    uint32_t error = kUnset;
    ASSERT_EQ(HeciOverlappedOpenHandle(icc::HeciDeviceInterfaceGuid, &handle_, &error), 0xFF);
    uint8_t properties[12];
    // The driver returns 8 bytes. The four extra ones keep the 0xEE fill unless the wrapper writes
    // too far.
    std::memset(properties, 0xEE, sizeof(properties));
    EXPECT_EQ(HeciConnectClient(handle_, kClient, properties, &error), 0xFF);
    EXPECT_EQ(error, kUnset);
    EXPECT_EQ(toHex(properties, sizeof(properties)),
              "a0 a1 a2 a3 a4 a5 a6 a7 ee ee ee ee ")
        << "the driver's 8 bytes, and nothing past them";
    auto controls = device.controlRequests();
    ASSERT_EQ(controls.size(), 1u);
    EXPECT_EQ(controls[0].code, 0x8000E004u);
    EXPECT_EQ(controls[0].outSize, 8u);
    EXPECT_EQ(toHex(controls[0].input), toHex(hex(kClientBytes)));

    device.setControlError(0x490);
    EXPECT_EQ(HeciConnectClient(handle_, kClient, properties, &error), 0);
    EXPECT_EQ(error, 0x490u);

    // A message queued ahead of the reply is passed over, not taken for it.
    device.setControlError(0);
    device.push(Bytes(16, 0x77));
    std::memset(properties, 0xEE, sizeof(properties));
    // The refused connect above left 0x490 here. Without the reset, the check that success leaves
    // the error alone would fail.
    error = kUnset;
    EXPECT_EQ(HeciConnectClient(handle_, kClient, properties, &error), 0xFF);
    EXPECT_EQ(error, kUnset);
    EXPECT_EQ(toHex(properties, sizeof(properties)), "a0 a1 a2 a3 a4 a5 a6 a7 ee ee ee ee ");
}

TEST_F(Channel, ChannelOpenConnectsAnOverlappedHandleThatCarriesExchanges) {
    FakeDevice device(echoCommand);
    IccSetVerboseLevel(2);
    // No fault is set in this test. The object is here for liveBlocks(), which shows whether the
    // open has freed its allocations.
    Faults faults;
    {
        TraceCapture trace;
        ASSERT_EQ(HeciChannelOpen(&handle_, &kClient), IccLibSuccess);
        EXPECT_EQ(trace.text(), "");
    }
    ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
    ASSERT_NE(handle_, kUntouched);
    auto opens = device.openRequests();
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].access, GENERIC_READ | GENERIC_WRITE);
    EXPECT_EQ(opens[0].share, FILE_SHARE_READ | FILE_SHARE_WRITE);
    // A synchronous handle would block the exchange below on its first read.
    ASSERT_EQ(opens[0].flags, FILE_FLAG_OVERLAPPED);
    auto controls = device.controlRequests();
    ASSERT_EQ(controls.size(), 1u);
    EXPECT_EQ(controls[0].code, 0x8000E004u);
    EXPECT_EQ(controls[0].outSize, 8u);
    EXPECT_EQ(toHex(controls[0].input), toHex(hex(kClientBytes)));
    EXPECT_EQ(faults.liveBlocks(), 0);
    // The device information set is needed just to find the device, so it must be gone by the time
    // the open returns.
    EXPECT_EQ(lnx::handleCounts().deviceInfoSets, 0);

    IccSetVerboseLevel(0);
    for (uint32_t command : {4u, 6u, 12u}) {
        SCOPED_TRACE(command);
        Bytes request = iccMessage(command, 0);
        uint8_t response[2048];
        // Both sizes go in and come out. respSize enters as the room available, 2048, and returns
        // as the length received, which the comparison below uses as the end of the response.
        uint32_t reqSize = static_cast<uint32_t>(request.size()), respSize = sizeof(response);
        ASSERT_EQ(HeciSendAndReceive(0, handle_, 2000, request.data(), &reqSize, response, &respSize),
                  IccLibSuccess);
        EXPECT_EQ(reqSize, 20u);
        EXPECT_EQ(Bytes(response, response + respSize), iccMessage(command, 0, hex("03 f5 a7 00")));
    }
    EXPECT_EQ(device.requests().size(), 3u);

    EXPECT_EQ(HeciChannelClose(handle_), IccLibSuccess);
    EXPECT_EQ(lnx::handleCounts().devices, 0);
    handle_ = kUntouched;
}

// The road of a command: a channel opened by HeciChannelOpen, the profile
// read and selected through the command exports, the channel closed.
TEST_F(Channel, CommandsRunOnAChannelThatChannelOpenOpened) {
    FakeDevice device([](const Bytes& request) {
        uint32_t command = getU32(request, 4);
        if (command == IccCmdGetProfile) return answer(iccMessage(command, 0, hex("03 f5 a7 00")));
        return answer(iccMessage(command, 0));
    });
    ASSERT_EQ(HeciChannelOpen(&handle_, &kClient), IccLibSuccess);

    uint8_t profileByte = 0, profile = 0, flag = 0, nibble = 0;
    uint32_t iccStatus = kUnset;
    ASSERT_EQ(IccHeciGetProfileCmd(0, handle_, 2000, 0, 0, 0, 0, &profileByte, &profile, &flag,
                                   &nibble, &iccStatus),
              IccLibSuccess);
    EXPECT_EQ(iccStatus, 0u);
    // The answer's body is 03 f5 a7 00. The first byte comes back whole as 0x03, while 5 and 7
    // agree with the low four bits of f5 and a7.
    EXPECT_EQ(profileByte, 0x03);
    EXPECT_EQ(profile, 5);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(nibble, 7);

    // Set back to the marker, so that a 0 afterwards must have been written by the second command
    // and is not left over from the first.
    iccStatus = kUnset;
    ASSERT_EQ(IccHeciSetProfileCmd(0, handle_, 2000, 0, 0, 0, 0, 2, &iccStatus), IccLibSuccess);
    EXPECT_EQ(iccStatus, 0u);

    auto requests = device.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], iccMessage(IccCmdGetProfile, 0));
    // The profile number 2 travels as a four-byte body, padded with zeros: 02 00 00 00.
    EXPECT_EQ(requests[1], iccMessage(IccCmdSetProfile, 0, hex("02 00 00 00")));

    EXPECT_EQ(HeciChannelClose(handle_), IccLibSuccess);
    handle_ = kUntouched;
    EXPECT_EQ(lnx::handleCounts().devices, 0);
}

struct OpenFailure {
    const char* name;
    bool device;
    // Zero lets the open succeed. Any other value also tells the test to expect
    // INVALID_HANDLE_VALUE in the caller's handle.
    uint32_t openRefusal;
    uint32_t connectRefusal;
    const char* text;
    uint32_t code;
    bool leftOpen;  // the handle is open, unconnected, and the caller's to close
};

// The rows fail at successive stages: no device found, the open refused, the connect refused. Each
// stage leaves the handle differently: untouched, INVALID_HANDLE_VALUE, or open and for the caller
// to close.
TEST_F(Channel, ChannelOpenFailureTracesAtTwoOnly) {
    const OpenFailure rows[] = {
        {"no_device", false, 0, 0, "Failed to open HECI device", ERROR_NO_MORE_ITEMS, false},
        {"open_refused", true, ERROR_ACCESS_DENIED, 0, "Failed to open HECI device",
         ERROR_ACCESS_DENIED, false},
        {"connect_refused", true, 0, 0x490, "Failed to connect", 0x490, true},
    };
    for (const OpenFailure& row : rows) {
        for (uint8_t level : {0, 1, 2}) {
            SCOPED_TRACE(std::string(row.name) + " at " + std::to_string(level));
            // Owned by one pass of the loop, so a device from one row is gone before the next
            // pass. The no_device row leaves it empty, and the code below uses it only in rows
            // that have a device.
            std::unique_ptr<FakeDevice> device;
            if (row.device) {
                device.reset(new FakeDevice(echoCommand));
                device->setOpenError(row.openRefusal);
                device->setControlError(row.connectRefusal);
            }
            IccSetVerboseLevel(level);
            TraceCapture trace;
            Faults faults;
            EXPECT_EQ(HeciChannelOpen(&handle_, &kClient), IccLibError);
            EXPECT_EQ(trace.text(), level == 2 ? line("HeciChannelOpen", row.text, row.code) : "");
            EXPECT_EQ(faults.liveBlocks(), 0);
            EXPECT_EQ(lnx::handleCounts().deviceInfoSets, 0);
            if (row.leftOpen) {
                EXPECT_EQ(device->controlRequests().size(), 1u);
                EXPECT_EQ(lnx::handleCounts().devices, 1) << "the handle stays open";
                EXPECT_EQ(faults.count("CloseHandle"), 0);
                IccSetVerboseLevel(0);
                EXPECT_EQ(HeciChannelClose(handle_), IccLibSuccess);
                handle_ = kUntouched;
            } else {
                EXPECT_EQ(handle_, row.openRefusal ? INVALID_HANDLE_VALUE : kUntouched);
                EXPECT_EQ(faults.count("DeviceIoControl"), 0);
            }
            EXPECT_EQ(lnx::handleCounts().devices, 0);
            // Needed even though no device is open: a refused open leaves INVALID_HANDLE_VALUE in
            // handle_, and this puts the marker back that the next pass compares against.
            closeHandle();
        }
    }
}

// The raw wrappers drive a device by hand: a synchronous handle, a connect,
// one message each way, another control request, and the close.
TEST_F(Channel, RawWrappersDriveADevice) {
    FakeDevice device(echoCommand);
    uint32_t error = kUnset;
    // The handle must be synchronous because HeciWrite and HeciRead pass no overlapped record,
    // which an overlapped handle requires.
    ASSERT_EQ(HeciOpenHandle(icc::HeciDeviceInterfaceGuid, &handle_, &error), 0xFF);
    uint8_t properties[8];
    ASSERT_EQ(HeciConnectClient(handle_, kClient, properties, &error), 0xFF);

    Bytes request = iccMessage(4, 0);
    uint32_t count = 0;
    EXPECT_EQ(HeciWrite(handle_, request.data(), 20, &count, &error), 0xFF);
    EXPECT_EQ(count, 20u);
    uint8_t response[64];
    EXPECT_EQ(HeciRead(handle_, response, sizeof(response), &count, &error), 0xFF);
    EXPECT_EQ(Bytes(response, response + count), iccMessage(4, 0, hex("03 f5 a7 00")));
    EXPECT_EQ(device.requests().at(0), request);

    uint8_t in[3] = {7, 8, 9};
    uint8_t out[4] = {};
    EXPECT_EQ(HeciIoCtl(handle_, 0x222004, in, 3, out, 4, &count, &error), 0xFF);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(toHex(out, 4), "a0 a1 a2 a3 ");
    auto controls = device.controlRequests();
    // The connect is itself a control request and takes index 0, so the HeciIoCtl call is found at
    // index 1.
    ASSERT_EQ(controls.size(), 2u);
    EXPECT_EQ(controls[1].code, 0x222004u);
    EXPECT_EQ(controls[1].outSize, 4u);
    EXPECT_EQ(controls[1].input, Bytes(in, in + 3));

    EXPECT_EQ(HeciClose(handle_, &error), 0xFF);
    EXPECT_EQ(error, kUnset);
    EXPECT_EQ(lnx::handleCounts().devices, 0);

    // The handle is gone: every wrapper now fails with the platform's code.
    for (const Wrapper& w : kWrappers) {
        SCOPED_TRACE(w.name);
        // Reset for each wrapper, so the code of the previous one cannot pass for its own.
        error = kUnset;
        EXPECT_EQ(w.invoke(handle_, &error), 0);
        EXPECT_EQ(error, ERROR_INVALID_HANDLE);
    }
    handle_ = kUntouched;
}

#endif  // !_WIN32

}  // namespace
