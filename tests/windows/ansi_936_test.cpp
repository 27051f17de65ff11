// Under the ANSI code page of a Chinese Windows (936): code page 0 is GBK, so a torrent
// name in GBK that declares no encoding still converts when detection gives no answer.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "torrent/text.h"

namespace {

const std::string kGbk = "\xD6\xD0\xCE\xC4\xB5\xE7\xD3\xB0";  // 中文电影
const std::string kUtf8 = "\xE4\xB8\xAD\xE6\x96\x87\xE7\x94\xB5\xE5\xBD\xB1";

class Ansi936Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // Anything else means the locale was not set up, and every check below would pass or
    // fail for the wrong reason.
    ASSERT_EQ(::GetACP(), 936u);
  }
};

TEST_F(Ansi936Test, CodePageZeroIsGbk) {
  std::u16string wide;
  ASSERT_TRUE(qv::platform::MultiByteToWide(0, kGbk.data(), kGbk.size(), wide));
  EXPECT_EQ(wide, u"中文电影");
  std::string ansi;
  ASSERT_TRUE(qv::platform::WideToAnsi(wide.data(), wide.size(), ansi));
  EXPECT_EQ(ansi, kGbk);
}

// Declared GBK converts without detection; undeclared falls to the detector, and when it
// has no answer (Wine's MLang never has one) to code page 0, which is GBK here too.
TEST_F(Ansi936Test, GbkTorrentNamesConvert) {
  EXPECT_EQ(qv::NameToUtf8(kGbk, 936), kUtf8);
  EXPECT_EQ(qv::NameToUtf8(kGbk, -1), kUtf8);
  // Declared UTF-8 is taken as it is, whatever the ANSI code page.
  EXPECT_EQ(qv::NameToUtf8(kGbk, 65001), kGbk);
}

}  // namespace
