#pragma once
// What the command queue and its executors use of the rest of the server: the cluster's routing and node checks, the client reply and node broadcast, the starting-bundle
// service, stockpiles, the timetable store and reconciliation, and loans. Each subsystem installs
// its procedure at start-up; until then the default does what a lone node without it must do
// (nothing routed elsewhere, this node ready and in control, nothing replied).
// State: installed on the main thread before the first tick, read by the main thread only.
#include <string_view>

#include "engine/base.h"
#include "engine/math.h"
#include "generated/records.h"

struct TaskManager;

// Whether routing took charge of a command, and its answer when it did.
struct Command_Routing {
  bool took_charge = false;
  bool accepted = false;
};

struct Loan_Origination {
  LOAN_APPLICATION_RESULT result = LOAN_APPLICATION_RESULT::INTERNAL_FAILURE;
  u64 loan_id = 0;
};

struct Game_Command_Services {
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

  // Places an exchange block with its market runtime. The default places the bare block.
  BlockSpawnResult (*spawn_exchange)(u64 owner_id, vec2l pos);

  // The haul child of a new construction's build task (build-site hauling); the stored task or
  // null. The default stores a START haul for the block under the build task.
  BuildsiteHaulTask* (*add_buildsite_haul_task)(TaskManager* manager, BuildTask* build);

  // Makes, stores, persists and publishes a stockpile over [start, end); its id, or 0.
  u64 (*create_stockpile_in_world)(u64 owner_id, vec2l start, vec2l end);

  void (*reconcile_player_timetable)(Player* player, f64 elapsed_game_seconds);
  bool (*player_timetable_persist_authoritative)(Player* player);

  Loan_Origination (*loan_originate)(u64 actor_id, s64 amount, s64 horizon_days, s64 installment, u64 request_id);
  LOAN_REPAYMENT_RESULT (*loan_repay)(u64 actor_id, u64 loan_id, s64 amount, u64 request_id);
};

extern Game_Command_Services game_command_services;

// The defaults of every service (tests restore them between cases).
Game_Command_Services default_game_command_services();
