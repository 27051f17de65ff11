// Downloads handed over under their current-form names, read back through the exported
// functions: what each reports, and that nothing on disk changes.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "support/shared_lib.h"
#include "support/temp_dir.h"
#include "writers/context_image.h"
#include "writers/torrent_writer.h"

#if defined(QV_HAVE_OPENSSL)
#include <openssl/evp.h>
#else
#include "crypto/sha1.h"
#endif

namespace qv::test {
namespace {

using qv::writers::CtxSection;
using qv::writers::CtxValue;

// Builds context files by hand from numbered sections, so each test decides exactly which
// properties a download has, and compares what the exports report with those values. Lay writes
// the temporary file and its configuration; Call then runs V2 and V1 on the same path, checks that
// they agree and returns the V2 result, leaving the V1 result in v1_. Lay or an equivalent set of
// writes must therefore come before Call, and v1_ is meaningful only after it. The two URL
// constants are one text, as stored in UTF-8 and as reported in UTF-16.
const std::string kUrl = "http://example.org/f\xc3\xbcr/a.zip";
const std::u16string kUrl16 = u"http://example.org/f\u00fcr/a.zip";

// Values are numbered by position from 1, so the type is property 1, the source of the reported
// task type. The sizes need not match the disk: Lay writes four bytes where this says 8192, and
// the read-back still succeeds.
CtxSection CommonSection(int64_t type) {
  return CtxSection::Numbered(
      {CtxValue::Int(type), CtxValue::Int(8192),
       CtxValue::List({CtxValue::List({CtxValue::Str("a.zip"), CtxValue::Int(8192)})}),
       CtxValue::Int(0), CtxValue::Int(4096),
       CtxValue::List({CtxValue::List({CtxValue::Int(0), CtxValue::Int(4096)})}),
       CtxValue::Int(4096), CtxValue::Int(0), CtxValue::Int(0), CtxValue::List()});
}

// Map 1 of an HTTP/FTP download with properties 1 to 17; 9 and 17 as given (absent
// when not set, which makes the section end at 8).
CtxSection HttpSection(const std::string& url, std::optional<int64_t> flag9,
                       std::optional<std::string> text17) {
  // Properties 1 to 8. The second one holds a different text, so a link taken from the wrong
  // property would fail the comparison.
  std::vector<CtxValue> values = {CtxValue::Str(url), CtxValue::Str("second"), CtxValue::Str(""),
                                  CtxValue::Int(0),   CtxValue::Str(""),       CtxValue::Str(""),
                                  CtxValue::List(),   CtxValue::Int(0)};
  // Numbering by position allows no gaps, so asking for either property creates all of 9 to 17.
  // With a flag and no text, 9 values are padded to 16 and an empty property 17 follows.
  if (flag9 || text17) {
    values.push_back(CtxValue::Int(flag9.value_or(0)));
    while (values.size() < 16) values.push_back(CtxValue::Str(""));
    values.push_back(CtxValue::Str(text17.value_or("")));
  }
  return CtxSection::Numbered(std::move(values));
}

class ReadBack : public ::testing::Test {
 protected:
  // Writes the current-form temporary file and its context file.
  void Lay(const std::string& temp, const std::string& cfg, const CtxSection& s1,
           const CtxSection& s2) {
    qv::test::WriteFile(dir_ / temp, std::string("data"));
    // The order matters: the first section stays empty, s1 is map 1 with the properties of the
    // download's kind, and s2 is the common section with the task type.
    qv::test::WriteFile(dir_ / cfg, qv::writers::EncodeContextImage(CtxSection{}, s1, s2));
  }

