// The words that complete iccsim's own kinds of value: the modes of
// --replay-mismatch and the rules of --fault (TARGET:KIND).
#pragma once

#include "completion.h"

namespace iccsim {

icctools::ValueWords completionValues();

}  // namespace iccsim
