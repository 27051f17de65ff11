// scan_backup_vs_plain: the qvreimport tool's scan of 2,000 sample downloads (400 sets of
// the sample command) with --backup, against the same scan without it, each on a fresh
// tree. The tool is run as its users run it; each side is timed 3 times, alternating,
// and the medians are compared. The trees are written and flushed outside the timing.
//
// scan_backup_vs_plain_bt: the same comparison on the BitTorrent downloads of the sample
// alone (400: the other downloads are removed before the timing), where a backup's plan
// reads the .torrent that the call then uses.
//
// scan_2000_vs_io_floor: `scan --jobs 4` over the same 2,000 downloads (the tool's
// process start included) against the I/O floor of each of them, run in this process
// on 4 threads taking downloads in turn: read each legacy configuration and delete it,
// rename each temporary file and flush its folder, read each .torrent and SHA-1 it whole,
// write and flush a file as large as each context file, rename it into place and flush
// its folder. What the floor does is learned from one untimed scan: the files it removed,
// the ones it made, and their sizes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "crypto/sha1.h"
#include "io_floor.h"
#include "tool_timing.h"

namespace {

namespace fs = std::filesystem;

using qv::test::AlternatingMedians;
using qv::test::Quote;

bool Run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Leaves only the BitTorrent downloads of a sample tree: the other downloads are the
// files of each set's own folder.
bool KeepBitTorrentOnly(const fs::path& work) {
  std::error_code ec;
  for (const auto& set : fs::directory_iterator(work / "downloads", ec)) {
    for (const auto& e : fs::directory_iterator(set.path(), ec)) {
      if (e.is_regular_file() && !fs::remove(e.path(), ec)) return false;
    }
  }
  return !ec;
}

// Milliseconds of one scan of a fresh sample tree, or a negative value on failure.
double TimedScan(const std::string& tool, const fs::path& work, bool backup,
                 bool btOnly = false) {
  std::error_code ec;
  fs::remove_all(work, ec);
  if (!Run(Quote(tool) + " sample " + Quote(work) + " --copies 400") ||
      (btOnly && !KeepBitTorrentOnly(work)) || !Run("sync")) {
    return -1;
  }
  std::string scan = Quote(tool) + " scan " + Quote(work / "downloads") + " --config-dir " +
                     Quote(work / "btconfig");
  if (backup) scan += " --backup " + Quote(work / "backup");
  auto start = std::chrono::steady_clock::now();
  bool ok = Run(scan);
  auto end = std::chrono::steady_clock::now();
  fs::remove_all(work, ec);
  return ok ? std::chrono::duration<double, std::milli>(end - start).count() : -1;
}

constexpr unsigned kJobs = 4;

bool EndsWith(const std::string& s, const char* suffix) {
  const std::string t(suffix);
  return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

// Every regular file under root, by path relative to it, with its size.
std::map<std::string, uint64_t> Files(const fs::path& root) {
  std::map<std::string, uint64_t> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = e.file_size();
  }
  return out;
}

// The floor of one download (or of one configuration in the BitTorrent folder), paths
// relative to the tree.
struct FloorUnit {
  std::vector<std::string> reads, hashes, removes;
  std::vector<std::pair<std::string, std::string>> renames;
  std::vector<std::pair<std::string, uint64_t>> writes;
};

// A set of the sample command is one folder of downloads; a BitTorrent configuration and
// its context file share the info-hash before the first dot.
std::string UnitOf(const std::string& rel) {
  const fs::path p(rel);
  auto it = p.begin();
  std::string key = it->string();
  if (++it == p.end()) return key;
  const std::string second = it->string();
  return key + "/" + (key == "btconfig" ? second.substr(0, second.find('.')) : second);
}

std::vector<FloorUnit> PlanFloor(const std::map<std::string, uint64_t>& before,
                                 const std::map<std::string, uint64_t>& after) {
  std::map<std::string, FloorUnit> units;
  std::vector<std::string> made;
  for (const auto& [rel, size] : after) {
    if (!before.count(rel)) made.push_back(rel);
  }
  for (const auto& [rel, size] : before) {
    FloorUnit& u = units[UnitOf(rel)];
    if (EndsWith(rel, ".torrent")) u.hashes.push_back(rel);
    if (after.count(rel)) continue;
    if (EndsWith(rel, ".cfg")) {
      u.reads.push_back(rel);
      u.removes.push_back(rel);
      continue;
    }
    // A temporary file keeps its folder and its size under its new name.
    const std::string folder = fs::path(rel).parent_path().string();
    for (std::string& m : made) {
      if (!m.empty() && !EndsWith(m, ".cfg") && fs::path(m).parent_path().string() == folder &&
          after.at(m) == size) {
        u.renames.push_back({rel, m});
        m.clear();
        break;
      }
    }
  }
  for (const std::string& m : made) {
    if (EndsWith(m, ".cfg")) units[UnitOf(m)].writes.push_back({m, after.at(m)});
  }
  std::vector<FloorUnit> out;
  for (auto& [key, u] : units) out.push_back(std::move(u));
  return out;
}

bool RunUnit(const fs::path& root, const FloorUnit& u, std::vector<uint8_t>& buffer) {
  for (const std::string& r : u.reads) {
    if (qv::test::FloorRead(root / r, buffer) == 0) return false;
  }
  for (const std::string& h : u.hashes) {
    if (qv::test::FloorRead(root / h, buffer) == 0) return false;
    const qv::Sha1::Digest d = qv::Sha1::Of(buffer.data(), buffer.size());
    if (d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 0) buffer.push_back(0);  // kept
  }
  std::vector<fs::path> folders;
  for (const auto& [from, to] : u.renames) {
    if (!qv::platform::MoveReplacing(qv::test::U16(root / from), qv::test::U16(root / to))) {
      return false;
    }
    const fs::path f = (root / to).parent_path();
    if (std::find(folders.begin(), folders.end(), f) == folders.end()) folders.push_back(f);
  }
  for (const fs::path& f : folders) {
    if (!qv::platform::FlushFolder(qv::test::U16(f))) return false;
  }
  for (const auto& [rel, size] : u.writes) {
    if (!qv::test::FloorDurableWrite(root / rel, std::string(size, 'c'), true)) return false;
  }
  for (const std::string& r : u.removes) {
    if (!qv::platform::RemoveFile(qv::test::U16(root / r))) return false;
  }
  return true;
}

bool MakeTree(const std::string& tool, const fs::path& work) {
  std::error_code ec;
  fs::remove_all(work, ec);
  return Run(Quote(tool) + " sample " + Quote(work) + " --copies 400") && Run("sync");
}

std::string ScanCommand(const std::string& tool, const fs::path& work) {
  return Quote(tool) + " scan " + Quote(work / "downloads") + " --config-dir " +
         Quote(work / "btconfig") + " --jobs " + std::to_string(kJobs);
}

// Milliseconds of the floor on a fresh tree, or a negative value on failure.
double TimedFloor(const std::string& tool, const fs::path& work,
                  const std::vector<FloorUnit>& plan) {
  if (!MakeTree(tool, work)) return -1;
  std::atomic<size_t> next{0};
  std::atomic<bool> ok{true};
  auto worker = [&] {
    std::vector<uint8_t> buffer;
    for (size_t i; (i = next.fetch_add(1)) < plan.size();) {
      if (!RunUnit(work, plan[i], buffer)) ok = false;
    }
  };
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (unsigned t = 1; t < kJobs; ++t) threads.emplace_back(worker);
  worker();
  for (std::thread& t : threads) t.join();
  auto end = std::chrono::steady_clock::now();
  std::error_code ec;
  fs::remove_all(work, ec);
  return ok ? std::chrono::duration<double, std::milli>(end - start).count() : -1;
}

// Milliseconds of one parallel scan of a fresh tree, or a negative value on failure.
double TimedParallelScan(const std::string& tool, const fs::path& work) {
  if (!MakeTree(tool, work)) return -1;
  auto start = std::chrono::steady_clock::now();
  bool ok = Run(ScanCommand(tool, work));
  auto end = std::chrono::steady_clock::now();
  std::error_code ec;
  fs::remove_all(work, ec);
  return ok ? std::chrono::duration<double, std::milli>(end - start).count() : -1;
}

// What the floor does, from one untimed scan.
std::vector<FloorUnit> LearnFloor(const std::string& tool, const fs::path& work) {
  if (!MakeTree(tool, work)) return {};
  const auto before = Files(work);
  if (!Run(ScanCommand(tool, work))) return {};
  const auto after = Files(work);
  std::error_code ec;
  fs::remove_all(work, ec);
  return PlanFloor(before, after);
}

}  // namespace