  // Calls both exports and checks the folder is unchanged by either.
  qv::test::V2Result Call(const std::string& temp) {
    auto before = qv::test::Snapshot(dir_.path());
    // The host passes paths in the platform's own spelling (backslashes on Windows).
    const std::u16string path = U16((dir_ / temp).make_preferred());
    // The configuration folder is passed for every kind, but the HTTP and eMule tests never create
    // it: their configuration lies beside the temporary file.
    qv::test::V2Result r = qv::test::CallV2(path, U16(dir_ / "cfg"));
    v1_ = qv::test::CallV1(path, U16(dir_ / "cfg"));
    EXPECT_EQ(qv::test::Snapshot(dir_.path()), before);
    EXPECT_EQ(v1_.code, r.code);
    // After a failure the two exports are held to the same code only.
    if (r.code == 0) {
      EXPECT_EQ(v1_.taskType, r.taskType);
      EXPECT_EQ(v1_.link, r.link);
      EXPECT_EQ(v1_.torrentPath, r.torrentPath);
    }
    return r;
  }

  qv::test::TempDir dir_;
  qv::test::V1Result v1_;
};

TEST_F(ReadBack, HttpDownload) {
  Lay("a.zip.qvnp", "a.zip.qvnp.cfg", HttpSection(kUrl, std::nullopt, std::nullopt),
      CommonSection(1));
  qv::test::V2Result r = Call("a.zip.qvnp");
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.taskType, 1u);
  EXPECT_EQ(r.link, kUrl16);
  EXPECT_TRUE(r.torrentNull);
  EXPECT_EQ(r.httpFlag, 0u);  // no property 9
  EXPECT_TRUE(r.textNull);
  EXPECT_EQ(v1_.linkLength, static_cast<int32_t>(kUrl16.size()));
  EXPECT_EQ(v1_.torrentLength, 0);
}

struct FlagCase {
  int64_t value;
  uint32_t flag;
};

// WithParamInterface adds just the parameter. TestWithParam would bring in a second testing::Test
// base beside the one from ReadBack.
class HttpFlag : public ReadBack, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(HttpFlag, IsBit4OfProperty9) {
  Lay("a.zip.qvnp", "a.zip.qvnp.cfg", HttpSection(kUrl, GetParam().value, "text \xe2\x82\xac"),
      CommonSection(1));
  qv::test::V2Result r = Call("a.zip.qvnp");
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.httpFlag, GetParam().flag);
  EXPECT_EQ(r.httpText, u"text \u20ac");
}

// 15 has all the bits below bit 4 and gives 0, which rules out a plain non-zero test; 48 is 32 +
// 16 and gives 1, so other bits do not matter and the result is 0 or 1, not 16.
INSTANTIATE_TEST_SUITE_P(ReadBack, HttpFlag,
                         ::testing::Values(FlagCase{16, 1}, FlagCase{15, 0}, FlagCase{48, 1},
                                           FlagCase{0, 0}, FlagCase{-1, 1}));

TEST_F(ReadBack, InvalidUtf8LinkIsEmpty) {
  // 0xC3 needs a continuation byte and "(" is none. The link is dropped, yet the call succeeds and
  // the flag is still reported.
  Lay("a.zip.qvnp", "a.zip.qvnp.cfg", HttpSection("http://x/\xc3(", 16, std::nullopt),
      CommonSection(1));
  qv::test::V2Result r = Call("a.zip.qvnp");
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.taskType, 1u);
  EXPECT_TRUE(r.linkNull);
  EXPECT_EQ(v1_.linkLength, 0);
  EXPECT_EQ(r.httpFlag, 1u);
}

TEST_F(ReadBack, EmuleDownload) {
  const std::string link = "ed2k://|file|a.zip|8192|0123456789ABCDEF0123456789ABCDEF|/";
  CtxSection s1 = CtxSection::Numbered({CtxValue::Str(link), CtxValue::Str(std::string(16, '\x01')),
                                        CtxValue::Str(""), CtxValue::List(), CtxValue::Str(""),
                                        CtxValue::Str(""), CtxValue::List(), CtxValue::List()});
  // The two names do not share a full stem: the configuration of a.zip.emule.qvnp is
  // a.zip.qvemule.cfg, without the .emule part.
  Lay("a.zip.emule.qvnp", "a.zip.qvemule.cfg", s1, CommonSection(2));
  qv::test::V2Result r = Call("a.zip.emule.qvnp");
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.taskType, 2u);
  EXPECT_EQ(r.link, U16(link));
  EXPECT_TRUE(r.torrentNull);
  EXPECT_EQ(r.httpFlag, 0xFFFFFFFFu);
  EXPECT_TRUE(r.textNull);
}

