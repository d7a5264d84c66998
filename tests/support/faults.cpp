/*
 * Wraps the platform call table so that tests can count calls, make chosen ones fail and see what
 * the library leaves behind. The constructor clears the tables and points the entries of calls()
 * at the wrappers. A wrapper asks shouldFail by name first, and if no rule applies it forwards to
 * the default table and records the events, blocks or pending operations involved. The tables are
 * file-level and guarded by one mutex, since calls may come from several threads. Instances
 * therefore share them, and constructing another one wipes the counts and rules of the first.
 */
#include "faults.h"

#include <map>
#include <mutex>
#include <set>

namespace icctest {
namespace {

using namespace icc::sys;

// The calls numbered nth to nth + times - 1 fail with error. A negative times has no upper end.
struct Rule {
    int nth = 0;
    uint32_t error = 0;
    int times = 1;
};

// Forwarding goes to the default table and not to calls(), which holds these wrappers and would
// make them call themselves.
const Calls& real() { return defaultCalls(); }

std::mutex lock;
// Calls made so far by seam name, including those that were made to fail.
std::map<std::string, int> counts;
std::map<std::string, Rule> rules;
std::set<HANDLE> events;
std::set<void*> blocks;
// Operations that a call left under way (ERROR_IO_PENDING), with their event,
// until a wait or a result fetch through the seam saw them complete.
std::map<OVERLAPPED*, HANDLE> pendingOps;

// Reads the completion status straight from the record, without a platform call. The load is
// atomic with acquire order because the status may be written by another thread while this one
// looks.
bool operationRecordEnded(const OVERLAPPED& ovl) {
    const ULONG_PTR status = __atomic_load_n(&ovl.Internal, __ATOMIC_ACQUIRE);
#if defined(_WIN32)
    return status != static_cast<ULONG_PTR>(STATUS_PENDING);
#else
    return status != icc::sys::lnx::kOperationPending;
#endif
}

// Must run straight after the real call, before anything else can change the last error. Only a
// FALSE result with ERROR_IO_PENDING leaves an operation under way. A call without an OVERLAPPED
// has nothing to track.
void notePosted(BOOL ok, LPOVERLAPPED ovl) {
    if (ok || ovl == nullptr || real().GetLastError() != ERROR_IO_PENDING) return;
    std::lock_guard<std::mutex> g(lock);
    pendingOps[ovl] = ovl->hEvent;
}

// Counts the call; true (with the error set) when this call is to fail.
bool shouldFail(const char* name) {
    uint32_t error = 0;
    {
        std::lock_guard<std::mutex> g(lock);
        // Counted before the rule is looked up, so count() also works for calls that have no rule.
        int n = ++counts[name];
        auto it = rules.find(name);
        if (it == rules.end()) return false;
        const Rule& r = it->second;
        // With nth 3 and times 2, calls 3 and 4 fail, and call 5 passes because 5 >= 3 + 2. With
        // times -1 the upper test is skipped and every call from the third on fails.
        if (n < r.nth || (r.times >= 0 && n >= r.nth + r.times)) return false;
        error = r.error;
    }
    // Set last, after the mutex is released, so that the caller finds the rule's error as the last
    // error.
    defaultCalls().SetLastError(error);
    return true;
}


// An injected failure returns the value that signals failure for this call and never reaches the
// platform. The wrappers below do the same with their own values: FALSE, nullptr, WAIT_FAILED or
// 0.
HANDLE ICC_WINAPI fakeCreateFileA(LPCSTR a, DWORD b, DWORD c, LPSECURITY_ATTRIBUTES d, DWORD e,
                                  DWORD f, HANDLE g) {
    if (shouldFail("CreateFileA")) return INVALID_HANDLE_VALUE;
    return real().CreateFileA(a, b, c, d, e, f, g);
}
BOOL ICC_WINAPI fakeWaitNamedPipeA(LPCSTR a, DWORD b) {
    if (shouldFail("WaitNamedPipeA")) return FALSE;
    return real().WaitNamedPipeA(a, b);
}
BOOL ICC_WINAPI fakeSetNamedPipeHandleState(HANDLE a, LPDWORD b, LPDWORD c, LPDWORD d) {
    if (shouldFail("SetNamedPipeHandleState")) return FALSE;
    return real().SetNamedPipeHandleState(a, b, c, d);
}
BOOL ICC_WINAPI fakeReadFile(HANDLE a, LPVOID b, DWORD c, LPDWORD d, LPOVERLAPPED e) {
    // An injected failure posts nothing, so it isn't noted as pending even if the rule's error is
    // ERROR_IO_PENDING.
    if (shouldFail("ReadFile")) return FALSE;
    BOOL ok = real().ReadFile(a, b, c, d, e);
    notePosted(ok, e);
    return ok;
}
BOOL ICC_WINAPI fakeWriteFile(HANDLE a, LPCVOID b, DWORD c, LPDWORD d, LPOVERLAPPED e) {
    if (shouldFail("WriteFile")) return FALSE;
    BOOL ok = real().WriteFile(a, b, c, d, e);
    notePosted(ok, e);
    return ok;
}
BOOL ICC_WINAPI fakeGetOverlappedResult(HANDLE a, LPOVERLAPPED b, LPDWORD c, BOOL d) {
    if (shouldFail("GetOverlappedResult")) return FALSE;
    BOOL ok = real().GetOverlappedResult(a, b, c, d);
    // ERROR_IO_INCOMPLETE means the operation is still running, so its entry stays. Any other
    // outcome, including a failed or cancelled operation, ends it.
    if (ok || real().GetLastError() != ERROR_IO_INCOMPLETE) {
        std::lock_guard<std::mutex> g(lock);
        pendingOps.erase(b);
    }
    return ok;
}
BOOL ICC_WINAPI fakeCancelIoEx(HANDLE a, LPOVERLAPPED b) {
    if (shouldFail("CancelIoEx")) return FALSE;
    // Cancelling only asks for an end. The entry stays until a wait, a result fetch or the release
    // of the event shows that the operation is over.
    return real().CancelIoEx(a, b);
}
HANDLE ICC_WINAPI fakeCreateEventA(LPSECURITY_ATTRIBUTES a, BOOL b, BOOL c, LPCSTR d) {
    if (shouldFail("CreateEventA")) return nullptr;
    HANDLE h = real().CreateEventA(a, b, c, d);
    std::lock_guard<std::mutex> g(lock);
    if (h != nullptr) events.insert(h);
    return h;
}
DWORD ICC_WINAPI fakeWaitForSingleObject(HANDLE a, DWORD b) {
    if (shouldFail("WaitForSingleObject")) return WAIT_FAILED;
    DWORD result = real().WaitForSingleObject(a, b);
    // A signalled handle ends every operation that was posted with it as its event. A timeout
    // leaves the entries alone. The loop takes the iterator returned by erase, since the erased
    // one is no longer valid.
    if (result == WAIT_OBJECT_0) {
        std::lock_guard<std::mutex> g(lock);
        for (auto it = pendingOps.begin(); it != pendingOps.end();)
            it = it->second == a ? pendingOps.erase(it) : std::next(it);
    }
    return result;
}
BOOL ICC_WINAPI fakeCloseHandle(HANDLE a) {
    if (shouldFail("CloseHandle")) return FALSE;
    // An operation whose record shows it ended (as a reclaim sees it, with no
    // call) is over once its event is released; one whose record still shows
    // it under way stays counted.
    {
        // This check comes before the real close and reads the OVERLAPPED records, so a record
        // tracked under this event must still exist when the event is closed.
        std::lock_guard<std::mutex> g(lock);
        for (auto it = pendingOps.begin(); it != pendingOps.end();)
            it = it->second == a && operationRecordEnded(*it->first) ? pendingOps.erase(it)
                                                                     : std::next(it);
    }
    BOOL ok = real().CloseHandle(a);
    std::lock_guard<std::mutex> g(lock);
    // The set holds only events, so closing a file or pipe handle erases nothing. A close that
    // fails leaves the event counted as live.
    if (ok) events.erase(a);
    return ok;
}
BOOL ICC_WINAPI fakeDeviceIoControl(HANDLE a, DWORD b, LPVOID c, DWORD d, LPVOID e, DWORD f,
                                    LPDWORD g, LPOVERLAPPED h) {
    if (shouldFail("DeviceIoControl")) return FALSE;
    return real().DeviceIoControl(a, b, c, d, e, f, g, h);
}
HDEVINFO ICC_WINAPI fakeSetupDiGetClassDevsA(const GUID* a, PCSTR b, HWND c, DWORD d) {
    if (shouldFail("SetupDiGetClassDevsA")) return INVALID_HANDLE_VALUE;
    return real().SetupDiGetClassDevsA(a, b, c, d);
}
BOOL ICC_WINAPI fakeSetupDiEnumDeviceInterfaces(HDEVINFO a, PSP_DEVINFO_DATA b, const GUID* c,
                                                DWORD d, PSP_DEVICE_INTERFACE_DATA e) {
    if (shouldFail("SetupDiEnumDeviceInterfaces")) return FALSE;
    return real().SetupDiEnumDeviceInterfaces(a, b, c, d, e);
}
BOOL ICC_WINAPI fakeSetupDiGetDeviceInterfaceDetailA(HDEVINFO a, PSP_DEVICE_INTERFACE_DATA b,
                                                     PSP_DEVICE_INTERFACE_DETAIL_DATA_A c,
                                                     DWORD d, LPDWORD e, PSP_DEVINFO_DATA f) {
    if (shouldFail("SetupDiGetDeviceInterfaceDetailA")) return FALSE;
    return real().SetupDiGetDeviceInterfaceDetailA(a, b, c, d, e, f);
}
BOOL ICC_WINAPI fakeSetupDiDestroyDeviceInfoList(HDEVINFO a) {
    if (shouldFail("SetupDiDestroyDeviceInfoList")) return FALSE;
    return real().SetupDiDestroyDeviceInfoList(a);
}
DWORD ICC_WINAPI fakeGetEnvironmentVariableA(LPCSTR a, LPSTR b, DWORD c) {
    if (shouldFail("GetEnvironmentVariableA")) return 0;
    return real().GetEnvironmentVariableA(a, b, c);
}
DWORD ICC_WINAPI fakeGetModuleFileNameA(HMODULE a, LPSTR b, DWORD c) {
    if (shouldFail("GetModuleFileNameA")) return 0;
    return real().GetModuleFileNameA(a, b, c);
}
// Trace output: a write that fails drops its text and leaves ERROR_NO_DATA
// (whatever error the rule names), as a write to a pipe whose reader has
// gone does on Windows. Otherwise the text goes where it went before.
decltype(Calls::WriteOut) nextWriteOut = nullptr;

void fakeWriteOut(const char* text, size_t length) {
    if (shouldFail("WriteOut")) return;
    nextWriteOut(text, length);
}

void* fakeMemAlloc(size_t size) {
    if (shouldFail("MemAlloc")) return nullptr;
    void* p = real().MemAlloc(size);
    std::lock_guard<std::mutex> g(lock);
    if (p != nullptr) blocks.insert(p);
    return p;
}
void fakeMemFree(void* p) {
    // The result is ignored: a rule for MemFree can set the last error, but the block is still
    // freed. The call is made for its count.
    shouldFail("MemFree");
    {
        std::lock_guard<std::mutex> g(lock);
        // Forgotten before the real free. In the other order, another thread could be given the
        // same address and record it, and this erase would then drop the new block.
        blocks.erase(p);
    }
    real().MemFree(p);
}

}  // namespace

Faults::Faults() {
    {
        std::lock_guard<std::mutex> g(lock);
        counts.clear();
        rules.clear();
        events.clear();
        blocks.clear();
        pendingOps.clear();
    }
    Calls& c = calls();
    c.CreateFileA = fakeCreateFileA;
    c.WaitNamedPipeA = fakeWaitNamedPipeA;
    c.SetNamedPipeHandleState = fakeSetNamedPipeHandleState;
    c.ReadFile = fakeReadFile;
    c.WriteFile = fakeWriteFile;
    c.GetOverlappedResult = fakeGetOverlappedResult;
    c.CancelIoEx = fakeCancelIoEx;
    c.CreateEventA = fakeCreateEventA;
    c.WaitForSingleObject = fakeWaitForSingleObject;
    c.CloseHandle = fakeCloseHandle;
    c.DeviceIoControl = fakeDeviceIoControl;
    c.SetupDiGetClassDevsA = fakeSetupDiGetClassDevsA;
    c.SetupDiEnumDeviceInterfaces = fakeSetupDiEnumDeviceInterfaces;
    c.SetupDiGetDeviceInterfaceDetailA = fakeSetupDiGetDeviceInterfaceDetailA;
    c.SetupDiDestroyDeviceInfoList = fakeSetupDiDestroyDeviceInfoList;
    c.GetEnvironmentVariableA = fakeGetEnvironmentVariableA;
    c.GetModuleFileNameA = fakeGetModuleFileNameA;
    c.MemAlloc = fakeMemAlloc;
    c.MemFree = fakeMemFree;
    // Without this check, a second install would store fakeWriteOut as its own successor, and the
    // next trace output would recurse without end.
    if (c.WriteOut != fakeWriteOut) {
        nextWriteOut = c.WriteOut;
        c.WriteOut = fakeWriteOut;
    }
}

Faults::~Faults() {
    const Calls& d = defaultCalls();
    Calls& c = calls();
    {
        // A trace capture may be in force, set before the wrappers or after.
        auto writeOut = c.WriteOut == fakeWriteOut ? nextWriteOut : c.WriteOut;
        // The whole table goes back to the defaults, including entries that something else
        // replaced. WriteOut alone is carried over.
        c = d;
        c.WriteOut = writeOut;
    }
}

void Faults::fail(const std::string& call, int nth, uint32_t error, int times) {
    std::lock_guard<std::mutex> g(lock);
    // Replaces any earlier rule for the same call but leaves its count alone. nth is thus counted
    // from the constructor: after two calls of ReadFile, nth 1 with times 1 can no longer match.
    rules[call] = Rule{nth, error, times};
}

int Faults::count(const std::string& call) const {
    std::lock_guard<std::mutex> g(lock);
    auto it = counts.find(call);
    return it == counts.end() ? 0 : it->second;
}

int Faults::liveEvents() const {
    std::lock_guard<std::mutex> g(lock);
    return static_cast<int>(events.size());
}

int Faults::pendingOperations() const {
    std::lock_guard<std::mutex> g(lock);
    return static_cast<int>(pendingOps.size());
}

void Faults::closeLiveEvents() {
    std::set<HANDLE> open;
    {
        std::lock_guard<std::mutex> g(lock);
        // Taking the set under the lock and closing outside it keeps the mutex free during
        // platform calls. liveEvents() reads 0 from here on.
        open.swap(events);
    }
    // Goes past the wrapper, so these closes are not counted and no rule can stop them.
    for (HANDLE h : open) real().CloseHandle(h);
}

int Faults::liveBlocks() const {
    std::lock_guard<std::mutex> g(lock);
    return static_cast<int>(blocks.size());
}

}  // namespace icctest
