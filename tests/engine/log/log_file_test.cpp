// The session log file, the ring and its writer thread, against real files in a temporary game
// root.
#include "engine/log/log_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/game_root_fixture.h"
#include "support/log_capture.h"

namespace {

namespace fs = std::filesystem;

// Returns one string per line without its newline, so expected texts in this file end without
// "\n". A file that cannot be opened gives an empty vector, which the tests notice through their
// checks on the line count.
std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each starts_with result adds 0 or 1 to the count. An empty prefix would match every line.
size_t count_prefixed(const std::vector<std::string>& lines, std::string_view prefix) {
  size_t n = 0;
  for (const auto& l : lines) n += l.starts_with(prefix);
  return n;
}

// Creates or truncates the file and writes a single newline. The parent directory must already
// exist, because a failed open is not reported here.
void touch(const std::string& path) { std::ofstream(path).put('\n'); }

// Builds the name the logger is expected to choose for today. %03d is a minimum width, not a
// limit: 7 becomes "007", while 1000 keeps its four digits.
std::string session_name(std::string_view prefix, int number) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%03d", number);
  return std::string(prefix) + "_" + log_date_string() + "_" + digits + ".log";
}

// A clean logger in a temporary game root; whatever a test opens is closed afterwards and the
// sink slots are put back.
class Log_File_Test : public ::testing::Test {
 protected:
  // The slots are saved before they are cleared, since TearDown needs the old values. Clearing
  // them means that a test starts without a sink left over from elsewhere.
  void SetUp() override {
    saved_async_ = log_async_sink;
    saved_sync_ = log_sync_sink;
    saved_console_ = log_console_sink;
    log_async_sink = nullptr;
    log_sync_sink = nullptr;
    log_console_sink = nullptr;
    install_project_logger(false);
  }
  // The close comes before the slots are restored, so that the saved values are the last ones
  // written. It also runs for tests that never opened a log or have already closed it, so closing
  // must tolerate both.
  void TearDown() override {
    log_file_close(false);
    log_async_sink = saved_async_;
    log_sync_sink = saved_sync_;
    log_console_sink = saved_console_;
  }
  std::string logs() const { return root_.path("logs"); }
  std::string session(int number) const { return logs() + "/" + session_name("server", number); }

  // Destroyed only after TearDown has run, so the log is closed while its temporary root still
  // exists.
  Temporary_Game_Root root_;
  Log_Async_Sink saved_async_;
  Log_Sync_Sink saved_sync_;
  Log_Console_Sink saved_console_;
};

