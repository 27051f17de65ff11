// The .bt.cfg reader against files written by the independent writer in writers/.
#include <gtest/gtest.h>
#if defined(_WIN32)
#include <windows.h>
#else
#include <unicode/ucnv.h>
#endif

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "legacy/legacy_records.h"
#include "torrent/torrent_file.h"
#include "writers/bt_config_writer.h"
#include "writers/byte_writer.h"

namespace qv::test {
namespace {

using writers::BtConfig;
using writers::SeedHash;
using Ranges = std::vector<ByteRange>;

struct Outcome {
  uint32_t rc = 0;
  std::string printed;
  BtTaskRecord rec;
  FieldReadError error;
};

Outcome Read(const std::string& bytes) {
  LegacyRecords parser;
  parser.Kind = 3;
  Outcome out;
  parser.MessageSink = [](void* context, const char* text) {
    *static_cast<std::string*>(context) += text;
  };
  parser.MessageContext = &out.printed;
  out.rc = ReadBtConfig(parser, reinterpret_cast<const uint8_t*>(bytes.data()),
                        static_cast<uint32_t>(bytes.size()));
  out.rec = parser.Bt;
  out.error = parser.Error;
  return out;
}

Outcome Read(const BtConfig& desc) {
  return Read(writers::WriteBtConfig(desc));
}

writers::BtSource Source(std::string key, std::vector<qv::ByteRange> ranges) {
  writers::BtSource s;
  s.key = std::move(key);
  s.ranges = std::move(ranges);
  return s;
}

// The older engine printed its texts in code page 936; the expected bytes are derived
// here from the readable text by the platform's own converter (ICU, or Windows' code
// page tables), independently of the reader.
std::string Gbk(const std::string& utf8) {
#if defined(_WIN32)
  int wide = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                 static_cast<int>(utf8.size()), nullptr, 0);
  EXPECT_GT(wide, 0);
  std::wstring w(static_cast<size_t>(wide > 0 ? wide : 0), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), wide);
  int n = WideCharToMultiByte(936, 0, w.data(), wide, nullptr, 0, nullptr, nullptr);
  EXPECT_GT(n, 0);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  WideCharToMultiByte(936, 0, w.data(), wide, out.data(), n, nullptr, nullptr);
  return out;
#else
  UErrorCode status = U_ZERO_ERROR;
  std::string out(utf8.size() * 2 + 16, '\0');
  int32_t n = ucnv_convert("GBK", "UTF-8", out.data(), static_cast<int32_t>(out.size()),
                           utf8.data(), static_cast<int32_t>(utf8.size()), &status);
  EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  out.resize(U_SUCCESS(status) ? static_cast<size_t>(n) : 0);
  return out;
#endif
}

// The minimal valid file: version block of 16 bytes, a task block with two empty
// range lists, an empty resource block and an empty content-identifier block.
BtConfig Minimal() {
  BtConfig s;
  s.versionWords = {0x01010101, 0xA1B2C3D4, 0x03030303, 0x04040404};
  s.totalSize = 0x0000000200000010ull;
  s.afterTotalSize = 0x55667788;
  s.bitCount = 10;
  s.bitmap = std::string("\xF3\x02", 2);
  s.emptyResourceBlock = true;
  s.emptyCidBlock = true;
  return s;
}

// Every block carries data, and the reader consumes every byte of it.
BtConfig Rich() {
  BtConfig s = Minimal();
  s.unverifiedRanges = {{0, 4096}, {10000, 500}};
  s.verifiedRanges = {{8192, 8192}};
  s.emptyResourceBlock = false;
  s.sources = {Source("peer-one", {{0, 100}, {200, 50}}),
               Source(std::string("k2\0pad", 6), {{4096, 1}})};
  s.emptyCidBlock = false;
  s.blockHashes = {{0, 1, SeedHash(1)}, {2, 0, SeedHash(2)}};
  s.fileHashes = {{1, SeedHash(3)}};
  return s;
}

