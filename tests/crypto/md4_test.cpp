// MD4 against RFC 1320 and an independent MD4 (OpenSSL's, or rhash where OpenSSL has no
// MD4), and the ed2k hash against rhash, around the chunk boundaries where the rule for
// the trailing empty chunk shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "crypto/md4.h"
#include "support/bytes.h"
#include "support/temp_dir.h"

#if QV_HAVE_OPENSSL
#include <openssl/evp.h>
#include <openssl/provider.h>
#endif

namespace qv::test {
namespace {

// The shell's exit status is zero when the command is found. On Windows the answer is no without
// asking, as the commands here use POSIX shell syntax.
bool HaveRhash() {
#if defined(_WIN32)
  return false;
#else
  return std::system("command -v rhash >/dev/null 2>&1") == 0;
#endif
}

// rhash's digest of a file ("--md4" or "--ed2k"), lower-case hex; empty on failure.
std::string RhashOf(const std::filesystem::path& file, const char* option) {
  // std::system gives back only an exit status, so the digest travels through a file next to the
  // input.
  const std::filesystem::path out = file.string() + ".rhash";
  // For "--md4" the format becomes '%x{md4}'. The paths stand in single quotes, which copes with
  // spaces but not with a quote inside the path.
  const std::string cmd = std::string("rhash ") + option + " --printf='%x{" +
                          (std::string(option) == "--md4" ? "md4" : "ed2k") + "}' '" +
                          file.string() + "' > '" + out.string() + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream in(out);
  std::string s;
  std::getline(in, s);
  return s;
}

// RFC 1320, appendix A.5.
TEST(Md4, RfcVectorsOneShotAndStreamed) {
  const struct {
    std::string message;
    const char* md4;
  } cases[] = {
      {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
      {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {"message digest", "d9130a8164549fe818874806e1c7014b"},
      {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "043f8582f241db351ce627e153e7f0e4"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "e33b4ddc9c38f2199c3e7b164fcc0536"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(Md4::Of(c.message.data(), c.message.size())), c.md4) << c.message;
    for (size_t piece : {size_t{1}, size_t{7}, size_t{63}, size_t{64}, size_t{65}}) {
      Md4 h;
      for (size_t at = 0; at < c.message.size(); at += piece) {
        h.Update(c.message.data() + at, std::min(piece, c.message.size() - at));
      }
      EXPECT_EQ(Hex(h.Final()), c.md4) << c.message << " in pieces of " << piece;
    }
  }
  // One object used twice: after Final, the digest of "abc" must not depend on the "xyz" before
  // it.
  Md4 reused;
  reused.Update("xyz", 3);
  (void)reused.Final();
  reused.Update("abc", 3);
  EXPECT_EQ(Hex(reused.Final()), "a448017aaf21d8525fc10ae87aa6729d");
  EXPECT_EQ(Hex(Md4::Of(nullptr, 0)), "31d6cfe0d16ae931b73c59d7e0c089c0");
}

// Random lengths, with the padding boundaries (55, 56, 63, 64 bytes mod 64) among them.
TEST(Md4, RandomLengthsMatchAnIndependentMd4) {
  std::mt19937_64 rng(1320);
  // The chosen lengths stand first so that the shortening to 40 further down keeps all nine of
  // them, along with 31 random ones.
  std::vector<size_t> lengths = {55, 56, 57, 63, 64, 65, 119, 120, 128};
  for (int i = 0; i < 200; ++i) lengths.push_back(rng() % 20001);
#if QV_HAVE_OPENSSL
  // OpenSSL 3 keeps MD4 in its legacy provider.
  OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  // Null when this OpenSSL offers no MD4, for instance where the legacy provider can't be loaded.
  // The test then goes on to rhash instead of failing.
  EVP_MD* md = EVP_MD_fetch(nullptr, "MD4", nullptr);
  if (md) {
    for (size_t n : lengths) {
      const std::vector<uint8_t> data = RandomBytes(rng, n);
      Md4::Digest theirs{};
      unsigned len = 0;
      ASSERT_EQ(EVP_Digest(data.data(), n, theirs.data(), &len, md, nullptr), 1);
      ASSERT_EQ(len, 16u);
      ASSERT_EQ(Hex(Md4::Of(data.data(), n)), Hex(theirs)) << n;
    }
    EVP_MD_free(md);
    if (legacy) OSSL_PROVIDER_unload(legacy);
    // The comparison is complete, so rhash isn't needed even if it is installed.
    return;
  }
  // Reached only when the fetch failed; the provider may have loaded all the same and has to be
  // released here too.
  if (legacy) OSSL_PROVIDER_unload(legacy);
#endif
  if (!HaveRhash()) GTEST_SKIP() << "neither OpenSSL's MD4 nor rhash is available";
  qv::test::TempDir dir;
  lengths.resize(40);  // one process per length
  for (size_t n : lengths) {
    const std::vector<uint8_t> data = RandomBytes(rng, n);
    qv::test::WriteFile(dir / "m.bin", data);
    ASSERT_EQ(Hex(Md4::Of(data.data(), n)), RhashOf(dir / "m.bin", "--md4")) << n;
  }
}

// Sizes on both sides of one and two whole chunks: the hash of each, streamed in uneven
// pieces and built from chunk digests, must be rhash's.
TEST(Ed2k, ChunkBoundariesMatchRhash) {
  if (!HaveRhash()) GTEST_SKIP() << "rhash is not installed";
  const uint64_t c = kEd2kChunkSize;
  const struct {
    uint64_t size;
    // The expected count is size / c + 1. A size that is an exact multiple gets one more, empty
    // chunk: c - 1 gives 1, c gives 2 and 2 * c gives 3, while the empty file has one empty chunk.
    uint64_t chunks;
  } cases[] = {{0, 1},     {1, 1},         {c - 1, 1}, {c, 2},
               {c + 1, 2}, {2 * c - 1, 2}, {2 * c, 3}, {2 * c + 4097, 3}};
  std::mt19937_64 rng(9728000);
  // Made once at the largest size; each case hashes a prefix of it.
  const std::vector<uint8_t> data = RandomBytes(rng, static_cast<size_t>(2 * c + 4097));
  qv::test::TempDir dir;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.size);
    const size_t n = static_cast<size_t>(k.size);
    qv::test::WriteFile(dir / "e.bin", std::vector<uint8_t>(data.begin(), data.begin() + n));
    const std::string theirs = RhashOf(dir / "e.bin", "--ed2k");
    // RhashOf returns an empty string on failure, so this stops the test before a missing answer
    // is taken for a wrong hash.
    ASSERT_EQ(theirs.size(), 32u);

    EXPECT_EQ(Ed2kChunkCount(k.size), k.chunks);
    Ed2kHasher streamed;
    // Pieces of 1 byte to 3 MiB, cut at the end of the data, so chunk boundaries fall inside
    // pieces. For size 0 the loop doesn't run and Final has to supply the empty chunk by itself.
    for (size_t at = 0; at < n;) {
      const size_t piece = std::min<size_t>(n - at, 1 + rng() % (3 << 20));
      streamed.Update(data.data() + at, piece);
      at += piece;
    }
    EXPECT_EQ(Hex(streamed.Final()), theirs);

    std::vector<Md4::Digest> chunks;
    for (uint64_t i = 0; i < Ed2kChunkCount(k.size); ++i) {
      // Both ends are held to the file's size. For size c the second chunk runs from c to c, so
      // the digest of no bytes is added, just as the streamed hasher must do.
      const size_t from = static_cast<size_t>(std::min(i * c, k.size));
      const size_t to = static_cast<size_t>(std::min((i + 1) * c, k.size));
      chunks.push_back(Md4::Of(data.data() + from, to - from));
    }
    // The same answer by a second route, so the streamed hasher and the function that combines
    // chunk digests must agree on the trailing chunk.
    EXPECT_EQ(Hex(Ed2kFromChunkDigests(chunks)), theirs);
  }
}

}  // namespace
}  // namespace qv::test
