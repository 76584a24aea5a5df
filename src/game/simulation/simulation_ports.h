#pragma once
// The simulation's ports, all in this one header: the procedures it calls in the parts of the
// server program that sit above it (the cluster, the store and its database pipeline, the
// client sessions). Everything the simulation implements itself is called directly. The server installs its procedures in
// install_server_ports() at start-up; tests set the members they need. Until then each default
// does what a lone node without that part must do (mostly nothing).
// State: main thread only (installed at start-up, read by the tick).
#include <string>
#include <string_view>
#include <vector>

#include "engine/base.h"
#include "engine/math.h"
#include "engine/ports/port_tables.h"
#include "game/world/coordinates.h"
#include "generated/records.h"

struct SimulationUnit;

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
QUORLS_PORT_SLOTS(Simulation_Tick_Port, simulation_tick_can_start, simulation_tick_completed,
                  authoritative_control_work_allowed, server_fail_closed_on_topology_ambiguity, process_commands,
                  integrate_simulation, db_flush_frame, db_async_active, db_sync_barrier_begin, db_async_start,
                  consume_committed_world_changes);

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
  // The default queues a hunt or trade run for the unit here holding its creature and routes
  // nothing else: without a cluster such a command is refused.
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
QUORLS_PORT_SLOTS(Simulation_Command_Port, route_simulation_command_for_target, route_control_command_for_target,
                  server_game_node_simulation_ready, control_commands_allowed_here, local_node_id,
                  current_game_node_lease_token, consume_authoritative_game_command_result,
                  publish_command_result_for_target, issue_starting_bundle_if_needed);

extern Simulation_Command_Port simulation_command_port;
Simulation_Command_Port default_simulation_command_port();
// A hunt or trade run queued for the running unit here that holds its animal or cart (a trade
// run refused when that unit does not also hold the exchange); not taken in charge when no
// running unit here holds the creature, or for any other command.
Command_Routing queue_for_local_creature_holder(const AuthenticatedGameCommand& queued);

// What task assignment asks of the durable store: make one quorl's assignment of a queued task
// durable before the quorl may start it, so two nodes can never run the same task. Default:
// every claim fails, so nothing is assigned without the store.
struct Task_Claim_Result {
  bool ok = false;    // false: the store's outcome is unknown or it failed; the node fails closed
  u64 revision = 0;   // the task's new revision; 0 with ok = the claim was refused
  std::string error;  // why not, for the caller's log line
};

struct Task_Store_Port {
  // Writes, in one fenced statement, that `task` (queued) is ASSIGNED to `quorl` and executed by
  // `unit`, reserving its tool and payload stacks; writes the tree's unsaved tasks first.
  Task_Claim_Result (*claim_task_assignment)(Task* task, Quorl* quorl, SimulationUnit* unit);
};
QUORLS_PORT_SLOTS(Task_Store_Port, claim_task_assignment);
extern Task_Store_Port task_store_port;

Task_Store_Port default_task_store_port();

// The claim through the port.
Task_Claim_Result claim_task_assignment(Task* task, Quorl* quorl, SimulationUnit* unit);

// What stockpile creation and removal ask of the durable store: write the new stockpile's row
// at once (so the store can refuse it) and delete a row. Default: both fail, so no stockpile is
// made or removed without a store.
struct Stockpile_Store_Port {
  // True only when the store holds the stockpile's row under the stockpile's id, written under
  // the unit's authority fence. Logs its own failure.
  bool (*persist_stockpile_create_for_target)(const Stockpile& stockpile, SimulationUnit* unit);
  // True when the row delete was carried out. Logs nothing.
  bool (*remove_stockpile_persistence_for_target)(u64 id);
};
QUORLS_PORT_SLOTS(Stockpile_Store_Port, persist_stockpile_create_for_target, remove_stockpile_persistence_for_target);
extern Stockpile_Store_Port stockpile_store_port;

Stockpile_Store_Port default_stockpile_store_port();

// The topology store's fenced upsert of a chunk's navigation summary (this node's id and lease
// token). Unset: nothing can be stored, and changed chunks stay dirty.
struct Chunk_Navigation_Store_Result {
  bool ok = false;        // the statement ran
  bool accepted = false;  // the row now holds this summary
  std::string error;      // the database's text when the statement failed
};

// The store's fenced upsert, installed by the server over its main database connection (with
// this node's id and lease token). Unset: nothing can be stored, and changed chunks stay dirty.
struct Chunk_Navigation_Store_Port {
  Chunk_Navigation_Store_Result (*upsert_chunk_navigation_summary)(chunk_key key, const ChunkNavigationSummary& summary,
                                                                   u64 unit_id, u64 authority_epoch) = nullptr;
};
QUORLS_PORT_SLOTS(Chunk_Navigation_Store_Port, upsert_chunk_navigation_summary);
extern Chunk_Navigation_Store_Port chunk_navigation_store_port;

// What the economy asks of the store: reload the authoritative economy state, run a loan's
// finance operations, service a player's loans for a day, write a closed day and persist an
// accepted production event. Until installed each reports failure (or does nothing), so a node
// without a store never closes a day nor lends (economy_store_port.h holds the calls and their
// failure logging).
struct Economy_Port_Result {
  bool ok = false;
  std::string error;  // why not, for the caller's log line
};

struct Loan_Origination_Outcome {
  LOAN_APPLICATION_RESULT result;
  bool handled;  // the store has an outcome for this request id
};

