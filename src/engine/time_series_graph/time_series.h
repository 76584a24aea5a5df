#pragma once
// A time series: the last 256 samples of one measured quantity in a ring, with the largest
// sample ever pushed; the frame-time graphs draw them.
// State: owned by whoever holds the record; no locks.
#include <string>

#include "engine/base.h"

constexpr s64 TIME_SERIES_SAMPLE_COUNT = 256;

struct TimeSeries {
  f32 samples[TIME_SERIES_SAMPLE_COUNT] = {};
  s64 head = 0;   // index at which the next sample is written
  s64 count = 0;  // valid samples, at most TIME_SERIES_SAMPLE_COUNT
  std::string name;  // printed beside the graph; may be empty
  f32 max = 0;       // never decreases
};

void push_sample(TimeSeries& series, f32 value);
