// The server program: log level and options, start-up, the frame loop, the way out.
// State: main thread only.
#include <cstdio>
#include <cstdlib>
#include <span>

#include "engine/file_io.h"
#include "engine/log/log.h"
#include "engine/paths.h"
#include "engine/startup.h"
#include "targets/server/command_line.h"
#include "targets/server/readiness.h"
#include "targets/server/runtime.h"
#include "targets/server/signals.h"

namespace {

void log_start_lines(const Server_Log_Level_Result& level) {
  log_info(Log_Subsystem::NONE, "Server log level configured level=% source=%.", project_log_level_name(level.level),
           level.from_environment ? SERVER_LOG_LEVEL_ENV : std::string_view("default"));
  log_info(Log_Subsystem::NONE, "Hello, server");
}

int leave(bool loop_stopped_by_flag) {
  if (loop_stopped_by_flag) quit();
  server_clear_readiness();
  if (startup_phase.load() != Startup_Phase::STOPPED) quit();
  if (process_exit_code != 0) {
    std::fflush(nullptr);
    std::_Exit(process_exit_code);
  }
  log_file_close(true);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Information lines go to standard output and errors to standard error; a supervisor often
  // sends both to one file, where a fully buffered stdout would tear and reorder the lines.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  install_project_logger(false);
  Server_Log_Level_Result level = server_log_level_from_environment();
  if (!level.ok) {
    log_error(Log_Subsystem::NONE, "Invalid % value; expected normal, verbose, or very-verbose.", SERVER_LOG_LEVEL_ENV);
    return 1;
  }
  project_logger_set_level(level.level);
  apply_project_log_level_to_context(level.level);

  Target_Command_Line_Definition definition = server_command_line_definition();
  Server_Command_Line_Result options =
      load_server_command_line(definition, std::span<const char* const>(argv, static_cast<size_t>(argc)));
  Target_Command_Line_Handling handling = handle_target_command_line(options.command_line, definition);
  if (handling.stop) return handling.exit_code;

  // A node's files live where it is started, or where it is told: several nodes may share one
  // binary.
  init_game_filesystem_at(options.config.game_root);
  if (!directory_exists(game_filesystem_root())) {
    log_error(Log_Subsystem::NONE, "The game root % is not a folder.", game_filesystem_root());
    return 1;
  }
  log_file_open("server");
  log_start_lines(level);
  install_server_signal_handlers();
  startup_enter_phase(Startup_Phase::INITIALIZING);
  if (!init(options.config)) {
    // A failed start must not look like a clean stop to a supervisor; a stop signal that
    // arrived during start-up still is one.
    if (process_exit_code == 0 && shutdown_signal.load() == 0) process_exit_code = 1;
    return leave(false);
  }
  if (!running.load()) return leave(false);
  run_frame_loop();
  return leave(!running.load());
}