TEST_F(ReadBack, EmuleDownloadWithoutALink) {
  // Map 1 is empty, so there is no link to report, while the type still comes from the common
  // section.
  Lay("a.zip.emule.qvnp", "a.zip.qvemule.cfg", CtxSection{}, CommonSection(2));
  qv::test::V2Result r = Call("a.zip.emule.qvnp");
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.taskType, 2u);
  EXPECT_TRUE(r.linkNull);
}

// Without a task type the download cannot be committed, not even as a read-back.
TEST_F(ReadBack, NoTaskTypeIsARenameFailure) {
  // Map 1 is complete here, so the missing type alone causes code 3, and the URL in it must not
  // reach the record.
  Lay("a.zip.qvnp", "a.zip.qvnp.cfg", HttpSection(kUrl, 16, "t"), CtxSection{});
  qv::test::V2Result r = Call("a.zip.qvnp");
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.taskType, 0u);
  EXPECT_TRUE(r.linkNull);
}

// The info-hash that names the configuration file: the SHA-1 of the info dictionary's
// bytes, by OpenSSL where the build has it.
std::string Sha1Hex(const std::string& bytes) {
  std::array<unsigned char, 20> out{};
#if defined(QV_HAVE_OPENSSL)
  unsigned int len = 0;
  // EVP_Digest returns 1 on success and fills the 20 bytes of a SHA-1.
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha1(), nullptr), 1);
#else
  out = qv::Sha1::Of(bytes.data(), bytes.size());
#endif
  static const char* hex = "0123456789ABCDEF";
  std::string s;
  for (unsigned char c : out) {
    // High half first, in upper case: 0xA7 becomes "A7", and the whole digest 40 characters.
    s.push_back(hex[c >> 4]);
    s.push_back(hex[c & 15]);
  }
  return s;
}

TEST_F(ReadBack, BitTorrentDownload) {
  qv::writers::TorrentRecipe desc;
  desc.name = "movie";
  qv::writers::TorrentFileRecipe x, y;
  x.path = {"x.bin"};
  x.length = 5000;
  y.path = {"sub", "y.bin"};
  y.length = 7000;
  desc.files = {x, y};
  qv::writers::BuiltTorrent t = qv::writers::BuildTorrent(desc);
  // The hash covers the info dictionary alone, not the whole torrent file.
  const std::string hash = Sha1Hex(t.InfoBytes());
  qv::test::WriteFile(dir_ / "dl" / "m.torrent", t.bytes);
  // The task file lies one folder below the torrent, as its path in the torrent says, so the
  // torrent has to be found from a subfolder. The other file, x.bin, is not on disk at all.
  qv::test::WriteFile(dir_ / "dl" / "sub" / "y.bin.bt.qvnp", std::string("y"));
  CtxSection s1 = CtxSection::Numbered(
      {CtxValue::Str(hash), CtxValue::List(), CtxValue::List(), CtxValue::List()});
  // Unlike the other kinds, this configuration is in the folder passed as the second argument and
  // is named by the hash, not by the data file.
  qv::test::WriteFile(dir_ / "cfg" / (hash + ".qvbt.cfg"),
                      qv::writers::EncodeContextImage(CtxSection{}, s1, CommonSection(3)));

  qv::test::V2Result r = Call("dl/sub/y.bin.bt.qvnp");
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.taskType, 3u);
  EXPECT_TRUE(r.linkNull);
  EXPECT_EQ(r.torrentPath, U16(dir_ / "dl" / "m.torrent"));
  EXPECT_EQ(r.httpFlag, 0xFFFFFFFFu);
  EXPECT_EQ(v1_.linkLength, 0);
}

}  // namespace

}  // namespace qv::test
