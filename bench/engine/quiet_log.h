#pragma once
// Sends the log nowhere for the life of the object: a benchmark whose work logs would otherwise
// time the terminal.
#include "engine/log/log.h"

namespace bench_log {
inline void discard_log_line(std::string_view, u32, bool) {}
inline void discard_sync_line(std::string_view, bool) {}
}  // namespace bench_log

struct Quiet_Log {
  Log_Async_Sink saved_async = log_async_sink;
  Log_Sync_Sink saved_sync = log_sync_sink;
  Quiet_Log() {
    log_async_sink = bench_log::discard_log_line;
    log_sync_sink = bench_log::discard_sync_line;
  }
  ~Quiet_Log() {
    log_async_sink = saved_async;
    log_sync_sink = saved_sync;
  }
  Quiet_Log(const Quiet_Log&) = delete;
  Quiet_Log& operator=(const Quiet_Log&) = delete;
};
