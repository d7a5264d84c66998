// Device discovery and opening: HeciOpenHandle, HeciOverlappedOpenHandle,
// HeciOpenFixedAddressHandle and the routine under them, HeciOpenHandleByIndex.
// Every failure returns exactly 0 with the error code of the step that failed,
// prints nothing, and releases what it held; a success leaves lastWinAPIError
// as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include "faults.h"
#include "peer.h"
#include "sys.h"
#include "transport.h"

using namespace icctest;
using namespace icc::sys;
using icc::HeciDeviceInterfaceGuid;

namespace {

using OpenExport = BOOLEAN(ICC_CDECL*)(GUID, HANDLE*, uint32_t*);

// The three openers share one signature, so a test can loop over them and expect the same
// behaviour from each, apart from the flags that reach the open.
struct Export {
    const char* name;
    OpenExport open;
    DWORD flags;  // what the device is opened with
};

const Export kExports[] = {
    {"HeciOpenHandle", HeciOpenHandle, 0},
    {"HeciOverlappedOpenHandle", HeciOverlappedOpenHandle, FILE_FLAG_OVERLAPPED},
    {"HeciOpenFixedAddressHandle", HeciOpenFixedAddressHandle, 0},
};

// Neither null nor INVALID_HANDLE_VALUE, so a handle that was left alone can be told from one that
// was cleared and from one that holds a failed open.
const HANDLE kUntouched = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x5A5A));
// Differs from zero and from the error codes expected in these tests, so any write to the error
// variable shows.
constexpr uint32_t kUnset = 0xDEADBEEF;

// ---- Seam wrappers layered over the fault injector's ----------------------

// The error code that the enumeration left when it failed.
decltype(Calls::SetupDiEnumDeviceInterfaces) nextEnum;
DWORD enumError;

// Passes the call on unchanged and, when it fails, keeps a copy of the error code for the test to
// compare with what the caller received. A successful call leaves enumError as it was.
BOOL ICC_WINAPI enumCapturingError(HDEVINFO set, PSP_DEVINFO_DATA info, const GUID* guid,
                                   DWORD index, PSP_DEVICE_INTERFACE_DATA data) {
    BOOL ok = nextEnum(set, info, guid, index, data);
    if (!ok) {
        enumError = defaultCalls().GetLastError();
        // The routine under test reads the last error after this returns, so the code is put back
        // in case reading it here disturbed it.
        defaultCalls().SetLastError(enumError);
    }
    return ok;
}

// Wraps whatever entry is installed at that moment, so it must run after Faults is constructed to
// sit above the injector. Run twice without the table being restored in between, it would save the
// wrapper as its own successor and recurse without end.
void captureEnumerationError() {
    // Cleared so that a nonzero value later proves the enumeration failed in this round and not in
    // an earlier one.
    enumError = 0;
    nextEnum = calls().SetupDiEnumDeviceInterfaces;
    calls().SetupDiEnumDeviceInterfaces = enumCapturingError;
}

#if !defined(_WIN32)
// The size query reports less than the record's fixed part.
decltype(Calls::SetupDiGetDeviceInterfaceDetailA) nextDetail;

// The wrapped call runs first, so its result and last error stand and only the reported size
// changes. The 4 bytes cover cbSize but no path character, one short of the 5-byte fixed part. The
// fetch passes a record, so it is left alone.
BOOL ICC_WINAPI detailReportsTooLittle(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                       PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD size,
                                       LPDWORD required, PSP_DEVINFO_DATA info) {
    BOOL ok = nextDetail(set, data, detail, size, required, info);
    if (detail == nullptr && required != nullptr) *required = 4;
    return ok;
}
#endif

// Each test starts with a private runtime directory and with both output variables at their
// sentinels. Tests that open in a loop call closeHandle at the end of each round to get the same
// starting state again.
class Discovery : public ::testing::Test {
protected:
    void SetUp() override { privateRuntimeDir(); }
    void TearDown() override { closeHandle(); }
    // Closes only a handle that an open really produced, then resets both sentinels. The close
    // goes through defaultCalls(), not through the table in which the tests install their
    // wrappers.
    void closeHandle() {
        if (handle_ != kUntouched && handle_ != INVALID_HANDLE_VALUE)
            defaultCalls().CloseHandle(handle_);
        handle_ = kUntouched;
        error_ = kUnset;
    }
    SeamGuard guard_;
    HANDLE handle_ = kUntouched;
    uint32_t error_ = kUnset;
};

