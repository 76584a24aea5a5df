// The logger's filter, format and routing, and its string checks, seen through the sink slots.
#include "engine/log/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/assert.h"
#include "support/log_capture.h"

namespace {

using Sink = Captured_Log_Line::Sink;
constexpr u32 TERMINAL_AND_FILE = LOG_TO_TERMINAL | LOG_TO_FILE;

// One call to a sink as the capture should record it. The text includes the prefix, the tag and
// the final newline.
struct Expected_Line {
  std::string text;
  Sink sink;
  u32 destinations;
  bool to_standard_error;
};

// One call to project_logger at a given level. common_flags carry severity and verbosity, while
// user_flags mix section bits with destination bits and LOG_SYNC. Expected lines stand in the
// order in which the sinks are called.
struct Route_Case {
  const char* name;
  Project_Log_Level level;
  u32 common_flags;
  u32 user_flags;
  std::string message;
  std::vector<Expected_Line> expected;  // empty: the line is dropped
};

TEST(ProjectLogger, FiltersFormatsAndRoutesEachLine) {
  using namespace Log_Flags;
  namespace S = Log_Subsystem;
  // The cases pin down how the rules combine. Warnings and errors pass both the section and the
  // verbosity filter, and of two severities the error wins. Without destination bits a line goes
  // to terminal and file, or to the file alone with TO_FILE_ONLY. A line for terminal and console
  // makes two sink calls: the async one sees only the terminal bit, the console one sees both.
  // LOG_SYNC replaces the async call and is recorded with destinations 0.
  const Route_Case cases[] = {
      {"info line of a section goes to terminal and file", NORMAL, 0, S::NETWORK, "GNS: 1",
       {{"[Info] [Network] GNS: 1\n", Sink::ASYNC, TERMINAL_AND_FILE, false}}},
      {"message ending in newline gets no second one", NORMAL, 0, S::DATABASE, "done\n",
       {{"[Info] [Database] done\n", Sink::ASYNC, TERMINAL_AND_FILE, false}}},
      {"empty message produces nothing, not even a prefix", VERY_VERBOSE, ERROR, S::NETWORK, "", {}},
      {"line without sections always passes and has no tag", NORMAL, 0, S::NONE, "plain",
       {{"[Info] plain\n", Sink::ASYNC, TERMINAL_AND_FILE, false}}},
      {"disabled section alone drops an info line", VERY_VERBOSE, 0, S::TASKS, "step", {}},
      {"one enabled section is enough; first tag wins", NORMAL, 0, S::NETWORK | S::TASKS, "mixed",
       {{"[Info] [Network] mixed\n", Sink::ASYNC, TERMINAL_AND_FILE, false}}},
      {"warning in a disabled section is written to standard output", NORMAL, WARNING, S::TASKS, "stuck",
       {{"[Warning] [Tasks] stuck\n", Sink::ASYNC, TERMINAL_AND_FILE, false}}},
      {"verbose-only error at normal level is written to standard error", NORMAL, ERROR | VERBOSE_ONLY, S::ITEMS, "lost",
       {{"[Error] [Items] lost\n", Sink::ASYNC, TERMINAL_AND_FILE, true}}},
      {"error with warning bit is an error", NORMAL, ERROR | WARNING, S::NONE, "both",
       {{"[Error] both\n", Sink::ASYNC, TERMINAL_AND_FILE, true}}},
      {"verbose-only dropped at normal", NORMAL, VERBOSE_ONLY, S::PERF, "v", {}},
      {"verbose-only written at verbose", VERBOSE, VERBOSE_ONLY, S::PERF, "v",
       {{"[Info] [Perf] v\n", Sink::ASYNC, TERMINAL_AND_FILE, false}}},
      {"verbose-only written at very verbose", VERY_VERBOSE, VERBOSE_ONLY, S::PERF, "v",
       {{"[Info] [Perf] v\n", Sink::ASYNC, TERMINAL_AND_FILE, false}}},
      {"very-verbose-only dropped at verbose", VERBOSE, VERY_VERBOSE_ONLY, S::PERF, "vv", {}},
      {"very-verbose-only written at very verbose", VERY_VERBOSE, VERY_VERBOSE_ONLY, S::PERF, "vv",
       {{"[Info] [Perf] vv\n", Sink::ASYNC, TERMINAL_AND_FILE, false}}},
      {"audio has no tag", NORMAL, 0, S::AUDIO, "beep", {{"[Info] beep\n", Sink::ASYNC, TERMINAL_AND_FILE, false}}},
      {"pathfinding is tagged before test", NORMAL, 0, S::PATHFINDING | S::TEST, "p",
       {{"[Info] [Pathfinding] p\n", Sink::ASYNC, TERMINAL_AND_FILE, false}}},
      {"to-file-only without destinations goes to the file alone", NORMAL, TO_FILE_ONLY, S::PERF, "f",
       {{"[Info] [Perf] f\n", Sink::ASYNC, LOG_TO_FILE, false}}},
      {"explicit destinations override to-file-only", NORMAL, TO_FILE_ONLY, S::UI | LOG_TO_TERMINAL, "t",
       {{"[Info] [UI] t\n", Sink::ASYNC, LOG_TO_TERMINAL, false}}},
      {"console-only line reaches only the console", NORMAL, 0, S::UI | LOG_TO_CONSOLE, "c",
       {{"[Info] [UI] c\n", Sink::CONSOLE, LOG_TO_CONSOLE, false}}},
      {"terminal and console: async sink gets the terminal bit only", NORMAL, 0, S::UI | LOG_TO_TERMINAL | LOG_TO_CONSOLE,
       "tc",
       {{"[Info] [UI] tc\n", Sink::ASYNC, LOG_TO_TERMINAL, false},
        {"[Info] [UI] tc\n", Sink::CONSOLE, LOG_TO_TERMINAL | LOG_TO_CONSOLE, false}}},
      {"sync line bypasses the async sink whatever its destinations", NORMAL, ERROR, S::NONE | LOG_SYNC | LOG_TO_FILE,
       "now", {{"[Error] now\n", Sink::SYNC, 0, true}}},
      {"sync line still honours the filter", NORMAL, VERBOSE_ONLY, S::NONE | LOG_SYNC, "quiet", {}},
  };
  for (const Route_Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case sets the level and starts with no lines, so the counts of one
    // case do not leak into the next.
    Captured_Log log(c.level);
    project_logger(c.message, c.common_flags, c.user_flags);
    std::vector<Captured_Log_Line> got = log.lines();
    // Must be fatal: the loop below indexes both vectors by the size of got and would run past the
    // end of a shorter expected list.
    ASSERT_EQ(got.size(), c.expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].text, c.expected[i].text);
      EXPECT_EQ(got[i].sink, c.expected[i].sink);
      EXPECT_EQ(got[i].destination_flags, c.expected[i].destinations);
      EXPECT_EQ(got[i].to_standard_error, c.expected[i].to_standard_error);
    }
  }
}

