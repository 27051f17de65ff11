/*
 * Converts context images between raw bytes and nested values. Decoding copies the fixed header,
 * checks it, then walks the sections whose flag bits are set, sharing one cursor between the
 * section and value decoders so that each starts where the last one stopped. Encoding runs the
 * other way: values append themselves to a string, a section puts a length and a count before
 * them, and the image puts its header before the joined sections. A failed decode returns false
 * and may leave the output partly filled.
 */
#include "writers/context_image.h"

#include <cstring>
#include <sstream>

#include "crypto/md5.h"
#include "writers/byte_writer.h"

namespace qv::writers {
namespace {

// 8 magic bytes, 16 digest bytes, a 4-byte body length and 8 bytes of flags.
constexpr size_t kHeader = 36;
constexpr char kMagic[8] = {'Q', 'D', 'L', 'C', 'T', 'X', 0, 0};

// A forward-only cursor over a borrowed string, which must outlive it. As long as begin is not
// past end, pos_ never passes end_, so the subtraction end_ - pos_ cannot wrap.
class Reader {
 public:
  Reader(const std::string& bytes, size_t begin, size_t end)
      : bytes_(bytes), pos_(begin), end_(end) {}

  // Compares n with what is left instead of adding it to pos_, so a huge n cannot overflow the
  // test. On success p points into the string without a copy; on failure the cursor stays put.
  bool Take(size_t n, const char*& p) {
    if (end_ - pos_ < n) return false;
    p = bytes_.data() + pos_;
    pos_ += n;
    return true;
  }
  bool U16(uint16_t& v) { return Uint(2, v); }
  bool U32(uint32_t& v) { return Uint(4, v); }
  bool U64(uint64_t& v) { return Uint(8, v); }
  size_t pos() const { return pos_; }
  size_t left() const { return end_ - pos_; }

 private:
  // Assembles the number low byte first, whatever the host's byte order: the bytes 34 12 (hex)
  // give 0x1234. v is left untouched when the bytes run out.
  template <typename T>
  bool Uint(size_t n, T& v) {
    const char* p = nullptr;
    if (!Take(n, p)) return false;
    uint64_t acc = 0;
    for (size_t i = 0; i < n; ++i) acc |= uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
    v = static_cast<T>(acc);
    return true;
  }

