// State: the global `log_file` (see log_file.h for what guards each member). Producers only
// copy their line and push it under the ring's mutex; the writer thread does the queued I/O.
#include "engine/log/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "engine/memory.h"
#include "engine/paths.h"

Log_File log_file;

// A program that ends without closing its log still gets the queued lines and the closing
// banner, instead of a joinable thread ending the process.
Log_File::~Log_File() {
  // The destructor acts on the global alone, because log_file_close works on `log_file` and not on
  // `this`; another Log_File going out of scope must not shut the session log. After an explicit
  // close the call returns at once, as `initialized` is already false.
  if (this == &log_file) log_file_close(false);
}

namespace {

constexpr size_t LOG_WORKER_TEMPORARY_STORAGE_SIZE = 16384;
// Bounds both the numbers tried for a name and the retries after losing a race for one.
constexpr s64 LOG_SESSION_NUMBER_LAST = 9999;

// Write errors on the terminal or the file are ignored: there is nowhere left to report them.
void write_stream(FILE* stream, std::string_view text) {
  if (stream && !text.empty()) std::fwrite(text.data(), 1, text.size(), stream);
}

FILE* terminal_stream(bool to_standard_error) { return to_standard_error ? stderr : stdout; }

struct Local_Time {
  tm fields{};
  long milliseconds = 0;
};

Local_Time local_time_now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  Local_Time t;
  // The _r form fills the caller's own struct; plain localtime shares one static buffer, and
  // timestamps may be taken on several threads.
  localtime_r(&now.tv_sec, &t.fields);
  // Integer division truncates, so 987654321 ns gives 987 and the value stays within three digits.
  t.milliseconds = now.tv_nsec / 1000000;
  return t;
}

// YYYY-MM-DDTHH:MM:SS.mmm, local time, no zone suffix.
std::string log_timestamp_string() {
  Local_Time t = local_time_now();
  char text[64];
  // tm_year counts from 1900 and tm_mon from 0, hence the two offsets.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ld", t.fields.tm_year + 1900, t.fields.tm_mon + 1,
                t.fields.tm_mday, t.fields.tm_hour, t.fields.tm_min, t.fields.tm_sec, t.milliseconds);
  return text;
}

// lstat does not follow links, so a dangling symlink counts as taken, which matches O_EXCL
// refusing it in create_session_file. A failed lookup for another reason reads as free, and the
// later open reports the error.
bool path_exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

// Leaves the ring closed: log_file_open turns `accepting` on only once the writer thread is
// running.
void log_ring_transport_init(Log_File& file) {
  thread_safe_ring_init(file.queue);
  std::lock_guard lock(file.queue.mutex);
  file.accepting = false;
  file.worker_stop = false;
  file.skip_terminal = false;
  file.worker_held = false;
  file.dropped_pending = 0;
}

// Creates the next unused session file. O_EXCL makes the existence test and the creation one
// step, so a second process in the same game root moves on to the next number instead of
// truncating this one's log. Returns -1 after logging the reason.
int create_session_file(const std::string& directory, std::string_view prefix, std::string& path) {
  for (s64 attempt = 0; attempt < LOG_SESSION_NUMBER_LAST; ++attempt) {
    // The name is looked up afresh on each attempt, so a number lost to another process since the
    // last lookup is now seen as existing and skipped.
    path = log_file_session_filename(directory, prefix);
    if (path.empty()) break;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) return fd;
    // EEXIST alone is worth a retry; a missing permission or a full disk would fail the same way
    // for every number.
    if (errno != EEXIST) {
      log_warning(Log_Subsystem::LOGGING, "Could not open log file %: %.", path, std::strerror(errno));
      return -1;
    }
  }
  log_warning(Log_Subsystem::LOGGING, "Could not find an unused log filename for %.", prefix);
  return -1;
}

// Takes the next entry unless a test holds the writer.
bool log_worker_pop(Log_Entry& out) {
  std::lock_guard lock(log_file.queue.mutex);
  // A stop request overrides the hold, otherwise the closing thread would wait forever in join.
  if (log_file.worker_held && !log_file.worker_stop) return false;
  return thread_safe_ring_try_pop_locked(log_file.queue, out);
}