// ---- The failure table ----------------------------------------------------

struct FailureRow {
    const char* name;
    const char* call;  // seam call made to fail, or nullptr
    // Which call of that name fails, counted from 1. The detail function is called twice, so 1
    // hits the size query and 2 hits the fetch.
    int nth;
    uint32_t error;  // the code given to the failing step, and so expected back
    // Zero lets the open through.
    uint32_t openRefusal;   // the device refuses the open with this code
    bool smallDetailSize;   // the size query reports less than the fixed part
    bool handleInvalid;     // handle ends as INVALID_HANDLE_VALUE, else untouched
    // Zero only when the class query itself fails, since there is no set to release yet.
    int setsReleased;       // SetupDiDestroyDeviceInfoList calls
    int recordsAllocated;   // detail records that came into being (all freed)
};

// The rows follow the order of the steps, so the expected releases grow downwards. For
// detail_fetch, the size query passes, a record is allocated and the second detail call fails with
// 0x3E6, which leaves one set and one record to release. Only the two open rows change the handle,
// because no earlier step writes it.
const FailureRow kFailures[] = {
    {"class_query", "SetupDiGetClassDevsA", 1, 0x57, 0, false, false, 0, 0},
    {"enumeration", "SetupDiEnumDeviceInterfaces", 1, 0x1F, 0, false, false, 1, 0},
#if !defined(_WIN32)
    // The size query failing for another reason leaves a size of 0.
    {"size_query", "SetupDiGetDeviceInterfaceDetailA", 1, 0x6, 0, false, false, 1, 0},
    {"size_too_small", nullptr, 0, ERROR_INSUFFICIENT_BUFFER, 0, true, false, 1, 0},
    {"allocation", "MemAlloc", 1, 0x8, 0, false, false, 1, 0},
    {"detail_fetch", "SetupDiGetDeviceInterfaceDetailA", 2, 0x3E6, 0, false, false, 1, 1},
    {"open", "CreateFileA", 1, 0x2, 0, false, true, 1, 1},
    {"open_access_denied", nullptr, 0, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, false, true, 1, 1},
#endif
};

// Runs each row through each export: 8 rows by 3 exports make 24 rounds with the simulated device,
// and 2 by 3 make 6 on Windows, where only the first two rows are built.
TEST_F(Discovery, EachFailingStepReturnsItsErrorAndReleasesWhatItHeld) {
#if !defined(_WIN32)
    FakeDevice device([](const Bytes&) { return silence(); });
#endif
    for (const FailureRow& row : kFailures) {
        for (const Export& e : kExports) {
            SCOPED_TRACE(std::string(row.name) + " via " + e.name);
#if !defined(_WIN32)
            // The device outlives the rounds, so the refusal is set each time; a row with 0 clears
            // what an earlier row left.
            device.setOpenError(row.openRefusal);
#endif
            // Set before the capture, because the empty trace expected below says little if
            // tracing is off.
            IccSetVerboseLevel(2);
            TraceCapture trace;
            Faults faults;
            // Rows without a call name fail by other means: size_too_small through the wrapper
            // installed below, open_access_denied through the device's refusal.
            if (row.call != nullptr) faults.fail(row.call, row.nth, row.error);
#if !defined(_WIN32)
            // Installed after Faults, so the saved entry is the injector's and its counting still
            // takes place underneath.
            if (row.smallDetailSize) {
                nextDetail = calls().SetupDiGetDeviceInterfaceDetailA;
                calls().SetupDiGetDeviceInterfaceDetailA = detailReportsTooLittle;
            }
#endif
            BOOLEAN result = e.open(HeciDeviceInterfaceGuid, &handle_, &error_);

            EXPECT_EQ(result, 0);
            EXPECT_EQ(error_, row.error);
            EXPECT_EQ(handle_, row.handleInvalid ? INVALID_HANDLE_VALUE : kUntouched);
            EXPECT_EQ(faults.count("SetupDiDestroyDeviceInfoList"), row.setsReleased);
            EXPECT_EQ(faults.count("MemFree"), row.recordsAllocated);
            EXPECT_EQ(faults.liveBlocks(), 0) << "the detail record is freed";
            // A refused allocation counts as a MemAlloc call but yields no record. The allocation
            // row therefore expects 0 + 1 calls and no MemFree, while size_too_small expects no
            // call at all.
            bool allocationRefused = row.call != nullptr && std::string(row.call) == "MemAlloc";
            EXPECT_EQ(faults.count("MemAlloc"), row.recordsAllocated + (allocationRefused ? 1 : 0))
                << "no record is allocated before the size is known to hold one";
#if !defined(_WIN32)
            // The simulated platform's own tally of live objects, a second check beside the count
            // of release calls: a release that was called but did not take effect would show here.
            auto counts = lnx::handleCounts();
            EXPECT_EQ(counts.deviceInfoSets, 0) << "the device information set is released";
            EXPECT_EQ(counts.devices, 0);
#endif
            EXPECT_EQ(trace.text(), "") << "discovery prints nothing";
            closeHandle();
        }
    }
}

