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
#include <vector>

namespace qv {

inline constexpr uint64_t kTorrentSizeLimit = 30ull * 1024 * 1024;

struct TorrentNode {
  std::string Host;
  uint16_t Port = 0;
};

struct TorrentFileEntry {
  uint32_t Index = 0;
  std::string DirPath;
  std::string FileName;
  uint64_t Offset = 0;
  uint64_t Length = 0;
  std::string Md5;
  std::string Ed2k;
};

struct TorrentInfo {
  uint32_t FileCount = 0;
  uint64_t PieceLength = 0;
  uint64_t TotalLength = 0;
  bool IsPrivate = false;
  std::string Name;
  std::string Pieces;
  std::string InfoHash;  // 20 raw bytes once filled
  std::vector<TorrentNode> Nodes;
  std::set<std::string> Trackers;  // std::string compares as unsigned bytes
  std::vector<std::string> WebSeeds;
  std::vector<TorrentFileEntry> Files;
};

class TorrentFile {
 public:
  TorrentFile();
  ~TorrentFile();
  TorrentFile(const TorrentFile&) = delete;
  TorrentFile& operator=(const TorrentFile&) = delete;

  bool Load(const std::u16string& path);
  // The same from bytes already in memory (size limit and parse rules as Load).
  bool LoadFromBuffer(const uint8_t* data, size_t size);
  // Which of the summary's peer lists ReadAll builds. kSkip leaves Nodes, Trackers and
  // WebSeeds as they are: a migration reads none of them, and a torrent of tiny list
  // elements makes them many times the file's size. The verdict does not depend on them.
  enum class PeerLists { kRead, kSkip };
  bool ReadAll(TorrentInfo& info, PeerLists peers = PeerLists::kRead) const;
  bool ReadFiles(std::vector<TorrentFileEntry>& files) const;
  std::string ReadName() const;

  // What discovery asks of a torrent, in one walk of its file list that builds no entry:
  // whether the FileName of an entry ReadFiles would give satisfies matches (asked in list
  // order until one does), and the verdict ReadAll would give on a new TorrentInfo.
  struct FileNameScan {
    bool matched = false;
    bool valid = false;
  };
  FileNameScan ScanFileNames(const std::function<bool(const std::string&)>& matches) const;

  const std::string& InfoBytes() const;
  int32_t CodePage() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The info-hash as 40 upper-case hexadecimal digits, high nibble first.
std::string HexUpper(const std::string& bytes);

}  // namespace qv
