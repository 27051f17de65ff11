// Independent decoder and encoder of current-form context files, for tests.
//
// It shares no code with the library's context-file reader and writer, so a test can
// check exactly which bytes a migration wrote, and can build context files (well-formed
// or deliberately broken) for the library to read back.
//
// The file's header, sections and value encoding are laid out in docs/formats.md.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv::writers {

struct CtxValue {
  enum Type : uint16_t { kList = 1, kInt = 2, kDouble = 3, kString = 4, kRaw = 5 };

  static CtxValue Int(int64_t v);
  static CtxValue Double(double v);
  static CtxValue Str(std::string bytes);
  static CtxValue Raw(std::string bytes);
  static CtxValue List(std::vector<CtxValue> items = {});

  // Appends bytes of the full encoding (type code first).
  void EncodeTo(std::string& out) const;
  std::string Encode() const;
  // A readable one-line form, for test failure messages.
  std::string Describe() const;

  friend bool operator==(const CtxValue&, const CtxValue&) = default;

  uint16_t type = kInt;
  int64_t integer = 0;
  double real = 0.0;
  std::string bytes;
  std::vector<CtxValue> items;
};

struct CtxEntry {
  uint16_t number = 0;
  CtxValue value;
  friend bool operator==(const CtxEntry&, const CtxEntry&) = default;
};

struct CtxSection {
  // The SectionLength field as stored (bytes after the field).
  uint32_t storedLength = 0;
  std::vector<CtxEntry> entries;

  // The value of the first entry with this stored number, or null.
  const CtxValue* Find(uint16_t number) const;
  // Entries numbered 1, 2, 3, ... from the values given.
  static CtxSection Numbered(std::vector<CtxValue> values);
  // u32 length (computed), u32 count, the entries.
  std::string Encode() const;
};

struct ContextImage {
  std::array<uint8_t, 8> magic{};
  std::array<uint8_t, 16> digest{};
  uint32_t bodyLength = 0;
  uint64_t sectionFlags = 0;
  // Indexed by section number; empty for a section whose flag is not set.
  std::array<std::optional<CtxSection>, 3> sections;
  // The bytes after the 36-byte header.
  std::string body;
};

// Strict decoding: the magic, the body length (equal to the bytes after the header), every
// section's stored length (equal to the bytes its entries take), the type codes and
// every count are checked; nothing may follow the last present section. The digest is
// not checked (tests recompute it with a separate MD5). False with a reason otherwise.
bool DecodeContextImage(const std::string& bytes, ContextImage& out, std::string* error = nullptr);
bool DecodeContextImage(const std::vector<uint8_t>& bytes, ContextImage& out,
                        std::string* error = nullptr);

// A whole file: the magic, the MD5 of the concatenated section bytes, their total length
// and the flags as given, then the section bytes. The MD5 is the library's own (the
// writers have no other); tests that check digests recompute them independently.
std::string EncodeContextImage(const std::vector<std::string>& sectionBytes, uint64_t flags);
// The usual file: sections 0, 1, 2 all present (flags 7).
std::string EncodeContextImage(const CtxSection& s0, const CtxSection& s1, const CtxSection& s2);

}  // namespace qv::writers
