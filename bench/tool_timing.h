// Timing the qvreimport tool as its users run it: shell quoting of paths and the medians
// of alternating runs of two sides.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace qv::test {

// p in single quotes for the shell.
inline std::string Quote(const std::filesystem::path& p) {
  std::string q = "'";
  for (char c : p.string()) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The medians of 3 runs of each side (run(false), run(true)), in alternating order, which
// spreads any drift of the machine over both sides. False when a run failed (a negative
// time).
template <typename F>
bool AlternatingMedians(F run, double& first, double& second) {
  std::vector<double> a, b;
  for (int rep = 0; rep < 3; ++rep) {
    for (bool side : {rep % 2 == 1, rep % 2 == 0}) {
      const double ms = run(side);
      if (ms < 0) return false;
      (side ? b : a).push_back(ms);
    }
  }
  first = Median(a);
  second = Median(b);
  return true;
}

}  // namespace qv::test
