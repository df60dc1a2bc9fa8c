#pragma once
#include <algorithm>
#include <vector>

namespace velk_bench {

// The middle of the samples; the mean of the two middle ones for an even count.
inline double median(std::vector<double> v) {
  std::ranges::sort(v);
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace velk_bench
