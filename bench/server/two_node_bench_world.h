#pragma once
// What the two-node benchmarks share: a migrated scratch database on the benchmarks' cluster
// where node a owns the four units of the fresh world and the one of chunk (0, 0) is the
// heaviest, its cost kept, so node b is given it when it joins; and a login that waits for its
// answer. Every wait is bounded.
#include <libpq-fe.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/format.h"
#include "store/bench_scratch_database.h"
#include "support/cluster_fixture.h"
#include "support/test_client/test_client.h"

// Dropped at the end. `error` says why the database could not be made ready.
struct Two_Node_Bench_World {
  Bench_Scratch_Database scratch;
  PGconn* conn = nullptr;
  const std::string& url = scratch.url;
  const std::string& error = scratch.error;

  Two_Node_Bench_World(const char* base, const std::string& prefix) : scratch(base, tprint("%_%", prefix, getpid())) {
    if (!error.empty()) return;
    conn = PQconnectdb(url.c_str());
    exec_or_die(conn, cluster_unit_owners_sql({"a", "a", "a", "a"}));
    exec_or_die(conn, "UPDATE simulation_units SET tick_cost_us = CASE WHEN min_x = 0 AND min_y = 0 THEN 900 ELSE 5 END");
    exec_or_die(conn, cluster_keep_unit_costs_sql());
  }
  ~Two_Node_Bench_World() {
    if (conn) PQfinish(conn);
  }
  Two_Node_Bench_World(const Two_Node_Bench_World&) = delete;
  Two_Node_Bench_World& operator=(const Two_Node_Bench_World&) = delete;
};

// Logs in on the node and waits for PLAYER_LOGIN.
inline bool two_node_bench_log_in(Test_Client& client, const Cluster_Node& node, const std::string& name,
                                  double seconds) {
  if (!client.connect(server_game_port(node.env), 10.0, node.host)) return false;
  client.send_hello();
  client.send_login(name, "pw");
  return client.pump_until([&] {
    for (const std::vector<u8>& m : client.pending())
      if (server_call_id(m) == RPC_SERVER_ID::PLAYER_LOGIN) return true;
    return false;
  }, seconds);
}