TEST(BtConfigReader, MinimalFileReads) {
  Outcome o = Read(Minimal());
  ASSERT_EQ(o.rc, 0u);
  EXPECT_EQ(o.printed, "");
  EXPECT_EQ(o.rec.HeaderWord, 0xA1B2C3D4u);
  EXPECT_EQ(o.rec.TotalSize, 0x0000000200000010ull);
  EXPECT_EQ(o.rec.UnknownAfterTotalSize, 0x55667788u);
  EXPECT_EQ(o.rec.Pieces.BitCount, 10);
  EXPECT_EQ(o.rec.Pieces.ByteCount, 2);
  EXPECT_EQ(o.rec.Pieces.Bits, (std::vector<uint8_t>{0xF3, 0x02}));
  EXPECT_TRUE(o.rec.VerifiedRanges.IsEmpty());
  EXPECT_TRUE(o.rec.UnverifiedRanges.IsEmpty());
  EXPECT_TRUE(o.rec.SourceRanges.empty());
  EXPECT_TRUE(o.rec.FileBlockHashes.empty());
  EXPECT_TRUE(o.rec.FileHashes.empty());
}

TEST(BtConfigReader, RichFileFillsEveryField) {
  Outcome o = Read(Rich());
  ASSERT_EQ(o.rc, 0u);
  EXPECT_EQ(o.printed, "");
  // The first list of the task block holds the unverified ranges, the second the verified.
  EXPECT_EQ(o.rec.UnverifiedRanges.Ranges(), (Ranges{{0, 4096}, {10000, 500}}));
  EXPECT_EQ(o.rec.VerifiedRanges.Ranges(), (Ranges{{8192, 8192}}));
  ASSERT_EQ(o.rec.SourceRanges.size(), 2u);
  EXPECT_EQ(o.rec.SourceRanges.at("peer-one").Ranges(), (Ranges{{0, 100}, {200, 50}}));
  // A key ends at its first zero byte.
  EXPECT_EQ(o.rec.SourceRanges.at("k2").Ranges(), (Ranges{{4096, 1}}));
  ASSERT_EQ(o.rec.FileBlockHashes.size(), 2u);
  EXPECT_EQ(o.rec.FileBlockHashes.at({0, 1}), SeedHash(1));
  EXPECT_EQ(o.rec.FileBlockHashes.at({2, 0}), SeedHash(2));
  ASSERT_EQ(o.rec.FileHashes.size(), 2u);
  EXPECT_EQ(o.rec.FileHashes[0], BtFileHash{});
  EXPECT_EQ(o.rec.FileHashes[1], (BtFileHash{1, SeedHash(3)}));
}

// Outcomes on the bitmap: only a stored length that is exactly the byte count of the
// bit count is taken; anything else leaves the bitmap without bytes (no allocation
// driven by the untrusted count).
struct BitmapCase {
  const char* name;
  uint32_t bitCount;
  std::string stored;
  bool taken;
};

TEST(BtConfigReader, BitmapIsTakenOnlyWhenItsLengthMatchesTheBitCount) {
  const BitmapCase cases[] = {
      {"2 bytes for 10 bits", 10, std::string("\x01\x02", 2), true},
      {"3 bytes for 10 bits", 10, std::string("\x01\x02\x03", 3), false},
      {"1 byte for 10 bits", 10, std::string("\x01", 1), false},
      {"1 byte for 8 bits", 8, std::string("\x7F", 1), true},
      {"1 byte for 1 bit", 1, std::string("\x80", 1), true},
      {"2 bytes for 9 bits", 9, std::string("\x01\x02", 2), true},
      {"2 bytes for 16 bits", 16, std::string("\x01\x02", 2), true},
      {"2 bytes for 17 bits", 17, std::string("\x01\x02", 2), false},
      {"1 byte for 2^32-1 bits", 0xFFFFFFFFu, std::string("\x01", 1), false},
      {"1 byte for 2^31 bits", 0x80000000u, std::string("\x01", 1), false},
  };
  for (const BitmapCase& c : cases) {
    SCOPED_TRACE(c.name);
    BtConfig s = Minimal();
    s.bitCount = c.bitCount;
    s.bitmap = c.stored;
    s.verifiedRanges = {{0, 4096}};  // shows that reading went on after the bitmap
    Outcome o = Read(s);
    ASSERT_EQ(o.rc, 0u);
    EXPECT_EQ(o.rec.VerifiedRanges.Ranges(), (Ranges{{0, 4096}}));
    if (c.taken) {
      EXPECT_EQ(o.rec.Pieces.BitCount, static_cast<int32_t>(c.bitCount));
      EXPECT_EQ(o.rec.Pieces.Bits, std::vector<uint8_t>(c.stored.begin(), c.stored.end()));
    } else {
      EXPECT_TRUE(o.rec.Pieces.Bits.empty());
      EXPECT_EQ(o.rec.Pieces.ByteCount, 0);
    }
  }
}

