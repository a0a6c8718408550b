// Shared bits of the benchmark programs: per-sample timing and percentiles, so a
// figure can be printed beside its reference measured in the same run.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace tolvan::bench {

using Clock = std::chrono::steady_clock;

inline double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The p-th percentile (0..100) of the samples, nearest rank.
inline double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  std::size_t rank = static_cast<std::size_t>(p / 100.0 * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(rank, samples.size() - 1)];
}

inline void printComparison(const std::string& what, const std::vector<double>& ours, const std::vector<double>& raw,
                            double targetMicros) {
  const double p50 = percentile(ours, 50), p95 = percentile(ours, 95);
  const double r50 = percentile(raw, 50), r95 = percentile(raw, 95);
  std::printf("%-40s p50 %9.2f us  p95 %9.2f us | raw SQLite p50 %9.2f us  p95 %9.2f us | added p50 %8.2f us",
              what.c_str(), p50, p95, r50, r95, p50 - r50);
  if (targetMicros > 0) std::printf("  (target <= %.1f us)", targetMicros);
  std::printf("\n");
}

}  // namespace tolvan::bench
