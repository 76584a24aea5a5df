#pragma once
// The process-wide logger. Any thread may log; producers never wait for I/O or for room.
// The filter reads the calling thread's level and the shared section mask without a lock;
// the ring has its own mutex; log_file_open/log_file_close are main-thread only.
#include <string>
#include <string_view>

#include "engine/base.h"
#include "engine/format.h"

// Common flag word of a log call.
namespace Log_Flags {
constexpr u32 ERROR = 0x1;
constexpr u32 WARNING = 0x2;
constexpr u32 CONTENT = 0x4;
constexpr u32 TO_FILE_ONLY = 0x8;
constexpr u32 VERBOSE_ONLY = 0x10;
constexpr u32 VERY_VERBOSE_ONLY = 0x20;
constexpr u32 TOPIC_ONLY = 0x40;
}  // namespace Log_Flags

// Sections: bits 0..15 of the user flag word.
namespace Log_Subsystem {
constexpr u32 NONE = 0x0;
constexpr u32 FONT = 0x1;
constexpr u32 RENDERER = 0x2;
constexpr u32 SHADER = 0x4;
constexpr u32 NETWORK = 0x8;
constexpr u32 UI = 0x10;
constexpr u32 CONTENT = 0x20;
constexpr u32 DATABASE = 0x40;
constexpr u32 TASKS = 0x80;
constexpr u32 PERF = 0x100;
constexpr u32 ITEMS = 0x200;
constexpr u32 BUILD = 0x400;
constexpr u32 TEST = 0x800;
constexpr u32 PATHFINDING = 0x1000;
constexpr u32 AUDIO = 0x2000;
constexpr u32 ECONOMY = 0x4000;
constexpr u32 LOGGING = 0x8000;  // the logger's own troubles (its folder, its files)
}  // namespace Log_Subsystem

constexpr u32 LOG_SUBSYSTEM_MASK = 0xFFFF;
constexpr u32 LOG_SUBSYSTEM_NOISY_DEFAULT_OFF = Log_Subsystem::TASKS | Log_Subsystem::PATHFINDING;
constexpr u32 LOG_SUBSYSTEM_DEFAULT = 0xEF7F;
constexpr u32 LOG_DESTINATION_MASK = 0x70000000;
constexpr u32 LOG_TO_TERMINAL = 0x10000000;
constexpr u32 LOG_TO_FILE = 0x20000000;
constexpr u32 LOG_TO_CONSOLE = 0x40000000;
constexpr u32 LOG_SYNC = 0x08000000;
constexpr s64 LOG_MAX_LINE_BYTES = 65536;
constexpr s64 LOG_RING_CAPACITY = 4096;
constexpr u64 LOG_ENTRY_CANARY = 0x514C4F47;

enum Project_Log_Level : u8 { NORMAL = 0, VERBOSE = 1, VERY_VERBOSE = 2 };
// The per-thread level a line is tested against; same values.
using Log_Level = Project_Log_Level;

struct Project_Logger_Data {
  u32 enabled_user_flags = 0;
  Project_Log_Level level = NORMAL;
};
extern Project_Logger_Data project_logger_data;

// Version and build identity shared by the banners and the version line.
struct Version {
  u8 major, minor, patch;
};
enum BUILD_TYPE : u8 { DEBUG = 0, DEVELOPMENT = 1, RELEASE = 2 };
constexpr Version VERSION = {0, 1, 14};
constexpr std::string_view BUILD_REVISION = "439";
constexpr BUILD_TYPE PROJECT_BUILD_TYPE = DEVELOPMENT;
constexpr std::string_view PROJECT_NAME = "Torvane";
std::string_view build_type_name(BUILD_TYPE type);

void install_project_logger(bool debug);
void install_project_logger_context(bool debug);
void project_logger_set_level(Project_Log_Level level);
void apply_project_log_level_to_context(u8 level);
Project_Log_Level current_thread_log_level();
std::string_view project_log_level_name(u8 level);