TEST(BtConfigReader, BitmapResizeKeepsSizesConsistent) {
  PieceBitmap b;
  EXPECT_TRUE(b.Resize(10));
  EXPECT_EQ(b.ByteCount, 2);
  b.Bits[0] = 0xFF;
  EXPECT_TRUE(b.Resize(10));  // same count: bytes cleared
  EXPECT_EQ(b.Bits, (std::vector<uint8_t>{0, 0}));
  EXPECT_TRUE(b.Resize(17));
  EXPECT_EQ(b.ByteCount, 3);
  EXPECT_EQ(b.Bits.size(), 3u);
  EXPECT_FALSE(b.Resize(-8));  // a negative count changes nothing
  EXPECT_EQ(b.BitCount, 17);
  EXPECT_EQ(b.Bits.size(), 3u);
}

// Failures with their exact message (printed once, no line end) and where they stop.
struct FailCase {
  const char* name;
  std::function<std::string()> file;
  std::string message;  // UTF-8 form of the printed text, or empty for none
  const char* error;    // the failure as DescribeReadError gives it
};

std::string WithTotal(std::string bytes, uint32_t total) {
  std::string t;
  writers::ByteWriter(t).U32(total);
  return t + bytes.substr(4);
}

TEST(BtConfigReader, FailuresPrintTheirMessageExactly) {
  const std::string bitmapLen = " Bitmap_len error: Bitmap_len = 0.";
  const FailCase cases[] = {
      {"total length 0", [] { return WithTotal(writers::WriteBtConfig(Minimal()), 0); }, "",
       "offset 0: total length (is 0)"},
      {"shorter than 4 bytes", [] { return std::string("\x05\x00\x00", 3); }, "",
       "offset 0: total length (needs 4 bytes, 3 left)"},
      {"shorter than 8 bytes", [] { return std::string("\x05\x00\x00\x00\x10\x00", 6); }, "",
       "offset 4: version block length (needs 4 bytes, 2 left)"},
      {"total below the version block",
       [] {
         BtConfig s = Minimal();
         s.totalLength = 19;  // 16 + 4 would be needed
         return writers::WriteBtConfig(s);
       },
       "total_body_len 小于 {版本信息}块的长度，读配置异常!",
       "offset 4: version block length (beyond the total length)"},
      {"nothing after the version block",
       [] {
         BtConfig s = Minimal();
         s.totalLength = 20;
         return writers::WriteBtConfig(s);
       },
       "", "offset 24: task block length (nothing left after the version block)"},
      {"rest below the task block",
       [] {
         BtConfig s = Minimal();
         s.taskLength = 0x7FFFFFF0;
         return writers::WriteBtConfig(s);
       },
       "total_body_len 配置异常!", "offset 24: task block length (beyond the total length)"},
      {"task block too short for the task word",
       [] {
         BtConfig s = Minimal();
         std::string body;
         writers::ByteWriter(body).U64(1);
         writers::ByteWriter(body).U32(2);
         s.rawTask = body;
         s.taskLength = 10;
         return writers::WriteBtConfig(s);
       },
       bitmapLen, "offset 36: word after total size (beyond the task block)"},
      {"task block too short for the bit count",
       [] {
         BtConfig s = Minimal();
         s.taskLength = 12;
         return writers::WriteBtConfig(s);
       },
       bitmapLen, "offset 40: bit count (beyond the task block)"},
      {"task block too short for the bitmap length",
       [] {
         BtConfig s = Minimal();
         s.taskLength = 16;
         return writers::WriteBtConfig(s);
       },
       bitmapLen, "offset 44: bitmap length (beyond the task block)"},
      {"bit count 0",
       [] {
         BtConfig s = Minimal();
         s.bitCount = 0;
         return writers::WriteBtConfig(s);
       },
       " bitmap_count error: bitmap_count = 0", "offset 40: bit count (is 0)"},
      {"bitmap length 0",
       [] {
         BtConfig s = Minimal();
         s.bitmap.clear();
         return writers::WriteBtConfig(s);
       },
       bitmapLen, "offset 44: bitmap length (is 0)"},
      {"nothing after the task block",
       [] {
         BtConfig s = Minimal();
         std::string f = writers::WriteBtConfig(s);
         // Declared total ends right after the task block.
         uint32_t total = 4 + 16 + 4 + static_cast<uint32_t>(8 + 4 + 4 + 4 + 2 + 4 + 4);
         return WithTotal(f, total);
       },
       "", "offset 58: resource block length (nothing left after the task block)"},
      {"rest below the resource block",
       [] {
         BtConfig s = Rich();
         s.resourceLength = 0x7FFFFFF0;
         return writers::WriteBtConfig(s);
       },
       "total_body_len 小于 {资源下载信息}块的长度，读配置异常!",
       "offset 106: resource block length (beyond the total length)"},
      {"source entry longer than its block",
       [] {
         BtConfig s = Rich();
         s.sources[0].entryLength = 1000;
         return writers::WriteBtConfig(s);
       },
       "读配置异常!", "offset 114: source entry length (beyond the resource block)"},
      {"source key longer than its block",
       [] {
         BtConfig s = Rich();
         s.sources.resize(1);
         std::string body;
         writers::ByteWriter(body).U32(1);  // one source
         writers::ByteWriter(body).U32(3);  // entry length 3: no key length field
         body += "ab";                      // only 2 bytes left in the block
         s.rawResource = body;
         return writers::WriteBtConfig(s);
       },
       "读配置异常!", "offset 114: source entry length (beyond the resource block)"},
      {"nothing after the resource block",
       [] {
         BtConfig s = Minimal();
         std::string f = writers::WriteBtConfig(s);
         return WithTotal(f, static_cast<uint32_t>(f.size() - 4 - 4));
       },
       "", "offset 62: content-identifier block length (nothing left after the resource block)"},
      {"rest below the content-identifier block",
       [] {
         BtConfig s = Rich();
         s.cidLength = 0x7FFFFFF0;
         return writers::WriteBtConfig(s);
       },
       "total_body_len 小于 {CID信息}块的长度，读配置异常!",
       "offset 200: content-identifier block length (beyond the total length)"},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Read(c.file());
    EXPECT_EQ(o.rc, kReadFailed);
    EXPECT_EQ(o.printed, c.message.empty() ? std::string() : Gbk(c.message));
    EXPECT_EQ(DescribeReadError(o.error), c.error);
  }
}