TEST(ProjectLogger, EverySectionPrintsItsTag) {
  namespace S = Log_Subsystem;
  const struct {
    u32 section;
    const char* tag;
  } cases[] = {
      {S::FONT, "[Font] "},         {S::RENDERER, "[Renderer] "}, {S::SHADER, "[Shader] "},
      {S::NETWORK, "[Network] "},   {S::UI, "[UI] "},             {S::CONTENT, "[Content] "},
      {S::DATABASE, "[Database] "}, {S::TASKS, "[Tasks] "},       {S::PERF, "[Perf] "},
      {S::ITEMS, "[Items] "},       {S::BUILD, "[Build] "},       {S::TEST, "[Test] "},
      {S::PATHFINDING, "[Pathfinding] "}, {S::AUDIO, ""},         {S::ECONOMY, "[Economy] "},
      {S::LOGGING, "[Logging] "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    // Formats directly, without filter or sinks, so sections that are disabled by default can be
    // checked too. Flags 0 mean an info line: the FONT case gives "[Info] [Font] m\n", and AUDIO
    // with its empty tag gives "[Info] m\n".
    EXPECT_EQ(log_format_line("m", 0, c.section), std::string("[Info] ") + c.tag + "m\n");
  }
}

TEST(ProjectLogger, SwitchingSectionsAndLevelsNeverHidesWarningsOrErrors) {
  Captured_Log log(NORMAL);
  // Disables every section, so the info line below is dropped by the section filter alone.
  project_logger_data.enabled_user_flags = 0;
  log_info(Log_Subsystem::NETWORK, "hidden");
  log_warning(Log_Subsystem::NETWORK, "warned %", 1);
  // Two reasons to drop this line meet here, a disabled section and a very-verbose flag at normal
  // level, and the error bit overrides both.
  log_message(Log_Flags::ERROR | Log_Flags::VERY_VERBOSE_ONLY, Log_Subsystem::NETWORK, "failed %", 2);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"[Warning] [Network] warned 1\n", "[Error] [Network] failed 2\n"}));
}