  const std::string& bytes_;
  size_t pos_;
  size_t end_;
};

// Returns false so that a caller can record the reason and leave in one statement. A null error
// drops the text.
bool Fail(std::string* error, const std::string& why) {
  if (error) *error = why;
  return false;
}

bool DecodeValue(Reader& r, CtxValue& v, int depth, std::string* error) {
  // Bounds the recursion, whose depth the input controls through nested lists. An entry's own
  // value is depth 0, and 512 is the last depth accepted.
  if (depth > 512) return Fail(error, "lists nested too deeply");
  uint16_t type = 0;
  if (!r.U16(type)) return Fail(error, "type code cut off at " + std::to_string(r.pos()));
  // Clears the fields this type does not use; equality compares all of them, so leftovers would
  // make equal values differ.
  v = CtxValue();
  v.type = type;
  switch (type) {
    case CtxValue::kInt:
    case CtxValue::kDouble: {
      uint64_t bits = 0;
      if (!r.U64(bits)) return Fail(error, "8-byte payload cut off at " + std::to_string(r.pos()));
      if (type == CtxValue::kInt) {
        v.integer = static_cast<int64_t>(bits);
      } else {
        // Copies the bit pattern; a cast would convert the integer's numeric value instead.
        std::memcpy(&v.real, &bits, sizeof bits);
      }
      return true;
    }
    case CtxValue::kString:
    case CtxValue::kRaw: {
      uint32_t n = 0;
      const char* p = nullptr;
      if (!r.U32(n)) return Fail(error, "byte count cut off at " + std::to_string(r.pos()));
      if (!r.Take(n, p)) return Fail(error, "bytes cut off at " + std::to_string(r.pos()));
      v.bytes.assign(p, n);
      return true;
    }
    case CtxValue::kList: {
      uint32_t n = 0;
      if (!r.U32(n)) return Fail(error, "item count cut off at " + std::to_string(r.pos()));
      // Each item takes at least 6 bytes; a larger count cannot be honest.
      if (n > r.left() / 6) return Fail(error, "item count larger than the bytes left");
      // The smallest item is an empty string, raw or list: 2 type bytes and a 4-byte count. With
      // 20 bytes left at most 3 items pass, so the check keeps this allocation in proportion to
      // the input.
      v.items.resize(n);
      for (CtxValue& item : v.items) {
        if (!DecodeValue(r, item, depth + 1, error)) return false;
      }
      return true;
    }
    default:
      return Fail(error, "unknown type code " + std::to_string(type) + " at " +
                             std::to_string(r.pos() - 2));
  }
}

// The stored length covers the entry count and the entries, but not the length field itself.
bool DecodeSection(Reader& r, CtxSection& s, std::string* error) {
  if (!r.U32(s.storedLength)) return Fail(error, "section length cut off");
  if (s.storedLength > r.left()) return Fail(error, "section length beyond the body");
  size_t end = r.pos() + s.storedLength;
  uint32_t count = 0;
  if (!r.U32(count)) return Fail(error, "entry count cut off");
  // An entry needs at least 8 bytes: its 2-byte number and the 6 bytes of the smallest value.
  if (count > r.left() / 8) return Fail(error, "entry count larger than the bytes left");
  s.entries.resize(count);
  for (CtxEntry& e : s.entries) {
    if (!r.U16(e.number)) return Fail(error, "entry number cut off");
    if (!DecodeValue(r, e.value, 0, error)) return false;
  }
  // Entries are read against the end of the whole body, not of the section, so they can stop short
  // of end or run past it; both are caught here. The difference is signed: entries ending 3 bytes
  // early are reported as -3.
  if (r.pos() != end) {
    return Fail(error,
                "section length " + std::to_string(s.storedLength) + " but entries end " +
                    std::to_string(static_cast<long long>(r.pos()) - static_cast<long long>(end)) +
                    " bytes away from it");
  }
  return true;
}

}  // namespace

// Each factory sets the type and the one field that type uses, leaving the others at their
// defaults just as DecodeValue does, so built and decoded values can be compared directly.
CtxValue CtxValue::Int(int64_t v) {
  CtxValue x;
  x.type = kInt;
  x.integer = v;
  return x;
}
CtxValue CtxValue::Double(double v) {
  CtxValue x;
  x.type = kDouble;
  x.real = v;
  return x;
}
CtxValue CtxValue::Str(std::string bytes) {
  CtxValue x;
  x.type = kString;
  x.bytes = std::move(bytes);
  return x;
}
CtxValue CtxValue::Raw(std::string bytes) {
  CtxValue x;
  x.type = kRaw;
  x.bytes = std::move(bytes);
  return x;
}
CtxValue CtxValue::List(std::vector<CtxValue> items) {
  CtxValue x;
  x.type = kList;
  x.items = std::move(items);
  return x;
}

void CtxValue::EncodeTo(std::string& out) const {
  ByteWriter w(out);
  w.U16(type);
  switch (type) {
    case kInt:
      w.I64(integer);
      break;
    case kDouble:
      w.F64(real);
      break;
    case kString:
    case kRaw:
      w.Text(bytes);
      break;
    // Items follow the count, each with its own type code, in the order DecodeValue reads them.
    case kList:
      w.U32(static_cast<uint32_t>(items.size()));
      for (const CtxValue& item : items) item.EncodeTo(out);
      break;
    default:
      // Any other code is written bare, so tests can plant invalid type codes.
      break;
  }
}

std::string CtxValue::Encode() const {
  std::string out;
  EncodeTo(out);
  return out;
}

std::string CtxValue::Describe() const {
  std::ostringstream s;
  switch (type) {
    case kInt:
      s << "Int(" << integer << ")";
      break;
    case kDouble:
      s << "Double(" << real << ")";
      break;
    case kString:
    case kRaw: {
      s << (type == kString ? "Str(\"" : "Raw(\"");
      // The unsigned type keeps bytes from 0x80 up out of the printable range and keeps c >> 4 a
      // valid index. A line feed prints as \x0a; quotes and backslashes are escaped too, so the
      // text stays unambiguous.
      for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
          s << c;
        } else {
          static const char* hex = "0123456789abcdef";
          s << "\\x" << hex[c >> 4] << hex[c & 15];
        }
      }
      s << "\")";
      break;
    }
    case kList: {
      s << "List[";
      for (size_t i = 0; i < items.size(); ++i) s << (i ? ", " : "") << items[i].Describe();
      s << "]";
      break;
    }
    default:
      s << "Type" << type;
  }
  return s.str();
}

