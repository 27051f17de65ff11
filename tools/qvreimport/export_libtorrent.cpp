// libtorrent's resume file, and qBittorrent's form of it (the same dictionary with its own
// keys beside a copy of the .torrent). See docs/formats.md, "libtorrent resume file".
#include <chrono>

#include "cli.h"
#include "export_writers.h"
#include "writers/torrent_writer.h"

namespace qvtool {
namespace fs = std::filesystem;
namespace {

using qv::writers::BValue;

// The dictionary with its keys sorted, the info dictionary spliced in as the torrent's
// own bytes: a re-encoding of it could change the info-hash.
std::string EncodeWithInfo(BValue dict, const std::string& infoBytes) {
  dict.Add("info", BValue::Str({}));
  dict.SortKeys();
  std::string out = "d";
  for (const auto& [key, value] : dict.entries) {
    BValue::Str(key).EncodeTo(out);
    if (key == "info") {
      out += infoBytes;
    } else {
      value.EncodeTo(out);
    }
  }
  out += "e";
  return out;
}

std::string Utf8Of(const fs::path& p) {
  return ToU8(PathU16(p));
}

}  // namespace

ExportPlan PlanLibtorrent(const ProvenBt& bt, const WriterSettings& settings, bool qbittorrent) {
  ExportPlan plan;
  std::error_code ec;
  const fs::path savePath = fs::absolute(bt.folder, ec).lexically_normal();
  if (ec) {
    plan.refused = "the torrent's folder has no absolute path";
    return plan;
  }

  std::string pieces(bt.pieceCount, '\0');
  for (uint64_t i = 0; i < bt.pieceCount; ++i) pieces[i] = bt.have[i] ? '\1' : '\0';

  BValue d = BValue::Dict();
  d.Add("file-format", BValue::Str("libtorrent resume file"));
  d.Add("file-version", BValue::Int(1));
  d.Add("info-hash", BValue::Str(bt.infoHash));
  d.Add("save_path", BValue::Str(Utf8Of(savePath)));
  d.Add("pieces", BValue::Str(pieces));
  // Added stopped: the client moves nothing until its user starts the torrent.
  d.Add("paused", BValue::Int(1));
  d.Add("auto_managed", BValue::Int(0));

  // Files under their temporary names (libtorrent's mapped_files), or links under the
  // torrent's own names and no mapping.
  if (!(plan.refused = bt.Obstacle()).empty()) return plan;
  const std::vector<std::string> names = ClientNames(bt, savePath, settings.link, plan);
  if (!plan.refused.empty()) return plan;
  if (!names.empty()) {
    BValue mapped = BValue::List();
    for (const std::string& n : names) mapped.Append(BValue::Str(n));
    d.Add("mapped_files", mapped);
  }

  const std::string hex = bt.HexHash();
  if (!qbittorrent) {
    plan.files.push_back({settings.into / (hex + ".resume"), EncodeWithInfo(d, bt.InfoBytes())});
    return plan;
  }
  // Without its save path qBittorrent manages the torrent's place itself and moves the
  // data into its default folder.
  d.Add("qBt-savePath", BValue::Str(Utf8Of(savePath)));
  d.Add("qBt-name", BValue::Str(""));
  d.Add("qBt-category", BValue::Str(""));
  d.Add("qBt-tags", BValue::List());
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  d.Add("added_time", BValue::Int(now));
  plan.files.push_back({settings.into / (hex + ".torrent"), bt.torrentBytes});
  plan.files.push_back(
      {settings.into / (hex + ".fastresume"), EncodeWithInfo(d, bt.InfoBytes())});
  return plan;
}

}  // namespace qvtool
