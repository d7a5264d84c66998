// IccSetVerboseLevel: the library's only setting, the trace level.
#include "iccheci.h"
#include "trace.h"

extern "C" IccLibStatus ICC_STDCALL IccSetVerboseLevel(uint8_t level) {
    if (level > 2) return IccLibError;
    icc::verbosity.store(level, std::memory_order_relaxed);
    return IccLibSuccess;
}
