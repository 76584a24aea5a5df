#pragma once
// A cluster of real server processes for end-to-end tests: each node has its own id, loopback
// address (127.0.0.1, .2, .3 ...), node port, game and metrics ports and game root (working
// directory), and all share one database and one cluster secret (given through the
// environment, never on the command line). The fixture waits for log lines and metrics, sends
// signals and writes each node's fault file. Every wait is bounded in time.
// State: the test's thread only.
#include <map>
#include <memory>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/base.h"
#include "support/server_process/server_process.h"

struct Cluster_Node {
  std::string id;
  std::string host;
  u16 node_port = 0;
  std::vector<std::string> env;
  std::unique_ptr<Server_Process> process;

  std::string endpoint() const { return host + ":" + std::to_string(node_port); }
  // Where its game clients connect, as a hand-off to it names it ("host:port").
  std::string game_endpoint() const { return host + ":" + std::to_string(env_port(env, "QUORLS_SERVER_PORT")); }
  int metrics_port() const { return env_port(env, "QUORLS_METRICS_PORT"); }
};

// SQL for a migrated store that splits the fresh world's one square (side 2 at -1, -1) into four
// units of side 1 and gives unit i to owners[i] (four entries), registering the owners in the
// order they are first named (so that order is also their id prefix order). Cluster tests
// normally start on a fresh world and let the control node place the units; this is for a test
// that needs one fixed layout of owners before any node starts.
std::string cluster_unit_owners_sql(const std::vector<std::string>& owners);

// SQL that stores an account (password "pw") with its saved camera (world pixels): a login goes
// to the node owning the player's camera, so a test that logs a player in on one node puts its
// camera in a unit of that node. Empty when the password could not be hashed.
std::string cluster_player_account_sql(const std::string& username, u64 id, f32 camera_x, f32 camera_y);

// SQL that keeps every unit's stored cost as it is from now on: the nodes publish their measured
// costs at each lease renewal, and a test that chose costs for the planner keeps them.
std::string cluster_keep_unit_costs_sql();

// Turns the node's log up to verbose (a hand-off's activation and the timing reports are
// verbose lines).
void cluster_log_verbose(Cluster_Node& node);
// A verbose node's output without its periodic lines (timings, generated-block writes, missing
// defaults), for failure messages.
std::string cluster_quiet_output(const std::string& output);

// SQL that deletes the RESERVED stacks lying on the ground (their slots go with them) and answers
// how many: a test that deletes the seeded tasks removes the goods they held too, or their owner
// gives the orphaned reservations back and the quorls go and haul them.
std::string cluster_drop_reserved_ground_goods_sql();

// Seconds on the steady clock, for the tests' bounded waits.
double cluster_now();

// The south-west chunk of a ready unit the node owns (the lowest one, as text), read through the
// test's `sql` every 50 ms until there is one; false when `seconds` pass first.
// Asks `done` every 20 ms until it holds or `seconds` pass; its last answer.
template <typename Done>
bool cluster_poll(Done done, double seconds) {
  const double ends = cluster_now() + seconds;
  for (int i = 0; i < 100000 && cluster_now() < ends; i++) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

template <typename Sql>
bool cluster_wait_for_ready_unit(Sql&& sql, const std::string& owner, double seconds, s64& chunk_x, s64& chunk_y) {
  const double ends = cluster_now() + seconds;
  for (int i = 0; i < 100000; i++) {
    std::istringstream square(sql("SELECT coalesce(min(min_x || ' ' || min_y), '') FROM simulation_units WHERE "
                                  "owner_node_id = '" + owner + "' AND ready"));
    if (square >> chunk_x >> chunk_y) return true;
    if (cluster_now() >= ends) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}
// The number right after `prefix` in the text (its first occurrence), -1 when absent.
s64 cluster_number_after(const std::string& text, const std::string& prefix);

class Cluster_Fixture {
 public:
  // secret_hex: the cluster secret as QUORLS_CLUSTER_SECRET takes it.
  Cluster_Fixture(std::string database_url, std::string secret_hex);
  ~Cluster_Fixture();
  Cluster_Fixture(const Cluster_Fixture&) = delete;
  Cluster_Fixture& operator=(const Cluster_Fixture&) = delete;

  // Names a node and gives it its ports, so others can be seeded with it before it runs.
  Cluster_Node& add(const std::string& id, const std::string& host);
  // Starts the named node, seeded with the named others, reading faults from its game root's
  // faults.txt, which holds `faults` before the program starts. A node whose process ended may be
  // started again: a restart in a fresh game root, the earlier run's output and files gone.
  bool start(const std::string& id, const std::vector<std::string>& seed_ids, const std::string& faults = "");
  Cluster_Node& node(const std::string& id);

  bool wait_for_output(const std::string& id, const std::string& text, double seconds);
  // How often the text appears in the node's output so far.
  s64 count_output(const std::string& id, const std::string& text);
  // The node's output and every file under its logs/ folder.
  std::string everything_logged(const std::string& id);
  // The metrics page's body; empty when the page could not be read.
  std::string metrics_page(const std::string& id);
  // One sample's value as the page prints it (name and labels exactly), empty when absent.
  std::string metric(const std::string& id, const std::string& sample);
  // The same sample as a number, -1 when absent.
  s64 metric_number(const std::string& id, const std::string& sample);
  // Polls until the sample has the value.
  bool wait_for_metric(const std::string& id, const std::string& sample, const std::string& value, double seconds);
  void signal(const std::string& id, int number);
  // Replaces the node's fault file at once (a rename, so the node never reads half of it).
  void set_faults(const std::string& id, const std::string& text);
  // SIGTERM to every running node, then waits for each to end; the exit codes by id.
  std::map<std::string, int> stop_all(double seconds);

 private:
  std::string database_url_;
  std::string secret_hex_;
  std::vector<std::unique_ptr<Cluster_Node>> nodes_;
};

// Two added nodes started one after the other, the second seeded with the first once that one
// is admitted, until the placement has given the second a ready unit. The south-west chunk of a
// ready unit of each; `failure` names the step that did not happen within `seconds`, with that
// node's output, and is empty when all did.
struct Cluster_Pair_Start {
  s64 first_x = 0, first_y = 0, second_x = 0, second_y = 0;
  std::string failure;
};
Cluster_Pair_Start cluster_start_pair(Cluster_Fixture& cluster, const std::function<std::string(const std::string&)>& sql,
                                      const std::string& first, const std::string& second, double seconds);
