#pragma once
// Three real game nodes a, b and c (on 127.0.0.1, .2 and .3) over a seeded world in a private
// PostgreSQL of their own, run as an operator runs them: one cluster secret, one server identity,
// each node with its own ports and game root, and a supervisor that starts a node again 2 s after
// it ended, whatever its exit code (same id and endpoint, at most 20 times), so a node refused its
// lease comes back until the store grants it, as `Restart=always` with `RestartSec=2` would. The supervisor runs in `supervise()`, which every wait below calls; a
// scenario that waits by other means calls it itself.
//
// Each node writes its world digest (QUORLS_WORLD_DIGEST) when a unit it took is hydrated, when it
// drains a unit it gives away and at quit; the file is replaced each time, so a scenario reads it
// right after the write it wants (`wait_for_digest`). Every wait is bounded in time.
// State: the test's thread only.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/base.h"
#include "support/cluster_fixture.h"
#include "support/world_seed/store_world_digest.h"
#include "support/world_seed/world_seed.h"
#include "targets/server/database/postgres_backend/database_state.h"

constexpr const char* CLUSTER_TICK = "torvane_server_simulation_tick";
constexpr const char* CLUSTER_ADMITTED = "Game node admitted at exact simulation boundary tick=";
constexpr const char* CLUSTER_LEASE_ACQUIRED = "Game node lease acquired node=";
constexpr const char* CLUSTER_COMMITTED = "SimulationUnit placement committed revision=";
constexpr const char* CLUSTER_DIGEST_WRITTEN = "World digest written to";

// How the store is stopped: fast (sessions ended, a clean shutdown) or immediate (crash
// recovery at the next start).
enum class Store_Stop { FAST, IMMEDIATE };

// The scenarios' world: 8 x 8 chunks in units of 2, 10 players and 600 quorls, or with
// QUORLS_CLUSTER_WORLD=full the full world (16 x 16 chunks, 40 players, 3,000 quorls).
World_Seed_Counts cluster_scenario_world();
// True when QUORLS_CLUSTER_WORLD=full asks for the full world.
bool cluster_full_world();

class Three_Node_Cluster {
 public:
  // The node ids in id prefix order (the first registered is the control node while ready).
  static const std::vector<std::string>& ids();

  Three_Node_Cluster();
  // Stops every node and the store, and removes the temporary folder.
  ~Three_Node_Cluster();
  Three_Node_Cluster(const Three_Node_Cluster&) = delete;
  Three_Node_Cluster& operator=(const Three_Node_Cluster&) = delete;

  // Starts the private store, migrates it and seeds the world; the nodes are named but not
  // started. False with `error()` when the store or the seed failed (or QUORLS_TEST_SOURCE_DIR is
  // unset: the store script lives in the source tree).
  bool set_up(const World_Seed_Counts& counts);
  const std::string& error() const { return error_; }
  const World_Seed& seed() const { return seed_; }

  // Starts the node, seeded with the other two; it is supervised from now on.
  bool start(const std::string& id);
  // Starts a, b and c in turn, each once the one before holds its lease (so their id prefixes,
  // and the control node's choice, follow the names), then waits until all three are admitted
  // and ticking.
  bool start_all(double seconds);
  // Whether the supervisor restarts the node when it ends (on by `start`).
  void set_supervised(const std::string& id, bool on);
  // One supervisor step: a supervised node that ended is started again once 2 s have passed
  // since its end was seen, while it has restarts left (bounded per node).
  void supervise();
  // How often the supervisor restarted the node.
  s64 restarts(const std::string& id);
  // The exit codes of the node's ended runs, oldest first.
  std::vector<int> exit_codes(const std::string& id);
  // The node's output of every run so far, the ended ones first.
  std::string output(const std::string& id);
  bool running(const std::string& id);

  // Polls `done` every 20 ms (with the supervisor) until it holds; false when time ran out.
  template <typename Done>
  bool wait_until(Done&& done, double seconds) {
    const double ends = cluster_now() + seconds;
    for (int i = 0; i < 100000; i++) {
      supervise();
      if (done()) return true;
      if (cluster_now() >= ends) return false;
      sleep_ms(20);
    }
    return false;
  }
  // The node's current run logged the text.
  bool wait_for_output(const std::string& id, const std::string& text, double seconds);
  // The nodes' current runs are admitted and their ticks advance.
  bool wait_admitted_and_ticking(const std::vector<std::string>& ids, double seconds);

  // The node's simulation tick from its metrics page; -1 when the page cannot be read.
  s64 tick(const std::string& id);
  // How many world digests the node's current run wrote so far.
  s64 digest_writes(const std::string& id);
  // Waits until the current run wrote more than `after` digests, then reads the file: its lines.
  bool wait_for_digest(const std::string& id, s64 after, double seconds, std::vector<std::string>& lines);
  // Every digest the node wrote in any run, oldest first, as the supervisor step saw them (it
  // reads each new file at once; writes come seconds apart).
  const std::vector<std::vector<std::string>>& digests(const std::string& id) { return supervised_[id].digests; }

  // The store's world digest through the fixture's own connection (connected again when the
  // store was restarted).
  Store_World_Digest store_digest();
  // A statement on the fixture's connection: the first column of the first row, "" when none or
  // on failure.
  std::string sql(const std::string& statement);

  // The units the node owns in the store, by id, with their squares "min_x min_y size".
  std::map<s64, std::string> units_of(const std::string& owner);

  // Signals the node's current run (SIGKILL, SIGSTOP, SIGCONT ...).
  void signal(const std::string& id, int number);
  // Stops or starts the store (its URL stays the same).
  bool stop_store(Store_Stop mode);
  bool start_store();

  // Stops every node (SIGTERM) and waits; supervision ends. The exit codes by id.
  std::map<std::string, int> stop_all(double seconds);

  // Processor seconds (user and system) of this test process and of every node run since the
  // fixture was made.
  double cpu_seconds();

  Cluster_Fixture& nodes() { return *cluster_; }
  const std::string& database_url() const { return database_url_; }

 private:
  struct Supervised {
    bool on = false;
    double ended_at = -1;  // when the supervisor saw the run end, -1 while it runs
    s64 restarts = 0;
    std::vector<int> exit_codes;
    std::string earlier_output;
    s64 digests_read = 0;  // of the current run
    std::vector<std::vector<std::string>> digests;
  };
  static void sleep_ms(int ms);
  bool connect_store();
  void end_run(const std::string& id);

  std::string folder_;
  std::string store_folder_;
  std::string script_;
  std::string database_url_;
  std::string error_;
  World_Seed seed_;
  DatabaseState db_;
  bool store_running_ = false;
  double cpu_at_start_ = 0;
  std::unique_ptr<Cluster_Fixture> cluster_;
  std::map<std::string, Supervised> supervised_;
};

// Samples the running nodes' ticks `samples` times, 50 ms apart: empty when no node's tick ever
// passed another's by more than 1, else the sample that shows it (or the page that could not be
// read). Each sample reads every node twice, so that a tick read first is compared with ticks
// read after it.
std::string cluster_ticks_together(Three_Node_Cluster& cluster, int samples);

// Digest lines whose object lies in one of the units: filed or executed under it, or for
// blocks, slots and stockpiles, on its tiles (squares "min_x min_y size" in chunks by unit id).
std::vector<std::string> cluster_digest_lines_of_units(const std::vector<std::string>& lines,
                                                       const std::map<s64, std::string>& squares);
