// The game-command queue: enqueue with routing, the target tile of a command, and the drain
// with its checks against the current ownership of each target. Main thread only.
#include <cmath>
#include <cstring>
#include <optional>

#include "game/world/coordinates.h"
#include "game/domain/game_commands.h"
#include "game/simulation/authoritative_host.h"
#include "game/simulation/commands/command_queue_storage.h"
#include "game/simulation/simulation_ports.h"
#include "game/simulation/world/entity_lookup.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/simulation_unit_lookup.h"

namespace {

// The shift rounds down, so tile -1 falls in chunk -1; a division by 32 would put it in chunk 0.
vec2l chunk_of_tile(vec2l tile) { return {tile.x >> 5, tile.y >> 5}; }

// The tile of a live creature: its position times 1/32, floored, in single precision.
Authoritative_Command_Target entity_tile(u64 id) {
  // A creature that is not found here yields an answer with `found` false, which callers must test
  // before they use the tile.
  Entity* entity = get_entity(id);
  if (!entity) return {};
  // The floor is needed before the cast, which alone would round towards zero: position 100 gives
  // 3.125 and tile 3, while position -1 gives -0.03125 and tile -1 instead of 0.
  f32 x = std::floor(entity->p.x * 0.03125f);
  f32 y = std::floor(entity->p.y * 0.03125f);
  return {{static_cast<s64>(x), static_cast<s64>(y)}, true};
}

// The epoch and the topology revision were stamped when the command was routed. A difference means
// the unit's ownership or the unit layout has changed since, so the command no longer fits its
// target.
bool unit_matches_command(const SimulationUnit* unit, const AuthenticatedGameCommand& queued) {
  return unit && simulation_unit_runs(*unit) && unit->authority_epoch == queued.authority_epoch &&
         queued.topology_revision == simulation_topology_revision;
}

// Area commands are judged by both corners of their rectangle and ignore `tile`; the others need
// only the chunk of `tile` to lie in the unit.
bool target_check(const AuthenticatedGameCommand& queued, vec2l tile) {
  const SimulationUnit* unit = get_simulation_unit(queued.target_unit_id);
  if (!unit_matches_command(unit, queued)) return false;
  if (!game_command_is_area_action(queued.command.type)) return simulation_unit_contains_chunk(unit, chunk_of_tile(tile));
  Game_Command_Area corners = game_command_area(queued.command);
  vec2l min{std::min(corners.start.x, corners.end.x), std::min(corners.start.y, corners.end.y)};
  vec2l max{std::max(corners.start.x, corners.end.x), std::max(corners.start.y, corners.end.y)};
  return simulation_unit_contains_chunk(unit, chunk_of_tile(min)) &&
         simulation_unit_contains_chunk(unit, chunk_of_tile(max));
}

// A trade run touches two places, the creature and the exchange, and one unit must hold both. This
// tests the exchange tile; the creature's tile goes through target_check afterwards.
bool trade_run_check(const AuthenticatedGameCommand& queued) {
  if (queued.target_unit_id == 0) return false;
  const SimulationUnit* unit = get_simulation_unit(queued.target_unit_id);
  return unit && simulation_unit_contains_chunk(unit, chunk_of_tile(queued.command.send_trade_run.exchange_pos));
}

// The drain's checks of one command; the control answer is computed once per drain.
bool drain_checks_pass(const AuthenticatedGameCommand& queued, std::optional<bool>& control_allowed) {
  std::string_view source = queued.source_node_id.view();
  if (source.empty() || queued.source_lease_token == 0) return false;
  // The source is tested at drain time, not when the command was queued, so a command whose
  // sending node has since lost its lease is refused.
  if (!simulation_command_port.server_game_node_simulation_ready(source, queued.source_lease_token)) return false;
  if (queued.request_id == 0) return false;
  GameCommandType type = queued.command.type;
  if (game_command_requires_control_node(type)) {
    // Asked at most once per drain, and only when a control command turns up: the optional stays
    // empty until then and its answer serves the later ones.
    if (!control_allowed) control_allowed = simulation_command_port.control_commands_allowed_here();
    if (!*control_allowed) return false;
  }
  if (type == GameCommandType::SEND_TRADE_RUN && !trade_run_check(queued)) return false;
  Authoritative_Command_Target target = authoritative_command_target(queued.command);
  // A command without a tile, or whose creature is gone, passes this test and leaves the answer to
  // its executor.
  if (target.found && !target_check(queued, target.tile)) return false;
  return true;
}

// A command the drain refuses answers its player as refused in every answer kind, as a node that
// refuses to queue a forwarded command does: the zero codes of the exchange and loan answers read
// as success.
AuthoritativeCommandResult drain_refusal(const AuthenticatedGameCommand& queued) {
  AuthoritativeCommandResult result = authoritative_command_failure(queued, AuthoritativeCommandError::INVALID_COMMAND);
  result.exchange_result = EXCHANGE_ACTION_RESULT::INVALID_REQUEST;
  result.player_contract_result = PLAYER_CONTRACT_ACTION_RESULT::REQUEST_NOT_QUEUED;
  result.loan_application_result = LOAN_APPLICATION_RESULT::INTERNAL_FAILURE;
  result.loan_repayment_result = LOAN_REPAYMENT_RESULT::INTERNAL_FAILURE;
  return result;
}

}  // namespace

