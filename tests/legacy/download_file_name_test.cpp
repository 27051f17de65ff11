// The downloaded file's name as the HTTP/FTP and eMule conversions take it from the
// temporary data path.
#include "legacy/download_file_name.h"

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace qv::test {
namespace {

struct NameCase {
  const char16_t* path;  // '/' stands for the platform's separator
  const char16_t* name;
};

const NameCase kNames[] = {
    {u"/dl/a.zip.np", u"a.zip"},
    {u"/dl/movie.avi.emule.np", u"movie.avi"},
    {u"/dl/movie/x.bin.bt.np", u"x.bin"},
    // The last "emule.np" counts, not the "np" of the name.
    {u"/dl/np.emule.np", u"np"},
    {u"/dl/a.np.np", u"a.np"},
    // The kind comes first, then its suffix's last occurrence.
    {u"/dl/a.bt.np.np", u"a"},
    // A folder's name is no suffix: the kind is the file name's.
    {u"/dl/x.emule.np/inner", u""},
    {u"/emule.np/dl/a.zip.np", u"a.zip"},
    {u"/dl/x.bt.np/a.zip.np", u"a.zip"},
    // The unit before the suffix goes with it, whatever it is.
    {u"/dl/a.zipXnp", u"a.zip"},
    // No separator before the name, or nothing after it.
    {u"a.zip.np", u""},
    {u"/dl/.np", u""},
    {u"/snp/file.zip", u""},
    // The suffix at the very start, or missing altogether.
    {u"np", u""},
    {u"emule.np", u""},
    {u"/dl/a.zip", u""},
    {u"", u""},
};

std::u16string Native(const char16_t* s) {
  std::u16string out(s);
  for (char16_t& u : out) {
    if (u == u'/') u = platform::kSeparator;
  }
  return out;
}

void PrintTo(const NameCase& c, std::ostream* os) {
  std::string s;
  for (const char16_t* p = c.path; *p; ++p) s.push_back(*p < 0x80 ? static_cast<char>(*p) : '?');
  *os << s;
}

class NameTest : public testing::TestWithParam<NameCase> {};

TEST_P(NameTest, TakesTheNameAfterTheLastSeparator) {
  EXPECT_EQ(DownloadFileName(Native(GetParam().path)), Native(GetParam().name));
}

INSTANTIATE_TEST_SUITE_P(DownloadFileName, NameTest, testing::ValuesIn(kNames));

TEST(DownloadFileName, OnlyThePlatformSeparatorSeparates) {
#if defined(_WIN32)
  EXPECT_EQ(DownloadFileName(u"D:\\dl/sub/a.zip.np"), u"dl/sub/a.zip");
  EXPECT_EQ(DownloadFileName(u"D:/dl/a.zip.np"), u"");
#else
  EXPECT_EQ(DownloadFileName(u"/dl/sub\\a.zip.np"), u"sub\\a.zip");
  EXPECT_EQ(DownloadFileName(u"D:\\dl\\a.zip.np"), u"");
#endif
}

TEST(DownloadFileName, KeepsNonAsciiUnitsUnchanged) {
  EXPECT_EQ(DownloadFileName(Native(u"/dl/\u00e9t\u00e9 \U0001F600.txt.np")),
            u"\u00e9t\u00e9 \U0001F600.txt");
}

}  // namespace
}  // namespace qv::test
