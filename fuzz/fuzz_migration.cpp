// A whole migration on a fuzzed configuration file in a scratch folder. The first byte
// picks the kind (HTTP/FTP, eMule, BitTorrent); the rest is the configuration. Whatever
// the bytes, the download must keep its legacy configuration or have a complete context
// file, and a reported success must read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "api/import_job.h"
#include "api/task_files.h"
#include "context/context_file.h"
#include "platform/platform.h"
#include "torrent/torrent_file.h"

namespace fs = std::filesystem;

namespace {

void Put(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool ContextLoads(const fs::path& p) {
  std::vector<uint8_t> bytes;
  if (!qv::platform::ReadWholeFile(p.u16string(), bytes)) return false;
  qv::DownloadContext context(u"x.qvnp", p.u16string(), u"");
  qv::ByteBuffer in(bytes.data(), static_cast<uint32_t>(bytes.size()));
  return qv::LoadContextImage(context.Image, in).ok();
}

const fs::path& Scratch() {
  static const fs::path dir =
      fs::temp_directory_path() / ("qvfuzz-" + std::to_string(std::random_device{}()));
  return dir;
}

// A two-file torrent; its info-hash names the BitTorrent configuration.
const std::string kTorrent =
    "d4:infod5:filesld6:lengthi5000e4:pathl5:x.bineed6:lengthi3000e4:pathl3:sub5:y.bineee"
    "4:name5:movie12:piece lengthi4096e6:pieces40:0123456789012345678901234567890123456789ee";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const fs::path& dir = Scratch();
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir / "sub", ec);
  std::string cfg(reinterpret_cast<const char*>(data) + 1, size - 1);
  fs::path temp, legacyCfg, contextFile;
  const uint8_t data0 = data[0];
  switch (data0 % 3) {
    case 0:
      temp = dir / "a.zip.np";
      legacyCfg = dir / "a.zip.np.cfg";
      contextFile = dir / "a.zip.qvnp.cfg";
      break;
    case 1:
      temp = dir / "a.zip.emule.np";
      legacyCfg = dir / "a.zip.emule.np.cfg";
      contextFile = dir / "a.zip.qvemule.cfg";
      break;
    default: {
      Put(dir / "m.torrent", kTorrent);
      Put(dir / "sub" / "y.bin.bt.np", "y");
      qv::TorrentFile t;
      qv::TorrentInfo info;
      if (!t.Load((dir / "m.torrent").u16string()) || !t.ReadAll(info)) std::abort();
      std::string hash = qv::HexUpper(info.InfoHash);
      temp = dir / "x.bin.bt.np";
      legacyCfg = dir / (hash + ".bt.cfg");
      contextFile = dir / (hash + ".qvbt.cfg");
    }
  }
  std::string tempBytes(4096, 't');
  if (data0 % 3 == 1) {
    // An eMule temporary file ends in its trailer: u64 size, 16 hash bytes, u32 24.
    std::string trailer(28, '\0');
    trailer[1] = 0x10;  // size 4096
    for (int i = 0; i < 16; ++i) trailer[8 + i] = static_cast<char>(0xA0 + i);
    trailer[24] = 24;
    tempBytes += trailer;
  }
  Put(temp, tempBytes);
  Put(legacyCfg, cfg);
  std::u16string configDir = dir.u16string() + u"/";
  qv::ImportJob job(temp.u16string(), configDir);
  qv::ImportResult rc = job.Run();
  bool legacyThere = fs::exists(legacyCfg);
  bool contextOk = fs::exists(contextFile) && ContextLoads(contextFile);
  if (!legacyThere && !contextOk) std::abort();
  if (rc == qv::kOk) {
    if (!contextOk || legacyThere) std::abort();
    qv::TaskFiles tf{temp.u16string(), {}};
    qv::ImportJob back(tf.NewTempPath(), configDir);
    if (back.Run() != qv::kOk) std::abort();
  }
  return 0;
}
