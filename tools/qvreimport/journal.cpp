/*
 * Writes the backup journal and reads it back, each record sealed by a digest and tied to the one
 * before it. Append puts header, JSON and payload in the file under one lock and returns the new
 * length, which SyncThrough takes to make the record durable. ReadJournal walks the file from byte
 * 0 by the lengths in the headers, then checks numbers and digests across the records. Payloads
 * are skipped on that walk; their offsets are what ReadJournalBytes needs. Where both locks are
 * held, sync_ is taken before append_.
 */
#include "journal.h"

#include <charconv>
#include <fstream>

namespace qvtool {
namespace fs = std::filesystem;
namespace {

constexpr uint64_t kMaxJson = 1ull << 30;

// Shared by writer and reader, since the check in a header is a hash of exactly these bytes,
// trailing space included. A change here makes existing journals unreadable.
std::string HeaderStart(uint64_t jsonSize, uint64_t payloadSize, const std::string& digest) {
  return "QVJ " + std::to_string(jsonSize) + " " + std::to_string(payloadSize) + " " + digest + " ";
}

bool ParseNumber(const std::string& s, uint64_t& out) {
  // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so a number let
  // through cannot overflow. The test of end below refuses trailing characters, as in "12x".
  if (s.empty() || s.size() > 19) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

std::string HexDigest(const qv::Sha1::Digest& d) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string Sha1Hex(const void* data, size_t size) {
  return HexDigest(qv::Sha1::Of(data, size));
}

bool JournalWriter::Create(const fs::path& file, std::string& error) {
  if (!qv::platform::AppendFile::Create(file.u16string(), file_)) {
    error = "cannot create the backup journal " + file.string();
    return false;
  }
  return true;
}

uint64_t JournalWriter::Append(nlohmann::json record, const std::string& payload) {
  // Numbered and chained in the order the records reach the file, which with several
  // threads is known only here.
  std::lock_guard<std::mutex> lock(append_);
  if (broken_) return 0;
  record["n"] = records_;
  if (records_ > 0) record["prev"] = last_;
  // dump throws on a string that is not valid UTF-8. Nothing has been written or counted by then,
  // so the journal stays usable.
  const std::string json = record.dump();
  const std::string digest = Sha1Hex(json.data(), json.size());
  std::string bytes = HeaderStart(json.size(), payload.size(), digest);
  bytes += Sha1Hex(bytes.data(), bytes.size()).substr(0, 8) + "\n" + json + "\n";
  // Either write may stop partway, so broken_ is set for both: a record appended after a partial
  // one would be unreachable by the lengths.
  if (!file_.Append(bytes.data(), bytes.size()) || !file_.Append(payload.data(), payload.size())) {
    broken_ = true;
    return 0;
  }
  written_ += bytes.size() + payload.size();
  // Number, digest and length move on only after both writes succeeded, so At describes whole
  // records.
  ++records_;
  last_ = digest;
  return written_;
}

JournalWriter::Position JournalWriter::At() {
  std::lock_guard<std::mutex> lock(append_);
  return {records_, written_, last_};
}

bool JournalWriter::SyncThrough(uint64_t end) {
  std::lock_guard<std::mutex> lock(sync_);
  // Tested before the failure flag, because bytes covered by an earlier sync stay durable. An end
  // of 0 is met at once, so a failed Append has to be noticed by its caller first.
  if (synced_ >= end) return true;
  if (syncFailed_) return false;
  uint64_t target;
  {
    std::lock_guard<std::mutex> appending(append_);
    // Taken before the sync, without holding append_ during it: other threads go on appending, and
    // what they add meanwhile is not counted as synced.
    target = written_;
  }
  if (!file_.Sync()) {
    // A sync that failed may have lost records that a later one would not write again
    // while it still succeeds: nothing after it can be relied on, so nothing more is
    // appended.
    syncFailed_ = true;
    std::lock_guard<std::mutex> appending(append_);
    broken_ = true;
    return false;
  }
  synced_ = target;
  return true;
}

namespace {

bool ReadRecords(const fs::path& file, JournalContents& contents, std::string& error) {
  std::vector<JournalRecord>& records = contents.records;
  bool& cutShort = contents.cutShort;
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    error = "cannot read the journal";
    return false;
  }
  in.seekg(0, std::ios::end);
  const uint64_t size = static_cast<uint64_t>(in.tellg());
  contents.size = size;
  uint64_t at = 0;
  while (at < size) {
    in.seekg(static_cast<std::streamoff>(at));
    std::string header;
    if (!std::getline(in, header) || in.eof()) {
      cutShort = true;  // no line end: the header itself was being written
      return true;
    }
    const std::string where = "journal record at byte " + std::to_string(at);
    std::vector<std::string> fields;
    for (size_t start = 0;;) {
      size_t space = header.find(' ', start);
      fields.push_back(header.substr(start, space - start));
      if (space == std::string::npos) break;
      start = space + 1;
    }
    uint64_t jsonSize = 0, payloadSize = 0;
    if (fields.size() != 5 || fields[0] != "QVJ" || !ParseNumber(fields[1], jsonSize) ||
        !ParseNumber(fields[2], payloadSize) || fields[3].size() != 40 || fields[4].size() != 8) {
      error = where + " is damaged (header)";
      return false;
    }
    // Rebuilding the text from the parsed numbers also refuses other spellings of them, such as
    // "007" for 7.
    const std::string start = HeaderStart(jsonSize, payloadSize, fields[3]);
    if (header.compare(0, start.size(), start) != 0 ||
        Sha1Hex(start.data(), start.size()).substr(0, 8) != fields[4] || jsonSize > kMaxJson) {
      error = where + " is damaged (header check)";
      return false;
    }
    const uint64_t jsonAt = at + header.size() + 1;
    // Subtracting from what is left avoids overflow with a huge payload length. With a 58-byte
    // header at 0, JSON of 20 and payload of 5, jsonAt is 59, the payload starts at 80 and the
    // record ends at 85; a file of 84 bytes is cut short.
    if (jsonSize + 1 > size - jsonAt || payloadSize > size - jsonAt - jsonSize - 1) {
      cutShort = true;
      return true;
    }
    std::string json(jsonSize, '\0');
    char newline = 0;
    if (!in.read(json.data(), static_cast<std::streamsize>(jsonSize)) || !in.get(newline)) {
      error = "cannot read the journal";
      return false;
    }
    if (newline != '\n' || Sha1Hex(json.data(), json.size()) != fields[3]) {
      error = where + " is damaged (digest)";
      return false;
    }
    JournalRecord r;
    // The false argument turns off exceptions, so bad JSON comes back as a discarded value.
    r.json = nlohmann::json::parse(json, nullptr, false);
    if (r.json.is_discarded() || !r.json.is_object()) {
      error = where + " is damaged (not JSON)";
      return false;
    }
    r.digest = fields[3];
    r.at = at;
    r.payloadAt = jsonAt + jsonSize + 1;
    r.payloadSize = payloadSize;
    records.push_back(std::move(r));
    at = jsonAt + jsonSize + 1 + payloadSize;
  }
  return true;
}

// A record that a kill can leave out is only ever the last: every gap before it, and every
// record that does not follow the one before it, is a journal that lost records since.
bool CheckChain(JournalContents& contents, std::string& error) {
  const std::vector<JournalRecord>& records = contents.records;
  // The first record decides for the whole journal, and a mix of numbered and unnumbered records
  // is refused. An empty journal counts as not chained and passes.
  contents.chained = !records.empty() && records[0].json.contains("n");
  for (size_t i = 0; i < records.size(); ++i) {
    const nlohmann::json& j = records[i].json;
    const std::string where = "journal record at byte " + std::to_string(records[i].at);
    const auto n = j.find("n");
    if (!contents.chained) {
      if (n != j.end() || j.contains("prev")) {
        error = where + " is numbered, the records before it are not";
        return false;
      }
      continue;
    }
    if (n == j.end() || !n->is_number_unsigned()) {
      error = where + " has no number (\"n\")";
      return false;
    }
    // With numbers 0, 1, 3 the third record fails, as 2 was due.
    if (n->get<uint64_t>() != i) {
      error = where + " is number " + std::to_string(n->get<uint64_t>()) + " where " +
              std::to_string(i) + " was due: records were lost";
      return false;
    }
    const auto prev = j.find("prev");
    if (i == 0 ? prev != j.end()
               : prev == j.end() || !prev->is_string() || *prev != records[i - 1].digest) {
      error = where + " does not follow the record before it (\"prev\" differs)";
      return false;
    }
  }
  return true;
}

}  // namespace

bool ReadJournal(const fs::path& file, JournalContents& contents, std::string& error) {
  contents = JournalContents();
  // A journal cut short still has its whole records checked. On failure contents may hold the
  // records read so far.
  return ReadRecords(file, contents, error) && CheckChain(contents, error);
}

bool ReadJournalBytes(const fs::path& file, uint64_t at, uint64_t size, std::string& out) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  in.seekg(static_cast<std::streamoff>(at));
  // The whole size is allocated before reading, so at and size should come from a record
  // ReadJournal accepted. A short read returns false.
  out.assign(size, '\0');
  return static_cast<bool>(in.read(out.data(), static_cast<std::streamsize>(size)));
}

}  // namespace qvtool
