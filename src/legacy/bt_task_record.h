// The record the legacy bt configuration reader fills.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "legacy/range_queue.h"

namespace qv {

struct BtTaskRecord {
  // Filled in with the reader.
};

}  // namespace qv
