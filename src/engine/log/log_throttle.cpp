// State: see log_throttle.h.
#include "engine/log/log_throttle.h"

#include <algorithm>

// Finds the key by linear search, which the key limit keeps short. A first sighting is written at
// once.
Log_Throttle_Admission Log_Throttle::admit(std::string_view key, f64 now) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
  if (it == entries_.end()) {
    if (static_cast<s64>(entries_.size()) >= LOG_THROTTLE_MAX_KEYS) {
      auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                     [](const Entry& a, const Entry& b) { return a.written_at < b.written_at; });
      entries_.erase(oldest);
    }
    entries_.push_back({std::string(key), now, 0});
    return {true, 0};
  }
  // Suppressed calls leave written_at alone, so a steady stream still gets through once per
  // period. With period 1 and a write at 10.0, calls at 10.4 and 10.9 are counted and one at 11.0
  // is written carrying 2.
  if (now - it->written_at < period_) {
    it->suppressed++;
    return {false, 0};
  }
  Log_Throttle_Admission admission{true, it->suppressed};
  it->written_at = now;
  it->suppressed = 0;
  return admission;
}

std::vector<Log_Throttle_Pending> Log_Throttle::take_pending() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Log_Throttle_Pending> pending;
  // Entries stay in place with their written_at, so reporting does not restart a key's period.
  for (Entry& e : entries_) {
    if (e.suppressed == 0) continue;
    pending.push_back({e.key, e.suppressed});
    e.suppressed = 0;
  }
  return pending;
}

std::string log_throttle_suffix(u64 suppressed) {
  if (suppressed == 0) return {};
  return tprint(" (% repeats suppressed)", suppressed);
}

void log_throttle_flush(Log_Throttle& throttle, u32 common_flags, u32 user_flags) {
  // take_pending has released the mutex by now, so logging runs outside it.
  for (const Log_Throttle_Pending& p : throttle.take_pending()) {
    project_logger(tprint("Suppressed % repeats of: %", p.suppressed, p.key), common_flags, user_flags);
  }
}
