// State: none; main thread only.
#include "targets/server/command_line.h"

#include <arpa/inet.h>

#include <cstdlib>

#include "engine/format.h"

namespace {

// Builds a checked Server_Config from environment variables and command-line options. The
// environment is first copied into plain texts; then the arguments are parsed, the environment's
// values applied, the options laid over them and the outcome validated. Each stage reports through
// a Config_Step, and the first error found is the one handed to the command line's result. The
// text parsers take the name of the variable or option they read, so one check serves both sources
// and its message still names the right one.
const char* env_or_null(const char* name) { return std::getenv(name); }

// An unset variable and an empty one both come back as empty text, which apply_environment treats
// as not given for the settings it parses. The copy also means nothing holds on to the pointer
// from getenv, which a later change of the environment may invalidate.
std::string env_text(const char* name) {
  const char* value = env_or_null(name);
  return value ? std::string(value) : std::string();
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// "a, b,,c" -> a, b, c: blanks around a name are dropped, and so are empty pieces.
std::vector<std::string> split_user_names(std::string_view text) {
  std::vector<std::string> names;
  size_t start = 0;
  // The end is included so that the last piece is handled like the others: for "a,b" start goes 0,
  // 2, then 4, which is past the size of 3 and ends the loop.
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    while (!piece.empty() && is_blank(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && is_blank(piece.back())) piece.remove_suffix(1);
    if (!piece.empty()) names.emplace_back(piece);
    start = end + 1;
  }
  return names;
}

// Base-10 integer with optional leading blanks, a sign and blanks after it; nothing may follow
// the digits. Values beyond the port range only need to be known as too large.
bool parse_port_integer(std::string_view text, s64& value) {
  size_t i = 0;
  while (i < text.size() && is_blank(text[i])) i++;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    i++;
    while (i < text.size() && is_blank(text[i])) i++;
  }
  // Empty text, blanks alone or a sign without digits fail here, before the digit loop could pass
  // them as 0.
  if (i >= text.size()) return false;
  s64 number = 0;
  for (; i < text.size(); i++) {
    if (text[i] < '0' || text[i] > '9') return false;
    // Digits stop being added once the number reaches 1000000, so it never exceeds 9999999 and a
    // long run cannot overflow: "70000000000" ends as 7000000, still above the port range. The
    // remaining characters are still checked to be digits.
    if (number < 1000000) number = number * 10 + (text[i] - '0');
  }
  value = negative ? -number : number;
  return true;
}

// The lowest accepted value is the only difference between the two kinds of port: 1 for the server
// port, 0 for the metrics port.
Server_Port_Parse parse_port_in_range(std::string_view text, std::string_view source, s64 lowest) {
  Server_Port_Parse out;
  s64 value = 0;
  // The range is checked on the wide value before the cast to u16 below; 65536 would otherwise
  // wrap to port 0.
  if (!parse_port_integer(text, value) || value < lowest || value > 65535) {
    out.error = tprint("% must be an integer from % through 65535.", source, lowest);
    return out;
  }
  out.ok = true;
  out.port = static_cast<u16>(value);
  return out;
}

// Outcome of applying one setting. A default-made step means success, so `return {}` reports that
// all went well, and the error text is filled only together with ok = false.
struct Config_Step {
  bool ok = true;
  std::string error;
};

// Like the other take_ helpers, writes its target only after the check has passed, so a refused
// text leaves the default or the earlier value in place.
Config_Step take_port(Server_Port_Parse parsed, u16& port) {
  if (!parsed.ok) return {false, parsed.error};
  port = parsed.port;
  return {};
}

// 1 through the transport's peer limit.
Config_Step take_max_clients(std::string_view text, std::string_view source, s64& max_clients) {
  s64 value = 0;
  if (!parse_port_integer(text, value) || value < 1 || value > MAX_CLIENTS_LIMIT)
    return {false, tprint("% must be an integer from 1 through %.", source, MAX_CLIENTS_LIMIT)};
  max_clients = value;
  return {};
}

Config_Step take_simulation_workers(std::string_view text, std::string_view source, s64& workers) {
  s64 value = 0;
  if (!parse_port_integer(text, value) || value < 1 || value > SIMULATION_WORKERS_LIMIT)
    return {false, tprint("% must be an integer from 1 through %.", source, SIMULATION_WORKERS_LIMIT)};
  workers = value;
  return {};
}

// The lower bound comes from the caller: 0 for the limit per address, where zero means that no
// accounts may be made, and 1 for the limit per node.
Config_Step take_new_accounts(std::string_view text, std::string_view source, s64 least, s64& count) {
  s64 value = 0;
  if (!parse_port_integer(text, value) || value < least || value > NEW_ACCOUNTS_LIMIT)
    return {false, tprint("% must be an integer from % through %.", source, least, NEW_ACCOUNTS_LIMIT)};
  count = value;
  return {};
}

Config_Step take_endpoint(Cluster_Endpoint_Parse parsed, Cluster_Endpoint& endpoint) {
  if (!parsed.ok) return {false, parsed.error};
  endpoint = parsed.endpoint;
  return {};
}

// parse_bind_host only checks the text, so the address is stored here exactly as it was written.
Config_Step take_bind_host(std::string_view text, std::string_view source, std::string& bind_host) {
  Server_Parse_Status parsed = parse_bind_host(text, source);
  if (!parsed.ok) return {false, parsed.error};
  bind_host = std::string(text);
  return {};
}

// The four plain texts are copied even when empty, because validate_server_config judges later
// whether a value is required. The parsed settings are touched only when their text is not empty,
// which keeps the config's defaults. Each check runs only while step.ok holds, so a later success
// cannot overwrite the first error.
Config_Step apply_environment(const Server_Environment_Texts& env, Server_Config& config) {
  config.database_url = env.database_url;
  config.node_id = env.node_id;
  config.identity_key_file = env.identity_key_file;
  config.game_root = env.game_root;
  Config_Step step;
  if (!env.port.empty()) step = take_port(parse_server_port(env.port, "QUORLS_SERVER_PORT"), config.port);
  if (step.ok && !env.metrics_port.empty())
    step = take_port(parse_metrics_port(env.metrics_port, "QUORLS_METRICS_PORT"), config.metrics_port);
  if (step.ok && !env.max_clients.empty())
    step = take_max_clients(env.max_clients, "QUORLS_MAX_CLIENTS", config.max_clients);
  if (step.ok && !env.simulation_workers.empty())
    step = take_simulation_workers(env.simulation_workers, "QUORLS_SIMULATION_WORKERS", config.simulation_workers);
  if (step.ok && !env.new_accounts_per_address.empty())
    step = take_new_accounts(env.new_accounts_per_address, "QUORLS_NEW_ACCOUNTS_PER_ADDRESS", 0,
                             config.new_accounts_per_address);
  if (step.ok && !env.new_accounts_per_node.empty())
    step = take_new_accounts(env.new_accounts_per_node, "QUORLS_NEW_ACCOUNTS_PER_NODE", 1, config.new_accounts_per_node);
  // Only the exact text "1" turns the debug calls on; "true" or "yes" leaves them off.
  config.debug_calls = env.debug_calls == "1";
  // The names come from the environment alone; no command-line option sets them.
  config.debug_players = split_user_names(env.debug_players);
  if (step.ok && !env.node_advertise.empty())
    step = take_endpoint(parse_cluster_endpoint(env.node_advertise, "QUORLS_NODE_ADVERTISE"), config.node_advertise);
  if (step.ok && !env.bind_host.empty()) step = take_bind_host(env.bind_host, "QUORLS_BIND_HOST", config.bind_host);
  if (step.ok && !env.node_seeds.empty()) {
    Server_Parse_Status seeds = parse_cluster_seed_list(env.node_seeds, "QUORLS_NODE_SEEDS", config.node_seeds);
    step = {seeds.ok, seeds.error};
  }
  return step;
}

// Applies one parsed value over whatever the environment left. The two flags can only be switched
// on here, so QUORLS_DEBUG_CALLS=1 cannot be undone from the command line. --node-seed is not
// handled in this switch, since it adds to a list instead of replacing a value; apply_options does
// that.
Config_Step apply_single_option(const Target_Command_Line_Value& value, Server_Config& config) {
  switch (value.id) {
    case SERVER_OPTION_PORT: return take_port(parse_server_port(value.value, "--port"), config.port);
    case SERVER_OPTION_DATABASE_URL: config.database_url = value.value; return {};
    case SERVER_OPTION_NODE_ID: config.node_id = value.value; return {};
    case SERVER_OPTION_NODE_ADVERTISE:
      return take_endpoint(parse_cluster_endpoint(value.value, "--node-advertise"), config.node_advertise);
    case SERVER_OPTION_METRICS_PORT:
      return take_port(parse_metrics_port(value.value, "--metrics-port"), config.metrics_port);
    case SERVER_OPTION_IDENTITY_KEY_FILE: config.identity_key_file = value.value; return {};
    case SERVER_OPTION_MAX_CLIENTS: return take_max_clients(value.value, "--max-clients", config.max_clients);
    case SERVER_OPTION_ALLOW_EMPTY_PASSWORDS: config.allow_empty_passwords = true; return {};
    case SERVER_OPTION_DEBUG_CALLS: config.debug_calls = true; return {};
    case SERVER_OPTION_CLUSTER_SECRET_FILE: config.cluster_secret_file = value.value; return {};
    case SERVER_OPTION_BIND_HOST: return take_bind_host(value.value, "--bind-host", config.bind_host);
    case SERVER_OPTION_SIMULATION_WORKERS:
      return take_simulation_workers(value.value, "--simulation-workers", config.simulation_workers);
    case SERVER_OPTION_NEW_ACCOUNTS_PER_ADDRESS:
      return take_new_accounts(value.value, "--new-accounts-per-address", 0, config.new_accounts_per_address);
    case SERVER_OPTION_NEW_ACCOUNTS_PER_NODE:
      return take_new_accounts(value.value, "--new-accounts-per-node", 1, config.new_accounts_per_node);
    case SERVER_OPTION_GAME_ROOT: config.game_root = value.value; return {};
    default: return {};
  }
}

// Single options in the order of their ids, then every seed in command-line order after the
// environment's seeds.
Config_Step apply_options(const Target_Command_Line_Result& parsed, Server_Config& config) {
  // A new single option needs an entry here as well as a case in apply_single_option, or it would
  // be parsed and then have no effect. The order also decides which error is reported: with both
  // --port and --max-clients wrong, the port's message comes first, however they were typed.
  const u16 single_ids[] = {SERVER_OPTION_PORT, SERVER_OPTION_DATABASE_URL, SERVER_OPTION_NODE_ID,
                            SERVER_OPTION_NODE_ADVERTISE, SERVER_OPTION_METRICS_PORT,
                            SERVER_OPTION_IDENTITY_KEY_FILE, SERVER_OPTION_MAX_CLIENTS,
                            SERVER_OPTION_ALLOW_EMPTY_PASSWORDS, SERVER_OPTION_DEBUG_CALLS,
                            SERVER_OPTION_CLUSTER_SECRET_FILE, SERVER_OPTION_BIND_HOST,
                            SERVER_OPTION_SIMULATION_WORKERS, SERVER_OPTION_NEW_ACCOUNTS_PER_ADDRESS,
                            SERVER_OPTION_NEW_ACCOUNTS_PER_NODE, SERVER_OPTION_GAME_ROOT};
  for (u16 id : single_ids) {
    for (const Target_Command_Line_Value& value : parsed.values) {
      if (value.id != id) continue;
      Config_Step step = apply_single_option(value, config);
      if (!step.ok) return step;
    }
  }
  for (const Target_Command_Line_Value& value : parsed.values) {
    if (value.id != SERVER_OPTION_NODE_SEED) continue;
    Cluster_Endpoint_Parse seed = parse_cluster_endpoint(value.value, "--node-seed");
    if (!seed.ok) return {false, seed.error};
    // Appends rather than replaces: with a:1 from the environment and --node-seed b:2, the list is
    // a:1, b:2.
    config.node_seeds.push_back(seed.endpoint);
  }
  return {};
}

constexpr std::string_view NODE_ID_MESSAGE =
    "Node id is required and may only contain letters, digits, '_', '-', and '.'.";

}  // namespace

