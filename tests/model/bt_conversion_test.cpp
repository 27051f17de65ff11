// The BitTorrent conversion: numeric cases, failure paths through ImportBtTask, and the
// fast (bisecting) steps compared with straightforward literal versions on many random
// small torrents and range lists.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#if defined(QV_HAVE_OPENSSL)
#include <openssl/sha.h>
#endif

#include "legacy/legacy_records.h"
#include "model/bt_conversion.h"
#include "model/bt_layout.h"
#include "model/download_context.h"
#include "support/temp_dir.h"
#include "writers/bt_config_writer.h"
#include "writers/context_image.h"
#include "writers/torrent_writer.h"

namespace qv::test {
namespace {

using Ranges = std::vector<ByteRange>;

// ---- fixtures --------------------------------------------------------------------

std::vector<int64_t> Ints(const PropertyValue* list) {
  // A null list gives an empty vector, so a property that Prop did not find reads the same as one
  // holding an empty list.
  std::vector<int64_t> out;
  if (list == nullptr) return out;
  // There is no element count to ask for; the loop relies on GetAt giving null for the first index
  // past the end.
  for (uint32_t i = 0; PropertyValue* v = list->GetAt(i); ++i) out.push_back(v->GetInt());
  return out;
}

// Tests name properties by numbers that start at 1, while the maps are keyed from 0: Prop(c, 2, 5)
// looks up key 4 in Maps[2]. An absent number gives null. The pointer belongs to the context's
// image, so it must not outlive the context.
const PropertyValue* Prop(const DownloadContext& c, int map, uint16_t number) {
  auto it = c.Image.Maps[map].find(static_cast<uint16_t>(number - 1));
  return it == c.Image.Maps[map].end() ? nullptr : it->second.get();
}

// ---- literal reference versions -----------------------------------------------------

void RefMarkCompleted(std::vector<uint32_t>& out, const std::vector<TorrentFileEntry>& files,
                      const BtTaskRecord& rec) {
  out.clear();
  for (const TorrentFileEntry& f : files) {
    // What is still missing of the file starts as its whole range, and each verified range is
    // taken out of it. For a file of 1000 bytes, removing (0, 600) leaves (600, 400), and removing
    // (600, 400) leaves nothing, so the file is complete.
    ByteRangeList q(ByteRange{f.Offset, f.Length});
    for (const ByteRange& r : rec.VerifiedRanges.Ranges()) {
      q.Remove(r);
      // Tested only after a removal, so an empty verified list completes no file, not even one of
      // length zero.
      if (q.IsEmpty()) {
        out.push_back(f.Index);
        // Without leaving the loop here, each further range would find the list still empty and
        // add the same index again.
        break;
      }
    }
  }
}

void RefTrimList(std::vector<ByteRange>& v, const std::vector<TorrentFileEntry>& files) {
  // The index advances in the branches that keep a range. Erasing one moves the next range into
  // position r, and an increment there would skip it.
  for (size_t r = 0; r < v.size();) {
    const ByteRange x = v[r];
    const TorrentFileEntry* hit = nullptr;
    for (const TorrentFileEntry& f : files) {
      // A range is assigned to a file by its first byte alone, even when it runs on into later
      // files. A file of length zero cannot match, since no offset is both at or past its start
      // and before its end.
      if (f.Offset <= x.Offset && x.Offset < f.Offset + f.Length) {
        hit = &f;
        break;
      }
    }
    // A range that starts in no file is kept unchanged instead of being dropped. The index test
    // keeps the sum below from reading past the file list.
    if (hit == nullptr || hit->Index >= files.size()) {
      ++r;
      continue;
    }
    // The file's start is summed from the lengths of the files before it, so alignment is measured
    // from there and not from the start of the torrent.
    uint64_t base = 0;
    for (size_t k = 0; k < hit->Index; ++k) base += files[k].Length;
    // TrimRange changes rel in place and returns false when nothing is left. With a file starting
    // at 1000000, the range (1000100, 9000) becomes (100, 9000), is trimmed to (4096, 4096) and is
    // stored back as (1004096, 4096).
    ByteRange rel{x.Offset - base, x.Length};
    if (!TrimRange(rel)) {
      v.erase(v.begin() + static_cast<std::ptrdiff_t>(r));
      continue;
    }
    v[r] = ByteRange{rel.Offset + base, rel.Length};
    ++r;
  }
}

void RefTrim(BtTaskRecord& rec, const std::vector<TorrentFileEntry>& files) {
  RefTrimList(rec.VerifiedRanges.Ranges(), files);
  RefTrimList(rec.UnverifiedRanges.Ranges(), files);
  // A source whose list ends up empty loses its key as well, unlike the two main lists, which
  // simply stay empty. erase already returns the next iterator, so only the other branch steps
  // forward.
  for (auto it = rec.SourceRanges.begin(); it != rec.SourceRanges.end();) {
    RefTrimList(it->second.Ranges(), files);
    it = it->second.IsEmpty() ? rec.SourceRanges.erase(it) : std::next(it);
  }
}

// Splits a range into pairs of file position and byte count. Over files of 9000 and 5000 bytes,
// (8192, 4096) ends at 12288: the first file gets 9000 - 8192 = 808 bytes and the second 12288 -
// 9000 = 3288.
std::vector<std::pair<size_t, uint64_t>> RefSplit(const TorrentInfo& t, uint64_t start,
                                                  uint64_t length) {
  std::vector<std::pair<size_t, uint64_t>> parts;
  // An all-ones length, or one that runs past the largest offset, ends beyond the content.
  if (length == kAllOnes || start + length < start) return parts;
  const uint64_t end = start + length;
  // A range that passes the end by even one byte is rejected whole, not clipped, so its bytes
  // inside the content count for no file either.
  if (end > t.TotalLength) return parts;
  const auto& f = t.Files;
  // Finds the first file that ends after start. Files of length zero lying at start end there too
  // and are passed over.
  size_t i = 0;
  while (i < t.FileCount && !(start < f[i].Offset + f[i].Length)) ++i;
  // Reached when no file ends past start, for example with a torrent that has no files.
  if (i == t.FileCount) return parts;
  if (end <= f[i].Offset + f[i].Length) return {{i, length}};
  // The walk to the file holding the last byte has no bound of its own. It relies on end being at
  // most TotalLength, which is where the last file ends.
  size_t j = i + 1;
  while (f[j].Offset + f[j].Length < end) ++j;
  // Files lie back to back, so the next file's offset is also the end of file i, and the
  // difference is what the range covers of it.
  if (f[i + 1].Offset - start) parts.push_back({i, f[i + 1].Offset - start});
  // Files strictly between the first and last are covered whole. Those of length zero are left
  // out, so that no state is created for them.
  for (size_t k = i + 1; k < j; ++k) {
    if (f[k].Length) parts.push_back({k, f[k].Length});
  }
  if (end - f[j].Offset) parts.push_back({j, end - f[j].Offset});
  return parts;
}

// States are created by the two range lists alone. The hash steps after them look files up with
// find and skip those without data, so the lists have to be applied first.
void RefFileStates(const BtTaskRecord& rec, const TorrentInfo& t, FileStateMap& states) {
  auto apply = [&](const ByteRangeList& list) {
    for (const ByteRange& r : list.Ranges()) {
      for (auto [f, n] : RefSplit(t, r.Offset, r.Length)) {
        // Counts for one file add up across ranges and across both lists, with no check for
        // overlap: a byte present in both lists is counted twice.
        auto it = states.find(static_cast<int32_t>(f));
        if (it != states.end()) {
          it->second.ReceivedInFile += n;
        } else {
          FileState s;
          s.FileIndex = static_cast<int32_t>(f);
          s.FileLength = t.Files[f].Length;
          s.Word = rec.HeaderWord;
          s.ReceivedInFile = n;
          states[s.FileIndex] = s;
        }
      }
    }
  };
  apply(rec.UnverifiedRanges);
  apply(rec.VerifiedRanges);
  // The first half of the key picks the file and the second half becomes the key in that file's
  // Extras.
  for (const auto& [key, hash] : rec.FileBlockHashes) {
    auto it = states.find(static_cast<int32_t>(key.first));
    if (it == states.end()) continue;
    it->second.Extras.emplace(key.second, std::string(hash.begin(), hash.end()));
  }
  // A list longer than the torrent's files counts up to the last hash read for one of
  // them.
  size_t hashes = rec.FileHashes.size();
  // With two files and three entries whose flags are 1, 0, 0, the count drops to 1, so the second
  // file gets no hash from the filler at its position. If no flag is set within the torrent's
  // files, the count is 0.
  if (hashes > t.Files.size()) {
    hashes = 0;
    for (size_t p = 0; p < t.Files.size(); ++p) {
      if (rec.FileHashes[p].Flag != 0) hashes = p + 1;
    }
  }
  // Flag is not looked at here. When the list is no longer than the file list, a filler entry
  // therefore gives its file a hash of zero bytes instead of an empty one.
  for (size_t p = 0; p < hashes; ++p) {
    auto it = states.find(static_cast<int32_t>(p));
    if (it != states.end()) {
      it->second.Hash.assign(rec.FileHashes[p].Hash.begin(), rec.FileHashes[p].Hash.end());
    }
  }
}

// Needs a piece length other than zero, because the size of the last piece is found with a
// remainder; the random test skips this comparison for such torrents.
std::vector<uint64_t> RefDonePieces(const TorrentInfo& t, const ByteRangeList& a) {
  std::vector<uint64_t> out;
  // One piece hash takes 20 bytes, and the division drops a partial one at the end: 59 bytes make
  // 2 pieces.
  const uint64_t count = t.Pieces.size() / 20;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t start = t.PieceLength * i;
    uint64_t length = t.PieceLength;
    // The last piece is shortened only when there is a remainder. 10000 % 4096 gives 1808 bytes,
    // whereas 12288 % 4096 is 0 and means a full piece of 4096.
    if (i + 1 == count && t.TotalLength % t.PieceLength) length = t.TotalLength % t.PieceLength;
    for (const ByteRange& r : a.Ranges()) {
      // A single range has to cover the whole piece; neighbouring ranges are not joined. The
      // all-ones length is tested first because adding it to an offset above zero would wrap round
      // to a small end.
      if (r.Offset <= start && (r.Length == kAllOnes || r.Offset + r.Length >= start + length)) {
        out.push_back(i);
        break;
      }
    }
  }
  return out;
}

// ---- numeric cases ----------------------------------------------------------------

TEST(BtConversion, PiecesOfA10000ByteTorrent) {
  struct Case {
    const char* name;
    uint64_t totalLength;
    Ranges a;
    std::vector<uint64_t> expected;
  };
  // Three pieces start at 0, 4096 and 8192. A length of 1807 from 8192 stops at 9999, one short of
  // the content's end. In the two-range case byte 5000 is in neither range, so piece 1 is not
  // done, while the second range runs to 10001 and covers piece 2.
  const Case cases[] = {
      {"whole content", 10000, {{0, 10000}}, {0, 1, 2}},
      {"last piece is 1808 bytes", 10000, {{8192, 1808}}, {2}},
      {"one byte short of the last piece", 10000, {{8192, 1807}}, {}},
      {"trimmed to 8192", 10000, {{0, 8192}}, {0, 1}},
      {"12288: last piece is 4096, not 0", 12288, {{0, 10000}}, {0, 1}},
      {"12288: whole content", 12288, {{0, 12288}}, {0, 1, 2}},
      {"middle piece across two ranges is not done", 10000, {{0, 5000}, {5001, 5000}}, {0, 2}},
      {"all-ones length reaches every end", 10000, {{4096, kAllOnes}}, {1, 2}},
      {"no ranges", 10000, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TorrentInfo t = Layout({c.totalLength}, 4096, 3);
    EXPECT_EQ(DonePieces(t, Added(c.a)), c.expected);
  }
}

TEST(BtConversion, PieceLengthZeroListsNoPiece) {
  TorrentInfo t = Layout({10000}, 0, 3);
  // All the content is verified and three piece hashes exist, yet a piece length of zero has to
  // give an empty list.
  EXPECT_TRUE(DonePieces(t, Added({{0, 10000}})).empty());
  // A trailing partial hash is not a piece.
  t = Layout({10000}, 4096, 0);
  // 59 bytes hold two whole hashes and 19 bytes of a third, so piece 2 must not appear although
  // the range covers its bytes.
  t.Pieces.assign(59, 'x');
  EXPECT_EQ(DonePieces(t, Added({{0, 10000}})), (std::vector<uint64_t>{0, 1}));
}

TEST(BtConversion, TwoFilesShareARangeOfListB) {
  TorrentInfo t = Layout({9000, 5000});
  BtTaskRecord rec;
  rec.HeaderWord = 0xFEEDBEEF;
  // The range crosses the file boundary at 9000: 808 bytes fall before it and the other 3288 after
  // it.
  rec.UnverifiedRanges = Added({{8192, 4096}});
  FileStateMap states;
  BuildFileStates(rec, t, states);
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states.at(0).ReceivedInFile, 808u);
  EXPECT_EQ(states.at(1).ReceivedInFile, 3288u);
  EXPECT_EQ(states.at(1).FileLength, 5000u);
  EXPECT_EQ(states.at(1).Word, 0xFEEDBEEFu);
}

TEST(BtConversion, RangeBeyondTheContentAddsToNoFile) {
  TorrentInfo t = Layout({9000, 5000});
  BtTaskRecord rec;
  // The content is 14000 bytes long and this range ends at 14001. The 2000 bytes that do lie in
  // the second file are not counted.
  rec.VerifiedRanges = Added({{12000, 2001}});
  FileStateMap states;
  BuildFileStates(rec, t, states);
  EXPECT_TRUE(states.empty());
}

TEST(BtConversion, HashesOfFilesWithoutDataMakeNoState) {
  TorrentInfo t = Layout({9000, 5000, 100});
  BtTaskRecord rec;
  // Ten bytes at the start of file 1 are the only data, so the hashes given below for files 0 and
  // 2 have no state to go to.
  rec.UnverifiedRanges = Added({{9000, 10}});
  rec.FileHashes = {{1, writers::SeedHash(0)}, {1, writers::SeedHash(1)}};
  rec.FileBlockHashes[{0, 0}] = writers::SeedHash(2);
  rec.FileBlockHashes[{1, 9}] = writers::SeedHash(3);
  rec.FileBlockHashes[{1, 2}] = writers::SeedHash(4);
  rec.FileBlockHashes[{2, 0}] = writers::SeedHash(5);
  FileStateMap states;
  BuildFileStates(rec, t, states);
  ASSERT_EQ(states.size(), 1u);
  const FileState& s = states.at(1);
  const auto h1 = writers::SeedHash(1);
  EXPECT_EQ(s.Hash, std::string(h1.begin(), h1.end()));
  ASSERT_EQ(s.Extras.size(), 2u);
  // Extras is ordered by number: the entry for 2 comes first although 9 was set before it.
  EXPECT_EQ(s.Extras.begin()->first, 2u);
}

TEST(BtConversion, CompletedFilesFromListA) {
  struct Case {
    const char* name;
    std::vector<uint64_t> lengths;
    Ranges a;
    std::vector<uint32_t> expected;
  };
  // The empty file sits at offset 100. It counts as complete once a verified range reaches that
  // offset, as (0, 100) does by ending there and (0, 99) does not.
  const Case cases[] = {
      {"two ranges covering 1000 bytes", {1000}, {{0, 600}, {600, 400}}, {0}},
      {"600 of 1000 bytes", {1000}, {{0, 600}}, {}},
      {"empty list", {1000}, {}, {}},
      {"gap of one byte", {1000}, {{0, 500}, {501, 499}}, {}},
      {"zero-length file inside a range", {100, 0, 100}, {{0, 150}}, {0, 1}},
      {"zero-length file at a range's end", {100, 0, 100}, {{0, 100}}, {0, 1}},
      {"zero-length file not reached", {100, 0, 100}, {{0, 99}}, {}},
      {"empty list makes no zero-length file complete", {0}, {}, {}},
      {"second file only", {100, 200}, {{100, 200}}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TorrentInfo t = Layout(c.lengths);
    BtTaskRecord rec;
    rec.VerifiedRanges = Added(c.a);
    DownloadContext ctx(u"d", u"c", u"t");
    MarkCompletedFiles(ctx, t.Files, rec);
    EXPECT_EQ(ctx.CompletedFiles, c.expected);
  }
}

TEST(BtConversion, TrimmingIsMeasuredFromEachFile) {
  TorrentInfo t = Layout({1000000, 20000});
  BtTaskRecord rec;
  rec.VerifiedRanges = Added({{1000100, 9000}});
  // Measured from file 0, (10, 5000) would start at 4096 and end at 4096, leaving nothing. (4000,
  // 8400) runs from 4000 to 12400 and shrinks to 4096 up to 12288. The second range starts 5 bytes
  // past the last file.
  rec.UnverifiedRanges = Added({{10, 5000}, {1000000 + 20000 + 5, 9000}, {4000, 8400}});
  // The first source's only range trims to nothing, which must remove its key. The short range
  // (100, 300) of the second is expected back unchanged, although it holds no aligned block.
  rec.SourceRanges["gone"] = Added({{100, 5000}});
  rec.SourceRanges["kept"] = Added({{100, 300}});
  TrimBtRecord(rec, t.Files);
  EXPECT_EQ(rec.VerifiedRanges.Ranges(), (Ranges{{1004096, 4096}}));
  // (10, 5000) is removed; the range beyond the last file stays as it is; the next one
  // is still trimmed.
  EXPECT_EQ(rec.UnverifiedRanges.Ranges(), (Ranges{{4096, 8192}, {1020005, 9000}}));
  EXPECT_EQ(rec.SourceRanges.count("gone"), 0u);
  EXPECT_EQ(rec.SourceRanges.at("kept").Ranges(), (Ranges{{100, 300}}));
}

// ---- through ImportBtTask with real files ------------------------------------------

struct Imported {
  // The context is handed back after a failed import too, so that tests can check what was left in
  // it.
  bool ok = false;
  std::unique_ptr<DownloadContext> ctx;
};

// Writes the torrent to disk but passes the configuration to ImportBtTask from memory; the data
// and configuration paths are names for which no file is created here. Without withTorrentPath the
// torrent still exists on disk, so the empty path is the only cause of the failure.
Imported Import(const qv::test::TempDir& dir, const writers::TorrentRecipe& desc,
                const writers::BtConfig& cfg, bool withTorrentPath = true) {
  const auto torrentPath = dir / "t.torrent";
  qv::test::WriteFile(torrentPath, writers::BuildTorrent(desc).bytes);
  Imported out;
  out.ctx = std::make_unique<DownloadContext>(
      qv::test::U16(dir / "x.bt.np"), qv::test::U16(dir / "h.bt.cfg"),
      withTorrentPath ? qv::test::U16(torrentPath) : std::u16string());
  const std::string bytes = writers::WriteBtConfig(cfg);
  out.ok = ImportBtTask(*out.ctx, reinterpret_cast<const uint8_t*>(bytes.data()),
                        static_cast<uint32_t>(bytes.size()))
               .ok();
  return out;
}

// Defaults for a configuration without sources or hashes. A test that adds sources must clear
// emptyResourceBlock, and one that adds hashes must clear emptyCidBlock. The second version word
// is the value that comes back as LegacyWord and in each file state. totalSize stays 10000
// whatever torrent is used.
writers::BtConfig Cfg(std::vector<qv::ByteRange> listA, std::vector<qv::ByteRange> listB = {}) {
  writers::BtConfig c;
  c.versionWords = {1, 0x12345678, 0, 0};
  c.totalSize = 10000;
  c.verifiedRanges = std::move(listA);
  c.unverifiedRanges = std::move(listB);
  c.emptyResourceBlock = true;
  c.emptyCidBlock = true;
  return c;
}

TEST(BtConversion, DoneFilesBeforeTrimmingDonePiecesAfter) {
  qv::test::TempDir dir;
  writers::TorrentRecipe desc;
  desc.name = "single.bin";
  desc.length = 10000;
  desc.pieceLength = 4096;
  // The order of steps shows in the result. Untrimmed, (0, 10000) covers the whole file and makes
  // it done. Trimmed to (0, 8192), it no longer covers the last piece, and the byte counts drop to
  // 8192. Trimming first would leave DoneFiles empty.
  Imported im = Import(dir, desc, Cfg({{0, 10000}}));
  ASSERT_TRUE(im.ok);
  const DownloadContext& c = *im.ctx;
  EXPECT_EQ(Ints(Prop(c, 1, 3)), (std::vector<int64_t>{0}));     // DoneFiles
  EXPECT_EQ(Ints(Prop(c, 1, 2)), (std::vector<int64_t>{0, 1}));  // DonePieces
  EXPECT_EQ(Prop(c, 2, 5)->GetInt(), 8192);                      // ReceivedBytes
  EXPECT_EQ(Prop(c, 2, 7)->GetInt(), 8192);                      // DownloadedBytes
  EXPECT_EQ(Prop(c, 2, 8)->GetInt(), 8192);                      // VerifiedBytes
  EXPECT_EQ(Prop(c, 2, 1)->GetInt(), 3);                         // TaskType
  EXPECT_EQ(Prop(c, 2, 2)->GetInt(), 10000);                     // TotalSize
  EXPECT_EQ(Prop(c, 2, 4)->GetInt(), 0x12345678);                // LegacyWord
  EXPECT_EQ(Prop(c, 2, 9)->GetInt(), 0);                         // LegacyCounter
  EXPECT_EQ(c.GetTaskType(), 3u);
  // The first map stays empty, and the sizes of the other two are pinned, so adding a property to
  // either section means changing these counts.
  EXPECT_EQ(c.Image.Maps[0].size(), 0u);
  EXPECT_EQ(c.Image.Maps[1].size(), 4u);
  EXPECT_EQ(c.Image.Maps[2].size(), 10u);
}

TEST(BtConversion, SectionsCarryEveryValueOfAMultiFileTorrent) {
  qv::test::TempDir dir;
  writers::TorrentRecipe desc;
  desc.name = "movie";
  desc.pieceLength = 4096;
  desc.files = {{{"a.bin"}, 9000, {}, {}}, {{"sub", "deep", "b.bin"}, 5000, {}, {}}};
  // List A covers exactly the first file. List B has one range across the file boundary and one
  // wholly beyond the 14000 bytes of content, which the sections below treat differently.
  writers::BtConfig cfg = Cfg({{0, 9000}}, {{8192, 4096}, {20000, 100}});
  cfg.emptyResourceBlock = false;
  writers::BtSource src;
  src.key = "peer";
  src.ranges = {{4096, 8192}};
  cfg.sources = {src};
  cfg.emptyCidBlock = false;
  cfg.fileHashes = {{1, writers::SeedHash(7)}};
  cfg.blockHashes = {{1, 3, writers::SeedHash(8)}};
  const writers::BuiltTorrent built = writers::BuildTorrent(desc);
  Imported im = Import(dir, desc, cfg);
  ASSERT_TRUE(im.ok);
  const DownloadContext& c = *im.ctx;

  // InfoHashHex against an independent SHA-1 of the info dictionary's bytes.
  const std::string hex = Prop(c, 1, 1)->GetString();
  // 20 digest bytes give 40 digits. Without OpenSSL this length is the only check made on the
  // value.
  EXPECT_EQ(hex.size(), 40u);
#if defined(QV_HAVE_OPENSSL)
  unsigned char digest[20];
  const std::string info = built.InfoBytes();
  SHA1(reinterpret_cast<const unsigned char*>(info.data()), info.size(), digest);
  EXPECT_EQ(hex, HexUpper(std::string(reinterpret_cast<char*>(digest), 20)));
#endif

  EXPECT_EQ(Ints(Prop(c, 1, 3)), (std::vector<int64_t>{0}));  // a.bin is complete
  // List A trimmed to (0, 8192): pieces 0 and 1.
  EXPECT_EQ(Ints(Prop(c, 1, 2)), (std::vector<int64_t>{0, 1}));

  // FileStates: list B (8192, 4096) splits 808 / 3288; list A adds 8192 to file 0;
  // (20000, 100) lies beyond the content.
  PropertyValue* states =
      Prop(c, 1, 4)->GetAt(0) ? const_cast<PropertyValue*>(Prop(c, 1, 4)) : nullptr;
  // The pointer is null both when the first element is missing and when there would be nothing to
  // index, so the test stops here instead of reading through it.
  ASSERT_NE(states, nullptr);
  ASSERT_NE(states->GetAt(1), nullptr);
  EXPECT_EQ(states->GetAt(2), nullptr);
  PropertyValue* s0 = states->GetAt(0);
  PropertyValue* s1 = states->GetAt(1);
  EXPECT_EQ(s0->GetAt(0)->GetInt(), 0);
  EXPECT_EQ(s0->GetAt(1)->GetInt(), 9000);
  EXPECT_EQ(s0->GetAt(2)->GetInt(), 0x12345678);
  EXPECT_EQ(s0->GetAt(3)->GetInt(), 808 + 8192);
  // File 1's hash item made a filler at position 0: its zero bytes are file 0's hash.
  EXPECT_EQ(s0->GetAt(4)->GetString(), std::string(20, '\0'));
  EXPECT_EQ(s1->GetAt(0)->GetInt(), 1);
  EXPECT_EQ(s1->GetAt(3)->GetInt(), 3288);
  const auto h7 = writers::SeedHash(7), h8 = writers::SeedHash(8);
  EXPECT_EQ(s1->GetAt(4)->GetString(), std::string(h7.begin(), h7.end()));
  EXPECT_EQ(s1->GetAt(5)->GetString(), "");
  ASSERT_NE(s1->GetAt(6)->GetAt(0), nullptr);
  EXPECT_EQ(s1->GetAt(6)->GetAt(0)->GetAt(0)->GetInt(), 3);
  EXPECT_EQ(s1->GetAt(6)->GetAt(0)->GetAt(1)->GetString(), std::string(h8.begin(), h8.end()));

  // FileList: names without their folders.
  const PropertyValue* files = Prop(c, 2, 3);
  EXPECT_EQ(files->GetAt(0)->GetAt(0)->GetString(), "a.bin");
  EXPECT_EQ(files->GetAt(1)->GetAt(0)->GetString(), "b.bin");
  EXPECT_EQ(files->GetAt(1)->GetAt(1)->GetInt(), 5000);

  // ReceivedRanges: list A then list B, trimmed; the range beyond the content is kept.
  const PropertyValue* rr = Prop(c, 2, 6);
  std::vector<std::pair<int64_t, int64_t>> got;
  for (uint32_t i = 0; rr->GetAt(i); ++i) {
    got.push_back({rr->GetAt(i)->GetAt(0)->GetInt(), rr->GetAt(i)->GetAt(1)->GetInt()});
  }
  EXPECT_EQ(got, (std::vector<std::pair<int64_t, int64_t>>{{0, 8192}, {8192, 4096}, {20000, 100}}));
  // The 100 bytes beyond the content are part of this total, although they were added to no file
  // state. The verified count below takes list A alone.
  EXPECT_EQ(Prop(c, 2, 5)->GetInt(), 8192 + 4096 + 100);
  EXPECT_EQ(Prop(c, 2, 8)->GetInt(), 8192);

  // SourceRanges: [key, [[offset, length]]].
  const PropertyValue* sr = Prop(c, 2, 10);
  ASSERT_NE(sr->GetAt(0), nullptr);
  EXPECT_EQ(sr->GetAt(0)->GetAt(0)->GetString(), "peer");
  EXPECT_EQ(sr->GetAt(0)->GetAt(1)->GetAt(0)->GetAt(0)->GetInt(), 4096);
  EXPECT_EQ(sr->GetAt(0)->GetAt(1)->GetAt(0)->GetAt(1)->GetInt(), 8192);
}

// A corrupt configuration's file-hash item for an index the torrent does not list (near
// the reader's bound) makes fillers up to it; those must not become the hash of a file
// with data. A hash read for one of the torrent's files still counts, fillers before it
// included.
TEST(BtConversion, FileHashIndexBeyondTheTorrentReachesNoResult) {
  struct Case {
    std::vector<writers::BtFileHash> hashes;
    std::string expected;  // file 0's Hash
  };
  const auto h5 = writers::SeedHash(5);
  const std::string read(h5.begin(), h5.end());
  const Case cases[] = {
      {{{1310719, writers::SeedHash(4)}}, ""},
      {{{1367706, writers::SeedHash(4)}}, ""},
      {{{1367706, writers::SeedHash(4)}, {0, h5}}, read},
      {{{0, h5}, {1310719, writers::SeedHash(4)}}, read},
      // Within the torrent, a filler before a hash read is the old engine's zero hash.
      {{{1, writers::SeedHash(4)}}, std::string(20, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hashes.front().file);
    qv::test::TempDir dir;
    writers::TorrentRecipe desc;
    desc.name = "movie";
    desc.pieceLength = 4096;
    // The case whose first hash item is for file 1 is the one that needs a second file; in the
    // others every index except 0 lies outside the torrent.
    const bool twoFiles = c.hashes.front().file == 1;
    desc.files = {{{"a.bin"}, 10000, {}, {}}};
    if (twoFiles) desc.files.push_back({{"b.bin"}, 10, {}, {}});
    // Verified data lies in the first file alone, so exactly one state is expected even when the
    // torrent has two files.
    writers::BtConfig cfg = Cfg({{0, 8192}});
    cfg.emptyCidBlock = false;
    cfg.fileHashes = c.hashes;
    Imported im = Import(dir, desc, cfg);
    ASSERT_TRUE(im.ok);
    const PropertyValue* states = Prop(*im.ctx, 1, 4);
    ASSERT_NE(states->GetAt(0), nullptr);
    EXPECT_EQ(states->GetAt(1), nullptr);
    EXPECT_EQ(states->GetAt(0)->GetAt(0)->GetInt(), 0);
    EXPECT_EQ(states->GetAt(0)->GetAt(4)->GetString(), c.expected);
  }
}

TEST(BtConversion, ImportFailuresLeaveTheContextUntouched) {
  qv::test::TempDir dir;
  writers::TorrentRecipe good;
  good.length = 10000;
  writers::TorrentRecipe invalid = good;
  invalid.pieceLength = 4098;  // not a multiple of 4
  writers::BtConfig badCfg = Cfg({{0, 10}});
  badCfg.bitCount = 0;
  struct Case {
    const char* name;
    writers::TorrentRecipe desc;
    writers::BtConfig cfg;
    bool withTorrentPath;
  };
  const Case cases[] = {
      {"configuration not readable", good, badCfg, true},
      {"empty torrent path", good, Cfg({{0, 10000}}), false},
      {"torrent not valid", invalid, Cfg({{0, 10000}}), true},
  };
  // Each case breaks one input and keeps the rest usable. CompletedFiles, the torrent's InfoHash
  // and all the image maps must still be empty, so a failed import leaves no half-converted
  // result.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Imported im = Import(dir, c.desc, c.cfg, c.withTorrentPath);
    EXPECT_FALSE(im.ok);
    EXPECT_TRUE(im.ctx->CompletedFiles.empty());
    EXPECT_TRUE(im.ctx->Torrent.InfoHash.empty());
    for (const PropertyMap& m : im.ctx->Image.Maps) EXPECT_TRUE(m.empty());
  }
  // A torrent that cannot be loaded at all.
  DownloadContext ctx(u"x.bt.np", u"h.bt.cfg", qv::test::U16(dir / "missing.torrent"));
  const std::string bytes = writers::WriteBtConfig(Cfg({{0, 10}}));
  EXPECT_FALSE(ImportBtTask(ctx, reinterpret_cast<const uint8_t*>(bytes.data()),
                            static_cast<uint32_t>(bytes.size())));
  EXPECT_TRUE(ctx.Image.Maps[2].empty());
}

TEST(BtConversion, PieceLengthZeroTorrentConverts) {
  qv::test::TempDir dir;
  writers::TorrentRecipe desc;
  desc.length = 10000;
  desc.pieceLength = 0;
  // 60 bytes are three whole piece hashes, so the missing pieces in the result come from the piece
  // length and not from a lack of hashes. File completion does not depend on pieces and is still
  // reported.
  desc.pieces = std::string(60, 'h');
  Imported im = Import(dir, desc, Cfg({{0, 10000}}));
  ASSERT_TRUE(im.ok);
  EXPECT_TRUE(Ints(Prop(*im.ctx, 1, 2)).empty());
  EXPECT_EQ(Ints(Prop(*im.ctx, 1, 3)), (std::vector<int64_t>{0}));
}

// ---- fast versus literal -------------------------------------------------------------

struct RandomCase {
  TorrentInfo torrent;
  BtTaskRecord record;
};

RandomCase MakeRandom(std::mt19937_64& rng) {
  // Draws from 0 to n - 1. n must be at least 1, because n - 1 would wrap round for 0.
  auto pick = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); };
  // Lengths just below, at and just above multiples of 4096 are where rounding can go wrong. The
  // zeros add empty files, which need care in every step.
  static const uint64_t kLengths[] = {0, 1, 100, 4095, 4096, 4097, 8192, 9000, 12289};
  // Between 0 and 8 files, so torrents without files are tried as well.
  std::vector<uint64_t> lengths(pick(9));
  for (uint64_t& l : lengths) l = pick(3) == 0 ? pick(30000) : kLengths[pick(9)];
  static const uint64_t kPieceLengths[] = {0, 4, 1024, 4096, 16384};
  RandomCase c;
  // The number of piece hashes is drawn without regard to the content length, so the two often
  // disagree.
  c.torrent = Layout(lengths, kPieceLengths[pick(5)], pick(12));
  // The extra 10000 lets ranges start and end beyond the content, and keeps span above zero for
  // pick when there is no content.
  const uint64_t span = c.torrent.TotalLength + 10000;
  // File boundaries, so that ranges often start or end exactly at one (or one byte off).
  std::vector<uint64_t> bounds{0};
  for (const TorrentFileEntry& f : c.torrent.Files) bounds.push_back(f.Offset + f.Length);
  auto nearBound = [&] {
    const uint64_t b = bounds[pick(bounds.size())];
    const uint64_t d = pick(3);
    // Gives the boundary itself, one byte after it or one byte before it, with 0 kept from
    // wrapping below zero.
    return d == 0 ? b : d == 1 ? b + 1 : (b == 0 ? 0 : b - 1);
  };
  auto randomRanges = [&](size_t n) {
    Ranges v;
    for (size_t i = 0; i < n; ++i) {
      ByteRange r;
      const uint64_t where = pick(4);
      r.Offset = where == 0 ? 4096 * pick(span / 4096 + 1) : where == 1 ? nearBound() : pick(span);
      // One range in ten gets the all-ones length, three are short, three aim to end at or next to
      // a file boundary and three may be as long as the whole span.
      const uint64_t kind = pick(10);
      if (kind == 0) {
        r.Length = kAllOnes;
      } else if (kind < 4) {
        r.Length = 1 + pick(5000);
      } else if (kind < 7) {
        const uint64_t end = nearBound();
        // The chosen boundary may lie at or before the start, where the subtraction would wrap; a
        // short random length is used then.
        r.Length = end > r.Offset ? end - r.Offset : 1 + pick(100);
      } else {
        r.Length = 1 + pick(span);
      }
      v.push_back(r);
    }
    return Added(v);
  };
  // Stays below 2^31, so the top bit is not tried here; the section encoding test covers it with
  // 0x80000001.
  c.record.HeaderWord = static_cast<uint32_t>(pick(1u << 31));
  c.record.VerifiedRanges = randomRanges(pick(6));
  c.record.UnverifiedRanges = randomRanges(pick(6));
  for (size_t s = pick(4); s > 0; --s)
    c.record.SourceRanges["s" + std::to_string(s)] = randomRanges(pick(4));
  for (size_t h = pick(6); h > 0; --h) {
    // File numbers go up to 9 while there are at most 8 files, so some hashes belong to no file. A
    // key drawn twice keeps the later hash.
    c.record.FileBlockHashes[{static_cast<uint32_t>(pick(10)), static_cast<uint32_t>(pick(4))}] =
        writers::SeedHash(static_cast<uint32_t>(h));
  }
  // Up to 9 entries, which can be more than the torrent has files; this exercises the rule for
  // lists that are too long. Flags are drawn at random, so fillers turn up at any position.
  c.record.FileHashes.resize(pick(10));
  for (size_t p = 0; p < c.record.FileHashes.size(); ++p) {
    c.record.FileHashes[p] = {static_cast<uint8_t>(pick(2)),
                              writers::SeedHash(static_cast<uint32_t>(p + 100))};
  }
  return c;
}

