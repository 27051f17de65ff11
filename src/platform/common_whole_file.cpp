/*
 * Reads a file into memory in one piece, and passes every write on to WriteDurable. The write
 * functions differ only in the pieces and the header they hand over.
 */
#include "platform/durable_write.h"
#include "platform/files.h"

namespace qv::platform {

bool ReadWholeFile(const std::u16string& path, std::vector<uint8_t>& out) {
  out.clear();
  File file = File::Open(path, File::Mode::kRead);
  if (!file) return false;
  int64_t size = 0;
  if (!file.SizeBySeek(size)) return false;
  // The size is taken as a signed 32-bit value; anything that does not fit is refused.
  if (size <= 0 || size > INT32_MAX) return false;
  // Finding the size moved the position to the end, so without this seek the read would get
  // nothing.
  if (!file.Seek(0)) return false;
  out.resize(static_cast<size_t>(size));
  size_t got = file.Read(out.data(), out.size());
  if (got == 0) {
    out.clear();
    out.shrink_to_fit();
    return false;
  }
  // A read that stops early still succeeds with what it got: 60 bytes of an expected 100 leave 60
  // in out.
  out.resize(got);
  return true;
}

bool WriteFileDurable(const std::u16string& path, const uint8_t* data, size_t size,
                      const std::u16string& accessOf) {
  const BytePiece whole{data, size};
  return WriteDurable(path, 0, &whole, 1, nullptr, accessOf);
}

bool WriteFileDurableHeaderLast(const std::u16string& path, size_t headerSize,
                                const std::vector<BytePiece>& body,
                                const std::function<bool(uint8_t* header)>& header,
                                const std::u16string& accessOf) {
  return WriteDurable(path, headerSize, body.data(), body.size(), &header, accessOf);
}

size_t WriteWholeFile(const std::u16string& path, const uint8_t* data, size_t size,
                      const std::u16string& accessOf) {
  // Nothing is written for empty data, so an existing target keeps its content.
  if (size == 0) return 0;
  return WriteFileDurable(path, data, size, accessOf) ? size : 0;
}

}  // namespace qv::platform
