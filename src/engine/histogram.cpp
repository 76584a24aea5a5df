// Histograms over fixed bounds. State: none of its own.
#include "engine/histogram.h"

#include <algorithm>
#include <cmath>

// The bounds are held as a span, not copied, so the caller's array must outlive the histogram.
Histogram make_histogram(std::span<const f64> bounds) {
  Histogram h;
  h.bounds = bounds;
  h.counts.assign(bounds.size() + 1, 0);
  return h;
}

// lower_bound finds the first bound at or above the value. With bounds 1, 5, 10, a 5 lands in
// bucket 1 and a 12 in bucket 3, the open one.
void histogram_observe(Histogram& histogram, f64 value) {
  if (histogram.counts.size() != histogram.bounds.size() + 1) histogram.counts.assign(histogram.bounds.size() + 1, 0);
  auto at = std::lower_bound(histogram.bounds.begin(), histogram.bounds.end(), value);
  histogram.counts[size_t(at - histogram.bounds.begin())]++;
  histogram.sum += value;
  histogram.count++;
}

// Counts 2, 3, 0, 1 become 2, 5, 5, 6.
std::vector<u64> histogram_cumulative(const Histogram& histogram) {
  std::vector<u64> out(histogram.bounds.size() + 1, 0);
  u64 running = 0;
  for (size_t i = 0; i < out.size(); i++) {
    running += i < histogram.counts.size() ? histogram.counts[i] : 0;
    out[i] = running;
  }
  return out;
}

// With those totals and q 0.5 the rank is 3, in the bucket from 1 to 5: 1 + 4 * (3 - 2) / 3 =
// 2.33.
f64 histogram_quantile(std::span<const f64> bounds, std::span<const u64> cumulative, f64 q) {
  if (bounds.empty() || cumulative.size() != bounds.size() + 1 || cumulative.back() == 0) return 0;
  f64 rank = std::clamp(q, 0.0, 1.0) * f64(cumulative.back());
  for (size_t i = 0; i < bounds.size(); i++) {
    if (f64(cumulative[i]) < rank) continue;
    f64 below = i == 0 ? 0.0 : f64(cumulative[i - 1]);
    f64 lower = i == 0 ? 0.0 : bounds[i - 1];
    f64 in_bucket = f64(cumulative[i]) - below;
    // Reached when q is 0 and the first bucket is empty.
    if (in_bucket <= 0) return lower;
    return lower + (bounds[i] - lower) * (rank - below) / in_bucket;
  }
  return bounds.back();
}
