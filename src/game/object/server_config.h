#pragma once
// The server's settings after its environment and command line are read.
// State: one value built in main before anything starts, read-only afterwards (main thread).
#include <string>
#include <string_view>
#include <vector>

#include "engine/base.h"
#include "engine/socket/socket.h"

constexpr u16 DEFAULT_SERVER_PORT = 3791;
constexpr u16 DEFAULT_METRICS_PORT = 9101;
constexpr s64 DEFAULT_MAX_CLIENTS = 32;
constexpr s64 MAX_CLIENTS_LIMIT = SOCKET_HOST_MAX_PEERS;  // the transport's peer limit
constexpr s64 SIMULATION_WORKERS_LIMIT = 1024;
// New accounts a login may make: per client address within 10 minutes, per node within a minute.
constexpr s64 DEFAULT_NEW_ACCOUNTS_PER_ADDRESS = 3;
constexpr s64 DEFAULT_NEW_ACCOUNTS_PER_NODE = 60;
constexpr s64 NEW_ACCOUNTS_LIMIT = 100000;

// A node id: 1 to 64 bytes, each an ASCII letter, a digit, '_', '-' or '.'. The configuration
// and the store's topology statements check ids with it.
inline bool node_id_is_valid(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '_' && c != '-' && c != '.') return false;
  }
  return true;
}

struct Cluster_Endpoint {
  std::string host;
  u16 port = 0;
};

struct Server_Config {
  u16 port = DEFAULT_SERVER_PORT;
  u16 metrics_port = DEFAULT_METRICS_PORT;  // 0 disables the metrics endpoint
  s64 max_clients = DEFAULT_MAX_CLIENTS;     // client connections the host accepts at once
  // Simulation worker threads; 0: one per processor. Nodes sharing one machine split it.
  s64 simulation_workers = 0;
  bool allow_empty_passwords = false;        // accounts may log in with an empty password
  s64 new_accounts_per_address = DEFAULT_NEW_ACCOUNTS_PER_ADDRESS;  // 0: no new accounts
  s64 new_accounts_per_node = DEFAULT_NEW_ACCOUNTS_PER_NODE;
  // The development calls (world reset, spawns, clock) are served only when switched on, and
  // then only to the user names listed.
  bool debug_calls = false;
  std::vector<std::string> debug_players;
  std::string database_url;
  std::string node_id;
  Cluster_Endpoint node_advertise;
  std::vector<Cluster_Endpoint> node_seeds;  // the environment's first
  // The long-term identity key's file; empty: the default file under the game root, created on
  // first start. A configured file must exist, so that every node of a cluster presents the
  // one identity the operator handed out.
  std::string identity_key_file;
  // The file holding the cluster secret in hexadecimal; empty: QUORLS_CLUSTER_SECRET. The secret
  // itself never sits here: it is read into guarded memory at start-up.
  std::string cluster_secret_file;
  // The IPv4 address the client and node hosts listen on; empty: every address.
  std::string bind_host;
  // The folder of the node's data/, logs/ and other files; empty: the working directory.
  std::string game_root;
};
