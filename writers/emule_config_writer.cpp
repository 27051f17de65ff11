/*
 * Builds the bytes of an eMule configuration and of the temporary file that goes with it.
 * WriteEmuleConfig collects the contents of each section in a separate string, because the length
 * comes first, and appends the framed sections to one body whose size gives the leading total.
 * Lengths and counts stated in the struct replace the computed numbers but leave the bytes they
 * describe unchanged.
 */
#include "writers/emule_config_writer.h"

#include <fstream>

#include "writers/byte_writer.h"

namespace qv::writers {
namespace {

// u32 length, the contents, the surplus; the length is the contents' plus the surplus
// unless the framing states it.
void Section(std::string& out, std::string contents, const EmuleFraming& framing) {
  // The surplus is added before the size is taken: 10 content bytes and a surplus of 3 give length
  // 13. If the framing states length 5 instead, all 13 bytes still follow.
  contents.append(framing.surplus, '\xEE');
  ByteWriter(out)
      .U32(framing.length ? *framing.length : static_cast<uint32_t>(contents.size()))
      .Raw(contents);
}

// Makes a repeatable filler hash, each byte 5 above the last modulo 256: seed 1 starts 16, 21, 26.
std::array<uint8_t, 20> Hash20(uint8_t seed) {
  std::array<uint8_t, 20> h{};
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(seed * 13 + i * 5 + 3);
  return h;
}

}  // namespace

std::string WriteEmuleConfig(const EmuleConfig& c) {
  std::string body;  // everything after TotalLength
  // This writer and the Section calls append to the same body, so statement order is file order.
  ByteWriter w(body);
  w.U32(c.headerLength).U32(c.version).U32(c.headerWord);
  // The header length counts the two words just written. 24 leaves room for the whole hash, 12 for
  // its first 4 bytes, and 30 adds 6 zero bytes after it. At 8 or below no hash is written, but
  // both words still are.
  if (c.headerLength > 8) {
    std::string extra(c.headerLength - 8, '\0');
    for (size_t i = 0; i < extra.size() && i < c.headerHash.size(); ++i)
      extra[i] = static_cast<char>(c.headerHash[i]);
    w.Raw(extra);
  }

  std::string file;
  ByteWriter(file)
      .U64(c.fileSize)
      .U32(c.afterFileSize)
      .U32(c.beforeFileName)
      .Text(c.name)
      .Ranges(c.unverifiedRanges)
      .Ranges(c.verifiedRanges);
  Section(body, std::move(file), c.fileSection);

  std::string sources;
  ByteWriter ws(sources);
  ws.U32(c.sourceCount ? *c.sourceCount : static_cast<uint32_t>(c.sources.size()));
  for (const EmuleSource& s : c.sources) {
    // Built apart because the entry's length precedes it; the computed length includes the
    // surplus.
    std::string entry;
    ByteWriter(entry).Text(s.key).Ranges(s.ranges).Fill(s.surplus, 0xDD);
    ws.U32(s.entryLength ? *s.entryLength : static_cast<uint32_t>(entry.size())).Raw(entry);
  }
  Section(body, std::move(sources), c.sourceSection);

  std::string hashes;
  ByteWriter wh(hashes);
  // Two listings share this section, each with its own count, so an empty one still writes a zero.
  wh.U32(static_cast<uint32_t>(c.hashes.size()));
  for (const EmuleBlockHash& h : c.hashes) wh.U32(h.group).U32(h.index).Raw(h.hash);
  wh.U32(static_cast<uint32_t>(c.hashVector.size()));
  for (const EmuleWordHash& h : c.hashVector) wh.U32(h.word).Raw(h.hash);
  Section(body, std::move(hashes), c.hashSection);

  std::string digests;
  ByteWriter wd(digests);
  wd.U32(static_cast<uint32_t>(c.keyedDigests.size()));
  for (const EmuleKeyedDigest& d : c.keyedDigests) wd.U32(d.key).Raw(d.digest);
  wd.U32(static_cast<uint32_t>(c.rangeHashes.size()));
  for (const EmuleRangeHash& h : c.rangeHashes) wd.U64(h.first).U64(h.second).Raw(h.hash);
  Section(body, std::move(digests), c.digestSection);

  // An unset optional writes nothing at all, while an empty list still writes a framed section.
  if (c.fifthRanges) {
    std::string fifth;
    ByteWriter(fifth).Ranges(*c.fifthRanges);
    Section(body, std::move(fifth), c.fifthSection);
  }
  if (c.lastWord) w.U32(*c.lastWord);
  w.Raw(c.trailing);

  // The total is known only once body is complete, and excludes its own 4 bytes.
  std::string out;
  ByteWriter(out)
      .U32(c.totalLength ? *c.totalLength : static_cast<uint32_t>(body.size()))
      .Raw(body);
  return out;
}

EmuleConfig RealisticEmuleConfig() {
  EmuleConfig c;
  c.headerLength = 24;
  c.version = 2;
  c.headerWord = 0x00C0FFEE;
  for (size_t i = 0; i < c.headerHash.size(); ++i) c.headerHash[i] = static_cast<uint8_t>(0xA0 + i);
  c.fileSize = 3 * 1048576 + 1234;
  c.afterFileSize = 7;
  c.beforeFileName = 0x12345678;
  c.name = "movie.avi";
  // (600000, 5000) and (700001, 4097) hold no whole 4 KiB block.
  c.unverifiedRanges = {{0, 100000}, {200001, 50000}, {600000, 5000}, {1048576, 4096}};
  // The last range ends exactly at fileSize: 2097152 + 1049810 = 3146962.
  c.verifiedRanges = {{300000, 8191}, {700001, 4097}, {2097152, 1048576 + 1234}};
  c.sources = {
      {"peer-one", {{0, 65536}, {131073, 10000}}, 0, std::nullopt},
      {"peer-two", {{10, 5000}}, 0, std::nullopt},  // no whole 4 KiB block in it
      {"peer-three", {{2097152, 40960}}, 6, std::nullopt},
  };
  c.hashes = {{1, 2, Hash20(1)}, {0, 5, Hash20(2)}, {0, 1, Hash20(3)}, {1, 0, Hash20(4)}};
  c.hashVector = {{9, Hash20(5)}, {10, Hash20(6)}};
  c.keyedDigests = {{3, {}}, {1, {}}};
  c.keyedDigests[0].digest.fill(0x33);
  c.keyedDigests[1].digest.fill(0x11);
  c.rangeHashes = {{0, 9728000, Hash20(7)}};
  // Reads c.fileSize, so it must stay after that assignment.
  c.fifthRanges = std::vector<ByteRange>{{0, c.fileSize}};
  c.lastWord = 0xFEEDBEEF;
  return c;
}

// The default trailerLength of 24 counts the size and the hash (8 + 16), not the length field
// itself.
std::string WriteEmuleTrailer(uint64_t fileSize, const std::array<uint8_t, 16>& hash,
                              uint32_t trailerLength) {
  std::string t;
  ByteWriter(t).U64(fileSize).Raw(hash).U32(trailerLength);
  return t;
}

bool WriteEmuleTempFile(const std::filesystem::path& path, const std::string& content,
                        uint64_t fileSize, const std::array<uint8_t, 16>& hash) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return false;
  const std::string trailer = WriteEmuleTrailer(fileSize, hash);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  f.write(trailer.data(), static_cast<std::streamsize>(trailer.size()));
  // Closing flushes the buffer, so a late write error shows in the stream state only after this
  // call.
  f.close();
  return static_cast<bool>(f);
}

std::string EmuleSampleContent(uint64_t bytes) {
  std::string s(static_cast<size_t>(bytes), '\0');
  // The start value must not be zero, since the shifts and xors below would then yield only zeros.
  // It is fixed, so a shorter content is a prefix of a longer one.
  uint32_t x = 0x2545F491;
  for (char& ch : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    ch = static_cast<char>(x & 0xFF);
  }
  return s;
}

}  // namespace qv::writers
