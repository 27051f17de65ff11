// Charset detection of 10,000 short undeclared names (the test corpus: GBK, Big5,
// Shift_JIS, EUC-KR, windows-1251, -1252 and -1250, 2 to 12 characters): the detection the
// library runs (uchardet, then ICU when uchardet has no answer) against ICU's detector
// alone, in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix_text.h"
#include "support/name_corpus.h"
#include "text/text.h"

namespace {

constexpr size_t kNames = 10000;

// Names the strict UTF-8 check would settle are left out, so both sides examine every
// name with their detectors.
const std::vector<std::string>& Names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    const int lengths[] = {2, 3, 4, 5, 6, 8, 10, 12};
    const auto& scripts = qv::test::NameScripts();
    for (size_t round = 0; v.size() < kNames; ++round) {
      const qv::test::NameScript& script = scripts[round % scripts.size()];
      const int chars = lengths[(round / scripts.size()) % 8];
      for (const qv::test::CorpusName& n : qv::test::ShortNames(script, chars, 50)) {
        if (v.size() < kNames && qv::Utf8ToUtf16(n.bytes).empty()) v.push_back(n.bytes);
      }
    }
    return v;
  }();
  return names;
}

void* Detector() {
  static void* detector = [] {
    void* d = nullptr;
    return qv::platform::CreateDetector(&d) == 0 ? d : nullptr;
  }();
  return detector;
}

// The library's detection, or (withUchardet false) its ICU stage alone.
template <bool withUchardet>
void Detect(benchmark::State& state) {
  size_t sure = 0;
  for (auto _ : state) {
    sure = 0;
    for (const std::string& n : Names()) {
      uint32_t cp = 0;
      int32_t conf = 0;
      const int32_t length = static_cast<int32_t>(n.size());
      if constexpr (withUchardet) {
        qv::platform::DetectInputCodePage(Detector(), n.data(), length, cp, conf);
      } else {
        qv::platform::DetectWithIcu(Detector(), n.data(), length, cp, conf);
      }
      sure += qv::AcceptDetectedCodePage(cp, conf) != 0;
    }
    benchmark::DoNotOptimize(sure);
  }
  // How many names of the last pass were answered with enough confidence.
  state.counters["sure"] = static_cast<double>(sure);
}

// Without colours, so that no escape sequence comes before the ratio line.
class Medians : public benchmark::ConsoleReporter {
 public:
  Medians() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        times[r.run_name.function_name] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  if (Detector() == nullptr) {
    std::printf("ratio detect_vs_icu: n/a (no detector)\n");
    return 1;
  }
  std::printf("%zu names\n", Names().size());
  benchmark::RegisterBenchmark("detect_uchardet_then_icu", Detect<true>)
      ->Unit(benchmark::kMillisecond)
      ->Repetitions(5)
      ->ReportAggregatesOnly(true);
  benchmark::RegisterBenchmark("detect_icu_alone", Detect<false>)
      ->Unit(benchmark::kMillisecond)
      ->Repetitions(5)
      ->ReportAggregatesOnly(true);
  benchmark::Initialize(&argc, argv);
  Medians reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto ours = reporter.times.find("detect_uchardet_then_icu");
  const auto icu = reporter.times.find("detect_icu_alone");
  if (ours == reporter.times.end() || icu == reporter.times.end() || icu->second <= 0) {
    std::printf("ratio detect_vs_icu: n/a (benchmark filtered out or failed)\n");
    return 0;
  }
  std::printf("ratio detect_vs_icu: %.3f\n", ours->second / icu->second);
  return 0;
}
