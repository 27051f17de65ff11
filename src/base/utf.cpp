#include "base/utf.h"

namespace qv {
namespace {

inline bool IsContinuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

}  // namespace

std::string Utf16ToUtf8(const char16_t* units, size_t count) {
  std::string out;
  if (units == nullptr || count == 0) return out;
  if (count > (SIZE_MAX / 3)) return out;
  out.resize(count * 3);  // no unit or pair ever takes more than three bytes per unit
  char* p = out.data();
  size_t i = 0;
  while (i < count) {
    uint32_t u = units[i];
    if (u < 0x80) {
      *p++ = static_cast<char>(u);
      ++i;
      continue;
    }
    if (u < 0x800) {
      *p++ = static_cast<char>(0xC0 | (u >> 6));
      *p++ = static_cast<char>(0x80 | (u & 0x3F));
      ++i;
      continue;
    }
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 == count) return std::string();
      uint32_t next = units[i + 1];
      if (next >= 0xDC00 && next <= 0xDFFF) {
        uint32_t cp = 0x10000 + (((u & 0x3FF) << 10) | (next & 0x3FF));
        *p++ = static_cast<char>(0xF0 | (cp >> 18));
        *p++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *p++ = static_cast<char>(0x80 | (cp & 0x3F));
        i += 2;
        continue;
      }
    }
    // Three bytes: the rest of the BMP, and a surrogate without its partner, which keeps
    // its own value so that nothing is silently dropped.
    *p++ = static_cast<char>(0xE0 | (u >> 12));
    *p++ = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (u & 0x3F));
    ++i;
  }
  out.resize(static_cast<size_t>(p - out.data()));
  return out;
}

std::u16string Utf8ToUtf16(const char* bytes, size_t count) {
  std::u16string out;
  if (bytes == nullptr || count == 0) return out;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(bytes);
  out.resize(count);  // every sequence yields at most one unit per byte
  char16_t* p = out.data();
  size_t i = 0;
  while (i < count) {
    unsigned char c = s[i];
    if (c < 0x80) {
      *p++ = c;
      ++i;
      continue;
    }
    uint32_t cp;
    size_t len;
    // The second byte's range depends on the lead byte; it is what rules out overlong
    // forms, surrogates and values above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return std::u16string();
    }
    if (count - i < len) return std::u16string();
    unsigned char second = s[i + 1];
    if (second < lo || second > hi) return std::u16string();
    cp = (cp << 6) | (second & 0x3F);
    for (size_t k = 2; k < len; ++k) {
      unsigned char b = s[i + k];
      if (!IsContinuation(b)) return std::u16string();
      cp = (cp << 6) | (b & 0x3F);
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      *p++ = static_cast<char16_t>(0xD800 | (cp >> 10));
      *p++ = static_cast<char16_t>(0xDC00 | (cp & 0x3FF));
    } else {
      *p++ = static_cast<char16_t>(cp);
    }
    i += len;
  }
  out.resize(static_cast<size_t>(p - out.data()));
  return out;
}

}  // namespace qv
