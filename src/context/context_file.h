// The current-form context file: its check, load and write. The byte layout (36-byte
// header, then the present sections) is described in docs/formats.md, "Context file".
// An image must be longer than the header; the reader numbers a section's entries 0, 1,
// 2, ... in file order, whatever numbers they store.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/byte_buffer.h"
#include "base/load_status.h"
#include "context/context_image.h"

namespace qv {

inline constexpr char kContextMagic[8] = {'Q', 'D', 'L', 'C', 'T', 'X', 0, 0};

// The rule of the format an image broke. Rules are checked in this order, and the first
// one broken is the one reported; each comes with the offset (in the image) it names.
enum class ContextFileRule : uint8_t {
  kOk = 0,
  // The image is 36 bytes or fewer: no header and body. Offset 0, where the header
  // starts.
  kTooShort,
  // The first 8 bytes are not "QDLCTX" and two zero bytes. Offset of the first byte
  // that differs (0 to 7).
  kMagic,
  // BodyLength is more than the bytes after the header. Offset 24, the BodyLength field.
  kBodyLength,
  // The MD5 of the BodyLength bytes from offset 36 is not the stored Digest. Offset 8,
  // the Digest field.
  kDigest,
  // SectionFlags lacks bit 1: every loadable image has section 0. Offset 28, the
  // SectionFlags field.
  kNoSectionZero,
  // An entry's type code does not fit in the body, or names no value type. Offset of
  // that type code (where it would start, when it does not fit).
  kBadValue,
  // ReadSection was asked for a section other than 0, 1 or 2: no byte of the image is
  // at fault. Offset is the cursor's position.
  kNoSuchSection,
};

// What a check or load gave: kOk, or the rule broken and the offset it names.
struct [[nodiscard]] ContextFileStatus {
  ContextFileRule rule = ContextFileRule::kOk;
  uint32_t offset = 0;

  bool ok() const { return rule == ContextFileRule::kOk; }
  explicit operator bool() const { return ok(); }
  bool operator==(const ContextFileStatus&) const = default;
};

// A short lower-case name of the rule for messages ("too short", "magic", "body length",
// "digest", "no section 0", "bad value", "no such section"; "ok" for kOk).
const char* ContextFileRuleName(ContextFileRule rule);
// The part of the image the rule's offset names ("header", "Magic", "BodyLength",
// "Digest", "SectionFlags", "value type code"; "image" for the others).
const char* ContextFilePartName(ContextFileRule rule);
// The outcome as the status a load carries up: the part as the field, the rule's name as
// the rule broken (without its file; ok for kOk).
LoadStatus StatusOf(const ContextFileStatus& status);

// Reads the header into image's header fields and SectionPresent. On success the cursor
// stands at offset 36; on failure the maps are as they were.
ContextFileStatus CheckHeader(ContextFileImage& image, ByteBuffer& bytes);
// Reads one section from in's position into map section. A bad value clears all three
// maps; a cut-off or zero entry count reads as an empty section.
ContextFileStatus ReadSection(ContextFileImage& image, ByteBuffer& in, int section);
// CheckHeader, section 0 present, then every present section from the body.
ContextFileStatus LoadContextImage(ContextFileImage& image, ByteBuffer& bytes);
// Loads three freshly built sections through the image a context file of them would be.
// When writing the maps read would give that file again byte for byte, the sections
// become its blocks as they are (see BuiltFile: their digest is computed beside the
// caller's work and not checked a second time) and the image keeps it in BuiltFile;
// otherwise that file is loaded as LoadContextImage loads one.
bool LoadSections(ContextFileImage& image, std::vector<uint8_t> s0, std::vector<uint8_t> s1,
                  std::vector<uint8_t> s2);
bool SerializeSections(const ContextFileImage& image, ByteBuffer& out);
// Writes the image's maps to target under the header last loaded, with its length and
// digest taken from the bytes written (BuiltFile as it is, when held). True when a
// non-empty file was written. accessOf as for platform::WriteFileDurable.
bool WriteContextImage(const ContextFileImage& image, const std::u16string& target,
                       const std::u16string& accessOf = {});

}  // namespace qv
