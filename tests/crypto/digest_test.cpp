/*
 * Checks SHA-1 and MD5 against published digests and, where the build has OpenSSL, against its
 * results for random data and a 100 MiB stream. The SHA-1 tests are parameterised and run once for
 * each engine, while MD5 has plain tests. Both share the vector table and the OpenSSL helpers.
 * Messages are hashed in one call and also in pieces, since partial blocks carried between Update
 * calls are where a streamed hash can differ. Random generators have fixed seeds, so a failing
 * input comes back on the next run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "crypto/md5.h"
#include "crypto/sha1.h"
#include "support/bytes.h"

#if QV_HAVE_OPENSSL
#include <openssl/evp.h>
#endif

namespace qv::test {
namespace {

struct Vector {
  std::string message;
  size_t repeat;  // message is hashed this many times in a row
  const char* md5;
  const char* sha1;
};

// RFC 1321 appendix A.5 and FIPS 180 / its validation examples, plus lengths around the
// padding boundary (55, 56 and 64 bytes) where a slip in the length block shows.
const Vector kVectors[] = {
    {"", 1, "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"a", 1, "0cc175b9c0f1b6a831c399e269772661", "86f7e437faa5a7fce15d1ddcb9eaeaea377667b8"},
    {"abc", 1, "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"message digest", 1, "f96b697d7cb7938d525a2f31aaf161d0",
     "c12252ceda8be8994d5fa0290a47231c1d16aae3"},
    {"abcdefghijklmnopqrstuvwxyz", 1, "c3fcd3d76192e4007dfb496cca67e13b",
     "32d10c7b8cf96570ca04ce37f2a19d84240d3a89"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 1,
     "d174ab98d277d9f5a5611c2c9f419d9f", "761c457bf73b14d27e9e9265c46f4b4dda11f940"},
    {"1234567890", 8, "57edf4a22be3c955ac49da2e2107b67a",
     "50abf5706a150990a08b2c5ea40fa0e585554732"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
     "8215ef0796a20bcaaae116d3876c664a", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"a", 1000000, "7707d6ae4e027c70eea2a935c2296f21", "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {"The quick brown fox jumps over the lazy dog", 1, "9e107d9d372bb6826bd81d3542a419d6",
     "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12"},
};

// Writes out the repeats, so {"1234567890", 8} becomes one message of 80 bytes.
std::string Expand(const Vector& v) {
  std::string s;
  for (size_t i = 0; i < v.repeat; ++i) s += v.message;
  return s;
}

// ---- SHA-1, once per engine ------------------------------------------------------------

class Sha1Engine : public ::testing::TestWithParam<Sha1::Engine> {
 protected:
  // Skipping here keeps the test body from running, so the SHA instructions are never asked for on
  // a CPU that lacks them. The automatic engine isn't skipped.
  void SetUp() override {
    if (GetParam() == Sha1::Engine::kShaNi && !Sha1::HasShaNi()) {
      GTEST_SKIP() << "CPU without SHA extensions";
    }
  }
};

TEST_P(Sha1Engine, KnownVectorsOneShotAndStreamed) {
  for (const Vector& v : kVectors) {
    const std::string m = Expand(v);
    EXPECT_EQ(Hex(Sha1::Of(m.data(), m.size(), GetParam())), v.sha1) << v.message;
    // Streamed in pieces that straddle block boundaries differently.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{63}, size_t{64}, size_t{65}}) {
      // With pieces of 7, nine fill 63 bytes and the tenth crosses the block's end; 65 gives a
      // whole block and a remainder in a single call. The empty message makes no Update call at
      // all, so Final must work on a new object.
      Sha1 h(GetParam());
      for (size_t at = 0; at < m.size(); at += piece) {
        h.Update(m.data() + at, std::min(piece, m.size() - at));
      }
      EXPECT_EQ(Hex(h.Final()), v.sha1) << v.message << " in pieces of " << piece;
      // Leaves the loop over piece sizes after the first, so the long message is streamed in
      // single bytes only.
      if (m.size() > 100000) break;  // the million a's only once in small pieces
    }
  }
}

TEST_P(Sha1Engine, ObjectIsFreshAfterFinal) {
  Sha1 h(GetParam());
  h.Update("xyz", 3);
  (void)h.Final();
  // Final has to restore the starting state, or "xyz" would still count and this digest would
  // differ from that of "abc" alone.
  h.Update("abc", 3);
  EXPECT_EQ(Hex(h.Final()), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// An empty vector's data() may be null; hashing it must be the empty message.
TEST_P(Sha1Engine, NullPointerWithZeroLength) {
  Sha1 h(GetParam());
  h.Update(nullptr, 0);
  h.Update("abc", 3);
  // This call comes while three bytes are waiting in a partial block, which it must leave alone.
  h.Update(nullptr, 0);
  EXPECT_EQ(Hex(h.Final()), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Hex(Sha1::Of(nullptr, 0, GetParam())), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(Hex(Md5::Of(nullptr, 0)), "d41d8cd98f00b204e9800998ecf8427e");
}

// 300 bytes is more than four blocks of 64, so each possible fill of the last block occurs, both
// with and without whole blocks before it.
TEST_P(Sha1Engine, AgreesWithPortableOnEveryLengthUpTo300) {
  std::mt19937_64 rng(7);
  const std::vector<uint8_t> data = RandomBytes(rng, 300);
  for (size_t n = 0; n <= data.size(); ++n) {
    ASSERT_EQ(Sha1::Of(data.data(), n, GetParam()),
              Sha1::Of(data.data(), n, Sha1::Engine::kPortable))
        << n;
  }
}

#if QV_HAVE_OPENSSL
// Returns lower-case hex, high half of each byte first, so that it can be compared directly with
// Hex().
std::string OpenSslHex(const EVP_MD* md, const void* data, size_t n) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EXPECT_EQ(EVP_Digest(data, n, out, &len, md, nullptr), 1);
  std::string s;
  static const char* digits = "0123456789abcdef";
  for (unsigned i = 0; i < len; ++i) {
    s += digits[out[i] >> 4];
    s += digits[out[i] & 15];
  }
  return s;
}

TEST_P(Sha1Engine, RandomLengthsMatchOpenSsl) {
  std::mt19937_64 rng(1321);
  for (int i = 0; i < 300; ++i) {
    const size_t n = rng() % 10001;
    const std::vector<uint8_t> data = RandomBytes(rng, n);
    ASSERT_EQ(Hex(Sha1::Of(data.data(), n, GetParam())), OpenSslHex(EVP_sha1(), data.data(), n))
        << n;
  }
}

// 100 MiB in uneven pieces, fed to both sides as a stream.
struct StreamResult {
  std::string theirs;
};

// Only the OpenSSL digest is returned. The caller's hasher is fed through the callback and
// finished by the caller afterwards, so one function serves both SHA-1 and MD5.
template <typename Hasher>
StreamResult HashHundredMiB(Hasher&& ours_update, const EVP_MD* md) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EXPECT_EQ(EVP_DigestInit_ex(ctx, md, nullptr), 1);
  std::mt19937_64 rng(180);
  std::vector<uint8_t> buf = RandomBytes(rng, 1 << 20);
  size_t total = 0;
  const size_t target = size_t{100} << 20;
  while (total < target) {
    // Between 1 byte and 1 MiB, with the last piece cut so that the total is exactly 100 MiB.
    const size_t n = std::min<size_t>(1 + rng() % buf.size(), target - total);
    // Any start at which n bytes still fit. The + 1 allows the last such start and keeps the
    // divisor from being zero when n is the whole buffer.
    const size_t at = rng() % (buf.size() - n + 1);
    ours_update(buf.data() + at, n);
    EVP_DigestUpdate(ctx, buf.data() + at, n);
    total += n;
    // Must come after both updates, or the two sides would hash different bytes.
    buf[rng() % buf.size()] ^= 0x5A;  // keep the stream from repeating itself
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EXPECT_EQ(EVP_DigestFinal_ex(ctx, out, &len), 1);
  EVP_MD_CTX_free(ctx);
  StreamResult r;
  static const char* digits = "0123456789abcdef";
  for (unsigned i = 0; i < len; ++i) {
    r.theirs += digits[out[i] >> 4];
    r.theirs += digits[out[i] & 15];
  }
  return r;
}

TEST_P(Sha1Engine, HundredMiBStreamMatchesOpenSsl) {
  Sha1 h(GetParam());
  // The callback holds h by reference, so when the function returns h has seen the whole stream
  // and only needs Final.
  StreamResult r = HashHundredMiB([&](const uint8_t* p, size_t n) { h.Update(p, n); }, EVP_sha1());
  EXPECT_EQ(Hex(h.Final()), r.theirs);
}
#endif

// ---- MD5 -----------------------------------------------------------------------------

TEST(Md5, KnownVectorsOneShotAndStreamed) {
  for (const Vector& v : kVectors) {
    const std::string m = Expand(v);
    EXPECT_EQ(Hex(Md5::Of(m.data(), m.size())), v.md5) << v.message;
    for (size_t piece : {size_t{1}, size_t{7}, size_t{63}, size_t{64}, size_t{65}}) {
      Md5 h;
      for (size_t at = 0; at < m.size(); at += piece) {
        h.Update(m.data() + at, std::min(piece, m.size() - at));
      }
      EXPECT_EQ(Hex(h.Final()), v.md5) << v.message << " in pieces of " << piece;
      // As with SHA-1, the million-byte message is streamed in single bytes only.
      if (m.size() > 100000) break;
    }
  }
}

TEST(Md5, ObjectIsFreshAfterFinal) {
  Md5 h;
  h.Update("xyz", 3);
  (void)h.Final();
  // The digest expected below is that of "abc" alone, so Final must leave nothing of "xyz" behind.
  h.Update("abc", 3);
  EXPECT_EQ(Hex(h.Final()), "900150983cd24fb0d6963f7d28e17f72");
}

#if QV_HAVE_OPENSSL
TEST(Md5, RandomLengthsMatchOpenSsl) {
  std::mt19937_64 rng(1321);
  for (int i = 0; i < 300; ++i) {
    const size_t n = rng() % 10001;
    const std::vector<uint8_t> data = RandomBytes(rng, n);
    ASSERT_EQ(Hex(Md5::Of(data.data(), n)), OpenSslHex(EVP_md5(), data.data(), n)) << n;
  }
}

TEST(Md5, HundredMiBStreamMatchesOpenSsl) {
  Md5 h;
  StreamResult r = HashHundredMiB([&](const uint8_t* p, size_t n) { h.Update(p, n); }, EVP_md5());
  EXPECT_EQ(Hex(h.Final()), r.theirs);
}
#endif

INSTANTIATE_TEST_SUITE_P(Engines, Sha1Engine,
                         ::testing::Values(Sha1::Engine::kPortable, Sha1::Engine::kShaNi,
                                           Sha1::Engine::kAuto),
                         [](const auto& info) {
                           // Each branch builds a std::string because all returns of a lambda
                           // without a declared type must agree.
                           switch (info.param) {
                             case Sha1::Engine::kPortable:
                               return std::string("Portable");
                             case Sha1::Engine::kShaNi:
                               return std::string("ShaNi");
                             default:
                               return std::string("Auto");
                           }
                         });

}  // namespace
}  // namespace qv::test
