#include <cstdio>
#include <iostream>

#include "cli.h"
#include "testkit/http_sample.h"
#include "testkit/np_cfg_writer.h"

namespace qvtool {
namespace fs = std::filesystem;
namespace {

bool WriteHttp(const fs::path& dir, const std::string& name, const std::string& url, uint64_t size,
               uint64_t receivedUpTo) {
  qv::testkit::NpCfg cfg = qv::testkit::RealisticNpCfg();
  cfg.url = url;
  cfg.fileSize = size;
  cfg.missing = {{receivedUpTo, size - receivedUpTo}};
  cfg.sources = {{url, {{0, receivedUpTo}}}};
  qv::testkit::HttpSample out;
  return qv::testkit::WriteHttpSample(dir, name, cfg, out, receivedUpTo);
}

// One set of downloads: an HTTP download, an FTP download and a realistic HTTP download
// with several sources and block hashes.
bool WriteSet(const fs::path& dir) {
  qv::testkit::HttpSample realistic;
  return WriteHttp(dir, "ubuntu.iso", "http://releases.example.com/ubuntu.iso", 4u << 20,
                   1u << 20) &&
         WriteHttp(dir, "notes.txt", "ftp://ftp.example.org/pub/notes.txt", 300000, 120000) &&
         qv::testkit::WriteHttpSample(dir, "a.zip", qv::testkit::RealisticNpCfg(), realistic,
                                      1397152);
}

}  // namespace

int RunSample(const SampleOptions& options) {
  fs::path root(options.folder);
  std::error_code ec;
  fs::create_directories(root / "downloads", ec);
  if (ec) {
    PrintError(options.folder, "cannot create: " + ec.message());
    return kExitUsage;
  }
  fs::path config = root / "btconfig";
  fs::create_directories(config, ec);
  for (unsigned i = 0; i < options.copies; ++i) {
    fs::path dir = root / "downloads";
    if (options.copies > 1) {
      char name[32];
      std::snprintf(name, sizeof name, "set-%04u", i);
      dir /= name;
    }
    if (!WriteSet(dir)) {
      PrintError(dir.string(), "cannot write the sample downloads");
      return kExitUsage;
    }
  }
  std::cout << "Sample downloads written to " << (root / "downloads").string() << "\n"
            << "Migrate them with:\n  qvreimport scan " << (root / "downloads").string()
            << " --config-dir " << config.string() << "\n";
  return 0;
}

}  // namespace qvtool
