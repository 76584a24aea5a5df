// State: main thread only.
#include "targets/server/cdo_watcher.h"

#include "engine/log/log.h"
#include "engine/paths.h"
#include "game/object/default_objects.h"

// Passes changes under data/CDO on to cdo_file_changed, so default objects can be reloaded while
// the server runs. A start sets up the watcher and adds the directory, each poll delivers what has
// gathered, and a stop releases it. The ready flag is set only after both start steps succeed;
// until then poll and stop do nothing.
File_Watcher server_cdo_file_watcher;
bool server_cdo_file_watcher_ready = false;

bool start_server_cdo_file_watcher() {
  if (server_cdo_file_watcher_ready) return true;
  File_Watcher_Settings settings;  // every event, 0.1 s merge, recursive, quiet, 8000-byte buffer
  if (!file_watcher_init(&server_cdo_file_watcher, server_cdo_file_watcher_callback, nullptr, settings)) {
    server_cdo_file_watcher = File_Watcher{};
    log_warning(Log_Subsystem::CONTENT, "Could not initialize the server CDO file watcher.");
    return false;
  }
  std::string directory = game_path("data/CDO");
  if (!file_watcher_add_directory(&server_cdo_file_watcher, directory)) {
    // Initialisation has succeeded by this point, so the watcher must be released before it is
    // reset; the failure branch above only resets it.
    file_watcher_release(&server_cdo_file_watcher);
    server_cdo_file_watcher = File_Watcher{};
    log_warning(Log_Subsystem::CONTENT, "Could not watch the CDO directory '%'.", directory);
    return false;
  }
  server_cdo_file_watcher_ready = true;
  return true;
}

void stop_server_cdo_file_watcher() {
  if (!server_cdo_file_watcher_ready) return;
  file_watcher_release(&server_cdo_file_watcher);
  server_cdo_file_watcher = File_Watcher{};
  server_cdo_file_watcher_ready = false;
}

void server_cdo_file_watcher_callback(const File_Change& change, void*) { cdo_file_changed(change); }

void server_cdo_file_watcher_poll() {
  if (server_cdo_file_watcher_ready) file_watcher_process_changes(&server_cdo_file_watcher);
}
