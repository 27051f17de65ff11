// The current-form context file.
//
//   offset 0   8   Magic         "QDLCTX" followed by two zero bytes
//   offset 8   16  Digest        MD5 of the body (BodyLength bytes from offset 36)
//   offset 24  4   BodyLength    u32
//   offset 28  8   SectionFlags  u64: 1 section 0, 2 section 1, 4 section 2 present
//   offset 36      body          the present sections in order 0, 1, 2
// An image must be longer than the 36-byte header.
//
// Section: u32 SectionLength (bytes after this field), u32 EntryCount, then per entry a
// u16 stored number (map key + 1, ignored by the reader) and the value's full encoding.
// The reader numbers entries 0, 1, 2, ... in file order.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/byte_buffer.h"

namespace qv {

class DownloadContext;

inline constexpr uint32_t kContextHeaderSize = 36;
inline constexpr char kContextMagic[8] = {'Q', 'D', 'L', 'C', 'T', 'X', 0, 0};

bool CheckHeader(DownloadContext& context, ByteBuffer& image);
bool ReadSection(DownloadContext& context, ByteBuffer& in, int section);
bool LoadContextImage(DownloadContext& context, ByteBuffer& image);
// Loads three sections through the image a context file of them would be. copied, when
// given, runs once their bytes are in that image and before any value is read, so that
// their owner can release them.
bool LoadSections(DownloadContext& context, const ByteBuffer& s0, const ByteBuffer& s1,
                  const ByteBuffer& s2, const std::function<void()>& copied = {});
bool SerializeSections(const DownloadContext& context, ByteBuffer& out);
bool WriteContextFile(const DownloadContext& context, const std::u16string& target);

}  // namespace qv
