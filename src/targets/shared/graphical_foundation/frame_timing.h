#pragma once
// The client's timing figures: the frame statistics and their last snapshot, the four
// frame-time series the graph overlays draw, the overlay switches, the timing of the frame
// loop's phases into the metric registry, and the two developer panels (timing metrics and log
// sections).
// State: main thread only; the metric registry the performance panel reads has its own lock.
// The clock itself: perf_ticks and perf_tick_frequency (engine/timing.h).
#include <source_location>
#include <string_view>

#include "engine/base.h"
#include "engine/frame_stats.h"
#include "engine/math.h"
#include "engine/metrics.h"
#include "engine/time_series.h"
#include "engine/timing.h"

// The frame times since start-up, added by frame_start.
extern Frame_Stats frame_stats;
// Taken every 100 frames; shown by the developer panels (and the fps in the window title).
extern Frame_Stats_Snapshot last_frame_stats_snapshot;

// The four frame-time series, in milliseconds, in the order the graphs draw them.
enum FRAME_TIME_SERIES : u8 {
  FRAME_TIME_SERIES_FRAME = 0,            // every frame, from frame_start
  FRAME_TIME_SERIES_UPDATE = 1,           // chunk-job collection plus update_presentation
  FRAME_TIME_SERIES_RENDER_COMMANDS = 2,  // build_render_commands
  FRAME_TIME_SERIES_FRAME_WAIT = 3,       // the renderer's wait for a free frame, submitted frames only
  FRAME_TIME_SERIES_COUNT = 4,
};
extern TimeSeries frame_time_series[FRAME_TIME_SERIES_COUNT];
extern const vec4 FRAME_TIME_SERIES_COLOURS[FRAME_TIME_SERIES_COUNT];

// While on, every timed sample is also written to the log file (the performance panel's box).
extern bool timed_log_enabled;
// The graph overlays drawn while playing (F3 and F9 toggle them).
extern bool frame_graph_overlay_enabled;
extern bool small_frame_graph_enabled;

// Ends one timed phase of the frame loop begun at `start_seconds` (seconds_since_init): adds the
// elapsed milliseconds to the metric of the call site, `procedure` and `label`, writes the
// per-sample line to the log file while timed_log_enabled, and returns the milliseconds.
f64 finish_timed_frame_phase(std::string_view procedure, std::string_view label, f64 start_seconds,
                             Metric_Location location = std::source_location::current());

// Drawn inside a developer window.
void debug_performance_panel();
void debug_logging_panel();
