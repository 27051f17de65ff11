/*
 * Runs the HTTP configuration reader on raw fuzzed bytes and ignores its result.
 */
#include <cstddef>
#include <cstdint>
#include <memory>

#include "legacy/legacy_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A larger size would wrap in the 32-bit cast below.
  if (size > UINT32_MAX) return 0;
  auto parser = std::make_unique<qv::LegacyRecords>();
  parser->Kind = 1;
  qv::ReadHttpConfig(*parser, data, static_cast<uint32_t>(size));
  return 0;
}
