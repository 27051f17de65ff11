// Inputs far larger than fuzzers try: configurations of about 16 MiB holding a million
// ranges in descending and in random order, a torrent of 150,000 files, a context file of
// 30 MiB with two million list items. Each call must end, migrated or refused, within
// seconds and within memory proportional to its input, and a list built from ranges in
// any order must be the one adding them one by one gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "legacy/byte_range_list.h"
#include "legacy/legacy_records.h"
#include "support/migration_harness.h"
#include "support/shared_lib.h"
#include "support/temp_dir.h"
#include "writers/bt_config_writer.h"
#include "writers/bt_sample.h"
#include "writers/context_image.h"
#include "writers/emule_config_writer.h"
#include "writers/http_config_writer.h"
#include "writers/http_sample.h"
#include "writers/torrent_writer.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using namespace qv::writers;

// Sanitizers slow every call down and inflate resident memory with their shadow and
// quarantine, so under them only the time is checked, with more of it allowed.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QV_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QV_TEST_SANITIZED 1
#endif
#endif
#if defined(QV_TEST_SANITIZED)
constexpr double kSecondsAllowed = 90.0;
constexpr bool kCheckMemory = false;
#else
constexpr double kSecondsAllowed = 10.0;
constexpr bool kCheckMemory = true;
#endif

// ---- peak memory of one call ---------------------------------------------------------

// Linux keeps the process's peak resident size in VmHWM and resets it on request; where
// that is not available the memory check is skipped.
long StatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

bool ResetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

struct Measured {
  int32_t code = -1;
  double seconds = 0;
  long peakGrowthMiB = -1;  // -1: not measurable here
};

Measured Measure(const std::function<int32_t()>& call) {
  Measured m;
  const bool peak = ResetPeak();
  const long base = StatusKiB("VmRSS");
  const auto start = std::chrono::steady_clock::now();
  m.code = call();
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long hwm = StatusKiB("VmHWM");
  if (peak && base >= 0 && hwm >= 0) m.peakGrowthMiB = (hwm - base) / 1024;
  return m;
}

// Proportional: a generous multiple of the input plus a fixed allowance.
void ExpectBounded(const Measured& m, uint64_t inputBytes, const char* what) {
  const double inputMiB = static_cast<double>(inputBytes) / (1 << 20);
  std::printf("%s: input %.1f MiB, code %d, %.2f s, peak growth %ld MiB\n", what, inputMiB, m.code,
              m.seconds, m.peakGrowthMiB);
  EXPECT_LT(m.seconds, kSecondsAllowed) << what;
  // The growth of the peak resident size is a lower bound of what the call allocated:
  // memory the test freed before can be reused without raising it.
  if (kCheckMemory && m.peakGrowthMiB >= 0) {
    EXPECT_LT(static_cast<double>(m.peakGrowthMiB), 64.0 + 40.0 * inputMiB) << what;
  }
}

// ---- range orders --------------------------------------------------------------------

enum class Order { kDescending, kRandom };
const char* Name(Order o) {
  return o == Order::kDescending ? "descending" : "random";
}

// n disjoint, non-touching ranges [base + stride * i, + length) in the given order.
template <typename R>
std::vector<R> Ranges(size_t n, uint64_t base, uint64_t stride, uint64_t length, Order order,
                      uint32_t seed) {
  std::vector<R> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = R{base + stride * i, length};
  if (order == Order::kDescending) {
    std::reverse(out.begin(), out.end());
  } else {
    std::mt19937 rng(seed);
    std::shuffle(out.begin(), out.end(), rng);
  }
  return out;
}

constexpr size_t kSources = 400;
constexpr size_t kPerSource = 1000;  // 400,000 source ranges beside 600,000 others

class LargeConfig : public testing::TestWithParam<Order> {};

