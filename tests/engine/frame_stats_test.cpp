// Frame statistics: the frames per second and the 1 % low over the ring of frame times.
#include "engine/frame_stats.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

constexpr f64 AT_60_HZ = 1.0 / 60.0;

std::vector<f64> repeated(f64 value, s64 times, std::vector<f64> tail = {}) {
  std::vector<f64> samples(static_cast<size_t>(times), value);
  samples.insert(samples.end(), tail.begin(), tail.end());
  return samples;
}

TEST(FrameStats, SnapshotFromStoredSamples) {
  const struct {
    const char* name;
    std::vector<f64> samples;
    f32 fps, low_fps;
  } cases[] = {
      {"no samples", {}, 0, 0},
      {"one sample", {AT_60_HZ}, 0, 0},
      // The 9 slowest of 900: one stall of 0.1 s and eight frames at 60 Hz.
      {"899 frames at 60 Hz and one 100 ms stall", repeated(AT_60_HZ, 899, {0.1}), 59.67f, 38.57f},
      {"two samples: the low is the slower one", {0.01, 0.02}, 66.67f, 50.0f},
      {"frame times that are not positive are not stored", {0.0, -0.5, 0.02, 0.0, 0.02}, 50.0f, 50.0f},
  };
  for (const auto& c : cases) {
    auto stats = std::make_unique<Frame_Stats>();
    for (f64 s : c.samples) frame_stats_add(*stats, s);
    Frame_Stats_Snapshot snapshot = frame_stats_snapshot(*stats);
    EXPECT_NEAR(snapshot.fps, c.fps, 0.01) << c.name;
    EXPECT_NEAR(snapshot.low_fps, c.low_fps, 0.01) << c.name;
  }
}

// A full ring drops the oldest sample from the running sum as it overwrites it.
TEST(FrameStats, FullRingKeepsTheLatest900) {
  auto stats = std::make_unique<Frame_Stats>();
  for (s64 i = 0; i < 900; i++) frame_stats_add(*stats, 0.01);
  for (s64 i = 0; i < 899; i++) frame_stats_add(*stats, 0.02);
  frame_stats_add(*stats, 0.05);
  EXPECT_EQ(stats->count, 900);
  EXPECT_EQ(stats->next, 0);  // 1800 writes: twice round
  EXPECT_NEAR(stats->total, 899 * 0.02 + 0.05, 1e-9);
  Frame_Stats_Snapshot snapshot = frame_stats_snapshot(*stats);
  EXPECT_NEAR(snapshot.fps, 900 / (899 * 0.02 + 0.05), 0.01);
  EXPECT_NEAR(snapshot.low_fps, 9 / (0.05 + 8 * 0.02), 0.01);
  // The next one overwrites the first 0.02 with 0.5.
  frame_stats_add(*stats, 0.5);
  EXPECT_EQ(stats->next, 1);
  EXPECT_NEAR(stats->total, 898 * 0.02 + 0.05 + 0.5, 1e-9);
}

}  // namespace