// With no interface of the class present the enumeration fails, and its
// error is what the caller gets.
TEST_F(Discovery, NoInterfacePresent) {
    for (const Export& e : kExports) {
        SCOPED_TRACE(e.name);
        Faults faults;
        captureEnumerationError();
        EXPECT_EQ(e.open(HeciDeviceInterfaceGuid, &handle_, &error_), 0);
        // Without this, the comparison that follows could pass with both sides at zero if the
        // enumeration never failed.
        EXPECT_NE(enumError, 0u);
        // Compared with the captured code and not a constant, because this test is also built for
        // Windows; the exact code is checked only against the simulated platform.
        EXPECT_EQ(error_, enumError);
#if !defined(_WIN32)
        EXPECT_EQ(error_, ERROR_NO_MORE_ITEMS);
        EXPECT_EQ(lnx::handleCounts().deviceInfoSets, 0);
#endif
        EXPECT_EQ(handle_, kUntouched);
        EXPECT_EQ(faults.count("SetupDiDestroyDeviceInfoList"), 1);
        // The failure comes before the size query, so there is no size to allocate a record for.
        EXPECT_EQ(faults.count("MemAlloc"), 0);
        closeHandle();
    }
}

// ---- A release of the device information set that fails ------------------

decltype(Calls::SetupDiDestroyDeviceInfoList) nextDestroy;
int destroyCalls = 0;
int destroyFailures = 0;  // how many of the next calls fail
// The set refused by the latest failed release, or null once a release has been passed on. The
// test has to release it, as it is still alive.
HDEVINFO unreleased = nullptr;

// While failures remain, the set is not passed on and so stays alive; after that, releases reach
// the saved entry. With destroyFailures at 1, the first call fails and records the set, and the
// second clears the record and releases it.
BOOL ICC_WINAPI destroyThatFails(HDEVINFO set) {
    ++destroyCalls;
    if (destroyFailures > 0) {
        --destroyFailures;
        unreleased = set;
        // This code differs from the one an exhausted enumeration gives, so the test can tell
        // which of the two errors was reported.
        defaultCalls().SetLastError(0x1F);
        return FALSE;
    }
    unreleased = nullptr;
    return nextDestroy(set);
}

// Tried once more; failing twice, it fails an open that would have worked
// (before the device is opened), while a path that failed already keeps its
// own error code.
TEST_F(Discovery, FailedSetReleaseIsRetriedThenReported) {
    // Each row expects two calls: the first release always fails and is tried once more, with no
    // third attempt. With a device and 1 failure the retry succeeds and the open goes on; with 2,
    // the open is abandoned and 0x1F is reported. Without a device, the enumeration's error is
    // reported either way.
    struct Row {
        bool devicePresent;
        int failures;
        bool opens;
        bool releaseError;  // else the enumeration's error
        int calls;
    } rows[] = {
        {false, 1, false, false, 2},
        {false, 2, false, false, 2},
#if !defined(_WIN32)
        {true, 1, true, false, 2},
        {true, 2, false, true, 2},
#endif
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.devicePresent) + " " + std::to_string(row.failures));
#if !defined(_WIN32)
        // Held by pointer so that a device exists only in the rows that ask for one, and is gone
        // before the next row starts.
        std::unique_ptr<FakeDevice> device;
        if (row.devicePresent)
            device = std::make_unique<FakeDevice>([](const Bytes&) { return silence(); });
