/*
 * Swaps the logger's three sink pointers for functions that append to one file-wide vector, so a
 * test can read back what was logged. The constructor saves the logger's globals before it changes
 * them and the destructor puts them back, so the object has to live as long as the logging a test
 * wants to see. The sinks are plain functions with no object to point to, which is why the lines
 * sit in file-wide state and two captures cannot overlap. Readers work on a copy taken under the
 * mutex.
 */
#include "log_capture.h"

#include <cassert>
#include <mutex>

namespace {
std::mutex capture_mutex;
std::vector<Captured_Log_Line> captured;
bool capture_active = false;

void capture_async(std::string_view line, u32 destination_flags, bool to_standard_error) {
  std::lock_guard lock(capture_mutex);
  captured.push_back({std::string(line), Captured_Log_Line::ASYNC, destination_flags, to_standard_error});
}
void capture_sync(std::string_view line, bool to_standard_error) {
  std::lock_guard lock(capture_mutex);
  captured.push_back({std::string(line), Captured_Log_Line::SYNC, 0, to_standard_error});
}
void capture_console(std::string_view line, Log_Info, u32 destination_flags) {
  std::lock_guard lock(capture_mutex);
  captured.push_back({std::string(line), Captured_Log_Line::CONSOLE, destination_flags, false});
}
}  // namespace

Captured_Log::Captured_Log(Project_Log_Level level, bool with_console)
    : saved_data_(project_logger_data),
      saved_thread_level_(current_thread_log_level()),
      saved_async_(log_async_sink),
      saved_sync_(log_sync_sink),
      saved_console_(log_console_sink) {
  assert(!capture_active && "one Captured_Log at a time");
  capture_active = true;
  clear();
  // The level and the sinks follow the install, so nothing it sets can replace them.
  install_project_logger(false);
  project_logger_set_level(level);
  log_async_sink = capture_async;
  log_sync_sink = capture_sync;
  log_console_sink = with_console ? capture_console : nullptr;
}

Captured_Log::~Captured_Log() {
  log_async_sink = saved_async_;
  log_sync_sink = saved_sync_;
  log_console_sink = saved_console_;
  project_logger_data = saved_data_;
  apply_project_log_level_to_context(saved_thread_level_);
  clear();
  capture_active = false;
}

std::vector<Captured_Log_Line> Captured_Log::lines() const {
  std::lock_guard lock(capture_mutex);
  return captured;
}

std::vector<std::string> Captured_Log::texts() const {
  std::vector<std::string> out;
  for (const auto& line : lines()) out.push_back(line.text);
  return out;
}

size_t Captured_Log::count_containing(std::string_view needle) const {
  size_t n = 0;
  // Adds at most 1 per line, however often the needle occurs in it; an empty needle matches each
  // line.
  for (const auto& line : lines()) n += line.text.find(needle) != std::string::npos;
  return n;
}

void Captured_Log::clear() {
  std::lock_guard lock(capture_mutex);
  captured.clear();
}
