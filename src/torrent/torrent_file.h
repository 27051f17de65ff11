// Torrent metadata: a parsed .torrent and its summary.
//
// Load reads the file in one piece (refusing 30 MiB = 31,457,280 bytes or more), parses
// it as a bencoded dictionary (bytes after it ignored) and keeps the "info" dictionary's
// source bytes; the info-hash is the SHA-1 of exactly those bytes. Names and path
// components come out in UTF-8, converted under the declared or detected code page and
// sanitised. DirPath joins all path components but the last, each followed by the
// platform separator.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/load_status.h"

namespace qv {

inline constexpr uint64_t kTorrentSizeLimit = 30ull * 1024 * 1024;

struct TorrentNode {
  std::string Host;
  uint16_t Port = 0;
};

// A 16-byte hash a torrent may give for a file ("md5sum", "ed2k"): absent (empty) or
// exactly 16 bytes, held in place: most torrents give none, and a file list has one
// entry per file.
class FileHash16 {
 public:
  FileHash16() = default;
  explicit FileHash16(std::string_view bytes);  // absent unless exactly 16 bytes
  bool empty() const { return !present_; }
  size_t size() const { return present_ ? bytes_.size() : 0; }
  std::string_view view() const { return {bytes_.data(), size()}; }
  friend bool operator==(const FileHash16& a, const FileHash16& b) { return a.view() == b.view(); }
  friend bool operator==(const FileHash16& a, std::string_view b) { return a.view() == b; }

 private:
  std::array<char, 16> bytes_{};
  bool present_ = false;
};

// DirPath and FileName view the path bytes of the TorrentFileList that holds the entry
// (or a copy of it): they stay valid as long as that list or one of its copies lives.
struct TorrentFileEntry {
  std::string_view DirPath;
  std::string_view FileName;
  uint64_t Offset = 0;
  uint64_t Length = 0;
  uint32_t Index = 0;  // after the 8-byte fields: the hashes fill the padding it leaves
  FileHash16 Md5;
  FileHash16 Ed2k;
  // A pad file (attribute "p"): zeros by definition, which no client writes to disk; it
  // only aligns the next file to a piece.
  bool Pad = false;

  // The path relative to the torrent's folder.
  std::string Path() const {
    std::string path;
    path.reserve(DirPath.size() + FileName.size());
    path.append(DirPath).append(FileName);
    return path;
  }
};

// Bytes kept in blocks that never move, so that views into them stay valid while more
// are added. A file list keeps all its entries' paths here instead of two strings each.
class PathBytes {
 public:
  // The blocks grow with what is held from kMinBlock to kMaxBlock bytes; bytes longer
  // than a block get one of their own.
  static constexpr size_t kMinBlock = 256;
  static constexpr size_t kMaxBlock = size_t{64} << 10;

  // A copy of bytes that lives as long as this (empty bytes take no room).
  std::string_view Keep(std::string_view bytes);

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t used_ = 0;      // in the last block
  size_t capacity_ = 0;  // of the last block
  size_t held_ = 0;      // in all blocks
};

// The file list: the entries, and the path bytes they view, which copies of the list
// share. Entries copied out of the list keep valid paths only while the list lives.
class TorrentFileList : public std::vector<TorrentFileEntry> {
 public:
  // A copy of bytes held with the list's paths, for an entry's DirPath or FileName. The
  // copies of a list add to the same bytes: two of them are not added to at once.
  std::string_view Keep(std::string_view bytes);

 private:
  std::shared_ptr<PathBytes> paths_;
};

// The piece hashes, 20 bytes per piece, as one block of bytes that copies share. ReadAll
// points it into the loaded file's bytes instead of copying them out, and keeps those
// alive; Compact gives the hashes a block of their own, so that a summary kept after its
// reader is gone holds at most twice their size, not a file that is mostly something
// else. The bytes never change once set.
class PieceHashes {
 public:
  PieceHashes() = default;
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  const char* data() const { return bytes_.data(); }
  std::string_view view() const { return bytes_; }
  // As std::string::compare (throws std::out_of_range when pos is past the end).
  int compare(size_t pos, size_t count, const char* s, size_t n) const {
    return bytes_.compare(pos, count, s, n);
  }
  // A block of its own, holding these bytes.
  void assign(std::string_view bytes);
  void assign(size_t count, char c) { assign(std::string(count, c)); }
  // The bytes of within, which must lie inside the block that owner keeps alive.
  void Share(std::shared_ptr<const void> owner, size_t ownerSize, std::string_view within);
  // A block of its own when the shared one holds more than twice the hashes.
  void Compact();
  friend bool operator==(const PieceHashes& a, const PieceHashes& b) {
    return a.bytes_ == b.bytes_;
  }

