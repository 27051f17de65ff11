/*
 * Runs migrations over scenarios laid out in scratch folders and judges the result by what is left
 * on disk. A layout callback writes the files and fills a MigrationSetup; the data files are read
 * before the run, and afterwards the folder is checked against those bytes and, in the crash loop,
 * against the tree of an unfaulted run. The fault seam is state shared by the whole process, so it
 * is reset before a clean run and again after each armed one. Checks return text, empty for
 * success, which the callers turn into test failures.
 */
#include "support/migration_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>

#include "api/import_job.h"
#include "platform/platform.h"
#include "support/temp_dir.h"
#include "writers/bt_sample.h"
#include "writers/context_image.h"
#include "writers/http_sample.h"

#if defined(QV_HAVE_OPENSSL)
#include <openssl/evp.h>
#endif

namespace qv::test {
namespace fs = std::filesystem;

namespace {

// False for a missing path or a folder, with out left as it was; the error_code overload keeps a
// failed query from throwing.
bool ReadIfFile(const fs::path& p, std::vector<uint8_t>& out) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return false;
  out = ReadFile(p);
  return true;
}

// Describes every way the migration's result can differ from a clean one; empty when
// the run must count as complete.
std::string CheckCompleted(const MigrationSetup& setup, const DataContents& contents,
                           const std::vector<bool>& mustMove) {
  std::ostringstream why;
  // Runs on across all downloads, because contents and mustMove are flat lists in the order of the
  // downloads and their dataFiles.
  size_t k = 0;
  for (const DownloadFiles& d : setup.downloads) {
    if (Exists(d.legacyConfig))
      why << "legacy configuration still present: " << d.legacyConfig << "\n";
    std::vector<uint8_t> ctx;
    std::string bad;
    if (!ReadIfFile(d.contextFile, ctx)) {
      why << "no context file: " << d.contextFile << "\n";
    } else if (!IsCompleteContextFile(ctx, &bad)) {
      why << "context file incomplete (" << bad << "): " << d.contextFile << "\n";
    }
    for (const auto& [legacy, current] : d.dataFiles) {
      const bool moves = mustMove[k];
      const std::optional<std::vector<uint8_t>>& want = contents[k++];
      // Skipped only after k has advanced, so an absent data file does not shift the entries of
      // those after it.
      if (!want) continue;
      if (moves && Exists(legacy)) why << "legacy data file still present: " << legacy << "\n";
      std::vector<uint8_t> got;
      if (!ReadIfFile(current, got) || got != *want) {
        why << "data file missing or changed under its current name: " << current << "\n";
      }
    }
  }
  return why.str();
}

}  // namespace

std::string DescribeTreeDifference(const Tree& expected, const Tree& actual) {
  // Pointers into the two trees, which outlive this call, avoid copying file contents; the maps
  // give lookup by path and a report sorted by path.
  std::map<std::string, const std::vector<uint8_t>*> want, got;
  for (const auto& [p, b] : expected) want[p] = &b;
  for (const auto& [p, b] : actual) got[p] = &b;
  std::ostringstream out;
  for (const auto& [p, b] : want) {
    auto it = got.find(p);
    if (it == got.end()) {
      out << "missing: " << p << "\n";
    } else if (*it->second != *b) {
      out << "different: " << p << " (" << b->size() << " bytes expected, " << it->second->size()
          << " found)\n";
    }
  }
  for (const auto& [p, b] : got) {
    if (!want.count(p)) out << "extra: " << p << " (" << b->size() << " bytes)\n";
  }
  return out.str();
}

int32_t RunImportJob(const std::u16string& tempPath, const std::u16string& configDir) {
  qv::ImportJob job(tempPath, configDir);
  return job.Run();
}

