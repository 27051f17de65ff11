// The parser object the three legacy configuration readers share: a read position over
// the whole file, its size, the task kind the importer set, and one record per kind.
// Readers return 0 on success and 0xFFFFFFFF on failure.
#pragma once

#include <cstdint>

#include "legacy/bt_task_record.h"
#include "legacy/emule_task_record.h"
#include "legacy/http_task_record.h"

namespace qv {

inline constexpr uint32_t kReadFailed = 0xFFFFFFFF;

// The read position, the file size, the kind, and the record each reader fills.
struct LegacyRecords {
  uint64_t Position = 0;
  uint64_t Size = 0;
  uint16_t Kind = 0;
  HttpTaskRecord Http;
  EmuleTaskRecord Emule;
  BtTaskRecord Bt;
};

// .np.cfg, .emule.np.cfg and .bt.cfg readers.
uint32_t ReadHttpConfig(LegacyRecords& parser, const uint8_t* data, uint32_t size);
uint32_t ReadEmuleConfig(LegacyRecords& parser, const uint8_t* data, uint32_t size);
uint32_t ReadBtConfig(LegacyRecords& parser, const uint8_t* data, uint32_t size);

}  // namespace qv
