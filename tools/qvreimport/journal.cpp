/*
 * Writes and reads the backup journal. JournalWriter appends records under one lock and syncs
 * under another, so threads can go on appending while a sync runs. A caller keeps the length that
 * Append returns and passes it to SyncThrough when the record must be durable. ReadJournal walks
 * the file from header to header and notes where each payload lies, and ReadJournalBytes fetches a
 * payload later.
 */
#include "journal.h"

#include <charconv>
#include <fstream>

namespace qvtool {
namespace fs = std::filesystem;
namespace {

// Caps the memory that ReadJournal allocates for one record's JSON.
constexpr uint64_t kMaxJson = 1ull << 30;

// Shared by writer and reader, so the check covers the same bytes on both sides.
std::string HeaderStart(uint64_t jsonSize, uint64_t payloadSize, const std::string& digest) {
  return "QVJ " + std::to_string(jsonSize) + " " + std::to_string(payloadSize) + " " + digest + " ";
}

bool ParseNumber(const std::string& s, uint64_t& out) {
  // Nineteen digits fit in 64 bits, so the length test rules out overflow. An empty field, a sign
  // or trailing characters are refused.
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

// Hashing is done before the lock is taken, so threads wait only for the writes.
uint64_t JournalWriter::Append(const nlohmann::json& record, const std::string& payload) {
  const std::string json = record.dump();
  std::string bytes = HeaderStart(json.size(), payload.size(), Sha1Hex(json.data(), json.size()));
  bytes += Sha1Hex(bytes.data(), bytes.size()).substr(0, 8) + "\n" + json + "\n";
  std::lock_guard<std::mutex> lock(append_);
  if (broken_) return 0;
  if (!file_.Append(bytes.data(), bytes.size()) || !file_.Append(payload.data(), payload.size())) {
    // Part of the record may be on disk, so later appends are refused for good.
    broken_ = true;
    return 0;
  }
  written_ += bytes.size() + payload.size();
  return written_;
}

// If records end at 300 and 500 and the second thread syncs first, synced_ becomes 500, and the
// call for 300 returns without another sync.
bool JournalWriter::SyncThrough(uint64_t end) {
  std::lock_guard<std::mutex> lock(sync_);
  if (synced_ >= end) return true;
  uint64_t target;
  {
    std::lock_guard<std::mutex> appending(append_);
    // Taken before the sync, because bytes appended while it runs may not be covered.
    target = written_;
  }
  if (!file_.Sync()) return false;
  synced_ = target;
  return true;
}

bool ReadJournal(const fs::path& file, std::vector<JournalRecord>& records, bool& cutShort,
                 std::string& error) {
  records.clear();
  cutShort = false;
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    error = "cannot read the journal";
    return false;
  }
  in.seekg(0, std::ios::end);
  const uint64_t size = static_cast<uint64_t>(in.tellg());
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
      // For the last field space is npos, and substr stops at the end of the header.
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
    // Rebuilding the header refuses other spellings of the same numbers: "007" parses as 7 but
    // does not match the rebuilt "7".
    const std::string start = HeaderStart(jsonSize, payloadSize, fields[3]);
    if (header.compare(0, start.size(), start) != 0 ||
        Sha1Hex(start.data(), start.size()).substr(0, 8) != fields[4] || jsonSize > kMaxJson) {
      error = where + " is damaged (header check)";
      return false;
    }
    const uint64_t jsonAt = at + header.size() + 1;
    // Subtracting from the size avoids overflow in sums. The first test ensures that the second
    // cannot wrap.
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
    r.json = nlohmann::json::parse(json, nullptr, false);
    if (r.json.is_discarded() || !r.json.is_object()) {
      error = where + " is damaged (not JSON)";
      return false;
    }
    r.payloadAt = jsonAt + jsonSize + 1;
    r.payloadSize = payloadSize;
    records.push_back(std::move(r));
    at = jsonAt + jsonSize + 1 + payloadSize;
  }
  return true;
}

bool ReadJournalBytes(const fs::path& file, uint64_t at, uint64_t size, std::string& out) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  in.seekg(static_cast<std::streamoff>(at));
  // Sized before reading, so out is not usable when a short read returns false.
  out.assign(size, '\0');
  return static_cast<bool>(in.read(out.data(), static_cast<std::streamsize>(size)));
}

}  // namespace qvtool