TEST(BtConversion, FastStepsEqualLiteralStepsOnRandomTorrents) {
  // The fixed seed repeats the same cases, so the traced iteration number is enough to find a
  // failing one again. A different standard library may map the same seed to other values, since
  // it chooses how the distribution works.
  std::mt19937_64 rng(20261222);
  for (int iteration = 0; iteration < 20000; ++iteration) {
    SCOPED_TRACE(iteration);
    RandomCase c = MakeRandom(rng);
    const std::vector<TorrentFileEntry>& files = c.torrent.Files;

    DownloadContext ctx(u"d", u"c", u"t");
    // Runs on the record before any trimming, the order the import's results depend on.
    MarkCompletedFiles(ctx, files, c.record);
    std::vector<uint32_t> expectedDone;
    RefMarkCompleted(expectedDone, files, c.record);
    ASSERT_EQ(ctx.CompletedFiles, expectedDone);

    // Each version trims its own copy and then builds on its own result. The lists are compared
    // before the states, so a trimming difference is reported as such and not as a wrong state.
    BtTaskRecord fast = c.record, slow = c.record;
    TrimBtRecord(fast, files);
    RefTrim(slow, files);
    ASSERT_EQ(fast.VerifiedRanges.Ranges(), slow.VerifiedRanges.Ranges());
    ASSERT_EQ(fast.UnverifiedRanges.Ranges(), slow.UnverifiedRanges.Ranges());
    ASSERT_EQ(fast.SourceRanges.size(), slow.SourceRanges.size());
    for (const auto& [key, list] : slow.SourceRanges) {
      ASSERT_EQ(fast.SourceRanges.at(key).Ranges(), list.Ranges());
    }

    FileStateMap fastStates, slowStates;
    BuildFileStates(fast, c.torrent, fastStates);
    RefFileStates(slow, c.torrent, slowStates);
    ASSERT_EQ(fastStates, slowStates);

    // The literal version takes a remainder by the piece length and cannot run with zero; that
    // case has a test of its own.
    if (c.torrent.PieceLength != 0) {
      ASSERT_EQ(DonePieces(c.torrent, fast.VerifiedRanges),
                RefDonePieces(c.torrent, slow.VerifiedRanges));
    }
  }
}

