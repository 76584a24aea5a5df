// The apply half of the update install: the staged "quorls/bin" files are moved into the install's
// bin folder with ".old" backups (the running executable is moved aside, never overwritten), a
// failed move puts everything back, and a new instance of the program is started.
// State: main thread only (start-up and after the ordered shutdown).
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "engine/format.h"
#include "engine/log/log.h"
#include "engine/paths.h"
#include "pre_flight/update_install.h"

extern char** environ;

namespace {

// Never replaces: every move of the swap fails rather than overwrite a file it did not expect.
bool update_apply_move(const std::string& from, const std::string& to) {
  return renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

bool update_apply_is_regular_file(const std::filesystem::directory_entry& entry) {
  std::error_code error;
  return entry.symlink_status(error).type() == std::filesystem::file_type::regular;
}

struct Update_Apply_Moved_File {
  std::string source;
  std::string target;
  std::string backup;
  bool backup_made = false;
};

// Undoes the moved files, last first. The new file goes back into the staged bin folder, so the
// staged update stays whole for the next launch; failures here are not reported.
void update_apply_rollback(const std::vector<Update_Apply_Moved_File>& moved) {
  for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
    if (!update_apply_move(it->target, it->source)) {
      std::error_code error;
      std::filesystem::remove(it->target, error);
    }
    if (it->backup_made) update_apply_move(it->backup, it->target);
  }
}

}  // namespace

Update_Install_Layout update_install_layout() {
  Update_Install_Layout layout;
  layout.staged_bin = tprint("%/%/bin", update_install_staging_root(), "quorls");
  layout.install_bin = game_path("bin");
  layout.executable = update_install_executable_path;
  return layout;
}

void update_install_remember_executable() {
  std::error_code error;
  const std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) update_install_executable_path = path.string();
}

bool update_install_relaunch_requested() { return update_installer.relaunch_requested; }

bool update_install_apply_pending() {
  if (update_install_has_staged_update()) {
    log_info(Log_Subsystem::NETWORK, "Found a staged update from a previous session; applying it now.");
    if (update_install_apply_and_relaunch()) return true;
  }
  // The swap failed: the staged update stays for the next launch.
  if (update_install_has_staged_update()) return false;
  update_install_remove_previous_version();
  return false;
}

bool update_install_apply_and_relaunch() {
  if (!update_install_has_staged_update()) return false;
  const Update_Install_Layout layout = update_install_layout();
  if (!update_install_swap(layout)) {
    log_error(Log_Subsystem::NETWORK, "Could not apply the staged update; leaving it staged for the next launch.");
    return false;
  }
  std::error_code error;
  std::filesystem::remove(update_install_marker_path(), error);
  log_info(Log_Subsystem::NETWORK, "Update applied. Relaunching.");
  return update_install_relaunch(layout);
}

bool update_install_swap(const Update_Install_Layout& layout) { return update_install_swap_files(layout); }

bool update_install_swap_files(const Update_Install_Layout& layout) {
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator it(layout.staged_bin, error), end; !error && it != end; it.increment(error)) {
    if (update_apply_is_regular_file(*it)) names.push_back(it->path().filename().string());
  }
  if (names.empty()) {
    log_error(Log_Subsystem::NETWORK, "The staged update contained no files to install.");
    return false;
  }
  std::vector<Update_Apply_Moved_File> moved;
  for (const std::string& name : names) {
    Update_Apply_Moved_File file;
    file.source = layout.staged_bin + "/" + name;
    file.target = layout.install_bin + "/" + name;
    file.backup = file.target + ".old";
    // Only a file is moved aside: a folder under a file's name is not the updater's to move, so
    // the install of that name fails below and everything is put back.
    std::error_code status_error;
    const std::filesystem::file_status status = std::filesystem::symlink_status(file.target, status_error);
    const bool existed = std::filesystem::exists(status) && !std::filesystem::is_directory(status);
    if (existed) {
      std::filesystem::remove(file.backup, status_error);
      if (!update_apply_move(file.target, file.backup)) {
        log_error(Log_Subsystem::NETWORK, "Could not move % aside; rolling back.", file.target);
        update_apply_rollback(moved);
        return false;
      }
      file.backup_made = true;
    }
    if (!update_apply_move(file.source, file.target)) {
      log_error(Log_Subsystem::NETWORK, "Could not install %; rolling back.", file.target);
      if (existed) update_apply_move(file.backup, file.target);
      update_apply_rollback(moved);
      return false;
    }
    moved.push_back(file);
  }
  return true;
}

void update_install_remove_previous_version() {
  const std::string install_bin = game_path("bin");
  std::error_code error;
  if (std::filesystem::is_directory(install_bin, error)) {
    std::vector<std::filesystem::path> leftovers;
    for (std::filesystem::directory_iterator it(install_bin, error), end; !error && it != end; it.increment(error)) {
      if (update_apply_is_regular_file(*it) && it->path().filename().string().ends_with(".old")) {
        leftovers.push_back(it->path());
      }
    }
    for (const std::filesystem::path& path : leftovers) std::filesystem::remove(path, error);
  }
  update_install_clear_staging(update_install_staging_root(), true);
}

bool update_install_relaunch(const Update_Install_Layout& layout) {
  // The new instance gets the path as its only argument, this environment, a session of its
  // own and no descriptor beyond the standard three; it is not waited for.
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::string path = layout.executable;
  char* argv[] = {path.data(), nullptr};
  pid_t child = 0;
  const int result = path.empty() ? ENOENT : posix_spawn(&child, path.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (result != 0) {
    log_warning(Log_Subsystem::NETWORK, "Update installed, but the game could not be relaunched. Start it again manually.");
    return false;
  }
  return true;
}
