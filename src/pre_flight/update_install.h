#pragma once
// The update install: a worker downloads the manifest's archive into ".torvane-update-staging"
// under the game root, checks its size and SHA-256, unpacks it in-process (libarchive, refusing
// entries that would leave the staging folder) and writes the READY marker; later, at the next
// start or after a normal quit, the staged "quorls/bin" files are moved into the install's bin
// folder with ".old" backups and rollback, and a new instance is started.
// State: the frame thread begins, cancels and polls; the worker writes the state word, the
// progress record and its pending message, read by the frame thread after it saw the end.
#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/base.h"
#include "engine/http/http_client.h"

enum class Update_Install_State : s32 {
  IDLE = 0,
  DOWNLOADING = 1,
  VERIFYING = 2,
  UNPACKING = 3,
  STAGED = 4,
  FAILED = 5,
};
std::string_view update_install_state_name(Update_Install_State state);

struct Update_Installer {
  std::atomic<Update_Install_State> state{Update_Install_State::IDLE};
  bool running = false;
  std::thread worker;
  std::atomic<bool> done{false};
  Http_Download_Progress progress;
  std::string message;
  std::string pending_message;
  bool staged_this_run = false;
  bool relaunch_requested = false;
};
extern Update_Installer update_installer;

struct Update_Install_Layout {
  std::string staged_bin;   // "<staging>/quorls/bin"
  std::string install_bin;  // game_path("bin")
  std::string executable;   // the running executable's path, saved at start-up
};

void update_install_begin();
void update_install_poll();
void update_install_cancel();
Update_Install_State update_install_state();
void update_install_set_state(Update_Install_State state);
bool update_install_busy();
void update_install_clear_message();
void update_install_fail(std::string_view message);
bool update_install_has_staged_update();
// main, after the log is open and before the window: true when the client must quit because it
// relaunched itself.
bool update_install_apply_pending();
// True when a staged update was applied and a new instance started.
bool update_install_apply_and_relaunch();

void update_install_worker();
void update_install_fail_from_worker(std::string_view message);
std::string update_install_staging_root();
std::string update_install_marker_path();
Update_Install_Layout update_install_layout();
bool update_install_install_root_is_writable();
bool update_install_extract(const std::string& archive, const std::string& destination);
bool update_install_swap(const Update_Install_Layout& layout);
bool update_install_swap_files(const Update_Install_Layout& layout);
void update_install_remove_previous_version();
void update_install_clear_staging(const std::string& folder, bool remove);
bool update_install_relaunch(const Update_Install_Layout& layout);
// Saves /proc/self/exe's target (after a swap the link would name the ".old" file); called by
// install_pre_flight, before the client starts. Tests set the path directly.
void update_install_remember_executable();
extern std::string update_install_executable_path;
// Whether the update stage ended the pre-flight for a staged update: main then applies it and
// relaunches after the ordered shutdown.
bool update_install_relaunch_requested();
// At quit: aborts the transfers of the update check's and the install's workers that still run
// and joins them, so the process never ends beside a running worker.
void update_workers_stop();
// Resets the installer (tests; the worker must have ended).
void update_install_reset();
