#include "verify_hashing.h"

#include <algorithm>
#include <memory>
#include <thread>

#include "crypto/md4.h"
#include "crypto/sha1.h"
#include "platform/files.h"

namespace qvtool {
namespace {

struct Unit {
  size_t firstBlock = 0, endBlock = 0;  // [first, end) of the block list
  uint64_t begin = 0, end = 0;          // content bytes
};

std::vector<Unit> MakeUnits(const std::vector<Block>& blocks, unsigned jobs) {
  uint64_t total = 0;
  for (const Block& b : blocks) total += b.length;
  // Many units per worker keep them all busy to the end (the last unit handed out is
  // the time one worker runs alone); units of some MiB keep each read long and
  // sequential.
  const uint64_t target =
      std::clamp<uint64_t>(total / (uint64_t{jobs} * 16), uint64_t{4} << 20, uint64_t{64} << 20);
  std::vector<Unit> units;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const Block& b = blocks[i];
    if (units.empty() || units.back().end != b.offset ||
        units.back().end - units.back().begin >= target) {
      units.push_back({i, i, b.offset, b.offset});
    }
    units.back().endBlock = i + 1;
    units.back().end = b.offset + b.length;
  }
  return units;
}

// A file kept open by one worker from one read to the next.
class Reader {
 public:
  explicit Reader(const std::vector<DataFile>& files) : files_(files) {}

  // Fills buffer with content [begin, begin + n); the parts that could not be read are
  // appended to holes.
  void Read(uint64_t begin, size_t n, uint8_t* buffer, std::vector<Block>& holes,
            uint64_t& bytesRead) {
    const uint64_t end = begin + n;
    uint64_t at = begin;
    // The first file that ends after at.
    auto it = std::upper_bound(files_.begin(), files_.end(), at, [](uint64_t v, const DataFile& f) {
      return v < f.offset + f.length;
    });
    while (at < end) {
      if (it == files_.end() || it->offset > at) {
        const uint64_t stop = it == files_.end() ? end : std::min(end, it->offset);
        AddHole(holes, at, stop);
        at = stop;
        continue;
      }
      const DataFile& f = *it;
      const size_t index = static_cast<size_t>(it - files_.begin());
      const uint64_t segEnd = std::min(end, f.offset + f.length);
      const uint64_t inFile = at - f.offset;
      uint64_t got = 0;
      if (f.zeros) {
        std::fill(buffer + (at - begin), buffer + (segEnd - begin), uint8_t{0});
        got = segEnd - at;
      } else if (f.readable && inFile < f.sizeOnDisk) {
        const uint64_t want = std::min(segEnd - at, f.sizeOnDisk - inFile);
        got = ReadFrom(index, inFile, buffer + (at - begin), static_cast<size_t>(want));
        bytesRead += got;
      }
      if (at + got < segEnd) AddHole(holes, at + got, segEnd);
      at = segEnd;
      ++it;
    }
  }

 private:
  static void AddHole(std::vector<Block>& holes, uint64_t from, uint64_t to) {
    if (!holes.empty() && holes.back().offset + holes.back().length == from) {
      holes.back().length += to - from;
    } else {
      holes.push_back({from, to - from});
    }
  }

  uint64_t ReadFrom(size_t index, uint64_t offset, uint8_t* out, size_t n) {
    if (index != open_) {
      file_ =
          qv::platform::File::Open(files_[index].path.u16string(), qv::platform::File::Mode::kRead);
      open_ = index;
      position_ = 0;
    }
    if (!file_) return 0;
    if (position_ != offset) {
      if (!file_.Seek(static_cast<int64_t>(offset))) return 0;
      position_ = offset;
    }
    const size_t got = file_.Read(out, n);
    position_ += got;
    // A short read leaves the stream in an unknown place; seek again next time.
    if (got < n) position_ = UINT64_MAX;
    return got;
  }

  const std::vector<DataFile>& files_;
  qv::platform::File file_;
  size_t open_ = SIZE_MAX;
  uint64_t position_ = 0;
};

template <typename Hash>
void DigestUnits(const std::vector<DataFile>& files, const std::vector<Block>& blocks,
                 const std::vector<Unit>& units, std::atomic<size_t>& next,
                 std::vector<BlockDigest>& out, const DigestSettings& settings,
                 std::atomic<uint64_t>& total) {
  Reader reader(files);
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[settings.bufferBytes]);
  std::vector<Block> holes;
  for (size_t u; (u = next++) < units.size();) {
    const Unit& unit = units[u];
    size_t b = unit.firstBlock;
    Hash hash;
    uint64_t blockLeft = blocks[b].length;
    bool broken = false;
    auto finishEmpty = [&] {
      // Blocks of no bytes are complete as they are.
      while (b < unit.endBlock && blockLeft == 0) {
        const auto d = hash.Final();
        std::copy(d.begin(), d.end(), out[b].digest.begin());
        out[b].complete = !broken;
        broken = false;
        if (++b < unit.endBlock) blockLeft = blocks[b].length;
      }
    };
    finishEmpty();
    for (uint64_t pos = unit.begin; pos < unit.end;) {
      const size_t n =
          static_cast<size_t>(std::min<uint64_t>(settings.bufferBytes, unit.end - pos));
      holes.clear();
      uint64_t got = 0;
      reader.Read(pos, n, buffer.get(), holes, got);
      total += got;
      if (settings.progress) *settings.progress += got;
      if (settings.onRead) settings.onRead();
      size_t hole = 0;  // holes and blocks both go up: the first hole not yet behind
      for (uint64_t at = pos; at < pos + n;) {
        const uint64_t take = std::min(blockLeft, pos + n - at);
        while (hole < holes.size() && holes[hole].offset + holes[hole].length <= at) ++hole;
        if (hole < holes.size() && holes[hole].offset < at + take) broken = true;
        // The digest of a broken block is never looked at.
        if (!broken) hash.Update(buffer.get() + (at - pos), static_cast<size_t>(take));
        at += take;
        blockLeft -= take;
        finishEmpty();
      }
      pos += n;
    }
  }
}

}  // namespace

std::vector<BlockDigest> DigestBlocks(const std::vector<DataFile>& files,
                                      const std::vector<Block>& blocks, DigestKind kind,
                                      const DigestSettings& settings, uint64_t& bytesRead) {
  std::vector<BlockDigest> out(blocks.size());
  bytesRead = 0;
  if (blocks.empty()) return out;
  const unsigned jobs = std::max(1u, settings.jobs);
  const std::vector<Unit> units = MakeUnits(blocks, jobs);
  std::atomic<size_t> next{0};
  std::atomic<uint64_t> total{0};
  auto work = [&] {
    if (kind == DigestKind::kSha1) {
      DigestUnits<qv::Sha1>(files, blocks, units, next, out, settings, total);
    } else {
      DigestUnits<qv::Md4>(files, blocks, units, next, out, settings, total);
    }
  };
  const unsigned threads = static_cast<unsigned>(std::min<size_t>(jobs, units.size()));
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  bytesRead = total;
  return out;
}

}  // namespace qvtool