struct Economy_Store_Port {
  // Runs the store's economy load behind a synchronous barrier; it resets and rebuilds
  // economy_runtime.
  Economy_Port_Result (*load_economy_state)();
  // The idempotent finance operations of a loan application and a repayment, keyed by the
  // command's request id; the finance projection then brings the loan table up to date. An
  // origination with decision INTERNAL_FAILURE and no loan only asks whether the request was
  // handled before. Default: handled, INTERNAL_FAILURE; a repayment INTERNAL_FAILURE.
  Loan_Origination_Outcome (*originate_loan)(u64 request_id, u64 owner_id, s64 amount, s64 horizon_days,
                                             s64 submitted_installment, LOAN_APPLICATION_RESULT decision,
                                             const PlayerLoan* loan);
  LOAN_REPAYMENT_RESULT (*repay_loan)(u64 request_id, u64 owner_id, u64 loan_id, s64 amount);
  // Services one player's loans for the day; idempotent per player and day.
  Economy_Port_Result (*service_owner_loans)(u64 owner_id, s64 game_day);
  // Services the day for every listed player at once (each still once per player and day); on
  // failure `failed_owner` names the player whose service failed and the day stays unserviced.
  // Default: service_owner_loans for each in turn, stopping at the first failure.
  Economy_Port_Result (*service_day_loans)(const std::vector<u64>& owner_ids, s64 game_day, u64* failed_owner);
  // Writes the runtime's closed day and moves the durable open day to next_open_day, in one
  // statement fenced by this node's control-node lease.
  Economy_Port_Result (*persist_finalized_day)(s64 game_day, s64 next_open_day);
  // Writes an accepted production event, or keeps it for a later retry.
  void (*persist_production_event)(const EconomicProductionEvent& event);
};
QUORLS_PORT_SLOTS(Economy_Store_Port, load_economy_state, originate_loan, repay_loan, service_owner_loans,
                  service_day_loans, persist_finalized_day, persist_production_event);

extern Economy_Store_Port economy_store_port;

Economy_Store_Port default_economy_store_port();

// What a player's timetable change and every contract change ask of the store: write the row
// before the change succeeds and is published. The server has no store for them yet; the
// defaults store nothing and succeed (a contract only when there is one).
struct Player_Store_Port {
  bool (*persist_player_timetable)(Player* player);
  bool (*persist_player_contract)(const PlayerContract* contract);
};
QUORLS_PORT_SLOTS(Player_Store_Port, persist_player_timetable, persist_player_contract);
extern Player_Store_Port player_store_port;
Player_Store_Port default_player_store_port();

// The owner of the chunk that a quorl waiting at its unit's edge walks into next.
struct Entity_Handoff_Authority {
  u64 unit_id = 0;
  u64 authority_epoch = 0;
  std::string node_id;  // the owner; empty for this node's own answer when it runs alone
  u64 lease_token = 0;  // the owner's game-node lease
  bool lease_active = false;
  bool local = false;  // the owner is this node
  bool found = false;  // some unit covers the chunk
  bool ok = false;     // the read itself succeeded
};

// What became of a hand-off to another node. TARGET_UNAVAILABLE: the target node could not take
// it now (no connection, stale or not live in the store), so the quorl need not ask again at once.
enum class Entity_Handoff_Outcome : u8 { COMMITTED, NOT_COMMITTED, TARGET_UNAVAILABLE };

// What split, merge, payload migration and the navigation refresh use of the cluster: the entity
// hand-on, the durable split and merge requests, the node's database membership and the
// navigation broadcast to peers. The defaults serve a node that runs alone
// (simulation_cluster_port.h).
struct Simulation_Cluster_Port {
  // Moves every creature of the unit that left it on to the unit that now holds it
  // (migrate_simulation_unit_entities, entity_migration.h, for the lone node and the server).
  void (*migrate_entities_out)(SimulationUnit* unit);
  // Who owns the chunk; the default answers from this node's own ready units.
  Entity_Handoff_Authority (*read_entity_handoff_authority)(chunk_key key);
  // Moves a waiting quorl, its cart, cargo and task durably into another node's unit and, once
  // that is committed, removes them here. Null (the default) leaves the quorl waiting.
  Entity_Handoff_Outcome (*hand_off_entity_to_node)(SimulationUnit* source, Quorl* quorl,
                                                    const Entity_Handoff_Authority& target);
  // Ends the store window the hand-offs since the last call shared. Null (the default): none.
  void (*end_entity_handoffs)();
  // Checks the request again, makes it durable and runs split_simulation_unit /
  // merge_simulation_units; true when the change took effect.
  bool (*request_simulation_unit_split_for_target)(SimulationUnit* unit);
  bool (*request_simulation_unit_merge_for_target)(SimulationUnit* anchor);
  // This node was listed live at the last membership refresh.
  bool (*self_database_live)();
  // CHUNK_NAVIGATION_CHANGED to every connected peer.
  void (*broadcast_chunk_navigation_changed)(chunk_key key, u64 unit_id, u64 authority_epoch, u64 revision);
};
QUORLS_PORT_SLOTS(Simulation_Cluster_Port, migrate_entities_out, read_entity_handoff_authority,
                  hand_off_entity_to_node, end_entity_handoffs, request_simulation_unit_split_for_target,
                  request_simulation_unit_merge_for_target, self_database_live, broadcast_chunk_navigation_changed);
extern Simulation_Cluster_Port simulation_cluster_port;
Simulation_Cluster_Port default_simulation_cluster_port();