// Runs without the ring's mutex, so slow terminal or disk output does not block producers. A line
// may go to both destinations, since the flags are tested separately.
void log_worker_write_entry(const Log_Entry& entry, bool skip_terminal) {
  log_assert_entry_valid(entry, "log_worker_proc");
  std::string_view text = log_clamp_string_for_release(entry.line).view();
  if ((entry.destination_flags & LOG_TO_TERMINAL) && !skip_terminal) write_stream(terminal_stream(entry.to_standard_error), text);
  if (entry.destination_flags & LOG_TO_FILE) write_stream(log_file.handle, text);
}

}  // namespace

std::string log_date_string() {
  Local_Time t = local_time_now();
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", t.fields.tm_year + 1900, t.fields.tm_mon + 1, t.fields.tm_mday);
  return text;
}

// Probes upwards from 1 and returns the first free name, with the number padded to at least three
// digits: 7 becomes 007 and 1000 stays 1000. The date is read once, so a search across midnight
// keeps one date. An empty result means every number is taken. The name is only a candidate until
// create_session_file has created it.
std::string log_file_session_filename(std::string_view directory, std::string_view prefix) {
  std::string date = log_date_string();
  std::string_view dir = directory;
  if (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  for (s64 number = 1; number <= LOG_SESSION_NUMBER_LAST; ++number) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%03lld", static_cast<long long>(number));
    std::string path = tprint("%/%_%_%.log", dir, prefix, date, digits);
    if (!path_exists(path)) return path;
  }
  return {};
}

// Opens in a fixed order: file, ring, banner, thread, then the two flags that let other threads
// in. Returns true without doing anything if a log is already open, even under a different prefix.
bool log_file_open(std::string_view prefix) {
  if (log_file.initialized) return true;

  std::string directory = game_path("logs");
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) {
    log_warning(Log_Subsystem::LOGGING, "Could not create logs directory at %: %.", directory, error.message());
    return false;
  }
  std::string path;
  int fd = create_session_file(directory, prefix, path);
  if (fd < 0) return false;
  FILE* handle = ::fdopen(fd, "w");
  if (!handle) {
    ::close(fd);
    log_warning(Log_Subsystem::LOGGING, "Could not open log file %: %.", path, std::strerror(errno));
    return false;
  }

  log_file.handle = handle;
  log_file.prefix = std::string(prefix);
  log_ring_transport_init(log_file);
  // Written before the writer thread exists and before `initialized` is set, so the banner is the
  // first line and nothing else uses the handle yet.
  write_stream(handle, tprint("=== % log started at % (% v%.%.% r%, % build) ===\n", prefix, log_timestamp_string(),
                              PROJECT_NAME, VERSION.major, VERSION.minor, VERSION.patch, BUILD_REVISION,
                              build_type_name(PROJECT_BUILD_TYPE)));

  bool started = true;
  try {
    // std::thread throws std::system_error when no thread can be started; catching it lets the
    // handle be closed below.
    log_file.worker = std::thread(log_worker_proc);
  } catch (const std::system_error&) {
    started = false;
  }
  quorls_assert(started, "log worker thread_init failed");
  if (!started) {  // only reached when a test hook swallowed the assertion
    std::fclose(handle);
    log_file.handle = nullptr;
    return false;
  }

  {
    // Taking sync_mutex here pairs with log_write_critical_line_sync, which tests `initialized`
    // and uses the handle under the same lock.
    std::lock_guard sync(log_file.sync_mutex);
    log_file.initialized = true;
  }
  {
    std::lock_guard lock(log_file.queue.mutex);
    log_file.accepting = true;
  }
  // A sink installed earlier is kept. Closing does not remove these, so later async lines still
  // reach log_ring_enqueue, find the ring closed and take the terminal fallback.
  if (!log_async_sink) log_async_sink = log_ring_enqueue;
  if (!log_sync_sink) log_sync_sink = log_write_critical_line_sync;
  return true;
}

