// The BitTorrent conversion alone, on a record and torrent of the huge migration's shape
// (150,000 files, 950,000 pieces, 6,000 verified and 4,000 unverified ranges, a source of
// 200): the completed files, the 4 KiB trimming and sections 1 and 2.
//
// bt_conversion_vs_byte_write: that conversion against allocating two sections of the
// same sizes and copying finished bytes into them, the least any way of building them
// costs.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "median_ratio.h"
#include "model/bt_conversion.h"
#include "model/download_context.h"

namespace {

struct Input {
  qv::TorrentInfo torrent;
  qv::BtTaskRecord record;
};

Input MakeInput() {
  Input in;
  std::mt19937 rng(12);
  uint64_t offset = 0;
  for (uint32_t i = 0; i < 150000; ++i) {
    qv::TorrentFileEntry e;
    e.Index = i;
    e.FileName = in.torrent.Files.Keep("track-" + std::to_string(i) + ".flac");
    e.Offset = offset;
    e.Length = 1000 + rng() % 4000000;
    offset += e.Length;
    in.torrent.Files.push_back(e);
  }
  in.torrent.FileCount = 150000;
  in.torrent.TotalLength = offset;
  in.torrent.PieceLength = 1 << 18;
  in.torrent.Pieces.assign(950000 * 20, 'p');
  in.torrent.InfoHash.assign(20, '\x5a');
  std::mt19937_64 rng64(7);
  auto spread = [&](size_t count, uint64_t salt) {
    qv::ByteRangeList list;
    const uint64_t step = offset / (count + 1);
    for (size_t i = 0; i < count; ++i) {
      const uint64_t off = step * i + (salt * 4096) % (step / 2 + 1);
      list.Add({off, std::max<uint64_t>(1, step / 3 + rng64() % (step / 4 + 1))});
    }
    return list;
  };
  in.record.TotalSize = offset;
  in.record.VerifiedRanges = spread(6000, 1);
  in.record.UnverifiedRanges = spread(4000, 3);
  in.record.SourceRanges["198.51.100.7:51413"] = spread(200, 5);
  return in;
}

const Input& TheInput() {
  static const Input in = MakeInput();
  return in;
}

// The steps of the conversion that follow reading the record and the torrent.
size_t Convert(qv::DownloadContext& ctx, qv::BtTaskRecord& record, qv::SectionBuffer& s1,
               qv::SectionBuffer& s2) {
  qv::MarkCompletedFiles(ctx, ctx.Torrent.Files, record);
  qv::TrimBtRecord(record, ctx.Torrent.Files);
  if (!qv::BuildBtSection(ctx, s1, record) || !qv::BuildBtCommonSection(ctx, s2, record)) return 0;
  return s1.bytes.size() + s2.bytes.size();
}

// The inputs are copied, and the results dropped, outside the timing.
void Conversion(benchmark::State& state) {
  const Input& in = TheInput();
  for (auto _ : state) {
    state.PauseTiming();
    auto ctx = std::make_unique<qv::DownloadContext>(u"d", u"c", u"t");
    ctx->Torrent = in.torrent;
    qv::BtTaskRecord record = in.record;
    auto s1 = std::make_unique<qv::SectionBuffer>(), s2 = std::make_unique<qv::SectionBuffer>();
    state.ResumeTiming();
    benchmark::DoNotOptimize(Convert(*ctx, record, *s1, *s2));
    state.PauseTiming();
    s1.reset();
    s2.reset();
    ctx.reset();
    state.ResumeTiming();
  }
}

void ByteWrite(benchmark::State& state) {
  const Input& in = TheInput();
  qv::DownloadContext ctx(u"d", u"c", u"t");
  ctx.Torrent = in.torrent;
  qv::BtTaskRecord record = in.record;
  qv::SectionBuffer built1, built2;
  if (Convert(ctx, record, built1, built2) == 0) state.SkipWithError("no sections built");
  const std::vector<uint8_t>& image1 = built1.bytes;
  const std::vector<uint8_t>& image2 = built2.bytes;
  for (auto _ : state) {
    std::vector<uint8_t> s1(image1.size()), s2(image2.size());
    std::memcpy(s1.data(), image1.data(), image1.size());
    std::memcpy(s2.data(), image2.data(), image2.size());
    benchmark::DoNotOptimize(s1.data());
    benchmark::DoNotOptimize(s2.data());
  }
}

BENCHMARK(Conversion)->Name("bt_conversion/huge")->Unit(benchmark::kMillisecond)->Repetitions(9);
BENCHMARK(ByteWrite)
    ->Name("bt_conversion/byte_write")
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qv::test::MedianCollector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  qv::test::PrintRatio(reporter, "bt_conversion_vs_byte_write", "bt_conversion/huge",
                       "bt_conversion/byte_write");
  benchmark::Shutdown();
  return 0;
}
