#pragma once
// A histogram of samples over fixed upper bounds, as the metrics page exposes them: a sample
// counts in the first bucket whose bound is at or above it, or in the last, open bucket; the sum
// and count of all samples are kept beside. Quantiles are estimated from cumulative counts, so
// the same estimate serves a live histogram and one read back from a page.
// State: not synchronised; the owner's header says which thread uses it.
#include <span>
#include <vector>

#include "engine/base.h"

struct Histogram {
  std::span<const f64> bounds;  // ascending; the open bucket above the last is implicit
  std::vector<u64> counts;      // per bucket, not cumulative: bounds.size() + 1 entries
  f64 sum = 0;
  u64 count = 0;
};

Histogram make_histogram(std::span<const f64> bounds);
void histogram_observe(Histogram& histogram, f64 value);
// Running totals per bound, the open bucket last (its entry equals `count`).
std::vector<u64> histogram_cumulative(const Histogram& histogram);

// The q-quantile (0 < q <= 1) of samples whose cumulative counts per bound are given (one entry
// per bound, then the total): linear inside the bucket that holds the rank, the first bucket
// starting at 0. A rank in the open bucket gives the last bound; no samples give 0.
f64 histogram_quantile(std::span<const f64> bounds, std::span<const u64> cumulative, f64 q);
