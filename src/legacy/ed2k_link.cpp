#include "legacy/ed2k_link.h"

#include <array>

#include "api/task_files.h"
#include "base/byte_buffer.h"
#include "legacy/download_file_name.h"
#include "model/download_context.h"
#include "platform/platform.h"
#include "text/text.h"

namespace qv {
namespace {

constexpr int64_t kTrailerBytes = 28;
constexpr uint32_t kTrailerLength = 24;

}  // namespace

bool ReadEmuleTrailer(const DownloadContext& context, uint64_t& fileSize, std::string& hashText) {
  platform::File file = platform::File::Open(context.DataPath, platform::File::Mode::kRead);
  if (!file && platform::FindEntry(context.DataPath) == platform::EntryKind::kNone) {
    // A call interrupted after its first commit step has already moved the temporary
    // file to its current name, while the legacy configuration is still there. Without
    // looking there the migration could never be completed by calling again.
    const std::u16string moved = TaskFiles{context.DataPath, {}}.NewTempPath();
    if (moved != context.DataPath && platform::ExistsAsFile(moved)) {
      file = platform::File::Open(moved, platform::File::Mode::kRead);
    }
  }
  if (!file) return false;
  int64_t length = 0;
  if (!file.SizeBySeek(length) || length <= kTrailerBytes) return false;
  if (!file.Seek(length - kTrailerBytes)) return false;

  // Bytes that cannot be read stay zero: a short read then fails the length word.
  std::array<uint8_t, kTrailerBytes> raw{};
  file.Read(raw.data(), raw.size());
  ByteBuffer in(static_cast<const uint8_t*>(raw.data()), static_cast<uint32_t>(raw.size()));
  uint64_t size = 0;
  std::array<uint8_t, 16> hash{};
  uint32_t trailerLength = 0;
  in.GetU64(size);
  in.GetBytes(hash.data(), hash.size());
  in.GetU32(trailerLength);
  if (trailerLength != kTrailerLength) return false;
  if (size > static_cast<uint64_t>(length - kTrailerBytes)) return false;

  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(2 * hash.size());
  for (uint8_t b : hash) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0F]);
  }
  fileSize = size;
  hashText = std::move(text);
  return true;
}

bool BuildEd2kLink(DownloadContext& context) {
  const std::u16string name = DownloadFileName(context);
  if (name.empty()) return false;
  uint64_t size = 0;
  std::string hashText;
  if (!ReadEmuleTrailer(context, size, hashText) || hashText.empty() || size == 0) return false;
  std::u16string hash = MultiByteToWide(hashText.data(), hashText.size(), 0);
  if (hash.empty()) return false;

  const std::string digits = std::to_string(size);
  std::u16string link = u"ed2k://|file|" + name + u"|";
  link.append(digits.begin(), digits.end());
  link += u"|" + hash + u"|/";
  context.Ed2kLink = std::move(link);
  context.Ed2kHashText = std::move(hash);
  return true;
}

}  // namespace qv
