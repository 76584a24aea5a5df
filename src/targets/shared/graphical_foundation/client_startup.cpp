#include "targets/shared/graphical_foundation/client_startup.h"

#include "engine/log/log.h"
#include "targets/client/network/client_network.h"

bool window_created = false;
bool runtime_assets_initialized = false;
bool texture_manager_initialized = false;
bool asset_watcher_running = false;
bool client_network_initialized = false;
bool fog_of_war_initialized = false;

constexpr u16 CLIENT_OPTION_LOGIN = 100;

const Target_Command_Line_Definition& client_command_line_definition() {
  static const Target_Command_Line_Definition definition = {
      "quorls",
      {{CLIENT_OPTION_LOGIN, "--login", "-login", "", "username", "Log in as the named development account.", false}},
      {}};
  return definition;
}

Target_Command_Line_Result load_client_command_line(std::span<const char* const> arguments) {
  Target_Command_Line_Result result = parse_target_command_line(arguments, client_command_line_definition());
  if (result.ok && result.action == Target_Command_Line_Action::RUN) {
    Target_Command_Line_Lookup login = target_command_line_value(result, CLIENT_OPTION_LOGIN);
    if (login.found) {
      client_session.auto_login = true;
      client_session.auto_login_username = std::string(login.value);
    }
  }
  return result;
}

int client_main(int argc, char** argv) {
  install_project_logger(false);
  project_logger_data.enabled_user_flags = LOG_SUBSYSTEM_DEFAULT;
  project_logger_set_level(VERY_VERBOSE);
  Target_Command_Line_Result command_line =
      load_client_command_line(std::span<const char* const>(argv, static_cast<size_t>(argc)));
  Target_Command_Line_Handling handling = handle_target_command_line(command_line, client_command_line_definition());
  if (handling.stop) return handling.exit_code;
  return 0;
}
