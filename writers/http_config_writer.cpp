/*
 * Writes an HTTP configuration as one flat run of fields and supplies a filled-in example. No
 * total length or section framing is written, so the order of the statements is the layout, and
 * moving one shifts everything after it. List counts are taken from the vectors themselves.
 */
#include "writers/http_config_writer.h"

#include "writers/byte_writer.h"

namespace qv::writers {
namespace {

// Repeatable filler, each byte 7 above the last modulo 256: seed 1 starts 32, 39, 46.
std::string Pattern(uint8_t seed, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed * 31 + i * 7 + 1);
  return s;
}

}  // namespace

std::string WriteHttpConfig(const HttpConfig& c) {
  std::string out;
  ByteWriter o(out);
  o.U32(c.unknownAt0);
  o.U64(c.fileSize);
  o.U8(c.flagAt12);
  // One word holds the version in its upper half and the text's length in its lower half: version
  // 3 with a 37-byte text gives 0x00030025. The mask keeps the length out of the version bits, and
  // the text follows without a length of its own.
  o.U32((uint32_t{c.version} << 16) | (c.headerText.size() & 0xFFFF));
  o.Raw(c.headerText);
  o.U8(c.urlKind);
  // For any other kind these fields leave no placeholder, and url follows the kind byte directly.
  if (c.urlKind == 2) {
    o.Text(c.extraText1);
    o.U32(c.afterExtraText1);
    o.Text(c.extraText2);
    o.U32(c.afterExtraText2);
  }
  o.Text(c.url);
  o.U32(c.afterUrl);
  o.Text(c.secondUrlText);
  o.U32(c.afterSecondUrlText);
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
    // Entries carry no length of their own, so each must take exactly hashLength bytes after its
    // index.
    b.resize(c.hashLength, '\0');
    o.Raw(b);
  }

  o.U64(c.legacyCounter);
  o.U32(c.afterLegacyCounter);
  // Always 20 words, written without a count.
  for (uint32_t w : c.legacyWords) o.U32(w);

  o.U32(static_cast<uint32_t>(c.namedValues.size()));
  for (const auto& [name, value] : c.namedValues) {
    o.Text(name);
    o.U64(value);
  }

  o.U8(c.afterNamedValues);
  o.Text(c.firstClosingText);
  o.Text(c.secondClosingText);
  o.U32(c.afterClosingTexts);
  o.U64(c.closingValue1);
  o.U64(c.closingValue2);
  o.U64(c.closingValue3);
  o.U8(c.afterClosingValue3);
  o.U64(c.closingValue4);
  o.U16(c.afterClosingValue4);
  o.U8(c.lastByte);
  o.U32(c.lastWord);
  o.Raw(c.trailing);
  return out;
}

HttpConfig RealisticHttpConfig() {
  HttpConfig c;
  c.fileSize = 2 * 1048576;
  c.flagAt12 = 1;
  c.version = 3;
  c.headerText = "Referer: http://example.com/downloads";
  c.url = "http://example.com/files/a.zip";
  c.afterUrl = 80;
  c.secondUrlText = "http://example.com/downloads";
  c.afterSecondUrlText = 7;
  c.blockSize = 262144;
  // Received: [0, 300000), [700000, 1200000), [1500000, 2097152).
  c.missing = {{300000, 400000}, {1200000, 300000}};
  // The mirror's ranges are out of order, and its second one overlaps the first source's.
  c.sources = {
      {"http://example.com/files/a.zip", {{0, 300000}, {700000, 500000}}},
      {"http://mirror.example.net/a.zip", {{1500000, 597152}, {5000, 3000}}},
  };
  // With 262144-byte blocks the file has 8; blocks 0, 3 and 7 each lie wholly inside a received
  // range.
  c.hashes = {{0, Pattern(1, 20)}, {3, Pattern(2, 20)}, {7, Pattern(3, 20)}};
  // The received total: 2097152 less the missing 400000 and 300000.
  c.legacyCounter = 1397152;
  c.afterLegacyCounter = 2;
  for (uint32_t i = 0; i < c.legacyWords.size(); ++i) c.legacyWords[i] = 1000 + i;
  c.namedValues = {{"speed", 51200}, {"retries", 3}};
  c.afterNamedValues = 1;
  c.firstClosingText = "user";
  c.secondClosingText = "comment";
  c.afterClosingTexts = 5;
  c.closingValue1 = 11;
  c.closingValue2 = 22;
  c.closingValue3 = 33;
  c.afterClosingValue3 = 9;
  c.closingValue4 = 44;
  c.afterClosingValue4 = 2;
  c.lastByte = 3;
  c.lastWord = 0xA5A5A5A5;
  return c;
}

}  // namespace qv::writers
