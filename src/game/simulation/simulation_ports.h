#pragma once
// The simulation's ports: the procedures it calls in the parts of the server program that sit
// above it (the cluster, the store and its database pipeline, the client sessions). Everything
// the simulation implements itself is called directly. The server installs its procedures in
// install_server_ports() at start-up; tests set the members they need. Until then each default
// does what a lone node without that part must do (mostly nothing).
// State: main thread only (installed at start-up, read by the tick).
#include <string_view>

#include "engine/base.h"
#include "generated/records.h"

struct Simulation_Tick_Port {
  // Cluster gate and completion. The default is the single-node gate (simulation_gate.h).
  bool (*simulation_tick_can_start)(u64 tick);
  void (*simulation_tick_completed)(u64 tick);
  bool (*authoritative_control_work_allowed)();
  // A durable commit whose outcome is unknown: simulation must stop.
  void (*server_fail_closed_on_topology_ambiguity)(std::string_view operation, std::string_view detail);

  // The server's client command intake and its hand-in of generated chunks.
  void (*process_commands)();
  void (*integrate_simulation)();

  // The store's database fence (after the assignment commit and around navigation writes).
  void (*db_flush_frame)(bool flush_entities);
  bool (*db_async_active)();
  bool (*db_sync_barrier_begin)(std::string_view reason);
  bool (*db_async_start)();

  // Receives the host journal's batch at every commit that holds changes.
  void (*consume_committed_world_changes)(const CommittedWorldChange* changes, s64 count);
};

extern Simulation_Tick_Port simulation_tick_port;

// The lone-node defaults of every member (tests restore them between cases).
Simulation_Tick_Port default_simulation_tick_port();