TEST_F(Log_File_Test, SessionNumberIsTheFirstUnusedOne) {
  const struct {
    const char* name;
    // Session numbers created on disk before the logger is asked for a name. With {1, 3} the
    // answer must be 2, not 4, so the search looks for the lowest free number rather than counting
    // files or adding one to the highest.
    std::vector<int> existing;
    const char* other_file;  // a file of another prefix or day that must not count
    int expected;
  } cases[] = {
      {"no files: first session", {}, nullptr, 1},
      {"001 and 002 exist: third run", {1, 2}, nullptr, 3},
      {"a gap is reused", {1, 3}, nullptr, 2},
      {"other prefix does not count", {}, "quorls", 1},
      {"other day does not count", {}, "server_1999-01-01_001.log", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one game root, so the files of the previous case have to go or they would
    // occupy numbers in this one.
    fs::remove_all(logs());
    fs::create_directories(logs());
    for (int n : c.existing) touch(session(n));
    if (c.other_file) {
      // A value ending in ".log" is used as a complete file name. Anything else is a prefix and
      // becomes session 1 of today: "quorls" gives a name of the form quorls_<today>_001.log.
      std::string other = c.other_file;
      touch(logs() + "/" + (other.ends_with(".log") ? other : session_name(other, 1)));
    }
    EXPECT_EQ(log_file_session_filename(logs(), "server"), session(c.expected));
  }
}

TEST_F(Log_File_Test, SessionNumbersPastNineHundredNinetyNineHaveFourDigits) {
  // Fills 001 to 999 without a gap, so the first free number is 1000. The expected name is spelled
  // out below rather than built by session(), which makes the check independent of the helper's
  // padding.
  for (int n = 1; n <= 999; ++n) touch(session(n));
  EXPECT_EQ(log_file_session_filename(logs(), "server"), logs() + "/server_" + log_date_string() + "_1000.log");
}

TEST_F(Log_File_Test, WhenAllSessionNumbersAreTakenTheLogIsNotOpened) {
  // 9999 is the last number tried: with all of them present the search returns an empty name
  // instead of going on to 10000. Each descriptor is closed at once so that the loop does not run
  // out of them, and the assertion stops the test if a file could not be made, since a gap would
  // be a free number.
  for (int n = 1; n <= 9999; ++n) {
    int fd = ::open(session(n).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  EXPECT_EQ(log_file_session_filename(logs(), "server"), "");
  Captured_Log log;
  EXPECT_FALSE(log_file_open("server"));
  // Comparing the whole list also proves that the failed open logs one warning and nothing else.
  EXPECT_EQ(log.texts(), std::vector<std::string>{"[Warning] [Logging] Could not find an unused log filename for server.\n"});
}

TEST_F(Log_File_Test, LogsDirectoryIsCreatedOrItsFailureWarned) {
  {
    SCOPED_TRACE("missing logs directory is created");
    fs::remove_all(logs());
    EXPECT_TRUE(log_file_open("server"));
    EXPECT_TRUE(fs::exists(session(1)));
    // Needed before the next block: opening a log that is already open returns true, which would
    // hide the failure tested there.
    log_file_close(false);
  }
  {
    SCOPED_TRACE("a plain file where the directory belongs");
    fs::remove_all(logs());
    // Puts a regular file at the path of the directory, so the directory cannot be made and the
    // warning carries the text for ENOTDIR.
    touch(logs());
    Captured_Log log;
    EXPECT_FALSE(log_file_open("server"));
    EXPECT_EQ(log.texts(),
              std::vector<std::string>{"[Warning] [Logging] Could not create logs directory at " + logs() + ": " +
                                       std::strerror(ENOTDIR) + ".\n"});
  }
}

TEST_F(Log_File_Test, BannersFrameTheSessionAndQueuedLinesKeepTheirOrder) {
  ASSERT_TRUE(log_file_open("server"));
  EXPECT_TRUE(log_file_open("server"));  // already open: nothing new
  for (int i = 0; i < 50; ++i) log_info(Log_Subsystem::DATABASE | LOG_TO_FILE, "row %", i);
  log_message(Log_Flags::TO_FILE_ONLY, Log_Subsystem::PERF, "file only");
  // Closing writes out what is still queued and then the closing banner, so the file is complete
  // when it is read below.
  log_file_close(false);

  ASSERT_FALSE(fs::exists(session(2)));
  std::vector<std::string> lines = read_lines(session(1));
  // One opening banner, 50 rows, one file-only line and one closing banner make 53. The refused
  // second open must add no banner of its own.
  ASSERT_EQ(lines.size(), 53u);
  EXPECT_TRUE(std::regex_match(lines.front(), std::regex(R"(=== server log started at \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3} )"
                                                         R"(\(Torvane v0\.1\.14 r439, DEVELOPMENT build\) ===)")))
      << lines.front();
  // "=== server log started at " is 26 characters long, so the date occupies the 10 characters
  // from offset 26.
  EXPECT_EQ(lines.front().substr(26, 10), log_date_string());
  for (int i = 0; i < 50; ++i) EXPECT_EQ(lines[1 + i], "[Info] [Database] row " + std::to_string(i));
  EXPECT_EQ(lines[51], "[Info] [Perf] file only");
  EXPECT_EQ(lines.back(), "=== server log closed ===");
}

TEST_F(Log_File_Test, ASyncLineIsInTheFileAtOnce) {
  ASSERT_TRUE(log_file_open("server"));
  // No close or wait stands between this call and the read, so the line can be found only if it
  // was written before log_error returned. The two lines are the opening banner and this error;
  // the closing banner does not exist yet.
  log_error(Log_Subsystem::NETWORK | LOG_SYNC, "peer % vanished", 7);
  std::vector<std::string> lines = read_lines(session(1));  // still open
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "[Error] [Network] peer 7 vanished");
}

TEST_F(Log_File_Test, AReopenedLogStartsTheNextSession) {
  ASSERT_TRUE(log_file_open("server"));
  log_file_close(false);
  ASSERT_TRUE(log_file_open("server"));
  log_info(Log_Subsystem::NETWORK | LOG_TO_FILE, "second");
  log_file_close(false);
  // The first file keeps only its two banners. It stays on disk after the close, so number 1 is
  // taken and the second open moves on to 2 instead of overwriting it.
  EXPECT_EQ(read_lines(session(1)).size(), 2u);
  std::vector<std::string> second = read_lines(session(2));
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[1], "[Info] [Network] second");
}

TEST_F(Log_File_Test, AfterCloseTerminalLinesStillReachTheTerminalAndFileLinesAreLost) {
  ASSERT_TRUE(log_file_open("server"));
  log_file_close(false);
  ::testing::internal::CaptureStdout();
  log_info(Log_Subsystem::NETWORK | LOG_TO_FILE, "only for the file");
  log_info(Log_Subsystem::NETWORK, "for both");
  // Pushes text still held in the stdio buffer out to the captured stream before the capture is
  // read.
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[Info] [Network] for both\n");
  std::vector<std::string> lines = read_lines(session(1));
  EXPECT_EQ(lines.size(), 2u);  // the banners alone
}

TEST_F(Log_File_Test, AFullRingDropsExactlyTheOverflowAndTheWriterReportsTheCount) {
  for (int extra : {1, 5}) {
    SCOPED_TRACE(extra);
    fs::remove_all(logs());
    ASSERT_TRUE(log_file_open("server"));
    // While the writer is held nothing leaves the ring, so the number of dropped lines is exact
    // and does not depend on thread timing.
    log_worker_hold_for_testing(true);
    // Whatever is already queued takes up slots, so only the remaining ones are filled.
    s64 room = LOG_RING_CAPACITY - log_ring_count_for_testing();
    for (s64 i = 0; i < room; ++i) log_info(Log_Subsystem::TEST | LOG_TO_FILE, "fill %", i);
    ASSERT_EQ(log_ring_count_for_testing(), LOG_RING_CAPACITY);
    for (int i = 0; i < extra; ++i) log_info(Log_Subsystem::TEST | LOG_TO_FILE, "lost %", i);
    // The count stays at capacity because a full ring refuses the new line. The older ones are
    // kept, as the fill and lost counts below confirm.
    EXPECT_EQ(log_ring_count_for_testing(), LOG_RING_CAPACITY);
    // Released before the close so that the writer can empty the ring and report the drops.
    log_worker_hold_for_testing(false);
    log_file_close(false);

    std::vector<std::string> lines = read_lines(session(1));
    EXPECT_EQ(count_prefixed(lines, "[Info] [Test] fill "), static_cast<size_t>(room));
    EXPECT_EQ(count_prefixed(lines, "[Info] [Test] lost "), 0u);
    std::string report = "[Warning] [Logging] dropped " + std::to_string(extra) +
                         " async log line(s) because the queue was full.";
    // The drops are summed into one warning: five lost lines give a single report saying 5, not
    // five reports.
    ASSERT_EQ(count_prefixed(lines, "[Warning] [Logging]"), 1u);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], report);  // after the drained lines, before the banner
  }
}

