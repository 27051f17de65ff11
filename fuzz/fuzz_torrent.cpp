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
  return 0;
}
