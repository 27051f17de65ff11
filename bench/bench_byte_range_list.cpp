// ByteRangeList::Add of 10k and 100k ranges in random order. "disjoint" keeps every range
// apart, so the list grows to n entries and each Add moves part of the tail; "merging"
// draws ranges that often overlap, so the list stays shorter and Add walks and erases.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "legacy/byte_range_list.h"

namespace {

std::vector<qv::ByteRange> Disjoint(size_t n) {
  std::vector<qv::ByteRange> v;
  v.reserve(n);
  for (size_t i = 0; i < n; ++i) v.push_back({uint64_t{i} * 32, 16});
  std::shuffle(v.begin(), v.end(), std::mt19937_64(n));
  return v;
}

std::vector<qv::ByteRange> Merging(size_t n) {
  std::mt19937_64 rng(n + 1);
  std::vector<qv::ByteRange> v;
  v.reserve(n);
  const uint64_t span = uint64_t{n} * 32;
  for (size_t i = 0; i < n; ++i) v.push_back({rng() % span, 1 + rng() % 40});
  return v;
}

void Add(benchmark::State& state, std::vector<qv::ByteRange> (*make)(size_t)) {
  const auto ranges = make(static_cast<size_t>(state.range(0)));
  size_t final_size = 0;
  for (auto _ : state) {
    qv::ByteRangeList q;
    for (const auto& r : ranges) q.Add(r);
    final_size = q.Ranges().size();
    benchmark::DoNotOptimize(q.Ranges().data());
  }
  state.counters["ranges_after"] = static_cast<double>(final_size);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ranges.size()));
}

BENCHMARK_CAPTURE(Add, disjoint, Disjoint)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Add, merging, Merging)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
