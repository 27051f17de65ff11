// DownloadContext: one download as the current engine keeps it.
//
// Its context image (the three property maps and the header fields of the last image
// that went through the header check, which the writer of the context file reuses) and
// what the migration knows of the download beside it: its paths, its torrent and its
// eMule link.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/load_status.h"
#include "context/context_image.h"
#include "legacy/byte_range_list.h"
#include "torrent/torrent_file.h"

namespace qv {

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

  // Fills the maps from the legacy configuration file at ConfigPath; a failure names the
  // file at fault.
  LoadStatus ImportLegacy();
  // Low 32 bits of GetInt of map 2 key 0 (TaskType); 0 when absent.
  uint32_t GetTaskType() const;

  // The maps and header fields of the download's context file; the context-file
  // functions take this part alone.
  ContextFileImage Image;
  uint32_t ContextForm = kLegacyForm;
  bool Loaded = false;
  std::u16string ConfigPath;
  std::u16string DataPath;
  std::u16string TorrentPath;
  // Where the commit moves the temporary file at DataPath, set by the import job: a call
  // cut short after that move left the data there. Empty: DataPath alone is looked at.
  std::u16string MovedDataPath;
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

// The image written to target, when the context is Loaded. True without writing when
// target is the context's own ConfigPath: the file is already there. accessOf: the file
// whose readers and owner the new one keeps (platform::WriteFileDurable).
bool WriteContextFile(const DownloadContext& context, const std::u16string& target,
                      const std::u16string& accessOf = {});

// Shrinks a range to 4 KiB boundaries when it is longer than 4096 bytes. False when the
// trimmed range is empty and must be removed from its list.
bool TrimRange(ByteRange& range);

// What tells one download from another in either form, for a call that finds a complete
// context file at the current name beside the legacy configuration: the kind, and for
// HTTP/FTP the Url bytes and the TotalSize, for eMule the FileHash bytes and the
// TotalSize, for BitTorrent the InfoHashHex text (its torrent fixes the size, which stays
// 0). Kind 0 is no download's: a context of another kind, or one whose key is empty or
// missing, is the same as none.
struct DownloadIdentity {
  uint32_t kind = 0;
  std::string key;
  uint64_t size = 0;
};
DownloadIdentity IdentityOf(const DownloadContext& context);
bool SameDownload(const DownloadIdentity& a, const DownloadIdentity& b);

// The three importers (take the whole configuration file's bytes). A failure of the
// configuration's bytes names no file (ImportLegacy gives it the configuration's); one
// of another file (the eMule temporary file, the .torrent) names that file.
LoadStatus ImportHttpTask(DownloadContext& context, const uint8_t* data, uint32_t size);
LoadStatus ImportEmuleTask(DownloadContext& context, const uint8_t* data, uint32_t size);
LoadStatus ImportBtTask(DownloadContext& context, const uint8_t* data, uint32_t size);

// Reasons of a conversion that the configuration's bytes do not explain.
inline constexpr char kSectionsDoNotLoad[] = "the converted sections do not load";
inline constexpr char kNoTorrentGiven[] = "no .torrent was given for it";

}  // namespace qv
