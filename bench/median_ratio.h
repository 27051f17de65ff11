// The ratio lines of the benchmarks: a reporter that keeps the median time per iteration
// of each benchmark run with repetitions, and the "ratio NAME: X" line of two of them.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace qvbench {

class MedianCollector : public benchmark::ConsoleReporter {
 public:
  // Plain output: the table's colour codes, left open, would sit in front of the first
  // ratio line (a reporter of our own does not follow --benchmark_color).
  MedianCollector() : ConsoleReporter(OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        medians[r.run_name.function_name] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> medians;
};

// Ours over theirs; "n/a" when either did not run.
inline void PrintRatio(const MedianCollector& c, const char* name, const char* ours,
                       const char* theirs) {
  const auto a = c.medians.find(ours);
  const auto b = c.medians.find(theirs);
  if (a == c.medians.end() || b == c.medians.end() || b->second <= 0) {
    std::printf("ratio %s: n/a (benchmark filtered out or failed)\n", name);
    return;
  }
  std::printf("ratio %s: %.3f\n", name, a->second / b->second);
}

}  // namespace qvbench
