// Time series: the ring of the last 256 samples and the largest sample ever pushed.
#include "engine/time_series_graph/time_series.h"

#include <gtest/gtest.h>

namespace {

TEST(TimeSeries, RingWrapsAndTheMaximumNeverDecreases) {
  TimeSeries series;
  push_sample(series, 4.0f);
  EXPECT_EQ(series.head, 1);
  EXPECT_EQ(series.count, 1);
  EXPECT_EQ(series.samples[0], 4.0f);
  EXPECT_EQ(series.max, 4.0f);

  // 300 samples in all: the ring holds the latest 256, the oldest at the write index.
  for (s64 i = 2; i <= 300; i++) push_sample(series, static_cast<f32>(i));
  EXPECT_EQ(series.count, 256);
  EXPECT_EQ(series.head, 300 % 256);
  EXPECT_EQ(series.samples[(series.head + 255) % 256], 300.0f);  // newest
  EXPECT_EQ(series.samples[series.head], 45.0f);                 // oldest kept
  EXPECT_EQ(series.max, 300.0f);

  // Once the 300 has been overwritten, the maximum still remembers it.
  for (s64 i = 0; i < 256; i++) push_sample(series, 1.0f);
  EXPECT_EQ(series.count, 256);
  EXPECT_EQ(series.max, 300.0f);
  for (f32 sample : series.samples) EXPECT_EQ(sample, 1.0f);
}

TEST(TimeSeries, SmallerOrNegativeSamplesLeaveTheMaximum) {
  TimeSeries series;
  push_sample(series, -3.0f);
  EXPECT_EQ(series.max, 0.0f);  // starts at 0
  push_sample(series, 2.5f);
  push_sample(series, 1.0f);
  EXPECT_EQ(series.max, 2.5f);
  EXPECT_EQ(series.count, 3);
}

}  // namespace
