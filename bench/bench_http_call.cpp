// One HTTP/FTP migration call of a small download against its I/O floor.
//
// http_call_vs_io_floor: ImportJob::Run on a download half way through (the realistic
// sample configuration: 2 MiB, several sources and ranges, block hashes; a 64 KiB
// temporary file), against the file operations such a call cannot avoid, done directly:
// read the configuration, rename the temporary file, write and flush a file as large as
// the context file the call writes, rename it into place, flush the folder, delete the
// configuration. The call itself flushes the folder once more (after its move, before the
// context file), which the floor leaves out.
//
// Every timed run starts from the same legacy state, put back outside the timing; the
// files stay in the page cache (warm cache) and the flushes reach the disk. Medians of 9
// repetitions of at least 0.5 s each.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "api/import_job.h"
#include "io_floor.h"
#include "median_ratio.h"
#include "testkit/http_sample.h"

namespace {

namespace fs = std::filesystem;
using qvbench::U16;

struct HttpDownload {
  fs::path temp, cfg;           // as the old engine left them
  fs::path movedTemp, context;  // as the call leaves them
  std::string cfgBytes;
  std::string contextBytes;  // the floor writes as many bytes

  void Restore() const {
    std::error_code ec;
    if (fs::exists(movedTemp)) fs::rename(movedTemp, temp);
    fs::remove(context, ec);
    std::ofstream(cfg, std::ios::binary | std::ios::trunc)
        .write(cfgBytes.data(), static_cast<std::streamsize>(cfgBytes.size()));
  }
};

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Floor(const HttpDownload& d, std::vector<uint8_t>& buffer) {
  return qvbench::FloorRead(d.cfg, buffer) != 0 &&
         qv::platform::MoveReplacing(U16(d.temp), U16(d.movedTemp)) &&
         qvbench::FloorDurableWrite(d.context, d.contextBytes, true) &&
         qv::platform::RemoveFile(U16(d.cfg));
}

void Register(const char* name, const HttpDownload* d, bool floor) {
  benchmark::RegisterBenchmark(name,
                               [d, floor](benchmark::State& state) {
                                 std::vector<uint8_t> buffer;
                                 for (auto _ : state) {
                                   state.PauseTiming();
                                   d->Restore();
                                   state.ResumeTiming();
                                   bool ok = false;
                                   if (floor) {
                                     ok = Floor(*d, buffer);
                                   } else {
                                     qv::ImportJob job(U16(d->temp), U16(d->temp.parent_path()));
                                     ok = job.Run() == qv::kOk;
                                   }
                                   if (!ok) state.SkipWithError("the call or the floor failed");
                                 }
                               })
      ->Unit(benchmark::kMillisecond)
      ->MinTime(0.5)
      ->Repetitions(9)
      ->ReportAggregatesOnly(true)
      ->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const fs::path dir =
      fs::temp_directory_path() / ("qv-bench-http-" + std::to_string(std::random_device{}()));
  qv::testkit::HttpSample sample;
  if (!qv::testkit::WriteHttpSample(dir, "a.zip", qv::testkit::RealisticNpCfg(), sample)) {
    std::printf("http_call_vs_io_floor: the sample could not be written\n");
    return 1;
  }
  HttpDownload d;
  d.temp = sample.tempPath;
  d.cfg = sample.cfgPath;
  d.movedTemp = dir / "a.zip.qvnp";
  d.context = dir / "a.zip.qvnp.cfg";
  d.cfgBytes = ReadAll(d.cfg);
  {
    // One call, untimed, to learn the size of the context file the floor writes.
    qv::ImportJob job(U16(d.temp), U16(dir));
    if (job.Run() != qv::kOk) {
      std::printf("http_call_vs_io_floor: the migration failed\n");
      return 1;
    }
    d.contextBytes.assign(fs::file_size(d.context), 'c');
  }
  std::printf("http download: configuration %zu bytes, context file %zu bytes\n", d.cfgBytes.size(),
              d.contextBytes.size());

  Register("http_call/migration", &d, false);
  Register("http_call/io_floor", &d, true);
  qvbench::MedianCollector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  qvbench::PrintRatio(reporter, "http_call_vs_io_floor", "http_call/migration",
                      "http_call/io_floor");
  std::error_code ec;
  fs::remove_all(dir, ec);
  benchmark::Shutdown();
  return 0;
}