int main() {
#ifndef QV_TOOL
  std::printf("scan_backup_vs_plain: the qvreimport tool is not built\n");
  return 0;
#else
  const fs::path work =
      fs::temp_directory_path() / ("qvbench-scan-" + std::to_string(std::random_device{}()));
  double p = 0, b = 0;
  if (!AlternatingMedians([&](bool withBackup) { return TimedScan(QV_TOOL, work, withBackup); }, p,
                          b)) {
    std::printf("scan_backup_vs_plain: a scan failed\n");
    return 1;
  }
  std::printf(
      "scan of 2000 sample downloads: %.0f ms plain, %.0f ms with --backup (medians of 3)\n", p, b);
  std::printf("ratio scan_backup_vs_plain: %.3f\n", b / p);
  if (!AlternatingMedians(
          [&](bool withBackup) { return TimedScan(QV_TOOL, work, withBackup, true); }, p, b)) {
    std::printf("scan_backup_vs_plain_bt: a scan failed\n");
    return 1;
  }
  std::printf(
      "scan of the 400 BitTorrent sample downloads: %.0f ms plain, %.0f ms with --backup "
      "(medians of 3)\n",
      p, b);
  std::printf("ratio scan_backup_vs_plain_bt: %.3f\n", b / p);

  const std::vector<FloorUnit> plan = LearnFloor(QV_TOOL, work);
  size_t renames = 0, writes = 0;
  for (const FloorUnit& u : plan) {
    renames += u.renames.size();
    writes += u.writes.size();
  }
  std::printf("scan floor: %zu units, %zu renames, %zu context files\n", plan.size(), renames,
              writes);
  if (writes != 2000) {
    std::printf("scan_2000_vs_io_floor: the scan did not make 2000 context files\n");
    return 1;
  }
  double sc = 0, fl = 0;
  if (!AlternatingMedians(
          [&](bool floor) {
            return floor ? TimedFloor(QV_TOOL, work, plan) : TimedParallelScan(QV_TOOL, work);
          },
          sc, fl)) {
    std::printf("scan_2000_vs_io_floor: a run failed\n");
    return 1;
  }
  std::printf(
      "scan --jobs %u of 2000 sample downloads: %.0f ms, its floor %.0f ms (medians of 3)\n", kJobs,
      sc, fl);
  std::printf("ratio scan_2000_vs_io_floor: %.3f\n", sc / fl);
  return 0;
#endif
}