// The pointer refers into entries and holds only until that vector changes.
const CtxValue* CtxSection::Find(uint16_t number) const {
  for (const CtxEntry& e : entries) {
    if (e.number == number) return &e.value;
  }
  return nullptr;
}

CtxSection CtxSection::Numbered(std::vector<CtxValue> values) {
  CtxSection s;
  uint16_t n = 1;
  for (CtxValue& v : values) s.entries.push_back(CtxEntry{n++, std::move(v)});
  return s;
}

// Ignores storedLength and computes the length anew, including the 4 count bytes: a section
// without entries gets length 4 and takes 8 bytes in all.
std::string CtxSection::Encode() const {
  std::string entriesBytes;
  for (const CtxEntry& e : entries) {
    ByteWriter(entriesBytes).U16(e.number);
    e.value.EncodeTo(entriesBytes);
  }
  std::string out;
  ByteWriter(out)
      .U32(static_cast<uint32_t>(4 + entriesBytes.size()))
      .U32(static_cast<uint32_t>(entries.size()))
      .Raw(entriesBytes);
  return out;
}

bool DecodeContextImage(const std::string& bytes, ContextImage& out, std::string* error) {
  out = ContextImage();
  // Guarantees the 36 header bytes, which is why the results of the header reads below are
  // ignored.
  if (bytes.size() <= kHeader) return Fail(error, "no body after the header");
  Reader r(bytes, 0, bytes.size());
  const char* p = nullptr;
  r.Take(8, p);
  std::memcpy(out.magic.data(), p, 8);
  r.Take(16, p);
  std::memcpy(out.digest.data(), p, 16);
  r.U32(out.bodyLength);
  r.U64(out.sectionFlags);
  if (std::memcmp(out.magic.data(), kMagic, 8) != 0) return Fail(error, "bad magic");
  if (out.bodyLength != bytes.size() - kHeader) {
    return Fail(error, "body length " + std::to_string(out.bodyLength) + " but " +
                           std::to_string(bytes.size() - kHeader) + " bytes follow the header");
  }
  // Bits 0 to 2 stand for the three sections; a higher bit is refused.
  if (out.sectionFlags & ~uint64_t{7}) return Fail(error, "unknown section flags");
  out.body = bytes.substr(kHeader);
  // Present sections lie back to back in ascending order and absent ones take no bytes: with flags
  // 5, section 2 starts right after section 0.
  for (int s = 0; s < 3; ++s) {
    if (!(out.sectionFlags & (uint64_t{1} << s))) continue;
    CtxSection section;
    if (!DecodeSection(r, section, error)) {
      if (error) *error = "section " + std::to_string(s) + ": " + *error;
      return false;
    }
    out.sections[static_cast<size_t>(s)] = std::move(section);
  }
  if (r.left() != 0) return Fail(error, std::to_string(r.left()) + " bytes after the last section");
  return true;
}

bool DecodeContextImage(const std::vector<uint8_t>& bytes, ContextImage& out, std::string* error) {
  return DecodeContextImage(std::string(bytes.begin(), bytes.end()), out, error);
}

// The digest covers the joined sections only. The flags are not compared with the number of
// sections passed in.
std::string EncodeContextImage(const std::vector<std::string>& sectionBytes, uint64_t flags) {
  std::string body;
  for (const std::string& s : sectionBytes) body += s;
  Md5::Digest digest = Md5::Of(body.data(), body.size());
  std::string out;
  // The magic ends in two zero bytes, so its view needs the explicit length; one built from the
  // pointer alone would stop after 6 characters.
  ByteWriter(out)
      .Raw(std::string_view(kMagic, 8))
      .Raw(digest)
      .U32(static_cast<uint32_t>(body.size()))
      .U64(flags)
      .Raw(body);
  return out;
}

std::string EncodeContextImage(const CtxSection& s0, const CtxSection& s1, const CtxSection& s2) {
  return EncodeContextImage({s0.Encode(), s1.Encode(), s2.Encode()}, 7);
}

}  // namespace qv::writers