Target_Command_Line_Definition server_command_line_definition() {
  Target_Command_Line_Definition definition;
  definition.executable = "server";
  // The ranges and defaults in these texts are written by hand, while the checks use constants
  // such as MAX_CLIENTS_LIMIT, so a changed limit must be changed here too. The last value of an
  // entry is true only for --node-seed, the one option that may be repeated.
  definition.options = {
      {SERVER_OPTION_PORT, "--port", "", "", "1-65535", "UDP port on which the server accepts clients.", false},
      {SERVER_OPTION_DATABASE_URL, "--database-url", "", "", "libpq-url", "PostgreSQL connection URL.", false},
      {SERVER_OPTION_NODE_ID, "--node-id", "", "", "id", "Unique cluster node identifier.", false},
      {SERVER_OPTION_NODE_ADVERTISE, "--node-advertise", "", "", "host:port",
       "Cluster endpoint advertised to other nodes.", false},
      {SERVER_OPTION_NODE_SEED, "--node-seed", "", "", "host:port",
       "Cluster seed endpoint; may be supplied more than once.", true},
      {SERVER_OPTION_METRICS_PORT, "--metrics-port", "", "", "1-65535",
       "TCP port serving Prometheus metrics; set to 0 to disable.", false},
      {SERVER_OPTION_IDENTITY_KEY_FILE, "--identity-key-file", "", "", "path",
       "Server identity key file (default: server_identity.key in the game root, created on first start).", false},
      {SERVER_OPTION_MAX_CLIENTS, "--max-clients", "", "", "1-4087", "Client connections accepted at once (default 32).",
       false},
      {SERVER_OPTION_ALLOW_EMPTY_PASSWORDS, "--allow-empty-passwords", "", "", "",
       "Accept logins with an empty password (unsafe; warned at start).", false},
      {SERVER_OPTION_DEBUG_CALLS, "--debug-calls", "", "", "",
       "Serve the debug calls to the players named in QUORLS_DEBUG_PLAYERS (unsafe; warned at start).", false},
      {SERVER_OPTION_CLUSTER_SECRET_FILE, "--cluster-secret-file", "", "", "path",
       "File holding the cluster secret in hexadecimal, at least 32 bytes (or QUORLS_CLUSTER_SECRET); required "
       "with --node-advertise.",
       false},
      {SERVER_OPTION_BIND_HOST, "--bind-host", "", "", "ipv4",
       "IPv4 address the client and node hosts listen on (default: every address).", false},
      {SERVER_OPTION_SIMULATION_WORKERS, "--simulation-workers", "", "", "1-1024",
       "Simulation worker threads (default: one per processor); nodes sharing a machine split it.", false},
      {SERVER_OPTION_NEW_ACCOUNTS_PER_ADDRESS, "--new-accounts-per-address", "", "", "0-100000",
       "New accounts one client address may make within 10 minutes (default 3; 0: none).", false},
      {SERVER_OPTION_NEW_ACCOUNTS_PER_NODE, "--new-accounts-per-node", "", "", "1-100000",
       "New accounts this node makes within a minute, from all addresses (default 60).", false},
      {SERVER_OPTION_GAME_ROOT, "--game-root", "", "", "path",
       "Folder of the node's data/, logs/ and other files (default: the working directory).", false},
  };
  definition.notes = {
      "Environment: QUORLS_SERVER_PORT, QUORLS_DATABASE_URL, QUORLS_NODE_ID, QUORLS_NODE_ADVERTISE, "
      "QUORLS_NODE_SEEDS, QUORLS_METRICS_PORT, QUORLS_IDENTITY_KEY_FILE, QUORLS_MAX_CLIENTS, QUORLS_DEBUG_CALLS, "
      "QUORLS_DEBUG_PLAYERS, QUORLS_CLUSTER_SECRET, QUORLS_BIND_HOST, QUORLS_SIMULATION_WORKERS, "
      "QUORLS_NEW_ACCOUNTS_PER_ADDRESS, QUORLS_NEW_ACCOUNTS_PER_NODE, QUORLS_GAME_ROOT",
      "Logging: QUORLS_LOG_LEVEL=normal|verbose|very-verbose (default: verbose)",
      "Command-line values override environment values.",
  };
  return definition;
}