// A layout whose byte total does not fit in 64 bits (lengths from a crafted torrent) is
// measured with offsets that stop at the largest value: every step stays in bounds and
// the file before the overflow is handled as usual.
TEST(BtConversion, LayoutBeyond64BitsStaysInBounds) {
  // Two such lengths add up to 2^64 + 2, which wraps to 2. The last file's offset thus becomes
  // 10000 + 2 = 10002, below the offset of the file before it.
  const uint64_t big = (uint64_t{1} << 63) + 1;
  TorrentInfo t = Layout({10000, big, big, 100}, 4096, 4);
  // ReadFiles offsets wrap round; the conversion must not rely on them.
  EXPECT_LT(t.Files[3].Offset, t.Files[2].Offset);
  BtTaskRecord rec;
  // The first range covers file 0 exactly. The second starts in file 1, whose own offset of 10000
  // is still correct.
  rec.VerifiedRanges = Added({{0, 10000}, {14096, 8192}});
  rec.UnverifiedRanges = Added({{4096, 100}});
  DownloadContext ctx(u"d", u"c", u"t");
  MarkCompletedFiles(ctx, t.Files, rec);
  EXPECT_EQ(ctx.CompletedFiles, (std::vector<uint32_t>{0}));
  TrimBtRecord(rec, t.Files);
  // (14096, 8192) lies 4096 bytes into file 1: already aligned from that file's start.
  EXPECT_EQ(rec.VerifiedRanges.Ranges(), (Ranges{{0, 8192}, {14096, 8192}}));
  FileStateMap states;
  BuildFileStates(rec, t, states);
  ASSERT_EQ(states.count(0), 1u);
  EXPECT_EQ(states.at(0).ReceivedInFile, 8192u + 100u);
  ASSERT_EQ(states.count(1), 1u);
  EXPECT_EQ(states.at(1).ReceivedInFile, 8192u);
  EXPECT_EQ(states.size(), 2u);
  // Piece 2 runs from 8192 to 12288 and piece 3 starts at 12288. Neither lies inside (0, 8192) or
  // (14096, 8192), so two pieces are done.
  EXPECT_EQ(DonePieces(t, rec.VerifiedRanges), (std::vector<uint64_t>{0, 1}));
}

