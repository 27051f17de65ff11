#include "model/sections.h"

#include "context/context_file.h"
#include "context/property_catalogue.h"
#include "model/download_context.h"

namespace qv {
namespace {

// u16 number, then the Int value.
constexpr uint32_t kIntEntrySize = 2 + kIntValueSize;
// u16 number of a list entry; the list's own encoding follows.
constexpr uint32_t kNumberSize = 2;
// Two header fields, seven Int entries and the numbers of the three list entries.
constexpr uint64_t kCommonFixedSize = 8 + 7 * kIntEntrySize + 3 * kNumberSize;

}  // namespace

void BuildEmptySection(SectionBuffer& out) {
  out.Allocate(8);
  // The length field leaves itself out: 8 bytes in all, 4 after it.
  out.cursor.PutU32(4);
  out.cursor.PutU32(0);
}

void PutIntEntry(ByteBuffer& out, uint16_t number, int64_t value) {
  out.PutU16(number);
  PutIntValue(out, value);
}

void PutEmptyStringEntry(ByteBuffer& out, uint16_t number) {
  out.PutU16(number);
  PutStringValue(out, nullptr, 0);
}

void PutTextEntry(ByteBuffer& out, uint16_t number, const std::string& text) {
  out.PutU16(number);
  PutStringValue(out, text.data(), text.size());
}

bool BeginSection(SectionBuffer& out, uint64_t size, uint32_t entryCount) {
  // Below 8 there is no room for the header, and above UINT32_MAX the length field could not hold
  // the size. A refused section gets a buffer of size 0.
  if (size < 8 || size > UINT32_MAX) {
    out.Allocate(0);
    return false;
  }
  out.Allocate(static_cast<uint32_t>(size));
  out.cursor.PutU32(static_cast<uint32_t>(size - 4));
  out.cursor.PutU32(entryCount);
  return true;
}

void PutEmptyListEntry(ByteBuffer& out, uint16_t number) {
  out.PutU16(number);
  PutListHead(out, 0);
}

bool PutValueEntry(ByteBuffer& out, uint16_t number, const PropertyValue& value) {
  // Only the number is written here because the value's own encoding starts with its type; callers
  // therefore count 2 bytes plus EncodedSize.
  out.PutU16(number);
  return value.Write(out);
}

void AddRangeItem(ListValue& list, uint64_t offset, uint64_t length) {
  // Owned by the list from its first moment, so that memory running out part-way leaks
  // nothing.
  ListValue* item = list.Emplace<ListValue>(true);
  item->Emplace<IntValue>(static_cast<int64_t>(offset));
  item->Emplace<IntValue>(static_cast<int64_t>(length));
}

bool BuildCommonSection(SectionBuffer& out, int32_t taskType, uint64_t totalSize,
                        const PropertyValue& fileList, uint64_t legacyWord, uint64_t receivedBytes,
                        const PropertyValue& receivedRanges, uint64_t downloadedBytes,
                        uint64_t verifiedBytes, uint64_t legacyCounter,
                        const PropertyValue& sourceRanges) {
  uint64_t size = kCommonFixedSize + uint64_t{fileList.EncodedSize()} +
                  receivedRanges.EncodedSize() + sourceRanges.EncodedSize();
  // The entry count comes from the catalogue table, so the ten writes below must stay in step with
  // it.
  if (!BeginSection(out, size, std::size(kCommonProperties))) return false;
  ByteBuffer& b = out.cursor;
  PutIntEntry(b, CommonProperty::kTaskType, taskType);
  PutIntEntry(b, CommonProperty::kTotalSize, static_cast<int64_t>(totalSize));
  PutValueEntry(b, CommonProperty::kFileList, fileList);
  PutIntEntry(b, CommonProperty::kLegacyWord, static_cast<int64_t>(legacyWord));
  PutIntEntry(b, CommonProperty::kReceivedBytes, static_cast<int64_t>(receivedBytes));
  PutValueEntry(b, CommonProperty::kReceivedRanges, receivedRanges);
  PutIntEntry(b, CommonProperty::kDownloadedBytes, static_cast<int64_t>(downloadedBytes));
  PutIntEntry(b, CommonProperty::kVerifiedBytes, static_cast<int64_t>(verifiedBytes));
  PutIntEntry(b, CommonProperty::kLegacyCounter, static_cast<int64_t>(legacyCounter));
  return PutValueEntry(b, CommonProperty::kSourceRanges, sourceRanges);
}

bool LoadSectionBuffers(DownloadContext& context, SectionBuffer& s0, SectionBuffer& s1,
                        SectionBuffer& s2) {
  // The sections' bytes become the built file's blocks: moved, not copied, since a second
  // copy would count in the conversion's peak. A cursor over part of its bytes only gives
  // that part.
  auto take = [](SectionBuffer& s) {
    std::vector<uint8_t> bytes;
    if (s.cursor.Data() == s.bytes.data() && s.cursor.Size() == s.bytes.size()) {
      bytes = std::move(s.bytes);
    } else if (s.cursor.Size() != 0) {
      bytes.assign(s.cursor.Data(), s.cursor.Data() + s.cursor.Size());
    }
    // The cursor is reset because the bytes it pointed into have been moved out or are freed by
    // the next line.
    s.cursor = ByteBuffer();
    std::vector<uint8_t>().swap(s.bytes);
    return bytes;
  };
  return LoadSections(context.Image, take(s0), take(s1), take(s2));
}

}  // namespace qv
