// Writes the seed inputs of every fuzz target into <dir>/<target>/ (normally fuzz/corpus):
// small valid inputs from the format writers, so each fuzzer starts from files the
// readers accept and mutates the fields from there. Usage: make_corpus <dir>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/byte_buffer.h"
#include "context/context_file.h"
#include "legacy/legacy_records.h"
#include "model/download_context.h"
#include "torrent/torrent_file.h"
#include "writers/bt_config_writer.h"
#include "writers/byte_writer.h"
#include "writers/context_image.h"
#include "writers/emule_config_writer.h"
#include "writers/http_config_writer.h"
#include "writers/torrent_writer.h"

namespace fs = std::filesystem;
using namespace qv::writers;

namespace {

// Set once in main, before the first seed is written; Put resolves each target folder against it.
fs::path g_root;
// Starts true and is only ever cleared, by Put or Require. One bad seed therefore does not stop
// the others from being written, yet main still returns 1.
bool g_ok = true;

// An existing file of the same name is truncated, so a second run refreshes the corpus in place.
// Two seeds with one name in one target would leave just the later one.
void Put(const std::string& target, const std::string& name, const std::string& bytes) {
  fs::path dir = g_root / target;
  fs::create_directories(dir);
  // Binary mode matters on Windows, where text mode would turn each 0x0A byte of a seed into two
  // bytes.
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open leaves the stream in a failed state in which the write does nothing, so this
  // test reports that case too.
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", (dir / name).string().c_str());
    g_ok = false;
  }
}

// A seed the reader refuses would start the fuzzer on the error path only.
void Require(bool accepted, const std::string& what) {
  if (!accepted) {
    std::fprintf(stderr, "seed %s is not accepted by its reader\n", what.c_str());
    // The caller still writes the refused seed; the refusal shows in the message and the exit
    // code.
    g_ok = false;
  }
}

// The pointer borrows the string's storage, so the string must outlive the reader call and stay
// unchanged during it.
const uint8_t* U8(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}
// The configuration readers take a 32-bit length; the seeds are far below 4 GiB, so nothing is cut
// off.
uint32_t Size32(const std::string& s) {
  return static_cast<uint32_t>(s.size());
}

// Kind is set before the read, and the three configuration checks use 1, 2 and 3 for HTTP, eMule
// and BitTorrent. These readers report success as 0, hence the comparison.
bool HttpOk(const std::string& b) {
  qv::LegacyRecords p;
  p.Kind = 1;
  return qv::ReadHttpConfig(p, U8(b), Size32(b)) == 0;
}
bool EmuleOk(const std::string& b) {
  qv::LegacyRecords p;
  p.Kind = 2;
  return qv::ReadEmuleConfig(p, U8(b), Size32(b)) == 0;
}
bool BtOk(const std::string& b) {
  qv::LegacyRecords p;
  p.Kind = 3;
  return qv::ReadBtConfig(p, U8(b), Size32(b)) == 0;
}
// Both steps must succeed: the buffer has to load as a torrent, and ReadAll has to accept what was
// loaded.
bool TorrentOk(const std::string& b) {
  qv::TorrentFile t;
  qv::TorrentInfo info;
  return t.LoadFromBuffer(U8(b), b.size()) && t.ReadAll(info);
}
// The image is parsed from the buffer; the two names only serve to construct the context that
// receives it.
bool ContextOk(const std::string& b) {
  qv::DownloadContext context(u"a.zip.qvnp", u"a.zip.qvnp.cfg", u"");
  qv::ByteBuffer in(U8(b), Size32(b));
  return qv::LoadContextImage(context.Image, in).ok();
}