bool IsCompleteContextFile(const std::vector<uint8_t>& bytes, std::string* why) {
  qv::writers::ContextImage image;
  std::string error;
  if (!qv::writers::DecodeContextImage(bytes, image, &error)) {
    if (why) *why = "undecodable: " + error;
    return false;
  }
  for (int s = 0; s < 3; ++s) {
    if (!image.sections[s]) {
      if (why) *why = "section " + std::to_string(s) + " absent";
      return false;
    }
  }
#if defined(QV_HAVE_OPENSSL)
  // The length is compared before memcmp, so the comparison stays within the stored digest. In a
  // build without OpenSSL, decoding and the three sections alone decide.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLength = 0;
  if (EVP_Digest(image.body.data(), image.body.size(), md, &mdLength, EVP_md5(), nullptr) != 1 ||
      mdLength != image.digest.size() || std::memcmp(md, image.digest.data(), mdLength) != 0) {
    if (why) *why = "digest does not match the body";
    return false;
  }
#endif
  return true;
}

DataContents ReadDataContents(const MigrationSetup& setup) {
  DataContents out;
  for (const DownloadFiles& d : setup.downloads) {
    for (const auto& files : d.dataFiles) {
      std::vector<uint8_t> bytes;
      // The legacy name is tried first: when both names exist, the legacy file's bytes count as
      // the original.
      if (ReadIfFile(files.first, bytes) || ReadIfFile(files.second, bytes)) {
        out.emplace_back(std::move(bytes));
      } else {
        // An absent file still takes a slot, since the checks find entries by position.
        out.emplace_back(std::nullopt);
      }
    }
  }
  return out;
}

std::string DescribeLostDownloads(const MigrationSetup& setup, const DataContents& contents) {
  std::ostringstream why;
  size_t k = 0;
  for (const DownloadFiles& d : setup.downloads) {
    std::vector<uint8_t> ctx;
    // A remaining legacy configuration is enough, whatever state the context file is in; the
    // context file must be complete only once that configuration is gone.
    if (!Exists(d.legacyConfig) &&
        !(ReadIfFile(d.contextFile, ctx) && IsCompleteContextFile(ctx))) {
      why << "neither legacy configuration nor complete context file: " << d.legacyConfig << " / "
          << d.contextFile << "\n";
    }
    for (const auto& [legacy, current] : d.dataFiles) {
      const std::optional<std::vector<uint8_t>>& want = contents[k++];
      if (!want) continue;
      std::vector<uint8_t> got;
      // Either name will do, since an interrupted run may have stopped before or after this file
      // was renamed.
      bool kept =
          (ReadIfFile(legacy, got) && got == *want) || (ReadIfFile(current, got) && got == *want);
      if (!kept) why << "data file lost: " << legacy << " / " << current << "\n";
    }
  }
  return why.str();
}

Tree ExpectCleanMigration(const MigrationScenario& scenario, const Runner& run) {
  SCOPED_TRACE("scenario " + scenario.name);
  TempDir dir;
  MigrationSetup setup;
  scenario.layout(dir.path(), setup);
  const DataContents contents = ReadDataContents(setup);
  // A data file already present under its current name stays where it is, and so does
  // its legacy namesake.
  std::vector<bool> mustMove;
  // Must be worked out before the run, which itself creates the current names.
  for (const DownloadFiles& d : setup.downloads) {
    for (const auto& [legacy, current] : d.dataFiles) mustMove.push_back(!Exists(current));
  }

  // Disarms any fault left by earlier code in this process, which would otherwise strike this run.
  qv::platform::fault::Reset();
  EXPECT_EQ(run(setup.tempPath, setup.configDir), 0);
  EXPECT_EQ(CheckCompleted(setup, contents, mustMove), "");
  Tree after = Snapshot(dir.path());

  if (!setup.currentTempPath.empty()) {
    EXPECT_EQ(run(setup.currentTempPath, setup.configDir), 0) << "current-form call";
    EXPECT_EQ(DescribeTreeDifference(after, Snapshot(dir.path())), "")
        << "the current-form call changed files";
  }
  return after;
}

