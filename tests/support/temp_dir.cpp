/*
 * Gives each test a folder of its own and deletes it with the object, converts text between paths,
 * UTF-8 and UTF-16, and moves whole files to and from memory. Snapshot lists a tree as sorted
 * pairs of relative name and content, so two snapshots can be compared directly. A folder that
 * cannot be made and a file that cannot be opened for reading raise runtime_error, while the
 * destructor drops its errors. On Windows both deletion and the tree walk use the long path form.
 */
#include "support/temp_dir.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <random>
#include <stdexcept>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace qv::test {
namespace fs = std::filesystem;

TempDir::TempDir() {
  static std::atomic<uint64_t> counter{0};
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = fs::temp_directory_path() /
                         ("qvtest-" + std::to_string(rd()) + "-" + std::to_string(counter++));
    std::error_code ec;
    // False here also covers a name that already exists, so a folder made by someone else is never
    // adopted; the next attempt draws a new name.
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken the owner's rights off this folder, and without them its entries could
  // not be listed or removed.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::path all = path_;
#if defined(_WIN32)
  // Only the long form removes what lies deeper than 260 units or has a device's name.
  if (all.native().rfind(L"\\\\?\\", 0) != 0) {
    all = fs::absolute(path_, ec);
    all.make_preferred();
    all = fs::path(L"\\\\?\\" + all.native());
  }
#endif
  fs::remove_all(all, ec);
}

std::u16string U16(const fs::path& p) {
  return p.u16string();
}

std::u16string U16(const std::string& utf8) {
  // The char8_t string makes path read the bytes as UTF-8; a plain char string would be read in
  // the ANSI code page on Windows.
  return fs::path(std::u8string(utf8.begin(), utf8.end())).u16string();
}

std::string U8(const std::u16string& s) {
  std::u8string u = fs::path(s).u8string();
  return std::string(u.begin(), u.end());
}

void WriteFile(const fs::path& p, const std::vector<uint8_t>& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

void WriteFile(const fs::path& p, const std::string& bytes) {
  WriteFile(p, std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

std::vector<uint8_t> ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  // In blocks: byte by byte, files of tens of MiB take seconds in sanitizer builds.
  std::vector<uint8_t> out;
  // The last, partial block makes read fail but still sets gcount, so the loop tests both: 70000
  // bytes arrive as 65536 and then 4464.
  char buf[1 << 16];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) out.insert(out.end(), buf, buf + in.gcount());
  return out;
}

bool Exists(const fs::path& p) {
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling symbolic link counts as existing.
  return fs::exists(fs::symlink_status(p, ec));
}

#if defined(_WIN32)
namespace {

// The standard library's walk cannot reach paths of 260 units or more under MinGW, so
// Windows walks with the system's own search in the long form.
void Walk(const std::wstring& dir, const std::wstring& rel,
          std::vector<std::pair<std::string, std::vector<uint8_t>>>& out) {
  WIN32_FIND_DATAW data;
  HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &data);
  if (h == INVALID_HANDLE_VALUE) return;
  do {
    std::wstring name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    std::wstring full = dir + L"\\" + name, sub = rel.empty() ? name : rel + L"/" + name;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      Walk(full, sub, out);
      continue;
    }
    std::vector<uint8_t> bytes;
    HANDLE f = CreateFileW(full.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot read a file of the tree");
    char buf[1 << 16];
    DWORD got = 0;
    // The leading :: picks the system call; the ReadFile of this namespace would hide it.
    while (::ReadFile(f, buf, sizeof buf, &got, nullptr) && got > 0)
      bytes.insert(bytes.end(), buf, buf + got);
    CloseHandle(f);
    std::u8string u = fs::path(sub).generic_u8string();
    out.emplace_back(std::string(u.begin(), u.end()), std::move(bytes));
  } while (FindNextFileW(h, &data));
  FindClose(h);
}

}  // namespace
#endif

Tree Snapshot(const fs::path& root) {
  Tree out;
#if defined(_WIN32)
  fs::path absolute = fs::absolute(root);
  absolute.make_preferred();
  std::wstring base = absolute.native();
  while (!base.empty() && base.back() == L'\\') base.pop_back();
  // The long form is taken literally by the system, so the path is made absolute, with
  // backslashes, before the prefix goes on.
  if (base.rfind(L"\\\\?\\", 0) != 0) base = L"\\\\?\\" + base;
  Walk(base, L"", out);
#else
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::u8string name = fs::relative(e.path(), root).generic_u8string();
    out.emplace_back(std::string(name.begin(), name.end()), ReadFile(e.path()));
  }
#endif
  // Directory walks promise no order; without the sort equal trees could compare as different.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qv::test
