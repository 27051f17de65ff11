// qvreimport verify on a migrated BitTorrent download of 2 GiB of random (non-sparse)
// data in four files, 1 MiB pieces, every piece claimed.
//
// verify_vs_read_sha1_floor: `qvreimport verify` (the whole program: start, discovery,
// context, every piece hashed) against the floor of any checker, one sequential read of
// the same bytes with one SHA-1 stream per share, on the same number of threads, reading
// the same way (8 MiB reads through the platform layer).
// verify_vs_libtorrent_recheck: the same verify against libtorrent's forced recheck of
// the same data (hard links under the torrent's own names), driven from Python with as
// many hashing threads; its time runs from force_recheck to the checked alert.
//
// export_vs_verify: `qvreimport export --to libtorrent` of the same download (every
// piece proven the way verify proves it, then the resume file written) against verify.
//
// Both sides run warm: the floor reads everything once first, and the data (2 GiB) stays
// in the page cache across the runs. The data, the torrent and the migrated context are
// written once into the build folder (bench-cache/verify) and reused by later runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/import_job.h"
#include "crypto/sha1.h"
#include "median_ratio.h"
#include "platform/platform.h"
#include "writers/bt_config_writer.h"
#include "writers/bt_sample.h"
#include "writers/torrent_writer.h"

namespace {

namespace fs = std::filesystem;
constexpr uint64_t kPiece = uint64_t{1} << 20;
constexpr size_t kBuffer = size_t{8} << 20;

struct Part {
  const char* rel;
  uint64_t size;
};
// 2 GiB in all; no boundary falls on a piece boundary.
const Part kParts[] = {{"part1.bin", (uint64_t{700} << 20) + 1},
                       {"sub/part2.bin", (uint64_t{600} << 20) - 7},
                       {"part3.bin", (uint64_t{400} << 20) + 13},
                       {"sub/deep/part4.bin", (uint64_t{348} << 20) - 7}};

struct Cache {
  fs::path root, tdir, torrent, cfgDir, ltDir;
  std::vector<fs::path> data;  // the migrated data files, in torrent order
  uint64_t total = 0;
};

fs::path Stem(const fs::path& tdir, const Part& p) {
  return tdir / p.rel;
}

// Writes the download as the older engine left it and migrates it; a marker names a
// finished cache.
bool Prepare(Cache& c) {
  c.root = fs::path(QV_BENCH_CACHE) / "verify";
  c.tdir = c.root / "dl" / "big";
  c.torrent = c.tdir / "big.torrent";
  c.cfgDir = c.root / "cfg";
  c.ltDir = c.root / "libtorrent";
  c.data.clear();
  c.total = 0;
  for (const Part& p : kParts) {
    c.data.push_back(Stem(c.tdir, p).string() + ".bt.qvnp");
    c.total += p.size;
  }
  const fs::path marker = c.root / "ready";
  std::error_code ec;
  if (fs::exists(marker, ec)) return true;

  std::fprintf(stderr, "bench_verify: writing 2 GiB of data into %s (once)\n", c.root.c_str());
  fs::remove_all(c.root, ec);
  fs::create_directories(c.cfgDir);
  std::mt19937_64 rng(2048);
  std::vector<uint64_t> buf(kBuffer / 8);
  std::string pieces;
  qv::Sha1 piece;
  uint64_t inPiece = 0;
  qv::writers::TorrentRecipe recipe;
  recipe.name = "big";
  recipe.pieceLength = static_cast<int64_t>(kPiece);
  recipe.announce = "http://t.example/announce";
  for (const Part& p : kParts) {
    const fs::path legacy = Stem(c.tdir, p).string() + ".bt.np";
    fs::create_directories(legacy.parent_path());
    std::ofstream out(legacy, std::ios::binary);
    for (uint64_t left = p.size; left > 0;) {
      for (uint64_t& w : buf) w = rng();
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, kBuffer));
      const char* bytes = reinterpret_cast<const char*>(buf.data());
      out.write(bytes, static_cast<std::streamsize>(n));
      for (size_t at = 0; at < n;) {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(kPiece - inPiece, n - at));
        piece.Update(bytes + at, take);
        at += take;
        inPiece += take;
        if (inPiece == kPiece) {
          const auto d = piece.Final();
          pieces.append(reinterpret_cast<const char*>(d.data()), d.size());
          inPiece = 0;
        }
      }
      left -= n;
    }
    if (!out) return false;
    qv::writers::TorrentFileRecipe f;
    for (const fs::path& part : fs::path(p.rel)) f.path.push_back(part.string());
    f.length = static_cast<int64_t>(p.size);
    recipe.files.push_back(f);
  }
  if (inPiece > 0) {
    const auto d = piece.Final();
    pieces.append(reinterpret_cast<const char*>(d.data()), d.size());
  }
  recipe.pieces = pieces;
  const qv::writers::BuiltTorrent t = qv::writers::BuildTorrent(recipe);
  std::ofstream(c.torrent, std::ios::binary) << t.bytes;

  qv::writers::BtConfig cfg;
  cfg.totalSize = c.total;
  cfg.verifiedRanges = {{0, c.total}};
  cfg.emptyResourceBlock = true;
  cfg.emptyCidBlock = true;
  std::ofstream(c.cfgDir / (qv::writers::Sha1HexOf(t.InfoBytes()) + ".bt.cfg"), std::ios::binary)
      << qv::writers::WriteBtConfig(cfg);
  qv::ImportJob job(fs::path(Stem(c.tdir, kParts[0]).string() + ".bt.np").u16string(),
                    c.cfgDir.u16string());
  if (job.Run() != qv::kOk) return false;

  // libtorrent's view of the same bytes: hard links under the torrent's own names.
  for (size_t i = 0; i < std::size(kParts); ++i) {
    const fs::path to = c.ltDir / "big" / kParts[i].rel;
    fs::create_directories(to.parent_path());
    fs::create_hard_link(c.data[i], to, ec);
    if (ec) fs::copy_file(c.data[i], to);
  }
  std::ofstream(marker) << "ok\n";
  return true;
}

