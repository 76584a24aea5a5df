#pragma once
// The server's options: its table for the shared parser, the environment variables under them,
// the parsing and validation of each value, and the log level from QUORLS_LOG_LEVEL.
// State: none; main thread only (runs first thing in main). Errors are returned, never logged.
#include <span>
#include <string>
#include <string_view>

#include "engine/log/log.h"
#include "game/object/server_config.h"
#include "targets/shared/command_line.h"

constexpr u16 SERVER_OPTION_PORT = 100;
constexpr u16 SERVER_OPTION_DATABASE_URL = 101;
constexpr u16 SERVER_OPTION_NODE_ID = 102;
constexpr u16 SERVER_OPTION_NODE_ADVERTISE = 103;
constexpr u16 SERVER_OPTION_NODE_SEED = 104;
constexpr u16 SERVER_OPTION_METRICS_PORT = 105;
constexpr u16 SERVER_OPTION_IDENTITY_KEY_FILE = 106;
constexpr u16 SERVER_OPTION_MAX_CLIENTS = 107;
constexpr u16 SERVER_OPTION_ALLOW_EMPTY_PASSWORDS = 108;
constexpr u16 SERVER_OPTION_DEBUG_CALLS = 109;
constexpr u16 SERVER_OPTION_CLUSTER_SECRET_FILE = 110;
constexpr u16 SERVER_OPTION_BIND_HOST = 111;
constexpr u16 SERVER_OPTION_SIMULATION_WORKERS = 112;
constexpr u16 SERVER_OPTION_NEW_ACCOUNTS_PER_ADDRESS = 113;
constexpr u16 SERVER_OPTION_NEW_ACCOUNTS_PER_NODE = 114;
constexpr u16 SERVER_OPTION_GAME_ROOT = 115;

constexpr std::string_view SERVER_LOG_LEVEL_ENV = LOG_LEVEL_ENV;

struct Server_Command_Line_Result {
  Target_Command_Line_Result command_line;
  Server_Config config;
};

Target_Command_Line_Definition server_command_line_definition();

// Reads the sixteen QUORLS_* variables (unset reads as empty) and parses the process arguments.
// QUORLS_CLUSTER_SECRET is not among them: start-up reads it straight into guarded memory.
Server_Command_Line_Result load_server_command_line(const Target_Command_Line_Definition& definition,
                                                    std::span<const char* const> arguments);

struct Server_Environment_Texts {
  std::string port;
  std::string database_url;
  std::string node_id;
  std::string node_advertise;
  std::string node_seeds;
  std::string metrics_port;
  std::string identity_key_file;
  std::string max_clients;
  std::string debug_calls;    // "1" switches the debug calls on
  std::string debug_players;  // comma-separated user names
  std::string bind_host;
  std::string simulation_workers;
  std::string new_accounts_per_address;
  std::string new_accounts_per_node;
  std::string game_root;
};
Server_Command_Line_Result parse_server_command_line(std::span<const char* const> arguments,
                                                     const Target_Command_Line_Definition& definition,
                                                     const Server_Environment_Texts& environment);

struct Server_Port_Parse {
  bool ok = false;
  u16 port = 0;
  std::string error;
};
// `source` names where the text came from ("--port", "QUORLS_SERVER_PORT") in the error.
Server_Port_Parse parse_server_port(std::string_view text, std::string_view source);
Server_Port_Parse parse_metrics_port(std::string_view text, std::string_view source);

struct Cluster_Endpoint_Parse {
  bool ok = false;
  Cluster_Endpoint endpoint;
  std::string error;
};
Cluster_Endpoint_Parse parse_cluster_endpoint(std::string_view text, std::string_view source);

struct Server_Parse_Status {
  bool ok = false;
  std::string error;
};
// Appends each endpoint in order; those before a failing piece stay appended.
Server_Parse_Status parse_cluster_seed_list(std::string_view text, std::string_view source,
                                            std::vector<Cluster_Endpoint>& seeds);

// An IPv4 literal ("127.0.0.2"); anything else is refused with the error naming `source`.
Server_Parse_Status parse_bind_host(std::string_view text, std::string_view source);

// Empty when the configuration is valid, else the error text.
std::string validate_server_config(const Server_Config& config);

// The server's level: QUORLS_LOG_LEVEL, verbose when unset (engine/log/log.h).
using Server_Log_Level_Result = Log_Level_Choice;
Server_Log_Level_Result server_log_level_from_environment();
Server_Log_Level_Result parse_server_log_level(std::string_view text);