TEST_F(Log_File_Test, EightProducersLoseNothingThatWasNotCountedAsDropped) {
  constexpr int producers = 8;
  constexpr int per_producer = 20000;
  ASSERT_TRUE(log_file_open("server"));
  std::vector<std::thread> threads;
  for (int t = 0; t < producers; ++t) {
    threads.emplace_back([t] {
      // The log level belongs to the thread, so each producer installs its own context before
      // logging.
      install_project_logger_context(false);
      for (int i = 0; i < per_producer; ++i) log_info(Log_Subsystem::TEST | LOG_TO_FILE, "producer=% i=%", t, i);
    });
  }
  // All producers must have finished before the close; the total checked at the end assumes that
  // all 160000 calls were made while the log was open.
  for (auto& th : threads) th.join();
  log_file_close(false);

  std::vector<std::string> lines = read_lines(session(1));
  std::map<int, int> last_seen;
  u64 delivered = 0, dropped = 0;
  std::regex line_form(R"(\[Info\] \[Test\] producer=(\d+) i=(\d+))");
  std::regex drop_form(R"(\[Warning\] \[Logging\] dropped (\d+) async log line\(s\) because the queue was full\.)");
  for (const auto& line : lines) {
    std::smatch m;
    if (std::regex_match(line, m, line_form)) {
      int t = std::stoi(m[1]), i = std::stoi(m[2]);
      auto it = last_seen.find(t);
      // Numbers of one producer must rise strictly but may skip, since dropped lines leave gaps: 4
      // then 7 is accepted, 7 then 7 or 7 then 4 is not. Nothing is required about the order
      // between producers.
      EXPECT_TRUE(it == last_seen.end() || it->second < i) << "out of order or repeated: " << line;
      last_seen[t] = i;
      ++delivered;
    } else if (std::regex_match(line, m, drop_form)) {
      // The writer may report drops more than once during a run, so the counts are added up.
      dropped += std::stoull(m[1]);
    } else {
      EXPECT_TRUE(line.starts_with("=== server log ")) << "unexpected line: " << line;
    }
  }
  EXPECT_EQ(delivered + dropped, static_cast<u64>(producers) * per_producer);
}

