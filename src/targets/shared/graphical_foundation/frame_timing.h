#pragma once
// The client's timing figures: the frame statistics and their last snapshot, the four
// frame-time series the graph overlays draw, the overlay switches, the timing of the frame
// loop's phases into the metric registry, and the two developer panels (timing metrics and log
// sections).
// State: main thread only; the metric registry the performance panel reads has its own lock.
// The clock itself: perf_ticks and perf_tick_frequency (engine/timing.h).
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base.h"
#include "engine/frame_stats.h"
#include "engine/math.h"
#include "engine/metrics.h"
#include "engine/time_series_graph/time_series.h"
#include "engine/timing.h"


// The frame times since start-up (frame_timing_add_frame).
extern Frame_Stats frame_stats;
// Taken every 100 frames (frame_timing_take_snapshot); the developer panels show it.
extern Frame_Stats_Snapshot last_frame_stats_snapshot;

// The four frame-time series, in milliseconds, in the order the graphs draw them.
enum FRAME_SERIES : u8 {
  FRAME_SERIES_FRAME = 0,            // every frame, from frame_start
  FRAME_SERIES_UPDATE = 1,           // chunk-job collection plus update_presentation
  FRAME_SERIES_RENDER_COMMANDS = 2,  // build_render_commands
  FRAME_SERIES_FRAME_WAIT = 3,       // the renderer's wait for a free frame, submitted frames only
  FRAME_SERIES_COUNT = 4,
};
extern TimeSeries frame_time_series[FRAME_SERIES_COUNT];
extern const vec4 FRAME_SERIES_COLOURS[FRAME_SERIES_COUNT];

// While on, every timed sample is also written to the log file (the performance panel's box).
extern bool timed_log_enabled;
// The debug overlay switch (F3): the small frame-time graph at the top right, object ids, chunk
// debug data and the coordinate diagnostics. The large frame-time graph inset over most of the
// screen has its own switch (F9).
extern bool coordinate_overlay_enabled;
extern bool frame_graph_inset;

// One frame's time in seconds: into the statistics when positive, and as milliseconds into the
// frame series.
void frame_timing_add_frame(f64 seconds);
// The statistics' fps and 1 % low fps, kept for the panels.
Frame_Stats_Snapshot frame_timing_take_snapshot();
// The window title: the product name and the frames per second averaged over the last second,
// with one decimal ("Torvane | fps: 59.7"); a whole-number rate of a 100-frame window jumped too
// much to read and hardly moved at all when frames took seconds.
std::string frame_rate_title(const Frame_Stats& stats);
// Adds a sample to a frame-time series.
void frame_timing_push(FRAME_SERIES series, f32 milliseconds);
// The four series as the overlays that are switched on, after the UI.
void render_frame_time_overlays();
// One timed phase of the frame loop, begun at `start_seconds` (seconds_since_init) and lasting
// `elapsed_ms`: adds the sample to the metric of the call site, `procedure` and `label`, and while
// timed_log_enabled writes its line to the log file.
void frame_timing_record(std::string_view procedure, std::string_view label, f64 start_seconds, f64 elapsed_ms,
                         Metric_Location location = std::source_location::current());

// Drawn inside a developer window.
void debug_performance_panel();
void debug_logging_panel();
