// What the library says about itself: its version and the names of its statuses.
#include "iccheci.h"

// The macro is expanded when this source is compiled, so a host built with a different header
// still gets the version of the library it loaded.
extern "C" const char* ICC_CDECL IccGetLibraryVersion(void) {
    return ICCHECI_VERSION_STRING;
}

// IccLibStatus is a plain uint32_t, so a compiler can't report a missing case: a status added to
// iccheci.h reads as "unknown" until it is listed here.
extern "C" const char* ICC_CDECL IccLibStatusName(IccLibStatus status) {
    switch (status) {
        case IccLibSuccess: return "IccLibSuccess";
        case IccLibError: return "IccLibError";
        case IccLibPipeOpenError: return "IccLibPipeOpenError";
        case IccLibPipeWaitError: return "IccLibPipeWaitError";
        case IccLibResponseMismatch: return "IccLibResponseMismatch";
        case IccLibInvalidResponseSize: return "IccLibInvalidResponseSize";
        case IccLibReceiveError: return "IccLibReceiveError";
        case IccLibSendError: return "IccLibSendError";
        case IccLibBufferTooSmall: return "IccLibBufferTooSmall";
        case IccLibNullParameter: return "IccLibNullParameter";
        default: return "unknown";
    }
}
