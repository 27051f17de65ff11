// The BitTorrent sections 1 and 2, byte for byte, against images recorded from an earlier
// build of the conversion: whatever way the sections are put together, a record and its
// torrent must give the bytes the engine has been writing all along. Each case keeps the
// size of both sections and their MD5 digests; the table covers the layouts in which the
// steps take a branch of their own (empty lists, zero-length files, ranges beyond the
// content or out of order, hashes present and absent, more files than a u16 counts, and
// values at the top of their range).
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "crypto/md5.h"
#include "model/bt_conversion.h"
#include "model/bt_layout.h"
#include "model/download_context.h"
#include "support/bytes.h"
#include "writers/bt_config_writer.h"

namespace qv::test {
namespace {

using Ranges = std::vector<ByteRange>;

// The shared layout with names of every length from empty up, so that the file list's
// items differ in size, and an info hash of mixed digits.
TorrentInfo Named(const std::vector<uint64_t>& lengths, uint64_t pieceLength, size_t pieces) {
  TorrentInfo t = Layout(lengths, pieceLength, pieces);
  TorrentFileList named;
  for (size_t i = 0; i < t.Files.size(); ++i) {
    TorrentFileEntry e = t.Files[i];
    e.FileName = named.Keep(std::string(i % 7, static_cast<char>('a' + i % 26)));
    named.push_back(e);
  }
  t.Files = std::move(named);
  t.InfoHash = "\x00\x9f\xa0\x0b\xff\x10\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xef";
  t.InfoHash.resize(20);
  return t;
}

// A list as a reader that appends in file order leaves it: out of order and overlapping
// ranges are kept as they stand.
ByteRangeList Raw(const Ranges& v) {
  ByteRangeList q;
  // Writes the vector directly instead of going through Add, so even an empty range such as {8192,
  // 0} reaches the code under test.
  q.Ranges() = v;
  return q;
}

// n pseudo-random values below bound from a fixed sequence (the same on every platform).
uint64_t Below(std::mt19937_64& rng, uint64_t bound) {
  // A bound of 0 returns before the modulo, which would be undefined, and takes no draw from the
  // generator. A plain modulo is used because the standard fixes the output of mt19937_64 but not
  // that of its distributions.
  return bound == 0 ? 0 : rng() % bound;
}

// Many files, many ranges of both lists, sources, and hashes for about one file in three.
void Many(TorrentInfo& t, BtTaskRecord& rec, size_t files, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> lengths(files);
  // One draw decides whether the file is empty, about one in five, and only a non-empty file takes
  // a second draw for its length of 1 to 200000. Adding, dropping or reordering draws shifts every
  // later value and so changes the recorded digests.
  for (uint64_t& l : lengths) l = Below(rng, 5) == 0 ? 0 : 1 + Below(rng, 200000);
  t = Named(lengths, 16384, 0);
  // The piece count depends on the total, which is known only once Named has run, hence the 0
  // passed there. The division rounds up: 16385 bytes give 2 pieces, so 40 bytes of hashes.
  t.Pieces.assign(static_cast<size_t>((t.TotalLength + 16383) / 16384) * 20, 'p');
  Ranges a, b;
  // The added 1 keeps the step above zero for tiny totals. For a total of 30000000 the step is
  // 10001, so the last range starts at 29992999 or later and may run past the content.
  const uint64_t step = t.TotalLength / 3000 + 1;
  // Odd i go to a and even i to b. A range ends less than two steps after its slot begins, so
  // ranges within one list never meet, while neighbours from the two lists can overlap. The braces
  // guarantee that the offset is drawn before the length.
  for (uint64_t i = 0; i < 3000; ++i) {
    (i % 2 ? a : b).push_back({i * step + Below(rng, step / 4), 1 + Below(rng, step)});
  }
  rec.HeaderWord = 0x12345678;
  rec.TotalSize = t.TotalLength;
  rec.VerifiedRanges = Added(a);
  rec.UnverifiedRanges = Added(b);
  rec.SourceRanges["peer-1"] = Added(a);
  rec.SourceRanges["peer-2"] = Added(Ranges(b.begin(), b.begin() + 100));
  // Every third file gets a hash under a second key number below 5, and the even ones another at
  // 1000 + f, so the two keys never collide. With 300 files that makes 150 hashes.
  for (uint32_t f = 0; f < files; f += 3) {
    rec.FileBlockHashes[{f, f % 5}] = writers::SeedHash(f);
    if (f % 2 == 0) rec.FileBlockHashes[{f, 1000 + f}] = writers::SeedHash(f + 1);
  }
  // Covers only the first half of the files, so the list is shorter than the file list. Even
  // positions carry 0 in the first member although a hash is filled in beside it.
  rec.FileHashes.resize(files / 2);
  for (size_t p = 0; p < rec.FileHashes.size(); ++p) {
    rec.FileHashes[p] = {static_cast<uint8_t>(p % 2), writers::SeedHash(static_cast<uint32_t>(p))};
  }
}

// One row of the table. The fields ending in 1 belong to BuildBtSection and those ending in 2 to
// BuildBtCommonSection.
struct Case {
  const char* name;
  // Receives a fresh torrent and a default record. Whatever it leaves alone keeps its default, and
  // several cases rely on that by not setting TotalSize.
  std::function<void(TorrentInfo&, BtTaskRecord&)> make;
  bool built1;
  size_t size1;
  const char* md5_1;
  bool built2;
  size_t size2;
  const char* md5_2;
};

// 2^64 - 1; adding any non-zero offset to it wraps around.
const uint64_t kTop = ~uint64_t{0};

const Case kCases[] = {
    {"no files and an empty record", [](TorrentInfo& t, BtTaskRecord&) { t = Named({}, 4096, 0); },
     true, 80, "318839ccf11908f2eebf7aa027b37cbf", true, 116, "d27636af13e4bb4d07ad6b6be4f422db"},
    {"single file, no ranges",
     [](TorrentInfo& t, BtTaskRecord& r) {
       t = Named({100000}, 16384, 7);
       r.TotalSize = 100000;
     },
     true, 80, "318839ccf11908f2eebf7aa027b37cbf", true, 138, "2f4d0a5361476d1caeb38edfddae693b"},
    {"single file, ranges of both lists",
     [](TorrentInfo& t, BtTaskRecord& r) {
       t = Named({100000}, 16384, 7);
       r.HeaderWord = 7;
       r.TotalSize = 100000;
       r.VerifiedRanges = Added({{0, 40000}, {65536, 34464}});
       r.UnverifiedRanges = Added({{40000, 5000}, {50001, 3}});
       r.SourceRanges["a"] = Added({{0, 4095}});  // trimmed to nothing: the source goes
       r.SourceRanges["b"] = Added({{1, 20000}});
       r.FileHashes = {{1, writers::SeedHash(9)}};
     },
     true, 204, "d02beac0f25edb833c95f3696fdd3400", true, 306, "c0a1a99785ab2ab7fa2f91c799250650"},
    {"zero-length files between and around the ranges",
     [](TorrentInfo& t, BtTaskRecord& r) {
       t = Named({0, 4096, 0, 0, 8192, 0, 100, 0}, 4096, 4);
       r.VerifiedRanges = Added({{0, 4096}, {8192, 4096}});
       r.UnverifiedRanges = Added({{4096, 4096}, {12288, 100}});
       r.FileBlockHashes[{0, 1}] = writers::SeedHash(1);
       r.FileBlockHashes[{2, 1}] = writers::SeedHash(2);
       r.FileBlockHashes[{4, 3}] = writers::SeedHash(3);
       r.FileBlockHashes[{4, 1}] = writers::SeedHash(4);
       r.FileHashes.resize(8);
     },
     true, 486, "af638d0a615205a20d222c81f8205361", true, 417, "3a0a1e30b7d6018b4e467abe69f2fd7c"},
    {"ranges beyond the content and to the end of every file",
     [](TorrentInfo& t, BtTaskRecord& r) {
       t = Named({10000, 20000, 5000}, 4096, 9);
       r.TotalSize = 35000;
       r.VerifiedRanges = Added({{8192, 30000}, {40000, 100}, {50000, kTop}});
       r.UnverifiedRanges = Added({{0, 4096}, {34000, 2000}, {36000 + 1, 5}});
       r.SourceRanges["x"] = Added({{0, kTop}});
       r.SourceRanges["y"] = Added({{70000, 9000}});
     },
     true, 234, "fe573965010f8fc6fb98b301d3ef345f", true, 431, "40d6b31c1fdb052c1aaf73473f31f14e"},
    {"overlapping and unsorted ranges kept as read",
     [](TorrentInfo& t, BtTaskRecord& r) {
       t = Named({9000, 9000, 9000, 9000}, 4096, 9);
       r.TotalSize = 36000;
       r.VerifiedRanges = Raw({{20000, 9000}, {0, 12000}, {4096, 4096}, {8192, 0}, {26000, 100}});
       r.UnverifiedRanges = Raw({{30000, 6000}, {1000, 2000}, {1500, 2000}, {0, 0}});
       r.SourceRanges["s"] = Raw({{12000, 9000}, {0, 9000}, {100, 50}});
       r.FileBlockHashes[{1, 2}] = writers::SeedHash(5);
       r.FileBlockHashes[{3, 0}] = writers::SeedHash(6);
     },
     true, 324, "1745ab7d1b9f3b66b7c226ece12c61ac", true, 489, "c93c614e9a75b68ed3b040a6d39af1c0"},
    {"hashes for files with and without data, and beyond the list",
     [](TorrentInfo& t, BtTaskRecord& r) {
       t = Named({5000, 5000, 5000, 5000, 5000}, 1024, 25);
       r.VerifiedRanges = Added({{0, 5000}, {15000, 2048}});
       r.FileBlockHashes[{0, 0}] = writers::SeedHash(10);
       r.FileBlockHashes[{0, 7}] = writers::SeedHash(11);
       r.FileBlockHashes[{1, 1}] = writers::SeedHash(12);  // file 1 holds no data
       r.FileBlockHashes[{3, 4294967295u}] = writers::SeedHash(13);
       r.FileBlockHashes[{9, 1}] = writers::SeedHash(14);  // no such file
       r.FileHashes = {{1, writers::SeedHash(20)},
                       {0, writers::SeedHash(21)},
                       {1, writers::SeedHash(22)},
                       {0, {}}};
     },
     true, 434, "1da93f5081dbaa6fd59c6df58eec850a", true, 288, "116661eb5f4a6fca0e37bbb59612adc1"},
    {"piece length 0",
     [](TorrentInfo& t, BtTaskRecord& r) {
       t = Named({4096, 4096}, 0, 3);
       r.VerifiedRanges = Added({{0, 8192}});
     },
     true, 228, "c773bec7d6a908d2db62d4b7248e7ede", true, 187, "4d14f420dfa6d7be3a034e8de69c2039"},
    {"more pieces than the content and a short tail",
     [](TorrentInfo& t, BtTaskRecord& r) {
       t = Named({10000}, 4096, 5);
       r.VerifiedRanges = Added({{0, 10000}, {12288, 8192}});
     },
     true, 194, "3220347b5245855f2c53f818ca621500", true, 190, "f09e814213fbfd953e16ede75ef68034"},
    {"fewer pieces than the content",
     [](TorrentInfo& t, BtTaskRecord& r) {
       t = Named({10000, 6000}, 4096, 2);
       r.VerifiedRanges = Added({{0, 16000}});
     },
     true, 248, "7a9018dc360cd4603852915206775a40", true, 187, "4a288382e41e501aec105d78f1a7ad18"},
    {"entries whose index lies outside the list",
     [](TorrentInfo& t, BtTaskRecord& r) {
       t = Named({6000, 6000, 6000}, 4096, 5);
       for (const auto& [i, index] : {std::pair<size_t, uint32_t>{1, 7}, {2, 0}}) {
         TorrentFileEntry e = t.Files[i];
         e.Index = index;
         t.Files.Set(i, e);
       }
       r.VerifiedRanges = Added({{6000, 12000}});
       r.UnverifiedRanges = Added({{100, 5000}});
     },
     true, 258, "ae4ffb72d7633c63386c506bc983c0d5", true, 211, "469a66eb95e681eb7635fa97e07a4a6e"},
    {"the largest values",
     [](TorrentInfo& t, BtTaskRecord& r) {
       const uint64_t big = (uint64_t{1} << 63) + 1;
       t = Named({10000, big, big, 100}, uint64_t{1} << 62, 6);
       r.HeaderWord = 0xFFFFFFFFu;
       r.TotalSize = kTop;
       r.VerifiedRanges = Added({{0, 10000}, {14096, 8192}, {uint64_t{1} << 62, kTop}});
       r.UnverifiedRanges = Added({{4096, 100}, {kTop - 10, 10}});
       r.SourceRanges[std::string(300, '\xff')] = Added({{kTop - 8192, 8192}});
       r.FileBlockHashes[{1, 0xFFFFFFFFu}] = writers::SeedHash(30);
       r.FileHashes = {{255, writers::SeedHash(31)}, {255, writers::SeedHash(32)}};
     },
     true, 394, "f433d2d336f6532e581acc50c212987c", true, 684, "636d0d9d0b31887d509660fe1e4b5ebd"},
    {"pieces up to the largest offset",
     [](TorrentInfo& t, BtTaskRecord& r) {
       t = Named({kTop - 5, 5}, kTop / 3, 5);
       r.VerifiedRanges = Added({{0, kTop}});
     },
     true, 140, "6973eed4c9c4a90a45b700dafe0ab473", true, 187, "0fe48aeefbdd34c7ca932d4bed4c61e6"},
    {"a list kept as read over pieces up to the largest offset",
     [](TorrentInfo& t, BtTaskRecord& r) {
       t = Named({kTop - 5, 5}, kTop / 3, 5);
       r.VerifiedRanges = Raw({{0, 10}, {kTop, 5}, {5, 1}});
     },
     true, 144, "9859cb5a4cca8cb4b579d82c27743449", true, 239, "dbb0af8e47928d7c5b9f04d27fa12f1c"},
    {"ranges that hold a piece exactly or fall one byte short",
     [](TorrentInfo& t, BtTaskRecord& r) {
       t = Named({4096 * 5 + 700}, 4096, 6);
       r.VerifiedRanges = Added({{4096, 4096}, {12288, 4095}, {20480, 700}});
       r.UnverifiedRanges = Added({{0, 4096}});
     },
     true, 164, "0e85b70a2a4187c040308f955cd6b747", true, 242, "4f9398884673c5a60d7fe82fa9c8619a"},
    {"ranges one byte short of the tail piece and one past it",
     [](TorrentInfo& t, BtTaskRecord& r) {
       t = Named({4096 * 5 + 700, 300}, 4096, 6);
       r.VerifiedRanges = Added({{4095, 4098}, {20480, 699}});
     },
     true, 154, "d6d5e9feeb189c31b80da9d74f28dbf6", true, 213, "0070c05065700d301507d92e2463e993"},
    {"a range one byte past the tail piece",
     [](TorrentInfo& t, BtTaskRecord& r) {
       t = Named({4096 * 5 + 700}, 4096, 6);
       r.VerifiedRanges = Added({{20479, 702}});
     },
     true, 90, "c10e9630e821796fc255af3bcc159794", true, 164, "0fd45511870d1b8a20d07c6ec1995d4d"},
    {"pieces of one byte",
     [](TorrentInfo& t, BtTaskRecord& r) {
       t = Named({3, 0, 5}, 1, 9);
       r.VerifiedRanges = Raw({{1, 2}, {4, 3}, {6, kTop}});
     },
     true, 268, "93ffdc503545567b540127b10c8485ed", true, 263, "0561f5e023be23cf8a63d0265a8e0ba8"},
    {"a range to the largest offset over a tail piece",
     [](TorrentInfo& t, BtTaskRecord& r) {
       t = Named({kTop - 100, 50}, uint64_t{1} << 60, 16);
       t.TotalLength = kTop - 50;
       r.VerifiedRanges = Added({{3, uint64_t{1} << 61}, {(uint64_t{15} << 60) - 1, kTop - 7}});
     },
     true, 174, "b5efb1425a2e2192621a7c03d62abf96", true, 213, "715ce513c2391014405857fc7399ffaa"},
    {"a few hundred files", [](TorrentInfo& t, BtTaskRecord& r) { Many(t, r, 300, 1); }, true,
     22346, "4e03e9e3bc2543cd61294b7dafcc0e4b", true, 97335, "e1ea7a4660a2efdb69c35208f32b1f78"},
    {"more files than a u16 counts", [](TorrentInfo& t, BtTaskRecord& r) { Many(t, r, 70000, 2); },
     true, 3920528, "d9cd3864a033905438a8fcc782d7ba40", true, 1869712,
     "7f0d704c4dbee8e3c0942067b2630f03"},
};

// Returns a std::string so that the comparison with the table's const char* is by content; the
// table's digits must keep the letter case that Hex produces.
std::string Md5Hex(const std::vector<uint8_t>& bytes) {
  return Hex(Md5::Of(bytes.data(), bytes.size()));
}

TEST(BtSectionBytes, SectionsAreTheRecordedImages) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Context and record are new for each case, so nothing carries over from one row to the next.
    DownloadContext ctx(u"d", u"c", u"t");
    BtTaskRecord rec;
    c.make(ctx.Torrent, rec);
    // Marking runs on the record before TrimBtRecord cuts its lists, and both sections are built
    // from the trimmed record. The images hold for this order of calls.
    MarkCompletedFiles(ctx, ctx.Torrent.Files, rec);
    TrimBtRecord(rec, ctx.Torrent.Files);
    SectionBuffer s1, s2;
    const bool built1 = BuildBtSection(ctx, s1, rec);
    const bool built2 = BuildBtCommonSection(ctx, s2, rec);
    // EXPECT rather than ASSERT, so one mismatch still lets the other checks and the remaining
    // cases report.
    EXPECT_EQ(built1, c.built1);
    EXPECT_EQ(s1.bytes.size(), c.size1);
    EXPECT_EQ(Md5Hex(s1.bytes), c.md5_1);
    EXPECT_EQ(built2, c.built2);
    EXPECT_EQ(s2.bytes.size(), c.size2);
    EXPECT_EQ(Md5Hex(s2.bytes), c.md5_2);
  }
}

}  // namespace
}  // namespace qv::test
