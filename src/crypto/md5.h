// MD5 (RFC 1321), streaming and one-shot. Our own implementation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qv {

class Md5 {
 public:
  using Digest = std::array<uint8_t, 16>;
  Md5();
  void Update(const void* data, size_t size);
  // Returns the digest and starts a new message.
  Digest Final();
  static Digest Of(const void* data, size_t size);

 private:
  uint32_t state_[4];
  uint64_t length_ = 0;
  uint8_t block_[64];
  size_t used_ = 0;
};

}  // namespace qv