// The level an operator picks for a program: QUORLS_LOG_LEVEL, one of "normal", "verbose" and
// "very-verbose" exactly; unset, the program's own default. Any other value is not ok (level
// normal), and the program decides what that means.
inline constexpr std::string_view LOG_LEVEL_ENV = "QUORLS_LOG_LEVEL";
struct Log_Level_Choice {
  Project_Log_Level level = NORMAL;
  bool from_environment = false;
  bool ok = false;
};
Log_Level_Choice parse_log_level(std::string_view text);
Log_Level_Choice log_level_from_environment(Project_Log_Level default_level);

// A counted byte string as the logger checks it. The count is signed so that a corrupt one is
// caught instead of being read as a huge length.
struct Log_String {
  const char* data = nullptr;
  s64 count = 0;
  std::string_view view() const { return count > 0 && data ? std::string_view(data, static_cast<size_t>(count)) : std::string_view(); }
};
inline Log_String log_string(std::string_view s) { return {s.data(), static_cast<s64>(s.size())}; }

// String checks. Valid: empty (count 0), or a positive count with data, at most
// LOG_MAX_LINE_BYTES bytes and no NUL byte.
bool log_validate_string(Log_String s);
bool log_string_contains_nul(Log_String s);
// The string made safe to pass on: empty for a negative count or missing data, cut to
// LOG_MAX_LINE_BYTES when longer.
Log_String log_clamp_string_for_release(Log_String s);

// The procedure behind every log call.
void project_logger(std::string_view message, u32 common_flags, u32 user_flags);
// Whether this thread's level and the enabled sections let a line with these flags through; a
// caller that logs on every tick asks first and skips formatting a line nobody keeps.
bool log_level_keeps(u32 common_flags, u32 user_flags);
std::string log_format_line(std::string_view message, u32 common_flags, u32 user_flags);

// The flag words of one log call as the logger hands them to the console sink.
struct Log_Info {
  u32 common_flags = 0;  // Log_Flags
  u32 user_flags = 0;    // section bits (low 16) and destination bits
};

// Sink slots. The async and sync slots are filled by log_file_open when empty; the console slot
// only by the client. Tests may install their own.
using Log_Async_Sink = void (*)(std::string_view line, u32 destination_flags, bool to_standard_error);
using Log_Sync_Sink = void (*)(std::string_view line, bool to_standard_error);
using Log_Console_Sink = void (*)(std::string_view line, Log_Info info, u32 destination_flags);
extern Log_Async_Sink log_async_sink;
extern Log_Sync_Sink log_sync_sink;
extern Log_Console_Sink log_console_sink;

// Session file and ring.
bool log_file_open(std::string_view prefix);
void log_file_close(bool flush_terminal);
std::string log_file_session_filename(std::string_view directory, std::string_view prefix);
std::string log_date_string();
void log_ring_enqueue(std::string_view line, u32 destination_flags, bool to_standard_error);
void log_write_critical_line_sync(std::string_view line, bool to_standard_error);

// Convenience forms: the message is "%"-formatted with tprint.
template <typename... A>
void log_message(u32 common_flags, u32 user_flags, std::string_view fmt, const A&... args) {
  project_logger(tprint(fmt, args...), common_flags, user_flags);
}
template <typename... A>
void log_info(u32 user_flags, std::string_view fmt, const A&... args) {
  log_message(0, user_flags, fmt, args...);
}
template <typename... A>
void log_verbose(u32 user_flags, std::string_view fmt, const A&... args) {
  log_message(Log_Flags::VERBOSE_ONLY, user_flags, fmt, args...);
}
template <typename... A>
void log_very_verbose(u32 user_flags, std::string_view fmt, const A&... args) {
  log_message(Log_Flags::VERY_VERBOSE_ONLY, user_flags, fmt, args...);
}
template <typename... A>
void log_warning(u32 user_flags, std::string_view fmt, const A&... args) {
  log_message(Log_Flags::WARNING, user_flags, fmt, args...);
}
template <typename... A>
void log_error(u32 user_flags, std::string_view fmt, const A&... args) {
  log_message(Log_Flags::ERROR, user_flags, fmt, args...);
}

// Failures that repeat are logged for the first three occurrences and then only when the count
// is a power of two.
inline bool should_log_repeated_failure(u64 count) {
  return count <= 3 || (count & (count - 1)) == 0;
}
