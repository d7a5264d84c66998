// Fault injection through the platform seam: count the calls the library
// makes, fail the Nth call of any of them with a chosen error code, and keep
// track of the events it creates and releases.
#pragma once

#include <string>

#include "support.h"

namespace icctest {

class Faults {
public:
    // Installs the counting wrappers; the SeamGuard (or the destructor) removes them.
    Faults();
    ~Faults();
    Faults(const Faults&) = delete;
    Faults& operator=(const Faults&) = delete;

    // From its nth (1-based) call on, `times` calls of `call` fail with `error`
    // (times < 0: every one). Calls are named as in the seam: "ReadFile",
    // "CreateEventA", "MemAlloc", ...
    void fail(const std::string& call, int nth, uint32_t error, int times = 1);
    // How many times the library made the call since the wrappers went in.
    int count(const std::string& call) const;
    // Events created and not yet released.
    int liveEvents() const;
    // Operations posted through the seam and left under way, that no wait
    // or result fetch through the seam has seen complete since.
    int pendingOperations() const;
    // Releases, past the wrappers, the events still open.
    void closeLiveEvents();
    // Blocks allocated through MemAlloc and not yet freed.
    int liveBlocks() const;
};

}  // namespace icctest
