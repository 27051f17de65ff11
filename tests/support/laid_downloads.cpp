/*
 * Writes one legacy eMule download to disk and records in the caller's setup the paths to call the
 * migration with and the files the download owns.
 */
#include "support/laid_downloads.h"

#include <gtest/gtest.h>

#include <array>

#include "support/temp_dir.h"

namespace qv::test {
namespace fs = std::filesystem;

void LayEmuleMovie(const fs::path& root, const fs::path& dir, const qv::writers::EmuleConfig& cfg,
                   MigrationSetup& m, uint8_t hashByte) {
  std::array<uint8_t, 16> hash{};
  hash.fill(hashByte);
  fs::create_directories(dir);
  EXPECT_TRUE(qv::writers::WriteEmuleTempFile(dir / "movie.avi.emule.np",
                                              qv::writers::EmuleSampleContent(cfg.fileSize),
                                              cfg.fileSize, hash));
  WriteFile(dir / "movie.avi.emule.np.cfg", qv::writers::WriteEmuleConfig(cfg));
  m.tempPath = U16(dir / "movie.avi.emule.np");
  m.configDir = U16(root / "cfg");
  m.currentTempPath = U16(dir / "movie.avi.emule.qvnp");
  // Appended, so several calls can collect downloads in one setup, whereas the three call paths
  // above keep the values of the last call only.
  m.downloads.push_back({dir / "movie.avi.emule.np.cfg",
                         dir / "movie.avi.qvemule.cfg",
                         {{dir / "movie.avi.emule.np", dir / "movie.avi.emule.qvnp"}}});
}

}  // namespace qv::test