// Shuts down in the order stop, drain, join, close. With flush_terminal false, lines still queued
// go to the file but the writer skips their terminal copy. A second call does nothing.
void log_file_close(bool flush_terminal) {
  if (!log_file.initialized) return;
  {
    // Refusing entries and requesting the stop under one lock means nothing can be pushed
    // afterwards, so once the writer sees stop with an empty ring, that is final.
    std::lock_guard lock(log_file.queue.mutex);
    log_file.accepting = false;
    log_file.worker_stop = true;
    log_file.worker_held = false;
    log_file.skip_terminal = !flush_terminal;
    log_file.wake.notify_one();
  }
  {
    // Waits for a sync line in progress; later ones see false and leave the file alone, so none
    // can touch the handle after fclose.
    std::lock_guard sync(log_file.sync_mutex);
    log_file.initialized = false;
  }
  // The join must come before fclose, because the writer still puts the queued lines and the
  // closing banner through this handle.
  if (log_file.worker.joinable()) log_file.worker.join();
  log_file.worker = std::thread();

  std::fclose(log_file.handle);
  log_file.handle = nullptr;
  log_file.prefix.clear();
  std::lock_guard lock(log_file.queue.mutex);
  log_file.dropped_pending = 0;
  log_file.accepting = false;
  log_file.worker_stop = false;
  log_file.skip_terminal = false;
  log_file.worker_held = false;
}

// Body of the writer thread. Each pass sleeps until there is work, drains the ring, reports drops
// and flushes. A stop with lines still queued takes another pass, because the loop ends only when
// stop and empty were seen together.
void log_worker_proc() {
  set_temporary_storage_size(LOG_WORKER_TEMPORARY_STORAGE_SIZE);
  for (;;) {
    bool stop = false, skip_terminal = false, empty = false;
    {
      std::unique_lock lock(log_file.queue.mutex);
      log_file.wake.wait(lock, [] {
        return log_file.worker_stop || (log_file.queue.count > 0 && !log_file.worker_held);
      });
      stop = log_file.worker_stop;
      skip_terminal = log_file.skip_terminal;
      empty = log_file.queue.count == 0;
    }
    if (stop && empty) break;

    Log_Entry entry;
    // The mutex is taken per entry and released before the write, so producers can refill slots
    // while a batch is going out.
    while (log_worker_pop(entry)) {
      log_worker_write_entry(entry, skip_terminal);
      log_free_line(entry.line);
    }

    // The counter is read and cleared under one lock, so no drop is lost or reported twice. Drops
    // happen only when the ring is full, so there are always entries left to bring the writer
    // round to this step.
    u64 dropped = 0;
    {
      std::lock_guard lock(log_file.queue.mutex);
      dropped = log_file.dropped_pending;
      log_file.dropped_pending = 0;
      // Read again because log_file_close may have set it while the batch was being written.
      skip_terminal = log_file.skip_terminal;
    }
    log_worker_report_drops(dropped, skip_terminal);
    // Once per drained batch, not per line: a crash or a tail -f sees at most one batch late.
    if (!skip_terminal) std::fflush(stdout);
    std::fflush(log_file.handle);
    reset_temporary_storage();
  }
  // Reached only with the ring drained, so the banner follows the last queued line.
  write_stream(log_file.handle, tprint("=== % log closed ===\n", log_file.prefix));
  std::fflush(log_file.handle);
}

// Writes straight to the streams; sending the notice through the ring could see it dropped as
// well.
void log_worker_report_drops(u64 dropped, bool skip_terminal) {
  if (dropped == 0) return;
  std::string line = tprint("[Warning] [Logging] dropped % async log line(s) because the queue was full.\n", dropped);
  if (!skip_terminal) write_stream(stderr, line);
  write_stream(log_file.handle, line);
}

// The entry's line passes to the ring only on ENQUEUED; on FULL or CLOSED the caller still owns it
// and must free it. Only FULL counts as a drop.
Log_Enqueue_Result log_ring_try_enqueue(Log_File& file, const Log_Entry& entry) {
  std::lock_guard lock(file.queue.mutex);
  if (!file.accepting) return Log_Enqueue_Result::CLOSED;
  Ring_Push_Result pushed = thread_safe_ring_try_push_locked(file.queue, entry);
  if (!pushed.pushed) {
    file.dropped_pending += 1;
    return Log_Enqueue_Result::FULL;
  }
  // One notification on the change from empty is enough: there is a single writer, and it does not
  // sleep while entries remain unless held.
  if (pushed.was_empty) file.wake.notify_one();
  return Log_Enqueue_Result::ENQUEUED;
}

