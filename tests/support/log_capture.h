#pragma once
// Captured log: while alive, every line the logger passes to its sinks is collected here
// instead of reaching the terminal or a file. Installs the async, sync and console sink slots,
// the default section mask and a chosen level; restores all of them when destroyed.
// One capture at a time; lines may arrive from any thread (collected under a mutex).
#include <string>
#include <string_view>
#include <vector>

#include "engine/base.h"
#include "engine/log/log.h"

struct Captured_Log_Line {
  enum Sink : u8 { ASYNC, SYNC, CONSOLE };
  std::string text;  // the formatted line, newline included
  Sink sink = ASYNC;
  u32 destination_flags = 0;  // async and console lines
  bool to_standard_error = false;
};

class Captured_Log {
 public:
  explicit Captured_Log(Project_Log_Level level = NORMAL, bool with_console = true);
  ~Captured_Log();
  Captured_Log(const Captured_Log&) = delete;
  Captured_Log& operator=(const Captured_Log&) = delete;

  std::vector<Captured_Log_Line> lines() const;
  // The texts alone, in arrival order.
  std::vector<std::string> texts() const;
  // Lines whose text contains `needle`.
  size_t count_containing(std::string_view needle) const;
  void clear();

 private:
  Project_Logger_Data saved_data_;
  Project_Log_Level saved_thread_level_;
  Log_Async_Sink saved_async_;
  Log_Sync_Sink saved_sync_;
  Log_Console_Sink saved_console_;
};