TEST_P(LargeConfig, EmuleOfAMillionRanges) {
  qv::test::TempDir dir;
  const Order order = GetParam();
  EmuleConfig cfg;
  cfg.name = "big.avi";
  cfg.fileSize = 8ull * 300000 + 4096;
  cfg.unverifiedRanges = Ranges<ByteRange>(300000, 0, 8, 2, order, 2);
  cfg.verifiedRanges = Ranges<ByteRange>(300000, 4, 8, 2, order, 3);
  for (size_t s = 0; s < kSources; ++s) {
    cfg.sources.push_back({"peer-" + std::to_string(s),
                           Ranges<ByteRange>(kPerSource, s, 8 * kSources, 3, order, 200 + s),
                           0,
                           {}});
  }
  std::array<uint8_t, 16> hash{};
  hash.fill(0x5A);
  const fs::path temp = dir / "big.avi.emule.np";
  ASSERT_TRUE(WriteEmuleTempFile(temp, EmuleSampleContent(cfg.fileSize), cfg.fileSize, hash));
  qv::test::WriteFile(dir / "big.avi.emule.np.cfg", WriteEmuleConfig(cfg));
  const uint64_t size = fs::file_size(dir / "big.avi.emule.np.cfg");
  EXPECT_GT(size, 15u << 20);

  Measured m = Measure([&] { return qv::test::CallV2(U16(temp), U16(dir.path())).code; });
  EXPECT_EQ(m.code, 0);
  ExpectBounded(m, size + cfg.fileSize, (std::string("emule ") + Name(order)).c_str());
  EXPECT_TRUE(qv::test::IsCompleteContextFile(qv::test::ReadFile(dir / "big.avi.qvemule.cfg")));
}

TEST_P(LargeConfig, HttpOfAMillionRanges) {
  qv::test::TempDir dir;
  const Order order = GetParam();
  HttpConfig cfg;
  cfg.url = "http://example.com/big.iso";
  cfg.fileSize = 8ull * 600000 + 4096;
  for (const ByteRange& r : Ranges<ByteRange>(600000, 0, 8, 3, order, 6)) cfg.missing.push_back(r);
  for (size_t s = 0; s < kSources; ++s) {
    HttpSource src;
    src.key = "http://mirror" + std::to_string(s) + ".example.com/big.iso";
    src.ranges = Ranges<ByteRange>(kPerSource, s, 8 * kSources, 3, order, 400 + s);
    cfg.sources.push_back(src);
  }
  HttpSample sample;
  ASSERT_TRUE(WriteHttpSample(dir.path(), "big.iso", cfg, sample, 4096));
  const uint64_t size = fs::file_size(sample.cfgPath);
  EXPECT_GT(size, 15u << 20);

  Measured m =
      Measure([&] { return qv::test::CallV2(U16(sample.tempPath), U16(dir.path())).code; });
  EXPECT_EQ(m.code, 0);
  ExpectBounded(m, size, (std::string("http ") + Name(order)).c_str());
  EXPECT_TRUE(qv::test::IsCompleteContextFile(qv::test::ReadFile(dir / "big.iso.qvnp.cfg")));
}

// A single-file torrent and a configuration with both lists and the sources filled.
TEST_P(LargeConfig, BtOfAMillionRanges) {
  qv::test::TempDir dir;
  const Order order = GetParam();
  TorrentRecipe recipe;
  recipe.name = "big.bin";
  recipe.pieceLength = 1 << 20;
  recipe.length = 8ll * 300000 + 4096;
  const BuiltTorrent t = BuildTorrent(recipe);
  BtConfig cfg;
  cfg.totalSize = static_cast<uint64_t>(recipe.length);
  cfg.bitCount = 3;
  cfg.bitmap = std::string("\x01", 1);
  cfg.verifiedRanges = Ranges<ByteRange>(300000, 0, 8, 2, order, 4);
  cfg.unverifiedRanges = Ranges<ByteRange>(300000, 4, 8, 2, order, 5);
  for (size_t s = 0; s < kSources; ++s) {
    BtSource src;
    src.key = "198.51.100." + std::to_string(s % 250) + ":" + std::to_string(6881 + s);
    src.ranges = Ranges<ByteRange>(kPerSource, s, 8 * kSources, 3, order, 300 + s);
    cfg.sources.push_back(src);
  }
  BtDownloadLayout l;
  l.torrentPath = dir / "dl" / "big.torrent";
  l.torrentBytes = t.bytes;
  l.configDir = dir / "cfg";
  l.cfgBytes = WriteBtConfig(cfg);
  BtDownloadLayout::Temp temp;
  temp.stem = dir / "dl" / "big.bin";
  temp.content = "some data";
  l.temps = {temp};
  ASSERT_TRUE(WriteBtDownload(l, t.infoOffset, t.infoLength));
  EXPECT_GT(l.cfgBytes.size(), 15u << 20);

  Measured m =
      Measure([&] { return qv::test::CallV2(U16(temp.Legacy()), U16(l.configDir) + u"/").code; });
  EXPECT_EQ(m.code, 0);
  ExpectBounded(m, l.cfgBytes.size(), (std::string("bt ") + Name(order)).c_str());
  EXPECT_TRUE(qv::test::IsCompleteContextFile(qv::test::ReadFile(l.ContextFile())));
}

