// Paths for tests of our temporary files and of the system's length limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace qv::test {

// Where the library puts its temporary file for target in the given slot.
std::filesystem::path TemporaryOf(const std::filesystem::path& target, unsigned slot);

// A file written with "in use" and held open the way a write in progress holds its
// temporary file (locked on POSIX, open without sharing the delete on Windows), until
// destroyed; such a file must never be taken for abandoned.
class HeldFile {
 public:
  explicit HeldFile(const std::filesystem::path& p);
  ~HeldFile();
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
  intptr_t handle_ = -1;
};

#if !defined(_WIN32)
// A file path under root that is shortBy bytes shorter than the longest path the system
// takes (PATH_MAX less its terminating NUL), made of 200-byte folders, which are created,
// and a last name of at least 20 bytes. Empty when the system states no limit.
std::filesystem::path PathNearTheLimit(const std::filesystem::path& root, size_t shortBy);
#endif

}  // namespace qv::test
