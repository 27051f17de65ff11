/*
 * Turns a configuration given as a struct into bytes and makes temporary files to go with it.
 * WriteEmuleCfg collects the header, four sections, an optional fifth and the tail in one body,
 * then puts the total length before it. Section frames a finished buffer, so the length is known
 * when it is written. Stated lengths and counts replace the number but leave the bytes as they
 * are.
 */
#include "testkit/emule_cfg_writer.h"

#include <fstream>

namespace qv::testkit {
namespace {

using Bytes = std::vector<uint8_t>;

// Least significant byte first: 0x1234 with width 4 gives 34 12 00 00. The width must not exceed
// 8, or the shift would reach the 64 bits of v.
void Le(Bytes& s, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) s.push_back(static_cast<uint8_t>((v >> (8 * i)) & 0xFF));
}
void U32(Bytes& s, uint32_t v) {
  Le(s, v, 4);
}
void U64(Bytes& s, uint64_t v) {
  Le(s, v, 8);
}
template <typename C>
void Raw(Bytes& s, const C& bytes) {
  s.insert(s.end(), bytes.begin(), bytes.end());
}
void Ranges(Bytes& s, const std::vector<EmuleRange>& ranges) {
  U32(s, static_cast<uint32_t>(ranges.size()));
  for (const EmuleRange& r : ranges) {
    U64(s, r.offset);
    U64(s, r.length);
  }
}

// u32 length, the contents, the surplus; the length is the contents' plus the surplus
// unless the framing states it.
void Section(Bytes& out, Bytes contents, const EmuleFraming& framing) {
  // Added before the length is taken, so 36 bytes of contents with a surplus of 4 declare 40.
  contents.insert(contents.end(), framing.surplus, 0xEE);
  U32(out, framing.length ? *framing.length : static_cast<uint32_t>(contents.size()));
  Raw(out, contents);
}

// Values are cut to a byte; seed 1 starts 16, 21, 26. The step of 5 is odd, so no byte repeats
// within one hash.
std::array<uint8_t, 20> Hash20(uint8_t seed) {
  std::array<uint8_t, 20> h{};
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(seed * 13 + i * 5 + 3);
  return h;
}

}  // namespace

std::vector<uint8_t> WriteEmuleCfg(const EmuleCfg& c) {
  Bytes body;  // everything after TotalLength
  U32(body, c.headerLength);
  U32(body, c.version);
  U32(body, c.headerWord);
  // headerLength counts version and headerWord too, so 24 leaves 16 further bytes: headerHash, cut
  // or zero-padded. Below 8 the subtraction would wrap; both words are written even then.
  if (c.headerLength > 8) {
    Bytes extra(c.headerLength - 8, 0);
    for (size_t i = 0; i < extra.size() && i < c.headerHash.size(); ++i) extra[i] = c.headerHash[i];
    Raw(body, extra);
  }

  Bytes file;
  U64(file, c.fileSize);
  U32(file, c.fileWord1);
  U32(file, c.fileWord2);
  U32(file, static_cast<uint32_t>(c.name.size()));
  Raw(file, c.name);
  Ranges(file, c.rangesA);
  Ranges(file, c.rangesB);
  Section(body, std::move(file), c.fileSection);

  Bytes sources;
  U32(sources, c.sourceCount ? *c.sourceCount : static_cast<uint32_t>(c.sources.size()));
  for (const EmuleSource& s : c.sources) {
    Bytes entry;
    U32(entry, static_cast<uint32_t>(s.key.size()));
    Raw(entry, s.key);
    Ranges(entry, s.ranges);
    // This surplus counts in the entry's default length: peer-three of the sample makes 4 + 10 + 4
    // + 16 + 6 = 40.
    entry.insert(entry.end(), s.surplus, 0xDD);
    U32(sources, s.entryLength ? *s.entryLength : static_cast<uint32_t>(entry.size()));
    Raw(sources, entry);
  }
  Section(body, std::move(sources), c.sourceSection);

  Bytes hashes;
  U32(hashes, static_cast<uint32_t>(c.hashes.size()));
  for (const EmuleBlockHash& h : c.hashes) {
    U32(hashes, h.group);
    U32(hashes, h.index);
    Raw(hashes, h.hash);
  }
  U32(hashes, static_cast<uint32_t>(c.hashVector.size()));
  for (const EmuleWordHash& h : c.hashVector) {
    U32(hashes, h.word);
    Raw(hashes, h.hash);
  }
  Section(body, std::move(hashes), c.hashSection);

  Bytes digests;
  U32(digests, static_cast<uint32_t>(c.keyedDigests.size()));
  for (const EmuleKeyedDigest& d : c.keyedDigests) {
    U32(digests, d.key);
    Raw(digests, d.digest);
  }
  U32(digests, static_cast<uint32_t>(c.rangeHashes.size()));
  for (const EmuleRangeHash& h : c.rangeHashes) {
    U64(digests, h.first);
    U64(digests, h.second);
    Raw(digests, h.hash);
  }
  Section(body, std::move(digests), c.digestSection);

  // Without rangesC the whole section is left out, while an empty list still writes a section
  // holding a zero count.
  if (c.rangesC) {
    Bytes fifth;
    Ranges(fifth, *c.rangesC);
    Section(body, std::move(fifth), c.fifthSection);
  }
  if (c.tailWord) U32(body, *c.tailWord);
  Raw(body, c.trailing);

  Bytes out;
  // Covers tailWord and trailing as well, but not its own four bytes.
  U32(out, c.totalLength ? *c.totalLength : static_cast<uint32_t>(body.size()));
  Raw(out, body);
  return out;
}