void log_ring_enqueue(std::string_view text, u32 destination_flags, bool to_standard_error) {
  Log_String line = log_string(text);
  log_assert_line_valid(line, "log_ring_enqueue input");
  Log_Entry entry;
  // The caller's text may be gone before the writer runs, so it is copied, and this happens before
  // the mutex is taken to keep the allocation out of the lock.
  entry.line = log_copy_line(line);
  entry.destination_flags = destination_flags;
  entry.to_standard_error = to_standard_error;
  entry.canary = LOG_ENTRY_CANARY;
  Log_Enqueue_Result result = log_ring_try_enqueue(log_file, entry);
  if (result == Log_Enqueue_Result::ENQUEUED) return;
  log_free_line(entry.line);
  // A closed ring still lets terminal lines through; a full one only counts them.
  if (result == Log_Enqueue_Result::CLOSED) log_ring_fallback_write(text, destination_flags, to_standard_error);
}

void log_ring_fallback_write(std::string_view line, u32 destination_flags, bool to_standard_error) {
  if (destination_flags & LOG_TO_TERMINAL) write_stream(terminal_stream(to_standard_error), log_clamp_string_for_release(log_string(line)).view());
}

// Writes and flushes on the calling thread, so the line is handed to the system before returning.
// It may therefore appear ahead of earlier lines still in the ring. The terminal gets it even with
// no file open.
void log_write_critical_line_sync(std::string_view line, bool to_standard_error) {
  if (line.empty()) return;
  FILE* terminal = terminal_stream(to_standard_error);
  write_stream(terminal, line);
  std::fflush(terminal);
  std::lock_guard sync(log_file.sync_mutex);
  if (log_file.initialized && log_file.handle) {
    write_stream(log_file.handle, line);
    std::fflush(log_file.handle);
  }
}

// The copy is exactly `count` bytes with no terminating NUL, so readers must go by the count. The
// caller owns it and releases it with log_free_line. An empty line allocates nothing.
Log_String log_copy_line(Log_String line) {
  log_assert_line_valid(line, "log_copy_line input");
  Log_String source = log_clamp_string_for_release(line);
  if (source.count == 0) return {};
  char* data = static_cast<char*>(heap_allocator().alloc(static_cast<size_t>(source.count), 1));
  std::memcpy(data, source.data, static_cast<size_t>(source.count));
  Log_String copy{data, source.count};
  log_assert_line_valid(copy, "log_copy_line result");
  return copy;
}

void log_free_line(Log_String line) {
  if (!line.data) return;
  // The allocator is given the size back, so `count` must still be the value log_copy_line
  // allocated with.
  heap_allocator().free(const_cast<char*>(line.data), static_cast<size_t>(line.count));
}

void log_assert_line_valid(Log_String line, std::string_view label) {
  if (log_validate_string(line)) return;
  log_report_invalid_string(tprint("Invalid log line at % count=% data=% embedded_nul=%", label, line.count,
                                   static_cast<const void*>(line.data), log_string_contains_nul(line)));
}

void log_assert_entry_valid(const Log_Entry& entry, std::string_view label) {
  if (entry.canary != LOG_ENTRY_CANARY) {
    log_report_invalid_string(tprint("Invalid log entry canary at %: expected=% got=%", label, LOG_ENTRY_CANARY, entry.canary));
  }
  // Checked even after a canary mismatch, so one bad entry can produce both reports.
  log_assert_line_valid(entry.line, label);
}

void log_worker_hold_for_testing(bool hold) {
  std::lock_guard lock(log_file.queue.mutex);
  log_file.worker_held = hold;
  // Pushes onto a non-empty ring send no notification, so without this one the lines piled up
  // during the hold could sit unwritten.
  if (!hold) log_file.wake.notify_one();
}

s64 log_ring_count_for_testing() {
  std::lock_guard lock(log_file.queue.mutex);
  return log_file.queue.count;
}
