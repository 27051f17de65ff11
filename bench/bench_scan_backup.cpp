// scan_backup_vs_plain: the qvreimport tool's scan of 2,000 sample downloads (400 sets of
// the sample command) with --backup, against the same scan without it, each on a fresh
// tree. The tool is run as its users run it; each side is timed 3 times, alternating,
// and the medians are compared. The trees are written and flushed outside the timing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string Quote(const fs::path& p) {
  std::string q = "'";
  for (char c : p.string()) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

bool Run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Milliseconds of one scan of a fresh sample tree, or a negative value on failure.
double TimedScan(const std::string& tool, const fs::path& work, bool backup) {
  std::error_code ec;
  fs::remove_all(work, ec);
  if (!Run(Quote(tool) + " sample " + Quote(work) + " --copies 400") || !Run("sync")) return -1;
  std::string scan = Quote(tool) + " scan " + Quote(work / "downloads") + " --config-dir " +
                     Quote(work / "btconfig");
  if (backup) scan += " --backup " + Quote(work / "backup");
  auto start = std::chrono::steady_clock::now();
  bool ok = Run(scan);
  auto end = std::chrono::steady_clock::now();
  fs::remove_all(work, ec);
  return ok ? std::chrono::duration<double, std::milli>(end - start).count() : -1;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
#ifndef QV_TOOL
  std::printf("scan_backup_vs_plain: the qvreimport tool is not built\n");
  return 0;
#else
  const fs::path work =
      fs::temp_directory_path() / ("qvbench-scan-" + std::to_string(std::random_device{}()));
  std::vector<double> plain, backup;
  for (int rep = 0; rep < 3; ++rep) {
    // Alternating the order spreads any drift of the machine over both sides.
    for (bool withBackup : {rep % 2 == 1, rep % 2 == 0}) {
      double ms = TimedScan(QV_TOOL, work, withBackup);
      if (ms < 0) {
        std::printf("scan_backup_vs_plain: a scan failed\n");
        return 1;
      }
      (withBackup ? backup : plain).push_back(ms);
    }
  }
  const double p = Median(plain), b = Median(backup);
  std::printf(
      "scan of 2000 sample downloads: %.0f ms plain, %.0f ms with --backup (medians of 3)\n", p, b);
  std::printf("ratio scan_backup_vs_plain: %.3f\n", b / p);
  return 0;
#endif
}