Server_Command_Line_Result load_server_command_line(const Target_Command_Line_Definition& definition,
                                                    std::span<const char* const> arguments) {
  // QUORLS_CLUSTER_SECRET appears in the help notes but is deliberately absent from these texts,
  // so the secret is not copied into ordinary strings with the other settings.
  Server_Environment_Texts env;
  env.port = env_text("QUORLS_SERVER_PORT");
  env.database_url = env_text("QUORLS_DATABASE_URL");
  env.node_id = env_text("QUORLS_NODE_ID");
  env.node_advertise = env_text("QUORLS_NODE_ADVERTISE");
  env.node_seeds = env_text("QUORLS_NODE_SEEDS");
  env.metrics_port = env_text("QUORLS_METRICS_PORT");
  env.identity_key_file = env_text("QUORLS_IDENTITY_KEY_FILE");
  env.max_clients = env_text("QUORLS_MAX_CLIENTS");
  env.debug_calls = env_text("QUORLS_DEBUG_CALLS");
  env.debug_players = env_text("QUORLS_DEBUG_PLAYERS");
  env.bind_host = env_text("QUORLS_BIND_HOST");
  env.simulation_workers = env_text("QUORLS_SIMULATION_WORKERS");
  env.new_accounts_per_address = env_text("QUORLS_NEW_ACCOUNTS_PER_ADDRESS");
  env.new_accounts_per_node = env_text("QUORLS_NEW_ACCOUNTS_PER_NODE");
  env.game_root = env_text("QUORLS_GAME_ROOT");
  return parse_server_command_line(arguments, definition, env);
}