// Two processes in one game root must not share (and truncate) a session file.
TEST_F(Log_File_Test, ProcessesStartingTogetherGetSeparateSessionFiles) {
  constexpr int children = 8;
  // The pipe is a starting gate. Children block in read until the last write end is closed, so
  // each child must close its inherited copy as well as the parent. They then all search for a
  // free number at about the same time.
  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  std::vector<pid_t> pids;
  for (int c = 0; c < children; ++c) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, so it neither returns into the test runner nor runs the
    // fixture's teardown on the root it shares with its siblings.
    if (pid == 0) {
      ::close(start[1]);
      char b;
      (void)::read(start[0], &b, 1);  // returns when the parent closes its end
      bool ok = log_file_open("server");
      log_info(Log_Subsystem::NETWORK | LOG_TO_FILE, "child %", c);
      log_file_close(false);
      ::_exit(ok ? 0 : 1);
    }
    pids.push_back(pid);
  }
  ::close(start[0]);
  ::close(start[1]);
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Which child gets which number is open, so the middle lines go into a set. A line that appeared
  // in two files would collapse and leave fewer than eight entries.
  std::set<std::string> children_seen;
  for (int n = 1; n <= children; ++n) {
    std::vector<std::string> lines = read_lines(session(n));
    ASSERT_EQ(lines.size(), 3u) << session(n);
    EXPECT_EQ(count_prefixed(lines, "=== server log started at "), 1u);
    children_seen.insert(lines[1]);
  }
  EXPECT_EQ(children_seen.size(), static_cast<size_t>(children));
  // Eight processes use exactly the numbers 1 to 8; a lost race must not leave a ninth file
  // behind.
  EXPECT_FALSE(fs::exists(session(children + 1)));
}

}  // namespace
