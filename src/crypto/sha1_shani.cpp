// SHA-1 compression with the x86 SHA extensions. This file alone is built with -msha,
// -msse4.1 and -mssse3, so it includes no header with inline code that another file
// could end up sharing: the linker might otherwise keep this file's copy of it, and
// CPUs without the extensions would fault in unrelated code. It is only called after
// the run-time CPU check in sha1.cpp.
#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)

#include <immintrin.h>

namespace qv::sha1_internal {

void CompressShaNi(uint32_t state[5], const uint8_t* data, size_t blocks) {
  const __m128i kByteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);

  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
  __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
  __m128i e1;
  __m128i m0, m1, m2, m3;

  // Four rounds on message group k (k >= 1), with the schedule of the groups after it
  // interleaved. ecur takes the next E, enext keeps ABCD for the group after this one.
#define QV_SHA1_GROUP(k, ecur, enext, mk, mnext, mnext2, mnext3, f) \
  ecur = _mm_sha1nexte_epu32(ecur, mk);                             \
  enext = abcd;                                                     \
  if ((k) >= 3 && (k) <= 18) mnext = _mm_sha1msg2_epu32(mnext, mk); \
  abcd = _mm_sha1rnds4_epu32(abcd, ecur, f);                        \
  if ((k) <= 16) mnext3 = _mm_sha1msg1_epu32(mnext3, mk);           \
  if ((k) >= 2 && (k) <= 17) mnext2 = _mm_xor_si128(mnext2, mk);

  while (blocks--) {
    const __m128i abcd_save = abcd;
    const __m128i e_save = e0;
    const __m128i* in = reinterpret_cast<const __m128i*>(data);

    m0 = _mm_shuffle_epi8(_mm_loadu_si128(in + 0), kByteSwap);
    e0 = _mm_add_epi32(e0, m0);
    e1 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);

    m1 = _mm_shuffle_epi8(_mm_loadu_si128(in + 1), kByteSwap);
    QV_SHA1_GROUP(1, e1, e0, m1, m2, m3, m0, 0)
    m2 = _mm_shuffle_epi8(_mm_loadu_si128(in + 2), kByteSwap);
    QV_SHA1_GROUP(2, e0, e1, m2, m3, m0, m1, 0)
    m3 = _mm_shuffle_epi8(_mm_loadu_si128(in + 3), kByteSwap);
    QV_SHA1_GROUP(3, e1, e0, m3, m0, m1, m2, 0)
    QV_SHA1_GROUP(4, e0, e1, m0, m1, m2, m3, 0)
    QV_SHA1_GROUP(5, e1, e0, m1, m2, m3, m0, 1)
    QV_SHA1_GROUP(6, e0, e1, m2, m3, m0, m1, 1)
    QV_SHA1_GROUP(7, e1, e0, m3, m0, m1, m2, 1)
    QV_SHA1_GROUP(8, e0, e1, m0, m1, m2, m3, 1)
    QV_SHA1_GROUP(9, e1, e0, m1, m2, m3, m0, 1)
    QV_SHA1_GROUP(10, e0, e1, m2, m3, m0, m1, 2)
    QV_SHA1_GROUP(11, e1, e0, m3, m0, m1, m2, 2)
    QV_SHA1_GROUP(12, e0, e1, m0, m1, m2, m3, 2)
    QV_SHA1_GROUP(13, e1, e0, m1, m2, m3, m0, 2)
    QV_SHA1_GROUP(14, e0, e1, m2, m3, m0, m1, 2)
    QV_SHA1_GROUP(15, e1, e0, m3, m0, m1, m2, 3)
    QV_SHA1_GROUP(16, e0, e1, m0, m1, m2, m3, 3)
    QV_SHA1_GROUP(17, e1, e0, m1, m2, m3, m0, 3)
    QV_SHA1_GROUP(18, e0, e1, m2, m3, m0, m1, 3)
    QV_SHA1_GROUP(19, e1, e0, m3, m0, m1, m2, 3)

    e0 = _mm_sha1nexte_epu32(e0, e_save);
    abcd = _mm_add_epi32(abcd, abcd_save);
    data += 64;
  }
#undef QV_SHA1_GROUP

  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
  state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

}  // namespace qv::sha1_internal

#endif