INSTANTIATE_TEST_SUITE_P(Orders, LargeConfig, testing::Values(Order::kDescending, Order::kRandom),
                         [](const testing::TestParamInfo<Order>& i) {
                           return std::string(
                               Name(i.param) == std::string("random") ? "Random" : "Descending");
                         });

// ---- a torrent of 150,000 files ------------------------------------------------------

TEST(AdversarialSizes, TorrentOf150000FilesWith100000Ranges) {
  qv::test::TempDir dir;
  TorrentRecipe recipe;
  recipe.name = "many";
  recipe.pieceLength = 1 << 16;
  constexpr size_t kFiles = 150000;
  int64_t total = 0;
  for (size_t i = 0; i < kFiles; ++i) {
    const int64_t length = 100 + static_cast<int64_t>(i % 50);
    recipe.files.push_back(
        {{"d" + std::to_string(i % 300), "f" + std::to_string(i)}, length, {}, {}});
    total += length;
  }
  const BuiltTorrent t = BuildTorrent(recipe);
  BtConfig cfg;
  cfg.totalSize = static_cast<uint64_t>(total);
  cfg.bitCount =
      static_cast<uint32_t>((total + recipe.pieceLength.value() - 1) / *recipe.pieceLength);
  cfg.bitmap = std::string((cfg.bitCount + 7) / 8, '\x55');
  cfg.verifiedRanges = Ranges<ByteRange>(50000, 0, 250, 100, Order::kRandom, 6);
  cfg.unverifiedRanges = Ranges<ByteRange>(50000, 120, 250, 100, Order::kRandom, 7);
  BtDownloadLayout l;
  l.torrentPath = dir / "dl" / "many" / "many.torrent";
  l.torrentBytes = t.bytes;
  l.configDir = dir / "cfg";
  l.cfgBytes = WriteBtConfig(cfg);
  for (size_t i : {size_t{0}, size_t{77777}, kFiles - 1}) {
    BtDownloadLayout::Temp temp;
    temp.stem = dir / "dl" / "many" / ("d" + std::to_string(i % 300)) / ("f" + std::to_string(i));
    temp.content = "part of file " + std::to_string(i);
    l.temps.push_back(temp);
  }
  ASSERT_TRUE(WriteBtDownload(l, t.infoOffset, t.infoLength));

  Measured m = Measure(
      [&] { return qv::test::CallV2(U16(l.temps[1].Legacy()), U16(l.configDir) + u"/").code; });
  EXPECT_EQ(m.code, 0);
  ExpectBounded(m, t.bytes.size() + l.cfgBytes.size(), "torrent of 150,000 files");
  EXPECT_TRUE(qv::test::IsCompleteContextFile(qv::test::ReadFile(l.ContextFile())));
  for (const BtDownloadLayout::Temp& temp : l.temps) {
    EXPECT_EQ(qv::test::ReadFile(temp.Current()),
              std::vector<uint8_t>(temp.content.begin(), temp.content.end()));
  }
}

// ---- a context file of 30 MiB --------------------------------------------------------

