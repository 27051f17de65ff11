// Property sections as the legacy conversions build them, in the context file's section
// format (docs/formats.md, "Context file"), numbered 1, 2, 3, ... without gaps. Every
// section is allocated once at its exact size, computed from EncodedSize.
// What each section holds is context/property_catalogue.h: section 2 (BuildCommonSection)
// is kCommonProperties, section 1 the table of the download's kind.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/byte_buffer.h"
#include "context/property_value.h"

namespace qv {

class DownloadContext;

// Owns the bytes of one section and the cursor over them.
struct SectionBuffer {
  std::vector<uint8_t> bytes;
  ByteBuffer cursor;

  // Allocates exactly size zeroed bytes and points the cursor at them.
  void Allocate(uint32_t size) {
    bytes.assign(size, 0);
    cursor = ByteBuffer(bytes.data(), size);
  }
};

// The empty section: SectionLength 4, EntryCount 0.
void BuildEmptySection(SectionBuffer& out);

bool BuildCommonSection(SectionBuffer& out, int32_t taskType, uint64_t totalSize,
                        const PropertyValue& fileList, uint64_t legacyWord, uint64_t receivedBytes,
                        const PropertyValue& receivedRanges, uint64_t downloadedBytes,
                        uint64_t verifiedBytes, uint64_t legacyCounter,
                        const PropertyValue& sourceRanges);

// Allocates a section of exactly size bytes and writes its two header fields
// (SectionLength = size - 4, EntryCount). A section is addressed with 32-bit offsets: one
// larger than that is not written at all (left empty, false) rather than cut short.
bool BeginSection(SectionBuffer& out, uint64_t size, uint32_t entryCount);

// Section-building helpers shared by the three section-1 builders.
// Entry sizes: an Int entry is 12 bytes, an empty String or List entry 8, a String entry
// 8 + its byte count.
void PutIntEntry(ByteBuffer& out, uint16_t number, int64_t value);
void PutTextEntry(ByteBuffer& out, uint16_t number, const std::string& text);
void PutEmptyStringEntry(ByteBuffer& out, uint16_t number);
void PutEmptyListEntry(ByteBuffer& out, uint16_t number);
bool PutValueEntry(ByteBuffer& out, uint16_t number, const PropertyValue& value);

// Appends a range item, List [Int offset, Int length], to list (which owns it).
void AddRangeItem(ListValue& list, uint64_t offset, uint64_t length);

// The conversion driver: section 0 empty, section 1 from build1, section 2 from
// build2 only when build1 succeeded, then LoadSections whatever the builders returned.
template <typename Build1, typename Build2>
bool ConvertWith(DownloadContext& context, Build1&& build1, Build2&& build2);

// Loads the three sections and releases them as soon as the image holds their bytes.
bool LoadSectionBuffers(DownloadContext& context, SectionBuffer& s0, SectionBuffer& s1,
                        SectionBuffer& s2);

template <typename Build1, typename Build2>
bool ConvertWith(DownloadContext& context, Build1&& build1, Build2&& build2) {
  SectionBuffer s0, s1, s2;
  BuildEmptySection(s0);
  if (build1(s1)) build2(s2);
  return LoadSectionBuffers(context, s0, s1, s2);
}

}  // namespace qv
