// Time series (see time_series.h).
#include "engine/time_series_graph/time_series.h"

// Writes at head, which wraps from 255 to 0, so a full ring overwrites its oldest sample.
void push_sample(TimeSeries& series, f32 value) {
  series.samples[series.head] = value;
  series.head = (series.head + 1) % TIME_SERIES_SAMPLE_COUNT;
  if (series.count < TIME_SERIES_SAMPLE_COUNT) series.count++;
  if (value > series.max) series.max = value;
}
