// The trailer of an eMule temporary file and the ed2k link built from it.
#include "legacy/ed2k_link.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "legacy/emule_trailer.h"
#include "model/download_context.h"
#include "model/emule_conversion.h"
#include "support/temp_dir.h"
#include "writers/emule_config_writer.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using Hash16 = std::array<uint8_t, 16>;

Hash16 Counting() {
  Hash16 h{};
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(i);
  return h;
}

// A temporary data file of contentBytes bytes followed by the trailer bytes given.
void WriteTemp(const fs::path& p, uint64_t contentBytes, const std::string& trailer) {
  std::string bytes = writers::EmuleSampleContent(contentBytes);
  bytes.append(trailer.begin(), trailer.end());
  qv::test::WriteFile(p, bytes);
}

struct TrailerCase {
  const char* name;
  uint64_t contentBytes;  // bytes before the trailer
  uint64_t storedSize;
  uint32_t trailerLength;
  bool trailerValid;
  bool linkBuilt;
};

void PrintTo(const TrailerCase& c, std::ostream* os) {
  *os << c.name;
}

const TrailerCase kTrailers[] = {
    {"OneMebibyte", 1048576, 1048576, 24, true, true},
    {"ExactlyTwentyEightBytes", 0, 0, 24, false, false},
    {"OneByteBeforeTheTrailer", 1, 1, 24, true, true},
    {"StoredSizeBelowTheData", 5000, 4000, 24, true, true},
    {"LastWord28", 5000, 5000, 28, false, false},
    {"LastWord0", 5000, 5000, 0, false, false},
    {"StoredSizeBeyondLengthMinus28", 5000, 5001, 24, false, false},
    {"StoredSizeAllOnes", 5000, ~uint64_t{0}, 24, false, false},
    // A valid trailer, but a download of no bytes has no link.
    {"StoredSizeZero", 5000, 0, 24, true, false},
};

class TrailerTable : public testing::TestWithParam<TrailerCase> {};

