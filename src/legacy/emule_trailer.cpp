#include "legacy/emule_trailer.h"

#include <array>

#include "base/byte_buffer.h"
#include "platform/files.h"

namespace qv {
namespace {

constexpr int64_t kTrailerBytes = 28;
constexpr uint32_t kTrailerLength = 24;

}  // namespace

LoadStatus ReadEmuleTrailer(const std::u16string& dataPath, const std::u16string& movedPath,
                            uint64_t& fileSize, std::string& hashText) {
  const std::u16string* read = &dataPath;
  platform::File file = platform::File::Open(dataPath, platform::File::Mode::kRead);
  if (!file && platform::FindEntry(dataPath) == platform::EntryKind::kNone) {
    // A call interrupted after its first commit step has already moved the temporary
    // file to its current name, while the legacy configuration is still there. Without
    // looking there the migration could never be completed by calling again.
    if (!movedPath.empty() && movedPath != dataPath && platform::ExistsAsFile(movedPath)) {
      file = platform::File::Open(movedPath, platform::File::Mode::kRead);
      read = &movedPath;
    }
  }
  if (!file) return LoadStatus::Whole("cannot be opened").In(*read);
  int64_t length = 0;
  if (!file.SizeBySeek(length)) return LoadStatus::Whole("its size cannot be had").In(*read);
  if (length <= kTrailerBytes) {
    return LoadStatus::Broken(-1, "trailer", "the file holds 28 bytes or fewer").In(*read);
  }
  if (!file.Seek(length - kTrailerBytes)) return LoadStatus::Whole("cannot be read").In(*read);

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
  const int64_t at = length - kTrailerBytes;
  if (trailerLength != kTrailerLength) {
    return LoadStatus::Broken(at + 24, "trailer length", "is not 24").In(*read);
  }
  if (size > static_cast<uint64_t>(at)) {
    return LoadStatus::Broken(at, "stored size", "beyond the bytes before the trailer").In(*read);
  }

  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(2 * hash.size());
  for (uint8_t b : hash) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0F]);
  }
  fileSize = size;
  hashText = std::move(text);
  return {};
}

}  // namespace qv
