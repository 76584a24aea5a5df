// The calls between server nodes (see node_calls.h): the dispatch, the in-place receivers and the
// transport hooks of the generated sending forms.
// State: main thread only.
#include "targets/server/adapters/cluster/node_calls.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/log/log.h"
#include "game/navigation/navigation_cache.h"
#include "game/navigation/navigation_ports.h"
#include "generated/records.h"
#include "generated/rpc_node_send.h"
#include "networking/packet/packet.h"
#include "targets/server/adapters/cross_node/area_command_routing.h"
#include "targets/server/adapters/cross_node/client_handoff.h"
#include "targets/server/adapters/cross_node/command_routing.h"
#include "targets/server/adapters/cross_node/entity_handoff.h"
#include "targets/server/adapters/cross_node/exchange_read_interest.h"
#include "targets/server/adapters/cluster/node_admission.h"
#include "targets/server/adapters/cluster/node_transport.h"
#include "targets/server/adapters/cluster/server_nodes.h"
#include "targets/server/adapters/cluster/simulation_unit_placement.h"
#include "targets/server/adapters/cluster/simulation_unit_split.h"
#include "targets/server/adapters/finance/finance_ports.h"
#include "targets/server/fault_injection.h"

namespace {

// A null record or an empty id gives the placeholder, so log lines can use the result unchecked.
// Otherwise the view borrows the record's own string and must be used while that record still
// exists.
std::string_view node_text(const ServerNode* node) {
  return node && !node->id.empty() ? std::string_view(node->id) : std::string_view("<unknown>");
}

// Keeps a mark from moving backwards: at 120, a late or repeated report of 118 leaves it at 120,
// and 121 raises it.
void raise(u64* mark, u64 value) { *mark = std::max(*mark, value); }

}  // namespace

// Tests the record before the transport is called: no record, no peer or no connection returns
// false at once. Otherwise the result is whatever the transport reports for this packet.
bool rpc_node_send_packet(ServerNode* node, const Packet& packet) {
  return node && node->peer && node->connected && server_node_send_packet(node, packet);
}

void rpc_node_broadcast_packet(const Packet& packet) { node_packet_broadcast(packet); }

// Fills the table through which the generated dispatch finds its receivers. A call added to the
// records also needs its line here, or its packets end in the NOT_SERVED warning.
void install_node_call_procedures() {
  rpc_node_procedures.simulation_join = node_rpc_simulation_join;
  rpc_node_procedures.simulation_tick_complete = node_rpc_simulation_tick_complete;
  rpc_node_procedures.simulation_unit_placement_commit = node_rpc_simulation_unit_placement_commit;
  rpc_node_procedures.simulation_unit_placement_drained = node_rpc_simulation_unit_placement_drained;
  rpc_node_procedures.simulation_unit_placement_prepare = node_rpc_simulation_unit_placement_prepare;
  rpc_node_procedures.chunk_navigation_changed = node_rpc_chunk_navigation_changed;
  rpc_node_procedures.simulation_unit_split_request = server_receive_simulation_unit_split_request;
  rpc_node_procedures.client_handoff_prepare = server_receive_node_client_handoff_prepare;
  rpc_node_procedures.client_handoff_ready = server_receive_node_client_handoff_ready;
  rpc_node_procedures.game_command = server_receive_node_game_command;
  rpc_node_procedures.control_command = server_receive_node_control_command;
  rpc_node_procedures.command_result = server_receive_node_command_result;
  rpc_node_procedures.area_command = server_receive_node_area_command;
  rpc_node_procedures.exchange_read_interest = server_receive_node_exchange_read_interest;
  rpc_node_procedures.entity_handoff = server_receive_node_entity_handoff;
}

