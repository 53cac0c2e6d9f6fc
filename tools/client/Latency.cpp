/*
 * Condenses request times into minimum, median, p99, maximum and mean: Summarise sorts its own
 * copy first, because NearestRank picks by position, and FormatSummary prints the result.
 */
#include "Latency.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

namespace zri_client {

double NearestRank(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const double rank = std::ceil(p / 100.0 * static_cast<double>(sorted.size()));
  // Ranks count from 1 and indexes from 0. For 200 samples p99 has rank 198, index 197; for 3
  // samples the median has rank ceil(1.5) = 2, index 1.
  const size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
  return sorted[std::min(index, sorted.size() - 1)];
}

LatencySummary Summarise(std::vector<double> samples) {
  LatencySummary summary;
  if (samples.empty()) return summary;
  std::sort(samples.begin(), samples.end());
  summary.nSamples = samples.size();
  summary.dMin = samples.front();
  summary.dMax = samples.back();
  summary.dMedian = NearestRank(samples, 50);
  summary.dP99 = NearestRank(samples, 99);
  summary.dMean = std::accumulate(samples.begin(), samples.end(), 0.0) / static_cast<double>(samples.size());
  return summary;
}

std::string FormatSummary(const LatencySummary& s) {
  char text[200];
  std::snprintf(text, sizeof(text), "min %.3f ms, median %.3f ms, p99 %.3f ms, max %.3f ms, mean %.3f ms",
                s.dMin, s.dMedian, s.dP99, s.dMax, s.dMean);
  return text;
}

}  // namespace zri_client
