/*
 * Turns raw inotify events into merged per-path reports. Each poll drains the descriptor, finds
 * the directory behind each event by its watch descriptor, and folds the translated bits into the
 * pending list; paths that have been quiet long enough then go to the callback. In recursive mode,
 * a directory that appears is watched as well and its existing files are queued. A watcher must be
 * initialised before directories are added, and nothing is reported between polls.
 */
#include "engine/file_watcher.h"

#include <dirent.h>
#include <errno.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>

#include "engine/log/log.h"
#include "engine/timing.h"

namespace {

// IN_ONLYDIR makes adding a watch fail for anything but a directory. IN_DELETE_SELF has no
// File_Event counterpart.
constexpr u32 WATCH_MASK = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE |
                           IN_DELETE_SELF | IN_ONLYDIR;

u32 events_of(u32 mask) {
  u32 events = 0;
  if (mask & IN_CREATE) events |= File_Event::ADDED;
  if (mask & (IN_MODIFY | IN_CLOSE_WRITE)) events |= File_Event::MODIFIED;
  if (mask & IN_MOVED_FROM) events |= File_Event::MOVED_FROM;
  if (mask & IN_MOVED_TO) events |= File_Event::MOVED_TO;
  if (mask & IN_ATTRIB) events |= File_Event::ATTRIBUTES;
  if (mask & IN_DELETE) events |= File_Event::REMOVED;
  return events;
}

// The pointer refers into watches, so it is good only until a watch is added or removed.
const std::string* directory_of(const File_Watcher* watcher, int descriptor) {
  for (const auto& watch : watcher->watches) {
    if (watch.descriptor == descriptor) return &watch.directory;
  }
  return nullptr;
}

void merge_change(File_Watcher* watcher, std::string path, u32 events, f64 now);

// `report_files`: a directory that appeared while running may already hold files written before
// its watch existed; they are reported as added.
bool add_watch(File_Watcher* watcher, const std::string& directory, bool report_files, f64 now) {
  // The watch is set before the directory is listed, so a file created in between is not lost. If
  // both the event and the listing see it, merge_change joins them into one entry.
  int descriptor = inotify_add_watch(watcher->fd, directory.c_str(), WATCH_MASK);
  if (descriptor < 0) return false;
  // inotify returns the same descriptor for a directory watched twice.
  if (!directory_of(watcher, descriptor)) watcher->watches.push_back({descriptor, directory});
  if (!watcher->settings.recursive) return true;
  DIR* dir = opendir(directory.c_str());
  // The watch itself stands even when the directory cannot be listed, so this still counts as
  // success.
  if (!dir) return true;
  while (dirent* entry = readdir(dir)) {
    std::string path = directory + "/" + entry->d_name;
    if (entry->d_type == DT_REG && report_files && (watcher->settings.events & File_Event::ADDED)) {
      merge_change(watcher, path, File_Event::ADDED, now);
    }
    // Following "." or ".." would recurse without end.
    if (entry->d_type != DT_DIR || std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    // The result is ignored: one sub-directory that cannot be watched does not fail its parent.
    add_watch(watcher, path, report_files, now);
  }
  closedir(dir);
  return true;
}

void forget_watch(File_Watcher* watcher, int descriptor) {
  auto& watches = watcher->watches;
  for (size_t i = 0; i < watches.size(); i++) {
    if (watches[i].descriptor == descriptor) {
      watches.erase(watches.begin() + long(i));
      return;
    }
  }
}

// Every further event restarts the path's quiet time. With a window of 0.1 s, changes picked up at
// 1.00 and 1.08 are still held at 1.12 and go out at the first poll from about 1.18, as one entry
// with both sets of bits.
void merge_change(File_Watcher* watcher, std::string path, u32 events, f64 now) {
  for (auto& change : watcher->pending) {
    if (change.full_path == path) {
      change.events |= events;
      change.time_of_last_change = now;
      return;
    }
  }
  watcher->pending.push_back({std::move(path), events, now});
}

void handle_event(File_Watcher* watcher, const inotify_event* event, f64 now) {
  if (event->mask & IN_Q_OVERFLOW) {
    log_warning(Log_Subsystem::CONTENT, "File watcher missed changes: the event queue overflowed.");
    return;
  }
  // The kernel sends this once a watch is gone, for instance after its directory was deleted. The
  // record must go too, or events would be matched against a dead descriptor.
  if (event->mask & IN_IGNORED) {
    forget_watch(watcher, event->wd);
    return;
  }
  const std::string* directory = directory_of(watcher, event->wd);
  // Events about the watched directory itself carry no name, so there is no file to report.
  if (!directory || event->len == 0) return;
  std::string path = *directory + "/" + event->name;
  if (watcher->settings.verbose) log_info(Log_Subsystem::CONTENT, "File watcher: % mask %", path, event->mask);
  if (event->mask & IN_ISDIR) {
    // Directories themselves are not reported; new ones are watched like the first.
    if (watcher->settings.recursive && (event->mask & (IN_CREATE | IN_MOVED_TO))) add_watch(watcher, path, true, now);
    return;
  }
  u32 events = events_of(event->mask) & watcher->settings.events;
  if (events) merge_change(watcher, std::move(path), events, now);
}

}  // namespace

bool file_watcher_init(File_Watcher* watcher, File_Change_Callback callback, void* user, const File_Watcher_Settings& settings) {
  *watcher = File_Watcher{};
  watcher->fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watcher->fd < 0) return false;
  watcher->settings = settings;
  // One event with the longest name must fit.
  constexpr s64 minimum = s64(sizeof(inotify_event)) + 256;
  // A buffer too small for the next event makes read fail, which would end the drain with that
  // event still queued.
  if (watcher->settings.buffer_bytes < minimum) watcher->settings.buffer_bytes = minimum;
  watcher->callback = callback;
  watcher->user = user;
  return true;
}

bool file_watcher_add_directory(File_Watcher* watcher, std::string_view directory) {
  if (watcher->fd < 0) return false;
  std::string path(directory);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // Files already present are not reported, so the time passed here goes unused.
  return add_watch(watcher, path, false, 0);
}

void file_watcher_process_changes(File_Watcher* watcher) {
  if (watcher->fd < 0) return;
  std::vector<char> buffer(size_t(watcher->settings.buffer_bytes));
  f64 now = seconds_since_init();
  for (;;) {
    ssize_t n = read(watcher->fd, buffer.data(), buffer.size());
    if (n <= 0) break;  // EAGAIN: nothing more now
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
      handle_event(watcher, event, now);
      // len counts the padding after the name, so this lands on the next event's header.
      at += ssize_t(sizeof(inotify_event) + event->len);
    }
  }
  // Report the quiet paths; a callback may not touch `pending`, so take them out first.
  std::vector<File_Change> ready;
  auto& pending = watcher->pending;
  for (size_t i = 0; i < pending.size();) {
    // Measured from the time taken at the start of this poll, so a window of 0 reports a change in
    // the same call that read it.
    if (now - pending[i].time_of_last_change >= watcher->settings.merge_seconds) {
      ready.push_back(std::move(pending[i]));
      pending.erase(pending.begin() + long(i));
    } else {
      i++;
    }
  }
  for (const auto& change : ready) watcher->callback(change, watcher->user);
}

void file_watcher_release(File_Watcher* watcher) {
  // Closing the inotify descriptor drops all its watches in the kernel. The reset then discards
  // unreported changes and sets fd to -1, which makes a second release harmless.
  if (watcher->fd >= 0) close(watcher->fd);
  *watcher = File_Watcher{};
}
