// The Linux platform layer: events. An event is signalled only by the
// overlapped device operation whose record names it; waiting on it drives
// that operation (device.cpp). There is no SetEvent or ResetEvent.

#include "linux/handles.h"

namespace icc::sys::lnx {
namespace detail {

void closeEvent(Object* e) {
    if (e->event.opDevice != nullptr && e->event.opIndex >= 0) {
        // The operation stays pending but no longer signals this event.
        e->event.opDevice->device.ops[e->event.opIndex].ovl->hEvent = nullptr;
    }
}

}  // namespace detail

using namespace detail;

// Creates an unnamed manual- or automatic-reset event; names and security
// attributes are ignored, and nothing but a device operation can set it.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR) {
    Object* e = allocObject(Kind::Event);
    if (e == nullptr) {
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    e->event.manualReset = manualReset != FALSE;
    e->event.signaled = initialState != FALSE;
    return toHandle(e);
}

// Waits on an event up to timeoutMs, driving the operation behind it;
// WAIT_FAILED for a non-event handle or an endless wait nothing can end.
DWORD WaitForSingleObject(HANDLE object, DWORD timeoutMs) {
    Object* o = fromHandle(object, Kind::Event);
    if (o == nullptr) {
        setLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    EventState& e = o->event;
    if (!e.signaled && e.opDevice != nullptr) driveOp(e.opDevice, e.opIndex, timeoutMs);
    if (!e.signaled && e.opDevice == nullptr && timeoutMs != INFINITE) {
        // Nothing can signal an event that has no operation behind it.
        pollFd(-1, 0, timeoutMs);
    }
    if (!e.signaled) {
        if (timeoutMs == INFINITE && e.opDevice == nullptr) {
            setLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        return WAIT_TIMEOUT;
    }
    if (!e.manualReset) e.signaled = false;
    return WAIT_OBJECT_0;
}

}  // namespace icc::sys::lnx