#endif
        Faults faults;
        captureEnumerationError();
        destroyCalls = 0;
        destroyFailures = row.failures;
        unreleased = nullptr;
        // Saved after Faults is constructed, so a release that gets through is still counted by
        // the injector.
        nextDestroy = calls().SetupDiDestroyDeviceInfoList;
        calls().SetupDiDestroyDeviceInfoList = destroyThatFails;
        BOOLEAN result = HeciOverlappedOpenHandle(HeciDeviceInterfaceGuid, &handle_, &error_);
        // Success is exactly 0xFF, not merely nonzero.
        EXPECT_EQ(result, row.opens ? 0xFF : 0);
        EXPECT_EQ(destroyCalls, row.calls);
        if (row.opens) {
            EXPECT_EQ(error_, kUnset);
            EXPECT_NE(handle_, kUntouched);
        } else {
            EXPECT_EQ(error_, row.releaseError ? 0x1Fu : enumError);
            EXPECT_EQ(handle_, kUntouched) << "the device is not opened";
        }
        EXPECT_EQ(faults.liveBlocks(), 0);
#if !defined(_WIN32)
        // A failed release must stop the routine before CreateFileA, so the device sees no request
        // at all in that row.
        if (device) {
            EXPECT_EQ(device->openRequests().size(), row.opens ? 1u : 0u);
        }
#endif
        // A set that could not be released is released here, past the fault.
        EXPECT_EQ(unreleased != nullptr, row.failures >= 2);
        if (unreleased != nullptr) {
            EXPECT_TRUE(defaultCalls().SetupDiDestroyDeviceInfoList(unreleased));
        }
#if !defined(_WIN32)
        // In the rows that fail twice, this holds only because the test has just released the
        // leftover set itself.
        EXPECT_EQ(lnx::handleCounts().deviceInfoSets, 0);
#endif
        closeHandle();
    }
}

#if !defined(_WIN32)

// ---- Successful opens (simulated interfaces) -----------------------------

TEST_F(Discovery, EachExportOpensWithItsFlagsAndLeavesTheErrorAlone) {
    FakeDevice device([](const Bytes&) { return silence(); });
    for (const Export& e : kExports) {
        SCOPED_TRACE(e.name);
        IccSetVerboseLevel(2);
        TraceCapture trace;
        Faults faults;
        ASSERT_EQ(e.open(HeciDeviceInterfaceGuid, &handle_, &error_), 0xFF);
        EXPECT_NE(handle_, INVALID_HANDLE_VALUE);
        EXPECT_NE(handle_, kUntouched);
        EXPECT_EQ(error_, kUnset) << "lastWinAPIError is written on failure only";
        auto opens = device.openRequests();
        ASSERT_FALSE(opens.empty());
        // The device keeps its requests across rounds, so the last entry is the one made by this
        // export.
        EXPECT_EQ(opens.back().access, GENERIC_READ | GENERIC_WRITE);
        EXPECT_EQ(opens.back().share, FILE_SHARE_READ | FILE_SHARE_WRITE);
        EXPECT_EQ(opens.back().flags, e.flags);
        EXPECT_EQ(faults.count("SetupDiDestroyDeviceInfoList"), 1);
        EXPECT_EQ(faults.count("MemAlloc"), 1);
        EXPECT_EQ(faults.count("MemFree"), 1);
        EXPECT_EQ(faults.liveBlocks(), 0);
        EXPECT_EQ(lnx::handleCounts().deviceInfoSets, 0);
        // Only the caller's handle is left open. The count is 1 in every round because closeHandle
        // ends the previous one.
        EXPECT_EQ(lnx::handleCounts().devices, 1);
        EXPECT_EQ(trace.text(), "");
        closeHandle();
    }
    EXPECT_EQ(device.openRequests().size(), 3u);
}

// The size query leaves ERROR_INSUFFICIENT_BUFFER as the last error even on the way to a
// successful open. A routine that copied the last error regardless of the outcome would spoil a
// variable the caller had set to zero.
TEST_F(Discovery, ASuccessLeavesAZeroedErrorAtZero) {
    FakeDevice device([](const Bytes&) { return silence(); });
    uint32_t error = 0;
    ASSERT_EQ(HeciOverlappedOpenHandle(HeciDeviceInterfaceGuid, &handle_, &error), 0xFF);
    EXPECT_EQ(error, 0u);
}

