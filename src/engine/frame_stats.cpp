// Frame statistics (see frame_stats.h).
#include "engine/frame_stats.h"

#include <algorithm>
#include <functional>

void frame_stats_add(Frame_Stats& stats, f64 seconds) {
  // Written as a negation so that NaN is rejected along with zero and negative times.
  if (!(seconds > 0)) return;
  if (stats.count == FRAME_STATS_SAMPLE_COUNT) {
    // In a full ring, next points at the oldest sample; it leaves the running total before being
    // overwritten.
    stats.total -= stats.samples[stats.next];
  } else {
    stats.count++;
  }
  stats.samples[stats.next] = seconds;
  stats.total += seconds;
  stats.next = (stats.next + 1) % FRAME_STATS_SAMPLE_COUNT;
}

Frame_Stats_Snapshot frame_stats_snapshot(const Frame_Stats& stats) {
  Frame_Stats_Snapshot snapshot;
  if (stats.count < 2 || stats.total <= 0) return snapshot;
  snapshot.fps = static_cast<f32>(static_cast<f64>(stats.count) / stats.total);

  f64 positive[FRAME_STATS_SAMPLE_COUNT];
  s64 n = 0;
  for (s64 i = 0; i < stats.count; i++) {
    if (stats.samples[i] > 0) positive[n++] = stats.samples[i];
  }
  if (n < 2) return snapshot;
  std::sort(positive, positive + n, std::greater<f64>());
  // The slowest hundredth of the frames, rounded up: 250 samples give 349 / 100 = 3, and 100 give
  // 1.
  s64 k = std::max<s64>(1, (n + 99) / 100);
  f64 sum = 0;
  for (s64 i = 0; i < k; i++) sum += positive[i];
  f64 average = sum / static_cast<f64>(k);
  snapshot.low_fps = average > 0 ? static_cast<f32>(1.0 / average) : 0.0f;
  return snapshot;
}

f64 frame_stats_recent_fps(const Frame_Stats& stats, f64 window_seconds) {
  f64 sum = 0;
  s64 frames = 0;
  for (s64 back = 1; back <= stats.count; back++) {
    const f64 sample = stats.samples[(stats.next - back + FRAME_STATS_SAMPLE_COUNT) % FRAME_STATS_SAMPLE_COUNT];
    // The newest frame counts even if it alone exceeds the window. With a 1 s window and 0.4 s
    // frames, two fit and a third would make 1.2, so the result is 2 / 0.8 = 2.5.
    if (frames > 0 && sum + sample > window_seconds) break;
    sum += sample;
    frames++;
  }
  return sum > 0 ? static_cast<f64>(frames) / sum : 0.0;
}