EmuleCfg RealisticEmuleCfg() {
  EmuleCfg c;
  c.headerLength = 24;
  c.version = 2;
  c.headerWord = 0x00C0FFEE;
  for (size_t i = 0; i < c.headerHash.size(); ++i) c.headerHash[i] = static_cast<uint8_t>(0xA0 + i);
  c.fileSize = 3 * 1048576 + 1234;
  c.fileWord1 = 7;
  c.fileWord2 = 0x12345678;
  c.name = "movie.avi";
  // (600000, 5000) and (700001, 4097) hold no whole 4 KiB block.
  c.rangesA = {{0, 100000}, {200001, 50000}, {600000, 5000}, {1048576, 4096}};
  // Disjoint from rangesA. (300000, 8191) holds one whole block, from 303104 to 307200, and the
  // last range ends exactly at fileSize, 3146962.
  c.rangesB = {{300000, 8191}, {700001, 4097}, {2097152, 1048576 + 1234}};
  c.sources = {
      {"peer-one", {{0, 65536}, {131073, 10000}}, 0, std::nullopt},
      {"peer-two", {{10, 5000}}, 0, std::nullopt},  // no whole 4 KiB block in it
      {"peer-three", {{2097152, 40960}}, 6, std::nullopt},
  };
  // Neither groups nor indexes are in order, and the digest keys below run 3, 1, so the sample
  // exercises unsorted input.
  c.hashes = {{1, 2, Hash20(1)}, {0, 5, Hash20(2)}, {0, 1, Hash20(3)}, {1, 0, Hash20(4)}};
  c.hashVector = {{9, Hash20(5)}, {10, Hash20(6)}};
  c.keyedDigests = {{3, {}}, {1, {}}};
  c.keyedDigests[0].digest.fill(0x33);
  c.keyedDigests[1].digest.fill(0x11);
  c.rangeHashes = {{0, 9728000, Hash20(7)}};
  c.rangesC = std::vector<EmuleRange>{{0, c.fileSize}};
  c.tailWord = 0xFEEDBEEF;
  return c;
}

std::vector<uint8_t> EmuleTrailer(uint64_t fileSize, const std::array<uint8_t, 16>& hash,
                                  uint32_t trailerLength) {
  Bytes t;
  U64(t, fileSize);
  Raw(t, hash);
  U32(t, trailerLength);
  return t;
}

// The trailer follows the content directly, so content shorter than fileSize moves it forward. The
// folder must already exist.
bool WriteEmuleTempFile(const std::filesystem::path& path, const std::string& content,
                        uint64_t fileSize, const std::array<uint8_t, 16>& hash) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return false;
  const Bytes trailer = EmuleTrailer(fileSize, hash);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  f.write(reinterpret_cast<const char*>(trailer.data()),
          static_cast<std::streamsize>(trailer.size()));
  // Closing flushes the buffer, so a write that fails late still shows in the result.
  f.close();
  return static_cast<bool>(f);
}

// A xorshift sequence from a fixed start, so a shorter content is a prefix of a longer one. The
// start must not be zero, or the sequence would stay zero.
std::string EmuleSampleContent(uint64_t bytes) {
  std::string s(static_cast<size_t>(bytes), '\0');
  uint32_t x = 0x2545F491;
  for (char& ch : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    ch = static_cast<char>(x & 0xFF);
  }
  return s;
}

}  // namespace qv::testkit
