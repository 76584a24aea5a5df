#pragma once
// Frame statistics: the last 900 frame times in a ring with their running sum, and the frames
// per second and 1 % low frames per second they give.
// State: owned by whoever holds the record; no locks.
#include "engine/base.h"

constexpr s64 FRAME_STATS_SAMPLE_COUNT = 900;

struct Frame_Stats {
  f64 samples[FRAME_STATS_SAMPLE_COUNT] = {};  // seconds
  s64 next = 0;                                 // index of the next write
  s64 count = 0;                                // at most FRAME_STATS_SAMPLE_COUNT
  f64 total = 0;                                // the sum of the stored samples
};

struct Frame_Stats_Snapshot {
  f32 fps = 0;
  f32 low_fps = 0;  // the inverse of the mean of the slowest 1 % of the samples
};

// Adds one frame time in seconds; a sample that is not positive is ignored.
void frame_stats_add(Frame_Stats& stats, f64 seconds);
// (0, 0) with fewer than two samples or no positive total.
Frame_Stats_Snapshot frame_stats_snapshot(const Frame_Stats& stats);
// The frames per second over the newest samples that fit in `window_seconds`, always at least
// the newest one (a frame longer than the window is its own average); 0 with no samples.
f64 frame_stats_recent_fps(const Frame_Stats& stats, f64 window_seconds);
