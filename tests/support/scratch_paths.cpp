/*
 * Prepares temporary names, a file held in use and paths close to the system's length limit, for
 * tests that need these conditions on a real disk.
 */
#include "support/scratch_paths.h"

#include <string>

#include "platform/platform.h"
#include "support/temp_dir.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace qv::test {
namespace fs = std::filesystem;

fs::path TemporaryOf(const fs::path& target, unsigned slot) {
  return target.parent_path() / fs::path(qv::platform::TemporaryName(U16(target.filename()), slot));
}

HeldFile::HeldFile(const fs::path& p) {
  WriteFile(p, std::string("in use"));
#if defined(_WIN32)
  // Readers may share it; a delete may not.
  HANDLE h =
      ::CreateFileW(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  handle_ = reinterpret_cast<intptr_t>(h);
  ok_ = h != INVALID_HANDLE_VALUE;
#else
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  handle_ = fd;
  // The lock belongs to this open descriptor and lasts until the destructor closes it. LOCK_NB
  // makes a conflict show as ok() false instead of a hang.
  ok_ = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
#endif
}

HeldFile::~HeldFile() {
#if defined(_WIN32)
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
#else
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
#endif
}

#if !defined(_WIN32)
fs::path PathNearTheLimit(const fs::path& root, size_t shortBy) {
  const long limit = ::pathconf(root.c_str(), _PC_PATH_MAX);
  // Also catches pathconf's -1, which the cast below would turn into a huge length.
  if (limit <= 300) return {};
  // With a limit of 4096, shortBy 0 and a 10-byte root, longest is 4095; twenty folders reach 4030
  // bytes, leaving 64 for the name.
  const size_t longest = static_cast<size_t>(limit) - 1 - shortBy;
  fs::path folder = root;
  const std::string part(200, 'f');
  while (folder.native().size() + 1 + part.size() + 1 + 20 < longest) folder /= part;
  fs::create_directories(folder);
  return folder / std::string(longest - folder.native().size() - 1, 'n');
}
#endif

}  // namespace qv::test
