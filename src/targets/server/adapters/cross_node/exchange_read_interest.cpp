// Exchange reads across nodes (see exchange_read_interest.h). State: main thread only.
#include "targets/server/adapters/cross_node/exchange_read_interest.h"

#include "engine/log/log.h"
#include "game/simulation/persistent_ids.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/world/simulation_units.h"
#include "generated/rpc_node_send.h"
#include "targets/server/adapters/calls/call_queries.h"
#include "targets/server/adapters/cross_node/command_routing.h"
#include "targets/server/adapters/cluster/node_admission.h"
#include "targets/server/adapters/cluster/node_calls.h"
#include "targets/server/adapters/cluster/server_nodes.h"
#include "targets/server/adapters/cluster/simulation_unit_authority.h"
#include "targets/server/adapters/exchange/exchange_subscriptions.h"
#include "targets/server/adapters/replication/replication_audience.h"
#include "targets/server/game_node_lease.h"
#include "targets/server/runtime_state.h"

namespace exchange_read_interest {

// Passes a player's exchange request to the node that owns the chunk, and serves such requests
// when they arrive from other nodes. Both paths end in serve_exchange_read_interest, with no
// source node for a local request and the sender for a received one. Each side checks with
// unit_serves that the unit really runs here, since authority can change between the store read
// and the arrival. Callers behind exchange_interest_port reach the router once
// install_exchange_read_interest has run.
bool interest_known(EXCHANGE_READ_INTEREST interest) {
  return u8(interest) >= u8(EXCHANGE_READ_INTEREST::BID_ORDERS) && u8(interest) <= u8(EXCHANGE_READ_INTEREST::UNSUBSCRIBE);
}

// The unit runs here at that epoch and holds the chunk.
bool unit_serves(u64 unit_id, u64 authority_epoch, chunk_key key) {
  const SimulationUnit* unit = get_simulation_unit(unit_id);
  // The epoch must be equal, so an older and a newer one both fail. The chunk is checked as well,
  // because a running unit need not hold it.
  return unit && simulation_unit_runs(*unit) && unit->authority_epoch == authority_epoch &&
         simulation_unit_contains_chunk(unit, vec2l{key.x, key.y});
}

// The sender's lease as the store sees it; a call without a sending node fails.
bool source_ready(const ServerNode* node, u64 lease_token) {
  if (!node || node->id.empty()) return false;
  const Store_Answer ready = server_game_node_simulation_ready(node->id, lease_token);
  // A store that gave no answer counts as a lease that is not ready.
  return ready.ok && ready.value;
}

// Every check but the sender's lease, which costs a store read and so comes last.
bool call_acceptable(const RpcNodeExchangeReadInterestArgs& args) {
  if (!interest_known(args.interest) || args.id == 0 || args.player == 0 || args.request_id == 0) return false;
  if (!server_persistence_ready || args.topology_revision != simulation_topology_revision) return false;
  return unit_serves(args.target_unit_id, args.authority_epoch, replication_tile_chunk(args.pos));
}

}  // namespace exchange_read_interest

bool server_route_exchange_read_interest(u64 player, vec2l pos, u64 id, EXCHANGE_READ_INTEREST interest) {
  using namespace exchange_read_interest;
  // Checked before the store read, so a malformed request costs nothing. The interest test
  // compares numbers and therefore depends on the order of the enum.
  if (player == 0 || id == 0 || !interest_known(interest)) return false;
  const chunk_key key = replication_tile_chunk(pos);
  const Server_Unit_Authority read = server_read_simulation_unit_authority(vec2l{key.x, key.y});
  if (!read.ok || !read.found || read.owner_node_id.empty() || !read.lease_active) return false;
  if (read.owner_node_id == server_node_id()) {
    // The store may name this node while the unit is not running here or has another epoch; the
    // request is then refused instead of served from the wrong state.
    if (!unit_serves(read.unit_id, read.authority_epoch, key)) return false;
    return serve_exchange_read_interest(player, pos, id, interest, nullptr);
  }
  ServerNode* owner = server_node_find_by_id(read.owner_node_id);
  if (!server_node_usable(owner)) return false;
  // Only a forwarded request needs an id. Zero means that none could be allocated, and the
  // receiver would refuse it anyway.
  const u64 request_id = allocate_persistent_id(game_simulation.runtime.persistent_id_allocator);
  if (request_id == 0) return false;
  const bool sent =
      send_node_rpc_exchange_read_interest(owner, request_id, read.unit_id, read.authority_epoch, simulation_topology_revision,
                                           server_game_node_lease_token, player, pos, id, interest);
  // Nothing is mirrored after a failed send, or this node would hold a subscription the owner was
  // never asked for.
  if (!sent) return false;
  // Mirrored as sent: the owner's answer never comes back, and a logout needs the tile to reach it.
  if (interest == EXCHANGE_READ_INTEREST::UNSUBSCRIBE) server_unsubscribe_from_exchange(id, player);
  // The other interests are plain reads and leave no local state behind.
  if (interest == EXCHANGE_READ_INTEREST::SUBSCRIBE) server_subscribe_to_exchange(id, pos, player);
  return true;
}

void server_receive_node_exchange_read_interest(const Node_Call_Context& context,
                                                const RpcNodeExchangeReadInterestArgs& args) {
  using namespace exchange_read_interest;
  const ServerNode* source = context.network_node;
  // Evaluation stops at the first failure, so the lease read is spent only on a call that fits,
  // and nothing is served before the lease is confirmed.
  const bool served = call_acceptable(args) && source_ready(source, args.source_lease_token) &&
                      serve_exchange_read_interest(args.player, args.pos, args.id, args.interest, source);
  if (served) return;
  log_warning(Log_Subsystem::NETWORK, "Rejected exchange read interest=% player=% exchange=% at % from=%.", args.interest,
              args.player, args.id, args.pos, server_node_log_id(source));
}

void install_exchange_read_interest() { exchange_interest_port.route = server_route_exchange_read_interest; }
