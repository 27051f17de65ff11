#include <cstddef>
#include <cstdint>
#include <vector>

#include "torrent/torrent_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::TorrentFile torrent;
  if (!torrent.LoadFromBuffer(data, size)) return 0;
  qv::TorrentInfo info;
  torrent.ReadAll(info);
  qv::TorrentFileList files;
  torrent.ReadFiles(files);
  torrent.ReadName();
  // The digest worked out on the worker is the one worked out in place, whatever the input.
  qv::TorrentFile ahead;
  if (ahead.LoadFromBuffer(data, size) && ahead.StartInfoHash(0)) {
    qv::TorrentInfo aheadInfo;
    ahead.ReadAll(aheadInfo, qv::TorrentFile::PeerLists::kSkip);
    if (aheadInfo.InfoHash != info.InfoHash) __builtin_trap();
  }
  // And the one started before the parse, from where the info value is guessed to start.
  qv::TorrentFile early;
  if (early.LoadFromBuffer(data, size, 0)) {
    qv::TorrentInfo earlyInfo;
    early.ReadAll(earlyInfo, qv::TorrentFile::PeerLists::kSkip);
    if (earlyInfo.InfoHash != info.InfoHash) __builtin_trap();
  }
  return 0;
}