TEST(ProjectLogger, InstallAndLevelNames) {
  Captured_Log log;
  // Installing resets the enabled sections to the default set and chooses the level, very verbose
  // for true and normal for false. It also applies that level to the calling thread.
  install_project_logger(true);
  EXPECT_EQ(project_logger_data.enabled_user_flags, LOG_SUBSYSTEM_DEFAULT);
  EXPECT_EQ(current_thread_log_level(), VERY_VERBOSE);
  install_project_logger(false);
  EXPECT_EQ(current_thread_log_level(), NORMAL);
  apply_project_log_level_to_context(7);  // out of range: the thread keeps its level
  EXPECT_EQ(current_thread_log_level(), NORMAL);
  project_logger_set_level(VERBOSE);
  EXPECT_EQ(project_logger_data.level, VERBOSE);
  // Here false does not bring the thread back to NORMAL: it ends up with VERBOSE, the level set in
  // project_logger_data just before.
  install_project_logger_context(false);
  EXPECT_EQ(current_thread_log_level(), VERBOSE);

  // Level 7 lies outside the known levels and falls back to the name "normal".
  const struct {
    u8 level;
    const char* name;
  } names[] = {{0, "normal"}, {1, "verbose"}, {2, "very-verbose"}, {7, "normal"}};
  // The cast makes a failure print the level as a number; a u8 would be streamed as a character.
  for (const auto& n : names) EXPECT_EQ(project_log_level_name(n.level), n.name) << int(n.level);
}

