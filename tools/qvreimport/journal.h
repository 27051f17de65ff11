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
//
// The writer numbers and chains the records: each JSON object holds "n", its place in
// the file from 0, and every record after the first holds "prev", the SHA-1 of the JSON
// of the record before it (the digest of that record's header). A record lost whole from
// the middle, or one put in another's place, breaks the numbers or the chain; the digest
// of the last record stands for the whole journal (records lost at the end are told by
// what the writer noted of the end elsewhere: backup.h). Journals written by earlier
// versions of the tool have neither (ReadJournal tells which).
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto/sha1.h"
#include "platform_tool/files.h"

namespace qvtool {

class JournalWriter {
 public:
  // Creates the journal; fails when the file exists.
  bool Create(const std::filesystem::path& file, std::string& error);
  // Appends one record, given its "n" and "prev" here, and returns the journal's length
  // after it, 0 on failure. After a failed append nothing more is appended, so a partial
  // record can only be the last.
  uint64_t Append(nlohmann::json record, const std::string& payload);
  // Makes the journal durable at least up to end; a sync made for one thread's record
  // covers every record appended before it.
  bool SyncThrough(uint64_t end);

  // How far the journal has come: records and bytes appended, the last record's digest.
  struct Position {
    uint64_t records = 0, bytes = 0;
    std::string digest;
  };
  Position At();

 private:
  qv::platform::AppendFile file_;
  std::mutex append_, sync_;
  uint64_t written_ = 0, synced_ = 0, records_ = 0;
  std::string last_;  // digest of the last record appended
  bool broken_ = false;
};

struct JournalRecord {
  nlohmann::json json;
  std::string digest;                       // SHA-1 of the JSON, as its header gives it
  uint64_t at = 0;                          // offset of the record in the journal file
  uint64_t payloadAt = 0, payloadSize = 0;  // offset in the journal file
};

struct JournalContents {
  std::vector<JournalRecord> records;  // every whole record
  bool cutShort = false;               // the file ends inside a record (which is left out)
  bool chained = false;                // the records carry numbers and a chain (checked)
  uint64_t size = 0;                   // the file's length
};

// Reads every whole record and checks the numbers and chain of a numbered journal. False
// with a message (that names the byte offset) when a record is damaged, or when records
// are numbered and one is missing or out of the chain.
bool ReadJournal(const std::filesystem::path& file, JournalContents& contents, std::string& error);
bool ReadJournalBytes(const std::filesystem::path& file, uint64_t at, uint64_t size,
                      std::string& out);

// SHA-1 as 40 lower-case hexadecimal digits.
std::string Sha1Hex(const void* data, size_t size);
std::string HexDigest(const qv::Sha1::Digest& digest);

}  // namespace qvtool