// A migrated download whose context file gained an entry holding two million list items
// (and a large raw value), read back under its current name.
TEST(AdversarialSizes, ContextFileOf30MiBWithTwoMillionItems) {
  qv::test::TempDir dir;
  HttpSample sample;
  ASSERT_TRUE(WriteHttpSample(dir.path(), "a.zip", RealisticHttpConfig(), sample, 1000));
  ASSERT_EQ(qv::test::CallV2(U16(sample.tempPath), U16(dir.path())).code, 0);
  const fs::path contextPath = dir / "a.zip.qvnp.cfg";
  ContextImage image;
  std::string why;
  ASSERT_TRUE(DecodeContextImage(qv::test::ReadFile(contextPath), image, &why)) << why;

  // The new entries are encoded straight into bytes (u16 number, then the value: u16
  // type, u32 count, items), so that the test itself holds no two million objects while
  // the call's memory is measured.
  auto u16 = [](std::string& out, uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); };
  auto u32 = [](std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  std::string section = image.sections[2]->Encode();
  uint32_t length = 0, count = 0;
  std::memcpy(&length, section.data(), 4);
  std::memcpy(&count, section.data() + 4, 4);
  const size_t before = section.size();
  u16(section, static_cast<uint16_t>(count + 1));
  u16(section, CtxValue::kList);
  u32(section, 2000000);
  for (int64_t i = 0; i < 2000000; ++i) {
    if (i % 2) {
      CtxValue::Int(i).EncodeTo(section);
    } else {
      CtxValue::Str("item" + std::to_string(i % 1000)).EncodeTo(section);
    }
  }
  u16(section, static_cast<uint16_t>(count + 2));
  CtxValue::Raw(std::string(9u << 20, '\x7f')).EncodeTo(section);
  length += static_cast<uint32_t>(section.size() - before);
  count += 2;
  std::memcpy(section.data(), &length, 4);
  std::memcpy(section.data() + 4, &count, 4);
  const std::string bytes =
      EncodeContextImage({image.sections[0]->Encode(), image.sections[1]->Encode(), section}, 7);
  ContextImage check;
  ASSERT_TRUE(DecodeContextImage(bytes, check, &why)) << why;
  ASSERT_EQ(check.sections[2]->entries.size(), count);
  EXPECT_EQ(check.sections[2]->entries[count - 2].value.items.size(), 2000000u);
  EXPECT_GT(bytes.size(), 30u << 20);
  qv::test::WriteFile(contextPath, bytes);

  const std::u16string current = U16(dir / "a.zip.qvnp");
  Measured m = Measure([&] { return qv::test::CallV2(current, U16(dir.path())).code; });
  EXPECT_EQ(m.code, 0);
  ExpectBounded(m, bytes.size(), "context file of two million items");
  EXPECT_EQ(qv::test::ReadFile(contextPath).size(), bytes.size());
}

// ---- any order gives the list adding one by one gives --------------------------------

// The literal list: each range added in turn to a list kept sorted and disjoint.
std::vector<qv::ByteRange> AddOneByOne(const std::vector<qv::ByteRange>& in) {
  std::vector<qv::ByteRange> out;
  for (const qv::ByteRange& r : in) {
    if (r.Length == 0) continue;
    uint64_t start = r.Offset, end = qv::End(r);
    std::vector<qv::ByteRange> next;
    bool placed = false;
    for (const qv::ByteRange& c : out) {
      const uint64_t cEnd = qv::End(c);
      if (cEnd < start) {
        next.push_back(c);
      } else if (c.Offset > end) {
        if (!placed) next.push_back({start, end - start});
        placed = true;
        next.push_back(c);
      } else {
        start = std::min(start, c.Offset);
        end = std::max(end, cEnd);
      }
    }
    if (!placed) next.push_back({start, end - start});
    out.swap(next);
  }
  return out;
}

// Ranges compared by the bytes they cover: an all-ones length and a finite length that
// reaches all-ones end at the same place.
using Spans = std::vector<std::pair<uint64_t, uint64_t>>;
Spans SpansOf(const std::vector<qv::ByteRange>& v) {
  Spans out;
  for (const qv::ByteRange& r : v) out.push_back({r.Offset, qv::End(r)});
  return out;
}