// ---- HTTP/FTP -------------------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> HttpSeeds() {
  std::vector<std::pair<std::string, std::string>> out;
  out.push_back({"realistic", WriteHttpConfig(RealisticHttpConfig())});
  HttpConfig bare;
  out.push_back({"bare", WriteHttpConfig(bare)});
  HttpConfig alt = RealisticHttpConfig();
  // Everything not assigned here keeps its realistic value, so this seed differs from the first
  // only in the URL kind, the extra texts with the numbers after them, and the version.
  alt.urlKind = 2;
  alt.extraText1 = "ftp://user@ftp.example.org/pub/a.zip";
  alt.afterExtraText1 = 21;
  alt.extraText2 = "ftp.example.org";
  alt.afterExtraText2 = 1;
  alt.version = 4;
  out.push_back({"alt-url", WriteHttpConfig(alt)});
  HttpConfig done;
  done.fileSize = 4096;
  done.url = "ftp://ftp.example.org/done.bin";
  out.push_back({"complete", WriteHttpConfig(done)});
  HttpConfig unknown;
  unknown.fileSize = 0;
  unknown.missing = {{0, 0}};
  // The second range starts below the first, so the seed also carries a list that is not in
  // ascending order.
  unknown.sources = {{"http://example.com/x", {{10, 20}, {5, 5}}}};
  out.push_back({"unknown-size", WriteHttpConfig(unknown)});
  return out;
}

// ---- eMule ----------------------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> EmuleSeeds() {
  std::vector<std::pair<std::string, std::string>> out;
  out.push_back({"realistic", WriteEmuleConfig(RealisticEmuleConfig())});
  EmuleConfig bare;
  bare.name = "a.zip";
  out.push_back({"bare", WriteEmuleConfig(bare)});
  EmuleConfig fifth = RealisticEmuleConfig();
  // The realistic configuration again, with two ranges put in the fifth list and the last word
  // removed, so one seed covers both departures.
  fifth.fifthRanges = std::vector<qv::ByteRange>{{0, 4096}, {65536, 100}};
  fifth.lastWord.reset();
  out.push_back({"fifth-section", WriteEmuleConfig(fifth)});
  EmuleConfig named;
  named.name = "\xd6\xd0\xce\xc4.zip";  // GBK bytes
  named.fileSize = 9728000;
  // The range ends exactly at the file size: 9727900 + 100 = 9728000.
  named.unverifiedRanges = {{9728000 - 100, 100}};
  out.push_back({"gbk-name", WriteEmuleConfig(named)});
  return out;
}

// ---- BitTorrent -----------------------------------------------------------------------

// Matches the two-file torrent of the migration target: x.bin 5000 and sub/y.bin 3000
// bytes, pieces of 4096.
BtConfig SmallBtCfg() {
  // The numbers must agree with each other: 8000 bytes in pieces of 4096 make two pieces, of 4096
  // and 3904 bytes. The bitmap 0x01 sets one of the two bits, the first piece is the verified
  // range and the second the unverified one.
  BtConfig cfg;
  cfg.versionWords = {3, 0x00C0FFEE, 7, 9};
  cfg.totalSize = 8000;
  cfg.afterTotalSize = 1;
  cfg.bitCount = 2;
  cfg.bitmap = std::string("\x01", 1);
  cfg.verifiedRanges = {{0, 4096}};
  cfg.unverifiedRanges = {{4096, 3904}};
  BtSource peer;
  peer.key = "203.0.113.5:6881";
  peer.ranges = {{0, 4096}, {5000, 100}};
  cfg.sources = {peer};
  cfg.blockHashes = {{0, 0, SeedHash(1)}};
  cfg.fileHashes = {{1, SeedHash(2)}};
  return cfg;
}

// main pairs these seeds with the torrents by position, so reordering or adding one changes the
// bt_conversion files and their names.
std::vector<std::pair<std::string, std::string>> BtSeeds() {
  std::vector<std::pair<std::string, std::string>> out;
  out.push_back({"small", WriteBtConfig(SmallBtCfg())});
  BtConfig empty;
  empty.totalSize = 8000;
  empty.emptyResourceBlock = true;
  empty.emptyCidBlock = true;
  out.push_back({"empty-blocks", WriteBtConfig(empty)});
  BtConfig many = SmallBtCfg();
  many.bitCount = 9;
  // Nine bits need two bytes: 0xFF holds eight of them and 0x01 the ninth. The size fits that
  // count, since 34300 bytes in pieces of 4096 make eight full pieces and a short one.
  many.bitmap = std::string("\xFF\x01", 2);
  many.totalSize = 34300;
  many.verifiedRanges = {{0, 9000}, {14000, 12288}};
  many.unverifiedRanges = {{9000, 5000}, {30000, 4300}};
  BtSource web;
  // This source is keyed by a URL, unlike the address and port of the peer copied from the small
  // configuration.
  web.key = "http://seed.example/movie/";
  web.ranges = {{100, 50}};
  many.sources.push_back(web);
  out.push_back({"sample", WriteBtConfig(many)});
  return out;
}

