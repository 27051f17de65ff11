/*
 * Writes a sample download as two files side by side, deriving both paths from one name and
 * filling them with generated data and a serialized configuration.
 */
#include "writers/http_sample.h"

#include <fstream>
#include <system_error>
#include <vector>

namespace qv::writers {
namespace {

bool WriteAll(const std::filesystem::path& p, const char* data, size_t n) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  if (!f) return false;
  f.write(data, static_cast<std::streamsize>(n));
  f.close();
  return static_cast<bool>(f);
}

}  // namespace

std::string SampleTempContent(uint64_t bytes) {
  std::string s(static_cast<size_t>(bytes), '\0');
  uint32_t x = 0x12345678;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    // Takes the top byte because the low bits of this kind of generator repeat after short
    // periods.
    c = static_cast<char>(x >> 24);
  }
  return s;
}

bool WriteHttpSample(const std::filesystem::path& dir, const std::string& fileName,
                     const HttpConfig& cfg, HttpSample& out, uint64_t tempBytes) {
  std::error_code ec;
  // The error code is not examined; a folder that could not be made shows up when the files fail
  // to open.
  std::filesystem::create_directories(dir, ec);
  // As char8_t the name is taken as UTF-8 on every platform; a plain string would be read in the
  // native narrow encoding.
  const std::u8string name(fileName.begin(), fileName.end());
  out.tempPath = dir / std::filesystem::path(name + u8".np");
  out.cfgPath = dir / std::filesystem::path(name + u8".np.cfg");

  const std::string content = SampleTempContent(tempBytes);
  const std::string cfgBytes = WriteHttpConfig(cfg);
  // If the data file fails, the configuration is not attempted.
  return WriteAll(out.tempPath, content.data(), content.size()) &&
         WriteAll(out.cfgPath, cfgBytes.data(), cfgBytes.size());
}

}  // namespace qv::writers
