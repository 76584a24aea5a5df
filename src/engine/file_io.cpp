/*
 * Reads and writes whole files through POSIX descriptors, apart from one in-place writer that uses
 * stdio. The readers open and check the file in their own way, then hand the descriptor to one
 * shared loop, which also closes it. The replacing writer fills a sibling file and renames it over
 * the target only once the data has been flushed. Nothing is kept between calls, and every failure
 * comes back as false.
 */
#include "engine/file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "engine/log/log.h"

namespace {

void log_system_failure(std::string_view what, std::string_view path, int code) {
  log_message(Log_Flags::ERROR, Log_Subsystem::NONE, "% \"%\": code %, %", what, path, code, strerror(code));
}

// Reads the open file to its end into `text`, then closes it; past `max_bytes` (when not
// negative) it stops and refuses. On failure `text` is left empty and the failure logged
// (when `quiet` is false).
bool read_to_end(int fd, std::string_view path, s64 max_bytes, std::string* text, bool quiet = false) {
  char buffer[16384];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      // A signal can interrupt the call before any byte arrives; that is no failure, so the read
      // is tried again.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno before the failure is logged.
      int code = errno;
      close(fd);
      text->clear();
      if (!quiet) log_system_failure("Could not read file", path, code);
      return false;
    }
    text->append(buffer, size_t(n));
    // Checked after each block, so text may pass the limit by up to one buffer before it is
    // cleared. With a limit of 20000, a first block of 16384 passes and a second full one makes
    // 32768, which is refused. Exactly the limit is accepted.
    if (max_bytes >= 0 && static_cast<s64>(text->size()) > max_bytes) {
      close(fd);
      text->clear();
      log_message(Log_Flags::ERROR, Log_Subsystem::NONE, "Refused to read \"%\": it grew over the limit of % bytes.",
                  path, max_bytes);
      return false;
    }
  }
  close(fd);
  return true;
}

bool read_whole_file(std::string_view path, std::string* text, bool quiet) {
  text->clear();
  std::string zpath(path);
  int fd = open(zpath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (!quiet) log_system_failure("Could not open file", path, errno);
    return false;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    // Opening a directory read-only succeeds, so it is turned away here with its own code. As info
    // starts zeroed, a failed fstat does not look like a directory and errno is used.
    int code = S_ISDIR(info.st_mode) ? EISDIR : errno;
    close(fd);
    if (!quiet) log_system_failure("Could not read file", path, code);
    return false;
  }
  return read_to_end(fd, path, -1, text, quiet);
}

}  // namespace

bool read_entire_file(std::string_view path, std::string* text) { return read_whole_file(path, text, false); }

bool read_entire_file_quietly(std::string_view path, std::string* text) { return read_whole_file(path, text, true); }

bool read_regular_file(std::string_view path, s64 max_bytes, std::string* text) {
  text->clear();
  std::string zpath(path);
  // Non-blocking, so opening a pipe with no writer returns at once; the type check follows.
  int fd = open(zpath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    log_system_failure("Could not open file", path, errno);
    return false;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    int code = errno;
    close(fd);
    log_system_failure("Could not read file", path, code);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    close(fd);
    log_message(Log_Flags::ERROR, Log_Subsystem::NONE, "Refused to read \"%\": it is not a regular file.", path);
    return false;
  }
  if (info.st_size > max_bytes) {
    close(fd);
    log_message(Log_Flags::ERROR, Log_Subsystem::NONE, "Refused to read \"%\": its % bytes are over the limit of % bytes.",
                path, static_cast<s64>(info.st_size), max_bytes);
    return false;
  }
  // The file may grow while it is read: one byte past the limit is enough to refuse it.
  text->reserve(static_cast<size_t>(info.st_size));
  return read_to_end(fd, path, max_bytes, text);
}

bool write_entire_file(std::string_view path, std::string_view text) {
  std::string zpath(path);
  FILE* file = std::fopen(zpath.c_str(), "wb+");
  if (!file) {
    log_system_failure("Could not open file", path, errno);
    return false;
  }
  bool complete = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // fclose writes out what stdio still buffers, so a full disk may show only here.
  if (std::fclose(file) != 0) complete = false;
  return complete;
}

bool write_entire_file_replacing(std::string_view path, std::string_view text) {
  std::string target(path);
  // Next to the target, hence normally on the same file system, which rename needs to swap the
  // files in one step.
  std::string partial = target + ".partial";
  int fd = open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    log_system_failure("Could not open file", partial, errno);
    return false;
  }
  bool complete = true;
  // One write may take fewer bytes than asked, so the loop continues from where it stopped. Empty
  // text skips it and yields an empty file.
  for (size_t written = 0; complete && written < text.size();) {
    ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too, so the loop cannot spin without progress.
    if (n <= 0) complete = false;
    else written += size_t(n);
  }
  // This must come before the rename, or a crash could leave the target's name on data that never
  // reached the disk.
  if (complete && fsync(fd) != 0) complete = false;
  if (close(fd) != 0) complete = false;
  if (complete && std::rename(partial.c_str(), target.c_str()) == 0) return true;
  unlink(partial.c_str());
  return false;
}

bool keep_file_aside(std::string_view path, std::string_view suffix) {
  std::string from(path);
  struct stat info {};
  // rename would move a directory just as readily, hence the type test.
  if (stat(from.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  std::string to = from + std::string(suffix);
  return std::rename(from.c_str(), to.c_str()) == 0;
}

bool directory_exists(std::string_view path) {
  if (path.empty()) return false;
  struct stat info {};
  return ::stat(std::string(path).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}