// Empty text allocates nothing and gives an empty String. Otherwise the copy holds exactly the
// text's bytes, with no terminating zero, so readers must go by its count.
String copy_source_node_id(Allocator allocator, std::string_view text) {
  if (text.empty()) return {};
  u8* bytes = static_cast<u8*>(allocator.alloc(text.size(), 1));
  std::memcpy(bytes, text.data(), text.size());
  return String{static_cast<s64>(text.size()), bytes};
}

// Must be given the allocator that made the copy. Resetting the text afterwards makes a second
// call on it harmless.
void free_source_node_id(Allocator allocator, String& text) {
  if (text.data) allocator.free(text.data, static_cast<size_t>(text.count));
  text = {};
}

// The id copies go first, because the pointers to them live in the array's own storage.
void release_pending_commands(Array<AuthenticatedGameCommand>& queue) {
  for (AuthenticatedGameCommand& queued : queue) free_source_node_id(queue.allocator, queued.source_node_id);
  array_free(queue);
}

// For creature commands the target is the creature's position at the moment of the call, so
// enqueue and drain can get different tiles for the same command.
Authoritative_Command_Target authoritative_command_target(const GameCommand& command) {
  if (game_command_is_located_by_creature(command.type)) return entity_tile(game_command_creature_id(command));
  Game_Command_Tile tile = game_command_tile(command);
  return {tile.tile, tile.found};
}

// True means the command was queued here or a router took charge and accepted it; it says nothing
// about whether the command will succeed. A target unit of 0 asks this function to find the unit,
// while a nonzero one is kept with the epoch and revision given.
bool enqueue_authoritative_game_command(u64 actor_id, const GameCommand& command, u64 request_id, u64 target_unit_id,
                                        u64 authority_epoch, u64 topology_revision, std::string_view source_node_id,
                                        u64 source_lease_token) {
  if (command.type == GameCommandType::NONE) return false;
  ensure_authoritative_host();
  if (request_id == 0) {
    request_id = allocate_persistent_id(game_simulation.runtime.persistent_id_allocator);
    if (request_id == 0) return false;  // the id range is used up: the drain would refuse it anyway
  }
  AuthenticatedGameCommand queued{};
  queued.request_id = request_id;
  queued.target_unit_id = target_unit_id;
  queued.authority_epoch = authority_epoch;
  queued.topology_revision = topology_revision;
  queued.actor_id = actor_id;
  queued.command = command;

  Authoritative_Command_Target target = authoritative_command_target(command);
  // A creature command without a unit goes to the router even if the creature is here. The router
  // may call back into this function with the unit's id filled in; the test for 0 then skips this
  // branch, so the two do not call each other without end.
  if (game_command_is_located_by_creature(command.type) && target_unit_id == 0) {
    Command_Routing routing = simulation_command_port.route_simulation_command_for_target(queued, {}, false);
    return routing.took_charge && routing.accepted;
  }
  if (target.found && target_unit_id == 0) {
    SimulationUnit* unit = find_simulation_unit_containing(chunk_of_tile(target.tile), true);
    if (!unit || !simulation_unit_runs(*unit)) {
      // Routing never takes charge of area commands: only the node holding the start tile takes them.
      Command_Routing routing = simulation_command_port.route_simulation_command_for_target(queued, target.tile, true);
      return routing.took_charge && routing.accepted;
    }
    // These three values are what the drain compares with the live unit. If the unit changes
    // between here and the drain, the command is refused there.
    queued.target_unit_id = unit->id;
    queued.authority_epoch = unit->authority_epoch;
    queued.topology_revision = simulation_topology_revision;
  }
  // An empty source means this node sent the command. Its id and lease token are taken together,
  // since the drain checks them as a pair.
  if (source_node_id.empty()) {
    source_node_id = simulation_command_port.local_node_id();
    source_lease_token = simulation_command_port.current_game_node_lease_token();
  }
  queued.source_lease_token = source_lease_token;
  queued.source_node_id = string_view_of(source_node_id);  // the router copies what it keeps
  Command_Routing control = simulation_command_port.route_control_command_for_target(queued);
  if (control.took_charge) return control.accepted;

  Array<AuthenticatedGameCommand>& queue = game_simulation.authoritative_host.pending_commands;
  // The caller's view may not outlive this call, so the queue keeps its own bytes. They come from
  // the queue's allocator because release_pending_commands frees them through it.
  queued.source_node_id = copy_source_node_id(queue.allocator, source_node_id);
  array_add(queue, queued);
  return true;
}

// Returns the number queued when the drain began, not the number handled: with 3 queued and 2 more
// added by an executor, 5 are handled and 3 is returned.
s64 drain_authoritative_game_commands() {
  ensure_authoritative_host();
  AuthoritativeHost& host = game_simulation.authoritative_host;
  s64 queued_at_start = host.pending_commands.count;
  std::optional<bool> control_allowed;
  // Runs to the current end: commands queued by an executor are drained in the same pass.
  for (s64 i = 0; i < host.pending_commands.count; i++) {
    AuthenticatedGameCommand queued = host.pending_commands[i];  // the queue may grow meanwhile
    AuthoritativeCommandResult result =
        drain_checks_pass(queued, control_allowed) ? execute_authoritative_game_command(queued) : drain_refusal(queued);
    host.last_result = result;
    simulation_command_port.consume_authoritative_game_command_result(queued, host.last_result);
    simulation_command_port.publish_command_result_for_target(queued, host.last_result);
  }
  // Freed only after the loop, because the commands passed to the executors and the reply ports
  // still use the id bytes held by the queue.
  release_pending_commands(host.pending_commands);
  return queued_at_start;
}
