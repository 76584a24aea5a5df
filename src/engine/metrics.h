#pragma once
// Timing metrics: per call site, the sum, maximum and count of millisecond samples since the
// last report; reported to the log every 60 frames (or when forced) and reset.
// State: one process-wide registry guarded by the spin lock `metric_registry_lock`; safe from
// any thread. The frame count and the log-every-sample switch are atomics.
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base.h"
#include "engine/timing.h"

constexpr u64 METRIC_REPORT_INTERVAL = 60;
constexpr size_t METRIC_REPORT_MAX_LINE_BYTES = 8192;

// A timed call site: its full source path and line.
struct Metric_Location {
  std::string_view file;
  u32 line = 0;
  constexpr Metric_Location(std::string_view file_path, u32 line_number) : file(file_path), line(line_number) {}
  constexpr Metric_Location(const std::source_location& l) : file(l.file_name()), line(l.line()) {}
};

struct Metric_Accumulator {
  std::string label;  // "file:procedure:line" or "file:procedure:line:label", set once
  f64 sum = 0;
  f64 max = 0;
  s64 count = 0;
};

// One row of a report (temporary storage; the label points into the registry).
struct Metric_Sample {
  std::string_view label;
  f64 avg = 0;
  f64 max = 0;
  s64 count = 0;
};

// Identifies a site by its full path, line and explicit label (not its procedure name).
u32 metric_key(Metric_Location location, std::string_view explicit_label);

void metric_registry_acquire();
void metric_registry_release();
// The site's accumulator, created on first use; the caller holds the lock.
Metric_Accumulator& metric_accumulator_for(Metric_Location location, std::string_view procedure_name,
                                           std::string_view explicit_label);
// Adds one sample of `value_ms`. The returned accumulator stays valid for the whole run; only
// its label may be read without the lock.
Metric_Accumulator& metric_accumulate(Metric_Location location, std::string_view procedure_name, f64 value_ms,
                                      std::string_view explicit_label = {});
// Samples of one site gathered by a loop that times each of its passes, added at once after
// the loop as that many metric_accumulate calls would add them: one lock and one site lookup
// instead of one per pass.
struct Metric_Samples {
  f64 sum = 0;
  f64 max = 0;
  s64 count = 0;
  void add(f64 value_ms) {
    sum += value_ms;
    count += 1;
    if (value_ms > max) max = value_ms;
  }
};
// Nothing for an empty set (no site is registered).
void metric_accumulate_samples(Metric_Location location, std::string_view procedure_name, const Metric_Samples& samples,
                               std::string_view explicit_label = {});
// Every registered site's figures since the last report, in the report's order, without
// resetting them (the developer panel). The labels point into the registry.
std::vector<Metric_Sample> metric_registry_rows();
// Logs every site's avg/max/count as verbose PERF lines and resets them, when forced or at
// least METRIC_REPORT_INTERVAL frames after the last report. True when it reported.
bool report_all_metrics(bool force);

// The program's frame counter, as its frame loop last set it (before report_all_metrics).
void set_metric_frame_count(u64 frame);
u64 metric_frame_count();

// When set, every timed sample is also logged on its own, to the log file only.
void set_timed_log_all_samples(bool enabled);
bool timed_log_all_samples();

// Tests start from an empty registry. Accumulators handed out earlier become invalid.
void metric_registry_clear_for_testing();

// The `timed` scope: measures from its construction to the end of the enclosing block on the
// process clock and adds the sample to the site's metric.
struct Timed_Section {
  Timed_Section(Metric_Location location, std::string_view procedure_name, std::string_view explicit_label = {});
  ~Timed_Section();
  Timed_Section(const Timed_Section&) = delete;
  Timed_Section& operator=(const Timed_Section&) = delete;

  Metric_Location location;
  std::string_view procedure_name;
  std::string_view explicit_label;  // must outlive the section (a literal, usually)
  f64 start = 0;
};

#define QUORLS_TIMED_CONCAT_(a, b) a##b
#define QUORLS_TIMED_CONCAT(a, b) QUORLS_TIMED_CONCAT_(a, b)
// timed(); or timed("label"); times the rest of the enclosing block.
#define timed(...)                                                                                     \
  Timed_Section QUORLS_TIMED_CONCAT(timed_section_, __LINE__) {                                        \
    std::source_location::current(), __func__ __VA_OPT__(, ) __VA_ARGS__                              \
  }
