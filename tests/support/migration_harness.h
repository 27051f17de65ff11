// Harness for migration tests of every download kind: lay out legacy downloads in a
// folder, run the migration (in process through ImportJob, or through the exports),
// compare folder trees byte for byte, and run the crash-safety loop.
//
// How to use it for a new kind of download:
//
//   qv::test::MigrationScenario s;
//   s.name = "emule";
//   s.layout = [](const std::filesystem::path& root, qv::test::MigrationSetup& m) {
//     ... write root/"a.zip.emule.np" and root/"a.zip.emule.np.cfg" ...
//     m.tempPath = qv::test::U16(root / "a.zip.emule.np");
//     m.configDir = qv::test::U16(root / "cfg");          // BitTorrent: where .bt.cfg lives
//     m.currentTempPath = qv::test::U16(root / "a.zip.emule.qvnp");   // optional
//     m.downloads.push_back({root / "a.zip.emule.np.cfg", root / "a.zip.qvemule.cfg",
//                            {{root / "a.zip.emule.np", root / "a.zip.emule.qvnp"}}});
//   };
//   qv::test::ExpectCleanMigration(s);   // result 0, legacy files gone, context complete
//   qv::test::ExpectCrashSafe(s);        // the fault loop below
//
// HttpScenario below is a complete example. ExpectCleanMigration takes the way to call
// the library as an optional Runner, so the same scenario can go through the exports:
//   qv::test::ExpectCleanMigration(s, [](auto& temp, auto& dir) {
//     return qv::test::CallV2(temp, dir).code; });   // from support/shared_lib.h
//
// Everything the migration touches must lie under root: the trees compared are the whole
// of root. DownloadFiles names, for each download, its legacy configuration, the context
// file the migration writes and every temporary data file under its legacy and current
// name; the harness reads each data file's content right after the layout and checks
// that it is never lost (a data file that exists under neither name is not checked).
//
// The crash-safety loop, for n = 1, 2, ... until a run no longer reaches n file
// operations: lay out the scenario afresh, arm platform::fault::FailAt(n), run the
// migration, disarm; check that no download is left with neither its legacy
// configuration nor a complete context file (and no data file lost); run again without
// faults; check the same, that the result is 0 and that the tree equals the tree of a
// clean migration byte for byte. The fault seam lives in this process, so the loop runs
// ImportJob in process, never the shared library.
//
// Failures are reported as GoogleTest failures (non-fatal, with the scenario's name and
// n), so a helper may be called from any test body.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"
#include "writers/http_config_writer.h"

namespace qv::test {

// Empty when equal; otherwise one line per path that is missing, extra or different.
std::string DescribeTreeDifference(const Tree& expected, const Tree& actual);

struct DownloadFiles {
  std::filesystem::path legacyConfig;
  std::filesystem::path contextFile;
  // Legacy name, current name.
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> dataFiles;
};

struct MigrationSetup {
  std::u16string tempPath;
  std::u16string configDir;
  // When not empty: a call with this path after the migration must report 0 and change
  // nothing.
  std::u16string currentTempPath;
  std::vector<DownloadFiles> downloads;
};

struct MigrationScenario {
  std::string name;
  std::function<void(const std::filesystem::path& root, MigrationSetup& out)> layout;
};
// Parameterised tests print a scenario by its name.
inline void PrintTo(const MigrationScenario& s, std::ostream* os) {
  *os << s.name;
}

// One migration in process: ImportJob(tempPath, configDir).Run(). The ImportResult code.
int32_t RunImportJob(const std::u16string& tempPath, const std::u16string& configDir);

// A way to run one migration; returns the ImportResult code.
using Runner =
    std::function<int32_t(const std::u16string& tempPath, const std::u16string& configDir)>;

// A complete context file: decoded strictly by the independent decoder, sections 0 to 2
// present and, when OpenSSL is available, the stored digest equal to the MD5 of the body.
bool IsCompleteContextFile(const std::vector<uint8_t>& bytes, std::string* why = nullptr);

// The original bytes of every data file, in the order of MigrationSetup::downloads and
// their dataFiles; nullopt for a data file that existed under neither name.
using DataContents = std::vector<std::optional<std::vector<uint8_t>>>;
// Reads the data files as laid out: under the legacy name, or the current name when a
// scenario starts with the file already moved.
DataContents ReadDataContents(const MigrationSetup& setup);

// Empty when every download of the setup has its legacy configuration or a complete
// context file and every data file that existed exists under one of its names with its
// original content; otherwise what is wrong.
std::string DescribeLostDownloads(const MigrationSetup& setup, const DataContents& contents);

// Lays the scenario out under root and runs it once without faults. Expects result 0,
// every legacy configuration and legacy data file gone, every context file complete and
// every data file under its current name with its content, and (when currentTempPath is
// set) a second call with the current-form path giving 0 and leaving the tree unchanged.
// Returns the tree after the migration.
Tree ExpectCleanMigration(const MigrationScenario& scenario, const Runner& run = RunImportJob);

// The crash-safety loop described at the top. Returns the number of fault points
// exercised (the file operations of a clean run); maxPoints bounds the loop.
uint64_t ExpectCrashSafe(const MigrationScenario& scenario, uint64_t maxPoints = 5000);

// The on-disk states of one plain (HTTP/FTP or eMule) download during its commit, in
// order: legacy (temporary file and legacy configuration), moved (temporary file under
// its current name), written (complete context file as well), committed (legacy
// configuration deleted). Anything else, or a file in dir that is not one of the four,
// is invalid (and reported as a test failure where it is a stray or broken file).
enum class CommitState { kLegacy, kMoved, kWritten, kCommitted, kInvalid };
const char* Name(CommitState s);
struct PlainDownload {
  std::filesystem::path legacyTemp, currentTemp, legacyCfg, context;
  std::vector<uint8_t> data;  // the temporary file's content
};
CommitState ClassifyCommitState(const std::filesystem::path& dir, const PlainDownload& d);

// A legacy HTTP/FTP download written by WriteHttpSample: <fileName>.np (tempBytes bytes) and
// <fileName>.np.cfg from cfg, in the folder sub of the root (sub and fileName UTF-8, sub
// may be empty). With alreadyMoved the temporary file starts under its current name, as
// an earlier interrupted call left it.
MigrationScenario HttpScenario(std::string name, std::string sub, std::string fileName,
                               qv::writers::HttpConfig cfg, bool alreadyMoved = false,
                               uint64_t tempBytes = 20000);

// The BitTorrent download of writers::MakeBtSample (four temporary files, its
// configuration in its own folder), named "Bt" and called with the legacy path of
// temporary file passed.
MigrationScenario BtSampleScenario(size_t passed = 0);

}  // namespace qv::test
