#pragma once
// Asset hot reload: while the client runs, the data folder is watched; a changed shader source
// recompiles the shaders and rebuilds the pipelines, any other file goes to the asset catalog's
// reload. Each change is announced on screen, failures in red while the last good version stays.
// State: main thread only (the watcher is polled at the start of each frame).
#include "engine/base.h"
#include "engine/file_watcher.h"

// The watcher's set-up, replaceable so that a test can make it fail.
extern bool (*asset_watcher_file_watcher_init)(File_Watcher* watcher, File_Change_Callback callback, void* user,
                                               const File_Watcher_Settings& settings);

// False (logged) when the watcher cannot be set up; a data folder that cannot be watched only
// disables hot reload. Sets asset_watcher_running.
bool start_asset_watcher();
void asset_file_watcher_callback(const File_Change& change, void* user);
// Handles the changes that arrived, one at a time in the watcher's order.
void asset_watcher_poll();
// Releases the watcher and clears asset_watcher_running.
void stop_asset_watcher();