TEST(BtConfigReader, ExpectedMessagesAreCodePage936Bytes) {
  // Guards the expectation helper itself: the version-block text as GBK.
  EXPECT_EQ(Gbk("读配置异常!"), std::string("\xB6\xC1\xC5\xE4\xD6\xC3\xD2\xEC\xB3\xA3!"));
}

TEST(BtConfigReader, EveryTruncationFailsWithoutMessage) {
  const std::string full = writers::WriteBtConfig(Rich());
  ASSERT_EQ(Read(full).rc, 0u);
  for (size_t n = 0; n < full.size(); ++n) {
    SCOPED_TRACE(n);
    Outcome o = Read(full.substr(0, n));
    EXPECT_EQ(o.rc, kReadFailed);
    EXPECT_EQ(o.printed, "");
    // The field named is one that the end of the file cuts off.
    ASSERT_TRUE(o.error.Failed());
    EXPECT_EQ(o.error.Rule, nullptr);
    EXPECT_EQ(o.error.Offset + uint64_t{o.error.Left}, n);
    EXPECT_GT(o.error.Needed, o.error.Left);
  }
}

TEST(BtConfigReader, ContentIdentifiersFillersAndDuplicates) {
  BtConfig s = Minimal();
  s.emptyCidBlock = false;
  s.blockHashes = {{5, 7, SeedHash(10)}, {1, 2, SeedHash(11)}, {5, 7, SeedHash(12)}};
  s.fileHashes = {{3, SeedHash(20)}, {1, SeedHash(21)}, {3, SeedHash(22)}};
  Outcome o = Read(s);
  ASSERT_EQ(o.rc, 0u);
  // The second hash of a duplicate pair stays.
  ASSERT_EQ(o.rec.FileBlockHashes.size(), 2u);
  EXPECT_EQ(o.rec.FileBlockHashes.at({5, 7}), SeedHash(12));
  EXPECT_EQ(o.rec.FileBlockHashes.begin()->first, (std::pair<uint32_t, uint32_t>{1, 2}));
  // Index 3 in an empty list: three fillers and the hash; later items overwrite.
  ASSERT_EQ(o.rec.FileHashes.size(), 4u);
  EXPECT_EQ(o.rec.FileHashes[0], BtFileHash{});
  EXPECT_EQ(o.rec.FileHashes[1], (BtFileHash{1, SeedHash(21)}));
  EXPECT_EQ(o.rec.FileHashes[2], BtFileHash{});
  EXPECT_EQ(o.rec.FileHashes[3], (BtFileHash{1, SeedHash(22)}));
}

