// Reading a download's content across its data files and digesting blocks of it (the
// pieces of a torrent, the chunks of an ed2k hash) on several threads.
//
// The content is the concatenation of the data files in order. Blocks are handed out in
// work units: runs of adjacent blocks of a few dozen MiB, each read front to back by one
// worker in large sequential reads. Bytes a file does not hold (a missing file, one cut
// short, a read that fails) make the blocks they fall in incomplete; nothing else is
// assumed about them. Files are only opened for reading.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

namespace qvtool {

struct DataFile {
  std::filesystem::path path;
  uint64_t offset = 0;    // where its bytes begin in the content
  uint64_t length = 0;    // its length in the content
  bool readable = false;  // a regular file is there and may be read
  uint64_t sizeOnDisk = 0;
  // Zeros by definition, never read (a torrent's pad file): path and readable unused.
  bool zeros = false;
};

// [offset, offset + length) of the content.
struct Block {
  uint64_t offset = 0;
  uint64_t length = 0;
};

struct BlockDigest {
  std::array<uint8_t, 20> digest{};  // SHA-1, or MD4 in the first 16 bytes
  bool complete = false;             // every byte of the block was read
};

enum class DigestKind { kSha1, kMd4 };

struct DigestSettings {
  unsigned jobs = 1;
  size_t bufferBytes = size_t{8} << 20;  // per worker
  // Bytes read so far, across calls (for a progress display), and a callback after each
  // read, from any worker.
  std::atomic<uint64_t>* progress = nullptr;
  std::function<void()> onRead;
};

// Digests every block; bytesRead is what was read from disk. Blocks must be sorted by
// offset and must not overlap; files sorted by offset, without gaps between them.
std::vector<BlockDigest> DigestBlocks(const std::vector<DataFile>& files,
                                      const std::vector<Block>& blocks, DigestKind kind,
                                      const DigestSettings& settings, uint64_t& bytesRead);

}  // namespace qvtool
