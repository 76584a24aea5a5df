#pragma once
// The client program's start-up and shutdown: the command line, the log, the window, graphics,
// Dear ImGui, the pre-flight, the game's subsystems and runtime assets in a fixed order, the
// frame loop until the player quits, then the releases in a fixed order through quit.
// State: main thread only.
#include <span>

#include "engine/base.h"
#include "engine/log/log.h"
#include "targets/shared/command_line.h"

// Start-up flags: each is set when its step succeeded and cleared by quit after its release.
extern bool window_created;
extern bool runtime_assets_initialized;
extern bool texture_manager_initialized;
extern bool asset_watcher_running;
extern bool client_network_initialized;
extern bool fog_of_war_initialized;

// Whether the start-up checks that every port slot the client calls is filled (on in the
// program). The shell's own tests drive it with probes in place of the parts above it, and
// turn it off.
extern bool client_start_checks_ports;

// The process's exit code: 2 for a rejected command line, 1 when a port slot the client calls is
// empty, otherwise 0.
int client_main(int argc, char** argv);
// The client's logger, the first thing main does: every section but the per-entity ones, at
// normal level unless QUORLS_LOG_LEVEL asks for another (an unknown value is warned about and
// ignored). Very-verbose writes a line per packet; a session of play grew the log by megabytes
// an hour at that level. Returns the level installed.
Project_Log_Level install_client_logger();

const Target_Command_Line_Definition& client_command_line_definition();
// Parses the arguments (the first is the program's path) and, on success, applies "--login".
Target_Command_Line_Result load_client_command_line(std::span<const char* const> arguments);

bool init();
bool initializing_run_frame();
bool initialize_subsystems();
bool initialize_runtime_assets();
void quit(bool flush_terminal);