 private:
  std::shared_ptr<const void> owner_;
  size_t ownerSize_ = 0;
  std::string_view bytes_;
};

struct TorrentInfo {
  uint32_t FileCount = 0;
  uint64_t PieceLength = 0;
  uint64_t TotalLength = 0;
  bool IsPrivate = false;
  std::string Name;
  PieceHashes Pieces;
  std::string InfoHash;  // 20 raw bytes once filled
  std::vector<TorrentNode> Nodes;
  std::set<std::string> Trackers;  // std::string compares as unsigned bytes
  std::vector<std::string> WebSeeds;
  TorrentFileList Files;
};

class TorrentFile {
 public:
  TorrentFile();
  ~TorrentFile();
  TorrentFile(const TorrentFile&) = delete;
  TorrentFile& operator=(const TorrentFile&) = delete;

  // With a file of hashAheadFrom bytes or more, the info-hash starts as StartInfoHash
  // starts it, but before the parse: from where the root dictionary's first "info" value
  // is found to start by stepping over the entries before it, told where it ends once
  // the parse has found that. A start the parse does not confirm is dropped and the
  // digest worked out as without it.
  bool Load(const std::u16string& path, size_t hashAheadFrom = SIZE_MAX);
  // The same from bytes already in memory (size limit and parse rules as Load).
  bool LoadFromBuffer(const uint8_t* data, size_t size, size_t hashAheadFrom = SIZE_MAX);
  // Why the last Load or LoadFromBuffer failed, without the file (ok after one that
  // succeeded): the bencode parse's offset and fault, or the file as a whole (unreadable,
  // too large, no info dictionary).
  const LoadStatus& LoadFailure() const;
  // Which of the summary's peer lists ReadAll builds. kSkip leaves Nodes, Trackers and
  // WebSeeds as they are: a migration reads none of them, and a torrent of tiny list
  // elements makes them many times the file's size. The verdict does not depend on them.
  enum class PeerLists { kRead, kSkip };
  bool ReadAll(TorrentInfo& info, PeerLists peers = PeerLists::kRead) const;

  // Starts the info-hash of the loaded torrent on a thread of its own (or works it out
  // here when the system starts no thread), so that it runs beside the caller's next
  // steps (the scan, ReadAll's file list); ReadAll then waits for it and takes its
  // digest, the same bytes as its own. Nothing starts (false) when no torrent is loaded,
  // when the info dictionary is shorter than minBytes (a thread costs tens of
  // microseconds, and the many small torrents a search passes over need none: ReadAll
  // hashes those in place), or when it already started for this torrent. While it runs
  // every const member may be called; Load, LoadFromBuffer, Clear and the destructor stop
  // it between two of its chunks and wait for it before they drop the bytes it reads, so
  // a torrent given up costs at most one chunk more. One thread uses a TorrentFile at a
  // time, as before.
  static constexpr size_t kInfoHashAheadMin = size_t{2} << 20;
  bool StartInfoHash(size_t minBytes = kInfoHashAheadMin);
  bool ReadFiles(TorrentFileList& files) const;
  std::string ReadName() const;

  // What discovery asks of a torrent, in one walk of its file list that builds no entry:
  // whether the FileName of an entry ReadFiles would give satisfies matches (asked in list
  // order until one does), and the verdict ReadAll would give on a new TorrentInfo.
  // kFirstMatch ends the walk at the first entry that matches, leaving valid false for a
  // match: the names after it are not converted (each conversion of a name without a
  // declared encoding is a detection), and ReadAll, which converts them for the list,
  // gives the same verdict.
  struct FileNameScan {
    bool matched = false;
    bool valid = false;
  };
  enum class ScanEnd { kWhole, kFirstMatch };
  FileNameScan ScanFileNames(const std::function<bool(const std::string&)>& matches,
                             ScanEnd end = ScanEnd::kWhole) const;

  const std::string& InfoBytes() const;
  // Drops the loaded file and its tree, as a failed Load leaves them. What ReadAll filled
  // stays valid: its piece hashes keep the bytes they point into.
  void Clear();
  int32_t CodePage() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The rule of ReadAll's verdict that a summary it filled breaks ("lists no file", ...),
// or nullptr when the torrent is valid.
const char* WhyNotValid(const TorrentInfo& info);
// The field a failure of that verdict names.
inline constexpr char kTorrentInfoField[] = "info";

// Upper-case hexadecimal, two digits per byte, high nibble first: the info-hash as the
// 40 digits that name a download.
std::string HexUpper(const std::string& bytes);

}  // namespace qv
