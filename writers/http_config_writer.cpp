#include "writers/http_config_writer.h"

#include "writers/byte_writer.h"

namespace qv::writers {
namespace {

std::string Pattern(uint8_t seed, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed * 31 + i * 7 + 1);
  return s;
}

}  // namespace

std::string WriteHttpConfig(const HttpConfig& c) {
  std::string out;
  ByteWriter o(out);
  o.U32(c.unused);
  o.U64(c.fileSize);
  o.U8(c.flag12);
  o.U32((uint32_t{c.version} << 16) | (c.headerText.size() & 0xFFFF));
  o.Raw(c.headerText);
  o.U8(c.urlKind);
  if (c.urlKind == 2) {
    o.Text(c.altText1);
    o.U32(c.altWord1);
    o.Text(c.altText2);
    o.U32(c.altWord2);
  }
  o.Text(c.url);
  o.U32(c.urlWord);
  o.Text(c.text2);
  o.U32(c.text2Word);
  o.U32(c.blockSize);

  o.Ranges(c.missing);

  o.U32(static_cast<uint32_t>(c.sources.size()));
  for (const HttpSource& s : c.sources) {
    o.Text(s.key).Ranges(s.ranges);
  }

  o.U32(c.hashLength);
  o.U32(static_cast<uint32_t>(c.hashes.size()));
  for (const HttpBlockHash& h : c.hashes) {
    o.U32(h.index);
    std::string b = h.bytes;
    b.resize(c.hashLength, '\0');
    o.Raw(b);
  }

  o.U64(c.counter64);
  o.U32(c.counterWord);
  for (uint32_t w : c.words) o.U32(w);

  o.U32(static_cast<uint32_t>(c.namedValues.size()));
  for (const auto& [name, value] : c.namedValues) {
    o.Text(name);
    o.U64(value);
  }

  o.U8(c.tailFlag);
  o.Text(c.tailText1);
  o.Text(c.tailText2);
  o.U32(c.tailWord1);
  o.U64(c.tailValue1);
  o.U64(c.tailValue2);
  o.U64(c.tailValue3);
  o.U8(c.tailByte1);
  o.U64(c.tailValue4);
  o.U16(c.tailShort);
  o.U8(c.tailByte2);
  o.U32(c.tailWord2);
  o.Raw(c.trailing);
  return out;
}

HttpConfig RealisticHttpConfig() {
  HttpConfig c;
  c.fileSize = 2 * 1048576;
  c.flag12 = 1;
  c.version = 3;
  c.headerText = "Referer: http://example.com/downloads";
  c.url = "http://example.com/files/a.zip";
  c.urlWord = 80;
  c.text2 = "http://example.com/downloads";
  c.text2Word = 7;
  c.blockSize = 262144;
  // Received: [0, 300000), [700000, 1200000), [1500000, 2097152).
  c.missing = {{300000, 400000}, {1200000, 300000}};
  c.sources = {
      {"http://example.com/files/a.zip", {{0, 300000}, {700000, 500000}}},
      {"http://mirror.example.net/a.zip", {{1500000, 597152}, {5000, 3000}}},
  };
  c.hashes = {{0, Pattern(1, 20)}, {3, Pattern(2, 20)}, {7, Pattern(3, 20)}};
  c.counter64 = 1397152;
  c.counterWord = 2;
  for (uint32_t i = 0; i < c.words.size(); ++i) c.words[i] = 1000 + i;
  c.namedValues = {{"speed", 51200}, {"retries", 3}};
  c.tailFlag = 1;
  c.tailText1 = "user";
  c.tailText2 = "comment";
  c.tailWord1 = 5;
  c.tailValue1 = 11;
  c.tailValue2 = 22;
  c.tailValue3 = 33;
  c.tailByte1 = 9;
  c.tailValue4 = 44;
  c.tailShort = 2;
  c.tailByte2 = 3;
  c.tailWord2 = 0xA5A5A5A5;
  return c;
}

}  // namespace qv::writers