std::vector<qv::ByteRange> Receive(uint64_t size, const std::vector<qv::ByteRange>& missing) {
  std::vector<qv::ByteRange> out;
  uint64_t at = 0;
  for (const qv::ByteRange& m : AddOneByOne(missing)) {
    if (m.Offset >= size) break;
    if (m.Offset > at) out.push_back({at, m.Offset - at});
    at = std::max(at, qv::End(m));
  }
  if (at < size) out.push_back({at, size - at});
  return out;
}

// Random small lists (overlapping, touching, nested, repeated, empty ranges, ranges
// that reach all-ones) through the readers that merge them, against the literal merge.
TEST(AdversarialSizes, ReadersMergeRangesInAnyOrderAsAddingOneByOne) {
  std::mt19937_64 rng(20261222);
  auto randomRanges = [&](size_t n) {
    std::vector<qv::ByteRange> v;
    for (size_t i = 0; i < n; ++i) {
      qv::ByteRange r{rng() % 200, rng() % 30};
      if (rng() % 40 == 0) r.Length = qv::kAllOnes;
      // Near the top of the offsets, so that the end saturates (a range starting at
      // all-ones itself covers nothing and is left to each reader's own rule).
      if (rng() % 40 == 0) r.Offset = qv::kAllOnes - 1 - rng() % 10;
      v.push_back(r);
    }
    return v;
  };
  for (int round = 0; round < 3000; ++round) {
    SCOPED_TRACE(round);
    const uint64_t fileSize = 1 + rng() % 220;
    const std::vector<qv::ByteRange> missing = randomRanges(rng() % 12);
    const std::vector<qv::ByteRange> source = randomRanges(rng() % 12);

    HttpConfig np;
    np.fileSize = fileSize;
    for (const qv::ByteRange& r : missing) np.missing.push_back({r.Offset, r.Length});
    np.sources = {{"http://example.com/a", {}}};
    for (const qv::ByteRange& r : source) np.sources[0].ranges.push_back({r.Offset, r.Length});
    const std::string npBytes = WriteHttpConfig(np);
    qv::LegacyRecords http;
    http.Kind = 1;
    ASSERT_EQ(qv::ReadHttpConfig(http, reinterpret_cast<const uint8_t*>(npBytes.data()),
                                 static_cast<uint32_t>(npBytes.size())),
              0u);
    EXPECT_EQ(SpansOf(http.Http.Ranges.Ranges()), SpansOf(Receive(fileSize, missing)));
    const std::vector<qv::ByteRange> sourceList = AddOneByOne(source);
    if (sourceList.empty()) {
      EXPECT_TRUE(http.Http.SourceRanges.empty());
    } else {
      ASSERT_EQ(http.Http.SourceRanges.count("http://example.com/a"), 1u);
      EXPECT_EQ(SpansOf(http.Http.SourceRanges["http://example.com/a"].Ranges()),
                SpansOf(sourceList));
    }

    BtConfig bt;
    bt.totalSize = fileSize;
    for (const qv::ByteRange& r : missing) bt.verifiedRanges.push_back({r.Offset, r.Length});
    for (const qv::ByteRange& r : source) bt.unverifiedRanges.push_back({r.Offset, r.Length});
    BtSource peer;
    peer.key = "peer";
    for (const qv::ByteRange& r : source) peer.ranges.push_back({r.Offset, r.Length});
    bt.sources = {peer};
    const std::string btBytes = WriteBtConfig(bt);
    qv::LegacyRecords btp;
    btp.Kind = 3;
    ASSERT_EQ(qv::ReadBtConfig(btp, reinterpret_cast<const uint8_t*>(btBytes.data()),
                               static_cast<uint32_t>(btBytes.size())),
              0u);
    EXPECT_EQ(SpansOf(btp.Bt.VerifiedRanges.Ranges()), SpansOf(AddOneByOne(missing)));
    EXPECT_EQ(SpansOf(btp.Bt.UnverifiedRanges.Ranges()), SpansOf(sourceList));
    if (!sourceList.empty()) {
      ASSERT_EQ(btp.Bt.SourceRanges.count("peer"), 1u);
      EXPECT_EQ(SpansOf(btp.Bt.SourceRanges["peer"].Ranges()), SpansOf(sourceList));
    }
  }
}

}  // namespace

}  // namespace qv::test
