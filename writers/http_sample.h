// Lays out a whole legacy HTTP/FTP download in a folder, as the older engine left it:
// the temporary data file <name>.np and its configuration <name>.np.cfg beside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "writers/http_config_writer.h"

namespace qv::writers {

struct HttpSample {
  std::filesystem::path tempPath;  // <dir>/<name>.np
  std::filesystem::path cfgPath;   // <dir>/<name>.np.cfg
};

// fileName is UTF-8 (for example "a.zip"); dir is created when missing. The temporary file
// holds tempBytes deterministic bytes (the engine's data so far; nothing reads it during
// a migration). False when a file cannot be written.
bool WriteHttpSample(const std::filesystem::path& dir, const std::string& fileName,
                     const HttpConfig& cfg, HttpSample& out, uint64_t tempBytes = 65536);

// The deterministic content of a sample's temporary file.
std::string SampleTempContent(uint64_t bytes);

}  // namespace qv::writers
