// The BitTorrent conversion with both of its inputs fuzzed: a .torrent and a .bt.cfg, so
// that file layouts (empty, huge or negative lengths, many files) meet range lists,
// bitmaps and hashes that do not fit them. Input: u32 torrent length (little-endian),
// the torrent bytes, then the configuration bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "legacy/legacy_records.h"
#include "model/bt_conversion.h"
#include "model/download_context.h"
#include "torrent/torrent_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > UINT32_MAX) return 0;
  uint32_t torrentLength = 0;
  std::memcpy(&torrentLength, data, 4);
  if (torrentLength > size - 4) return 0;
  const uint8_t* torrentBytes = data + 4;
  const uint8_t* cfg = torrentBytes + torrentLength;
  const uint32_t cfgSize = static_cast<uint32_t>(size - 4 - torrentLength);

  qv::TorrentFile torrent;
  if (!torrent.LoadFromBuffer(torrentBytes, torrentLength)) return 0;
  qv::TorrentInfo info;
  if (!torrent.ReadAll(info)) return 0;
  qv::LegacyRecords parser;
  parser.Kind = 3;
  if (qv::ReadBtConfig(parser, cfg, cfgSize) == qv::kReadFailed) return 0;

  qv::DownloadContext context(u"x.bin.bt.np", u"ABCD.bt.cfg", u"m.torrent");
  qv::MarkCompletedFiles(context, info.Files, parser.Bt);
  qv::TrimBtRecord(parser.Bt, info.Files);
  context.Torrent = std::move(info);
  qv::ConvertBtTask(context, parser.Bt);
  return 0;
}
