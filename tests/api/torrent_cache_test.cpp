// One BitTorrent migration call parses its torrent once: discovery keeps what it read,
// and the conversion and the moves take it instead of reading the file again. Nothing
// the call produces may differ from loading the torrent at every step.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "api/import_job.h"
#include "platform/platform.h"
#include "support/temp_dir.h"
#include "text/text.h"
#include "torrent/torrent_file.h"
#include "writers/bt_sample.h"
#include "writers/torrent_writer.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using qv::ImportJob;
using qv::writers::BtSample;
using State = qv::writers::BtDownloadLayout::TempState;

const std::vector<State> kMixed = {State::kLegacy, State::kMoved, State::kLegacy, State::kMissing};

BtSample Lay(const fs::path& root) {
  BtSample s = qv::writers::MakeBtSample(root, kMixed);
  EXPECT_TRUE(qv::writers::WriteBtSample(s));
  return s;
}

// The migration of the sample at root, with the torrent taken from discovery (cached) or
// loaded again by every step (the cache dropped after discovery). Returns the final tree.
std::vector<std::pair<std::string, std::vector<uint8_t>>> Migrate(const fs::path& root,
                                                                  bool cached) {
  BtSample s = Lay(root);
  ImportJob job(U16(s.layout.temps[2].Legacy()), U16(s.layout.configDir));
  EXPECT_EQ(job.Locate(), qv::kOk);
  EXPECT_EQ(job.torrentPath, U16(s.layout.torrentPath));
  const fs::path aside = root / "torrent-aside";
  if (cached) {
    // With the file gone, only what discovery read can serve the later steps.
    fs::rename(s.layout.torrentPath, aside);
  } else {
    job.parsedTorrent.reset();
  }
  EXPECT_EQ(job.Load(), qv::kOk);
  EXPECT_EQ(job.Commit(), qv::kOk);
  if (cached) fs::rename(aside, s.layout.torrentPath);
  return qv::test::Snapshot(root);
}

TEST(TorrentCache, TheCachedCallLeavesTheSameTreeAsLoadingAtEveryStep) {
  qv::test::TempDir dir;
  const fs::path root = dir / "s";
  const auto loaded = Migrate(root, false);
  fs::remove_all(root);
  const auto cached = Migrate(root, true);
  ASSERT_FALSE(loaded.empty());
  EXPECT_EQ(cached, loaded);
  // The moves happened: every temporary file that was there is under its new name.
  size_t current = 0;
  for (const auto& [path, bytes] : cached) {
    EXPECT_EQ(path.find(".bt.np"), std::string::npos) << path;
    if (path.find(".bt.qvnp") != std::string::npos) ++current;
  }
  EXPECT_EQ(current, 3u);
}

// With and without the piece hashes' bytes: a migration keeps only their count, a check
// of the data asks for the bytes.
TEST(TorrentCache, DiscoveryKeepsWhatAFreshReadGives) {
  for (const bool keepPieceHashes : {false, true}) {
    SCOPED_TRACE(keepPieceHashes);
    qv::test::TempDir dir;
    BtSample s = Lay(dir.path());
    ImportJob job(U16(s.layout.temps[1].Legacy()), U16(s.layout.configDir));
    job.keepPieceHashes = keepPieceHashes;
    ASSERT_EQ(job.Locate(), qv::kOk);
    ASSERT_TRUE(job.parsedTorrent);
    EXPECT_EQ(job.parsedTorrent->path, job.torrentPath);

    qv::TorrentFile fresh;
    qv::TorrentInfo info;
    ASSERT_TRUE(fresh.Load(job.torrentPath));
    ASSERT_TRUE(fresh.ReadAll(info));
    qv::TorrentFileList files;
    fresh.ReadFiles(files);
    const qv::TorrentInfo& kept = job.parsedTorrent->info;
    EXPECT_EQ(kept.InfoHash, info.InfoHash);
    EXPECT_EQ(qv::HexUpper(kept.InfoHash), s.layout.infoHashHex);
    ASSERT_GT(info.Pieces.Count(), 0u);
    EXPECT_EQ(kept.Pieces.Count(), info.Pieces.Count());
    if (keepPieceHashes) {
      EXPECT_EQ(kept.Pieces, info.Pieces);
    } else {
      EXPECT_TRUE(kept.Pieces.view().empty());
    }
    EXPECT_EQ(kept.PieceLength, info.PieceLength);
    EXPECT_EQ(kept.TotalLength, info.TotalLength);
    ASSERT_EQ(kept.Files.size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      EXPECT_EQ(kept.Files[i].Index, files[i].Index);
      EXPECT_EQ(kept.Files[i].DirPath, files[i].DirPath);
      EXPECT_EQ(kept.Files[i].FileName, files[i].FileName);
      EXPECT_EQ(kept.Files[i].Offset, files[i].Offset);
      EXPECT_EQ(kept.Files[i].Length, files[i].Length);
    }

    // The context the job creates carries it to the conversion.
    ASSERT_EQ(job.Load(), qv::kOk);
    EXPECT_EQ(job.context->ParsedTorrentCache, job.parsedTorrent);
    EXPECT_EQ(job.context->Torrent.InfoHash, info.InfoHash);
    EXPECT_EQ(job.context->Torrent.Pieces.Count(), info.Pieces.Count());
  }
}

