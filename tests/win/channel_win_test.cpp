// The device-level functions on Windows itself, where no HECI device is
// installed: the channel open fails at the enumeration, and the connect and
// the raw wrappers run against ordinary handles (a file, the ends of a pipe).
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "faults.h"
#include "support.h"
#include "sys.h"
#include "transport.h"

using namespace icctest;

namespace {

// Compared, not used as a handle: finding it again after a failed open shows that the caller's
// variable was not written.
const HANDLE kUntouched = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x5A5A));
// Marks an error variable as not written yet, so a reported code can be told from no report.
constexpr uint32_t kUnset = 0xDEADBEEF;
const GUID kClient = {0x12345678, 0x9ABC, 0xDEF0, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}};
// Peeks at a pipe without taking anything from it.
constexpr DWORD kPipePeek = 0x0011400C;

// Builds the expected trace text, with the code in upper-case hex without padding:
// ERROR_INVALID_HANDLE, 6, in the close test gives "[0x6]" and a newline at the end.
std::string line(const char* func, const char* text, uint32_t code) {
    char buf[160];
    std::snprintf(buf, sizeof(buf), "[%s] %s [0x%X]\n", func, text, static_cast<unsigned>(code));
    return buf;
}

// The error code that the real enumeration left when it failed.
DWORD enumError;
BOOL WINAPI enumCapturingError(HDEVINFO set, PSP_DEVINFO_DATA info, const GUID* guid,
                               DWORD index, PSP_DEVICE_INTERFACE_DATA data) {
    BOOL ok = ::SetupDiEnumDeviceInterfaces(set, info, guid, index, data);
    if (!ok) {
        // Saved first, then set again, so the caller still reads the code that the enumeration
        // left.
        enumError = ::GetLastError();
        ::SetLastError(enumError);
    }
    return ok;
}

// A file of our own, removed when its handle closes.
HANDLE tempFile() {
    char dir[MAX_PATH], name[MAX_PATH];
    // GetTempFileNameA with 0 picks a unique name and creates the file, hence CREATE_ALWAYS below,
    // which opens over the existing one.
    if (!::GetTempPathA(MAX_PATH, dir) || !::GetTempFileNameA(dir, "icc", 0, name))
        return INVALID_HANDLE_VALUE;
    return ::CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_FLAG_DELETE_ON_CLOSE, nullptr);
}

class WinChannel : public ::testing::Test {
protected:
    SeamGuard guard_;
};

TEST_F(WinChannel, ChannelOpenWithoutTheDeviceReportsTheEnumerationError) {
    for (uint8_t level : {0, 1, 2}) {
        SCOPED_TRACE(level);
        IccSetVerboseLevel(level);
        TraceCapture trace;
        Faults faults;
        enumError = 0;
        icc::sys::calls().SetupDiEnumDeviceInterfaces = enumCapturingError;
        HANDLE handle = kUntouched;
        EXPECT_EQ(HeciChannelOpen(&handle, &kClient), IccLibError);
        // Shows that the replacement ran and the real enumeration failed; otherwise the level 2
        // text would be compared with code 0.
        EXPECT_NE(enumError, 0u);
        EXPECT_EQ(trace.text(),
                  level == 2 ? line("HeciChannelOpen", "Failed to open HECI device", enumError) : "");
        EXPECT_EQ(handle, kUntouched);
        // The device list is released once although the open failed, and no device was opened or
        // sent a request.
        EXPECT_EQ(faults.count("SetupDiDestroyDeviceInfoList"), 1);
        EXPECT_EQ(faults.count("CreateFileA"), 0);
        EXPECT_EQ(faults.count("DeviceIoControl"), 0);
    }
}

TEST_F(WinChannel, ChannelCloseOfAHandleNotOpenFails) {
    // Not the value of a handle just closed: the next object that any thread
    // of the process makes may get it, and closing it would close that one.
    // A value far past any handle this process has instead.
    const HANDLE notOpen = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7FFFFFF8));
    for (HANDLE handle : {static_cast<HANDLE>(nullptr), notOpen}) {
        for (uint8_t level : {0, 1, 2}) {
            SCOPED_TRACE(std::to_string(reinterpret_cast<uintptr_t>(handle)) + " at " +
                         std::to_string(level));
            IccSetVerboseLevel(level);
            TraceCapture trace;
            EXPECT_EQ(HeciChannelClose(handle), IccLibError);
            EXPECT_EQ(trace.text(), level == 2 ? line("HeciChannelClose",
                                                      "Failed to close HECI device",
                                                      ERROR_INVALID_HANDLE)
                                               : "");
        }
    }
}

