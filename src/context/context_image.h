// ContextFileImage: one context file as the maps hold it — the header fields of the
// image last loaded, the presence flags of its sections and the three property maps.
//
// A property is named by its number N (the number stored in a section, counted from 1)
// and sits in its map under key N - 1, because the section reader numbers entries in
// file order. Values are owned by their map.
//
// The maps and the header fields are read through const accessors, and a map read so
// gives only const values. They are changed only through ChangeMaps and the setters,
// each of which drops the built file first: the built file's bytes are what writing the
// maps gives, and nothing that changes the maps can leave it to be written (its states
// are in context/built_file.h).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <type_traits>
#include <vector>

#include "context/built_file.h"
#include "context/property_value.h"

namespace qv {

// Owns one value of a map. Constness reaches the value: a map held const hands out
// const values only.
class OwnedValue {
 public:
  OwnedValue() = default;
  OwnedValue(std::nullptr_t) {}  // NOLINT: null converts as it does to unique_ptr
  template <typename T, typename = std::enable_if_t<std::is_convertible_v<T*, PropertyValue*>>>
  OwnedValue(std::unique_ptr<T> value) : value_(std::move(value)) {}  // NOLINT: as unique_ptr

  PropertyValue* get() { return value_.get(); }
  const PropertyValue* get() const { return value_.get(); }
  PropertyValue* operator->() { return value_.get(); }
  const PropertyValue* operator->() const { return value_.get(); }
  PropertyValue& operator*() { return *value_; }
  const PropertyValue& operator*() const { return *value_; }
  explicit operator bool() const { return value_ != nullptr; }
  friend bool operator==(const OwnedValue& value, std::nullptr_t) { return !value.value_; }

 private:
  std::unique_ptr<PropertyValue> value_;
};

// Ordered map of owned values; keys iterate in ascending order.
using PropertyMap = std::map<uint16_t, OwnedValue>;
using PropertyMaps = std::array<PropertyMap, 3>;

class ContextFileImage {
 public:
  uint64_t Magic() const { return magic_; }
  uint32_t BodyLength() const { return bodyLength_; }
  uint64_t SectionFlags() const { return sectionFlags_; }
  const std::array<bool, 3>& SectionPresent() const { return sectionPresent_; }
  const PropertyMaps& Maps() const { return maps_; }
  // The file of an image built in this process whose maps were read from it, or null.
  const qv::BuiltFile* BuiltFile() const { return builtFile_.get(); }

  // The header's digest: the one of the file last loaded, or of the built file's body
  // (which waits until that is computed).
  const std::array<uint8_t, 16>& Digest() const {
    return builtFile_ ? builtFile_->Digest() : digest_;
  }

  // The maps, to change; the built file goes first.
  PropertyMaps& ChangeMaps() {
    ReleaseBuiltFile();
    return maps_;
  }
  // The fields of a header just read; the built file goes.
  void SetHeader(uint64_t magic, const std::array<uint8_t, 16>& digest, uint32_t bodyLength,
                 uint64_t sectionFlags) {
    ReleaseBuiltFile();
    magic_ = magic;
    digest_ = digest;
    bodyLength_ = bodyLength;
    sectionFlags_ = sectionFlags;
  }
  void SetSectionPresent(const std::array<bool, 3>& present) {
    ReleaseBuiltFile();
    sectionPresent_ = present;
  }
  // Keeps built as the file the maps were just read from: the header fields become its
  // own, and every section it holds is present. Only the loader of built sections calls
  // it, with maps read from built's blocks and nothing changed since.
  void AdoptBuiltFile(std::unique_ptr<qv::BuiltFile> built) {
    magic_ = built->Magic();
    bodyLength_ = built->BodyLength();
    sectionFlags_ = built->Flags();
    sectionPresent_ = {(sectionFlags_ & 1) != 0, (sectionFlags_ & 2) != 0,
                       (sectionFlags_ & 4) != 0};
    builtFile_ = std::move(built);
  }

  // Destroys every value of the three maps and the built file; the header fields stay.
  void ClearMaps() {
    for (PropertyMap& map : maps_) map.clear();
    ReleaseBuiltFile();
  }
  // The built file's digest stays as the header's.
  void ReleaseBuiltFile() {
    if (!builtFile_) return;
    digest_ = builtFile_->Digest();
    builtFile_.reset();
  }

 private:
  uint64_t magic_ = 0;
  uint32_t bodyLength_ = 0;
  uint64_t sectionFlags_ = 0;
  std::array<bool, 3> sectionPresent_{};
  std::array<uint8_t, 16> digest_{};
  PropertyMaps maps_;
  std::unique_ptr<qv::BuiltFile> builtFile_;
};

}  // namespace qv
