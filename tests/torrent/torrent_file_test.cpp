/*
 * Checks a torrent reader by feeding it bencoded torrents and comparing its answers with values
 * written beside them, with each other, and with libtorrent's reading. Many inputs start as a
 * recipe that a writer turns into bytes; others are spelt out by hand, patched or mutated into
 * shapes the writer would not make. A load comes first, then the calls for the summary, the file
 * list and the walk over names, which must agree on counts and verdict. The memory tests rely on
 * the replaced operator new and delete, whose global counters PeakGrowth arms. Other tests
 * destroy, reload or copy objects between reading and comparing, to show that what was read stands
 * on its own.
 */
#include "torrent/torrent_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/temp_dir.h"
#include "writers/torrent_writer.h"

#ifdef QV_HAVE_OPENSSL
#include <openssl/sha.h>
#endif

// The replacement pair below allocates with malloc and frees with free; GCC sees only the
// inlined free after a new-expression and takes it for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Counts the bytes live while armed and their peak. Each block carries its size in a
// header of 16 bytes (malloc's alignment), so that every form of delete can take it back.
// Sanitizers bring allocators of their own, so the figures are checked only without them.
namespace {
// While this is false new blocks record a size of 0 in their header, so freeing one later, armed
// or not, takes nothing off g_live.
bool g_counting = false;
// Unsigned, and set back to 0 by PeakGrowth. A block counted in one armed run must therefore not
// be freed during a later one: its recorded size would be taken from a count that no longer
// includes it, and the figure would wrap to a huge value.
size_t g_live = 0;
size_t g_peak = 0;

// Allocates n + 16 bytes, writes the counted size at the front and hands out the address just past
// the header. The size is recorded only while armed; with n = 100 the caller gets p + 16, g_live
// grows by 100 and the header's own 16 bytes are left out of the figures.
void* CountedNew(size_t n) {
  auto* p = static_cast<size_t*>(std::malloc(n + 16));
  if (!p) throw std::bad_alloc();
  p[0] = g_counting ? n : 0;
  if (g_counting) {
    g_live += n;
    if (g_live > g_peak) g_peak = g_live;
  }
  return reinterpret_cast<char*>(p) + 16;
}

// Steps back 16 bytes to the header and takes off what was recorded there, whether or not counting
// is armed now. This is how a block made during an armed run and freed after it still balances.
// Every pointer given here must come from one of the replaced forms of new, since the header is
// read unconditionally.
void CountedDelete(void* q) noexcept {
  if (!q) return;
  auto* p = reinterpret_cast<size_t*>(static_cast<char*>(q) - 16);
  g_live -= p[0];
  std::free(p);
}
}  // namespace