// A torrent read for another path is never taken for this one: the step loads its own.
TEST(TorrentCache, ATorrentReadForAnotherPathIsNotUsed) {
  qv::test::TempDir dir;
  BtSample s = Lay(dir / "a");
  ImportJob job(U16(s.layout.temps[0].Legacy()), U16(s.layout.configDir));
  ASSERT_EQ(job.Locate(), qv::kOk);

  // A second torrent with its own temporary file, in a folder of its own.
  qv::writers::TorrentRecipe desc;
  desc.name = "other";
  desc.files = {{{"solo.bin"}, 5000, {}, {}}};
  const fs::path otherDir = dir / "b";
  const fs::path other = otherDir / "other.torrent";
  qv::test::WriteFile(other, qv::writers::BuildTorrent(desc).bytes);
  qv::test::WriteFile(otherDir / "solo.bin.bt.np", std::string("solo"));

  // The moves follow the job's torrent path, not what discovery kept.
  job.torrentPath = U16(other);
  EXPECT_TRUE(qv::MoveBtTempFiles(job));
  EXPECT_TRUE(qv::test::Exists(otherDir / "solo.bin.bt.qvnp"));
  EXPECT_TRUE(qv::test::Exists(s.layout.temps[0].Legacy()));

  // The conversion follows the context's torrent path likewise.
  qv::DownloadContext ctx(U16(s.layout.temps[0].Legacy()), U16(s.layout.LegacyConfig()),
                          U16(other));
  ctx.ParsedTorrentCache = job.parsedTorrent;
  const std::string& cfg = s.layout.cfgBytes;
  ASSERT_TRUE(qv::ImportBtTask(ctx, reinterpret_cast<const uint8_t*>(cfg.data()),
                               static_cast<uint32_t>(cfg.size())));
  ASSERT_EQ(ctx.Torrent.Files.size(), 1u);
  EXPECT_EQ(ctx.Torrent.Files[0].FileName, "solo.bin");
  EXPECT_NE(ctx.Torrent.InfoHash, job.parsedTorrent->info.InfoHash);
}

// A second Locate that finds nothing drops what the first one read, so the later steps
// fail as they would without it.
TEST(TorrentCache, ALocateThatFindsNothingDropsTheCache) {
  qv::test::TempDir dir;
  BtSample s = Lay(dir.path());
  ImportJob job(U16(s.layout.temps[0].Legacy()), U16(s.layout.configDir));
  ASSERT_EQ(job.Locate(), qv::kOk);
  ASSERT_TRUE(job.parsedTorrent);
  fs::remove(s.layout.torrentPath);
  EXPECT_EQ(job.Locate(), qv::kTorrentNotFound);
  EXPECT_FALSE(job.parsedTorrent);
  EXPECT_FALSE(qv::MoveBtTempFiles(job));
  EXPECT_TRUE(qv::test::Exists(s.layout.temps[0].Legacy()));
}

// Discovery compares an entry's bytes with the task name's UTF-8 form instead of
// converting every entry; on names with and without a UTF-8 form, against entries of
// well-formed and ill-formed bytes, the answer must be that of converting each entry.
TEST(TorrentCache, NameMatchingAgreesWithConvertingEveryEntry) {
  const std::u16string names[] = {u"a.bin",   u"caf\u00e9", u"\U0001F600x",
                                  u"x\xD800", u"\xDC00",    u"A.BIN"};
  const std::string pieces[] = {
      "a", ".bin",         "caf",          "\xC3\xA9", "\xC3", "\xF0\x9F\x98\x80",
      "x", "\xED\xA0\x80", "\xED\xB0\x80", "\xC0\xAF", "A",    ".BIN"};
  std::mt19937 rng(2024);
  qv::test::TempDir dir;
  int matches = 0, trials = 0;
  for (const std::u16string& name : names) {
    for (int round = 0; round < 40; ++round, ++trials) {
      qv::writers::TorrentRecipe desc;
      desc.name = "t";
      desc.encoding = "UTF-8";
      std::vector<std::string> entries;
      const int count = 1 + static_cast<int>(rng() % 4);
      for (int i = 0; i < count; ++i) {
        std::string e;
        const int parts = 1 + static_cast<int>(rng() % 3);
        for (int k = 0; k < parts; ++k) e += pieces[rng() % std::size(pieces)];
        entries.push_back(e);
      }
      // Now and then the name's own UTF-8 form, which for a lone surrogate is ill-formed.
      if (rng() % 3 == 0) entries[rng() % entries.size()] = qv::Utf16ToUtf8(name);
      for (size_t i = 0; i < entries.size(); ++i) {
        desc.files.push_back({{"d" + std::to_string(i), entries[i]}, 100, {}, {}});
      }
      const fs::path torrent = dir / ("t" + std::to_string(trials) + ".torrent");
      qv::test::WriteFile(torrent, qv::writers::BuildTorrent(desc).bytes);

      std::u16string task = U16(dir.path());
      task += qv::platform::kSeparator;
      task += name + u".bt.np";
      ImportJob job(task, U16(dir / "cfg"));
      ASSERT_EQ(job.taskFiles.TaskFileName(), name);

      // The literal rule, on what the reader gives for this torrent.
      qv::TorrentFile t;
      ASSERT_TRUE(t.Load(U16(torrent)));
      qv::TorrentFileList read;
      t.ReadFiles(read);
      bool expected = false;
      for (const qv::TorrentFileEntry& e : read) expected |= qv::Utf8ToUtf16(e.FileName) == name;

      std::u16string hash;
      EXPECT_EQ(qv::TorrentMatchesTask(job, U16(torrent), hash), expected)
          << qv::Utf16ToUtf8(name) << " round " << round;
      matches += expected;
    }
  }
  // Both answers came up often enough to mean something.
  EXPECT_GT(matches, 20);
  EXPECT_LT(matches, trials - 20);
}

}  // namespace

}  // namespace qv::test
