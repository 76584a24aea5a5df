// State: project_logger_data and the sink slots are process-wide and written by the main thread
// during start-up; each thread's level is thread_local.
#include "engine/log/log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/assert.h"
#include "engine/log/log_file.h"

// Turns a message and two flag words into one prefixed line and routes it to the sinks. A call to
// project_logger checks the text, applies the level and section filter, formats, checks the
// finished line again, then picks destinations. The section mask is shared by all threads while
// the level compared is the calling thread's own, so set-up has a process-wide step and a
// per-thread one. Empty async and sync slots fall back to writing the terminal directly.
Project_Logger_Data project_logger_data;
Log_Async_Sink log_async_sink = nullptr;
Log_Sync_Sink log_sync_sink = nullptr;
Log_Console_Sink log_console_sink = nullptr;

namespace {
// Every new thread starts at NORMAL whatever the shared level is, until it calls one of the
// setters below.
thread_local Project_Log_Level thread_log_level = NORMAL;
thread_local bool reporting_invalid_string = false;

void write_terminal(std::string_view line, bool to_standard_error) {
  FILE* f = to_standard_error ? stderr : stdout;
  // Written by length because a string_view need not end in a NUL.
  std::fwrite(line.data(), 1, line.size(), f);
}
}  // namespace

std::string_view build_type_name(BUILD_TYPE type) {
  switch (type) {
    case DEBUG: return "DEBUG";
    case DEVELOPMENT: return "DEVELOPMENT";
    case RELEASE: return "RELEASE";
  }
  return "DEVELOPMENT";
}

// Run this before other threads call install_project_logger_context, which copies the level stored
// here. The default mask 0xEF7F leaves out TASKS (0x80) and PATHFINDING (0x1000).
void install_project_logger(bool debug) {
  project_logger_data.enabled_user_flags = LOG_SUBSYSTEM_DEFAULT;
  project_logger_data.level = debug ? VERY_VERBOSE : NORMAL;
  thread_log_level = project_logger_data.level;
}

void install_project_logger_context(bool debug) { thread_log_level = debug ? VERY_VERBOSE : project_logger_data.level; }

// Changes the shared level and the caller's own; threads already running keep the level they have.
void project_logger_set_level(Project_Log_Level level) {
  project_logger_data.level = level;
  thread_log_level = level;
}

void apply_project_log_level_to_context(u8 level) {
  // A byte above 2 names no level, so the thread keeps its current one.
  if (level > VERY_VERBOSE) return;
  thread_log_level = static_cast<Project_Log_Level>(level);
}

Project_Log_Level current_thread_log_level() { return thread_log_level; }

Log_Level_Choice parse_log_level(std::string_view text) {
  if (text == "normal") return {NORMAL, false, true};
  if (text == "verbose") return {VERBOSE, false, true};
  if (text == "very-verbose") return {VERY_VERBOSE, false, true};
  return {NORMAL, false, false};
}

Log_Level_Choice log_level_from_environment(Project_Log_Level default_level) {
  // The temporary string supplies the terminating NUL getenv needs and lives until the call
  // returns.
  const char* value = std::getenv(std::string(LOG_LEVEL_ENV).c_str());
  if (!value) return {default_level, false, true};
  Log_Level_Choice choice = parse_log_level(value);
  choice.from_environment = true;
  return choice;
}

std::string_view project_log_level_name(u8 level) {
  switch (level) {
    case VERBOSE: return "verbose";
    case VERY_VERBOSE: return "very-verbose";
    default: return "normal";
  }
}

