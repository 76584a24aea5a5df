// State: the registry, its accumulators and `metric_last_report_frame` are guarded by the spin
// lock `metric_registry_lock`; formatting and logging run after it is released.
#include "engine/metrics.h"

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "engine/hash_table.h"
#include "engine/log/log.h"
#include "engine/memory.h"

namespace {

// Keyed by the metric key; storage order is the report's order. Reached through a pointer
// that is never freed: accumulators live for the whole run, also during static destruction.
using Metric_Registry = Hash_Table<u32, Metric_Accumulator*>;

// The function-local static is built on the first call, so a metric recorded during another file's
// static initialization still finds a table. It names the heap allocator outright, so the table
// does not depend on the calling thread's current allocator.
Metric_Registry& registry() {
  static Metric_Registry* table = new Metric_Registry(heap_allocator());
  return *table;
}

std::atomic<u32> metric_registry_lock{0};
u64 metric_last_report_frame = 0;
std::atomic<u64> metric_frame_counter{0};
std::atomic<bool> timed_log_every_sample{false};

// Takes the running hash as input, so a second string can be folded into the hash of the first, as
// metric_key does with the label.
u32 hash_bytes(u32 h, std::string_view bytes) {
  for (char c : bytes) h = (h ^ static_cast<u8>(c)) * 435u;
  return h;
}

std::string_view file_name_of(std::string_view path) {
  size_t at = path.find_last_of('/');
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

// At most three decimals, trailing zeros removed: 0.125, 3.5, 2.
void append_short_ms(std::string& out, f64 value) {
  char text[64];
  int n = std::snprintf(text, sizeof text, "%.3f", value);
  // A result that does not fit in the buffer is dropped whole, so a huge value adds no digits
  // rather than a cut-off number.
  if (n <= 0 || n >= static_cast<int>(sizeof text)) return;
  std::string_view s(text, static_cast<size_t>(n));
  // Zeros are stripped only after a decimal point. "2.000" loses its zeros, then the point, and
  // becomes "2"; the point also stops the loop, so "100.000" ends as "100".
  if (s.find('.') != std::string_view::npos) {
    while (s.back() == '0') s.remove_suffix(1);
    if (s.back() == '.') s.remove_suffix(1);
  }
  out.append(s);
}

using Sample_Rows = std::vector<Metric_Sample, Temporary_Std_Allocator<Metric_Sample>>;

// Snapshot and reset under the lock, so producers wait only for this copy.
Sample_Rows take_samples() {
  // The rows live in the calling thread's temporary storage, so they must be used up before that
  // thread resets it. Their labels are views into the accumulators, not copies.
  Sample_Rows rows;
  metric_registry_acquire();
  // The count is read under the lock, so no site can be added between sizing the rows and filling
  // them.
  rows.reserve(static_cast<size_t>(registry().count()));
  for (auto& entry : registry()) {
    Metric_Accumulator* a = entry.value;
    // A site stays registered after its figures are reset, so its count can be 0 here; it then
    // reports an average of 0 instead of dividing by zero.
    rows.push_back({a->label, a->count ? a->sum / static_cast<f64>(a->count) : 0.0, a->max, a->count});
    a->sum = 0;
    a->max = 0;
    a->count = 0;
  }
  metric_registry_release();
  return rows;
}

void log_report_line(const std::string& line) { project_logger(line, Log_Flags::VERBOSE_ONLY, Log_Subsystem::PERF); }

}  // namespace

// The path hash is mixed with the line and the upper 32 bits of the product are kept; an explicit
// label is then hashed on top. Two timers on the same line therefore need different labels to be
// counted apart.
u32 metric_key(Metric_Location location, std::string_view explicit_label) {
  u32 h = hash_bytes(5381u, location.file);
  u64 mixed = (static_cast<u64>(h) ^ static_cast<u64>(location.line)) * 0x9E3779B97F4A7C15ull;
  h = static_cast<u32>(mixed >> 32);
  if (!explicit_label.empty()) h = hash_bytes(h, explicit_label);
  return h;
}

// Takes the spin lock. It is not recursive: a thread that already holds it and calls
// metric_accumulate, or anything else that acquires it, spins forever.
void metric_registry_acquire() {
  u32 spins = 0;
  for (;;) {
    // Set again on each try, because a failed exchange overwrites it with the value it found.
    u32 expected = 0;
    if (metric_registry_lock.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
      return;
    }
    // Wait on plain loads until the lock looks free, and give the processor up now and then: with
    // every unit worker timing its sections here, back-to-back exchanges starve the holder (a
    // busy world on eight workers under the race checker took minutes instead of seconds).
    while (metric_registry_lock.load(std::memory_order_relaxed) != 0) {
      if (++spins % 64 == 0) std::this_thread::yield();
    }
  }
}

// The release store pairs with the acquire in the exchange, so the next holder sees all the writes
// made under the lock.
void metric_registry_release() { metric_registry_lock.store(0, std::memory_order_release); }

Metric_Accumulator& metric_accumulator_for(Metric_Location location, std::string_view procedure_name,
                                           std::string_view explicit_label) {
  u32 key = metric_key(location, explicit_label);
  Table_Find_Or_Add<Metric_Accumulator*> slot = registry().find_or_add(key);
  // The label is formatted only when the site is new; later samples cost just the lookup.
  if (!slot.added) return **slot.value;
  auto* accumulator = new Metric_Accumulator();
  accumulator->label = explicit_label.empty()
                           ? tprint("%:%:%", file_name_of(location.file), procedure_name, location.line)
                           : tprint("%:%:%:%", file_name_of(location.file), procedure_name, location.line, explicit_label);
  *slot.value = accumulator;
  // The table stores a pointer, so this reference does not depend on where the table keeps its
  // entries.
  return *accumulator;
}

Metric_Accumulator& metric_accumulate(Metric_Location location, std::string_view procedure_name, f64 value_ms,
                                      std::string_view explicit_label) {
  metric_registry_acquire();
  Metric_Accumulator& a = metric_accumulator_for(location, procedure_name, explicit_label);
  a.sum += value_ms;
  a.count += 1;
  if (value_ms > a.max) a.max = value_ms;
  metric_registry_release();
  return a;
}

void metric_accumulate_samples(Metric_Location location, std::string_view procedure_name, const Metric_Samples& samples,
                               std::string_view explicit_label) {
  // Returns before the lookup, which would otherwise register a site that has no samples.
  if (samples.count == 0) return;
  metric_registry_acquire();
  Metric_Accumulator& a = metric_accumulator_for(location, procedure_name, explicit_label);
  a.sum += samples.sum;
  a.count += samples.count;
  if (samples.max > a.max) a.max = samples.max;
  metric_registry_release();
}

// Unlike take_samples, this returns a heap-backed vector, so the rows outlive a reset of temporary
// storage, and it leaves the figures as they are.
std::vector<Metric_Sample> metric_registry_rows() {
  std::vector<Metric_Sample> rows;
  metric_registry_acquire();
  rows.reserve(static_cast<size_t>(registry().count()));
  for (auto& entry : registry()) {
    const Metric_Accumulator* a = entry.value;
    rows.push_back({a->label, a->count ? a->sum / static_cast<f64>(a->count) : 0.0, a->max, a->count});
  }
  metric_registry_release();
  return rows;
}

// Decides under the lock, copies and resets the figures in take_samples, then formats and logs
// without the lock so that timed code is not held up by the log.
bool report_all_metrics(bool force) {
  u64 frame = metric_frame_count();
  metric_registry_acquire();
  // With the last report at frame 120, frame 179 gives 59 and is not due, while 180 gives 60 and
  // is. The subtraction is unsigned, so a frame count set back below the last report also counts
  // as due.
  bool due = (force || frame - metric_last_report_frame > METRIC_REPORT_INTERVAL - 1) && !registry().empty();
  // Written in the same locked section as the test, so two threads asking in the same frame cannot
  // both find an unforced report due.
  if (due) metric_last_report_frame = frame;
  metric_registry_release();
  if (!due) return false;

  Sample_Rows rows = take_samples();
  std::string line = "metrics avg/max:";
  line.reserve(METRIC_REPORT_MAX_LINE_BYTES + 64);
  std::string entry;
  bool line_has_entry = false;
  for (const Metric_Sample& row : rows) {
    entry.assign(" ");
    entry.append(row.label).append("=");
    append_short_ms(entry, row.avg);
    entry.append("/");
    append_short_ms(entry, row.max);
    tprint_append(entry, " (n=%)", row.count);
    // The line is flushed before the entry that would push it over the limit. The flag keeps a
    // bare heading from being logged, and an entry longer than the limit still goes out, on a line
    // of its own.
    if (line_has_entry && line.size() + entry.size() > METRIC_REPORT_MAX_LINE_BYTES) {
      log_report_line(line);
      line.assign("metrics avg/max (cont):");
      line_has_entry = false;
    }
    line.append(entry);
    line_has_entry = true;
  }
  // The loop logs only full lines, so the last one is still pending here.
  log_report_line(line);
  return true;
}

// Relaxed order is enough because the number stands alone: no other data is published through it.
void set_metric_frame_count(u64 frame) { metric_frame_counter.store(frame, std::memory_order_relaxed); }
u64 metric_frame_count() { return metric_frame_counter.load(std::memory_order_relaxed); }

void set_timed_log_all_samples(bool enabled) { timed_log_every_sample.store(enabled, std::memory_order_relaxed); }
bool timed_log_all_samples() { return timed_log_every_sample.load(std::memory_order_relaxed); }

void metric_registry_clear_for_testing() {
  metric_registry_acquire();
  // The table holds raw pointers, so the accumulators are deleted by hand while its entries can
  // still be walked.
  for (auto& entry : registry()) delete entry.value;
  registry().reset();
  metric_last_report_frame = 0;
  metric_registry_release();
}

Timed_Section::Timed_Section(Metric_Location site, std::string_view procedure, std::string_view label)
    : location(site), procedure_name(procedure), explicit_label(label), start(seconds_since_init()) {}

Timed_Section::~Timed_Section() {
  // The clock is read before the lock is taken, so waiting for the registry does not count towards
  // this sample. It does count towards a timed section that encloses this one.
  f64 sample = perf_ms(start, seconds_since_init());
  Metric_Accumulator& a = metric_accumulate(location, procedure_name, sample, explicit_label);
  if (timed_log_all_samples()) {
    log_message(Log_Flags::TO_FILE_ONLY, Log_Subsystem::PERF, "timed frame=% t=% %=% ms", metric_frame_count(), start,
                a.label, perf_format_ms(sample));
  }
}
