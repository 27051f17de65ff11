// The record the legacy http configuration reader fills.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "legacy/range_queue.h"

namespace qv {

struct HttpTaskRecord {
  // Filled in with the reader.
};

}  // namespace qv
