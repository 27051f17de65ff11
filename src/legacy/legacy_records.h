// The parser object the three legacy configuration readers share: a read position over
// the whole file, its size, the task kind the importer set, one record per kind, and
// why the last read stopped.
// Readers return 0 on success and 0xFFFFFFFF on failure. A failure that the older engine
// announced with a text has that text written, once and without a line end, to the
// parser's message sink (standard output when none is set).
#pragma once

#include <cstdint>

#include "legacy/bt_task_record.h"
#include "legacy/emule_task_record.h"
#include "legacy/field_reader.h"
#include "legacy/http_task_record.h"

namespace qv {

inline constexpr uint32_t kReadFailed = 0xFFFFFFFF;

// Receives a reader's failure text; context is the parser's MessageContext.
using ReaderMessageSink = void (*)(void* context, const char* text);

// The read position, the file size, the kind, and the record each reader fills.
struct LegacyRecords {
  uint64_t Position = 0;
  uint64_t Size = 0;
  uint16_t Kind = 0;
  HttpTaskRecord Http;
  EmuleTaskRecord Emule;
  BtTaskRecord Bt;
  // The first failure of the last read; empty after a successful one.
  FieldReadError Error;
  ReaderMessageSink MessageSink = nullptr;
  void* MessageContext = nullptr;
};

// Ends a read: keeps where the reader stopped and why, and writes the failure's text
// to the sink. Returns what the reader returns (0 or kReadFailed).
uint32_t FinishRead(LegacyRecords& parser, const FieldReader& in, bool ok);

// .np.cfg, .emule.np.cfg and .bt.cfg readers.
uint32_t ReadHttpConfig(LegacyRecords& parser, const uint8_t* data, uint32_t size);
uint32_t ReadEmuleConfig(LegacyRecords& parser, const uint8_t* data, uint32_t size);
uint32_t ReadBtConfig(LegacyRecords& parser, const uint8_t* data, uint32_t size);

}  // namespace qv