TEST(BtConfigReader, ContentIdentifierIndexNoTorrentCanHaveIsIgnored) {
  BtConfig s = Minimal();
  s.emptyCidBlock = false;
  s.fileHashes = {{0xFFFFFFFFu, SeedHash(1)}, {2, SeedHash(2)}};
  Outcome o = Read(s);
  ASSERT_EQ(o.rc, 0u);
  ASSERT_EQ(o.rec.FileHashes.size(), 3u);
  EXPECT_EQ(o.rec.FileHashes[2], (BtFileHash{1, SeedHash(2)}));
}

// The bound lies just above the highest index a valid torrent of at most 30 MiB can
// give (the smallest valid file entry takes 23 bytes): the index below it is honoured,
// the bound itself is not.
TEST(BtConfigReader, ContentIdentifierIndexBoundary) {
  constexpr uint32_t kBound = 31457280u / 23u;
  for (uint32_t index : {kBound - 1, kBound}) {
    SCOPED_TRACE(index);
    BtConfig s = Minimal();
    s.emptyCidBlock = false;
    s.fileHashes = {{index, SeedHash(4)}, {1, SeedHash(5)}};
    Outcome o = Read(s);
    ASSERT_EQ(o.rc, 0u);
    const bool kept = index < kBound;
    ASSERT_EQ(o.rec.FileHashes.size(), kept ? size_t{index} + 1 : 2u);
    EXPECT_EQ(o.rec.FileHashes[1], (BtFileHash{1, SeedHash(5)}));
    if (kept) {
      EXPECT_EQ(o.rec.FileHashes.back(), (BtFileHash{1, SeedHash(4)}));
    }
  }
}

