// Legacy downloads laid out on disk for the invariant harness, with their files named in
// a MigrationSetup, for the tests that lay the same download in different settings.
#pragma once

#include <cstdint>
#include <filesystem>

#include "support/migration_harness.h"
#include "writers/emule_config_writer.h"

namespace qv::test {

// dir/movie.avi.emule.np (the sample data and its trailer, whose ed2k hash is 16 times
// hashByte) with its configuration cfg beside it; the call's paths (configuration folder
// root/cfg) and the download's files go to m.
void LayEmuleMovie(const std::filesystem::path& root, const std::filesystem::path& dir,
                   const qv::writers::EmuleConfig& cfg, MigrationSetup& m,
                   uint8_t hashByte = 0x5A);

}  // namespace qv::test
