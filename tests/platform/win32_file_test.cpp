// The Windows file operations, on Wine's C: drive: wide names, sharing, the long-path
// form, the durable write and the wildcard rules that differ from POSIX.
#if defined(_WIN32)
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "support/temp_dir.h"

namespace qv::test {
using namespace qv::platform;

namespace {

namespace fs = std::filesystem;

std::wstring W(const std::u16string& s) {
  return std::wstring(s.begin(), s.end());
}

std::vector<uint8_t> Bytes(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

// Every name in dir, sorted; the durable write must leave no temporary file behind.
std::vector<std::string> Listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    names.push_back(qv::test::U8(U16(e.path().filename())));
  std::sort(names.begin(), names.end());
  return names;
}

class Win32FileTest : public ::testing::Test {
 protected:
  void TearDown() override { fault::Reset(); }
  TempDir dir_;
  std::u16string P(const std::string& rel) const { return U16(dir_.path() / fs::path(U16(rel))); }
};

// A path of exactly `length` units under the temporary folder, ending with `suffix`, in
// a chain of folders made through the "\\?\" form (the plain form may not reach that deep).
std::u16string DeepPath(const TempDir& dir, size_t length, const std::u16string& suffix) {
  const std::u16string folder = u"folder-with-a-long-name-0123456789\\";
  std::u16string path = U16(dir.path());
  if (path.back() != u'\\') path += u'\\';
  while (path.size() + folder.size() + suffix.size() + 1 < length) {
    path += folder;
    std::wstring longForm = L"\\\\?\\" + W(path);
    EXPECT_TRUE(::CreateDirectoryW(longForm.c_str(), nullptr) ||
                ::GetLastError() == ERROR_ALREADY_EXISTS);
  }
  EXPECT_GT(length, path.size() + suffix.size());
  return path + std::u16string(length - path.size() - suffix.size(), u'n') + suffix;
}

bool WriteLong(const std::u16string& path, const std::string& content) {
  std::wstring longForm = L"\\\\?\\" + W(path);
  HANDLE h = ::CreateFileW(longForm.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD n = 0;
  bool ok = ::WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &n, nullptr) &&
            n == content.size();
  ::CloseHandle(h);
  return ok;
}

// Deletes every file of a folder given in the "\\?\" form.
void DeleteFilesIn(const std::wstring& longFolder) {
  WIN32_FIND_DATAW entry{};
  HANDLE h = ::FindFirstFileW((longFolder + L"*").c_str(), &entry);
  if (h == INVALID_HANDLE_VALUE) return;
  do {
    if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      ::DeleteFileW((longFolder + entry.cFileName).c_str());
    }
  } while (::FindNextFileW(h, &entry));
  ::FindClose(h);
}

std::string ReadLong(const std::u16string& path) {
  std::wstring longForm = L"\\\\?\\" + W(path);
  HANDLE h = ::CreateFileW(longForm.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "<missing>";
  std::string out(4096, '\0');
  DWORD n = 0;
  ::ReadFile(h, out.data(), static_cast<DWORD>(out.size()), &n, nullptr);
  ::CloseHandle(h);
  out.resize(n);
  return out;
}

// ---- ReadFileShared ----------------------------------------------------------------

TEST_F(Win32FileTest, ReadsWholeFileWithNonAsciiName) {
  qv::test::WriteFile(dir_.path() / fs::path(P("种子 ünï.torrent")), "d4:infod4:name1:aee");
  std::vector<uint8_t> out;
  ASSERT_TRUE(ReadFileShared(P("种子 ünï.torrent"), 1000, out));
  EXPECT_EQ(out, Bytes("d4:infod4:name1:aee"));
}

TEST_F(Win32FileTest, SizeLimitIsExclusive) {
  qv::test::WriteFile(dir_ / "ten.bin", "0123456789");
  std::vector<uint8_t> out;
  EXPECT_FALSE(ReadFileShared(P("ten.bin"), 10, out));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(ReadFileShared(P("ten.bin"), 11, out));
  EXPECT_EQ(out.size(), 10u);
}

TEST_F(Win32FileTest, ReadRefusesMissingFileAndDirectory) {
  fs::create_directory(dir_ / "sub.torrent");
  std::vector<uint8_t> out{1, 2, 3};
  EXPECT_FALSE(ReadFileShared(P("missing.torrent"), 1000, out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(ReadFileShared(P("sub.torrent"), 1000, out));
  EXPECT_FALSE(ReadFileShared(u"", 1000, out));
}

// Another program reading the torrent (a client seeding it) must not stop the load; one
// that holds it open for writing does, since only read access is shared.
TEST_F(Win32FileTest, ReadSharesWithReadersOnly) {
  qv::test::WriteFile(dir_ / "m.torrent", "d4:infodee");
  std::wstring name = W(P("m.torrent"));
  std::vector<uint8_t> out;

  HANDLE reader = ::CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(ReadFileShared(P("m.torrent"), 1000, out));
  ::CloseHandle(reader);

  HANDLE writer = ::CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(ReadFileShared(P("m.torrent"), 1000, out));
  ::CloseHandle(writer);
}

// From 260 units on only the "\\?\" form reaches the file; it is built from the drive
// form, with slashes written as backslashes, as the system itself would read the name.
TEST_F(Win32FileTest, ReadsPathsOfLongPathLength) {
  for (size_t length : {259u, 260u, 400u}) {
    SCOPED_TRACE(length);
    std::u16string path = DeepPath(dir_, length, u".torrent");
    ASSERT_EQ(path.size(), length);
    ASSERT_TRUE(WriteLong(path, "d4:infodee"));
    std::vector<uint8_t> out;
    EXPECT_TRUE(ReadFileShared(path, 1000, out));
    EXPECT_EQ(out, Bytes("d4:infodee"));
    std::u16string slashed = path;
    std::replace(slashed.begin() + 3, slashed.end(), u'\\', u'/');
    EXPECT_TRUE(ReadFileShared(slashed, 1000, out));
    EXPECT_EQ(out, Bytes("d4:infodee"));
    // A folder argument ending with a separator gets another one appended: the plain form
    // reads a doubled separator as one, and so must the long form.
    std::u16string doubled = path;
    doubled.insert(doubled.rfind(u'\\'), u"\\");
    EXPECT_TRUE(ReadFileShared(doubled, 1000, out));
    EXPECT_EQ(out, Bytes("d4:infodee"));
  }
}

// Names of the files (not folders) of a folder given in the "\\?\" form, sorted.
std::vector<std::u16string> FilesIn(const std::wstring& longFolder) {
  std::vector<std::u16string> names;
  WIN32_FIND_DATAW entry{};
  HANDLE h = ::FindFirstFileW((longFolder + L"*").c_str(), &entry);
  if (h == INVALID_HANDLE_VALUE) return names;
  do {
    if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      names.emplace_back(entry.cFileName, entry.cFileName + ::wcslen(entry.cFileName));
    }
  } while (::FindNextFileW(h, &entry));
  ::FindClose(h);
  std::sort(names.begin(), names.end());
  return names;
}

// Below 260 units a name goes to the system as it is, which normalises it; from 260 on it
// takes the "\\?\" form, which the system takes literally. Both must name the same file:
// the folder "Co. Inc." is the folder "Co. Inc" either way (only the "\\?\" form could
// reach a folder that keeps the dot, made here empty to show that nothing goes there),
// and "." and ".." are resolved either way (the "\\?\" form refuses them).
TEST_F(Win32FileTest, PlainAndLongFormsNameTheSameFile) {
  const std::u16string base = U16(dir_.path()) + u"\\";
  struct Spelling {
    const char* name;
    std::u16string folder;  // as the caller spells it
    std::u16string onDisk;  // the folder the system reads it as
  } spellings[] = {
      {"TrailingDot", u"Co. Inc.\\", u"Co. Inc\\"},
      {"DotAndDotDot", u"sub\\.\\..\\sub\\", u"sub\\"},
  };
  ASSERT_TRUE(::CreateDirectoryW((L"\\\\?\\" + W(base) + L"Co. Inc").c_str(), nullptr));
  ASSERT_TRUE(::CreateDirectoryW((L"\\\\?\\" + W(base) + L"Co. Inc.").c_str(), nullptr));
  ASSERT_TRUE(::CreateDirectoryW((L"\\\\?\\" + W(base) + L"sub").c_str(), nullptr));
  const std::wstring decoy = L"\\\\?\\" + W(base) + L"Co. Inc.\\";

  const std::string data = "d4:infodee";
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(data.data());
  struct Case {
    const char* name;
    bool existing;  // the operation needs the file to be there
    std::function<bool(const std::u16string& path, const std::u16string& folder,
                       const std::u16string& tail)>
        run;
    // The files of the folder on disk afterwards, given the file's name.
    std::function<std::vector<std::u16string>(const std::u16string& file)> after;
  } cases[] = {
      {"ReadFileShared", true,
       [](const std::u16string& path, const std::u16string&, const std::u16string&) {
         std::vector<uint8_t> out;
         return ReadFileShared(path, 1000, out) && out == Bytes("d4:infodee");
       },
       [](const std::u16string& file) { return std::vector<std::u16string>{file}; }},
      {"FindEntry", true,
       [](const std::u16string& path, const std::u16string&, const std::u16string&) {
         return FindEntry(path) == EntryKind::kFile;
       },
       [](const std::u16string& file) { return std::vector<std::u16string>{file}; }},
      {"Open", true,
       [](const std::u16string& path, const std::u16string&, const std::u16string&) {
         return static_cast<bool>(File::Open(path, File::Mode::kRead));
       },
       [](const std::u16string& file) { return std::vector<std::u16string>{file}; }},
      {"ListBySuffix", true,
       [](const std::u16string&, const std::u16string& folder, const std::u16string& tail) {
         return ListBySuffix(folder, tail).size() == 1;
       },
       [](const std::u16string& file) { return std::vector<std::u16string>{file}; }},
      {"MoveNoReplace", true,
       [](const std::u16string& path, const std::u16string&, const std::u16string&) {
         std::u16string to = path;
         to.back() = u'x';
         return MoveNoReplace(path, to);
       },
       [](const std::u16string& file) {
         std::u16string moved = file;
         moved.back() = u'x';
         return std::vector<std::u16string>{moved};
       }},
      {"RemoveFile", true,
       [](const std::u16string& path, const std::u16string&, const std::u16string&) {
         return RemoveFile(path);
       },
       [](const std::u16string&) { return std::vector<std::u16string>{}; }},
      {"WriteFileDurable", false,
       [&](const std::u16string& path, const std::u16string&, const std::u16string&) {
         return WriteFileDurable(path, bytes, data.size());
       },
       [](const std::u16string& file) { return std::vector<std::u16string>{file}; }},
  };
  for (const Spelling& sp : spellings) {
    const std::u16string folder = base + sp.folder;
    const std::wstring onDisk = L"\\\\?\\" + W(base + sp.onDisk);
    for (const Case& c : cases) {
      for (size_t length : {259u, 260u, 261u}) {
        SCOPED_TRACE(std::string(sp.name) + " " + c.name + " " + std::to_string(length));
        // The file is "n" + tail, so "*" + tail as a search pattern is as long as the path.
        ASSERT_LT(folder.size() + 9, length);
        const std::u16string tail = std::u16string(length - folder.size() - 9, u'n') + u".torrent";
        const std::u16string file = u"n" + tail;
        const std::u16string path = folder + file;
        ASSERT_EQ(path.size(), length);
        if (c.existing) {
          ASSERT_TRUE(WriteLong(base + sp.onDisk + file, data));
        }
        EXPECT_TRUE(c.run(path, folder, tail));
        EXPECT_EQ(FilesIn(onDisk), c.after(file));
        EXPECT_EQ(FilesIn(decoy), std::vector<std::u16string>{});
        DeleteFilesIn(onDisk);
        DeleteFilesIn(decoy);
      }
    }
  }
  // The folder's own cleanup reaches it by the plain form, which cannot name the decoy.
  EXPECT_TRUE(::RemoveDirectoryW(decoy.substr(0, decoy.size() - 1).c_str()));
}

// A name that any Windows version reads as a device (NUL, and up to Windows 10 also
// NUL.txt, CON.bt.np) takes the "\\?\" form at every length, the only form that names a
// file of that name on every version: the legacy engine made such files that way, and
// they are found, read, moved, replaced and deleted as files. The device itself is never
// reached (a move onto it would copy the data into NUL and delete the source). Wine reads
// device names as Windows 10 does.
TEST_F(Win32FileTest, DeviceNamesNameFiles) {
  for (size_t length : {0u, 260u, 261u}) {
    for (const std::u16string name : {u"nul.txt.bt.np", u"NUL", u"CON.bt.np", u"COM1.log.bt.np",
                                      u"aux .txt.bt.np", u"conout$"}) {
      SCOPED_TRACE(qv::test::U8(name) + " " + std::to_string(length));
      // 0: a short path.
      const std::u16string path =
          length ? DeepPath(dir_, length, u"\\" + name) : U16(dir_.path()) + u"\\sub\\" + name;
      if (length) {
        ASSERT_EQ(path.size(), length);
      }
      const std::u16string folder = path.substr(0, path.rfind(u'\\') + 1);
      const std::wstring longFolder = L"\\\\?\\" + W(folder);
      ASSERT_TRUE(::CreateDirectoryW(longFolder.c_str(), nullptr));
      ASSERT_TRUE(WriteLong(path, "data"));

      EXPECT_EQ(FindEntry(path), EntryKind::kFile);
      std::vector<uint8_t> out;
      EXPECT_TRUE(ReadFileShared(path, 100, out));
      EXPECT_EQ(out, Bytes("data"));
      const std::u16string moved = path + u".qvnp";
      EXPECT_TRUE(MoveNoReplace(path, moved));
      EXPECT_EQ(ReadLong(moved), "data");
      EXPECT_EQ(ReadLong(path), "<missing>");
      EXPECT_TRUE(WriteFileDurable(moved, reinterpret_cast<const uint8_t*>("new!"), 4));
      EXPECT_EQ(ReadLong(moved), "new!");
      EXPECT_TRUE(RemoveFile(moved));
      EXPECT_EQ(FilesIn(longFolder), std::vector<std::u16string>{});
      // Whatever is left has a name that only the "\\?\" form can delete.
      DeleteFilesIn(longFolder);
      EXPECT_TRUE(::RemoveDirectoryW(longFolder.c_str()));
    }
  }
}

// A relative name of that kind is resolved against the current folder, as the system
// resolves any relative name, and names the file there.
TEST_F(Win32FileTest, RelativeDeviceNamesNameFilesOfTheCurrentFolder) {
  wchar_t previous[MAX_PATH + 1] = {};
  ASSERT_NE(::GetCurrentDirectoryW(MAX_PATH + 1, previous), 0u);
  ASSERT_TRUE(::SetCurrentDirectoryW(W(U16(dir_.path())).c_str()));
  ASSERT_TRUE(WriteLong(U16(dir_.path()) + u"\\CON.bt.np", "data"));
  EXPECT_EQ(NodeAt(u"CON.bt.np"), NodeKind::kRegular);
  EXPECT_TRUE(MoveNoReplace(u"CON.bt.np", u"CON.bt.qvnp"));
  EXPECT_TRUE(WriteFileDurable(u"nul.txt", reinterpret_cast<const uint8_t*>("new!"), 4));
  ::SetCurrentDirectoryW(previous);
  EXPECT_EQ(ReadLong(U16(dir_.path()) + u"\\CON.bt.qvnp"), "data");
  EXPECT_EQ(ReadLong(U16(dir_.path()) + u"\\nul.txt"), "new!");
  EXPECT_EQ(ReadLong(U16(dir_.path()) + u"\\CON.bt.np"), "<missing>");
}

// ---- WriteFileDurable ------------------------------------------------------------------

TEST_F(Win32FileTest, DurableWriteReplacesAndLeavesNoTemporaryFile) {
  qv::test::WriteFile(dir_ / "a.zip.qvnp.cfg", "old content that is longer");
  const std::string fresh = "QDLCTX new";
  ASSERT_TRUE(WriteFileDurable(P("a.zip.qvnp.cfg"), reinterpret_cast<const uint8_t*>(fresh.data()),
                               fresh.size()));
  EXPECT_EQ(qv::test::ReadFile(dir_ / "a.zip.qvnp.cfg"), Bytes(fresh));
  EXPECT_EQ(Listing(dir_.path()), std::vector<std::string>{"a.zip.qvnp.cfg"});
}

TEST_F(Win32FileTest, DurableWriteCreatesNonAsciiName) {
  const std::string data = "x";
  ASSERT_TRUE(
      WriteFileDurable(P("电影.qvnp.cfg"), reinterpret_cast<const uint8_t*>(data.data()), 1));
  EXPECT_EQ(qv::test::ReadFile(dir_.path() / fs::path(P("电影.qvnp.cfg"))), Bytes("x"));
}

// A failure just before the rename (the seam's second consultation) must leave the old
// content whole and remove the temporary file.
TEST_F(Win32FileTest, DurableWriteInterruptedBeforeRenameKeepsOldContent) {
  qv::test::WriteFile(dir_ / "c.cfg", "previous");
  const std::string fresh = "next";
  fault::FailAt(2);
  EXPECT_FALSE(
      WriteFileDurable(P("c.cfg"), reinterpret_cast<const uint8_t*>(fresh.data()), fresh.size()));
  EXPECT_EQ(qv::test::ReadFile(dir_ / "c.cfg"), Bytes("previous"));
  EXPECT_EQ(Listing(dir_.path()), std::vector<std::string>{"c.cfg"});
}

TEST_F(Win32FileTest, DurableWriteFailsOnDirectoryOrMissingFolder) {
  fs::create_directory(dir_ / "taken.cfg");
  const std::string data = "data";
  const uint8_t* p = reinterpret_cast<const uint8_t*>(data.data());
  EXPECT_FALSE(WriteFileDurable(P("taken.cfg"), p, data.size()));
  EXPECT_TRUE(fs::is_directory(dir_ / "taken.cfg"));
  EXPECT_FALSE(WriteFileDurable(P("no-such-folder\\x.cfg"), p, data.size()));
  EXPECT_EQ(Listing(dir_.path()), std::vector<std::string>{"taken.cfg"});
}

// The temporary name is longer than the target: a target just under 260 units must not
// fail because its temporary file would need the long form.
TEST_F(Win32FileTest, DurableWriteNearAndBeyondLongPathLength) {
  for (size_t length : {250u, 300u}) {
    SCOPED_TRACE(length);
    std::u16string path = DeepPath(dir_, length, u".qvnp.cfg");
    const std::string data = "content " + std::to_string(length);
    ASSERT_TRUE(WriteFileDurable(path, reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    EXPECT_EQ(ReadLong(path), data);
  }
}

// ---- FindEntry, ListBySuffix -------------------------------------------------------------

TEST_F(Win32FileTest, FindEntryKinds) {
  qv::test::WriteFile(dir_ / "ab.txt", "1");
  fs::create_directory(dir_ / "sub");
  struct Case {
    std::string name;
    EntryKind kind;
  } cases[] = {
      {"ab.txt", EntryKind::kFile},
      {"sub", EntryKind::kDirectory},
      {"missing.txt", EntryKind::kNone},
      // Wildcards would find ab.txt; no file can carry these characters in its name.
      {"a*.txt", EntryKind::kNone},
      {"a?.txt", EntryKind::kNone},
      {"a<.txt", EntryKind::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FindEntry(P(c.name)), c.kind);
  }
  std::u16string slashed = P("ab.txt");
  std::replace(slashed.begin(), slashed.end(), u'\\', u'/');
  EXPECT_EQ(FindEntry(slashed), EntryKind::kFile);
  EXPECT_EQ(FindEntry(u""), EntryKind::kNone);
}

// The wildcard search follows Windows' rules: the suffix matches whatever the case, and
// folders are listed like files (the caller skips them).
TEST_F(Win32FileTest, ListBySuffixFollowsWindowsWildcards) {
  qv::test::WriteFile(dir_ / "a.torrent", "1");
  qv::test::WriteFile(dir_ / "B.TORRENT", "1");
  qv::test::WriteFile(dir_.path() / fs::path(P("电影.torrent")), "1");
  qv::test::WriteFile(dir_ / "c.torrent.part", "1");
  qv::test::WriteFile(dir_ / "d.bt.np", "1");
  fs::create_directory(dir_ / "x.torrent");
  std::u16string dir = U16(dir_.path()) + u"\\";
  std::vector<std::u16string> names = ListBySuffix(dir, u".torrent");
  std::sort(names.begin(), names.end());
  std::vector<std::u16string> expected = {u"B.TORRENT", u"a.torrent", u"x.torrent",
                                          u"电影.torrent"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  EXPECT_TRUE(ListBySuffix(dir + u"missing\\", u".torrent").empty());
}

TEST_F(Win32FileTest, ListBySuffixOfEmptyDirIsTheCurrentFolder) {
  qv::test::WriteFile(dir_ / "here.torrent", "1");
  wchar_t previous[MAX_PATH * 4];
  ASSERT_GT(::GetCurrentDirectoryW(MAX_PATH * 4, previous), 0u);
  ASSERT_TRUE(::SetCurrentDirectoryW(W(U16(dir_.path())).c_str()));
  std::vector<std::u16string> names = ListBySuffix(u"", u".torrent");
  ::SetCurrentDirectoryW(previous);
  EXPECT_EQ(names, std::vector<std::u16string>{u"here.torrent"});
}

// ---- MoveNoReplace, RemoveFile -------------------------------------------------------------

// A move flushes the renamed file and its folder where the system lets it: a file or a
// folder that cannot be opened for writing (read-only, held without write sharing) is
// moved all the same, and its flush skipped.
TEST_F(Win32FileTest, MoveIsNotRefusedByAFlushTheSystemRefuses) {
  struct Case {
    const char* name;
    DWORD attributes;  // of the moved file
    DWORD holderShare;  // a reader holding the file, with this sharing; 0: none holds it
  } cases[] = {
      {"ReadOnly", FILE_ATTRIBUTE_READONLY, 0},
      {"HeldWithoutWriteSharing", FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_DELETE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::u16string from = P(std::string(c.name) + ".np"), to = P(std::string(c.name) + ".qvnp");
    qv::test::WriteFile(fs::path(from), "data");
    ASSERT_TRUE(::SetFileAttributesW(W(from).c_str(), c.attributes));
    HANDLE holder = c.holderShare ? ::CreateFileW(W(from).c_str(), GENERIC_READ, c.holderShare,
                                                  nullptr, OPEN_EXISTING, 0, nullptr)
                                  : INVALID_HANDLE_VALUE;
    EXPECT_EQ(MoveNoReplaceWithReason(from, to), MoveOutcome::kMoved);
    if (holder != INVALID_HANDLE_VALUE) ::CloseHandle(holder);
    EXPECT_EQ(qv::test::ReadFile(fs::path(to)), Bytes("data"));
    EXPECT_FALSE(qv::test::Exists(fs::path(from)));
    ::SetFileAttributesW(W(to).c_str(), FILE_ATTRIBUTE_NORMAL);
  }
  // A read-only folder is flushed as far as the system lets; a missing one is no folder
  // that anything was moved into.
  ASSERT_TRUE(::SetFileAttributesW(W(U16(dir_.path())).c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_TRUE(FlushFolder(U16(dir_.path())));
  ::SetFileAttributesW(W(U16(dir_.path())).c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_FALSE(FlushFolder(P("absent")));
}

TEST_F(Win32FileTest, MoveNeverReplaces) {
  qv::test::WriteFile(dir_.path() / fs::path(P("电影.zip.np")), "data");
  ASSERT_TRUE(MoveNoReplace(P("电影.zip.np"), P("电影.zip.qvnp")));
  EXPECT_FALSE(qv::test::Exists(dir_.path() / fs::path(P("电影.zip.np"))));
  EXPECT_EQ(qv::test::ReadFile(dir_.path() / fs::path(P("电影.zip.qvnp"))), Bytes("data"));

  qv::test::WriteFile(dir_ / "b.np", "source");
  qv::test::WriteFile(dir_ / "b.qvnp", "target");
  EXPECT_FALSE(MoveNoReplace(P("b.np"), P("b.qvnp")));
  EXPECT_EQ(qv::test::ReadFile(dir_ / "b.np"), Bytes("source"));
  EXPECT_EQ(qv::test::ReadFile(dir_ / "b.qvnp"), Bytes("target"));

  EXPECT_FALSE(MoveNoReplace(P("missing.np"), P("missing.qvnp")));
  EXPECT_FALSE(qv::test::Exists(dir_ / "missing.qvnp"));
}

// The configuration is deleted by its wide name: a name that the ANSI code page cannot
// spell is still found.
TEST_F(Win32FileTest, RemoveFileByWideName) {
  const std::string name = "Ж中 ü.np.cfg";
  qv::test::WriteFile(dir_.path() / fs::path(P(name)), "cfg");
  EXPECT_TRUE(RemoveFile(P(name)));
  EXPECT_FALSE(qv::test::Exists(dir_.path() / fs::path(P(name))));
  EXPECT_FALSE(RemoveFile(P(name)));
  fs::create_directory(dir_ / "d.np.cfg");
  EXPECT_FALSE(RemoveFile(P("d.np.cfg")));
  EXPECT_TRUE(fs::is_directory(dir_ / "d.np.cfg"));
}

// A read-only file (restored from a disc, or marked in Explorer) cannot be deleted as it
// is: the attribute is cleared first. When the file still cannot be deleted, it keeps its
// attribute.
TEST_F(Win32FileTest, RemoveFileClearsReadOnly) {
  qv::test::WriteFile(dir_ / "ro.np.cfg", "cfg");
  const std::wstring name = W(P("ro.np.cfg"));
  ASSERT_TRUE(::SetFileAttributesW(name.c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_FALSE(::DeleteFileW(name.c_str()));  // as Windows does, Wine refuses it too
  EXPECT_TRUE(RemoveFile(P("ro.np.cfg")));
  EXPECT_FALSE(qv::test::Exists(dir_ / "ro.np.cfg"));

  qv::test::WriteFile(dir_ / "held.np.cfg", "cfg");
  const std::wstring held = W(P("held.np.cfg"));
  ASSERT_TRUE(::SetFileAttributesW(held.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE));
  HANDLE reader = ::CreateFileW(held.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(RemoveFile(P("held.np.cfg")));
  ::CloseHandle(reader);
  EXPECT_EQ(::GetFileAttributesW(held.c_str()),
            DWORD{FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE});
}

// The read-only attribute belongs to the file, not to its name: a configuration that is
// one of several hard links (a backup made by linking) is deleted without the other names
// losing the attribute.
TEST_F(Win32FileTest, RemoveFileLeavesOtherLinksReadOnly) {
  qv::test::WriteFile(dir_ / "linked.np.cfg", "cfg");
  const std::wstring name = W(P("linked.np.cfg")), other = W(P("backup.cfg"));
  ASSERT_TRUE(::CreateHardLinkW(other.c_str(), name.c_str(), nullptr));
  ASSERT_TRUE(::SetFileAttributesW(name.c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_NE(::GetFileAttributesW(other.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_TRUE(RemoveFile(P("linked.np.cfg")));
  EXPECT_FALSE(qv::test::Exists(dir_ / "linked.np.cfg"));
  EXPECT_NE(::GetFileAttributesW(other.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  ::SetFileAttributesW(other.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// Another program holds a file open without FILE_SHARE_DELETE (a CRT reader, an indexer,
// a backup or antivirus tool): the delete, the replacing rename of the durable write and
// a move are tried again for a while. Released after a moment, the operation succeeds;
// held throughout, it fails after the bound (about 2 s) and changes nothing.
TEST_F(Win32FileTest, OperationsWaitForAFileHeldOpen) {
  const std::string fresh = "new content";
  struct Case {
    const char* name;
    const char* held;  // the file the other program holds
    std::function<bool()> run;
    // The files of the folder, with their content, after success and after failure.
    std::vector<std::pair<std::string, std::string>> succeeded, failed;
  } cases[] = {
      {"RemoveFile",
       "a.np.cfg",
       [&] { return RemoveFile(P("a.np.cfg")); },
       {},
       {{"a.np.cfg", "old"}}},
      {"WriteFileDurable",
       "a.np.cfg",
       [&] {
         return WriteFileDurable(P("a.np.cfg"), reinterpret_cast<const uint8_t*>(fresh.data()),
                                 fresh.size());
       },
       {{"a.np.cfg", fresh}},
       {{"a.np.cfg", "old"}}},
      {"MoveNoReplace",
       "a.np.cfg",
       [&] { return MoveNoReplace(P("a.np.cfg"), P("a.qvnp.cfg")); },
       {{"a.qvnp.cfg", "old"}},
       {{"a.np.cfg", "old"}}},
  };
  for (const Case& c : cases) {
    for (bool released : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (released ? " released" : " held"));
      for (const auto& e : fs::directory_iterator(dir_.path())) fs::remove(e.path());
      qv::test::WriteFile(dir_ / c.held, "old");
      HANDLE reader =
          ::CreateFileW(W(P(c.held)).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(reader, INVALID_HANDLE_VALUE);
      std::thread release([&] {
        if (!released) return;
        ::Sleep(300);
        ::CloseHandle(reader);
      });
      const DWORD start = ::GetTickCount();
      const bool ok = c.run();
      const DWORD waited = ::GetTickCount() - start;
      release.join();
      if (!released) ::CloseHandle(reader);
      std::cout << c.name << (released ? " released after 300 ms: " : " held: ") << waited
                << " ms\n";
      EXPECT_EQ(ok, released);
      std::vector<std::pair<std::string, std::string>> files;
      for (const auto& e : fs::directory_iterator(dir_.path())) {
        const std::vector<uint8_t> bytes = qv::test::ReadFile(e.path());
        files.emplace_back(qv::test::U8(U16(e.path().filename())),
                           std::string(bytes.begin(), bytes.end()));
      }
      std::sort(files.begin(), files.end());
      EXPECT_EQ(files, released ? c.succeeded : c.failed);
    }
  }
}

// ---- File ----------------------------------------------------------------------------

TEST_F(Win32FileTest, FileWriteTruncatesAndReadBack) {
  qv::test::WriteFile(dir_ / "f.bin", "much longer old content");
  {
    File f = File::Open(P("f.bin"), File::Mode::kWrite);
    ASSERT_TRUE(f);
    EXPECT_EQ(f.Write("new", 3), 3u);
  }
  File r = File::Open(P("f.bin"), File::Mode::kRead);
  ASSERT_TRUE(r);
  int64_t size = -1;
  ASSERT_TRUE(r.SizeBySeek(size));
  EXPECT_EQ(size, 3);
  ASSERT_TRUE(r.Seek(1));
  char buf[8] = {};
  EXPECT_EQ(r.Read(buf, sizeof buf), 2u);
  EXPECT_EQ(std::string(buf, 2), "ew");
  EXPECT_FALSE(File::Open(P("missing.bin"), File::Mode::kRead));
  EXPECT_FALSE(File::Open(P("no-folder\\x.bin"), File::Mode::kWrite));
}

// Sizes and offsets beyond 4 GiB need the 64-bit seek and tell. The file is sparse, so
// it takes no room on the disk.
TEST_F(Win32FileTest, SeekAndSizeBeyondFourGiB) {
  const int64_t beyond = (int64_t{5} << 30) + 7;
  {
    HANDLE h = ::CreateFileW(W(P("big.bin")).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD ignored = 0;
    ::DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr);
    LARGE_INTEGER at;
    at.QuadPart = beyond;
    ASSERT_TRUE(::SetFilePointerEx(h, at, nullptr, FILE_BEGIN));
    DWORD n = 0;
    ASSERT_TRUE(::WriteFile(h, "Z", 1, &n, nullptr));
    ::CloseHandle(h);
  }
  File f = File::Open(P("big.bin"), File::Mode::kRead);
  ASSERT_TRUE(f);
  int64_t size = 0;
  ASSERT_TRUE(f.SizeBySeek(size));
  EXPECT_EQ(size, beyond + 1);
  ASSERT_TRUE(f.Seek(beyond));
  char c = 0;
  EXPECT_EQ(f.Read(&c, 1), 1u);
  EXPECT_EQ(c, 'Z');
}

// ---- fault seam ------------------------------------------------------------------------

// Each operation consults the seam before it touches the disk: armed for the first
// consultation, it fails and changes nothing.
TEST_F(Win32FileTest, EveryOperationConsultsTheSeamFirst) {
  qv::test::WriteFile(dir_ / "src.np", "data");
  qv::test::WriteFile(dir_ / "keep.cfg", "keep");
  const auto before = qv::test::Snapshot(dir_.path());
  const std::string data = "new";
  const uint8_t* p = reinterpret_cast<const uint8_t*>(data.data());
  struct Case {
    const char* name;
    std::function<bool()> succeeded;
  } cases[] = {
      {"Open", [&] { return static_cast<bool>(File::Open(P("src.np"), File::Mode::kRead)); }},
      {"OpenWrite",
       [&] { return static_cast<bool>(File::Open(P("new.bin"), File::Mode::kWrite)); }},
      {"ReadFileShared",
       [&] {
         std::vector<uint8_t> out;
         return ReadFileShared(P("src.np"), 100, out);
       }},
      {"WriteFileDurable", [&] { return WriteFileDurable(P("keep.cfg"), p, data.size()); }},
      {"FindEntry", [&] { return FindEntry(P("src.np")) != EntryKind::kNone; }},
      {"ListBySuffix", [&] { return !ListBySuffix(U16(dir_.path()) + u"\\", u".np").empty(); }},
      {"MoveNoReplace", [&] { return MoveNoReplace(P("src.np"), P("src.qvnp")); }},
      {"RemoveFile", [&] { return RemoveFile(P("keep.cfg")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fault::FailAt(1);
    EXPECT_FALSE(c.succeeded());
    EXPECT_EQ(fault::Count(), 1u);
    EXPECT_EQ(qv::test::Snapshot(dir_.path()), before);
  }
  // Reads and writes through an open file consult it as well.
  File r = File::Open(P("src.np"), File::Mode::kRead);
  ASSERT_TRUE(r);
  char buf[4];
  fault::FailAt(1);
  EXPECT_EQ(r.Read(buf, sizeof buf), 0u);
  File w = File::Open(P("out.bin"), File::Mode::kWrite);
  ASSERT_TRUE(w);
  fault::FailAt(1);
  EXPECT_EQ(w.Write("abc", 3), 0u);
}

}  // namespace
}  // namespace qv::test
#endif  // _WIN32
