// Histograms over fixed bounds: where a sample counts, and the quantile read from the totals.
#include "engine/histogram.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace histogram_test {
namespace {

// Three bounds make four buckets; the fourth is open and takes everything above 4.0.
constexpr std::array<f64, 3> BOUNDS = {1.0, 2.0, 4.0};

TEST(Histogram, ASampleCountsInTheFirstBucketAtOrAboveIt) {
  const struct {
    f64 value;
    size_t bucket;
  } rows[] = {{0.0, 0}, {-1.0, 0}, {1.0, 0}, {1.0000001, 1}, {2.0, 1}, {3.9, 2}, {4.0, 2}, {4.1, 3}, {1e9, 3}};
  for (const auto& row : rows) {
    Histogram h = make_histogram(BOUNDS);
    histogram_observe(h, row.value);
    std::vector<u64> expected(4, 0);
    expected[row.bucket] = 1;
    EXPECT_EQ(h.counts, expected) << row.value;
    EXPECT_EQ(h.count, 1u);
    // Exact comparison works because the sum holds a single sample.
    EXPECT_EQ(h.sum, row.value);
  }
}

TEST(Histogram, CumulativeTotalsEndWithTheCount) {
  Histogram h = make_histogram(BOUNDS);
  for (f64 v : {0.5, 1.5, 1.7, 3.0, 9.0, 9.0}) histogram_observe(h, v);
  // The buckets hold 1, 2, 1 and 2 samples, and each total adds those below it: 1, 3, 4, 6.
  EXPECT_EQ(histogram_cumulative(h), (std::vector<u64>{1, 3, 4, 6}));
  EXPECT_DOUBLE_EQ(h.sum, 24.7);
}

// The rank is q times the last total, placed linearly within its bucket. For q = 0.99 of 100 the
// rank is 99; 90 samples lie below, so it is 9/10 of the way from 2.0 to 4.0, which is 3.8. Totals
// must number one more than the bounds, otherwise the result is 0.
TEST(Histogram, QuantilesInterpolateInsideTheirBucket) {
  const struct {
    const char* name;
    std::vector<u64> cumulative;
    f64 q;
    f64 expected;
  } rows[] = {
      {"first_bucket_starts_at_zero", {10, 10, 10, 10}, 0.5, 0.5},
      {"whole_first_bucket", {10, 10, 10, 10}, 1.0, 1.0},
      {"middle_of_the_second", {0, 10, 10, 10}, 0.5, 1.5},
      {"rank_on_a_bucket_edge", {5, 10, 10, 10}, 0.5, 1.0},
      {"p99_of_a_hundred_near_the_top", {0, 90, 100, 100}, 0.99, 2.0 + 2.0 * 9.0 / 10.0},
      {"empty_buckets_below_are_skipped", {0, 0, 4, 4}, 0.25, 2.5},
      {"rank_in_the_open_bucket_gives_the_last_bound", {0, 0, 50, 100}, 0.99, 4.0},
      {"no_samples", {0, 0, 0, 0}, 0.99, 0.0},
      {"wrong_length", {1, 2, 3}, 0.5, 0.0},
  };
  for (const auto& row : rows) EXPECT_DOUBLE_EQ(histogram_quantile(BOUNDS, row.cumulative, row.q), row.expected) << row.name;
}

}  // namespace
}  // namespace histogram_test
