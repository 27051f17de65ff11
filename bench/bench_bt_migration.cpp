// BitTorrent migration costs.
//
// bt_migration_vs_floor: one whole migration call (ImportJob::Run: discovery, the
// .bt.cfg with 10,000 ranges, the conversion, the moves of the temporary files, the
// context file) on a torrent of about 30 MiB with 150,000 files, against one plain read
// + parse + SHA-1 of the info dictionary of that same torrent. The torrent is read by
// several steps of the call, so the ratio shows how much more than one reading the call
// costs.
//
// bt_migration_vs_io_floor: the same call against the file operations it cannot avoid,
// done directly: read the torrent and SHA-1 its info bytes (our own SHA-1, as the call
// uses), read the .bt.cfg, rename the 64 temporary files and flush their folder, write
// and flush a file as large as the context file, rename it into place and flush its
// folder, delete the .bt.cfg.
//
// bt_migration_peak_memory_vs_context_size: the peak of the bytes the call allocates
// (above what was live before it) over the size of the context file it writes.
//
// bt_migration_sparse_vs_io_floor: the huge call when the download has started one file
// only (a user who selected a few files of a big collection), against the same I/O floor
// with its one rename.
//
// bt_find_among_1000_vs_read_floor: the same kind of call with a small torrent, when the
// task's folder and its parent also hold 1,000 unrelated torrents of about 1 MiB each,
// against one plain read of those 1,000 files and of the right torrent: what finding the
// right one among them cannot avoid.
//
// bt_undeclared_names_vs_declared: one call on a torrent of 20,000 files whose names are
// GBK without an encoding key (every name is detected), against the same torrent
// declaring its encoding GBK (every name is converted without detection).
//
// Each timed call starts from the same legacy state: the files it moved are put back,
// the configuration rewritten and the context file removed, outside the timing. Files
// stay in the page cache (warm cache); the flushes reach the disk. Ratios are of medians
// over repetitions.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "api/import_job.h"
#include "context/context_file.h"
#include "counting_allocator.h"
#include "crypto/sha1.h"
#include "io_floor.h"
#include "median_ratio.h"
#include "support/name_corpus.h"
#include "torrent/torrent_file.h"
#include "writers/bt_config_writer.h"
#include "writers/torrent_writer.h"

#ifdef QV_HAVE_LIBTORRENT
#include <libtorrent/bdecode.hpp>
#endif

namespace {

namespace fs = std::filesystem;
using qv::writers::BValue;

using qv::test::U16;

void Write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Built {
  std::string bytes;
  std::vector<std::vector<std::string>> paths;
  std::vector<int64_t> lengths;
  int64_t pieceLength = 0;
  int64_t total = 0;
};

// The path of file i of a torrent of fileCount files; empty for the default layout.
using PathOf = std::function<std::vector<std::string>(size_t i)>;

// A multi-file torrent of fileCount files in nested folders, padded with piece hashes
// to about targetBytes; encoding, when set, is declared in the root dictionary.
Built MakeTorrent(const std::string& name, size_t fileCount, size_t targetBytes, uint32_t seed,
                  const PathOf& pathOf = nullptr, const std::string& encoding = {}) {
  Built b;
  std::mt19937 rng(seed);
  b.pieceLength = 1 << 18;
  BValue files = BValue::List();
  size_t listBytes = 0;
  for (size_t i = 0; i < fileCount; ++i) {
    // Deep folders for a big collection; a small album keeps one folder level, so that
    // its torrent sits in the parent of each track's folder.
    std::vector<std::string> path;
    if (pathOf) {
      path = pathOf(i);
    } else if (fileCount > 1000) {
      path = {"disc" + std::to_string(i / 5000), "part" + std::to_string((i / 100) % 50)};
    } else {
      path = {"cd" + std::to_string(i / 6)};
    }
    path.push_back("track-" + std::to_string(i) + ".flac");
    const int64_t len = 1000 + static_cast<int64_t>(rng() % 4000000);
    b.total += len;
    BValue p = BValue::List();
    for (const std::string& c : path) {
      p.Append(BValue::Str(c));
      listBytes += c.size() + 4;
    }
    listBytes += 30;
    files.Append(BValue::Dict({{"length", BValue::Int(len)}, {"path", std::move(p)}}));
    b.paths.push_back(path);
    b.lengths.push_back(len);
  }
  if (fileCount == 1) {
    files = BValue::List();
  }
  size_t hashBytes = targetBytes > listBytes + 4096 ? targetBytes - listBytes - 4096 : 20;
  const int64_t pieces = std::max<int64_t>(1, static_cast<int64_t>(hashBytes / 20));
  std::string pieceHashes(static_cast<size_t>(pieces) * 20, '\0');
  std::mt19937_64 fill(seed);
  for (size_t i = 0; i + 8 <= pieceHashes.size(); i += 8) {
    const uint64_t v = fill();
    std::memcpy(&pieceHashes[i], &v, 8);
  }
  BValue info = BValue::Dict();
  if (fileCount == 1) {
    info.Add("length", BValue::Int(b.total));
  } else {
    info.Add("files", std::move(files));
  }
  info.Add("name", BValue::Str(name));
  info.Add("piece length", BValue::Int(b.pieceLength));
  info.Add("pieces", BValue::Str(std::move(pieceHashes)));
  BValue top = BValue::Dict({{"announce", BValue::Str("http://tracker.example.org:6969/announce")},
                             {"creation date", BValue::Int(1700000000)}});
  if (!encoding.empty()) top.Add("encoding", BValue::Str(encoding));
  top.Add("info", std::move(info));
  b.bytes = top.Encode();
  return b;
}

// One legacy BitTorrent download of a torrent, with temporary files for the first
// tempCount files (and for the task file), and a configuration with the given numbers
// of verified and unverified ranges spread over the content.
struct Download {
  fs::path torrentPath;
  fs::path configDir;
  fs::path taskPath;
  fs::path legacyConfig, contextFile;
  std::string cfgBytes;
  std::vector<std::pair<fs::path, fs::path>> temps;  // legacy, current
  // Where the info dictionary sits in the torrent's bytes, and as many bytes as the
  // context file the call writes: what the floor hashes and writes.
  size_t infoStart = 0, infoSize = 0;
  std::string contextSized;

