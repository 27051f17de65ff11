// SHA-1 and MD5 throughput on 30 MiB, ours against OpenSSL's EVP in the same run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "crypto/md5.h"
#include "crypto/sha1.h"
#include "median_ratio.h"

namespace {

// The static local is filled on the first call and shared by each benchmark here, so both sides of
// a ratio hash identical bytes. The fixed seed keeps them the same from run to run.
const std::vector<uint8_t>& Input() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> v(size_t{30} << 20);
    std::mt19937_64 rng(30);
    // 30 MiB is 31,457,280 bytes, a multiple of 8, so the loop leaves no unfilled tail.
    for (size_t i = 0; i + 8 <= v.size(); i += 8) {
      const uint64_t x = rng();
      // Shifting out the low byte first gives the same buffer on little- and big-endian machines.
      for (int k = 0; k < 8; ++k) v[i + k] = static_cast<uint8_t>(x >> (8 * k));
    }
    return v;
  }();
  return data;
}

void Sha1Ours(benchmark::State& state, qv::Sha1::Engine engine) {
  const auto& in = Input();
  for (auto _ : state) {
    // A fresh hasher per pass keeps one pass's state out of the next; its construction is timed
    // too.
    qv::Sha1 h(engine);
    h.Update(in.data(), in.size());
    auto d = h.Final();
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void OpenSsl(benchmark::State& state, const EVP_MD* md) {
  const auto& in = Input();
  // One context serves all passes, so its allocation stays outside the timing; EVP_DigestInit_ex
  // restarts it for each digest.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  for (auto _ : state) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, in.data(), in.size());
    EVP_DigestFinal_ex(ctx, out, &len);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void Md5Ours(benchmark::State& state) {
  const auto& in = Input();
  for (auto _ : state) {
    qv::Md5 h;
    h.Update(in.data(), in.size());
    auto d = h.Final();
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

}  // namespace

int main(int argc, char** argv) {
  // Builds the buffer now; otherwise the first benchmark to run would pay for generating it.
  Input();
  const int reps = 5;
  benchmark::RegisterBenchmark("sha1_ours", Sha1Ours, qv::Sha1::Engine::kAuto)
      ->Unit(benchmark::kMillisecond)
      ->Repetitions(reps)
      ->ReportAggregatesOnly(true);
  // Same function as sha1_ours with the engine forced, so the portable code is measured even where
  // kAuto may choose another.
  benchmark::RegisterBenchmark("sha1_ours_portable", Sha1Ours, qv::Sha1::Engine::kPortable)
      ->Unit(benchmark::kMillisecond)
      ->Repetitions(reps)
      ->ReportAggregatesOnly(true);
  benchmark::RegisterBenchmark("sha1_openssl", OpenSsl, EVP_sha1())
      ->Unit(benchmark::kMillisecond)
      ->Repetitions(reps)
      ->ReportAggregatesOnly(true);
  benchmark::RegisterBenchmark("md5_ours", Md5Ours)
      ->Unit(benchmark::kMillisecond)
      ->Repetitions(reps)
      ->ReportAggregatesOnly(true);
  benchmark::RegisterBenchmark("md5_openssl", OpenSsl, EVP_md5())
      ->Unit(benchmark::kMillisecond)
      ->Repetitions(reps)
      ->ReportAggregatesOnly(true);

  benchmark::Initialize(&argc, argv);
  qv::test::MedianCollector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();

  std::printf("SHA extensions in use: %s\n", qv::Sha1::HasShaNi() ? "yes" : "no");
  // The last two arguments repeat names registered above, so a renamed benchmark must be renamed
  // here too.
  qv::test::PrintRatio(collector, "sha1_portable_vs_openssl", "sha1_ours_portable", "sha1_openssl");
  qv::test::PrintRatio(collector, "sha1_vs_openssl", "sha1_ours", "sha1_openssl");
  qv::test::PrintRatio(collector, "md5_vs_openssl", "md5_ours", "md5_openssl");
  return 0;
}
