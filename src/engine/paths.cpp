// State: the runtime paths below, written once under `paths_mutex` and then only read; the
// atomic flag publishes them to other threads.
#include "engine/paths.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

#include "engine/file_io.h"

namespace {

// Works out where the program's files live and turns relative names into full paths. The first
// caller fills the two strings under the mutex and sets the flag last; readers test the flag and
// then copy the strings without locking. The getters and game_path initialize on demand, so a
// program that wants its own root must call init_game_filesystem_at before any of them, since
// whichever initialization comes first wins.
std::mutex paths_mutex;
std::atomic<bool> paths_initialized{false};
std::string executable_directory;
std::string filesystem_root;

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The directory part of a path, with its trailing separator ("" when there is none).
std::string_view directory_part(std::string_view path) {
  size_t at = path.find_last_of('/');
  return at == std::string_view::npos ? std::string_view() : path.substr(0, at + 1);
}

std::string_view without_one_trailing_slash(std::string_view s) {
  if (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string join_path(std::string_view base, std::string_view path) {
  // With no base the path stays relative and gets no leading '/', which would make it absolute.
  if (base.empty()) return std::string(path);
  // Dropping one slash from the base avoids a double one, and makes "/" joined with "data" come
  // out as "/data".
  std::string out(without_one_trailing_slash(base));
  out.push_back('/');
  out.append(without_one_trailing_slash(path));
  return out;
}

std::string read_executable_path() {
  char buffer[4096];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  // readlink cuts a long target without reporting it and adds no NUL. A result that fills the
  // buffer may be cut, so it counts as a failure.
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof buffer)) return {};
  return std::string(buffer, static_cast<size_t>(n));
}

std::string read_working_directory() {
  char buffer[4096];
  return ::getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string();
}

void ensure_initialized() {
  if (!paths_initialized.load(std::memory_order_acquire)) init_game_filesystem();
}

}  // namespace

// Touches no file system, so its result depends on the arguments alone. "/opt/game/bin/app" gives
// the directory "/opt/game/bin/" and the root "/opt/game".
Game_Filesystem_Paths game_filesystem_paths_for(std::string_view executable_path, std::string_view working_directory) {
  Game_Filesystem_Paths paths;
  paths.executable_directory = std::string(directory_part(executable_path));
  if (paths.executable_directory.empty()) paths.executable_directory = std::string(working_directory);

  // The trailing separator has to go first, or directory_part would return the same directory
  // instead of its parent.
  std::string_view trimmed = paths.executable_directory;
  while (!trimmed.empty() && is_separator(trimmed.back())) trimmed.remove_suffix(1);
  std::string_view parent = directory_part(trimmed);
  // A directory with no parent in its text, such as "bin/", yields "bin/.." instead. The trimming
  // below stops at one character, so the root "/" survives.
  paths.root = parent.empty() ? join_path(paths.executable_directory, "..") : std::string(parent);
  while (paths.root.size() > 1 && is_separator(paths.root.back())) paths.root.pop_back();
  return paths;
}

void init_game_filesystem() {
  std::lock_guard lock(paths_mutex);
  // Checked again under the mutex, because another thread may have finished while this one waited.
  if (paths_initialized.load(std::memory_order_relaxed)) return;
  std::string executable = read_executable_path();
  Game_Filesystem_Paths paths =
      game_filesystem_paths_for(executable, directory_part(executable).empty() ? read_working_directory() : std::string());
  executable_directory = std::move(paths.executable_directory);
  filesystem_root = std::move(paths.root);
  // Must come after both strings are written: a reader that sees the flag reads them without the
  // mutex.
  paths_initialized.store(true, std::memory_order_release);
}

void init_game_filesystem_at(std::string_view root) {
  std::lock_guard lock(paths_mutex);
  if (paths_initialized.load(std::memory_order_relaxed)) return;
  std::string executable = read_executable_path();
  const std::string working = read_working_directory();
  executable_directory = game_filesystem_paths_for(executable, working).executable_directory;
  // An empty root joins to the working directory plus '/', which the next loop trims: "/srv/node"
  // becomes "/srv/node/" and then "/srv/node" again.
  filesystem_root = !root.empty() && root.front() == '/' ? std::string(root) : join_path(working, root);
  while (filesystem_root.size() > 1 && is_separator(filesystem_root.back())) filesystem_root.pop_back();
  paths_initialized.store(true, std::memory_order_release);
}

bool game_filesystem_initialized() { return paths_initialized.load(std::memory_order_acquire); }

std::string game_executable_directory() {
  ensure_initialized();
  return executable_directory;
}

std::string game_filesystem_root() {
  ensure_initialized();
  return filesystem_root;
}

std::string game_path(std::string_view path) {
  // Absolute paths return before initialization, so using one does not fix the game root.
  if (!path.empty() && path.front() == '/') return std::string(path);
  ensure_initialized();
  return join_path(filesystem_root, path);
}

std::string_view path_relative_to_game_root(std::string_view path) {
  std::string root = game_filesystem_root();
  // A path equal to the root is returned whole. The result is a view into the argument, not into
  // the local root string, so it lives as long as the caller's text.
  if (root.empty() || path.size() <= root.size() || path.substr(0, root.size()) != root) return path;
  if (root.back() == '/') return path.substr(root.size());
  // The prefix must end at a folder boundary: with root "/opt/game", "/opt/game/data/a" gives
  // "data/a", but "/opt/game2/a" stays as it is.
  if (path[root.size()] != '/') return path;
  return path.substr(root.size() + 1);
}

std::string data_path(std::string_view path) { return game_path(path); }

bool runtime_data_available() { return directory_exists(game_path("data")); }

void set_game_filesystem_root_for_testing(std::string_view root) {
  std::lock_guard lock(paths_mutex);
  if (root.empty()) {
    // Clearing the flag makes the next getter run init_game_filesystem again.
    paths_initialized.store(false, std::memory_order_release);
    executable_directory.clear();
    filesystem_root.clear();
    return;
  }
  filesystem_root = std::string(root);
  paths_initialized.store(true, std::memory_order_release);
}
