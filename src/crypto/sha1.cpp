#include "crypto/sha1.h"

#include <atomic>

#include "crypto/block_framing.h"

#if defined(__x86_64__) || defined(__i386__)
#define QV_SHA1_X86 1
#include <cpuid.h>
#endif

namespace qv {

#ifdef QV_SHA1_X86
namespace sha1_internal {
// In sha1_shani.cpp, the only file built with the SHA instruction set enabled.
void CompressShaNi(uint32_t state[5], const uint8_t* data, size_t blocks);
}  // namespace sha1_internal
#endif

namespace {

// n must lie in 1..31: with 0 the right shift would be by 32, which is undefined for a 32-bit
// value. The rounds use 1, 5 and 30.
inline uint32_t Rol(uint32_t x, int n) {
  return (x << n) | (x >> (32 - n));
}

inline uint32_t LoadBe32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline void StoreBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Fully unrolled rounds over a 16-word ring: the variables rotate through the macro
// arguments instead of being shuffled each round.
#define QV_W(i) \
  (w[(i)&15] = Rol(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i)&15], 1))
// Bitwise choice without a branch: where b has a 1 the result is c's bit, elsewhere d's.
#define QV_F0(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define QV_F1(b, c, d) ((b) ^ (c) ^ (d))
// Bitwise majority: a result bit is 1 when at least two of the three inputs have it set.
#define QV_F2(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))
// Indexes w without the ring mask, so i must stay below 16; these rounds also fill the ring that
// later ones draw on.
#define QV_R0(a, b, c, d, e, i)                         \
  w[i] = LoadBe32(data + 4 * (i));                      \
  e += Rol(a, 5) + QV_F0(b, c, d) + 0x5A827999u + w[i]; \
  b = Rol(b, 30);
// Same function and constant as QV_R0, but the word now comes from the ring. Round 16 overwrites
// w[0] with the rotated XOR of w[13], w[8], w[2] and the old w[0], so rounds must run in ascending
// order.
#define QV_R1(a, b, c, d, e, i)                            \
  e += Rol(a, 5) + QV_F0(b, c, d) + 0x5A827999u + QV_W(i); \
  b = Rol(b, 30);
#define QV_R2(a, b, c, d, e, i)                            \
  e += Rol(a, 5) + QV_F1(b, c, d) + 0x6ED9EBA1u + QV_W(i); \
  b = Rol(b, 30);
#define QV_R3(a, b, c, d, e, i)                            \
  e += Rol(a, 5) + QV_F2(b, c, d) + 0x8F1BBCDCu + QV_W(i); \
  b = Rol(b, 30);
#define QV_R4(a, b, c, d, e, i)                            \
  e += Rol(a, 5) + QV_F1(b, c, d) + 0xCA62C1D6u + QV_W(i); \
  b = Rol(b, 30);
// After five rounds each variable is back in its starting role, so these groups can follow one
// another with the same argument order.
#define QV_FIVE(R, i)       \
  R(a, b, c, d, e, (i) + 0) \
  R(e, a, b, c, d, (i) + 1) \
  R(d, e, a, b, c, (i) + 2) \
  R(c, d, e, a, b, (i) + 3) \
  R(b, c, d, e, a, (i) + 4)

// With blocks at 0 the state is written back unchanged.
void CompressPortable(uint32_t state[5], const uint8_t* data, size_t blocks) {
  uint32_t w[16];
  uint32_t s0 = state[0], s1 = state[1], s2 = state[2], s3 = state[3], s4 = state[4];
  while (blocks--) {
    uint32_t a = s0, b = s1, c = s2, d = s3, e = s4;
    QV_FIVE(QV_R0, 0)
    QV_FIVE(QV_R0, 5)
    QV_FIVE(QV_R0, 10)
    QV_R0(a, b, c, d, e, 15)
    QV_R1(e, a, b, c, d, 16)
    QV_R1(d, e, a, b, c, 17)
    QV_R1(c, d, e, a, b, 18)
    QV_R1(b, c, d, e, a, 19)
    QV_FIVE(QV_R2, 20)
    QV_FIVE(QV_R2, 25)
    QV_FIVE(QV_R2, 30)
    QV_FIVE(QV_R2, 35)
    QV_FIVE(QV_R3, 40)
    QV_FIVE(QV_R3, 45)
    QV_FIVE(QV_R3, 50)
    QV_FIVE(QV_R3, 55)
    QV_FIVE(QV_R4, 60)
    QV_FIVE(QV_R4, 65)
    QV_FIVE(QV_R4, 70)
    QV_FIVE(QV_R4, 75)
    s0 += a;
    s1 += b;
    s2 += c;
    s3 += d;
    s4 += e;
    data += 64;
  }
  state[0] = s0;
  state[1] = s1;
  state[2] = s2;
  state[3] = s3;
  state[4] = s4;
}

#undef QV_FIVE
#undef QV_R4
#undef QV_R3
#undef QV_R2
#undef QV_R1
#undef QV_R0
#undef QV_F2
#undef QV_F1
#undef QV_F0
#undef QV_W

bool DetectShaNi() {
#ifdef QV_SHA1_X86
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  const bool ssse3 = (ecx & (1u << 9)) != 0;
  const bool sse41 = (ecx & (1u << 19)) != 0;
  if (!ssse3 || !sse41) return false;
  // Leaf 7 is missing on older CPUs; the call then returns 0, which counts as no support.
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  return (ebx & (1u << 29)) != 0;
#else
  return false;
#endif
}

using CompressFn = void (*)(uint32_t state[5], const uint8_t* blocks, size_t count);

// kAuto and kShaNi take the same path here.
CompressFn Pick(Sha1::Engine engine) {
#ifdef QV_SHA1_X86
  if (engine != Sha1::Engine::kPortable && Sha1::HasShaNi()) return sha1_internal::CompressShaNi;
#else
  (void)engine;
#endif
  return CompressPortable;
}

}  // namespace

bool Sha1::HasShaNi() {
  // A plain atomic rather than a function-local static, whose guard takes a lock of the
  // run time (on MinGW one that winpthreads makes with pthread_once). Threads that ask at
  // once each work out the same answer.
  static std::atomic<int> known{0};  // 0: not yet asked, 1: no, 2: yes
  int state = known.load(std::memory_order_relaxed);
  if (state == 0) {
    state = DetectShaNi() ? 2 : 1;
    known.store(state, std::memory_order_relaxed);
  }
  return state == 2;
}

Sha1::Sha1(Engine engine)
    : compress_(Pick(engine)),
      state_{0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u} {}

void Sha1::Update(const void* data, size_t size) {
  length_ += size;
  digest_internal::Absorb(block_, used_, static_cast<const uint8_t*>(data), size,
                          [this](const uint8_t* p, size_t n) { compress_(state_, p, n); });
}

Sha1::Digest Sha1::Final() {
  digest_internal::Finish(block_, used_, length_, /*big_endian=*/true,
                          [this](const uint8_t* p, size_t n) { compress_(state_, p, n); });

  Digest out;
  for (int i = 0; i < 5; ++i) StoreBe32(out.data() + 4 * i, state_[i]);
  // Leave a finished object in its fresh state, so that reuse gives a correct digest
  // rather than one carried over from the last message.
  const CompressFn engine = compress_;
  *this = Sha1();
  // The fresh object was built with kAuto, so without this a kPortable object could switch engines
  // after its first message.
  compress_ = engine;
  return out;
}

Sha1::Digest Sha1::Of(const void* data, size_t size, Engine engine) {
  Sha1 h(engine);
  h.Update(data, size);
  return h.Final();
}

}  // namespace qv
