#pragma once
// The simulation's ports: the procedures it calls in the parts of the server program that sit
// above it (the cluster, the store and its database pipeline, the client sessions). Everything
// the simulation implements itself is called directly. The server installs its procedures in
// install_server_ports() at start-up; tests set the members they need. Until then each default
// does what a lone node without that part must do (mostly nothing).
// State: main thread only (installed at start-up, read by the tick).
#include <string_view>

#include "engine/base.h"
#include "engine/math.h"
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

// Whether routing took charge of a command, and its answer when it did.
struct Command_Routing {
  bool took_charge = false;
  bool accepted = false;
};

// What the command queue asks of the cluster, the client sessions and the store. The defaults
// (commands/command_services.cpp) serve a node that runs alone: nothing routed elsewhere, this
// node ready and in control, nothing replied, the starting bundle in memory only.
struct Simulation_Command_Port {
  // Cluster routing: a command whose target lives elsewhere (has_tile false: find the unit of
  // the hunted animal or the cart), and a control command while another node holds that role.
  // The lone-node default queues a hunt or trade run for the unit here that holds its creature.
  Command_Routing (*route_simulation_command_for_target)(const AuthenticatedGameCommand& command, vec2l tile,
                                                         bool has_tile);
  Command_Routing (*route_control_command_for_target)(const AuthenticatedGameCommand& command);
  // The store confirms the node with this lease token is live and ready for simulation.
  bool (*server_game_node_simulation_ready)(std::string_view node_id, u64 lease_token);
  // This node's lease allows simulation, it is listed live, and it is the control node.
  bool (*control_commands_allowed_here)();
  std::string_view (*local_node_id)();
  u64 (*current_game_node_lease_token)();

  // Every drained command's result, executed or rejected: the actor's reply, then the broadcast.
  void (*consume_authoritative_game_command_result)(const AuthenticatedGameCommand& command,
                                                    const AuthoritativeCommandResult& result);
  void (*publish_command_result_for_target)(const AuthenticatedGameCommand& command,
                                            const AuthoritativeCommandResult& result);

  // The starting-bundle service: the full player start or the bundle alone, then the durable
  // marker. The default runs the in-memory start only.
  bool (*issue_starting_bundle_if_needed)(u64 actor_id, vec2l pos, bool create_player_start);
};

extern Simulation_Command_Port simulation_command_port;
Simulation_Command_Port default_simulation_command_port();