// Works only on the texts it is given and does not read the process environment itself, so it can
// be run with any made-up set of variables.
Server_Command_Line_Result parse_server_command_line(std::span<const char* const> arguments,
                                                     const Target_Command_Line_Definition& definition,
                                                     const Server_Environment_Texts& environment) {
  Server_Command_Line_Result result;
  result.command_line = parse_target_command_line(arguments, definition);
  // A failed parse, or an action other than RUN, returns with the config still at its defaults.
  // Missing or malformed settings therefore cannot turn such an action into an error.
  if (!result.command_line.ok || result.command_line.action != Target_Command_Line_Action::RUN) return result;
  Config_Step step = apply_environment(environment, result.config);
  // Options go second so that they overwrite the environment. The environment must still parse by
  // itself: QUORLS_SERVER_PORT=abc fails even when --port 4000 is given.
  if (step.ok) step = apply_options(result.command_line, result.config);
  if (step.ok) {
    std::string invalid = validate_server_config(result.config);
    if (!invalid.empty()) step = {false, invalid};
  }
  // The config keeps whatever was applied before the failure, so use it only after checking the
  // command line's result.
  if (!step.ok) target_command_line_fail(result.command_line, step.error);
  return result;
}

Server_Port_Parse parse_server_port(std::string_view text, std::string_view source) {
  return parse_port_in_range(text, source, 1);
}

