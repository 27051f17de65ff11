// The built file: its digest (computed here for a small body, beside the caller for a
// large one) is the body's MD5 whoever asks and however many ask at once, its header is
// the one the format lays out, and it lets go of its blocks only once the hashing is over.
#include "context/built_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "context/context_file.h"
#include "model/download_context.h"

#if defined(QV_HAVE_OPENSSL)
#include <openssl/evp.h>
#else
#include "crypto/md5.h"
#endif

namespace qv::test {
namespace {

using Block = BuiltFile::Block;

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 9));
  return bytes;
}

std::array<Block, 3> Blocks(size_t a, size_t b, size_t c) {
  return {std::make_shared<const std::vector<uint8_t>>(Pattern(a, 1)),
          std::make_shared<const std::vector<uint8_t>>(Pattern(b, 2)),
          std::make_shared<const std::vector<uint8_t>>(Pattern(c, 3))};
}

std::vector<uint8_t> Body(const std::array<Block, 3>& blocks) {
  std::vector<uint8_t> body;
  for (const Block& b : blocks) body.insert(body.end(), b->begin(), b->end());
  return body;
}

// OpenSSL's MD5; where the tests have no OpenSSL (the Windows build), our own digest of
// the whole body at once, which the digest tests hold against OpenSSL elsewhere.
std::array<uint8_t, 16> OracleMd5(const std::vector<uint8_t>& data) {
#if defined(QV_HAVE_OPENSSL)
  std::array<uint8_t, 16> out{};
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_md5(), nullptr), 1);
  return out;
#else
  return Md5::Of(data.data(), data.size());
#endif
}

// Bodies hashed here and beside the caller, with empty blocks among them.
TEST(BuiltFile, DigestAndHeaderOfTheBody) {
  const size_t large = BuiltFile::kHashBesideFrom;
  const struct {
    const char* name;
    size_t a, b, c;
  } cases[] = {
      {"Small", 8, 100, 8},
      {"JustBelowTheWorker", 8, large - 17, 8},
      {"AtTheWorker", 8, large - 16, 8},
      {"LargeWithAnEmptyBlock", 3 * large, 0, 5},
      {"AllEmptyButOne", 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::array<Block, 3> blocks = Blocks(c.a, c.b, c.c);
    const std::vector<uint8_t> body = Body(blocks);
    BuiltFile built(0x1122334455667788ull, 7, blocks);
    EXPECT_EQ(built.BodyLength(), body.size());
    const std::array<uint8_t, 36> header = built.Header();
    EXPECT_EQ(built.Digest(), OracleMd5(body));
    std::array<uint8_t, 36> expected{};
    ByteBuffer out(expected.data(), 36);
    out.PutU64(0x1122334455667788ull);
    out.PutBytes(OracleMd5(body).data(), 16);
    out.PutU32(static_cast<uint32_t>(body.size()));
    out.PutU64(7);
    EXPECT_EQ(header, expected);
  }
}

// Readers on several threads at once, each the first to ask: every one sees the whole
// digest.
TEST(BuiltFile, DigestReadFromSeveralThreadsAtOnce) {
  for (int round = 0; round < 8; ++round) {
    const std::array<Block, 3> blocks = Blocks(BuiltFile::kHashBesideFrom * 4, 64, 64);
    const std::array<uint8_t, 16> expected = OracleMd5(Body(blocks));
    BuiltFile built(1, 7, blocks);
    std::vector<std::array<uint8_t, 16>> seen(4);
    std::vector<std::thread> readers;
    for (auto& s : seen) readers.emplace_back([&built, &s] { s = built.Digest(); });
    for (std::thread& t : readers) t.join();
    for (const auto& s : seen) EXPECT_EQ(s, expected);
  }
}

// An image built from large sections: its digest is the body's MD5, read through the
// image, and stays so once the built file has gone.
TEST(BuiltFile, ImageDigestBeforeAndAfterRelease) {
  std::vector<uint8_t> s0 = {4, 0, 0, 0, 0, 0, 0, 0};
  // One raw-data entry of 1 MB: SectionLength, EntryCount, number, type, count, bytes.
  const uint32_t payload = 1 << 20;
  std::vector<uint8_t> s1(8 + 2 + 2 + 4 + payload);
  ByteBuffer out(s1.data(), static_cast<uint32_t>(s1.size()));
  out.PutU32(static_cast<uint32_t>(s1.size() - 4));
  out.PutU32(1);
  out.PutU16(1);
  out.PutU16(kValueRawData);
  out.PutU32(payload);
  const std::vector<uint8_t> fill = Pattern(payload, 9);
  out.PutBytes(fill.data(), payload);
  std::vector<uint8_t> s2 = s0;
  std::vector<uint8_t> body = s0;
  body.insert(body.end(), s1.begin(), s1.end());
  body.insert(body.end(), s2.begin(), s2.end());

  DownloadContext context(u"a.np", u"a.np.cfg", u"");
  ASSERT_TRUE(LoadSections(context.Image, s0, s1, s2));
  ASSERT_NE(context.Image.BuiltFile(), nullptr);
  EXPECT_EQ(context.Image.Digest(), OracleMd5(body));
  context.Image.ReleaseBuiltFile();
  EXPECT_EQ(context.Image.BuiltFile(), nullptr);
  EXPECT_EQ(context.Image.Digest(), OracleMd5(body));
}

// Let go of while the worker still hashes: the built file alone holds the blocks, so a
// worker not waited for would read freed memory (which ASan reports, and TSan as a race).
// Also through the image: maps cleared, or another file loaded over a built one.
TEST(BuiltFile, ReleasedWhileHashing) {
  const size_t large = BuiltFile::kHashBesideFrom * 16;
  for (int round = 0; round < 4; ++round) {
    auto built = std::make_unique<BuiltFile>(1, 7, Blocks(large, large, large));
    built.reset();
  }
  std::vector<uint8_t> empty = {4, 0, 0, 0, 0, 0, 0, 0};
  std::vector<uint8_t> big(large);
  ByteBuffer out(big.data(), static_cast<uint32_t>(big.size()));
  out.PutU32(static_cast<uint32_t>(big.size() - 4));
  out.PutU32(1);
  out.PutU16(1);
  out.PutU16(kValueRawData);
  out.PutU32(static_cast<uint32_t>(big.size() - 16));

  DownloadContext context(u"a.np", u"a.np.cfg", u"");
  ASSERT_TRUE(LoadSections(context.Image, empty, big, empty));
  ASSERT_NE(context.Image.BuiltFile(), nullptr);
  context.Image.ClearMaps();
  EXPECT_EQ(context.Image.BuiltFile(), nullptr);

  ASSERT_TRUE(LoadSections(context.Image, empty, big, empty));
  std::vector<uint8_t> other(36 + 24, 0);
  {
    ByteBuffer file(other.data(), static_cast<uint32_t>(other.size()));
    file.PutBytes(reinterpret_cast<const uint8_t*>(kContextMagic), 8);
    file.Skip(16);
    file.PutU32(24);
    file.PutU64(7);
    for (int s = 0; s < 3; ++s) file.PutBytes(empty.data(), empty.size());
  }
  ByteBuffer cursor(other.data(), static_cast<uint32_t>(other.size()));
  // A wrong digest: the load fails, and the built file is gone all the same.
  EXPECT_EQ(LoadContextImage(context.Image, cursor).rule, ContextFileRule::kDigest);
  EXPECT_EQ(context.Image.BuiltFile(), nullptr);
}

}  // namespace
}  // namespace qv::test