// Names are created out of order: the interfaces enumerate in the order of
// their names, so member 0 is "dev-a" whatever the directory says.
TEST_F(Discovery, MemberZeroIsOpenedAmongSeveralEveryTime) {
    auto quiet = [](const Bytes&) { return silence(); };
    FakeDevice c(quiet, "dev-c");
    FakeDevice a(quiet, "dev-a");
    FakeDevice b(quiet, "dev-b");
    // Three rounds of three exports make nine opens, all expected at dev-a.
    for (int i = 0; i < 3; ++i) {
        for (const Export& e : kExports) {
            ASSERT_EQ(e.open(HeciDeviceInterfaceGuid, &handle_, &error_), 0xFF) << e.name;
            closeHandle();
        }
    }
    EXPECT_EQ(a.openRequests().size(), 9u);
    EXPECT_EQ(b.openRequests().size(), 0u);
    EXPECT_EQ(c.openRequests().size(), 0u);

    // The routine underneath takes any member; past the last one the
    // enumeration fails and the set is still released.
    ASSERT_EQ(icc::HeciOpenHandleByIndex(HeciDeviceInterfaceGuid, 1, &handle_, 0, &error_), 0xFF);
    // Index 1 is dev-b by name order, although it was the last of the three to be created.
    EXPECT_EQ(b.openRequests().size(), 1u);
    closeHandle();
    // Constructed only now, so that its count covers just the failing open that follows.
    Faults faults;
    // Three interfaces have indexes 0 to 2, so 3 is the first one past the end.
    EXPECT_EQ(icc::HeciOpenHandleByIndex(HeciDeviceInterfaceGuid, 3, &handle_, 0, &error_), 0);
    EXPECT_EQ(error_, ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(handle_, kUntouched);
    EXPECT_EQ(faults.count("SetupDiDestroyDeviceInfoList"), 1);
    EXPECT_EQ(lnx::handleCounts().deviceInfoSets, 0);
}

#if !defined(_WIN32)
// More interfaces than a set keeps (32): the set holds the 32 first in the
// order of their names, whatever order the directory lists them in, so a
// working device named first is member 0 among any number of dead ones.
TEST_F(Discovery, PastThirtyTwoInterfacesTheFirstNamesAreKept) {
    // The name sorts before every "z" name created below, which makes this device member 0.
    FakeDevice first([](const Bytes&) { return silence(); }, "a00");
    // The dead sockets must lie in the directory where the device's own socket is, or they would
    // not be listed with it.
    const std::string dir = first.path().substr(0, first.path().rfind('/'));
    std::vector<std::string> dead;
    // The number is padded to three digits so that name order matches the order of creation: z002
    // comes before z010, where z2 would come after z10.
    for (int i = 0; i < 200; ++i) {
        char name[16];
        std::snprintf(name, sizeof(name), "z%03d", i);
        dead.push_back(dir + "/" + name);
        // A socket file that nothing listens on.
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        // Zeroed so that the path stays terminated: strncpy copies at most one byte less than the
        // array holds and adds no NUL to a path it cuts short.
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, dead.back().c_str(), sizeof(addr.sun_path) - 1);
        // Binding creates the file, and closing the socket does not remove it. What remains is a
        // path that can be listed but refuses a connection.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        ::close(fd);
    }
    // The socket files outlast their descriptors, so they are unlinked here. A destructor does it
    // because a failing ASSERT returns from the test early. It refers to the vector declared
    // above, which outlives it.
    struct Cleanup {
        std::vector<std::string>& paths;
        ~Cleanup() {
            for (const std::string& p : paths) ::unlink(p.c_str());
        }
    } cleanup{dead};

    // Walks the set directly through the platform calls, since an export opens one member and
    // shows nothing of the others.
    Calls& os = calls();
    HDEVINFO set = os.SetupDiGetClassDevsA(&HeciDeviceInterfaceGuid, nullptr, nullptr,
                                           DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    std::vector<std::string> members;
    // Has no upper bound: the enumeration failing past the last member ends the loop, and the
    // error code confirms that it ended for that reason.
    for (DWORD i = 0;; ++i) {
        SP_DEVICE_INTERFACE_DATA data{};
        // SetupAPI requires the caller to fill in cbSize before the call.
        data.cbSize = sizeof(data);
        if (!os.SetupDiEnumDeviceInterfaces(set, nullptr, &HeciDeviceInterfaceGuid, i, &data)) {
            EXPECT_EQ(os.GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
            break;
        }
        // A fixed buffer makes the size query unnecessary here, as a socket path is limited by
        // sun_path and is far shorter than this.
        char buffer[512];
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer);
        // The size of the fixed record, not of the buffer; the buffer's size goes in as a separate
        // argument.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        ASSERT_TRUE(os.SetupDiGetDeviceInterfaceDetailA(set, &data, detail, sizeof(buffer),
                                                         nullptr, nullptr));
        members.push_back(detail->DevicePath);
    }
    EXPECT_TRUE(os.SetupDiDestroyDeviceInfoList(set));
    std::vector<std::string> expected{first.path()};
    // The live device and the first 31 dead ones, z000 to z030, make up the 32 members.
    expected.insert(expected.end(), dead.begin(), dead.begin() + 31);
    EXPECT_EQ(members, expected);

    for (const Export& e : kExports) {
        ASSERT_EQ(e.open(HeciDeviceInterfaceGuid, &handle_, &error_), 0xFF)
            << e.name << " error " << error_;
        closeHandle();
    }
    EXPECT_EQ(first.openRequests().size(), 3u);
}
#endif

