// ContextFileImage: one context file as the maps hold it — the header fields of the
// image last loaded, the presence flags of its sections and the three property maps.
//
// A property is named by its number N (the number stored in a section, counted from 1)
// and sits in its map under key N - 1, because the section reader numbers entries in
// file order. Values are owned by their map.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "context/built_file.h"
#include "context/property_value.h"

namespace qv {

// Ordered map of owned values; keys iterate in ascending order.
using PropertyMap = std::map<uint16_t, std::unique_ptr<PropertyValue>>;

// Header fields, section flags and section maps of one context image.
struct ContextFileImage {
  uint64_t Magic = 0;
  uint32_t BodyLength = 0;
  uint64_t SectionFlags = 0;
  std::array<bool, 3> SectionPresent{};
  std::array<PropertyMap, 3> Maps;
  // The file of an image built in this process whose maps were read from it, or null.
  // Its bytes are exactly what writing the maps gives, so the writer takes them as they
  // are. Whoever changes a map or a header field after the load clears it (ClearMaps and
  // the loaders do).
  std::unique_ptr<qv::BuiltFile> BuiltFile;

  // The header's digest: the one of the file last loaded, or of the built file's body
  // (which waits until that is computed).
  const std::array<uint8_t, 16>& Digest() const {
    return BuiltFile ? BuiltFile->Digest() : digest_;
  }
  // Sets the digest of a header just read; the built file goes.
  void SetDigest(const std::array<uint8_t, 16>& digest) {
    ReleaseBuiltFile();
    digest_ = digest;
  }

  // Destroys every value of the three maps and the built file; the header fields stay.
  void ClearMaps() {
    for (PropertyMap& map : Maps) map.clear();
    ReleaseBuiltFile();
  }
  // The built file's digest stays as the header's.
  void ReleaseBuiltFile() {
    if (!BuiltFile) return;
    digest_ = BuiltFile->Digest();
    BuiltFile.reset();
  }

 private:
  std::array<uint8_t, 16> digest_{};
};

}  // namespace qv
