#include "context/context_file.h"

#include <cstring>
#include <vector>

#include "base/task_kind.h"
#include "crypto/md5.h"
#include "model/download_context.h"
#include "platform/platform.h"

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

void PutHeader(ByteBuffer& out, uint64_t magic, const std::array<uint8_t, 16>& digest,
               uint32_t bodyLength, uint64_t flags) {
  out.PutU64(magic);
  out.PutBytes(digest.data(), digest.size());
  out.PutU32(bodyLength);
  out.PutU64(flags);
}

}  // namespace

bool CheckHeader(DownloadContext& context, ByteBuffer& image) {
  if (image.Size() <= kContextHeaderSize) return false;
  image.Seek(0);
  image.GetU64(context.Magic);
  image.GetBytes(context.Digest.data(), context.Digest.size());
  image.GetU32(context.BodyLength);
  image.GetU64(context.SectionFlags);

  if (context.Magic != MagicWord()) return false;
  if (context.BodyLength > image.Remaining()) return false;
  Md5::Digest digest = Md5::Of(image.Data() + kContextHeaderSize, context.BodyLength);
  if (digest != context.Digest) return false;

  context.SectionPresent[0] = (context.SectionFlags & 1) != 0;
  context.SectionPresent[1] = (context.SectionFlags & 2) != 0;
  context.SectionPresent[2] = (context.SectionFlags & 4) != 0;
  return true;
}

bool ReadSection(DownloadContext& context, ByteBuffer& in, int section) {
  if (section < 0 || section > 2) return false;
  // The stored length is not trusted: entries are read until their count is reached.
  in.Skip(4);
  uint32_t count = 0;
  if (!in.GetU32(count) || count == 0) return true;

  PropertyMap& map = context.Maps[static_cast<size_t>(section)];
  // Every entry takes at least its number and type code, so a corrupt count ends at the
  // end of the bytes, not after count allocations.
  for (uint32_t i = 0; i < count; ++i) {
    in.Skip(2);
    uint16_t type = 0;
    std::unique_ptr<PropertyValue> value;
    if (in.GetU16(type)) value = CreateFromType(type);
    if (!value) {
      context.ClearMaps();
      return false;
    }
    // A value cut short keeps what it read; reading goes on where it stopped.
    value->Read(in);
    // Keys arrive in ascending order, so the end is the right hint (until they wrap).
    map.insert_or_assign(map.end(), static_cast<uint16_t>(i), std::move(value));
  }
  return true;
}

bool LoadContextImage(DownloadContext& context, ByteBuffer& image) {
  if (!CheckHeader(context, image) || !context.SectionPresent[0]) return false;
  // Sections are read from the body only: bytes after it are not covered by the digest.
  ByteBuffer body(image.Data(), kContextHeaderSize + context.BodyLength);
  body.Seek(kContextHeaderSize);
  for (int s = 0; s < 3; ++s) {
    if (!context.SectionPresent[static_cast<size_t>(s)]) continue;
    if (!ReadSection(context, body, s)) return false;
  }
  image.Seek(body.Position());
  return true;
}

bool LoadSections(DownloadContext& context, const ByteBuffer& s0, const ByteBuffer& s1,
                  const ByteBuffer& s2, const std::function<void()>& copied) {
  context.ClearMaps();
  const ByteBuffer* parts[3] = {&s0, &s1, &s2};
  uint64_t body = 0;
  for (const ByteBuffer* p : parts) body += p->Size();
  if (kContextHeaderSize + body > UINT32_MAX) return false;

  Md5 md5;
  for (const ByteBuffer* p : parts) {
    if (p->Size()) md5.Update(p->Data(), p->Size());
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(kContextHeaderSize + body));
  ByteBuffer image(bytes.data(), static_cast<uint32_t>(bytes.size()));
  PutHeader(image, MagicWord(), md5.Final(), static_cast<uint32_t>(body), 7);
  for (const ByteBuffer* p : parts) image.PutBytes(p->Data(), p->Size());
  if (copied) copied();
  image.Seek(0);
  return LoadContextImage(context, image);
}

bool SerializeSections(const DownloadContext& context, ByteBuffer& out) {
  bool result = true;
  for (const PropertyMap& map : context.Maps) {
    out.PutU32(static_cast<uint32_t>(SectionBytes(map) - 4));
    out.PutU32(static_cast<uint32_t>(map.size()));
    for (const auto& [key, value] : map) {
      out.PutU16(static_cast<uint16_t>(key + 1));
      result = value ? value->Write(out) : false;
    }
  }
  return result;
}

bool WriteContextFile(const DownloadContext& context, const std::u16string& target) {
  if (!context.Loaded) return false;
  if (target == context.ConfigPath) return true;

  uint64_t body = 0;
  for (const PropertyMap& map : context.Maps) body += SectionBytes(map);
  if (kContextHeaderSize + body > UINT32_MAX) return false;

  std::vector<uint8_t> bytes(static_cast<size_t>(kContextHeaderSize + body), 0);
  ByteBuffer out(bytes.data(), static_cast<uint32_t>(bytes.size()));
  out.Seek(kContextHeaderSize);
  SerializeSections(context, out);

  // The header is the one of the image last loaded. Its length and digest are taken
  // from the bytes actually written, which are the same whenever the maps still match
  // that image; should they not, a stale digest would make the file unreadable.
  const uint8_t* bodyBytes = bytes.data() + kContextHeaderSize;
  Md5::Digest digest = Md5::Of(bodyBytes, static_cast<size_t>(body));
  ByteBuffer header(bytes.data(), kContextHeaderSize);
  PutHeader(header, context.Magic, digest, static_cast<uint32_t>(body), context.SectionFlags);

  return platform::WriteWholeFile(target, bytes.data(), bytes.size()) != 0;
}

}  // namespace qv
