// Torrent summaries and range lists for the BitTorrent conversion's tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "legacy/byte_range_list.h"
#include "torrent/torrent_file.h"

namespace qv::test {

// Files of the given lengths laid end to end as ReadFiles lays them (Index the position,
// Offset the running sum), named f0, f1, ...; pieces hashes of 'p' and an info hash of
// twenty 0x01 bytes.
inline TorrentInfo Layout(const std::vector<uint64_t>& lengths, uint64_t pieceLength = 4096,
                          size_t pieces = 0) {
  TorrentInfo t;
  uint64_t offset = 0;
  for (size_t i = 0; i < lengths.size(); ++i) {
    TorrentFileEntry e;
    e.Index = static_cast<uint32_t>(i);
    e.FileName = t.Files.Keep("f" + std::to_string(i));
    e.Offset = offset;
    e.Length = lengths[i];
    offset += lengths[i];
    t.Files.push_back(e);
  }
  t.FileCount = static_cast<uint32_t>(t.Files.size());
  t.TotalLength = offset;
  t.PieceLength = pieceLength;
  t.Pieces.assign(pieces * 20, 'p');
  t.InfoHash.assign(20, '\x01');
  return t;
}

// The list that adding each range in turn leaves.
inline ByteRangeList Added(const std::vector<ByteRange>& v) {
  ByteRangeList q;
  for (const ByteRange& r : v) q.Add(r);
  return q;
}

}  // namespace qv::test
