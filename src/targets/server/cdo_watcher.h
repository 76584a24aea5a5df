#pragma once
// Hot reload of default-object files: an inotify watcher over "data/CDO" polled by frame_start.
// State: main thread only.
#include "engine/file_watcher.h"

extern File_Watcher server_cdo_file_watcher;
extern bool server_cdo_file_watcher_ready;

// False (after a warning) when the watcher cannot start; the server runs on without hot reload.
bool start_server_cdo_file_watcher();
void stop_server_cdo_file_watcher();
void server_cdo_file_watcher_callback(const File_Change& change, void* user);
// Delivers the merged changes to the callback; nothing while the watcher is not running.
void server_cdo_file_watcher_poll();
