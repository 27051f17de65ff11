// The backup journal: an append-only file of records, each a JSON object with an optional
// payload of raw bytes (the copies of saved files). One record on disk is
//
//   "QVJ " <JSON length> " " <payload length> " " <SHA-1 of the JSON> " " <check> "\n"
//   <JSON> "\n" <payload>
//
// lengths in decimal, the SHA-1 as 40 lower-case hexadecimal digits, and <check> the first
// 8 hexadecimal digits of the SHA-1 of the header text before it (its trailing space
// included). A process killed while it appends leaves the last record cut short, which
// reading tells apart from a record damaged afterwards (whole header, failing check or
// digest). Payload bytes are covered by the digests the JSON gives for them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto/sha1.h"
#include "platform/platform.h"

namespace qvtool {

class JournalWriter {
 public:
  // Creates the journal; fails when the file exists.
  bool Create(const std::filesystem::path& file, std::string& error);
  // Appends one record and returns the journal's length after it, 0 on failure. After a
  // failed append nothing more is appended, so a partial record can only be the last.
  uint64_t Append(const nlohmann::json& record, const std::string& payload);
  // Makes the journal durable at least up to end; a sync made for one thread's record
  // covers every record appended before it.
  bool SyncThrough(uint64_t end);

 private:
  qv::platform::AppendFile file_;
  std::mutex append_, sync_;
  uint64_t written_ = 0, synced_ = 0;
  bool broken_ = false;
};

struct JournalRecord {
  nlohmann::json json;
  uint64_t payloadAt = 0, payloadSize = 0;  // offset in the journal file
};

// Reads every whole record. cutShort is set when the file ends inside a record (which is
// then left out). False with a message when a record is damaged.
bool ReadJournal(const std::filesystem::path& file, std::vector<JournalRecord>& records,
                 bool& cutShort, std::string& error);
bool ReadJournalBytes(const std::filesystem::path& file, uint64_t at, uint64_t size,
                      std::string& out);

// SHA-1 as 40 lower-case hexadecimal digits.
std::string Sha1Hex(const void* data, size_t size);
std::string HexDigest(const qv::Sha1::Digest& digest);

}  // namespace qvtool