// Holds for the whole program this is linked into, so allocations inside the reader under test are
// counted along with those made here. A program may have one such replacement, so a second one
// linked into the same binary would clash.
void* operator new(size_t n) {
  return CountedNew(n);
}
void* operator new[](size_t n) {
  return CountedNew(n);
}
// Must lay out the same header as CountedNew, because its blocks come back through the same
// CountedDelete. It records 0, so nothrow allocations are left out of the figures, and it reports
// failure by returning null instead of throwing.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  auto* p = static_cast<size_t*>(std::malloc(n + 16));
  if (!p) return nullptr;
  p[0] = 0;
  return reinterpret_cast<char*>(p) + 16;
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept {
  return operator new(n, t);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  CountedDelete(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  CountedDelete(p);
}
void operator delete(void* p) noexcept {
  CountedDelete(p);
}
void operator delete[](void* p) noexcept {
  CountedDelete(p);
}
// The size passed by the compiler is not needed: the header holds the amount to take off, which is
// 0 for a block made while counting was off and so can differ from this argument.
void operator delete(void* p, size_t) noexcept {
  CountedDelete(p);
}
void operator delete[](void* p, size_t) noexcept {
  CountedDelete(p);
}

namespace qv::test {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces its sanitizers by predefined macros, Clang through __has_feature. The feature test
// sits in an inner #if because a preprocessor that lacks __has_feature cannot parse the call, even
// behind a defined() check on the same line.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The peak of the bytes live while f runs, over those live before it.
template <typename F>
size_t PeakGrowth(F f) {
  // The counters are zeroed before arming, so blocks that already exist do not enter the peak.
  // g_live stays readable inside f, which some tests use to take a figure midway, and an ASSERT
  // that fails in f returns from f alone, so counting is still switched off below.
  g_live = 0;
  g_peak = 0;
  g_counting = true;
  f();
  g_counting = false;
  return g_peak;
}

using writers::BuildTorrent;
using writers::BValue;
using writers::TorrentFileRecipe;
using writers::TorrentRecipe;

// One character long, for building expected paths: the reader joins folders with the platform's
// separator, so a literal slash would fail where the separator differs.
const std::string kSep(1, static_cast<char>(platform::kSeparator));

// Upper-case hex of the SHA-1, in the form HexUpper gives, so the two can be compared directly.
// Its callers sit behind QV_HAVE_OPENSSL; without OpenSSL nothing calls it and it returns an empty
// string, hence maybe_unused.
[[maybe_unused]] std::string Sha1Hex(const std::string& bytes) {
#ifdef QV_HAVE_OPENSSL
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  return HexUpper(std::string(reinterpret_cast<const char*>(d), sizeof d));
#else
  (void)bytes;
  return {};
#endif
}

bool LoadBytes(TorrentFile& t, const std::string& bytes) {
  return t.LoadFromBuffer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// What one load and one full read gave. The defaults stand when the load fails, and a codePage of
// -1 is also what a loaded torrent without a recognised encoding reports, so loaded has to be
// checked first to tell the two apart.
struct Loaded {
  bool loaded = false;
  bool valid = false;
  TorrentInfo info;
  int32_t codePage = -1;
};

// Loads the bytes into a reader that is gone when this returns. The summary can still be used by
// the caller because its piece hashes and paths do not depend on the reader's life, which
// PieceHashesOutliveTheirReader and PathsOutliveTheirReaderAndTheirList check by themselves.
Loaded LoadAndRead(const std::string& bytes) {
  Loaded r;
  TorrentFile t;
  r.loaded = LoadBytes(t, bytes);
  if (r.loaded) {
    r.valid = t.ReadAll(r.info);
    r.codePage = t.CodePage();
  }
  return r;
}

// ---- loading ----------------------------------------------------------------------

TEST(TorrentLoad, RefusesWhatIsNotATorrent) {
  TorrentRecipe desc;
  const std::string good = BuildTorrent(desc).bytes;
  // A load asks for a complete root dictionary with a dictionary under info, and for little else.
  // Bytes after the root are ignored and an empty info dictionary is accepted, while a root that
  // lacks its closing e is refused. Whether the content makes sense is left to the verdict of
  // ReadAll.
  struct Case {
    const char* what;
    std::string bytes;
    bool loads;
  } cases[] = {
      {"well formed", good, true},
      {"stray bytes after the top level", good + "garbage\x01", true},
      {"empty", "", false},
      {"empty dictionary", "de", false},
      {"info is a list", "d4:infoli1eee", false},
      {"info is a string", "d4:info3:abce", false},
      {"top level is a list", "ld4:infodeee", false},
      {"truncated", good.substr(0, good.size() - 1), false},
      {"info dictionary empty", "d4:infodee", true},
  };
  TempDir dir;
  // Each input goes through the memory path and the file path, which must accept and refuse the
  // same bytes.
  for (const Case& c : cases) {
    TorrentFile fromBuffer;
    EXPECT_EQ(LoadBytes(fromBuffer, c.bytes), c.loads) << c.what;
    qv::test::WriteFile(dir / "t.torrent", c.bytes);
    TorrentFile fromFile;
    EXPECT_EQ(fromFile.Load(U16(dir / "t.torrent")), c.loads) << c.what;
  }
  // A reader whose load failed can still be asked: the name comes back empty and the file list is
  // refused.
  TorrentFile missing;
  EXPECT_FALSE(missing.Load(U16(dir / "missing.torrent")));
  EXPECT_EQ(missing.ReadName(), "");
  TorrentFileList files;
  EXPECT_FALSE(missing.ReadFiles(files));
}

// The ceiling is exclusive: a file of kTorrentSizeLimit - 1 bytes loads and one of exactly
// kTorrentSizeLimit does not, from disk and from memory alike. The filler follows a well-formed
// torrent and is ignored by the parse, so size alone decides the outcome.
TEST(TorrentLoad, SizeCeilingIs30MiB) {
  TorrentRecipe desc;
  const std::string base = BuildTorrent(desc).bytes;
  TempDir dir;
  for (uint64_t size : {kTorrentSizeLimit - 1, kTorrentSizeLimit}) {
    std::string bytes = base;
    bytes.resize(size, 'x');  // ignored bytes after the top-level dictionary
    // A file of its own per size: the second write never waits on the file just read.
    const auto path = dir / ("big-" + std::to_string(size) + ".torrent");
    qv::test::WriteFile(path, bytes);
    TorrentFile t;
    EXPECT_EQ(t.Load(U16(path)), size < kTorrentSizeLimit) << size;
    TorrentFile b;
    EXPECT_EQ(LoadBytes(b, bytes), size < kTorrentSizeLimit) << size;
  }
}

TEST(TorrentLoad, InfoHashIsOverSourceBytes) {
  TorrentRecipe desc;
  desc.files = {{{"a"}, 10, "", {}}, {{"b"}, 20, "", {}}};
  desc.reverseInfoKeys = true;
  writers::BuiltTorrent built = BuildTorrent(desc);
  // A number with a leading zero as well: re-encoding would drop it.
  std::string bytes = built.bytes;
  // Both spellings mean 16384, but the second is one byte longer and is not what an encoder would
  // write. A reader that hashed its own re-encoding of the parsed values would lose the zero and
  // give another digest.
  const std::string from = "12:piece lengthi16384e", to = "12:piece lengthi016384e";
  size_t at = bytes.find(from);
  ASSERT_NE(at, std::string::npos);
  bytes.replace(at, from.size(), to);
  // The patch lies inside the info dictionary, so its start has not moved, and its length has
  // grown by the one added digit.
  const std::string infoBytes = bytes.substr(built.infoOffset, built.infoLength + 1);

  TorrentFile t;
  ASSERT_TRUE(LoadBytes(t, bytes));
  EXPECT_EQ(t.InfoBytes(), infoBytes);
  TorrentInfo info;
  EXPECT_TRUE(t.ReadAll(info));
  ASSERT_EQ(info.InfoHash.size(), 20u);
  EXPECT_EQ(info.PieceLength, 16384u);
#ifdef QV_HAVE_OPENSSL
  EXPECT_EQ(HexUpper(info.InfoHash), Sha1Hex(infoBytes));
  // The canonical re-encoding hashes differently, so the test above tells them apart.
  TorrentRecipe sorted = desc;
  // The same recipe with its keys in the usual order and no added zero stands for what re-encoding
  // would yield. Its digest must differ, otherwise the comparison above would prove nothing.
  sorted.reverseInfoKeys = false;
  EXPECT_NE(HexUpper(info.InfoHash), Sha1Hex(BuildTorrent(sorted).InfoBytes()));
#endif
}

TEST(TorrentLoad, HexUpperIsUpperCaseHighNibbleFirst) {
  // The length 5 is given explicitly because the first byte is NUL, which would end the literal if
  // it were taken as a C string. The byte 0F must keep its leading zero, and A5 must give A before
  // 5.
  EXPECT_EQ(HexUpper(std::string("\x00\x0F\xA5\xFF\x10", 5)), "000FA5FF10");
  EXPECT_EQ(HexUpper(""), "");
}

TEST(TorrentLoad, EncodingNamesCodePage) {
  // The name is matched without regard to case but otherwise exactly: GBK and gbk both give 936,
  // while UTF8 without its hyphen is not recognised and gives -1, as does a torrent with no
  // encoding key.
  struct Case {
    std::optional<std::string> encoding;
    int32_t codePage;
  } cases[] = {{"UTF-8", 65001}, {"utf-8", 65001}, {"GBK", 936},       {"gbk", 936},
               {"BIG5", -1},     {"UTF8", -1},     {std::nullopt, -1}, {"", -1}};
  for (const Case& c : cases) {
    TorrentRecipe desc;
    desc.encoding = c.encoding;
    EXPECT_EQ(LoadAndRead(BuildTorrent(desc).bytes).codePage, c.codePage)
        << c.encoding.value_or("(none)");
  }
  TorrentRecipe desc;
  desc.extraTop = {{"encoding", BValue::Int(936)}};  // not a string: as if absent
  EXPECT_EQ(LoadAndRead(BuildTorrent(desc).bytes).codePage, -1);
}

// ---- file list and summary ----------------------------------------------------------

// A file whose "attr" holds 'p' is a pad file; any other attribute, or one that is no
// string, is not.
TEST(TorrentFiles, PadFilesByTheirAttribute) {
  using writers::BValue;
  const struct {
    const char* what;
    std::optional<BValue> attr;
    bool pad;
  } cases[] = {
      {"no attribute", std::nullopt, false},   {"p", BValue::Str("p"), true},
      {"x and p", BValue::Str("xp"), true},    {"x alone", BValue::Str("x"), false},
      {"an integer", BValue::Int(112), false}, {"empty", BValue::Str(""), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BValue padEntry = BValue::Dict();
    // Added ahead of length and path, which keeps the keys in the sorted order bencode asks for.
    // The integer case uses 112, the ASCII code of 'p', so a reader that took the number for the
    // character would mark the file as a pad.
    if (c.attr) padEntry.Add("attr", *c.attr);
    // The 100 bytes of a.bin and these 16284 add up to 16384, exactly one piece, as a real pad
    // file would make them.
    padEntry.Add("length", BValue::Int(16284));
    padEntry.Add("path", BValue::List({BValue::Str(".pad"), BValue::Str("16284")}));
    BValue data = BValue::Dict({{"length", BValue::Int(100)},
                                {"path", BValue::List({BValue::Str("a.bin")})}});
    BValue info = BValue::Dict({{"files", BValue::List({data, padEntry})},
                                {"name", BValue::Str("pads")},
                                {"piece length", BValue::Int(16384)},
                                {"pieces", BValue::Str(std::string(20, 'h'))}});
    const std::string bytes = BValue::Dict({{"info", info}}).Encode();
    TorrentFile t;
    TorrentInfo got;
    ASSERT_TRUE(LoadBytes(t, bytes));
    ASSERT_TRUE(t.ReadAll(got));
    ASSERT_EQ(got.Files.size(), 2u);
    EXPECT_FALSE(got.Files[0].Pad);
    EXPECT_EQ(got.Files[1].Pad, c.pad);
    EXPECT_EQ(got.Files[1].Path(), ".pad" + kSep + "16284");
  }
}

TEST(TorrentFiles, SingleFile) {
  TorrentRecipe desc;
  desc.name = "movie.mkv";
  // Larger than 4294967295, so a length or a total kept in 32 bits would come out wrong.
  desc.length = 123456789012;
  desc.pieces = std::string(20, 'p');
  // Sixteen characters, the size of a raw MD5 digest, so the reader passes them on unchanged. The
  // 32-character hex form is dropped, as MultiFileOffsetsPathsAndHashes shows.
  desc.md5sum = std::string("0123456789abcdef", 16);
  Loaded r = LoadAndRead(BuildTorrent(desc).bytes);
  ASSERT_TRUE(r.loaded);
  EXPECT_TRUE(r.valid);
  ASSERT_EQ(r.info.Files.size(), 1u);
  EXPECT_EQ(r.info.FileCount, 1u);
  const TorrentFileEntry& f = r.info.Files[0];
  EXPECT_EQ(f.Index, 0u);
  EXPECT_EQ(f.Offset, 0u);
  EXPECT_EQ(f.DirPath, "");
  EXPECT_EQ(f.FileName, "movie.mkv");
  EXPECT_EQ(r.info.Name, "movie.mkv");
  EXPECT_EQ(f.Length, 123456789012u);
  EXPECT_EQ(f.Md5, desc.md5sum);
  EXPECT_EQ(r.info.TotalLength, 123456789012u);
}

TEST(TorrentFiles, MultiFileOffsetsPathsAndHashes) {
  TorrentRecipe desc;
  desc.name = "pack";
  desc.files = {
      {{"x", "y", "z"}, 10, std::string(16, '\x01'), {}},
      {{"a/b"}, 20, std::string(32, 'f'), {}},  // hex md5sum: not 16 raw bytes
      {{"top"}, 30, "", {}},
  };
  desc.extraInfo = {};
  writers::BuiltTorrent built = BuildTorrent(desc);
  Loaded r = LoadAndRead(built.bytes);
  ASSERT_TRUE(r.loaded);
  EXPECT_TRUE(r.valid);
  ASSERT_EQ(r.info.Files.size(), 3u);
  // Offsets are running sums of the lengths before them: 0, then 10, then 10 + 20 = 30, with a
  // total of 60. DirPath ends in a separator, or is empty for a file at the top. The component a/b
  // comes back as aAb, its slash replaced by a letter, so one component cannot turn into a folder
  // and a file.
  struct Want {
    uint32_t index;
    std::string dir, name;
    uint64_t offset, length;
    bool md5;
  } want[] = {{0, "x" + kSep + "y" + kSep, "z", 0, 10, true},
              {1, "", "aAb", 10, 20, false},
              {2, "", "top", 30, 30, false}};
  for (size_t i = 0; i < 3; ++i) {
    const TorrentFileEntry& f = r.info.Files[i];
    EXPECT_EQ(f.Index, want[i].index);
    EXPECT_EQ(f.DirPath, want[i].dir);
    EXPECT_EQ(f.FileName, want[i].name);
    EXPECT_EQ(f.Offset, want[i].offset);
    EXPECT_EQ(f.Length, want[i].length);
    EXPECT_EQ(f.Md5.empty(), !want[i].md5);
  }
  EXPECT_EQ(r.info.TotalLength, 60u);
  EXPECT_EQ(r.info.Name, "pack");
}

// Builds a torrent whose "files" list is given raw.
std::string WithFiles(BValue files, std::optional<int64_t> pieceLength = 16384) {
  TorrentRecipe desc;
  desc.files = {{{"placeholder"}, 1, "", {}}};
  desc.pieceLength = pieceLength;
  std::string bytes = BuildTorrent(desc).bytes;
  // Spells the placeholder list the way the writer encodes it, so the two must stay in step for
  // the search to succeed. Lists and dictionaries in bencode end with a mark and carry no length,
  // so a value of another size can be swapped in without touching anything around it.
  const std::string from =
      BValue::List({BValue::Dict({{"length", BValue::Int(1)},
                                  {"path", BValue::List({BValue::Str("placeholder")})}})})
          .Encode();
  size_t at = bytes.find(from);
  bytes.replace(at, from.size(), files.Encode());
  return bytes;
}

// One entry of a files list. The length may be negative and the path may have no components; both
// are passed through as given, since the cases below need such entries.
BValue File(int64_t length, std::vector<std::string> path) {
  BValue p = BValue::List();
  for (std::string& c : path) p.Append(BValue::Str(std::move(c)));
  return BValue::Dict({{"length", BValue::Int(length)}, {"path", std::move(p)}});
}

TEST(TorrentFiles, MalformedListsAndValidity) {
  // Three outcomes are kept apart. A dictionary with a bad length or path makes ReadFiles stop and
  // return false, yet the entries before it stay: in the "no length" case the count is 1 and the
  // torrent is still valid. An element that is no dictionary becomes a nameless entry, and reading
  // goes on after it.
  struct Case {
    const char* what;
    std::string bytes;
    bool readFiles;  // ReadFiles result
    size_t count;    // entries appended
    // The cases show what the verdict turns on: at least one file, no empty file name, no more
    // than one name that is a single space, a total length other than zero, and a piece length
    // that, if present, is a multiple of 4. Lengths of -5 and 5 sum to zero in unsigned 64-bit
    // arithmetic and are refused like a plain zero total.
    bool valid;      // ReadAll verdict
  } cases[] = {
      {"ok", WithFiles(BValue::List({File(5, {"a"}), File(6, {"b"})})), true, 2, true},
      {"integer element", WithFiles(BValue::List({File(5, {"a"}), BValue::Int(3)})), true, 2,
       false},
      {"no length",
       WithFiles(
           BValue::List({File(5, {"a"}), BValue::Dict({{"path", BValue::List({BValue::Str("b")})}}),
                         File(6, {"c"})})),
       false, 1, true},
      {"length not integer",
       WithFiles(BValue::List({BValue::Dict(
           {{"length", BValue::Str("5")}, {"path", BValue::List({BValue::Str("b")})}})})),
       false, 0, false},
      {"no path", WithFiles(BValue::List({BValue::Dict({{"length", BValue::Int(5)}})})), false, 0,
       false},
      {"empty path", WithFiles(BValue::List({File(5, {})})), false, 0, false},
      {"path element not a string",
       WithFiles(BValue::List(
           {BValue::Dict({{"length", BValue::Int(5)}, {"path", BValue::List({BValue::Int(1)})}})})),
       false, 0, false},
      {"empty component as name", WithFiles(BValue::List({File(5, {"d", ""})})), true, 1, false},
      {"one single-space name", WithFiles(BValue::List({File(5, {" "}), File(5, {"b"})})), true, 2,
       true},
      {"two single-space names", WithFiles(BValue::List({File(5, {" "}), File(5, {"d", " "})})),
       true, 2, false},
      {"zero total length", WithFiles(BValue::List({File(0, {"a"})})), true, 1, false},
      {"lengths wrap to zero", WithFiles(BValue::List({File(-5, {"a"}), File(5, {"b"})})), true, 2,
       false},
      {"piece length multiple of 4", WithFiles(BValue::List({File(5, {"a"})}), 32772), true, 1,
       true},
      {"piece length 2 past a multiple of 4", WithFiles(BValue::List({File(5, {"a"})}), 32770),
       true, 1, false},
      {"no piece length", WithFiles(BValue::List({File(5, {"a"})}), std::nullopt), true, 1, true},
      {"files empty", WithFiles(BValue::List()), true, 0, false},
      {"files not a list", WithFiles(BValue::Str("x")), false, 0, false},
  };
  for (const Case& c : cases) {
    TorrentFile t;
    ASSERT_TRUE(LoadBytes(t, c.bytes)) << c.what;
    TorrentFileList files;
    EXPECT_EQ(t.ReadFiles(files), c.readFiles) << c.what;
    EXPECT_EQ(files.size(), c.count) << c.what;
    TorrentInfo info;
    EXPECT_EQ(t.ReadAll(info), c.valid) << c.what;
    EXPECT_EQ(info.FileCount, c.count) << c.what;
    // The callback never matches, so the walk goes through the whole list and has to reach the
    // same verdict as ReadAll, including on lists that ReadFiles gives up on.
    EXPECT_EQ(t.ScanFileNames([](const std::string&) { return false; }).valid, c.valid) << c.what;
  }
  // The integer element keeps its index and the running offset.
  TorrentFile t;
  ASSERT_TRUE(
      LoadBytes(t, WithFiles(BValue::List({File(5, {"a"}), BValue::Int(3), File(7, {"c"})}))));
  TorrentFileList files;
  ASSERT_TRUE(t.ReadFiles(files));
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[1].Index, 1u);
  EXPECT_EQ(files[1].Offset, 5u);
  EXPECT_EQ(files[1].FileName, "");
  EXPECT_EQ(files[1].Length, 0u);
  EXPECT_EQ(files[2].Offset, 5u);
}

TEST(TorrentFiles, SingleFileLengthMustBeInteger) {
  TorrentRecipe desc;
  desc.extraInfo = {};
  std::string bytes = BuildTorrent(desc).bytes;
  size_t at = bytes.find("6:lengthi1000e");
  // The 14 characters replaced are the whole key and value 6:lengthi1000e, where 1000 is the
  // length the default recipe carries. If that default changed, the search would return npos and
  // replace would throw, instead of letting the test pass on an unpatched torrent.
  bytes.replace(at, 14, "6:length4:1000");
  TorrentFile t;
  ASSERT_TRUE(LoadBytes(t, bytes));
  TorrentFileList files;
  EXPECT_FALSE(t.ReadFiles(files));
  EXPECT_TRUE(files.empty());
}

TEST(TorrentFiles, Utf8KeysWinOverRawOnes) {
  TorrentRecipe desc;
  desc.name = "raw";
  desc.nameUtf8 = "\xe5\x90\x8d\xe5\xad\x97";  // declared UTF-8: taken as it is
  // The last member of the entry is the UTF-8 path. It replaces the raw path as a whole, so
  // neither of the raw components may show up in the result.
  desc.files = {{{"raw", "f"}, 5, "", {"d\xc3\xa9", "f\xc3\xa9.txt"}}};
  Loaded r = LoadAndRead(BuildTorrent(desc).bytes);
  ASSERT_TRUE(r.loaded);
  EXPECT_EQ(r.info.Name, desc.nameUtf8);
  ASSERT_EQ(r.info.Files.size(), 1u);
  EXPECT_EQ(r.info.Files[0].DirPath, "d\xc3\xa9" + kSep);
  EXPECT_EQ(r.info.Files[0].FileName, "f\xc3\xa9.txt");
}

TEST(TorrentSummary, TrackersNodesWebSeedsPrivate) {
  TorrentRecipe desc;
  // Split at each semicolon, with the empty piece between the two kept, so this gives "a", "" and
  // "b".
  desc.announce.emplace("a;;b");
  // Tracker addresses lose the blanks around them and are lower-cased. They go into a set, so the
  // "a" listed here merges with the one from announce.
  desc.announceList = {{"ABC ", " \tHTTP://X/Announce\r\n"}, {"a"}};
  desc.nodes = {{"router.example", 70000}, {"10.0.0.1", 6881}};
  desc.isPrivate = 1;
  desc.extraTop = {};
  Loaded r = LoadAndRead(BuildTorrent(desc).bytes);
  ASSERT_TRUE(r.loaded);
  EXPECT_EQ(r.info.Trackers, (std::set<std::string>{"", "a", "abc", "b", "http://x/announce"}));
  ASSERT_EQ(r.info.Nodes.size(), 2u);
  EXPECT_EQ(r.info.Nodes[0].Host, "router.example");
  // A port is cut to its low 16 bits instead of being refused: 70000 - 65536 = 4464.
  EXPECT_EQ(r.info.Nodes[0].Port, 70000 & 0xFFFF);
  EXPECT_EQ(r.info.Nodes[1].Port, 6881);
  EXPECT_TRUE(r.info.IsPrivate);
  EXPECT_EQ(r.info.Pieces.size(), 20u);

  // Each list has its own way with odd elements. Web seeds end at the first element that is no
  // string, so u2 is lost. Nodes are skipped one by one if they are not lists, are too short or
  // have a host that is no string, while a port that is no integer still leaves a node. Tiers that
  // are not lists and trackers that are not strings are passed over.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, BValue>> top;
    std::vector<std::string> webSeeds;
    size_t nodes;
    std::set<std::string> trackers;
  } cases[] = {
      {"url-list string", {{"url-list", BValue::Str("")}}, {""}, 0, {}},
      {"url-list stops at a non-string",
       {{"url-list", BValue::List({BValue::Str("u1"), BValue::Int(1), BValue::Str("u2")})}},
       {"u1"},
       0,
       {}},
      {"odd nodes",
       {{"nodes",
         BValue::List({BValue::List(), BValue::Int(4), BValue::List({BValue::Str("h")}),
                       BValue::List({BValue::Int(1), BValue::Int(2)}),
                       BValue::List({BValue::Str("h"), BValue::Str("x"), BValue::Int(9)})})}},
       {},
       1,
       {}},
      {"announce separators", {{"announce", BValue::Str(";x;")}}, {}, 0, {"", "x"}},
      {"empty announce", {{"announce", BValue::Str("")}}, {}, 0, {}},
      {"announce-list with odd tiers",
       {{"announce-list",
         BValue::List({BValue::Str("skip"), BValue::List({BValue::Int(1), BValue::Str(" \t ")})})}},
       {},
       0,
       {""}},
  };
  for (const Case& c : cases) {
    TorrentRecipe s;
    s.extraTop = c.top;
    Loaded l = LoadAndRead(BuildTorrent(s).bytes);
    ASSERT_TRUE(l.loaded) << c.what;
    EXPECT_EQ(l.info.WebSeeds, c.webSeeds) << c.what;
    EXPECT_EQ(l.info.Nodes.size(), c.nodes) << c.what;
    EXPECT_EQ(l.info.Trackers, c.trackers) << c.what;
    EXPECT_FALSE(l.info.IsPrivate);
  }
  // Being present and non-zero is not enough for the private flag: 1 sets it, as seen above, and 2
  // does not.
  TorrentRecipe notOne;
  notOne.isPrivate = 2;
  EXPECT_FALSE(LoadAndRead(BuildTorrent(notOne).bytes).info.IsPrivate);
}

// Skipping the peer lists leaves them empty and changes nothing else: not the file list,
// not the other fields, not the verdict.
// The piece hashes of a summary point into its reader's copy of the file: every way the
// reader can go or move on to another file leaves them whole.
TEST(TorrentSummary, PieceHashesOutliveTheirReader) {
  TorrentRecipe desc;
  desc.length = 5 * 16384;
  std::string pieces;
  // Since 37 is odd, these 100 values are all different modulo 256, so hashes taken from a wrong
  // offset or overwritten in place cannot look right. They make five hashes of 20 bytes, matching
  // the five pieces of the length above.
  for (int i = 0; i < 100; ++i) pieces += static_cast<char>(i * 37 + 11);
  desc.pieces = pieces;
  const std::string bytes = BuildTorrent(desc).bytes;
  TorrentRecipe otherDesc;
  otherDesc.pieces = std::string(40, 'o');
  const std::string other = BuildTorrent(otherDesc).bytes;
  TempDir dir;
  const auto otherPath = dir / "other.torrent";
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file before a case below loads it.
  std::ofstream(otherPath, std::ios::binary).write(other.data(), std::streamsize(other.size()));

  using Step = std::function<void(std::unique_ptr<TorrentFile>&, TorrentInfo&)>;
  // Each step receives the reader's owning pointer and the summary by reference, so it can destroy
  // or reuse either of them between the read and the final comparison.
  const struct {
    const char* what;
    Step after;
  } cases[] = {
      {"reader destroyed", [](auto& t, auto&) { t.reset(); }},
      {"reader cleared", [](auto& t, auto&) { t->Clear(); }},
      {"reader loads another torrent from memory",
       [&](auto& t, auto&) {
         ASSERT_TRUE(LoadBytes(*t, other));
         TorrentInfo second;
         ASSERT_TRUE(t->ReadAll(second));
         EXPECT_EQ(second.Pieces.view(), otherDesc.pieces.value());
       }},
      {"reader loads another torrent file",
       [&](auto& t, auto&) { ASSERT_TRUE(t->Load(U16(otherPath))); }},
      {"reader fails to load a file", [](auto& t, auto&) { EXPECT_FALSE(t->Load(u"")); }},
      {"compacted, then the reader destroyed",
       [](auto& t, auto& info) {
         info.Pieces.Compact();
         t.reset();
       }},
      {"reader destroyed, then compacted",
       [](auto& t, auto& info) {
         t.reset();
         info.Pieces.Compact();
       }},
      {"copied, the original dropped, the reader destroyed",
       [](auto& t, auto& info) {
         // The copy has to keep the shared bytes alive by itself: the original summary is emptied
         // first and the reader goes next, before the copy is put back for the check.
         TorrentInfo copy = info;
         info = TorrentInfo();
         t.reset();
         info = copy;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto t = std::make_unique<TorrentFile>();
    TorrentInfo info;
    ASSERT_TRUE(LoadBytes(*t, bytes));
    ASSERT_TRUE(t->ReadAll(info));
    c.after(t, info);
    EXPECT_EQ(info.Pieces.view(), pieces);
  }
}

// A summary kept after its reader holds the hashes alone once compacted, not the file,
// when the hashes are a small part of it. When they are most of it, Compact makes no
// copy: both would be alive at once to save almost nothing.
TEST(TorrentSummary, CompactedPieceHashesDoNotHoldTheFile) {
  if (kSanitized) GTEST_SKIP() << "allocations are counted only without sanitizers";
  // The copied flag says whether Compact should make a copy of its own. In the middle case the
  // hashes take 20 << 14 = 327680 bytes beside a comment of 655360, a third of the file, and are
  // copied. In the last they take 1310720 beside 4096, where a copy would free almost nothing.
  const struct {
    const char* what;
    size_t pieceBytes;
    size_t commentBytes;
    bool copied;
  } cases[] = {
      {"hashes a small part of the file", 20, 1 << 20, true},
      {"hashes a third of the file", 20 << 14, 640 << 10, true},
      {"hashes most of the file", 20 << 16, 4096, false},
  };
  for (const auto& c : cases) {
    TorrentRecipe desc;
    // One piece of 16384 bytes for each 20-byte hash, so the length agrees with the number of
    // hashes.
    desc.length = 16384 * static_cast<int64_t>(c.pieceBytes / 20);
    desc.pieces = std::string(c.pieceBytes, 'h');
    desc.extraTop = {{"comment", BValue::Str(std::string(c.commentBytes, 'c'))}};
    const std::string bytes = BuildTorrent(desc).bytes;
    for (bool compact : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (compact ? ", compacted" : ", shared"));
      // Declared outside the counted run so that the summary survives the reader. What is still
      // live at the end of the run is then what the summary holds on to.
      TorrentInfo info;
      size_t kept = 0;
      size_t compactPeak = 0;
      PeakGrowth([&] {
        {
          // The inner scope ends the reader before anything is measured; otherwise its copy of the
          // file would be live in both cases and hide whether the summary had let go of it.
          TorrentFile t;
          ASSERT_TRUE(LoadBytes(t, bytes));
          ASSERT_TRUE(t.ReadAll(info));
        }
        const size_t before = g_live;
        // Lowers the recorded peak to what is live now. The peak reached while loading would
        // otherwise cover whatever Compact allocates, and compactPeak could not show the temporary
        // cost of Compact alone.
        g_peak = before;
        if (compact) info.Pieces.Compact();
        compactPeak = g_peak - before;
        kept = g_live;
      });
      EXPECT_EQ(info.Pieces.view(), desc.pieces.value());
      if (compact && c.copied) {
        // The copy plus a little bookkeeping: for 20 bytes of hashes this allows about 4 KiB,
        // where the file itself is over 1 MiB.
        EXPECT_LT(kept, c.pieceBytes + 4096);
      } else {
        EXPECT_GE(kept, bytes.size());  // the shared block is the whole file
        EXPECT_LT(compactPeak, 4096u);
      }
    }
  }
}

TEST(TorrentSummary, SkippingPeerListsKeepsEverythingElse) {
  TorrentRecipe peers;
  peers.announce.emplace("http://t/a;udp://u/b");
  peers.announceList = {{"http://t/c"}};
  peers.nodes = {{"router.example", 6881}};
  peers.urlList = {"http://seed/1", ""};
  peers.isPrivate = 1;
  peers.files = {{{"d", "x.bin"}, 700, std::string(16, 'm'), {}}, {{"y.bin"}, 300, {}, {}}};
  TorrentRecipe notValid = peers;
  // Not a multiple of 4, so the verdict is false. The fields are compared all the same, because
  // both reads must fill them alike even for a torrent that is not valid.
  notValid.pieceLength = 6;
  TorrentRecipe seedString;
  seedString.extraTop = {{"url-list", BValue::Str("http://one/")}};
  const struct {
    const char* what;
    TorrentRecipe recipe;
    bool valid;
  } cases[] = {{"all peer lists", peers, true},
               {"not valid", notValid, false},
               {"web seed as a string", seedString, true}};
  for (const auto& c : cases) {
    const std::string bytes = BuildTorrent(c.recipe).bytes;
    TorrentFile t;
    ASSERT_TRUE(LoadBytes(t, bytes)) << c.what;
    TorrentInfo full, lean;
    EXPECT_EQ(t.ReadAll(full), c.valid) << c.what;
    EXPECT_EQ(t.ReadAll(lean, TorrentFile::PeerLists::kSkip), c.valid) << c.what;
    // Makes sure the full read had peer data to leave out; with none in the torrent, the empty
    // lists of the lean read would show nothing.
    EXPECT_FALSE(full.WebSeeds.empty()) << c.what;
    EXPECT_TRUE(lean.Nodes.empty() && lean.Trackers.empty() && lean.WebSeeds.empty()) << c.what;
    EXPECT_EQ(lean.FileCount, full.FileCount) << c.what;
    EXPECT_EQ(lean.PieceLength, full.PieceLength) << c.what;
    EXPECT_EQ(lean.TotalLength, full.TotalLength) << c.what;
    EXPECT_EQ(lean.IsPrivate, full.IsPrivate) << c.what;
    EXPECT_EQ(lean.Name, full.Name) << c.what;
    EXPECT_EQ(lean.Pieces, full.Pieces) << c.what;
    EXPECT_EQ(lean.InfoHash, full.InfoHash) << c.what;
    ASSERT_EQ(lean.Files.size(), full.Files.size()) << c.what;
    for (size_t i = 0; i < full.Files.size(); ++i) {
      const qv::TorrentFileEntry &a = lean.Files[i], &b = full.Files[i];
      EXPECT_TRUE(a.Index == b.Index && a.DirPath == b.DirPath && a.FileName == b.FileName &&
                  a.Offset == b.Offset && a.Length == b.Length && a.Md5 == b.Md5 &&
                  a.Ed2k == b.Ed2k)
          << c.what << " entry " << i;
    }
  }
  TorrentFile t;
  ASSERT_TRUE(LoadBytes(t, BuildTorrent(peers).bytes));
  TorrentInfo full;
  t.ReadAll(full);
  // Two trackers from announce, split at its semicolon, and one from announce-list.
  EXPECT_EQ(full.Trackers.size(), 3u);
  EXPECT_EQ(full.Nodes.size(), 1u);
}

// ---- names --------------------------------------------------------------------------

// "中文测试文件" in GBK and UTF-8.
const std::string kGbkShort = "\xd6\xd0\xce\xc4\xb2\xe2\xca\xd4\xce\xc4\xbc\xfe";
const std::string kUtf8Short =
    "\xe4\xb8\xad\xe6\x96\x87\xe6\xb5\x8b\xe8\xaf\x95\xe6\x96\x87\xe4\xbb\xb6";

// A realistic long name: "2024年度中国城市发展研究报告（完整版）第三卷：经济与社会.pdf".
const std::string kGbkLong =
    "2024\xc4\xea\xb6\xc8\xd6\xd0\xb9\xfa\xb3\xc7\xca\xd0\xb7\xa2\xd5\xb9\xd1\xd0\xbe\xbf"
    "\xb1\xa8\xb8\xe6\xa3\xa8\xcd\xea\xd5\xfb\xb0\xe6\xa3\xa9\xb5\xda\xc8\xfd\xbe\xed\xa3\xba"
    "\xbe\xad\xbc\xc3\xd3\xeb\xc9\xe7\xbb\xe1.pdf";
const std::string kUtf8Long =
    "2024\xe5\xb9\xb4\xe5\xba\xa6\xe4\xb8\xad\xe5\x9b\xbd\xe5\x9f\x8e\xe5\xb8\x82\xe5\x8f\x91"
    "\xe5\xb1\x95\xe7\xa0\x94\xe7\xa9\xb6\xe6\x8a\xa5\xe5\x91\x8a\xef\xbc\x88\xe5\xae\x8c\xe6"
    "\x95\xb4\xe7\x89\x88\xef\xbc\x89\xe7\xac\xac\xe4\xb8\x89\xe5\x8d\xb7\xef\xbc\x9a\xe7\xbb"
    "\x8f\xe6\xb5\x8e\xe4\xb8\x8e\xe7\xa4\xbe\xe4\xbc\x9a.pdf";

TEST(TorrentNames, ConvertedUnderTheDeclaredOrDetectedCodePage) {
  struct Case {
    const char* what;
    std::optional<std::string> encoding;
    std::string raw;
    // The expected name after conversion and then cleaning, in which nine characters that file
    // systems reserve are each replaced by A. The order matters for GBK, whose second bytes can
    // equal ASCII codes such as the backslash: cleaning the raw bytes first could break a
    // character in two.
    std::string want;
  } cases[] = {
    {"declared GBK", "GBK", kGbkShort, kUtf8Short},
    {"declared GBK, sanitised after conversion", "gbk", kGbkShort + "?.txt", kUtf8Short + "A.txt"},
#if !defined(_WIN32)
    // Detection on Windows is MLang's, which Wine does not implement; the Windows suite
    // covers undeclared names under the ANSI code page 936 instead.
    {"undeclared long GBK is detected", std::nullopt, kGbkLong, kUtf8Long},
    {"undeclared UTF-8", std::nullopt, kUtf8Short, kUtf8Short},
#endif
    {"declared UTF-8 taken unchanged even when ill-formed", "UTF-8", "\xff\xfe", "\xff\xfe"},
    {"ASCII as is", std::nullopt, "Plain Name (2024) [x] v1.0.txt",
     "Plain Name (2024) [x] v1.0.txt"},
    {"ASCII under GBK", "GBK", "readme.txt", "readme.txt"},
    {"nine characters", std::nullopt, "a:b?c\\d/e*f<g>h|i\"j", "aAbAcAdAeAfAgAhAiAj"},
    {"nine characters in a declared UTF-8 name", "UTF-8", "x:y\xc3\xa9", "xAy\xc3\xa9"},
  };
  for (const Case& c : cases) {
    TorrentRecipe desc;
    desc.encoding = c.encoding;
    desc.name = c.raw;
    // The same raw bytes serve as folder and as file name, so one case checks the conversion in
    // DirPath and in FileName, besides ReadName for the torrent itself.
    desc.files = {{{c.raw, c.raw}, 5, "", {}}};
    TorrentFile t;
    ASSERT_TRUE(LoadBytes(t, BuildTorrent(desc).bytes)) << c.what;
    EXPECT_EQ(t.ReadName(), c.want) << c.what;
    TorrentFileList files;
    ASSERT_TRUE(t.ReadFiles(files)) << c.what;
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].DirPath, c.want + kSep) << c.what;
    EXPECT_EQ(files[0].FileName, c.want) << c.what;
  }
  // Single file: the entry's name is the torrent's name.
  TorrentRecipe single;
  single.encoding = "GBK";
  single.name = kGbkShort;
  Loaded r = LoadAndRead(BuildTorrent(single).bytes);
  ASSERT_EQ(r.info.Files.size(), 1u);
  EXPECT_EQ(r.info.Files[0].FileName, kUtf8Short);
  EXPECT_EQ(r.info.Name, kUtf8Short);
}

TEST(TorrentNames, FolderSharedWithThePreviousFileConvertsTheSame) {
  TorrentRecipe desc;
  desc.encoding.emplace("GBK");
  // The order of the entries matters. Each is placed so that a folder wrongly carried over from
  // the file before it would show: a changed last folder, one component fewer, one more, and at f6
  // and f7 the same raw bytes taken first as UTF-8 and then as GBK, which must give different
  // folders.
  desc.files = {
      {{"a", "b", "f1"}, 1, "", {}},
      {{"a", "b", "f2"}, 1, "", {}},
      {{"a", "c", "f3"}, 1, "", {}},             // last folder differs
      {{"a", "c"}, 1, "", {}},                   // one component fewer
      {{"a", "c", "x", "f5"}, 1, "", {}},        // one more
      {{"zz", "f6"}, 1, "", {kGbkShort, "f6"}},  // path.utf-8: the bytes as they are
      {{kGbkShort, "f7"}, 1, "", {}},            // same bytes under GBK: converted
      {{kGbkShort, "f8"}, 1, "", {}},
  };
  Loaded r = LoadAndRead(BuildTorrent(desc).bytes);
  ASSERT_TRUE(r.valid);
  const std::pair<std::string, std::string> want[] = {
      {"a" + kSep + "b" + kSep, "f1"},
      {"a" + kSep + "b" + kSep, "f2"},
      {"a" + kSep + "c" + kSep, "f3"},
      {"a" + kSep, "c"},
      {"a" + kSep + "c" + kSep + "x" + kSep, "f5"},
      {kGbkShort + kSep, "f6"},
      {kUtf8Short + kSep, "f7"},
      {kUtf8Short + kSep, "f8"},
  };
  ASSERT_EQ(r.info.Files.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(r.info.Files[i].DirPath, want[i].first) << i;
    EXPECT_EQ(r.info.Files[i].FileName, want[i].second) << i;
  }
}

// One to three bytes replaced by bencode syntax or removed.
std::string Mutated(std::string text, std::mt19937& rng) {
  // The characters bencode is built from, so an edit tends to change structure or lengths and not
  // just content. The pick below uses sizeof alphabet - 1 to leave out the terminating NUL.
  const char alphabet[] = "ilde:0123456789-";
  for (int e = 0, n = 1 + static_cast<int>(rng() % 3); e < n; ++e) {
    // Needs a non-empty text, since the remainder is taken by its size. At most three characters
    // are removed in all, so a base of ordinary length never runs out.
    size_t at = rng() % text.size();
    if (rng() % 2) {
      text[at] = alphabet[rng() % (sizeof alphabet - 1)];
    } else {
      text.erase(at, 1);
    }
  }
  return text;
}

// A small torrent that touches many branches of the reader at once: a name in undeclared GBK
// bytes, an announce split by a semicolon, a node, a web seed, an MD5 and a UTF-8 path. Being
// short, it gives a few random edits a fair chance of hitting any of them.
TorrentRecipe MutationBase() {
  TorrentRecipe desc;
  desc.name = "n\xd6\xd0";
  desc.announce.emplace("http://a;b");
  desc.nodes = {{"h", 1}};
  desc.urlList = {"u"};
  desc.files = {{{"d", "f"}, 3, std::string(16, 'm'), {}}, {{"g"}, 4, "", {"g2"}}};
  return desc;
}

TEST(TorrentLoad, MutatedTorrentsAreReadSafely) {
  const std::string base = BuildTorrent(MutationBase()).bytes;
  // A fixed seed with a generator whose output the standard defines, so a failing round comes back
  // the same on each run.
  std::mt19937 rng(5);
  int loaded = 0;
  for (int round = 0; round < 2000; ++round) {
    const std::string text = Mutated(base, rng);
    // The vector ends with the last byte of the text, without the NUL that a std::string keeps
    // behind it. A read past the end then leaves the allocation, where an address sanitizer can
    // report it.
    std::vector<uint8_t> bytes(text.begin(), text.end());
    TorrentFile t;
    if (!t.LoadFromBuffer(bytes.data(), bytes.size())) continue;
    ++loaded;
    // The info bytes are a span of the input, and the hash is taken over exactly them.
    const std::string& info = t.InfoBytes();
    ASSERT_GE(info.size(), 2u);
    EXPECT_EQ(info.front(), 'd');
    EXPECT_EQ(info.back(), 'e');
    EXPECT_NE(text.find(info), std::string::npos);
    TorrentInfo summary;
    t.ReadAll(summary);
    EXPECT_EQ(summary.FileCount, summary.Files.size());
#ifdef QV_HAVE_OPENSSL
    EXPECT_EQ(HexUpper(summary.InfoHash), Sha1Hex(info));
#endif
    TorrentFileList files;
    t.ReadFiles(files);
    // Holds even when ReadFiles returns false: both calls stop at the same entry and keep those
    // before it.
    EXPECT_EQ(files.size(), summary.Files.size());
  }
  // Guards against an empty pass: if every mutation were refused, the checks above would never
  // have run.
  EXPECT_GT(loaded, 0);
}

// The one walk discovery makes gives ReadAll's verdict and asks about the names ReadFiles
// gives, in list order, until one matches (and no further when told to end there).
TEST(TorrentFiles, ScanOfNamesJudgesAsReadAllDoes) {
  const std::string base = BuildTorrent(MutationBase()).bytes;
  std::mt19937 rng(17);
  int loaded = 0;
  for (int round = 0; round < 2000; ++round) {
    const std::string text = Mutated(base, rng);
    TorrentFile t;
    if (!LoadBytes(t, text)) continue;
    ++loaded;
    TorrentInfo info;
    const bool valid = t.ReadAll(info);
    std::vector<std::string> asked;
    // Records each name and declines it, which forces a walk of the whole list and yields the
    // names in the order they were asked about.
    TorrentFile::FileNameScan none = t.ScanFileNames([&](const std::string& name) {
      asked.push_back(name);
      return false;
    });
    EXPECT_EQ(none.valid, valid) << text;
    EXPECT_FALSE(none.matched);
    ASSERT_EQ(asked.size(), info.Files.size()) << text;
    for (size_t i = 0; i < asked.size(); ++i) EXPECT_EQ(asked[i], info.Files[i].FileName);
    if (info.Files.empty()) continue;
    // Taken from the last entry, so a match is certain to exist. The same name may also occur
    // earlier, which is why the index of its first occurrence is looked up before the number of
    // calls is checked.
    const std::string wanted(info.Files.back().FileName);
    size_t calls = 0;
    TorrentFile::FileNameScan found = t.ScanFileNames([&](const std::string& name) {
      ++calls;
      return name == wanted;
    });
    EXPECT_TRUE(found.matched);
    // In the default mode a match ends the questions but not the judging: the verdict still covers
    // the entries after it.
    EXPECT_EQ(found.valid, valid);
    size_t first = 0;
    while (info.Files[first].FileName != wanted) ++first;
    EXPECT_EQ(calls, first + 1);
    // Ended at the match, the walk asks about nothing after it and leaves the verdict to
    // ReadAll; without a match it judges as the whole walk does.
    calls = 0;
    TorrentFile::FileNameScan ended = t.ScanFileNames(
        [&](const std::string& name) {
          ++calls;
          return name == wanted;
        },
        TorrentFile::ScanEnd::kFirstMatch);
    EXPECT_TRUE(ended.matched);
    // False here means that the list was not judged to its end, even if the torrent is valid. A
    // caller that stops at the first match has to get the verdict from ReadAll.
    EXPECT_FALSE(ended.valid);
    EXPECT_EQ(calls, first + 1);
    TorrentFile::FileNameScan unmatched = t.ScanFileNames(
        [](const std::string&) { return false; }, TorrentFile::ScanEnd::kFirstMatch);
    EXPECT_FALSE(unmatched.matched);
    EXPECT_EQ(unmatched.valid, valid) << text;
  }
  EXPECT_GT(loaded, 0);
}

// Torrents of tiny elements ("le", "0:", "i0e", "de") where files, path components,
// trackers, nodes or web seeds go: the results are the ones each element gives alone.
TEST(TorrentFiles, TinyElementShapesKeepTheirResults) {
  static constexpr size_t kN = 3000;
  // Ends a torrent that was cut open inside its files list. The first e closes that list, and of
  // the three at the end one closes the integer, one the info dictionary and one the root. The
  // info string below stops one e earlier, because further root keys may follow it.
  const std::string tail = "e4:name1:a12:piece lengthi16384eee";
  const std::string info = "4:infod6:lengthi1e4:name1:a12:piece lengthi16384ee";
  auto repeat = [](const std::string& element) {
    std::string out;
    for (size_t i = 0; i < kN; ++i) out += element;
    return out;
  };
  struct Case {
    const char* what;
    std::string bytes;
    size_t files;
    bool valid;
    std::function<void(const TorrentInfo&)> check;
  };
  // Elements that are no dictionaries still take an index each, but they add no length, so all
  // offsets stay at 0 and both parts of the path stay empty.
  const auto unnamed = [](const TorrentInfo& i) {
    for (size_t k = 0; k < i.Files.size(); ++k) {
      EXPECT_EQ(i.Files[k].Index, k);
      EXPECT_EQ(i.Files[k].Offset, 0u);
      EXPECT_EQ(i.Files[k].FileName, "");
      EXPECT_EQ(i.Files[k].DirPath, "");
    }
  };
  const Case cases[] = {
      {"files of le", "d4:infod5:filesl" + repeat("le") + tail, kN, false, unnamed},
      {"files of 0:", "d4:infod5:filesl" + repeat("0:") + tail, kN, false, unnamed},
      {"files of i0e", "d4:infod5:filesl" + repeat("i0e") + tail, kN, false, unnamed},
      {"files of de", "d4:infod5:filesl" + repeat("de") + tail, 0, false, nullptr},
      {"one path of 0:", "d4:infod5:filesld6:lengthi1e4:pathl" + repeat("0:") + "1:aee" + tail, 1,
       true,
       [](const TorrentInfo& i) {
         // Each of the 3000 empty components adds one separator and nothing else, so the folder is
         // a run of separators as long as the count.
         EXPECT_EQ(i.Files[0].DirPath, std::string(kN, static_cast<char>(platform::kSeparator)));
         EXPECT_EQ(i.Files[0].FileName, "a");
       }},
      {"smallest files",
       "d4:infod5:filesld6:lengthi1e4:pathl1:aee" + repeat("d6:lengthie4:pathl1:aee") + tail,
       kN + 1, true,
       [](const TorrentInfo& i) {
         // The first file has length 1. The others write their length as ie, an integer with no
         // digits, which reads as 0, so the total stays at 1 and the last offset is 1.
         EXPECT_EQ(i.TotalLength, 1u);
         EXPECT_EQ(i.Files.back().Index, kN);
         EXPECT_EQ(i.Files.back().Offset, 1u);
         EXPECT_EQ(i.Files.back().FileName, "a");
       }},
      {"tracker tiers of le", "d13:announce-listl" + repeat("le") + "e" + info + "e", 1, true,
       [](const TorrentInfo& i) { EXPECT_TRUE(i.Trackers.empty()); }},
      {"nodes of le", "d" + info + "5:nodesl" + repeat("le") + "ee", 1, true,
       [](const TorrentInfo& i) { EXPECT_TRUE(i.Nodes.empty()); }},
      {"web seeds of 0:", "d" + info + "8:url-listl" + repeat("0:") + "ee", 1, true,
       [](const TorrentInfo& i) { EXPECT_EQ(i.WebSeeds, std::vector<std::string>(kN)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TorrentFile t;
    ASSERT_TRUE(LoadBytes(t, c.bytes));
    TorrentInfo i;
    EXPECT_EQ(t.ReadAll(i), c.valid);
    ASSERT_EQ(i.Files.size(), c.files);
    if (c.check) c.check(i);
    const TorrentFile::FileNameScan scan =
        t.ScanFileNames([](const std::string& name) { return name == "a"; });
    EXPECT_EQ(scan.valid, c.valid);
    // This works because each valid case here has a file named "a" and the others have none. A new
    // case has to keep to that or bring an expectation of its own.
    EXPECT_EQ(scan.matched, c.valid);
  }
}

// What a tiny-element torrent costs: loading it holds a bounded multiple of its size, and
// the walk discovery makes holds nothing per element.
TEST(TorrentFiles, TinyElementsCostBoundedMemory) {
  if (kSanitized) GTEST_SKIP() << "allocations are counted only without sanitizers";
  for (const char* element : {"le", "0:", "i0e", "de"}) {
    SCOPED_TRACE(element);
    std::string bytes = "d4:infod5:filesl";
    while (bytes.size() < (size_t{1} << 20)) bytes += element;
    bytes += "e4:name1:a12:piece lengthi16384eee";
    auto t = std::make_unique<TorrentFile>();
    // The copy of the file and 8 bytes of tree per element of at least 2 bytes; while
    // the tree's first block doubles, the old block and the new one.
    const size_t load = PeakGrowth([&] { ASSERT_TRUE(LoadBytes(*t, bytes)); });
    // For a two-byte element the tree takes 8 bytes for 2 of text, four times the input, and the
    // copy of the file adds one more. The rest of the tenfold bound is room for two blocks of the
    // tree being live while it grows.
    EXPECT_LE(load, 10 * bytes.size());
    const size_t scan =
        PeakGrowth([&] { t->ScanFileNames([](const std::string& name) { return name == "a"; }); });
    // A fixed bound, although 1 MiB of "le" holds about half a million elements: a single byte
    // kept for each would already exceed it many times over.
    EXPECT_LE(scan, 4096u);
  }
}

// A list's paths view bytes the list holds: they stay as read whatever happens to the
// reader, and in every copy of the list, and reading into a list again keeps what it had.
TEST(TorrentFiles, PathsOutliveTheirReaderAndTheirList) {
  TorrentRecipe desc;
  desc.name = "pack";
  desc.files = {{{"a folder with a long name", "first file with a long name.bin"}, 10, "", {}},
                {{"a folder with a long name", "second.bin"}, 20, "", {}},
                {{"top level file with a long name.bin"}, 30, "", {}}};
  const std::string bytes = BuildTorrent(desc).bytes;
  TorrentRecipe otherDesc;
  otherDesc.files = {
      {{"other folder name, long enough", "other file name, long enough"}, 5, "", {}}};
  const std::string other = BuildTorrent(otherDesc).bytes;
  const std::vector<std::string> want = {
      "a folder with a long name" + kSep + "first file with a long name.bin",
      "a folder with a long name" + kSep + "second.bin", "top level file with a long name.bin"};

  using Step = std::function<void(std::unique_ptr<TorrentFile>&, TorrentFileList&)>;
  const struct {
    const char* what;
    Step after;
    size_t rounds;  // times want repeats in the list
  } cases[] = {
      {"reader destroyed", [](auto& t, auto&) { t.reset(); }, 1},
      {"reader loads and reads another torrent",
       [&](auto& t, auto&) {
         ASSERT_TRUE(LoadBytes(*t, other));
         TorrentFileList second;
         ASSERT_TRUE(t->ReadFiles(second));
         ASSERT_EQ(second.size(), 1u);
         EXPECT_EQ(second[0].Path(),
                   "other folder name, long enough" + kSep + "other file name, long enough");
       },
       1},
      {"copied, the original dropped, the reader destroyed",
       [](auto& t, auto& files) {
         TorrentFileList copy = files;
         files = TorrentFileList();
         t.reset();
         files = copy;
       },
       1},
      {"moved out and back",
       [](auto& t, auto& files) {
         TorrentFileList moved = std::move(files);
         t.reset();
         files = std::move(moved);
       },
       1},
      {"read again into the same list, then the reader destroyed",
       [](auto& t, auto& files) {
         // Reading into a list that has entries appends to it, so three become six. The Index of
         // the new entries starts again at 0, which is why the checks below take both path and
         // index modulo the three expected.
         ASSERT_TRUE(t->ReadFiles(files));
         t.reset();
       },
       2},
      {"a copy read into, then dropped",
       [](auto& t, auto& files) {
         // The copy grows to six entries and is dropped. The original must still have its three
         // and their bytes, although the two may have shared storage.
         TorrentFileList copy = files;
         ASSERT_TRUE(t->ReadFiles(copy));
         t.reset();
       },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto t = std::make_unique<TorrentFile>();
    TorrentFileList files;
    ASSERT_TRUE(LoadBytes(*t, bytes));
    ASSERT_TRUE(t->ReadFiles(files));
    c.after(t, files);
    ASSERT_EQ(files.size(), want.size() * c.rounds);
    for (size_t i = 0; i < files.size(); ++i) {
      EXPECT_EQ(files[i].Path(), want[i % want.size()]) << i;
      EXPECT_EQ(files[i].Index, i % want.size()) << i;
    }
  }
}

// Bytes kept stay where they were put while more are kept, across block ends and for
// pieces larger than a block; what the blocks take stays within a bound of what is held.
TEST(PathBytes, KeptBytesStayPutAndCostBoundedMemory) {
  constexpr size_t kMax = PathBytes::kMaxBlock;
  const struct {
    const char* what;
    std::vector<size_t> sizes;
  } cases[] = {
      {"many short", std::vector<size_t>(5000, 37)},
      {"filling a first block exactly, then one more", {PathBytes::kMinBlock, 1}},
      {"empty among others", {0, 5, 0, 0, 7}},
      {"larger than a block between short ones", {10, kMax + 1, 3, 2 * kMax, 4}},
      {"each a little longer than the tail left", {200, 100, 300, 600, 1200, 2500, 5000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> wanted;
    size_t held = 0;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      // Each piece is filled with one letter, and neighbours get different ones, so bytes written
      // over by the next piece would be noticed.
      wanted.emplace_back(c.sizes[i], static_cast<char>('a' + i % 26));
      held += c.sizes[i];
    }
    std::vector<std::string_view> views(wanted.size());
    size_t cost = 0;
    PeakGrowth([&] {
      PathBytes paths;
      for (size_t i = 0; i < wanted.size(); ++i) views[i] = paths.Keep(wanted[i]);
      // A second loop, run after the last Keep: an earlier view that was moved or overwritten by a
      // later piece shows up only then. It stays inside the lambda because the views end with
      // paths.
      for (size_t i = 0; i < wanted.size(); ++i) ASSERT_EQ(views[i], wanted[i]) << i;
      // Taken while paths is still alive. The vectors of wanted texts and views were allocated
      // before counting began, so this is the cost of the kept bytes and their blocks alone.
      cost = g_live;
    });
    // Blocks and their tails at most twice what is held, plus the last block's bound
    // and the list of blocks.
    if (!kSanitized) {
      EXPECT_LE(cost, 2 * held + kMax + 4096);
    }
  }
}

// A file list holds each path's bytes once beside its entries: no string of its own per
// entry, and a folder its files share held once.
TEST(TorrentFiles, ListHoldsEachPathOnce) {
  if (kSanitized) GTEST_SKIP() << "allocations are counted only without sanitizers";
  constexpr size_t kFiles = 4000;
  const std::string folder(50, 'd');
  TorrentRecipe desc;
  size_t nameBytes = 0;
  for (size_t i = 0; i < kFiles; ++i) {
    std::string name = std::to_string(i);
    // Pads each number to 100 characters, so the names differ and their total is known: 4000 names
    // give 400000 bytes.
    name += std::string(100 - name.size(), 'n');
    nameBytes += name.size();
    desc.files.push_back({{folder, name}, 1, "", {}});
  }
  const std::string bytes = BuildTorrent(desc).bytes;
  TorrentFile t;
  ASSERT_TRUE(LoadBytes(t, bytes));
  TorrentFileList files;
  const size_t peak = PeakGrowth([&] { ASSERT_TRUE(t.ReadFiles(files)); });
  ASSERT_EQ(files.size(), kFiles);
  EXPECT_EQ(files[kFiles - 1].Path(), folder + kSep + "3999" + std::string(96, 'n'));
  // The same address, not just equal text: the first and the last of 4000 files share one stored
  // copy of the folder.
  EXPECT_EQ(files[0].DirPath.data(), files[kFiles - 1].DirPath.data());
  // The entries themselves, the folder once with its separator (51 bytes), the bytes of all the
  // names, and then the unused end of one block and some bookkeeping. A folder stored anew for
  // each file would add about 204000 bytes.
  EXPECT_LE(peak, kFiles * sizeof(TorrentFileEntry) + folder.size() + 1 + nameBytes +
                      PathBytes::kMaxBlock + 4096);
}

// ---- torrents made by other tools ---------------------------------------------------

// Describes a torrent the way libtorrent reads it; also creates torrents with it.
const char* kOracle = R"PY(
import sys, libtorrent as lt
mode = sys.argv[1]
if mode == "create":
    src, out, flags = sys.argv[2], sys.argv[3], sys.argv[4]
    fs = lt.file_storage()
    lt.add_files(fs, src)
    fl = lt.create_torrent.v1_only if flags == "v1" else 0
    ct = lt.create_torrent(fs, 32768, flags=fl)
    import os
    lt.set_piece_hashes(ct, os.path.dirname(src))
    ct.add_tracker("http://Tracker.Example/announce")
    open(out, "wb").write(lt.bencode(ct.generate()))
else:
    ti = lt.torrent_info(sys.argv[2])
    fs = ti.files()
    with open(sys.argv[3], "w") as o:
        o.write("hash %s\n" % str(ti.info_hashes().v1))
        o.write("piece_length %d\n" % ti.piece_length())
        o.write("name %s\n" % ti.name().encode().hex())
        o.write("multi %d\n" % (1 if ti.num_files() > 1 or fs.file_path(0) != ti.name() else 0))
        for i in range(fs.num_files()):
            o.write("file %d %d %s\n" % (fs.file_offset(i), fs.file_size(i), fs.file_path(i).encode().hex()))
)PY";

// True when the command exits with status 0. Its output is thrown away, so this serves both to
// probe whether a tool is present and to run it.
bool RunShell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Quotes a path for the shell, so that the blanks and non-ASCII letters in the names used here
// arrive in one argument. The path itself must contain no single quote.
std::string Quote(const std::filesystem::path& p) {
  return "'" + p.string() + "'";
}

// Turns pairs of hex digits back into bytes; a lone digit at the end is ignored. The script writes
// names this way because its output is split at blanks and line ends, which a file name may itself
// contain.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

struct OracleFile {
  uint64_t offset, size;
  std::string path;
};
// One torrent as libtorrent describes it. The hash stays empty if no hash line was read, which
// Describe treats as failure.
struct Oracle {
  std::string hash, name;
  uint64_t pieceLength = 0;
  bool multi = false;
  std::vector<OracleFile> files;
};

// Runs the script on one torrent and reads back its lines, each a key followed by its values. The
// script must already be in dir as oracle.py, and the output file is written anew on each call.
// Returns false if the script fails or gives no hash.
bool Describe(const TempDir& dir, const std::filesystem::path& torrent, Oracle& o) {
  auto out = dir / "oracle.txt";
  if (!RunShell("/usr/bin/python3 " + Quote(dir / "oracle.py") + " describe " + Quote(torrent) +
                " " + Quote(out))) {
    return false;
  }
  std::ifstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    std::string key;
    s >> key;
    if (key == "hash") {
      s >> o.hash;
      // Upper case, so that the digest can be compared with HexUpper. The cast to unsigned char is
      // there because toupper is not defined for negative values other than EOF.
      for (char& c : o.hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    } else if (key == "piece_length") {
      s >> o.pieceLength;
    } else if (key == "name") {
      std::string hex;
      s >> hex;
      o.name = Unhex(hex);
    } else if (key == "multi") {
      int m = 0;
      s >> m;
      o.multi = m != 0;
    } else if (key == "file") {
      OracleFile f{};
      std::string hex;
      s >> f.offset >> f.size >> hex;
      f.path = Unhex(hex);
      o.files.push_back(f);
    }
  }
  return !o.hash.empty();
}

// Fills a file with pseudo-random bytes that depend only on size and seed, after creating the
// folders above it. Each byte is taken from the top of the state, because the low bits of such a
// generator repeat after short periods.
void WriteContent(const std::filesystem::path& p, size_t size, uint32_t seed) {
  std::filesystem::create_directories(p.parent_path());
  std::string bytes(size, '\0');
  for (char& c : bytes) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  qv::test::WriteFile(p, bytes);
}

TEST(TorrentFromTools, MatchesWhatLibtorrentReads) {
  if (!RunShell("/usr/bin/python3 -c 'import libtorrent'")) {
    GTEST_SKIP() << "python3-libtorrent is not installed: no oracle";
  }
  TempDir dir;
  // Has to be written before the loop below: Describe runs it for every torrent, and two of the
  // tools use it to create theirs.
  qv::test::WriteFile(dir / "oracle.py", std::string(kOracle));
  // Single- and multi-file content with UTF-8 names.
  const auto single =
      dir / "content" / "single \xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4\xe3\x83\xab.bin";
  // Not a multiple of the 32768-byte piece size asked of the tools: three whole pieces take 98304
  // bytes and the fourth holds the remaining 1697.
  WriteContent(single, 100001, 1);
  const auto multi = dir / "content" / "Mixed \xc3\x9cn\xc3\xaf \xe7\x9b\xae\xe5\xbd\x95";
  WriteContent(multi / "a.txt", 1000, 2);
  WriteContent(multi / "sub" / "\xe3\x83\x87\xe3\x83\xbc\xe3\x82\xbf.bin", 70000, 3);
  WriteContent(multi / "sub" / "deeper" / "\xe4\xb8\xad\xe6\x96\x87\xe6\x96\x87\xe4\xbb\xb6.dat",
               123457, 4);
  WriteContent(multi /
                   "\xc3\x9cn\xc3\xaf"
                   "code name.txt",
               5, 5);

  struct Tool {
    std::string name, probe, command;  // command: %s source, %o output
  } tools[] = {
      {"mktorrent", "mktorrent -h", "mktorrent -a http://Tracker.Example/announce -l 15 -o %o %s"},
      {"transmission-create", "transmission-create -h",
       "transmission-create -o %o -t http://Tracker.Example/announce -s 32 %s"},
      {"libtorrent", "/usr/bin/python3 -c 'import libtorrent'",
       "/usr/bin/python3 " + Quote(dir / "oracle.py") + " create %s %o hybrid"},
      {"libtorrent v1", "/usr/bin/python3 -c 'import libtorrent'",
       "/usr/bin/python3 " + Quote(dir / "oracle.py") + " create %s %o v1"},
  };
  int checked = 0;
  for (const Tool& tool : tools) {
    // A tool that is not installed is reported and passed over. One that is installed but fails to
    // create its torrent fails the test further down.
    if (!RunShell(tool.probe)) {
      std::cout << "[ SKIPPED  ] " << tool.name << " is not installed\n";
      continue;
    }
    for (const auto& source : {single, multi}) {
      // The running count makes a new file name for each torrent. It goes up only once a torrent
      // has been compared in full, so at the end it also tells how many were.
      const auto out = dir / ("t" + std::to_string(checked) + ".torrent");
      std::string cmd = tool.command;
      cmd.replace(cmd.find("%o"), 2, Quote(out));
      cmd.replace(cmd.find("%s"), 2, Quote(source));
      ASSERT_TRUE(RunShell(cmd)) << cmd;
      Oracle o;
      ASSERT_TRUE(Describe(dir, out, o)) << tool.name;
      SCOPED_TRACE(tool.name + " " + source.filename().string());

      TorrentFile t;
      ASSERT_TRUE(t.Load(U16(out)));
      TorrentInfo info;
      EXPECT_TRUE(t.ReadAll(info));
      EXPECT_EQ(HexUpper(info.InfoHash), o.hash);
      EXPECT_EQ(info.PieceLength, o.pieceLength);
      EXPECT_EQ(info.Name, o.name);
      EXPECT_EQ(info.Trackers, std::set<std::string>{"http://tracker.example/announce"});
      ASSERT_EQ(info.Files.size(), o.files.size());
      uint64_t total = 0;
      for (size_t i = 0; i < o.files.size(); ++i) {
        const TorrentFileEntry& f = info.Files[i];
        EXPECT_EQ(f.Index, o.multi ? i : 0u);
        EXPECT_EQ(f.Offset, o.files[i].offset) << i;
        EXPECT_EQ(f.Length, o.files[i].size) << i;
        std::string want = o.files[i].path;
        if (o.multi) {
          // For a multi-file torrent libtorrent puts the torrent's name in front of every path,
          // while the reader leaves it out. The prefix is checked and then cut off, so that
          // "name/sub/x" is compared as "sub/x".
          ASSERT_EQ(want.rfind(o.name + "/", 0), 0u) << want;
          want = want.substr(o.name.size() + 1);
        }
        // A copy, since DirPath is only a view. Its separators are turned into slashes, the form
        // in which the expected paths are written.
        std::string dirPart(f.DirPath);
        for (char& c : dirPart) {
          if (c == kSep[0]) c = '/';
        }
        EXPECT_EQ(dirPart.append(f.FileName), want) << i;
        total += f.Length;
      }
      EXPECT_EQ(info.TotalLength, total);
      TorrentFileList again;
      EXPECT_TRUE(t.ReadFiles(again));
      EXPECT_EQ(again.size(), info.Files.size());
      ++checked;
    }
  }
  // With no creator installed nothing was compared, so the test reports itself as skipped and not
  // as passed.
  if (checked == 0) GTEST_SKIP() << "no torrent creator installed";
  std::cout << "compared " << checked << " torrents with libtorrent's reading\n";
}

}  // namespace
}  // namespace qv::test