std::string log_format_line(std::string_view message, u32 common_flags, u32 user_flags) {
  std::string_view prefix = (common_flags & Log_Flags::ERROR)     ? "[Error] "
                            : (common_flags & Log_Flags::WARNING) ? "[Warning] "
                                                                  : "[Info] ";
  // First section bit in this order; PATHFINDING is tested before TEST, AUDIO has no tag.
  static constexpr struct {
    u32 bit;
    std::string_view tag;
  } tags[] = {
      {Log_Subsystem::FONT, "[Font] "},         {Log_Subsystem::RENDERER, "[Renderer] "},
      {Log_Subsystem::SHADER, "[Shader] "},     {Log_Subsystem::NETWORK, "[Network] "},
      {Log_Subsystem::UI, "[UI] "},             {Log_Subsystem::CONTENT, "[Content] "},
      {Log_Subsystem::DATABASE, "[Database] "}, {Log_Subsystem::TASKS, "[Tasks] "},
      {Log_Subsystem::PERF, "[Perf] "},         {Log_Subsystem::ITEMS, "[Items] "},
      {Log_Subsystem::BUILD, "[Build] "},       {Log_Subsystem::PATHFINDING, "[Pathfinding] "},
      {Log_Subsystem::TEST, "[Test] "},         {Log_Subsystem::ECONOMY, "[Economy] "},
      {Log_Subsystem::LOGGING, "[Logging] "},
  };
  std::string_view tag;
  for (const auto& t : tags) {
    // One tag at most: flags 0x1800 hold both TEST and PATHFINDING and give "[Pathfinding] ",
    // since that entry comes first.
    if (user_flags & t.bit) {
      tag = t.tag;
      break;
    }
  }
  std::string line;
  line.reserve(prefix.size() + tag.size() + message.size() + 1);
  line.append(prefix).append(tag).append(message);
  // Ends the line with a newline without doubling one the caller already wrote.
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

bool log_string_contains_nul(Log_String s) {
  // The count test comes before the cast, which would turn a negative count into a huge length for
  // memchr.
  return s.data && s.count > 0 && std::memchr(s.data, 0, static_cast<size_t>(s.count)) != nullptr;
}

bool log_validate_string(Log_String s) {
  if (s.count == 0) return true;
  // Bounds are settled before the NUL scan, so a corrupt count never decides how far memory is
  // read.
  if (s.count < 0 || !s.data || s.count > LOG_MAX_LINE_BYTES) return false;
  return !log_string_contains_nul(s);
}

// Only the length is repaired; embedded NUL bytes stay in the result.
Log_String log_clamp_string_for_release(Log_String s) {
  if (s.count == 0) return s;
  if (s.count < 0 || !s.data) return {};
  if (s.count > LOG_MAX_LINE_BYTES) s.count = LOG_MAX_LINE_BYTES;
  return s;
}

void log_report_invalid_string(std::string_view report) {
  // The assertion report logs a line itself; a fault in that path must not report again.
  if (reporting_invalid_string) return;
  reporting_invalid_string = true;
  assert_report(report, /*fatal=*/false);
  reporting_invalid_string = false;
}

bool log_level_keeps(u32 common_flags, u32 user_flags) {
  // Errors and warnings pass even when their section is switched off.
  if (common_flags & (Log_Flags::ERROR | Log_Flags::WARNING)) return true;
  if (common_flags & Log_Flags::VERY_VERBOSE_ONLY) {
    if (thread_log_level != VERY_VERBOSE) return false;
  } else if (common_flags & Log_Flags::VERBOSE_ONLY) {
    if (thread_log_level == NORMAL) return false;
  }
  const u32 sections = user_flags & LOG_SUBSYSTEM_MASK;
  // A line without section bits passes, and one enabled section is enough: under the default mask
  // 0x80 is dropped, but 0x81 passes through FONT.
  return !sections || (sections & project_logger_data.enabled_user_flags);
}

void project_logger(std::string_view message_view, u32 common_flags, u32 user_flags) {
  Log_String message = log_string(message_view);
  if (message.count == 0) return;
  // This check precedes the filter, so a bad message is reported even at a level that would drop
  // it. The report is non-fatal, and the clamped text carries on.
  if (!log_validate_string(message)) {
    log_report_invalid_string(tprint("Invalid log message label=% count=% data=% embedded_nul=%", "logger message",
                                     message.count, static_cast<const void*>(message.data),
                                     log_string_contains_nul(message)));
  }
  message = log_clamp_string_for_release(message);
  if (message.count == 0) return;
  if (!log_level_keeps(common_flags, user_flags)) return;
  std::string formatted = log_format_line(message.view(), common_flags, user_flags);
  Log_String line = log_string(formatted);
  // The prefix and newline can push a valid message over the limit: 65536 bytes plus "[Info] " and
  // a newline make 65544, which is reported and cut.
  if (!log_validate_string(line)) {
    log_report_invalid_string(tprint("Invalid log line label=% count=% data=% embedded_nul=%", "logger line", line.count,
                                     static_cast<const void*>(line.data), log_string_contains_nul(line)));
  }
  // The view points into the local formatted string, so a sink that keeps the line after returning
  // must copy it.
  std::string_view text = log_clamp_string_for_release(line).view();

  u32 destinations = user_flags & LOG_DESTINATION_MASK;
  // The console is not among the defaults; a line reaches it only when the caller sets
  // LOG_TO_CONSOLE. Setting that bit alone also skips terminal and file, unless LOG_SYNC is set.
  if (!destinations) destinations = (common_flags & Log_Flags::TO_FILE_ONLY) ? LOG_TO_FILE : (LOG_TO_TERMINAL | LOG_TO_FILE);
  bool to_standard_error = common_flags & Log_Flags::ERROR;
  // LOG_SYNC takes the sync path whatever the destination bits say, and the async sink is not
  // called.
  if (user_flags & LOG_SYNC) {
    if (log_sync_sink) log_sync_sink(text, to_standard_error);
    else write_terminal(text, to_standard_error);
  } else if (destinations & (LOG_TO_TERMINAL | LOG_TO_FILE)) {
    if (log_async_sink) log_async_sink(text, destinations & (LOG_TO_TERMINAL | LOG_TO_FILE), to_standard_error);
    else if (destinations & LOG_TO_TERMINAL) write_terminal(text, to_standard_error);
  }
  if (log_console_sink && (destinations & LOG_TO_CONSOLE)) log_console_sink(text, Log_Info{common_flags, user_flags}, destinations);
}
