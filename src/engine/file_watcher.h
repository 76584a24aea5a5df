#pragma once
// Directory watcher (inotify): reports changes to files under watched directories, merged per
// path over a short window, to a callback called from file_watcher_process_changes.
// State: each File_Watcher is owned by the thread that polls it (the server: the main thread).
#include <string>
#include <string_view>
#include <vector>

#include "engine/base.h"

namespace File_Event {
constexpr u32 ADDED = 0x1;
constexpr u32 MODIFIED = 0x2;
constexpr u32 MOVED_FROM = 0x4;
constexpr u32 MOVED_TO = 0x8;
constexpr u32 ATTRIBUTES = 0x10;
constexpr u32 REMOVED = 0x20;
constexpr u32 ALL_EVENTS = 0x3F;
}  // namespace File_Event

struct File_Change {
  std::string full_path;
  u32 events = 0;                  // File_Event bits seen for the path since its last report
  f64 time_of_last_change = 0;     // process clock (seconds_since_init)
};

using File_Change_Callback = void (*)(const File_Change& change, void* user);

struct File_Watcher_Settings {
  u32 events = File_Event::ALL_EVENTS;
  f64 merge_seconds = 0.1;   // changes to one path within this window make one report
  bool recursive = true;     // sub-directories, also those created later
  bool verbose = false;      // log each raw event
  s64 buffer_bytes = 8000;
};

struct File_Watcher {
  int fd = -1;
  File_Watcher_Settings settings;
  File_Change_Callback callback = nullptr;
  void* user = nullptr;
  struct Watch {
    int descriptor;
    std::string directory;
  };
  std::vector<Watch> watches;
  std::vector<File_Change> pending;  // merged, not yet reported
};

// False (with nothing to release) when inotify is not available.
bool file_watcher_init(File_Watcher* watcher, File_Change_Callback callback, void* user, const File_Watcher_Settings& settings = {});
// Watches `directory` (and, when recursive, every directory below it). False when it cannot be
// watched.
bool file_watcher_add_directory(File_Watcher* watcher, std::string_view directory);
// Reads the events that arrived (never blocks) and reports every path whose last change is at
// least merge_seconds old.
void file_watcher_process_changes(File_Watcher* watcher);
void file_watcher_release(File_Watcher* watcher);