// ---- torrents -------------------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> TorrentSeeds() {
  std::vector<std::pair<std::string, std::string>> out;
  TorrentRecipe single;
  single.name = "a.iso";
  single.length = 50000;
  single.announce = "http://tracker.example/announce";
  out.push_back({"single", BuildTorrent(single).bytes});

  // The lengths add up to 8001 bytes, so with pieces of 4096 the second piece holds the end of
  // x.bin, all of y.bin and the single byte of z.bin.
  TorrentRecipe multi;
  multi.name = "movie";
  multi.pieceLength = 4096;
  multi.announce = "http://tracker.example/announce";
  multi.announceList = {{"http://tracker.example/announce"}, {"udp://t2.example:80"}};
  multi.files = {{{"x.bin"}, 5000, {}, {}},
                 {{"sub", "y.bin"}, 3000, {}, {}},
                 {{"sub", "deep", "z.bin"}, 1, "0123456789abcdef0123456789abcdef", {}}};
  multi.urlList = {"http://seed.example/movie/"};
  out.push_back({"multi", BuildTorrent(multi).bytes});

  // The name is not valid UTF-8: 0xD6 opens a two-byte sequence that 0xD0 cannot continue. The
  // reader meets it without any hint of the encoding.
  TorrentRecipe gbk;
  gbk.name = "\xd6\xd0\xce\xc4";  // GBK, no "encoding"
  gbk.files = {{{"\xb5\xe7\xd3\xb0.mkv"}, 7000, {}, {}}};
  gbk.pieceLength = 16384;
  out.push_back({"gbk-no-encoding", BuildTorrent(gbk).bytes});

  // A copy, so the recipe above is unaffected. The UTF-8 fields spell the same names as the GBK
  // bytes, which gives the reader both forms of each.
  TorrentRecipe utf8 = gbk;
  utf8.encoding = "GBK";
  utf8.nameUtf8 = "\xe4\xb8\xad\xe6\x96\x87";
  utf8.files[0].pathUtf8 = {"\xe7\x94\xb5\xe5\xbd\xb1.mkv"};
  utf8.reverseInfoKeys = true;
  utf8.isPrivate = 1;
  out.push_back({"name-utf8", BuildTorrent(utf8).bytes});
  return out;
}

// ---- context files and values ---------------------------------------------------------

CtxSection SampleSection0() {
  // The raw value passes its length explicitly because its first byte is zero, which would
  // otherwise end the literal at once.
  return CtxSection::Numbered({CtxValue::Str("a.zip"), CtxValue::Int(2097152),
                               CtxValue::Double(0.5), CtxValue::Raw(std::string("\x00\x01\x02", 3)),
                               CtxValue::List({CtxValue::Int(0), CtxValue::Int(300000)})});
}

std::vector<std::pair<std::string, std::string>> ContextSeeds() {
  std::vector<std::pair<std::string, std::string>> out;
  CtxSection s1 = CtxSection::Numbered(
      {CtxValue::List(
           {CtxValue::List({CtxValue::Str("http://example.com/a.zip"), CtxValue::Int(80)})}),
       CtxValue::Int(7)});
  CtxSection s2 = CtxSection::Numbered({});
  out.push_back({"three-sections", EncodeContextImage(SampleSection0(), s1, s2)});
  // Passes a single encoded section with the number 1, so ContextOk also has to accept an image
  // with fewer than three sections.
  out.push_back({"first-only", EncodeContextImage({SampleSection0().Encode()}, 1)});
  return out;
}