uint64_t ExpectCrashSafe(const MigrationScenario& scenario, uint64_t maxPoints) {
  SCOPED_TRACE("crash safety of scenario " + scenario.name);
  Tree clean;
  {
    TempDir dir;
    MigrationSetup setup;
    scenario.layout(dir.path(), setup);
    qv::platform::fault::Reset();
    int32_t rc = RunImportJob(setup.tempPath, setup.configDir);
    EXPECT_EQ(rc, 0) << "clean migration";
    // Without a good clean tree there is nothing to compare the faulted runs with, so no point
    // counts as exercised.
    if (rc != 0) return 0;
    clean = Snapshot(dir.path());
  }

  // Each n gets a fresh folder, so one fault's leftovers cannot affect the next. The trees still
  // compare, because Snapshot names files relative to the folder.
  for (uint64_t n = 1; n <= maxPoints; ++n) {
    TempDir dir;
    MigrationSetup setup;
    scenario.layout(dir.path(), setup);
    const DataContents contents = ReadDataContents(setup);

    qv::platform::fault::FailAt(n);
    const int32_t faulted = RunImportJob(setup.tempPath, setup.configDir);
    // Tells whether the run got as far as the armed operation. If a run needs 7 operations, n = 8
    // gives a count of 7, so the loop ends and returns 7.
    const bool reached = qv::platform::fault::Count() >= n;
    qv::platform::fault::Reset();

    if (!reached) {
      // The run needs fewer than n file operations: every point has been exercised.
      EXPECT_EQ(faulted, 0) << "unfaulted run " << n;
      EXPECT_EQ(DescribeTreeDifference(clean, Snapshot(dir.path())), "") << "unfaulted run";
      return n - 1;
    }

    const std::string lost = DescribeLostDownloads(setup, contents);
    EXPECT_EQ(lost, "") << "after the fault at file operation " << n << " (result " << faulted
                        << "); tree against a clean migration:\n"
                        << DescribeTreeDifference(clean, Snapshot(dir.path()));

    if (DescribeTreeDifference(clean, Snapshot(dir.path())).empty()) {
      // The fault hit an operation whose failure changes nothing (for example a check
      // that is repeated later). The migration is complete, so it must say so, and a
      // call with the legacy path now finds no configuration.
      EXPECT_EQ(faulted, 0) << "complete migration reported as failed, fault at " << n;
      EXPECT_EQ(RunImportJob(setup.tempPath, setup.configDir), 1) << "fault at " << n;
    } else {
      // The seam is already disarmed, so this is a plain retry with the same legacy path, starting
      // from whatever the fault left behind.
      const int32_t again = RunImportJob(setup.tempPath, setup.configDir);
      EXPECT_EQ(again, 0) << "second run after the fault at file operation " << n
                          << " (first result " << faulted << ")";
      EXPECT_EQ(DescribeLostDownloads(setup, contents), "")
          << "after the second run, fault at " << n;
      EXPECT_EQ(DescribeTreeDifference(clean, Snapshot(dir.path())), "")
          << "final tree after the fault at file operation " << n << " (first result " << faulted
          << ", second " << again << ")";
    }
    // Stops at the first bad point instead of repeating its failure for later ones. HasFailure
    // covers the whole current test, so a failure from before this loop also ends it here.
    if (testing::Test::HasFailure()) return n;
  }
  ADD_FAILURE() << "more than " << maxPoints << " file operations in one migration";
  return maxPoints;
}

MigrationScenario HttpScenario(std::string name, std::string sub, std::string fileName,
                               qv::writers::HttpConfig cfg, bool alreadyMoved, uint64_t tempBytes) {
  MigrationScenario s;
  s.name = std::move(name);
  // Captures by copy, because the callback outlives this function's parameters and the crash loop
  // calls it once per run.
  s.layout = [=](const fs::path& root, MigrationSetup& m) {
    // Going through u8string makes the path read the bytes as UTF-8 on every platform, not in the
    // narrow code page.
    const fs::path dir =
        sub.empty() ? root : root / fs::path(std::u8string(sub.begin(), sub.end()));
    qv::writers::HttpSample sample;
    // A failed ASSERT leaves only this lambda; the caller carries on with a setup that names no
    // downloads.
    ASSERT_TRUE(qv::writers::WriteHttpSample(dir, fileName, cfg, sample, tempBytes));
    const std::u8string base(fileName.begin(), fileName.end());
    const fs::path current = dir / fs::path(base + u8".qvnp");
    // tempPath below keeps the legacy name even then, so the migration is called with a path that
    // no longer exists.
    if (alreadyMoved) fs::rename(sample.tempPath, current);
    m.tempPath = U16(sample.tempPath);
    m.currentTempPath = U16(current);
    m.downloads.push_back(
        {sample.cfgPath, dir / fs::path(base + u8".qvnp.cfg"), {{sample.tempPath, current}}});
  };
  return s;
}