// A device is present but belongs to another class, so the result must be the same as with no
// device at all.
TEST_F(Discovery, OnlyTheGivenClassIsSearched) {
    FakeDevice device([](const Bytes&) { return silence(); });
    const GUID other = {0x12345678, 0x9ABC, 0xDEF0, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}};
    EXPECT_EQ(HeciOpenHandle(other, &handle_, &error_), 0);
    EXPECT_EQ(error_, ERROR_NO_MORE_ITEMS);
    EXPECT_TRUE(device.openRequests().empty());
}

// ---- The calls as the platform receives them ------------------------------

struct Seen {
    GUID classGuid;
    const char* enumerator;
    HWND parent;
    DWORD classFlags;
    PSP_DEVINFO_DATA enumInfo;
    GUID enumGuid;
    DWORD memberIndex;
    DWORD interfaceDataSize;
    int detailCalls;
    bool queryWithoutBuffer;  // first call: no record, size 0, a size out-parameter
    // Read after the size query returns; the fetch is expected to pass exactly this size.
    DWORD reportedSize;
    DWORD fetchSize;
    DWORD fetchRecordSize;  // the record's cbSize when the fetch is made
    bool fetchWithoutSizeOut;
    bool detailWithoutInfo;
    // Starts at -1 in the test, so a 0 proves that the open was reached and that no set was alive
    // then.
    int setsAliveAtOpen;
    DWORD disposition;
    bool openWithoutExtras;  // no security attributes, no template
} seen;

decltype(Calls::SetupDiGetClassDevsA) nextClassDevs;
decltype(Calls::SetupDiEnumDeviceInterfaces) nextEnumSeen;
decltype(Calls::SetupDiGetDeviceInterfaceDetailA) nextDetailSeen;
decltype(Calls::CreateFileA) nextCreate;

// Copies the GUID itself, not the pointer, so that the test can compare it after the open has
// returned.
HDEVINFO ICC_WINAPI seeClassDevs(const GUID* guid, PCSTR enumerator, HWND parent, DWORD flags) {
    seen.classGuid = *guid;
    seen.enumerator = enumerator;
    seen.parent = parent;
    seen.classFlags = flags;
    return nextClassDevs(guid, enumerator, parent, flags);
}

// The size field is read before the call is passed on, so it is the value the caller set.
BOOL ICC_WINAPI seeEnum(HDEVINFO set, PSP_DEVINFO_DATA info, const GUID* guid, DWORD index,
                        PSP_DEVICE_INTERFACE_DATA data) {
    seen.enumInfo = info;
    seen.enumGuid = *guid;
    seen.memberIndex = index;
    seen.interfaceDataSize = data->cbSize;
    return nextEnumSeen(set, info, guid, index, data);
}