// One sequential read of every byte with SHA-1, on jobs threads, each taking an equal
// contiguous share.
void Floor(const Cache& c, unsigned jobs) {
  std::vector<uint64_t> offsets;
  uint64_t at = 0;
  for (const Part& p : kParts) {
    offsets.push_back(at);
    at += p.size;
  }
  auto share = [&](uint64_t begin, uint64_t end) {
    std::unique_ptr<uint8_t[]> buf(new uint8_t[kBuffer]);
    qv::Sha1 h;
    for (size_t i = 0; i < offsets.size() && begin < end; ++i) {
      const uint64_t fileEnd = offsets[i] + kParts[i].size;
      if (begin >= fileEnd) continue;
      qv::platform::File f =
          qv::platform::File::Open(c.data[i].u16string(), qv::platform::File::Mode::kRead);
      f.Seek(static_cast<int64_t>(begin - offsets[i]));
      while (begin < std::min(end, fileEnd)) {
        const size_t n =
            static_cast<size_t>(std::min<uint64_t>(kBuffer, std::min(end, fileEnd) - begin));
        const size_t got = f.Read(buf.get(), n);
        if (got == 0) break;
        h.Update(buf.get(), got);
        begin += got;
      }
    }
    auto d = h.Final();
    benchmark::DoNotOptimize(d);
  };
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < jobs; ++t) {
    threads.emplace_back(share, c.total * t / jobs, c.total * (t + 1) / jobs);
  }
  for (std::thread& t : threads) t.join();
}

std::string Quote(const fs::path& p) {
  return "'" + p.string() + "'";
}

unsigned Jobs() {
  return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

void BM_Floor(benchmark::State& state, const Cache* c) {
  for (auto _ : state) Floor(*c, Jobs());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c->total));
}

#ifndef QV_TOOL
#define QV_TOOL ""
#endif

void BM_Verify(benchmark::State& state, const Cache* c) {
  const std::string cmd = Quote(QV_TOOL) + " verify " + Quote(c->data[0]) + " --config-dir " +
                          Quote(c->cfgDir) + " --jobs " + std::to_string(Jobs()) + " >/dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0)
      state.SkipWithError("verify did not find the download sound");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c->total));
}

