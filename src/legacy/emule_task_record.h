// The record the legacy emule configuration reader fills.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "legacy/range_queue.h"

namespace qv {

struct EmuleTaskRecord {
  // Filled in with the reader.
};

}  // namespace qv
