// The moves of a BitTorrent download's temporary files when whole folders of the torrent
// were never created: those folders are skipped after one look, and nothing else may
// change: files in folders that are there still move, however the entries interleave,
// and a look that fails must never make a present file count as missing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api/import_job.h"
#include "platform/platform.h"
#include "support/temp_dir.h"
#include "writers/torrent_writer.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using qv::ImportJob;

enum class Temp { kMissing, kLegacy, kMoved };

struct FileCase {
  std::vector<std::string> path;
  Temp temp;
};

// Entries of one folder apart from each other, a folder never created, one that is a
// plain file, nested folders, a file beside the torrent.
const std::vector<FileCase> kFiles = {
    {{"a", "1.bin"}, Temp::kMissing},
    {{"a", "2.bin"}, Temp::kLegacy},
    {{"gone", "3.bin"}, Temp::kMissing},
    {{"gone", "4.bin"}, Temp::kMissing},
    {{"a", "5.bin"}, Temp::kLegacy},
    {{"gone", "6.bin"}, Temp::kMissing},
    {{"b", "deep", "7.bin"}, Temp::kLegacy},
    {{"b", "8.bin"}, Temp::kMoved},
    {{"top.bin"}, Temp::kLegacy},
    {{"plain", "9.bin"}, Temp::kMissing},
    {{"gone", "deeper", "10.bin"}, Temp::kMissing},
    {{"a", "11.bin"}, Temp::kMissing},
    {{"a", "12.bin"}, Temp::kLegacy},
};

struct Layout {
  qv::test::TempDir dir;
  fs::path movie = dir / "dl" / "pack";
  fs::path torrent = movie / "pack.torrent";

  explicit Layout(const std::vector<FileCase>& files) {
    qv::writers::TorrentRecipe desc;
    desc.name = "pack";
    for (const FileCase& f : files) desc.files.push_back({f.path, 1000, {}, {}});
    WriteFile(torrent, qv::writers::BuildTorrent(desc).bytes);
    WriteFile(movie / "plain", std::string("a file where a folder was expected"));
    for (const FileCase& f : files) {
      if (f.temp == Temp::kLegacy) WriteFile(Legacy(f), "legacy " + Stem(f).string());
      if (f.temp == Temp::kMoved) WriteFile(Current(f), "moved " + Stem(f).string());
    }
  }
  fs::path Stem(const FileCase& f) const {
    fs::path p = movie;
    for (const std::string& c : f.path) p /= c;
    return p;
  }
  fs::path Legacy(const FileCase& f) const {
    return Stem(f).native() + fs::path(".bt.np").native();
  }
  fs::path Current(const FileCase& f) const {
    return Stem(f).native() + fs::path(".bt.qvnp").native();
  }
  ImportJob Job() const {
    ImportJob job(U16(Legacy(kFiles[1])), U16(dir / "cfg"));
    job.torrentPath = U16(torrent);
    return job;
  }

  // Every file that was there under its legacy name is under its new one with its
  // content; files moved before keep theirs; nothing appeared for a missing file.
  void ExpectAllMoved(const std::vector<FileCase>& files) const {
    for (const FileCase& f : files) {
      SCOPED_TRACE(Stem(f).string());
      EXPECT_FALSE(Exists(Legacy(f)));
      const std::string text = f.temp == Temp::kLegacy  ? "legacy "
                               : f.temp == Temp::kMoved ? "moved "
                                                        : "";
      if (text.empty()) {
        EXPECT_FALSE(Exists(Current(f)));
      } else {
        const std::string want = text + Stem(f).string();
        EXPECT_EQ(ReadFile(Current(f)), std::vector<uint8_t>(want.begin(), want.end()));
      }
    }
    EXPECT_FALSE(fs::exists(movie / "gone"));
    EXPECT_TRUE(fs::is_regular_file(movie / "plain"));
  }
};

TEST(BtTempMoves, FilesInPresentFoldersMoveWhateverTheOrder) {
  Layout l(kFiles);
  ImportJob job = l.Job();
  EXPECT_TRUE(qv::MoveBtTempFiles(job));
  l.ExpectAllMoved(kFiles);
}

// A folder whose first listed file is missing is still there for the files after it.
TEST(BtTempMoves, AMissingFileDoesNotMakeItsFolderMissing) {
  const std::vector<FileCase> files = {{{"f", "a.bin"}, Temp::kMissing},
                                       {{"f", "b.bin"}, Temp::kMissing},
                                       {{"f", "c.bin"}, Temp::kLegacy},
                                       {{"g", "d.bin"}, Temp::kMissing},
                                       {{"f", "e.bin"}, Temp::kLegacy}};
  Layout l(files);
  ImportJob job = l.Job();
  EXPECT_TRUE(qv::MoveBtTempFiles(job));
  l.ExpectAllMoved(files);
}

