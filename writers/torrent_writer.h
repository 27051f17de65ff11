// Builder of .torrent bytes for tests, benchmarks and samples.
//
// It carries its own bencode encoder on purpose: it must not share code with the reader
// it is used to check. Dictionaries are written in the order their entries were added,
// so a caller can produce unsorted keys; the torrent builder sorts them unless asked not
// to. Names and path components are raw bytes: any encoding, any byte value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv::writers {

class BValue {
 public:
  enum class Kind { kInt, kString, kList, kDict };

  static BValue Int(int64_t v);
  static BValue Str(std::string bytes);
  static BValue List(std::vector<BValue> items = {});
  // Entries are encoded in the order given; duplicates are kept as given.
  static BValue Dict(std::vector<std::pair<std::string, BValue>> entries = {});

  // Appends to a list / adds an entry at the end of a dictionary.
  BValue& Append(BValue item);
  BValue& Add(std::string key, BValue value);
  // Sorts the entries of this dictionary (not of nested ones) by unsigned bytes.
  BValue& SortKeys();

  std::string Encode() const;
  void EncodeTo(std::string& out) const;

  Kind kind = Kind::kInt;
  int64_t integer = 0;
  std::string bytes;
  std::vector<BValue> items;
  std::vector<std::pair<std::string, BValue>> entries;
};

struct TorrentFileRecipe {
  std::vector<std::string> path;  // raw components, last one the file name
  int64_t length = 0;
  std::string md5sum;                 // written as "md5sum" when not empty
  std::vector<std::string> pathUtf8;  // written as "path.utf-8" when not empty
};

struct TorrentRecipe {
  std::string name = "sample";  // raw bytes of "name"; not written when omitName
  bool omitName = false;
  std::optional<std::string> nameUtf8;  // "name.utf-8"
  std::optional<std::string> encoding;  // top-level "encoding"
  std::optional<std::string> announce;
  std::vector<std::vector<std::string>> announceList;
  std::vector<std::pair<std::string, int64_t>> nodes;
  std::vector<std::string> urlList;  // written as a list when not empty
  std::optional<int64_t> pieceLength = 16384;
  // Written as given; when unset, 20 deterministic bytes per piece of the total length.
  std::optional<std::string> pieces;
  std::optional<int64_t> isPrivate;
  // Single file when files is empty: "length" is written with this value.
  int64_t length = 1000;
  std::string md5sum;  // single file only
  std::vector<TorrentFileRecipe> files;
  // Info keys in descending instead of ascending order: a reader must hash the source
  // bytes, not a re-encoding.
  bool reverseInfoKeys = false;
  std::vector<std::pair<std::string, BValue>> extraInfo;
  std::vector<std::pair<std::string, BValue>> extraTop;
};

struct BuiltTorrent {
  std::string bytes;
  size_t infoOffset = 0;  // where the info dictionary's encoding starts in bytes
  size_t infoLength = 0;
  std::string InfoBytes() const { return bytes.substr(infoOffset, infoLength); }
};

BuiltTorrent BuildTorrent(const TorrentRecipe& desc);

// 20 bytes per piece of totalLength (at least one), derived from a counter.
std::string FakePieces(int64_t totalLength, int64_t pieceLength);

}  // namespace qv::writers
