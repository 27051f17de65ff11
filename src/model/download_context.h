// DownloadContext: one download as the current engine keeps it.
//
// Three property maps from a 16-bit key to an owned PropertyValue. A property is named by its
// number N (the number stored in a context-file section, counted from 1) and sits in
// its map under key N - 1, because the section reader numbers entries in file order.
// The header fields describe the last context image that went through the header check;
// the writer of the context file reuses them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "context/property_value.h"
#include "legacy/byte_range_list.h"
#include "torrent/torrent_file.h"

namespace qv {

// Ordered map of owned values; keys iterate in ascending order.
using PropertyMap = std::map<uint16_t, std::unique_ptr<PropertyValue>>;

enum ContextFormKind : uint32_t { kLegacyForm = 1, kCurrentForm = 2 };

// A torrent that this call has already loaded and read whole, with ReadAll reporting it
// valid, kept with the path it was read from. Later steps of the same call take it
// instead of parsing the same file again; a step whose path differs loads the file.
// Lives no longer than the call that read it. Its peer lists (Nodes, Trackers,
// WebSeeds) are not read: no step of the call uses them.
struct ParsedTorrent {
  std::u16string path;
  TorrentInfo info;
};

class DownloadContext {
 public:
  DownloadContext(std::u16string dataPath, std::u16string configPath, std::u16string torrentPath);
  ~DownloadContext();
  DownloadContext(const DownloadContext&) = delete;
  DownloadContext& operator=(const DownloadContext&) = delete;

  // Fills the maps from the legacy configuration file at ConfigPath.
  bool ImportLegacy();
  // Low 32 bits of GetInt of map 2 key 0 (TaskType); 0 when absent.
  uint32_t GetTaskType() const;
  void ClearMaps();

  uint64_t Magic = 0;
  std::array<uint8_t, 16> Digest{};
  uint32_t BodyLength = 0;
  uint64_t SectionFlags = 0;
  std::array<bool, 3> SectionPresent{};
  std::array<PropertyMap, 3> Maps;
  uint32_t ContextForm = kLegacyForm;
  bool Loaded = false;
  std::u16string ConfigPath;
  std::u16string DataPath;
  std::u16string TorrentPath;
  // The summary of TorrentPath the BitTorrent conversion worked from, without peer
  // lists. When ParsedTorrentCache served for that path, its Files stay there alone (the
  // commit's moves read them too) and Torrent holds the rest.
  TorrentInfo Torrent;
  // Set by the import job when discovery has already read TorrentPath; may be null.
  std::shared_ptr<const ParsedTorrent> ParsedTorrentCache;
  std::u16string Ed2kLink;
  std::u16string Ed2kHashText;
  std::vector<uint32_t> CompletedFiles;
};

// Shrinks a range to 4 KiB boundaries when it is longer than 4096 bytes. False when the
// trimmed range is empty and must be removed from its list.
bool TrimRange(ByteRange& range);

// The three importers (take the whole configuration file's bytes).
bool ImportHttpTask(DownloadContext& context, const uint8_t* data, uint32_t size);
bool ImportEmuleTask(DownloadContext& context, const uint8_t* data, uint32_t size);
bool ImportBtTask(DownloadContext& context, const uint8_t* data, uint32_t size);

}  // namespace qv