void BM_Export(benchmark::State& state, const Cache* c) {
  const fs::path into = c->root / "export";
  const std::string cmd = Quote(QV_TOOL) + " export --to libtorrent --into " + Quote(into) + " " +
                          Quote(c->data[0]) + " --config-dir " + Quote(c->cfgDir) + " --jobs " +
                          std::to_string(Jobs()) + " >/dev/null";
  std::error_code ec;
  fs::remove_all(into, ec);  // each run writes its resume file anew
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("export left a claim out");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c->total));
}

// Each iteration is one Python run; only its forced recheck is timed.
void BM_Libtorrent(benchmark::State& state, const Cache* c) {
  const fs::path out = c->root / "libtorrent.json";
  const std::string cmd = "/usr/bin/python3 " +
                          Quote(std::string(QV_SOURCE_DIR) + "/tests/tools/lt_recheck.py") + " " +
                          Quote(c->torrent) + " " + Quote(c->ltDir) + " --repeat 1 --threads " +
                          std::to_string(Jobs()) + " > " + Quote(out);
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("libtorrent's recheck failed");
      break;
    }
    std::ifstream in(out);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // {"pieces": "111...", "seconds": [s]}: every piece found, then the recheck's time.
    const size_t p = text.find("\"pieces\": \"");
    const size_t s = text.find("\"seconds\": [");
    const std::string have = p == std::string::npos
                                 ? std::string()
                                 : text.substr(p + 11, text.find('"', p + 11) - p - 11);
    if (s == std::string::npos || have.empty() ||
        have.find_first_not_of('1') != std::string::npos) {
      state.SkipWithError("libtorrent did not find every piece");
      break;
    }
    state.SetIterationTime(std::stod(text.substr(s + 12)));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c->total));
}

}  // namespace

int main(int argc, char** argv) {
#ifndef QV_TOOL
  std::printf("ratio verify_vs_read_sha1_floor: n/a (qvreimport not built)\n");
  std::printf("ratio verify_vs_libtorrent_recheck: n/a (qvreimport not built)\n");
  std::printf("ratio export_vs_verify: n/a (qvreimport not built)\n");
  return 0;
#endif
  static Cache cache;
  if (!Prepare(cache)) {
    std::printf("bench_verify: cannot prepare the download in %s\n", cache.root.c_str());
    return 1;
  }
  Floor(cache, Jobs());  // warm: every byte in the page cache before anything is timed
  const int reps = 5;
  benchmark::RegisterBenchmark("verify/floor_read_sha1", BM_Floor, &cache)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->Repetitions(reps)
      ->UseRealTime()
      ->ReportAggregatesOnly(true);
  benchmark::RegisterBenchmark("verify/qvreimport_verify", BM_Verify, &cache)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->Repetitions(reps)
      ->UseRealTime()
      ->ReportAggregatesOnly(true);
  benchmark::RegisterBenchmark("verify/qvreimport_export", BM_Export, &cache)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->Repetitions(reps)
      ->UseRealTime()
      ->ReportAggregatesOnly(true);
  const bool haveLibtorrent =
      std::system("/usr/bin/python3 -c 'import libtorrent' 2>/dev/null") == 0;
  if (haveLibtorrent) {
    benchmark::RegisterBenchmark("verify/libtorrent_recheck", BM_Libtorrent, &cache)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(reps)
        ->UseManualTime()
        ->ReportAggregatesOnly(true);
  }
  benchmark::Initialize(&argc, argv);
  qv::test::MedianCollector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();

  std::printf("verify: 2 GiB, 1 MiB pieces, %u threads on each side, page cache warm\n", Jobs());
  qv::test::PrintRatio(collector, "verify_vs_read_sha1_floor", "verify/qvreimport_verify",
                       "verify/floor_read_sha1");
  qv::test::PrintRatio(collector, "export_vs_verify", "verify/qvreimport_export",
                       "verify/qvreimport_verify");
  if (haveLibtorrent) {
    qv::test::PrintRatio(collector, "verify_vs_libtorrent_recheck", "verify/qvreimport_verify",
                         "verify/libtorrent_recheck");
  } else {
    std::printf("ratio verify_vs_libtorrent_recheck: n/a (python3-libtorrent missing)\n");
  }
  return 0;
}