// The size the steps were built for: with the literal loops (every file for every
// range) this is about 10^10 steps; by bisection it takes well under a second.
TEST(BtConversion, HugeTorrentWithManyRangesIsNotQuadratic) {
  std::vector<uint64_t> lengths(150000);
  std::mt19937_64 rng(5);
  for (uint64_t& l : lengths) l = 1 + rng() % 3000000;
  const TorrentInfo t = Layout(lengths, 1 << 18, 1000000);
  std::vector<ByteRange> a, b;
  const uint64_t step = t.TotalLength / 100000;
  // Ranges go alternately to the two lists, 50000 each. A length is below 5/6 of step while starts
  // are a full step apart, so no two ranges touch and none can be merged away, which keeps the
  // lists long.
  for (uint64_t i = 0; i < 100000; ++i) {
    (i % 2 ? a : b).push_back({i * step + 17, step / 2 + rng() % (step / 3)});
  }
  BtTaskRecord rec;
  rec.VerifiedRanges = Added(a);
  rec.UnverifiedRanges = Added(b);
  rec.SourceRanges["peer"] = Added(a);
  // The clock starts after the input is built, so the time covers just the four conversion steps.
  // The limit is far above the expected time, leaving room for slow machines.
  const auto start = std::chrono::steady_clock::now();
  DownloadContext ctx(u"d", u"c", u"t");
  MarkCompletedFiles(ctx, t.Files, rec);
  TrimBtRecord(rec, t.Files);
  FileStateMap states;
  BuildFileStates(rec, t, states);
  const std::vector<uint64_t> pieces = DonePieces(t, rec.VerifiedRanges);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_LT(elapsed, std::chrono::seconds(20));
  EXPECT_FALSE(states.empty());
  EXPECT_FALSE(pieces.empty());
}

