/*
 * Converts file system paths to UTF-16 units or to bytes, copying wherever the platform's native
 * form already fits.
 */
#include "base/native_path.h"

#include "base/utf.h"

namespace qv {

bool NativePathToUnits(const std::filesystem::path& path, std::u16string& out) {
  const auto& native = path.native();
#if defined(_WIN32)
  out.assign(native.begin(), native.end());
  return true;
#else
  out = Utf8ToUtf16(native);
  // Empty output from a non-empty path is the sign of a failed conversion.
  return native.empty() || !out.empty();
#endif
}

std::string NativePathBytes(const std::filesystem::path& path) {
#if defined(_WIN32)
  std::u16string units;
  NativePathToUnits(path, units);
  return Utf16ToUtf8(units);
#else
  return path.native();
#endif
}

}  // namespace qv
