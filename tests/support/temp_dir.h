// A fresh temporary folder per test, removed afterwards, with helpers to build
// paths, write files and read them back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qv::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // A path inside the folder (with '/' separators on POSIX, '\' on Windows).
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// UTF-16 form of a filesystem path, as the library takes it.
std::u16string U16(const std::filesystem::path& p);
std::u16string U16(const std::string& utf8);
std::string U8(const std::u16string& s);

void WriteFile(const std::filesystem::path& p, const std::vector<uint8_t>& bytes);
void WriteFile(const std::filesystem::path& p, const std::string& bytes);
std::vector<uint8_t> ReadFile(const std::filesystem::path& p);
bool Exists(const std::filesystem::path& p);

// Every regular file under root (relative path in generic form -> content), sorted by
// path, for before/after comparisons.
using Tree = std::vector<std::pair<std::string, std::vector<uint8_t>>>;
Tree Snapshot(const std::filesystem::path& root);

}  // namespace qv::test
