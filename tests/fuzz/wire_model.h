// The model oracle of fuzz_commands: what each command export must hand back
// for a response, decoded afresh from the wire layouts that the interface's
// documentation gives (include/iccheci.h, docs/guide.md), with no code of the
// library's own. The fuzz target runs the export, then checks its status and
// every out-parameter against this model.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "fuzz_seam.h"
#include "iccheci.h"

namespace iccfuzz {

// What the model expects of one call.
struct Expected {
    // The statuses the documentation allows. More than one only where it
    // does not order two checks that both fail (a response whose size and
    // echo are both wrong).
    std::set<IccLibStatus> statuses;
    // iccStatus: written with this value, or (not written) left as it was.
    bool iccWritten = false;
    uint32_t icc = 0;
    // Each data out-parameter's bytes after the call, in the order the fuzz
    // target passes them.
    std::vector<std::vector<uint8_t>> data;
    // writeResult's bytes after the call, where the command has one.
    std::vector<uint8_t> writeResult;
};

// What the call picked by in.call must do. `before` holds the bytes of each
// data out-parameter before the call (the fuzz target's own buffers, whose
// sizes the model takes as given), `writeResultBefore` those of writeResult;
// `capacity` is the record or block capacity the caller passed, where the
// command takes one.
Expected model(const Input& in, uint32_t capacity,
               const std::vector<std::vector<uint8_t>>& before,
               const std::vector<uint8_t>& writeResultBefore);

}  // namespace iccfuzz