TEST_P(TrailerTable, ReadsAndBuilds) {
  const TrailerCase& c = GetParam();
  TempDir dir;
  const fs::path temp = dir / "movie.avi.emule.np";
  WriteTemp(temp, c.contentBytes,
            writers::WriteEmuleTrailer(c.storedSize, Counting(), c.trailerLength));

  DownloadContext context(U16(temp), U16(dir / "movie.avi.emule.np.cfg"), u"");
  uint64_t size = 12345;
  std::string text = "untouched";
  ASSERT_EQ(ReadEmuleTrailer(context.DataPath, context.MovedDataPath, size, text).ok(),
            c.trailerValid);
  if (c.trailerValid) {
    EXPECT_EQ(size, c.storedSize);
    EXPECT_EQ(text, "000102030405060708090A0B0C0D0E0F");
  } else {
    EXPECT_EQ(size, 12345u);
    EXPECT_EQ(text, "untouched");
  }

  context.Ed2kLink = u"before";
  context.Ed2kHashText = u"before";
  ASSERT_EQ(BuildEd2kLink(context).ok(), c.linkBuilt);
  if (c.linkBuilt) {
    EXPECT_EQ(context.Ed2kLink, u"ed2k://|file|movie.avi|" + U16(std::to_string(c.storedSize)) +
                                    u"|000102030405060708090A0B0C0D0E0F|/");
    EXPECT_EQ(context.Ed2kHashText, u"000102030405060708090A0B0C0D0E0F");
  } else {
    EXPECT_EQ(context.Ed2kLink, u"before");
    EXPECT_EQ(context.Ed2kHashText, u"before");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TrailerTable, testing::ValuesIn(kTrailers),
                         [](const testing::TestParamInfo<TrailerCase>& i) {
                           return std::string(i.param.name);
                         });

TEST(EmuleTrailer, MissingOrTinyFileIsRefused) {
  TempDir dir;
  uint64_t size = 0;
  std::string text;
  DownloadContext missing(U16(dir / "gone.emule.np"), u"", u"");
  EXPECT_FALSE(ReadEmuleTrailer(missing.DataPath, missing.MovedDataPath, size, text));
  EXPECT_FALSE(BuildEd2kLink(missing));

  qv::test::WriteFile(dir / "empty.emule.np", std::string());
  DownloadContext empty(U16(dir / "empty.emule.np"), u"", u"");
  EXPECT_FALSE(ReadEmuleTrailer(empty.DataPath, empty.MovedDataPath, size, text));

  // 24 as the last word but no room for the size and hash in front of it.
  qv::test::WriteFile(dir / "short.emule.np", std::string("\x18\0\0\0", 4));
  DownloadContext shortFile(U16(dir / "short.emule.np"), u"", u"");
  EXPECT_FALSE(ReadEmuleTrailer(shortFile.DataPath, shortFile.MovedDataPath, size, text));

  // A folder of that name cannot be read as a file.
  fs::create_directory(dir / "folder.emule.np");
  DownloadContext folder(U16(dir / "folder.emule.np"), u"", u"");
  EXPECT_FALSE(ReadEmuleTrailer(folder.DataPath, folder.MovedDataPath, size, text));
}

// An interrupted migration may already have moved the temporary file to its current
// name; the trailer is then read there, but only when nothing is at the legacy name.
TEST(EmuleTrailer, ReadFromTheMovedFileWhenTheLegacyNameIsGone) {
  TempDir dir;
  const fs::path legacy = dir / "movie.avi.emule.np";
  const fs::path moved = dir / "movie.avi.emule.qvnp";
  WriteTemp(moved, 4096, writers::WriteEmuleTrailer(4096, Counting()));
  DownloadContext context(U16(legacy), U16(dir / "movie.avi.emule.np.cfg"), u"");
  EXPECT_FALSE(BuildEd2kLink(context)) << "no moved name given: the legacy name alone";
  context.MovedDataPath = U16(moved);
  ASSERT_TRUE(BuildEd2kLink(context));
  EXPECT_EQ(context.Ed2kLink, u"ed2k://|file|movie.avi|4096|000102030405060708090A0B0C0D0E0F|/");

  // A file at the legacy name wins, even an unusable one.
  WriteTemp(legacy, 10, writers::WriteEmuleTrailer(10, Counting(), 28));
  uint64_t size = 0;
  std::string text;
  EXPECT_FALSE(ReadEmuleTrailer(context.DataPath, context.MovedDataPath, size, text));
  // So does a folder at the legacy name.
  fs::remove(legacy);
  fs::create_directory(legacy);
  EXPECT_FALSE(ReadEmuleTrailer(context.DataPath, context.MovedDataPath, size, text));
}

// Every hash byte value comes out as two upper-case digits, high nibble first.
TEST(EmuleTrailer, HashDigitsAreUpperCaseHighNibbleFirst) {
  TempDir dir;
  const fs::path temp = dir / "x.emule.np";
  Hash16 hash = {0xAB, 0xCD, 0xEF, 0x10, 0x9F, 0xF9, 0x00, 0xFF,
                 0x5A, 0xA5, 0x01, 0x80, 0x7E, 0xE7, 0xC3, 0x3C};
  WriteTemp(temp, 64, writers::WriteEmuleTrailer(64, hash));
  DownloadContext context(U16(temp), u"", u"");
  uint64_t size = 0;
  std::string text;
  ASSERT_TRUE(ReadEmuleTrailer(context.DataPath, context.MovedDataPath, size, text));
  EXPECT_EQ(text, "ABCDEF109FF900FF5AA501807EE7C33C");
}

struct NameCase {
  const char* fileName;  // created inside the test folder
  const char16_t* expectedName;
};

// The name comes from the data path and goes into the link as it is.
TEST(Ed2kLink, NameFromTheDataPath) {
  const NameCase cases[] = {
    {"np.emule.np", u"np"},
#if !defined(_WIN32)  // '|' cannot stand in a Windows file name
    {"a|b c%.bin.emule.np", u"a|b c%.bin"},
#endif
    {"\xC3\xA9t\xC3\xA9.mkv.emule.np", u"\u00e9t\u00e9.mkv"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.fileName);
    TempDir dir;
    const std::string utf8 = c.fileName;
    const fs::path temp = dir.path() / fs::path(std::u8string(utf8.begin(), utf8.end()));
    WriteTemp(temp, 100, writers::WriteEmuleTrailer(100, Counting()));
    DownloadContext context(U16(temp), u"", u"");
    ASSERT_TRUE(BuildEd2kLink(context));
    EXPECT_EQ(context.Ed2kLink, std::u16string(u"ed2k://|file|") + c.expectedName +
                                    u"|100|000102030405060708090A0B0C0D0E0F|/");
  }
}

// A bare file name has no separator in front of it: no name, no link, although the
// trailer itself is fine.
TEST(Ed2kLink, BareFileNameFails) {
  TempDir dir;
  WriteTemp(dir / "movie.avi.emule.np", 100, writers::WriteEmuleTrailer(100, Counting()));
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  DownloadContext context(u"movie.avi.emule.np", u"", u"");
  uint64_t size = 0;
  std::string text;
  const bool trailer = ReadEmuleTrailer(context.DataPath, context.MovedDataPath, size, text).ok();
  const bool built = BuildEd2kLink(context).ok();
  fs::current_path(previous);
  EXPECT_TRUE(trailer);
  EXPECT_FALSE(built);
  EXPECT_TRUE(context.Ed2kLink.empty());
}

// ---- against rhash ------------------------------------------------------------------

bool HaveRhash() {
  return std::system("command -v rhash >/dev/null 2>&1") == 0;
}

std::string RunToString(const std::string& command, const fs::path& out) {
  if (std::system((command + " > '" + out.string() + "' 2>/dev/null").c_str()) != 0) return {};
  std::ifstream f(out);
  std::stringstream s;
  s << f.rdbuf();
  std::string text = s.str();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// ed2k://|file|name|size|hash|<extra fields>|/ less the extra fields.
std::string WithoutExtraFields(const std::string& link) {
  std::vector<std::string> parts;
  std::string::size_type start = 0, bar;
  while ((bar = link.find('|', start)) != std::string::npos) {
    parts.push_back(link.substr(start, bar - start));
    start = bar + 1;
  }
  parts.push_back(link.substr(start));
  if (parts.size() < 6) return link;
  return parts[0] + "|" + parts[1] + "|" + parts[2] + "|" + parts[3] + "|" + parts[4] + "|" +
         parts.back();
}

Hash16 FromHex(const std::string& hex) {
  Hash16 h{};
  for (size_t i = 0; i < h.size() && 2 * i + 1 < hex.size(); ++i) {
    h[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  }
  return h;
}

// A temporary file whose trailer carries the real ed2k hash of its content (more than
// one 9,728,000-byte chunk, so the hash is one of chunk hashes) gives the link rhash
// prints for the finished file.
TEST(Ed2kLink, MatchesRhashForRealContent) {
  if (!HaveRhash()) GTEST_SKIP() << "rhash is not installed; the ed2k oracle is skipped";
  TempDir dir;
  const uint64_t size = 9728000 + 54321;
  const std::string content = writers::EmuleSampleContent(size);
  const fs::path finished = dir / "movie.avi";
  qv::test::WriteFile(finished, content);

  const std::string simple =
      RunToString("rhash --ed2k --simple '" + finished.string() + "'", dir / "hash.txt");
  ASSERT_GE(simple.size(), 32u) << "rhash gave no hash";
  const std::string hashHex = simple.substr(0, 32);
  const std::string rhashLink =
      RunToString("rhash --uppercase --ed2k-link '" + finished.string() + "'", dir / "link.txt");
  ASSERT_EQ(rhashLink.rfind("ed2k://|file|movie.avi|", 0), 0u) << rhashLink;

  const fs::path temp = dir / "movie.avi.emule.np";
  ASSERT_TRUE(writers::WriteEmuleTempFile(temp, content, size, FromHex(hashHex)));
  DownloadContext context(U16(temp), U16(dir / "movie.avi.emule.np.cfg"), u"");
  ASSERT_TRUE(BuildEd2kLink(context));
  EXPECT_EQ(qv::test::U8(context.Ed2kLink), WithoutExtraFields(rhashLink));
  std::string upper = hashHex;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(qv::test::U8(context.Ed2kHashText), upper);
}

}  // namespace
}  // namespace qv::test
