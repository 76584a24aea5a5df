#pragma once
// The server's settings after its environment and command line are read.
// State: one value built in main before anything starts, read-only afterwards (main thread).
#include <string>
#include <vector>

#include "engine/base.h"

constexpr u16 DEFAULT_SERVER_PORT = 3791;
constexpr u16 DEFAULT_METRICS_PORT = 9101;

struct Cluster_Endpoint {
  std::string host;
  u16 port = 0;
};

struct Server_Config {
  u16 port = DEFAULT_SERVER_PORT;
  u16 metrics_port = DEFAULT_METRICS_PORT;  // 0 disables the metrics endpoint
  std::string database_url;
  std::string node_id;
  Cluster_Endpoint node_advertise;
  std::vector<Cluster_Endpoint> node_seeds;  // the environment's first
};
