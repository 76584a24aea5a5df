#pragma once
// The session log file and the ring that carries queued lines to its writer thread.
// State: the one global `log_file`; the ring's mutex guards its slots and the flags named in
// Log_File; the handle is written by the writer thread and, for sync lines, under
// `sync_mutex`; log_file_open/log_file_close are main-thread only.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "engine/log/log.h"
#include "engine/thread_safe_ring.h"

// One queued line. The line is a heap copy owned by the entry until the writer frees it.
struct Log_Entry {
  Log_String line;
  u32 destination_flags = 0;
  bool to_standard_error = false;
  u64 canary = 0;
};

enum class Log_Enqueue_Result : u8 { ENQUEUED = 0, FULL = 1, CLOSED = 2 };

struct Log_File {
  FILE* handle = nullptr;
  std::atomic<bool> initialized{false};
  std::string prefix;
  std::thread worker;
  Thread_Safe_Ring<Log_Entry, LOG_RING_CAPACITY> queue;
  // Guarded by queue.mutex:
  u64 dropped_pending = 0;
  bool accepting = false;
  bool worker_stop = false;
  bool skip_terminal = false;
  bool worker_held = false;  // tests stall the writer with log_worker_hold_for_testing
  std::condition_variable wake;
  // Sync lines write the file from any thread; this keeps them off a handle being closed.
  std::mutex sync_mutex;

  ~Log_File();
};
extern Log_File log_file;

Log_Enqueue_Result log_ring_try_enqueue(Log_File& file, const Log_Entry& entry);
void log_ring_fallback_write(std::string_view line, u32 destination_flags, bool to_standard_error);
void log_worker_proc();
void log_worker_report_drops(u64 dropped, bool skip_terminal);

Log_String log_copy_line(Log_String line);
void log_free_line(Log_String line);
// Report (without stopping) a line or entry that breaks the rules of a log string.
void log_assert_line_valid(Log_String line, std::string_view label);
void log_assert_entry_valid(const Log_Entry& entry, std::string_view label);
// Hands a report to the assertion report once: the report itself logs, so a fault on that
// path is not reported again.
void log_report_invalid_string(std::string_view report);

// Test hooks: while held, the writer takes nothing from the ring (lines pile up and overflow
// deterministically); releasing wakes it. The count is read under the ring's mutex.
void log_worker_hold_for_testing(bool hold);
s64 log_ring_count_for_testing();