const char* Name(CommitState s) {
  switch (s) {
    case CommitState::kLegacy:
      return "legacy";
    case CommitState::kMoved:
      return "moved";
    case CommitState::kWritten:
      return "written";
    case CommitState::kCommitted:
      return "committed";
    default:
      return "invalid";
  }
}

CommitState ClassifyCommitState(const std::filesystem::path& dir, const PlainDownload& d) {
  // Nothing but the download's own files may be in the folder.
  const std::filesystem::path own[] = {d.legacyTemp, d.currentTemp, d.legacyCfg, d.context};
  for (const auto& [path, bytes] : Snapshot(dir)) {
    bool known = false;
    for (const auto& p : own) {
      // Snapshot's keys are relative UTF-8 names, so the four paths are brought to that form.
      // lexically_relative works on the text alone, so files that do not exist are handled too.
      const std::u8string name = p.lexically_relative(dir).generic_u8string();
      known = known || path == std::string(name.begin(), name.end());
    }
    if (!known) {
      ADD_FAILURE() << "stray file " << path;
      return CommitState::kInvalid;
    }
  }
  const bool oldTemp = Exists(d.legacyTemp);
  const bool newTemp = Exists(d.currentTemp);
  // A rename leaves exactly one of the two names; both or neither fits no state.
  if (oldTemp == newTemp) return CommitState::kInvalid;
  if (ReadFile(oldTemp ? d.legacyTemp : d.currentTemp) != d.data) return CommitState::kInvalid;
  const bool cfg = Exists(d.legacyCfg);
  bool ctx = false;
  if (Exists(d.context)) {
    std::string why;
    ctx = IsCompleteContextFile(ReadFile(d.context), &why);
    if (!ctx) ADD_FAILURE() << "incomplete context file: " << why;
  }
  // The order is rename, write context, delete configuration. A context file beside the legacy
  // temporary file, or neither configuration nor complete context, therefore falls through to
  // invalid.
  if (oldTemp && cfg && !ctx) return CommitState::kLegacy;
  if (newTemp && cfg && !ctx) return CommitState::kMoved;
  if (newTemp && cfg && ctx) return CommitState::kWritten;
  if (newTemp && !cfg && ctx) return CommitState::kCommitted;
  return CommitState::kInvalid;
}

MigrationScenario BtSampleScenario(size_t passed) {
  MigrationScenario s;
  s.name = "Bt";
  s.layout = [passed](const std::filesystem::path& root, MigrationSetup& m) {
    writers::BtSample sample = writers::MakeBtSample(root);
    ASSERT_TRUE(writers::WriteBtSample(sample));
    const writers::BtDownloadLayout& l = sample.layout;
    // at() throws for an index beyond the sample's temporary files.
    m.tempPath = U16(l.temps.at(passed).Legacy());
    m.configDir = U16(l.configDir);
    m.currentTempPath = U16(l.temps.at(passed).Current());
    DownloadFiles d{l.LegacyConfig(), l.ContextFile(), {}};
    // Every temporary file is listed, not just the passed one, so the checks expect one call to
    // migrate them all.
    for (const auto& t : l.temps) d.dataFiles.push_back({t.Legacy(), t.Current()});
    m.downloads.push_back(d);
  };
  return s;
}

}  // namespace qv::test
