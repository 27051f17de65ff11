#include "context/context_file.h"

#include <cstring>
#include <memory>
#include <vector>

#include "crypto/md5.h"
#include "platform/files.h"

namespace qv {
namespace {

uint64_t MagicWord() {
  uint64_t word = 0;
  std::memcpy(&word, kContextMagic, sizeof word);
  return word;
}

// Bytes a map takes in a section: SectionLength and EntryCount, then per entry the
// stored number and the value's encoding.
uint64_t SectionBytes(const PropertyMap& map) {
  uint64_t size = 8;
  for (const auto& [key, value] : map) size += 2 + uint64_t{value ? value->EncodedSize() : 0};
  return size;
}

// Lists nest no deeper than this in any section a conversion builds; a deeper one is
// left to the reader, whose own bound is far larger.
constexpr int kBuiltListDepth = 16;

// Where one entry's value sits in its section, and how many bytes its encoding takes.
struct EntrySpan {
  uint32_t at;
  uint32_t size;
};

// Whether writing the maps read from this section gives its bytes back unchanged: its
// length field is its size, its entries are whole, numbered 1, 2, 3, ... as the writer
// numbers them from their keys, and few enough that no key wraps onto another. A section
// the reader would see otherwise (cut short, empty, numbered in another way) is not.
// The walk keeps where each value lies, so that reading the section needs no second one.
bool WritesBackUnchanged(const ByteBuffer& section, std::vector<EntrySpan>& spans) {
  spans.clear();
  ByteBuffer in(section.Data(), section.Size());
  uint32_t length = 0;
  uint32_t count = 0;
  if (!in.GetU32(length) || !in.GetU32(count) || length != section.Size() - 4) return false;
  if (count > UINT16_MAX) return false;
  // Every entry takes at least its number and a type code.
  spans.reserve(count < in.Remaining() / 4 ? count : in.Remaining() / 4);
  for (uint32_t i = 0; i < count; ++i) {
    uint16_t number = 0;
    if (!in.GetU16(number) || number != i + 1) return false;
    const uint32_t at = in.Position();
    // A value stepped over whole, no deeper than a conversion builds, reads back into a
    // value that writes the same bytes.
    if (!SkipValue(in, 1, kBuiltListDepth)) return false;
    spans.push_back({at, in.Position() - at});
  }
  return in.Remaining() == 0;
}

// Reads a section WritesBackUnchanged accepted (its entries at spans in block); lists
// stay encoded in their block until they are asked for: a freshly built image is mostly
// lists (one item per file of a torrent), which the call itself never reads.
void ReadBuiltSection(PropertyMap& map, const std::vector<EntrySpan>& spans,
                      const BuiltFile::Block& block) {
  for (size_t i = 0; i < spans.size(); ++i) {
    const uint32_t at = spans[i].at;
    ByteBuffer in(block->data() + at, spans[i].size);
    uint16_t type = 0;
    in.GetU16(type);
    std::unique_ptr<PropertyValue> value;
    if (type == kValueList) {
      value = std::make_unique<EncodedListValue>(block, at, spans[i].size);
    } else {
      value = CreateFromType(type);
      value->Read(in);
    }
    map.insert_or_assign(map.end(), static_cast<uint16_t>(i), std::move(value));
  }
}

}  // namespace

const char* ContextFileRuleName(ContextFileRule rule) {
  switch (rule) {
    case ContextFileRule::kOk:
      return "ok";
    case ContextFileRule::kTooShort:
      return "too short";
    case ContextFileRule::kMagic:
      return "magic";
    case ContextFileRule::kBodyLength:
      return "body length";
    case ContextFileRule::kDigest:
      return "digest";
    case ContextFileRule::kNoSectionZero:
      return "no section 0";
    case ContextFileRule::kBadValue:
      return "bad value";
    case ContextFileRule::kNoSuchSection:
      return "no such section";
  }
  return "unknown";
}

const char* ContextFilePartName(ContextFileRule rule) {
  switch (rule) {
    case ContextFileRule::kTooShort:
      return "header";
    case ContextFileRule::kMagic:
      return "Magic";
    case ContextFileRule::kBodyLength:
      return "BodyLength";
    case ContextFileRule::kDigest:
      return "Digest";
    case ContextFileRule::kNoSectionZero:
      return "SectionFlags";
    case ContextFileRule::kBadValue:
      return "value type code";
    default:
      return "image";
  }
}

LoadStatus StatusOf(const ContextFileStatus& status) {
  LoadStatus out;
  if (status.ok()) return out;
  out.Offset = status.offset;
  out.Field = ContextFilePartName(status.rule);
  out.Rule = ContextFileRuleName(status.rule);
  return out;
}

ContextFileStatus CheckHeader(ContextFileImage& image, ByteBuffer& bytes) {
  image.ReleaseBuiltFile();
  if (bytes.Size() <= kContextHeaderSize) return {ContextFileRule::kTooShort, 0};
  bytes.Seek(0);
  bytes.GetU64(image.Magic);
  std::array<uint8_t, 16> stored{};
  bytes.GetBytes(stored.data(), stored.size());
  image.SetDigest(stored);
  bytes.GetU32(image.BodyLength);
  bytes.GetU64(image.SectionFlags);

  if (image.Magic != MagicWord()) {
    uint32_t at = 0;
    while (at < sizeof kContextMagic &&
           bytes.Data()[at] == static_cast<uint8_t>(kContextMagic[at])) {
      ++at;
    }
    return {ContextFileRule::kMagic, at};
  }
  if (image.BodyLength > bytes.Remaining()) return {ContextFileRule::kBodyLength, 24};
  Md5::Digest digest = Md5::Of(bytes.Data() + kContextHeaderSize, image.BodyLength);
  if (digest != stored) return {ContextFileRule::kDigest, 8};

  image.SectionPresent[0] = (image.SectionFlags & 1) != 0;
  image.SectionPresent[1] = (image.SectionFlags & 2) != 0;
  image.SectionPresent[2] = (image.SectionFlags & 4) != 0;
  return {};
}

ContextFileStatus ReadSection(ContextFileImage& image, ByteBuffer& in, int section) {
  image.ReleaseBuiltFile();
  if (section < 0 || section > 2) return {ContextFileRule::kNoSuchSection, in.Position()};
  // The stored length is not trusted: entries are read until their count is reached.
  in.Skip(4);
  uint32_t count = 0;
  if (!in.GetU32(count) || count == 0) return {};

  PropertyMap& map = image.Maps[static_cast<size_t>(section)];
  // Every entry takes at least its number and type code, so a corrupt count ends at the
  // end of the bytes, not after count allocations.
  for (uint32_t i = 0; i < count; ++i) {
    in.Skip(2);
    const uint32_t at = in.Position();
    uint16_t type = 0;
    std::unique_ptr<PropertyValue> value;
    if (in.GetU16(type)) value = CreateFromType(type);
    if (!value) {
      image.ClearMaps();
      return {ContextFileRule::kBadValue, at};
    }
    // A value cut short keeps what it read; reading goes on where it stopped.
    value->Read(in);
    // Keys arrive in ascending order, so the end is the right hint (until they wrap).
    map.insert_or_assign(map.end(), static_cast<uint16_t>(i), std::move(value));
  }
  return {};
}

ContextFileStatus LoadContextImage(ContextFileImage& image, ByteBuffer& bytes) {
  const ContextFileStatus header = CheckHeader(image, bytes);
  if (!header) return header;
  if (!image.SectionPresent[0]) return {ContextFileRule::kNoSectionZero, 28};
  // Sections are read from the body only: bytes after it are not covered by the digest.
  ByteBuffer body(bytes.Data(), kContextHeaderSize + image.BodyLength);
  body.Seek(kContextHeaderSize);
  for (int s = 0; s < 3; ++s) {
    if (!image.SectionPresent[static_cast<size_t>(s)]) continue;
    const ContextFileStatus read = ReadSection(image, body, s);
    if (!read) return read;
  }
  bytes.Seek(body.Position());
  return {};
}

bool LoadSections(ContextFileImage& image, std::vector<uint8_t> s0, std::vector<uint8_t> s1,
                  std::vector<uint8_t> s2) {
  image.ClearMaps();
  uint64_t body = uint64_t{s0.size()} + s1.size() + s2.size();
  if (kContextHeaderSize + body > UINT32_MAX) return false;

  // The digest is under way (beside what follows, for a large body) as soon as the
  // blocks are the built file's.
  auto built = std::make_unique<BuiltFile>(
      MagicWord(), 7,
      std::array<BuiltFile::Block, 3>{std::make_shared<const std::vector<uint8_t>>(std::move(s0)),
                                      std::make_shared<const std::vector<uint8_t>>(std::move(s1)),
                                      std::make_shared<const std::vector<uint8_t>>(std::move(s2))});
  const std::array<BuiltFile::Block, 3>& blocks = built->Blocks();
  std::vector<EntrySpan> spans[3];
  bool unchanged = true;
  for (int i = 0; i < 3 && unchanged; ++i) {
    const std::vector<uint8_t>& block = *blocks[static_cast<size_t>(i)];
    unchanged = WritesBackUnchanged(ByteBuffer(block.data(), static_cast<uint32_t>(block.size())),
                                    spans[i]);
  }
  if (!unchanged) {
    // The reader decides what such sections hold: they are loaded from the file they
    // make, as one read from disk would be.
    std::vector<uint8_t> file(static_cast<size_t>(kContextHeaderSize + body));
    const std::array<uint8_t, kContextHeaderSize> header = built->Header();
    std::memcpy(file.data(), header.data(), header.size());
    size_t at = kContextHeaderSize;
    for (const BuiltFile::Block& b : blocks) {
      if (!b->empty()) std::memcpy(file.data() + at, b->data(), b->size());
      at += b->size();
    }
    built.reset();
    ByteBuffer cursor(file.data(), static_cast<uint32_t>(file.size()));
    return LoadContextImage(image, cursor).ok();
  }

  // These bytes were made here a moment ago: checking the digest just computed over them
  // would protect nothing. The header is set as the check would set it, the sections are
  // read as from a file (lists left encoded), and the blocks are kept for the writer,
  // which would make them again from the maps.
  image.Magic = MagicWord();
  image.BodyLength = static_cast<uint32_t>(body);
  image.SectionFlags = 7;
  image.SectionPresent = {true, true, true};
  for (size_t i = 0; i < 3; ++i) ReadBuiltSection(image.Maps[i], spans[i], blocks[i]);
  image.BuiltFile = std::move(built);
  return true;
}

bool SerializeSections(const ContextFileImage& image, ByteBuffer& out) {
  bool result = true;
  for (const PropertyMap& map : image.Maps) {
    out.PutU32(static_cast<uint32_t>(SectionBytes(map) - 4));
    out.PutU32(static_cast<uint32_t>(map.size()));
    for (const auto& [key, value] : map) {
      out.PutU16(static_cast<uint16_t>(key + 1));
      result = value ? value->Write(out) : false;
    }
  }
  return result;
}

bool WriteContextImage(const ContextFileImage& image, const std::u16string& target,
                       const std::u16string& accessOf) {
  if (image.BuiltFile) {
    const BuiltFile& built = *image.BuiltFile;
    std::vector<platform::BytePiece> body;
    for (const BuiltFile::Block& b : built.Blocks()) body.push_back({b->data(), b->size()});
    // The header, and with it the wait for the digest, comes after the body is written.
    return platform::WriteFileDurableHeaderLast(
        target, kContextHeaderSize, body,
        [&built](uint8_t* header) {
          const auto bytes = built.Header();
          std::memcpy(header, bytes.data(), bytes.size());
          return true;
        },
        accessOf);
  }
  uint64_t body = 0;
  for (const PropertyMap& map : image.Maps) body += SectionBytes(map);
  if (kContextHeaderSize + body > UINT32_MAX) return false;

  std::vector<uint8_t> bytes(static_cast<size_t>(kContextHeaderSize + body), 0);
  ByteBuffer out(bytes.data(), static_cast<uint32_t>(bytes.size()));
  out.Seek(kContextHeaderSize);
  SerializeSections(image, out);

  // The header is the one of the image last loaded. Its length and digest are taken
  // from the bytes actually written, which are the same whenever the maps still match
  // that image; should they not, a stale digest would make the file unreadable.
  const uint8_t* bodyBytes = bytes.data() + kContextHeaderSize;
  Md5::Digest digest = Md5::Of(bodyBytes, static_cast<size_t>(body));
  ByteBuffer header(bytes.data(), kContextHeaderSize);
  PutContextHeader(header, image.Magic, digest, static_cast<uint32_t>(body), image.SectionFlags);

  return platform::WriteWholeFile(target, bytes.data(), bytes.size(), accessOf) != 0;
}

}  // namespace qv
