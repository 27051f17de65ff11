// ByteBuffer: the one bounded little-endian cursor over a byte array.
//
// Every byte format of the library (context files, sections, legacy configuration
// files, trailers) is read and written through this class and nothing else.
//
// Ownership: the cursor never owns its bytes; whoever allocated them frees them.
// Bounds rule: an item of n bytes fits when Position + n <= Size, computed without
// overflow. A put or get that does not fit copies nothing, leaves Position where it was
// and leaves a get's destination unchanged; the caller checks the bool result (or
// Remaining()) wherever an overrun matters.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

namespace qv {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(uint8_t* data, uint32_t size) : data_(data), size_(data ? size : 0) {}
  // Read-only view; puts on such a cursor must not be called.
  ByteBuffer(const uint8_t* data, uint32_t size)
      : data_(const_cast<uint8_t*>(data)), size_(data ? size : 0) {}

  uint8_t* Data() const { return data_; }
  uint32_t Size() const { return size_; }
  uint32_t Position() const { return pos_; }
  uint32_t Remaining() const { return size_ - pos_; }
  bool AtEnd() const { return pos_ == size_; }

  bool Fits(uint64_t n) const { return n <= static_cast<uint64_t>(size_ - pos_); }

  // Moves the cursor to an absolute offset not beyond Size; false (and no move) otherwise.
  bool Seek(uint32_t offset) {
    if (offset > size_) return false;
    pos_ = offset;
    return true;
  }
  bool Skip(uint64_t n) {
    if (!Fits(n)) return false;
    pos_ += static_cast<uint32_t>(n);
    return true;
  }

  bool PutBytes(const void* src, uint64_t n) {
    if (!Fits(n)) return false;
    if (n) std::memcpy(data_ + pos_, src, static_cast<size_t>(n));
    pos_ += static_cast<uint32_t>(n);
    return true;
  }
  bool GetBytes(void* dst, uint64_t n) {
    if (!Fits(n)) return false;
    if (n) std::memcpy(dst, data_ + pos_, static_cast<size_t>(n));
    pos_ += static_cast<uint32_t>(n);
    return true;
  }
  // Replaces out with the next n bytes; checks the bounds before reserving anything.
  bool GetString(std::string& out, uint64_t n) {
    if (!Fits(n)) return false;
    out.assign(reinterpret_cast<const char*>(data_ + pos_), static_cast<size_t>(n));
    pos_ += static_cast<uint32_t>(n);
    return true;
  }
  // A pointer to the next n bytes without copying them, or nullptr when they do not fit.
  const uint8_t* View(uint64_t n) {
    if (!Fits(n)) return nullptr;
    const uint8_t* p = data_ + pos_;
    pos_ += static_cast<uint32_t>(n);
    return p;
  }

  // Little-endian scalars. The library only targets little-endian machines, so the
  // native image is the file image.
  template <typename T>
  bool Put(T v) {
    static_assert(std::is_trivially_copyable_v<T>);
    return PutBytes(&v, sizeof v);
  }
  template <typename T>
  bool Get(T& v) {
    static_assert(std::is_trivially_copyable_v<T>);
    return GetBytes(&v, sizeof v);
  }

  bool PutU8(uint8_t v) { return Put(v); }
  bool PutU16(uint16_t v) { return Put(v); }
  bool PutU32(uint32_t v) { return Put(v); }
  bool PutU64(uint64_t v) { return Put(v); }
  bool PutI64(int64_t v) { return Put(v); }
  bool PutDouble(double v) { return Put(v); }
  bool GetU8(uint8_t& v) { return Get(v); }
  bool GetU16(uint16_t& v) { return Get(v); }
  bool GetU32(uint32_t& v) { return Get(v); }
  bool GetU64(uint64_t& v) { return Get(v); }
  bool GetI64(int64_t& v) { return Get(v); }
  bool GetDouble(double& v) { return Get(v); }

 private:
  uint8_t* data_ = nullptr;
  uint32_t size_ = 0;
  uint32_t pos_ = 0;
};

static_assert(std::endian::native == std::endian::little,
              "the native image of a scalar is taken as its file image");

}  // namespace qv
