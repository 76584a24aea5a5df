#pragma once
// Repeated log lines held to one per key and period: a line that comes again within the period
// of its key's last written line is only counted; the key's next written line carries the count,
// and log_throttle_flush writes the counts still pending (say at a connection's close), so no
// repeat goes unreported. Keys are the callers' format texts, so lines that differ only in their
// values count as repeats. State: safe from any thread (each throttle has its own mutex).
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base.h"
#include "engine/log/log.h"
#include "engine/timing.h"

constexpr f64 LOG_THROTTLE_PERIOD_SECONDS = 1.0;
// Keys remembered per throttle; a new key past this many replaces the one written longest ago.
constexpr s64 LOG_THROTTLE_MAX_KEYS = 32;

struct Log_Throttle_Admission {
  bool write = false;
  u64 suppressed = 0;  // repeats left out since the key's last written line (when write)
};

struct Log_Throttle_Pending {
  std::string key;
  u64 suppressed = 0;
};

class Log_Throttle {
 public:
  explicit Log_Throttle(f64 period_seconds = LOG_THROTTLE_PERIOD_SECONDS) : period_(period_seconds) {}
  Log_Throttle(const Log_Throttle&) = delete;
  Log_Throttle& operator=(const Log_Throttle&) = delete;

  // `now` in seconds on any clock that only moves forward.
  Log_Throttle_Admission admit(std::string_view key, f64 now);
  // Every key's count of repeats not yet reported, and resets them; keys without any are left out.
  std::vector<Log_Throttle_Pending> take_pending();

 private:
  struct Entry {
    std::string key;
    f64 written_at = 0;
    u64 suppressed = 0;
  };
  f64 period_;
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

// " (N repeats suppressed)" for a count above 0, else empty.
std::string log_throttle_suffix(u64 suppressed);

template <typename... A>
void log_throttled(Log_Throttle& throttle, u32 common_flags, u32 user_flags, std::string_view fmt,
                   const A&... args) {
  Log_Throttle_Admission admission = throttle.admit(fmt, seconds_since_init());
  if (!admission.write) return;
  project_logger(tprint(fmt, args...) + log_throttle_suffix(admission.suppressed), common_flags, user_flags);
}
template <typename... A>
void log_error_throttled(Log_Throttle& throttle, u32 user_flags, std::string_view fmt, const A&... args) {
  log_throttled(throttle, Log_Flags::ERROR, user_flags, fmt, args...);
}

// One line per key with repeats not yet reported: "Suppressed N repeats of: <format text>".
void log_throttle_flush(Log_Throttle& throttle, u32 common_flags, u32 user_flags);
