// Latency summary of a request loop.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zri_client {

struct LatencySummary {
  size_t nSamples = 0;
  double dMin = 0, dMedian = 0, dP99 = 0, dMax = 0, dMean = 0;  // milliseconds
};

// Nearest-rank percentile (0 < p <= 100) of samples already sorted ascending;
// 0 for no samples.
double NearestRank(const std::vector<double>& sorted, double p);

// Sorts a copy of the samples and summarises them.
LatencySummary Summarise(std::vector<double> samples);

// "min 0.21 ms, median 0.35 ms, p99 1.20 ms, max 2.00 ms, mean 0.40 ms"
std::string FormatSummary(const LatencySummary& summary);

}  // namespace zri_client
