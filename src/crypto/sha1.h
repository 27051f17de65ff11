// SHA-1 (FIPS 180-1), streaming and one-shot. Our own implementation, with a portable
// compression function and one using the x86 SHA extensions, chosen at run time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qv {

class Sha1 {
 public:
  using Digest = std::array<uint8_t, 20>;
  // kAuto takes the SHA extensions when the CPU has them. kShaNi asks for them and falls
  // back to the portable engine on a CPU without them, so every engine gives the digest.
  enum class Engine { kAuto, kPortable, kShaNi };

  explicit Sha1(Engine engine = Engine::kAuto);
  void Update(const void* data, size_t size);
  // Returns the digest and starts a new message on the same engine.
  Digest Final();
  static Digest Of(const void* data, size_t size, Engine engine = Engine::kAuto);
  // True when the CPU offers the SHA extensions (and the build can use them).
  static bool HasShaNi();

 private:
  void (*compress_)(uint32_t state[5], const uint8_t* blocks, size_t count);
  uint32_t state_[5];
  uint64_t length_ = 0;
  uint8_t block_[64];
  size_t used_ = 0;
};

}  // namespace qv