std::vector<std::pair<std::string, std::string>> ValueSeeds() {
  return {
      {"int", CtxValue::Int(-5).Encode()},
      {"double", CtxValue::Double(3.25).Encode()},
      {"string", CtxValue::Str("http://example.com/").Encode()},
      {"raw", CtxValue::Raw(std::string("\x00\xff\x10", 3)).Encode()},
      {"list", CtxValue::List(
                   {CtxValue::Int(1), CtxValue::Str("x"), CtxValue::List({CtxValue::Double(1.0)})})
                   .Encode()},
  };
}

}  // namespace

// Returns 2 for a wrong command line, 1 when any seed was refused or could not be written, and 0
// otherwise.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  g_root = argv[1];

  // The vector returned by the call lives until the loop ends, so the references into it stay
  // valid.
  for (auto& [name, bytes] : HttpSeeds()) {
    Require(HttpOk(bytes), "http_config/" + name);
    Put("http_config", name, bytes);
    // A migration input is one selector byte followed by the configuration: 0 for HTTP, 1 for
    // eMule, 2 for BitTorrent. The count constructor is needed because a "\0" literal would
    // convert to an empty string.
    Put("migration", "http-" + name, std::string(1, '\0') + bytes);
  }
  for (auto& [name, bytes] : EmuleSeeds()) {
    Require(EmuleOk(bytes), "emule_config/" + name);
    Put("emule_config", name, bytes);
    Put("migration", "emule-" + name, std::string(1, '\1') + bytes);
  }
  for (auto& [name, bytes] : BtSeeds()) {
    Require(BtOk(bytes), "bt_config/" + name);
    Put("bt_config", name, bytes);
    Put("migration", "bt-" + name, std::string(1, '\2') + bytes);
  }
  // The conversion target takes a u32 torrent length, the torrent, then the configuration.
  const std::vector<std::pair<std::string, std::string>> torrents = TorrentSeeds();
  const std::vector<std::pair<std::string, std::string>> configs = BtSeeds();
  // The configurations repeat when there are more torrents: with four torrents and three
  // configurations, the fourth torrent is joined to the first configuration again, as
  // "name-utf8+small".
  for (size_t i = 0; i < torrents.size(); ++i) {
    const std::string& t = torrents[i].second;
    std::string joined;
    // The writer appends to joined. The length in front marks where the torrent ends; the
    // configuration takes the rest and needs no length.
    ByteWriter(joined)
        .U32(static_cast<uint32_t>(t.size()))
        .Raw(t)
        .Raw(configs[i % configs.size()].second);
    Put("bt_conversion", torrents[i].first + "+" + configs[i % configs.size()].first, joined);
  }
  for (auto& [name, bytes] : TorrentSeeds()) {
    Require(TorrentOk(bytes), "torrent/" + name);
    Put("torrent", name + ".torrent", bytes);
    // A torrent is itself a bencoded dictionary, so the same bytes serve the plain bencode target.
    Put("bencode", name + ".torrent", bytes);
  }
  Put("bencode", "list",
      BValue::List({BValue::Int(-3), BValue::Str("ab"), BValue::Dict({{"k", BValue::List()}})})
          .Encode());
  Put("bencode", "dict", BValue::Dict({{"a", BValue::Int(0)}, {"b", BValue::Str("")}}).Encode());
  for (auto& [name, bytes] : ContextSeeds()) {
    Require(ContextOk(bytes), "context_image/" + name);
    Put("context_image", name, bytes);
  }
  // These are written without a reader check, so only a failed write can affect the exit code
  // here.
  for (auto& [name, bytes] : ValueSeeds()) Put("property_value", name, bytes);

  Put("utf", "ascii", "movie/x.bin");
  Put("utf", "cjk", "\xe4\xb8\xad\xe6\x96\x87/\xe7\x94\xb5\xe5\xbd\xb1.mkv");
  // The first character lies above U+FFFF: four bytes in UTF-8 and a surrogate pair in UTF-16. The
  // accented letters take two bytes each.
  Put("utf", "astral", "\xf0\x9f\x8e\xac \xc3\xa9t\xc3\xa9");
  // Read as little-endian units, these bytes are D83D DF2C 0041: a surrogate pair and then "A".
  // The explicit length keeps the final zero byte.
  Put("utf", "utf16-pair", std::string("\x3d\xd8\x2c\xdf\x41\x00", 6));
  return g_ok ? 0 : 1;
}