void dispatch_rpc_node(Packet& packet, ServerNode* from_node) {
  RPC_NODE_ID id{};
  // Starting as MALFORMED covers a packet too short to hold an id: the read fails, no dispatch
  // runs and the switch reports it.
  Rpc_Call_Outcome outcome = Rpc_Call_Outcome::MALFORMED;
  if (read_rpc_node_id(packet, &id)) {
    // The call's name is built only while fault injection is dropping calls, so ordinary traffic
    // skips the formatting. A drop happens before the arguments are read and leaves no log line
    // here.
    if (server_faults_drop_node_calls()) {
      std::string name;
      format_arg(name, id);
      if (server_faults_drop_node_call(name)) return;
    }
    // This is the generated overload with the id already read. It continues at the arguments, so
    // the packet's read head must not move in between.
    outcome = dispatch_rpc_node(packet, id, Node_Call_Context{from_node});
  }
  switch (outcome) {
    case Rpc_Call_Outcome::CALLED:
      return;
    case Rpc_Call_Outcome::NOT_SERVED:
      log_warning(Log_Subsystem::NETWORK, "Dropping node RPC % from node=%: no receiver on this node.", id,
                  node_text(from_node));
      return;
    case Rpc_Call_Outcome::MALFORMED:
      log_warning(Log_Subsystem::NETWORK, "Dropping malformed node packet type=% from node=%.", NODE_PACKET_TYPE::NODE_RPC,
                  node_text(from_node));
      return;
    case Rpc_Call_Outcome::UNKNOWN_ID:
      // Printed as a plain number because an unknown id has no call name.
      log_warning(Log_Subsystem::NETWORK, "Dropping unknown node RPC id=% from node=%.", u16(id), node_text(from_node));
      return;
  }
}

void node_rpc_simulation_tick_complete(const Node_Call_Context& context, const RpcNodeSimulationTickCompleteArgs& args) {
  ServerNode* node = context.network_node;
  if (!node) return;
  node->simulation_tick_seen = true;
  raise(&node->finance_high_water, args.finance_high_water);
  // Shared by all senders, unlike the mark on the record: if one peer reports 40 and another 55,
  // the requirement is at least 55 whichever arrives first.
  raise(&server_finance_high_water_required, args.finance_high_water);
  raise(&node->received_simulation_tick, args.tick);
  raise(&node->completed_simulation_tick, args.tick);
}

void node_rpc_chunk_navigation_changed(const Node_Call_Context& context, const RpcNodeChunkNavigationChangedArgs& args) {
  const ServerNode* node = context.network_node;
  if (!node || !node->database_live || !node->connected || node->stale) return;
  const chunk_key key = make_chunk_key(args.key.x, args.key.y);
  const ChunkNavigationCacheEntry* entry = chunk_navigation_cache.find(key);
  if (!entry || !entry->available) return;
  // Both must match, so a summary sent under an earlier epoch of the unit cannot overwrite what
  // the cache holds for the present one.
  if (entry->unit_id != args.unit_id || entry->authority_epoch != args.epoch) return;
  // Equal revisions are dropped too: with 7 cached, 6 and 7 are ignored and 8 goes on.
  if (entry->summary.revision >= args.revision) return;
  if (navigation_owner_id(*entry) != std::string_view(node->id)) return;
  ChunkNavigationSummary summary{};
  summary.revision = args.revision;
  // The copy below moves raw bytes, so a size change on either side must stop the build.
  static_assert(sizeof(summary.walkability_mask) == sizeof(args.walkability_mask));
  std::memcpy(summary.walkability_mask, args.walkability_mask, sizeof(summary.walkability_mask));
  // The apply step can still refuse the summary; only an accepted one is logged.
  if (apply_chunk_navigation_summary(key, args.unit_id, args.epoch, summary, node->id, true)) {
    log_verbose(Log_Subsystem::NETWORK, "Chunk navigation summary received key=% unit=% revision=% from=%.", key,
                args.unit_id, args.revision, node->id);
  }
}

void install_node_navigation_liveness() {
  // The id is looked up again on each question and no record pointer is kept, so the answer
  // follows the current node records.
  navigation_ports().peer_node_is_live = [](std::string_view node_id) {
    return server_node_usable(server_node_find_by_id(node_id));
  };
}

void server_broadcast_chunk_navigation_changed(chunk_key key, u64 unit_id, u64 authority_epoch, u64 revision) {
  const ChunkNavigationCacheEntry* entry = chunk_navigation_cache.find(key);
  // Mask and revision must belong together: if the cache already holds 9 when 8 is announced,
  // sending would label the newer mask with the older number.
  if (!entry || entry->summary.revision != revision) return;
  broadcast_node_rpc_chunk_navigation_changed(vec2l{key.x, key.y}, unit_id, authority_epoch, revision,
                                              entry->summary.walkability_mask);
}
