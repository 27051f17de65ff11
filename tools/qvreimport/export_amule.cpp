// aMule's .part.met beside a hard link to the data in its Temp folder. See
// docs/formats.md, "aMule .part.met".
#include <cstdio>

#include "cli.h"
#include "discovery.h"
#include "export_writers.h"
#include "platform/files.h"

namespace qvtool {
namespace fs = std::filesystem;
namespace {

constexpr uint8_t kVersion = 0xE0;
constexpr uint8_t kTagString = 0x02, kTagUint32 = 0x03, kTagUint64 = 0x0B;
constexpr uint8_t kFileName = 0x01, kFileSize = 0x02, kGapStart = 0x09, kGapEnd = 0x0A;

void Le(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(v >> (8 * i));
}

// A tag with a name of one or more bytes: the type, the name's length, the name, the
// value.
void NumberTag(std::string& out, const std::string& name, uint64_t v, bool large) {
  out += static_cast<char>(large ? kTagUint64 : kTagUint32);
  Le(out, name.size(), 2);
  out += name;
  Le(out, v, large ? 8 : 4);
}

}  // namespace

ExportPlan PlanAmule(const ProvenHttp& file, const WriterSettings& settings) {
  ExportPlan plan;
  if (file.fileHash.size() != 16) {
    plan.refused = "its context holds no ed2k file hash";
    return plan;
  }
  if (file.totalSize == 0) {
    plan.refused = "its size is not known";
    return plan;
  }
  // The first number whose two names are both free.
  const fs::path temp = settings.into / "Temp";
  fs::path part;
  for (unsigned n = 1; n < 1000 && part.empty(); ++n) {
    char name[16];
    std::snprintf(name, sizeof name, "%03u.part", n);
    if (qv::platform::IsAbsent(PathU16(temp / name)) &&
        qv::platform::IsAbsent(PathU16(temp / (std::string(name) + ".met")))) {
      part = temp / name;
    }
  }
  if (part.empty()) {
    plan.refused = "no free NNN.part name in " + DisplayPath(temp);
    return plan;
  }

  // Gaps: what was not received, each end exclusive.
  std::vector<std::pair<uint64_t, uint64_t>> gaps;
  uint64_t at = 0;
  for (const auto& [b, e] : file.received) {
    if (b > at) gaps.push_back({at, b});
    at = std::max(at, e);
  }
  if (at < file.totalSize) gaps.push_back({at, file.totalSize});

  const bool large = file.totalSize > UINT32_MAX;
  std::string tags;
  uint32_t count = 0;
  tags += static_cast<char>(kTagString);
  Le(tags, 1, 2);
  tags += static_cast<char>(kFileName);
  Le(tags, file.name.size(), 2);
  tags += file.name;
  ++count;
  NumberTag(tags, std::string(1, static_cast<char>(kFileSize)), file.totalSize, large);
  ++count;
  for (size_t i = 0; i < gaps.size(); ++i) {
    const std::string n = std::to_string(i);
    NumberTag(tags, static_cast<char>(kGapStart) + n, gaps[i].first, large);
    NumberTag(tags, static_cast<char>(kGapEnd) + n, gaps[i].second, large);
    count += 2;
  }
  std::string met;
  met += static_cast<char>(kVersion);
  Le(met, 0, 4);  // the .part's time, once it stands there
  met += file.fileHash;
  Le(met, 0, 2);  // no part hashes: aMule asks the network for them
  Le(met, count, 4);
  met += tags;

  // aMule cuts a .part longer than its size to the size: the engine's temporary file
  // ends in a trailer, so a hard link would have aMule cut the download's own file.
  // The data is copied instead, with or without --link.
  plan.copies.push_back({file.data, part, file.totalSize});
  if (settings.link) {
    plan.notes.push_back("the data is copied: aMule would cut a linked file's trailer off");
  }
  plan.files.push_back({part.native() + fs::path(".met").native(), met, part, 1});
  if (file.totalSize > 9728000) {
    plan.notes.push_back(
        "no part hashes: aMule shows 0% until it has the hash set from the network, and "
        "keeps the received ranges meanwhile");
  }
  return plan;
}

}  // namespace qvtool