TEST(LogStrings, ValidateDetectAndClamp) {
  // One byte longer than the limit, so the same buffer serves both the case at the limit and the
  // case just over it. The table stores only pointers and counts, so the buffer has to outlive it.
  static const std::string long_text(LOG_MAX_LINE_BYTES + 1, 'x');
  // Without a terminating zero the array is exactly three bytes, and the only NUL is the one in
  // the middle.
  static const char with_nul[] = {'a', 0, 'b'};
  const struct {
    const char* name;
    Log_String s;
    bool valid;
    bool contains_nul;
    // Clamping repairs only the length: a negative count or missing data becomes 0 and an overlong
    // text is cut to the limit. An embedded NUL makes a string invalid but does not shorten it, so
    // that case keeps its 3 bytes.
    s64 clamped_count;
  } cases[] = {
      {"empty", {nullptr, 0}, true, false, 0},
      {"short text", {"abc", 3}, true, false, 3},
      {"exactly the limit", {long_text.data(), LOG_MAX_LINE_BYTES}, true, false, LOG_MAX_LINE_BYTES},
      {"one byte over the limit", {long_text.data(), LOG_MAX_LINE_BYTES + 1}, false, false, LOG_MAX_LINE_BYTES},
      {"negative count", {"abc", -1}, false, false, 0},
      {"count without data", {nullptr, 5}, false, false, 0},
      {"embedded NUL", {with_nul, 3}, false, true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(log_validate_string(c.s), c.valid);
    EXPECT_EQ(log_string_contains_nul(c.s), c.contains_nul);
    Log_String clamped = log_clamp_string_for_release(c.s);
    EXPECT_EQ(clamped.count, c.clamped_count);
    // The clamped string must point into the caller's bytes rather than to a copy. For an empty
    // result the pointer is left open, so it is not compared.
    if (c.clamped_count > 0) {
      EXPECT_EQ(clamped.data, c.s.data);
    }
  }
}

// Kept at namespace scope because the hook receives only the message and the fatal flag, with no
// way to pass in a container.
std::vector<std::string> assert_reports;
// Stores a copy, since the view is not known to stay valid after the hook returns. An invalid log
// string must be a non-fatal report, which is checked on each call.
bool collect_assert(std::string_view message, bool fatal) {
  EXPECT_FALSE(fatal);
  assert_reports.emplace_back(message);
  return true;
}

// Installs a hook for one scope. The old hook is read in the initialiser, before the body replaces
// it, and the destructor puts it back even when a fatal assertion leaves the test early.
struct Assert_Hook_Scope {
  Assert_Hook_Scope(Assert_Hook hook) : saved(get_assert_hook()) {
    assert_reports.clear();
    set_assert_hook(hook);
  }
  ~Assert_Hook_Scope() { set_assert_hook(saved); }
  Assert_Hook saved;
};

// A string shorter than the prefix compares unequal and does not throw, because the start position
// 0 is always valid.
bool starts_with(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

TEST(LogStrings, OverlongMessageIsReportedAndCutBeforeFormatting) {
  Captured_Log log;
  Assert_Hook_Scope hook(collect_assert);
  std::string message(70000, 'm');
  project_logger(message, 0, Log_Subsystem::NONE);

  // The message and the finished line are checked separately, so one overlong message gives two
  // reports. The data address differs between runs, which is why only the text before and after it
  // is compared.
  ASSERT_EQ(assert_reports.size(), 2u);
  EXPECT_TRUE(starts_with(assert_reports[0], "Invalid log message label=logger message count=70000 data=0x"))
      << assert_reports[0];
  EXPECT_TRUE(assert_reports[0].ends_with(" embedded_nul=false")) << assert_reports[0];
  // "[Info] " + 65536 bytes + "\n"
  EXPECT_TRUE(starts_with(assert_reports[1], "Invalid log line label=logger line count=65544 data=0x"))
      << assert_reports[1];
  std::vector<Captured_Log_Line> lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The line of 65544 bytes is cut again to 65536. The 8 bytes lost are the newline and the last 7
  // letters, so the output has 65529 letters and no newline.
  EXPECT_EQ(static_cast<s64>(lines[0].text.size()), LOG_MAX_LINE_BYTES);
  EXPECT_TRUE(starts_with(lines[0].text, "[Info] mmm"));
}

TEST(LogStrings, EmbeddedNulIsReportedThroughTheAssertionReportAndLoggingContinues) {
  Captured_Log log;
  // The explicit length is needed: a view built from the literal alone would end at the NUL and
  // hold just "a".
  project_logger(std::string_view("a\0b", 3), 0, Log_Subsystem::NONE);
  std::vector<Captured_Log_Line> lines = log.lines();
  // Two reports and the original line. The reports are logged as sync errors and arrive first; the
  // line itself then follows through the async sink with its NUL intact. Its count of 11 is 7 for
  // "[Info] ", 3 for the message and 1 for the newline.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].sink, Sink::SYNC);
  EXPECT_TRUE(lines[0].to_standard_error);
  EXPECT_TRUE(starts_with(lines[0].text, "[Error] Assertion failed: Invalid log message label=logger message count=3 data=0x"))
      << lines[0].text;
  EXPECT_TRUE(lines[0].text.ends_with(" embedded_nul=true\n")) << lines[0].text;
  EXPECT_TRUE(starts_with(lines[1].text, "[Error] Assertion failed: Invalid log line label=logger line count=11 data=0x"))
      << lines[1].text;
  EXPECT_EQ(lines[2].text, std::string("[Info] a\0b\n", 11));
  EXPECT_EQ(lines[2].sink, Sink::ASYNC);
}

int nested_reports = 0;
// Logs another invalid string from inside the report. If that string were reported as well, the
// hook would call itself without end.
bool log_another_bad_line(std::string_view, bool) {
  ++nested_reports;
  project_logger(std::string_view("x\0y", 3), 0, Log_Subsystem::NONE);
  return true;
}

TEST(LogStrings, ABadLineLoggedWhileReportingIsNotReportedAgain) {
  Captured_Log log;
  Assert_Hook_Scope hook(log_another_bad_line);
  nested_reports = 0;
  project_logger(std::string_view("a\0b", 3), 0, Log_Subsystem::NONE);
  EXPECT_EQ(nested_reports, 2);  // the message and the line of the outer call, nothing nested
  // Each of the two reports logs the nested line once, and the outer line still appears once. The
  // views are 10 bytes long, 7 of prefix and 3 of message, and leave out the newline.
  EXPECT_EQ(log.count_containing(std::string_view("[Info] x\0y", 10)), 2u);
  EXPECT_EQ(log.count_containing(std::string_view("[Info] a\0b", 10)), 1u);
}

TEST(RepeatedFailures, FirstThreeThenPowersOfTwo) {
  std::vector<u64> logged;
  // Counts start at 1. 3 is logged although it is not a power of two, 5 to 7 are skipped, and
  // after 32 the next would be 64, beyond the range tried here.
  for (u64 n = 1; n <= 40; ++n) {
    if (should_log_repeated_failure(n)) logged.push_back(n);
  }
  EXPECT_EQ(logged, (std::vector<u64>{1, 2, 3, 4, 8, 16, 32}));
}

}  // namespace