// Both sections byte for byte against the independent encoder in writers/.
TEST(BtConversion, SectionBytesMatchAnIndependentEncoding) {
  using writers::CtxValue;
  DownloadContext ctx(u"d", u"c", u"t");
  // The layout names its files itself: the expected bytes hold "f0" for the first, while the
  // second is renamed below to show that the name is taken from the entry.
  ctx.Torrent = Layout({9000, 5000}, 4096, 4);
  ctx.Torrent.InfoHash = std::string("\xAB\x01", 2);
  ctx.Torrent.Files[1].FileName = "b.bin";
  // Set by hand because MarkCompletedFiles is not run here; the section takes its done files from
  // the context.
  ctx.CompletedFiles = {0};
  BtTaskRecord rec;
  rec.HeaderWord = 0x80000001u;  // zero-extended, not sign-extended
  rec.TotalSize = 14000;
  rec.VerifiedRanges = Added({{0, 8192}});
  rec.UnverifiedRanges = Added({{8192, 4096}});
  rec.SourceRanges["k"] = Added({{1, 2}});
  rec.FileBlockHashes[{1, 5}] = writers::SeedHash(1);
  const auto h = writers::SeedHash(1);
  const std::string hash(h.begin(), h.end());

  SectionBuffer s1, s2;
  ASSERT_TRUE(BuildBtSection(ctx, s1, rec));
  ASSERT_TRUE(BuildBtCommonSection(ctx, s2, rec));

  auto range = [](int64_t o, int64_t l) {
    return CtxValue::List({CtxValue::Int(o), CtxValue::Int(l)});
  };
  // The order of the values is the format: index, length, header word, bytes received, hash, an
  // empty string and the list of extras.
  auto state = [&](int64_t index, int64_t length, int64_t received, std::vector<CtxValue> extras) {
    return CtxValue::List({CtxValue::Int(index), CtxValue::Int(length), CtxValue::Int(0x80000001),
                           CtxValue::Int(received), CtxValue::Str(""), CtxValue::Str(""),
                           CtxValue::List(std::move(extras))});
  };
  // Values are numbered by their position: info hash, done pieces, done files, file states. (0,
  // 8192) completes pieces 0 and 1, and file 0 receives 8192 + 808 bytes.
  const std::string expected1 =
      writers::CtxSection::Numbered(
          {CtxValue::Str("AB01"), CtxValue::List({CtxValue::Int(0), CtxValue::Int(1)}),
           CtxValue::List({CtxValue::Int(0)}),
           CtxValue::List(
               {state(0, 9000, 8192 + 808, {}),
                state(1, 5000, 3288, {CtxValue::List({CtxValue::Int(5), CtxValue::Str(hash)})})})})
          .Encode();
  // Positions are the property numbers used elsewhere in these tests. The received and downloaded
  // totals both add the two lists to 12288, while the verified total is list A's 8192.
  const std::string expected2 =
      writers::CtxSection::Numbered(
          {CtxValue::Int(3), CtxValue::Int(14000),
           CtxValue::List({CtxValue::List({CtxValue::Str("f0"), CtxValue::Int(9000)}),
                           CtxValue::List({CtxValue::Str("b.bin"), CtxValue::Int(5000)})}),
           CtxValue::Int(0x80000001), CtxValue::Int(8192 + 4096),
           CtxValue::List({range(0, 8192), range(8192, 4096)}), CtxValue::Int(8192 + 4096),
           CtxValue::Int(8192), CtxValue::Int(0),
           CtxValue::List({CtxValue::List({CtxValue::Str("k"), CtxValue::List({range(1, 2)})})})})
          .Encode();
  // Compared as strings built from the full byte range, so zero bytes inside a section do not cut
  // the comparison short.
  EXPECT_EQ(std::string(s1.bytes.begin(), s1.bytes.end()), expected1);
  EXPECT_EQ(std::string(s2.bytes.begin(), s2.bytes.end()), expected2);
}

}  // namespace
}  // namespace qv::test