// Every file operation made to fail in turn: a call that succeeds has left nothing
// behind, and one that fails is completed by the next call.
TEST(BtTempMoves, AFailedLookNeverSkipsAPresentFile) {
  int failures = 0;
  for (uint64_t n = 1; n < 200; ++n) {
    SCOPED_TRACE(n);
    Layout l(kFiles);
    ImportJob job = l.Job();
    qv::platform::fault::FailAt(n);
    const bool ok = qv::MoveBtTempFiles(job);
    const bool reached = qv::platform::fault::Count() >= n;
    qv::platform::fault::Reset();
    if (!ok) {
      ++failures;
      EXPECT_TRUE(qv::MoveBtTempFiles(job));
    }
    l.ExpectAllMoved(kFiles);
    if (!reached) break;
  }
  EXPECT_GE(failures, 5);  // the torrent load and the moves of the five legacy files
}

// A folder that was never created costs a look, not an operation per file in it, and
// says the same of every folder below it: their entries cost no look of their own.
TEST(BtTempMoves, AMissingFolderIsLookedAtOnce) {
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> (*paths)();
    uint64_t maxOperations;
  };
  for (const Case& c : {
           Case{"files of one folder",
                [] {
                  std::vector<std::vector<std::string>> p;
                  for (int i = 0; i < 300; ++i) {
                    p.push_back({"never", "made", "f" + std::to_string(i) + ".bin"});
                  }
                  return p;
                },
                10},
           Case{"subfolders of one folder",
                [] {
                  std::vector<std::vector<std::string>> p;
                  for (int i = 0; i < 300; ++i) {
                    const std::string sub = "s" + std::to_string(i);
                    p.push_back({"never", sub, "deeper", "f.bin"});
                    p.push_back({"never", sub, "g.bin"});
                  }
                  return p;
                },
                12},
       }) {
    SCOPED_TRACE(c.what);
    std::vector<FileCase> files = {{{"here.bin"}, Temp::kLegacy}};
    for (std::vector<std::string>& path : c.paths()) files.push_back({path, Temp::kMissing});
    Layout l(files);
    ImportJob job = l.Job();
    qv::platform::fault::FailAt(100000);  // counts without failing
    EXPECT_TRUE(qv::MoveBtTempFiles(job));
    const uint64_t operations = qv::platform::fault::Count();
    qv::platform::fault::Reset();
    l.ExpectAllMoved(files);
    EXPECT_LT(operations, c.maxOperations);
  }
}

// The folders above a file's are looked at from the outside in, and each answer is the
// one the file's own look gets through them: a link to a folder leads to the file, which
// moves; a link to nothing and a plain file in a folder's place hold nothing; a folder
// found present above an absent one does not make the absent one present.
TEST(BtTempMoves, FoldersAboveAFileAnswerAsTheFilesOwnLook) {
  struct Case {
    const char* what;
    bool link;         // "outer" is a link to "real" (else a plain folder)
    bool linkTarget;   // the folder the link names exists
    bool innerExists;  // "outer/inner" exists
    bool moves;        // the legacy file under outer/inner/ exists and moves
  };
  for (const Case& c : {
           Case{"link to a folder", true, true, true, true},
           Case{"link to nothing", true, false, false, false},
           Case{"folder without the inner one", false, true, false, false},
           Case{"both folders", false, true, true, true},
       }) {
    SCOPED_TRACE(c.what);
    const std::vector<FileCase> files = {
        {{"top.bin"}, Temp::kLegacy},
        {{"outer", "inner", "x", "a.bin"}, Temp::kMissing},  // looked at first, and missing
        {{"outer", "inner", "b.bin"}, Temp::kMissing},
        {{"outer", "c.bin"}, Temp::kMissing},
    };
    Layout l(files);
    const fs::path real = l.movie / "real";
    if (c.link) {
      if (c.linkTarget) fs::create_directories(real);
      std::error_code ec;
      fs::create_directory_symlink(real, l.movie / "outer", ec);
      if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
    } else {
      fs::create_directories(l.movie / "outer");
    }
    const fs::path inner = l.movie / "outer" / "inner";
    if (c.innerExists) fs::create_directories(inner);
    if (c.moves) WriteFile(inner / "b.bin.bt.np", "legacy");
    ImportJob job = l.Job();
    EXPECT_TRUE(qv::MoveBtTempFiles(job));
    EXPECT_EQ(c.moves, Exists(inner / "b.bin.bt.qvnp"));
    EXPECT_FALSE(Exists(inner / "b.bin.bt.np"));
  }
}

}  // namespace

}  // namespace qv::test