// The torrent side of that bound: the largest valid torrent of the smallest file entries
// below the size limit lists its last file at an index below it.
TEST(BtConfigReader, LargestTorrentOfSmallestEntriesStaysBelowTheIndexBound) {
  const std::string head = "d4:infod5:filesl";
  const std::string first = "d6:lengthi1e4:pathl1:aee";  // a length, so the total is not 0
  const std::string each = "d6:lengthie4:pathl1:aee";
  ASSERT_EQ(each.size(), 23u);
  const std::string tail = "eee";
  std::string bytes = head + first;
  while (bytes.size() + each.size() + tail.size() < kTorrentSizeLimit) bytes += each;
  bytes += tail;
  TorrentFile t;
  ASSERT_TRUE(t.LoadFromBuffer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  size_t files = 0;
  const TorrentFile::FileNameScan scan = t.ScanFileNames([&](const std::string& name) {
    EXPECT_EQ(name, "a");
    ++files;
    return false;
  });
  EXPECT_TRUE(scan.valid);
  EXPECT_EQ(files, 1367706u);
  EXPECT_LT(files - 1, 31457280u / 23u);
}

TEST(BtConfigReader, CountsThatDoNotFitTheirBlockAreNotRead) {
  {
    SCOPED_TRACE("block hash items beyond the block: second count keeps the first");
    BtConfig s = Minimal();
    std::string cid;
    writers::ByteWriter(cid).U32(1);  // one block-hash item declared, not present: H2 keeps 1
    s.rawCid = cid;
    Outcome o = Read(s);
    EXPECT_EQ(o.rc, 0u);
    EXPECT_TRUE(o.rec.FileBlockHashes.empty());
    EXPECT_TRUE(o.rec.FileHashes.empty());
  }
  {
    SCOPED_TRACE("range count beyond the task block leaves the list empty");
    BtConfig s = Minimal();
    std::string task;
    writers::ByteWriter(task).U64(1);
    writers::ByteWriter(task).U32(2);
    writers::ByteWriter(task).U32(8);
    writers::ByteWriter(task).U32(1);
    task += '\x01';
    writers::ByteWriter(task).U32(1000);  // first list: 1000 ranges claimed, none stored
    writers::ByteWriter(task).U32(1);     // second list: one range
    writers::ByteWriter(task).U64(4096);
    writers::ByteWriter(task).U64(10);
    s.rawTask = task;
    Outcome o = Read(s);
    ASSERT_EQ(o.rc, 0u);
    EXPECT_TRUE(o.rec.UnverifiedRanges.IsEmpty());
    EXPECT_EQ(o.rec.VerifiedRanges.Ranges(), (Ranges{{4096, 10}}));
  }
  {
    SCOPED_TRACE("a negative bitmap length is not read; the next field follows it");
    BtConfig s = Minimal();
    s.bitmap.clear();
    s.bitmapLength = -1;
    Outcome o = Read(s);
    // The two list counts (0 and 0) follow the length directly.
    ASSERT_EQ(o.rc, 0u);
    EXPECT_TRUE(o.rec.Pieces.Bits.empty());
  }
}

TEST(BtConfigReader, DeclaredBytesBeyondFourVersionWordsAreNotSkipped) {
  // A version block of 20 bytes: the fifth word is read as the task block's length.
  BtConfig s = Minimal();
  std::string f = writers::WriteBtConfig(s);
  // Rebuild with a fifth word that equals the real task block length, and the real
  // task block length field removed, so that the file is well formed only if the
  // reader continues right after the fourth word.
  std::string body = f.substr(4);
  std::string version = body.substr(4, 16);
  std::string rest = body.substr(20);  // starts with the task block's length field
  std::string out;
  writers::ByteWriter(out).U32(20);
  out += version;
  out += rest;  // its first word is now both "fifth word" and task length
  // The declared total counts the fifth word twice (as version bytes and as the task
  // length), so it is 4 more than the bytes that follow.
  std::string file;
  writers::ByteWriter(file).U32(static_cast<uint32_t>(out.size() + 4));
  file += out;
  Outcome o = Read(file);
  ASSERT_EQ(o.rc, 0u);
  EXPECT_EQ(o.rec.Pieces.Bits, (std::vector<uint8_t>{0xF3, 0x02}));
}

TEST(BtConfigReader, RangesGoThroughAddInFileOrder) {
  // Overlapping, touching, unsorted and empty ranges: the list must equal adding them
  // one by one in file order.
  const Ranges stored = {{500, 100}, {0, 10}, {10, 5}, {50, 0}, {590, 20}, {20, 30}, {0, 1}};
  BtConfig s = Minimal();
  for (const ByteRange& r : stored) s.verifiedRanges.push_back({r.Offset, r.Length});
  s.unverifiedRanges = s.verifiedRanges;
  Outcome o = Read(s);
  ASSERT_EQ(o.rc, 0u);
  ByteRangeList expected;
  for (const ByteRange& r : stored) expected.Add(r);
  EXPECT_EQ(o.rec.VerifiedRanges.Ranges(), expected.Ranges());
  EXPECT_EQ(o.rec.UnverifiedRanges.Ranges(), expected.Ranges());
  EXPECT_EQ(o.rec.VerifiedRanges.Ranges(), (Ranges{{0, 15}, {20, 30}, {500, 110}}));
}

TEST(BtConfigReader, SourcesWithTheSameKeyShareOneList) {
  BtConfig s = Rich();
  s.sources = {Source("p", {{0, 100}}), Source("q", {{5, 5}}), Source("p", {{200, 50}})};
  Outcome o = Read(s);
  ASSERT_EQ(o.rc, 0u);
  ASSERT_EQ(o.rec.SourceRanges.size(), 2u);
  EXPECT_EQ(o.rec.SourceRanges.at("p").Ranges(), (Ranges{{0, 100}, {200, 50}}));
}

TEST(BtConfigReader, SourceWhoseKeyIsNotReadKeepsNoRanges) {
  BtConfig s = Rich();
  // Entry length 4 + 4 + 16 covers the key length, the range count and one range,
  // but not the 5-byte key: the key is not read, the fields after it are.
  std::string body;
  writers::ByteWriter(body).U32(1);
  writers::ByteWriter(body).U32(8);  // entry length: key length field + range count field
  writers::ByteWriter(body).U32(9);  // key length beyond what the entry has left
  writers::ByteWriter(body).U32(0);  // range count 0
  s.rawResource = body;
  Outcome o = Read(s);
  ASSERT_EQ(o.rc, 0u);
  EXPECT_TRUE(o.rec.SourceRanges.empty());
}

TEST(BtConfigReader, HugeSourceCountOverEmptyEntriesEndsPromptly) {
  BtConfig s = Rich();
  std::string body;
  writers::ByteWriter(body).U32(0xFFFFFFFFu);
  s.rawResource = body;  // no entry bytes at all
  auto start = std::chrono::steady_clock::now();
  Outcome o = Read(s);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(o.rc, 0u);
  EXPECT_LT(elapsed, std::chrono::seconds(2));
  // Whatever empty keyed list the empty entries leave, no range is kept.
  for (const auto& [key, list] : o.rec.SourceRanges) EXPECT_TRUE(list.IsEmpty()) << key;
}

}  // namespace
}  // namespace qv::test