// Neither a file nor a pipe knows the connect request: 0, and the code that
// the same request gets from the system when made directly.
TEST_F(WinChannel, ConnectClientOnAHandleThatIsNotTheDevice) {
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_TRUE(::CreatePipe(&readEnd, &writeEnd, nullptr, 0));
    HANDLE file = tempFile();
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    for (HANDLE handle : {file, readEnd}) {
        GUID guid = kClient;
        uint8_t properties[8];
        DWORD returned = 0;
        ASSERT_FALSE(::DeviceIoControl(handle, HeciConnectClientIoctl, &guid, sizeof(guid),
                                       properties, sizeof(properties), &returned, nullptr));
        // Read at once, before another call can replace the thread's last error.
        DWORD direct = ::GetLastError();
        uint32_t error = kUnset;
        EXPECT_EQ(HeciConnectClient(handle, kClient, properties, &error), 0);
        EXPECT_EQ(error, direct);
        EXPECT_NE(error, 0u);
    }
    ::CloseHandle(file);
    ::CloseHandle(readEnd);
    ::CloseHandle(writeEnd);
}

TEST_F(WinChannel, RawWrappersOnRealHandles) {
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_TRUE(::CreatePipe(&readEnd, &writeEnd, nullptr, 0));
    uint32_t error = kUnset, count = 0;

    // The wrappers return 0xFF for success and 0 for failure. The four bytes wait in the pipe's
    // buffer for the peek and the read below.
    EXPECT_EQ(HeciWrite(writeEnd, "abcd", 4, &count, &error), 0xFF);
    EXPECT_EQ(count, 4u);

    uint8_t peek[32] = {};
    EXPECT_EQ(HeciIoCtl(readEnd, kPipePeek, nullptr, 0, peek, sizeof(peek), &count, &error), 0xFF);
    // A 16-byte header comes before the data in the peek's output, with the count of readable
    // bytes at offset 4; header and data here need 20 of the 32 bytes.
    EXPECT_GE(count, 16u);
    uint32_t available = 0;
    std::memcpy(&available, peek + 4, 4);
    EXPECT_EQ(available, 4u) << "the peek sees the bytes written";

    char buffer[16] = {};
    // Asks for 16 bytes and gets the 4 that are there; this also empties the pipe, which the
    // broken pipe check below depends on.
    EXPECT_EQ(HeciRead(readEnd, buffer, sizeof(buffer), &count, &error), 0xFF);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(std::string(buffer, count), "abcd");
    EXPECT_EQ(error, kUnset) << "lastWinAPIError is written on failure only";

    EXPECT_EQ(HeciWrite(readEnd, "x", 1, &count, &error), 0);
    EXPECT_EQ(error, static_cast<uint32_t>(ERROR_ACCESS_DENIED)) << "the read end cannot be written";

    HANDLE file = tempFile();
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    error = kUnset;
    EXPECT_EQ(HeciIoCtl(file, kPipePeek, nullptr, 0, peek, sizeof(peek), &count, &error), 0);
    EXPECT_NE(error, kUnset);
    EXPECT_NE(error, 0u);
    EXPECT_EQ(HeciClose(file, &error), 0xFF);

    error = kUnset;
    // This was the last write handle, so a read of the now empty pipe fails instead of waiting.
    EXPECT_EQ(HeciClose(writeEnd, &error), 0xFF);
    EXPECT_EQ(error, kUnset);
    EXPECT_EQ(HeciRead(readEnd, buffer, sizeof(buffer), &count, &error), 0);
    EXPECT_EQ(error, static_cast<uint32_t>(ERROR_BROKEN_PIPE)) << "the writer went away";

    EXPECT_EQ(HeciClose(readEnd, &error), 0xFF);
    // Reset, because error still holds ERROR_BROKEN_PIPE from the failed read, and the second
    // close must write its own code.
    error = kUnset;
    EXPECT_EQ(HeciClose(readEnd, &error), 0);
    EXPECT_EQ(error, static_cast<uint32_t>(ERROR_INVALID_HANDLE));
}

}  // namespace