Server_Port_Parse parse_metrics_port(std::string_view text, std::string_view source) {
  return parse_port_in_range(text, source, 0);
}

// Splits at the last colon, so "node1:4000" gives host node1 and port 4000, and earlier colons
// stay in the host. A missing colon, an empty host or an empty port is refused. The host is not
// checked beyond that, and port 0 fails because the server port's range applies.
Cluster_Endpoint_Parse parse_cluster_endpoint(std::string_view text, std::string_view source) {
  Cluster_Endpoint_Parse out;
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) {
    out.error = tprint("% must be host:port.", source);
    return out;
  }
  Server_Port_Parse port = parse_server_port(text.substr(colon + 1), source);
  if (!port.ok) {
    out.error = port.error;
    return out;
  }
  out.ok = true;
  out.endpoint.host = std::string(text.substr(0, colon));
  out.endpoint.port = port.port;
  return out;
}

// Adds to the list it is given without clearing it. Empty pieces are skipped, so "a:1,,b:2," adds
// two seeds. A bad piece stops the parse, and the seeds before it stay in the list.
Server_Parse_Status parse_cluster_seed_list(std::string_view text, std::string_view source,
                                            std::vector<Cluster_Endpoint>& seeds) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    size_t end = comma == std::string_view::npos ? text.size() : comma;
    std::string_view piece = text.substr(start, end - start);
    if (!piece.empty()) {
      Cluster_Endpoint_Parse seed = parse_cluster_endpoint(piece, source);
      if (!seed.ok) return {false, seed.error};
      seeds.push_back(seed.endpoint);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return {true, {}};
}

Server_Parse_Status parse_bind_host(std::string_view text, std::string_view source) {
  in_addr address{};
  // INET_ADDRSTRLEN is 16 and counts the terminator, so the longest dotted address, 15 characters,
  // still passes. The view is copied into a string because inet_pton needs terminated text. Host
  // names and IPv6 addresses fail, and the converted address itself is not used.
  if (text.empty() || text.size() >= INET_ADDRSTRLEN || inet_pton(AF_INET, std::string(text).c_str(), &address) != 1)
    return {false, tprint("% must be an IPv4 address such as 127.0.0.1.", source)};
  return {true, {}};
}

// Returns the message for the first broken rule, or empty text when the config is usable.
std::string validate_server_config(const Server_Config& config) {
  if (config.database_url.empty()) return "A database URL is required. Set QUORLS_DATABASE_URL or pass --database-url.";
  // A node without an id is accepted only when neither an advertised endpoint nor a seed is set,
  // which means it runs outside a cluster. An empty host stands for an endpoint that was not set,
  // since parse_cluster_endpoint never accepts one.
  if (config.node_id.empty()) {
    if (config.node_advertise.host.empty() && config.node_seeds.empty()) return {};
    return std::string(NODE_ID_MESSAGE);
  }
  if (!node_id_is_valid(config.node_id)) return std::string(NODE_ID_MESSAGE);
  // An id is present by now, and that alone makes the advertised endpoint required. Seeds stay
  // optional: an id and an endpoint without any seed pass.
  if (config.node_advertise.host.empty()) return "Node advertise endpoint is required when node discovery is configured.";
  return {};
}

// VERBOSE is the fallback level and has to agree with the default named in the help notes.
Server_Log_Level_Result server_log_level_from_environment() { return log_level_from_environment(VERBOSE); }

Server_Log_Level_Result parse_server_log_level(std::string_view text) { return parse_log_level(text); }