// Takes the first call as the size query and any later one as the fetch. A third call would
// overwrite the fetch's values, which is why the test also requires exactly two.
BOOL ICC_WINAPI seeDetail(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                          PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD size, LPDWORD required,
                          PSP_DEVINFO_DATA info) {
    ++seen.detailCalls;
    // Stays true only while every call passes no device info, so the test must set it to true
    // beforehand.
    seen.detailWithoutInfo = seen.detailWithoutInfo && info == nullptr;
    if (seen.detailCalls == 1) {
        seen.queryWithoutBuffer = detail == nullptr && size == 0 && required != nullptr;
        // Called before the size is read, because it is this call that fills it in.
        BOOL ok = nextDetailSeen(set, data, detail, size, required, info);
        if (required != nullptr) seen.reportedSize = *required;
        return ok;
    }
    seen.fetchSize = size;
    seen.fetchRecordSize = detail->cbSize;
    seen.fetchWithoutSizeOut = required == nullptr;
    return nextDetailSeen(set, data, detail, size, required, info);
}

HANDLE ICC_WINAPI seeCreate(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                            DWORD disposition, DWORD flags, HANDLE templateFile) {
    seen.setsAliveAtOpen = lnx::handleCounts().deviceInfoSets;
    seen.disposition = disposition;
    seen.openWithoutExtras = security == nullptr && templateFile == nullptr;
    return nextCreate(name, access, share, security, disposition, flags, templateFile);
}

// Records the arguments of one successful open at the four platform calls, passing each on so that
// the open really happens, and compares them afterwards.
TEST_F(Discovery, PlatformCallsGetTheDocumentedArguments) {
    FakeDevice device([](const Bytes&) { return silence(); });
    // The record is shared at file level, so it is cleared first; the two fields that need a
    // different starting value are set next.
    seen = Seen{};
    seen.detailWithoutInfo = true;
    seen.setsAliveAtOpen = -1;
    Calls& c = calls();
    // All four current entries are saved before any is replaced, since each wrapper forwards to
    // its saved one.
    nextClassDevs = c.SetupDiGetClassDevsA;
    nextEnumSeen = c.SetupDiEnumDeviceInterfaces;
    nextDetailSeen = c.SetupDiGetDeviceInterfaceDetailA;
    nextCreate = c.CreateFileA;
    c.SetupDiGetClassDevsA = seeClassDevs;
    c.SetupDiEnumDeviceInterfaces = seeEnum;
    c.SetupDiGetDeviceInterfaceDetailA = seeDetail;
    c.CreateFileA = seeCreate;

    ASSERT_EQ(HeciOverlappedOpenHandle(HeciDeviceInterfaceGuid, &handle_, &error_), 0xFF);

    EXPECT_EQ(std::memcmp(&seen.classGuid, &HeciDeviceInterfaceGuid, sizeof(GUID)), 0);
    EXPECT_EQ(seen.enumerator, nullptr);
    EXPECT_EQ(seen.parent, nullptr);
    // DIGCF_PRESENT is 0x02 and DIGCF_DEVICEINTERFACE is 0x10, which together give 0x12.
    EXPECT_EQ(seen.classFlags, 0x12u) << "present devices, by interface class";
    EXPECT_EQ(seen.enumInfo, nullptr);
    EXPECT_EQ(std::memcmp(&seen.enumGuid, &HeciDeviceInterfaceGuid, sizeof(GUID)), 0);
    EXPECT_EQ(seen.memberIndex, 0u);
    EXPECT_EQ(seen.interfaceDataSize, sizeof(SP_DEVICE_INTERFACE_DATA));
    EXPECT_EQ(seen.detailCalls, 2);
    EXPECT_TRUE(seen.queryWithoutBuffer);
    // A path of 20 characters, for example, gives 4 + 20 + 1 = 25 bytes.
    EXPECT_EQ(seen.reportedSize, 4u + device.path().size() + 1) << "cbSize, the path and its NUL";
    EXPECT_EQ(seen.fetchSize, seen.reportedSize);
    // The 4-byte cbSize and one path character, without padding. It stays 5 however long the path
    // is, unlike the fetch size.
    EXPECT_EQ(seen.fetchRecordSize, 5u);
    EXPECT_TRUE(seen.fetchWithoutSizeOut);
    EXPECT_TRUE(seen.detailWithoutInfo);
    EXPECT_EQ(seen.setsAliveAtOpen, 0) << "the set is released before the open";
    EXPECT_EQ(seen.disposition, static_cast<DWORD>(OPEN_EXISTING));
    EXPECT_TRUE(seen.openWithoutExtras);
}

#endif  // !_WIN32

}  // namespace
