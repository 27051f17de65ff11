// Transmission's .torrent and .resume in its configuration folder. See docs/formats.md,
// "Transmission resume file".
#include <chrono>

#include "cli.h"
#include "export_writers.h"
#include "writers/torrent_writer.h"

namespace qvtool {
namespace fs = std::filesystem;

namespace {
// Transmission keeps its progress in blocks of 16 KiB (the whole piece when pieces are
// smaller).
constexpr uint64_t kBlock = 16384;

// The name Transmission gives a torrent's files in its folders.
std::string TransmissionStem(const ProvenBt& bt) {
  return bt.HexHash();
}
}  // namespace

ExportPlan PlanTransmission(const ProvenBt& bt, const WriterSettings& settings) {
  using qv::writers::BValue;
  ExportPlan plan;
  std::error_code ec;
  const fs::path destination = fs::absolute(bt.folder, ec).lexically_normal();
  if (ec) {
    plan.refused = "the torrent's folder has no absolute path";
    return plan;
  }
  if (bt.pieceLength == 0 || bt.totalLength == 0) {
    plan.refused = "the torrent has no pieces";
    return plan;
  }
  if (!(plan.refused = bt.Obstacle()).empty()) return plan;

  const uint64_t block = std::min(kBlock, bt.pieceLength);
  const uint64_t blockCount = (bt.totalLength + block - 1) / block;
  std::string blocks((blockCount + 7) / 8, '\0');
  for (uint64_t p = 0; p < bt.pieceCount; ++p) {
    if (!bt.have[p]) continue;
    const uint64_t from = p * bt.pieceLength / block;
    const uint64_t to = std::min(blockCount, ((p + 1) * bt.pieceLength + block - 1) / block);
    for (uint64_t b = from; b < to; ++b) blocks[b / 8] |= static_cast<char>(0x80u >> (b % 8));
  }
  // No "time-checked": without it Transmission hashes each piece before it first sends it.
  BValue progress = BValue::Dict();
  progress.Add("blocks", BValue::Str(blocks));

  BValue d = BValue::Dict();
  d.Add("destination", BValue::Str(ToU8(PathU16(destination))));
  d.Add("progress", progress);
  // Added stopped: nothing moves until the user starts it.
  d.Add("paused", BValue::Int(1));
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  d.Add("added-date", BValue::Int(now));
  d.Add("downloaded", BValue::Int(0));
  d.Add("uploaded", BValue::Int(0));
  d.Add("corrupt", BValue::Int(0));
  // Transmission's file names are relative to the destination, as ours are to the
  // torrent's folder.
  const std::vector<std::string> names = ClientNames(bt, destination, settings.link, plan);
  if (!plan.refused.empty()) return plan;
  if (!names.empty()) {
    BValue files = BValue::List();
    for (const std::string& n : names) files.Append(BValue::Str(n));
    d.Add("files", files);
  }
  d.SortKeys();

  const std::string stem = TransmissionStem(bt);
  plan.files.push_back({settings.into / "torrents" / fs::path(ToU16(stem + ".torrent")),
                        bt.torrentBytes});
  plan.files.push_back({settings.into / "resume" / fs::path(ToU16(stem + ".resume")), d.Encode()});
  return plan;
}

}  // namespace qvtool