  void Restore() const {
    for (const auto& [legacy, current] : temps) {
      if (fs::exists(current)) fs::rename(current, legacy);
    }
    fs::remove(contextFile);
    Write(legacyConfig, cfgBytes);
  }
  int Run() const {
    // As the exports run a job: inside the call's scope, which holds its text services.
    qv::platform::CallScope scope;
    qv::ImportJob job(U16(taskPath), U16(configDir));
    return job.Run();
  }
};

std::string InfoHex(const std::string& torrentBytes) {
  qv::TorrentFile t;
  qv::TorrentInfo info;
  if (!t.LoadFromBuffer(reinterpret_cast<const uint8_t*>(torrentBytes.data()),
                        torrentBytes.size()) ||
      !t.ReadAll(info)) {
    return {};
  }
  return qv::HexUpper(info.InfoHash);
}

Download LayDownload(const fs::path& root, const fs::path& torrentDir, const Built& t,
                     size_t tempCount, size_t verifiedCount, size_t unverifiedCount) {
  Download d;
  d.torrentPath = torrentDir / "the.torrent";
  d.configDir = root / "cfg";
  Write(d.torrentPath, t.bytes);
  const size_t n = t.paths.empty() ? 1 : t.paths.size();
  for (size_t i = 0; i < std::min(tempCount, n); ++i) {
    fs::path stem = torrentDir;
    if (t.paths.empty()) {
      stem /= "single.bin";
    } else {
      for (const std::string& c : t.paths[i]) stem /= c;
    }
    const fs::path legacy = stem.string() + ".bt.np";
    Write(legacy, std::string(4096, 'd'));
    d.temps.push_back({legacy, stem.string() + ".bt.qvnp"});
  }
  d.taskPath = d.temps.back().first;

  std::mt19937_64 rng(7);
  qv::writers::BtConfig cfg;
  cfg.totalSize = static_cast<uint64_t>(t.total);
  cfg.bitCount = 8;
  auto spread = [&](size_t count, uint64_t salt) {
    std::vector<qv::ByteRange> v;
    const uint64_t step = static_cast<uint64_t>(t.total) / (count + 1);
    for (size_t i = 0; i < count; ++i) {
      const uint64_t off = step * i + (salt * 4096) % (step / 2 + 1);
      v.push_back({off, std::max<uint64_t>(1, step / 3 + rng() % (step / 4 + 1))});
    }
    return v;
  };
  cfg.verifiedRanges = spread(verifiedCount, 1);
  cfg.unverifiedRanges = spread(unverifiedCount, 3);
  qv::writers::BtSource src;
  src.key = "198.51.100.7:51413";
  src.ranges = spread(200, 5);
  cfg.sources = {src};
  d.cfgBytes = qv::writers::WriteBtConfig(cfg);
  const std::string hex = InfoHex(t.bytes);
  d.legacyConfig = d.configDir / (hex + ".bt.cfg");
  d.contextFile = d.configDir / (hex + ".qvbt.cfg");
  d.Restore();
  return d;
}

size_t Floor(const fs::path& path) {
  const std::string bytes = Read(path);
  unsigned char digest[SHA_DIGEST_LENGTH];
#ifdef QV_HAVE_LIBTORRENT
  lt::error_code ec;
  int pos = 0;
  lt::bdecode_node root =
      lt::bdecode(lt::span<char const>(bytes.data(), static_cast<std::ptrdiff_t>(bytes.size())), ec,
                  &pos, 512, 1 << 26);
  if (ec) return 0;
  lt::span<char const> section = root.dict_find_dict("info").data_section();
  SHA1(reinterpret_cast<const unsigned char*>(section.data()), static_cast<size_t>(section.size()),
       digest);
  benchmark::DoNotOptimize(digest);
  return static_cast<size_t>(section.size());
#else
  qv::TorrentFile t;
  if (!t.LoadFromBuffer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) return 0;
  const std::string& info = t.InfoBytes();
  SHA1(reinterpret_cast<const unsigned char*>(info.data()), info.size(), digest);
  benchmark::DoNotOptimize(digest);
  return info.size();
#endif
}

bool IoFloor(const Download& d, std::vector<uint8_t>& buffer) {
  if (qv::test::FloorRead(d.torrentPath, buffer) < d.infoStart + d.infoSize) return false;
  const qv::Sha1::Digest digest = qv::Sha1::Of(buffer.data() + d.infoStart, d.infoSize);
  benchmark::DoNotOptimize(digest);
  if (qv::test::FloorRead(d.legacyConfig, buffer) == 0) return false;
  std::vector<fs::path> folders;
  for (const auto& [legacy, current] : d.temps) {
    if (!qv::platform::MoveReplacing(U16(legacy), U16(current))) return false;
    if (std::find(folders.begin(), folders.end(), current.parent_path()) == folders.end()) {
      folders.push_back(current.parent_path());
    }
  }
  for (const fs::path& f : folders) {
    if (!qv::platform::FlushFolder(U16(f))) return false;
  }
  return qv::test::FloorDurableWrite(d.contextFile, d.contextSized, true) &&
         qv::platform::RemoveFile(U16(d.legacyConfig));
}

// What the floor needs to know of a download: found once, outside the timing, from the
// torrent and from one untimed call.
bool Prepare(Download& d, const std::string& torrentBytes) {
  qv::TorrentFile t;
  if (!t.LoadFromBuffer(reinterpret_cast<const uint8_t*>(torrentBytes.data()),
                        torrentBytes.size())) {
    return false;
  }
  const std::string& info = t.InfoBytes();
  d.infoStart = torrentBytes.find(info);
  d.infoSize = info.size();
  d.Restore();
  if (d.Run() != qv::kOk || d.infoStart == std::string::npos) return false;
  d.contextSized.assign(fs::file_size(d.contextFile), 'c');
  return true;
}

void RegisterMigration(const std::string& name, const Download* d) {
  benchmark::RegisterBenchmark(
      name.c_str(),
      [d](benchmark::State& state) {
        for (auto _ : state) {
          state.PauseTiming();
          d->Restore();
          state.ResumeTiming();
          const int rc = d->Run();
          if (rc != 0) state.SkipWithError(("migration returned " + std::to_string(rc)).c_str());
        }
      })
      ->Unit(benchmark::kMillisecond)
      ->MinTime(1.0)
      ->Repetitions(5)
      ->ReportAggregatesOnly(true)
      ->UseRealTime();
}

// The I/O floor of a download's call, from the same legacy state as each timed call.
void RegisterIoFloor(const std::string& name, const Download* d) {
  benchmark::RegisterBenchmark(name.c_str(),
                               [d](benchmark::State& state) {
                                 std::vector<uint8_t> buffer;
                                 for (auto _ : state) {
                                   state.PauseTiming();
                                   d->Restore();
                                   state.ResumeTiming();
                                   if (!IoFloor(*d, buffer)) state.SkipWithError("floor failed");
                                 }
                               })
      ->Unit(benchmark::kMillisecond)
      ->MinTime(1.0)
      ->Repetitions(5)
      ->ReportAggregatesOnly(true)
      ->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const fs::path root =
      fs::temp_directory_path() / ("qv-bench-bt-" + std::to_string(std::random_device{}()));

  // The huge torrent, 10,000 ranges, 64 temporary files.
  const Built huge =
      MakeTorrent("huge collection", 150000, qv::kTorrentSizeLimit - (256 << 10), 12);
  std::printf("huge torrent: %zu bytes, %zu files\n", huge.bytes.size(), huge.paths.size());
  Download big =
      LayDownload(root / "big", root / "big" / "dl" / "collection", huge, 64, 6000, 4000);
  if (!Prepare(big, huge.bytes)) {
    std::printf("the huge migration failed\n");
    return 1;
  }
  std::printf("huge migration: context file %zu bytes\n", big.contextSized.size());

  // Peak memory of one call, after an untimed one has warmed the caches.
  {
    big.Restore();
    const int64_t peak = qv::test::PeakBytes([&] { return big.Run(); });
    std::printf("huge migration peak: %.1f MB above the baseline\n", peak / 1e6);
    std::printf("ratio bt_migration_peak_memory_vs_context_size: %.3f\n",
                static_cast<double>(peak) / static_cast<double>(big.contextSized.size()));
  }

  // Discovery: the right (small) torrent in the parent of the task's folder; 500
  // unrelated torrents of about 1 MiB in each of the two folders (the task's folder is
  // searched first, then the parent, in the order the system lists them).
  const Built small = MakeTorrent("album", 12, 64 << 10, 99);
  const fs::path crowd = root / "crowd" / "dl";
  const Download crowded = LayDownload(root / "crowd", crowd, small, 12, 300, 100);
  // What the read floor reads: every torrent the search may open, the right one last.
  std::vector<fs::path> crowdTorrents;
  for (int i = 0; i < 1000; ++i) {
    const Built decoy = MakeTorrent("unrelated-" + std::to_string(i), 1, 1 << 20, 1000 + i);
    const fs::path folder = i % 2 == 0 ? crowd : crowded.taskPath.parent_path();
    crowdTorrents.push_back(folder / ("unrelated-" + std::to_string(i) + ".torrent"));
    Write(crowdTorrents.back(), decoy.bytes);
  }
  crowdTorrents.push_back(crowded.torrentPath);

  // The huge torrent again, with one file started.
  Download sparse =
      LayDownload(root / "sparse", root / "sparse" / "dl" / "collection", huge, 1, 6000, 4000);
  if (!Prepare(sparse, huge.bytes)) {
    std::printf("the sparse migration failed\n");
    return 1;
  }

  // 20,000 GBK names in 200 folders. The task file is the one ASCII name, so that the
  // call finds it whatever the detector makes of the others; their temporary files are
  // absent, the same for both torrents.
  const qv::test::NameScript& gbk = qv::test::NameScripts()[0];
  const std::vector<qv::test::CorpusName> gbkFolders = qv::test::ShortNames(gbk, 3, 200);
  const std::vector<qv::test::CorpusName> gbkFiles = qv::test::ShortNames(gbk, 6, 20000);
  const PathOf gbkPath = [&](size_t i) -> std::vector<std::string> {
    if (i == 0) return {"readme", "index.txt"};
    return {gbkFolders[i / 100].bytes, gbkFiles[i].bytes + "-" + std::to_string(i)};
  };
  const Built undeclaredNames = MakeTorrent("names", 20000, 2 << 20, 31, gbkPath);
  const Built declaredNames = MakeTorrent("names", 20000, 2 << 20, 31, gbkPath, "GBK");
  const Download undeclared = LayDownload(root / "undeclared", root / "undeclared" / "dl",
                                          undeclaredNames, 1, 300, 100);
  const Download declared =
      LayDownload(root / "declared", root / "declared" / "dl", declaredNames, 1, 300, 100);
  for (const Download* d : {&undeclared, &declared}) {
    d->Restore();
    if (d->Run() != qv::kOk) {
      std::printf("the GBK names migration failed\n");
      return 1;
    }
  }

  // Where one call's time goes, stage by stage (one cold-start-free call, for reading
  // the ratio; not a benchmark of its own).
  {
    big.Restore();
    qv::ImportJob job(U16(big.taskPath), U16(big.configDir));
    auto t0 = std::chrono::steady_clock::now();
    const int locate = job.Locate();
    auto t1 = std::chrono::steady_clock::now();
    const int load = job.Load();
    auto t2 = std::chrono::steady_clock::now();
    const int commit = job.Commit();
    auto t3 = std::chrono::steady_clock::now();
    auto ms = [](auto a, auto b) {
      return std::chrono::duration<double, std::milli>(b - a).count();
    };
    std::printf(
        "huge migration stages: locate %.1f ms (%d), load %.1f ms (%d), commit %.1f ms (%d)\n",
        ms(t0, t1), locate, ms(t1, t2), load, ms(t2, t3), commit);
  }

  // The commit and the end of the call in parts: the moves, the context file, and the
  // release of the job, whose maps hold every converted value.
  {
    big.Restore();
    auto job = std::make_unique<qv::ImportJob>(U16(big.taskPath), U16(big.configDir));
    if (job->Locate() == qv::kOk && job->Load() == qv::kOk) {
      auto t0 = std::chrono::steady_clock::now();
      const bool moved = qv::MoveTempFiles(*job, job->context->GetTaskType());
      auto t1 = std::chrono::steady_clock::now();
      const bool written = qv::WriteContextFile(*job->context, job->taskFiles.NewConfigPath());
      auto t2 = std::chrono::steady_clock::now();
      job.reset();
      auto t3 = std::chrono::steady_clock::now();
      auto ms = [](auto a, auto b) {
        return std::chrono::duration<double, std::milli>(b - a).count();
      };
      std::printf(
          "huge commit parts: moves %.1f ms (%d), context file %.1f ms (%d), "
          "job release %.1f ms\n",
          ms(t0, t1), moved, ms(t1, t2), written, ms(t2, t3));
    }
  }

  RegisterMigration("bt_migration/huge", &big);
  const fs::path hugePath = big.torrentPath;
  benchmark::RegisterBenchmark("bt_migration/floor_read_parse_sha1",
                               [hugePath](benchmark::State& state) {
                                 for (auto _ : state) benchmark::DoNotOptimize(Floor(hugePath));
                               })
      ->Unit(benchmark::kMillisecond)
      ->MinTime(1.0)
      ->Repetitions(5)
      ->ReportAggregatesOnly(true)
      ->UseRealTime();
  RegisterIoFloor("bt_migration/io_floor", &big);
  RegisterMigration("bt_migration/sparse", &sparse);
  RegisterIoFloor("bt_migration/sparse_io_floor", &sparse);
  RegisterMigration("bt_find/among_1000", &crowded);
  benchmark::RegisterBenchmark("bt_find/read_floor",
                               [&crowdTorrents](benchmark::State& state) {
                                 std::vector<uint8_t> buffer;
                                 for (auto _ : state) {
                                   for (const fs::path& p : crowdTorrents) {
                                     if (qv::test::FloorRead(p, buffer) == 0) {
                                       state.SkipWithError("floor failed");
                                     }
                                   }
                                 }
                               })
      ->Unit(benchmark::kMillisecond)
      ->MinTime(1.0)
      ->Repetitions(5)
      ->ReportAggregatesOnly(true)
      ->UseRealTime();
  RegisterMigration("bt_names/undeclared", &undeclared);
  RegisterMigration("bt_names/declared", &declared);

  qv::test::MedianCollector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  qv::test::PrintRatio(reporter, "bt_migration_vs_floor", "bt_migration/huge",
                       "bt_migration/floor_read_parse_sha1");
  qv::test::PrintRatio(reporter, "bt_migration_vs_io_floor", "bt_migration/huge",
                       "bt_migration/io_floor");
  qv::test::PrintRatio(reporter, "bt_migration_sparse_vs_io_floor", "bt_migration/sparse",
                       "bt_migration/sparse_io_floor");
  qv::test::PrintRatio(reporter, "bt_find_among_1000_vs_read_floor", "bt_find/among_1000",
                       "bt_find/read_floor");
  qv::test::PrintRatio(reporter, "bt_undeclared_names_vs_declared", "bt_names/undeclared",
                       "bt_names/declared");
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
