// The command port's defaults for a world without a store or cluster. Main thread only.
#include "game/simulation/simulation_ports.h"

#include "game/simulation/authoritative_host.h"
#include "game/simulation/commands/player_start.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/commands/world_commands.h"
#include "game/simulation/simulation_tick.h"

namespace {

constexpr std::string_view LONE_NODE_ID = "standalone";
// A lone node holds its own lease; the token only has to be non-zero.
constexpr u64 LONE_NODE_LEASE_TOKEN = 1;

// A world without a store (the scenarios, tests, a program without a server) holds every unit
// itself: a hunt or a trade run whose creature no unit here holds is refused, and anything with a
// tile that no unit here holds has nowhere else to go.
Command_Routing in_memory_routing(const AuthenticatedGameCommand& queued, vec2l, bool has_tile) {
  if (has_tile || !game_command_is_located_by_creature(queued.command.type)) return {};
  const Command_Routing local = queue_for_local_creature_holder(queued);
  return local.took_charge ? local : Command_Routing{true, false};
}
Command_Routing no_control_routing(const AuthenticatedGameCommand&) { return {}; }

std::string_view lone_node_id() {
  const std::string& id = game_simulation.runtime.persistent_id_allocator.node_id;
  return id.empty() ? LONE_NODE_ID : std::string_view(id);
}
u64 lone_lease_token() { return LONE_NODE_LEASE_TOKEN; }

bool lone_node_ready(std::string_view node_id, u64 lease_token) {
  return node_id == lone_node_id() && lease_token == lone_lease_token();
}
bool lone_node_controls() { return true; }

void no_reply(const AuthenticatedGameCommand&, const AuthoritativeCommandResult&) {}

bool in_memory_starting_bundle(u64 actor_id, vec2l pos, bool create_player_start) {
  return create_player_start ? issue_authoritative_player_start(actor_id, pos)
                             : issue_authoritative_starting_bundle(actor_id, pos);
}

}  // namespace

Command_Routing queue_for_local_creature_holder(const AuthenticatedGameCommand& queued) {
  const GameCommandType type = queued.command.type;
  if (!game_command_is_located_by_creature(type)) return {};
  Authoritative_Command_Target target = authoritative_command_target(queued.command);
  SimulationUnit* unit = target.found ? find_simulation_unit_containing(vec2l{target.tile.x >> 5, target.tile.y >> 5}, true)
                                      : nullptr;
  if (!unit || !simulation_unit_runs(*unit)) return {};
  if (type == GameCommandType::SEND_TRADE_RUN) {
    const vec2l exchange = queued.command.send_trade_run.exchange_pos;
    if (!simulation_unit_contains_chunk(unit, vec2l{exchange.x >> 5, exchange.y >> 5})) return {true, false};
  }
  const bool accepted = enqueue_authoritative_game_command(queued.actor_id, queued.command, queued.request_id, unit->id,
                                                           unit->authority_epoch, simulation_topology_revision, {}, 0);
  return {true, accepted};
}

Simulation_Command_Port default_simulation_command_port() {
  Simulation_Command_Port port{};
  port.route_simulation_command_for_target = in_memory_routing;
  port.route_control_command_for_target = no_control_routing;
  port.server_game_node_simulation_ready = lone_node_ready;
  port.control_commands_allowed_here = lone_node_controls;
  port.local_node_id = lone_node_id;
  port.current_game_node_lease_token = lone_lease_token;
  port.consume_authoritative_game_command_result = no_reply;
  port.publish_command_result_for_target = no_reply;
  port.issue_starting_bundle_if_needed = in_memory_starting_bundle;
  return port;
}

Simulation_Command_Port simulation_command_port = default_simulation_command_port();
QUORLS_REGISTER_PORT(Simulation_Command_Port, simulation_command_port);
