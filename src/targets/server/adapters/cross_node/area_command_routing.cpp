// Area commands across units (see area_command_routing.h). State: main thread only.
#include "targets/server/adapters/cross_node/area_command_routing.h"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "engine/log/log.h"
#include "game/simulation/authoritative_host.h"
#include "game/simulation/persistent_ids.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/world/simulation_units.h"
#include "generated/rpc_node_send.h"
#include "targets/server/adapters/cross_node/command_routing.h"
#include "targets/server/adapters/cross_node/routed_command_batch.h"
#include "targets/server/adapters/cluster/node_admission.h"
#include "targets/server/adapters/cluster/server_nodes.h"
#include "targets/server/adapters/cluster/simulation_unit_authority.h"
#include "targets/server/database/topology/database_game_nodes.h"
#include "targets/server/database/topology/database_simulation_unit_placement.h"
#include "targets/server/fault_injection.h"
#include "targets/server/game_node_lease.h"
#include "targets/server/runtime_state.h"
#include "targets/server/server_sync_call.h"

namespace area_command_routing {

// Coverage counts in chunks; rectangles near the coordinate limits overflow 64 bits.
using Chunk_Count = __int128;

// These two describe the same chunk side, 1 << 5 = 32 tiles, and have to change together.
constexpr s64 CHUNK_SHIFT = 5;
constexpr s64 CHUNK_TILES = 32;

// The shift rounds down for negative tiles too: tile 31 gives chunk 0 and tile -1 gives chunk -1,
// where a division by 32 would give 0 for both.
vec2l chunk_of_tile(vec2l tile) { return {tile.x >> CHUNK_SHIFT, tile.y >> CHUNK_SHIFT}; }

// A type outside the four gives an empty command. server_submit_area_command turns such types away
// before it calls this.
GameCommand make_area_command(GameCommandType type, vec2l start, vec2l end) {
  switch (type) {
    case GameCommandType::SOW_WHEAT_AREA:
      return make_sow_wheat_area_command(start, end);
    case GameCommandType::GATHER_BERRY_AREA:
      return make_gather_berry_area_command(start, end);
    case GameCommandType::REAP_WHEAT_AREA:
      return make_reap_wheat_area_command(start, end);
    case GameCommandType::CREATE_STOCKPILE:
      return make_create_stockpile_command(start, end);
    default:
      return GameCommand{};
  }
}

// A result of 0 means that no id could be had; both callers refuse the command then.
u64 new_request_id() { return allocate_persistent_id(game_simulation.runtime.persistent_id_allocator); }

// The local unit may take a piece or a stockpile: running, of that epoch.
bool local_unit_runs_at(const SimulationUnit* unit, u64 authority_epoch) {
  return unit && simulation_unit_runs(*unit) && unit->authority_epoch == authority_epoch;
}

// Routes by one authority read for the single chunk, not by the placement snapshot that the other
// area commands use. True means that the command was queued here or the call was sent; a remote
// owner can still refuse it and answer with an invalid result.
bool stockpile_routed(u64 actor_id, vec2l start, vec2l end, vec2l chunk) {
  const Server_Unit_Authority read = server_read_simulation_unit_authority(chunk);
  if (!read.ok || !read.found || read.owner_node_id.empty() || !read.lease_active) return false;
  const u64 request_id = new_request_id();
  if (request_id == 0) return false;
  if (read.owner_node_id == server_node_id()) {
    const SimulationUnit* unit = get_simulation_unit(read.unit_id);
    // The store names this node as owner, but the unit in memory has to agree: it must run at the
    // epoch just read and contain the chunk.
    if (!local_unit_runs_at(unit, read.authority_epoch) || !simulation_unit_contains_chunk(unit, chunk)) return false;
    // A command from this node is queued with an empty source node and a source token of 0; the
    // receiver of a remote command passes the sender's id and token instead.
    return server_submit_area_command(actor_id, GameCommandType::CREATE_STOCKPILE, start, end, request_id, read.unit_id,
                                      read.authority_epoch, simulation_topology_revision, {}, 0);
  }
  ServerNode* node = server_node_find_by_id(read.owner_node_id);
  if (!server_node_usable(node)) return false;
  // The token is this node's own lease token. The receiver checks it together with the sender's id
  // before it queues anything.
  return send_node_rpc_area_command(node, request_id, read.unit_id, read.authority_epoch, simulation_topology_revision,
                                    server_game_node_lease_token, actor_id, GameCommandType::CREATE_STOCKPILE, start,
                                    end);
}

// The parts belong together: pieces cut from these placements are sent with this revision, and a
// receiving node drops a piece whose revision differs from its own.
struct Placement_Snapshot {
  u64 revision = 0;
  std::vector<SimulationUnitPlacement> placements;
  std::vector<std::string> live_node_ids;
};

// Both revision reads bracket the other two behind one barrier, so a topology commit by another
// node in between shows as two different revisions.
bool read_stable_snapshot(Placement_Snapshot& out) {
  Db_Result<u64> first, second;
  Db_List_Result<SimulationUnitPlacement> placements;
  Db_List_Result<std::string> live;
  std::string error;
  const bool done = server_sync_call("area command placement snapshot", error, [&] {
    first = db_read_world_topology_revision(server_database);
    // The reads form a chain in which each needs the one before it, so second.ok at the end covers
    // them all.
    if (first.ok) placements = db_read_simulation_unit_placements(server_database);
    if (placements.ok) live = db_read_live_node_ids(server_database, false);
    // With this fault switched on, the revision is advanced between the two bracketing reads, so
    // they differ and the snapshot is refused.
    if (live.ok && server_faults_commit_topology_in_area_snapshot()) db_advance_world_topology_revision(server_database);
    if (live.ok) second = db_read_world_topology_revision(server_database);
  });
  // Two equal reads are not enough. The revision must also be the one this node works with, or the
  // rows would be compared with local units of another topology.
  if (!done || !second.ok || first.value != second.value || first.value != simulation_topology_revision) return false;
  out.revision = first.value;
  out.placements = std::move(placements.rows);
  out.live_node_ids = std::move(live.rows);
  return true;
}

// Both corners are chunks and both are inclusive; they mean something only when overlaps is true.
struct Chunk_Clip {
  vec2l first{};
  vec2l last{};
  bool overlaps = false;
};

// A unit with min_x 8 and size 8 covers chunks 8 to 15, so a rectangle from 3 to 10 is clipped to
// 8 to 10. A rectangle from 0 to 5 gives first 8 and last 5; the crossed ends leave overlaps
// false.
Chunk_Clip clip(const SimulationUnitPlacement& p, vec2l first, vec2l last) {
  Chunk_Clip c;
  c.first = {std::max(first.x, p.min_x), std::max(first.y, p.min_y)};
  c.last = {std::min(last.x, p.min_x + p.size - 1), std::min(last.y, p.min_y + p.size - 1)};
  c.overlaps = c.first.x <= c.last.x && c.first.y <= c.last.y;
  return c;
}

// A remote owner needs to be in the live list and usable from here. For this node the unit in
// memory must also match the row in epoch, corner and size, because the piece is cut from the row
// but carried out by the unit.
bool placement_owner_takes_pieces(const SimulationUnitPlacement& p, const Placement_Snapshot& snapshot) {
  const std::vector<std::string>& live = snapshot.live_node_ids;
  if (std::find(live.begin(), live.end(), p.owner_node_id) == live.end()) return false;
  if (p.owner_node_id != server_node_id()) return server_node_usable(server_node_find_by_id(p.owner_node_id));
  const SimulationUnit* unit = get_simulation_unit(p.id);
  return self_database_live && local_unit_runs_at(unit, p.authority_epoch) && unit->min.x == p.min_x &&
         unit->min.y == p.min_y && unit->size == p.size;
}

// placement points into the snapshot's vector, so the snapshot must outlive the pieces and its
// vector must not change while they are in use.
struct Area_Piece {
  const SimulationUnitPlacement* placement = nullptr;
  u64 request_id = 0;
  vec2l start{};  // tiles
  vec2l end{};
};

// The piece's tiles: the command's own corner where its chunk lies in the unit, else the unit's
// border tile, so inner borders fall on unit borders.
void piece_tiles(Area_Piece& piece, const Chunk_Clip& c, vec2l start, vec2l end, vec2l first, vec2l last) {
  const SimulationUnitPlacement& p = *piece.placement;
  const s64 unit_last_x = p.min_x + p.size - 1;
  const s64 unit_last_y = p.min_y + p.size - 1;
  // Each axis is decided on its own. Take tiles 10 to 100 in x, which are chunks 0 to 3, and units
  // of size 2 at min_x 0 and 2. The first piece starts at 10 and ends at 1 * 32 + 31 = 63; the
  // second starts at 2 * 32 = 64 and ends at 100. The pieces meet without a gap or a shared tile.
  piece.start = {first.x >= p.min_x ? start.x : c.first.x * CHUNK_TILES,
                 first.y >= p.min_y ? start.y : c.first.y * CHUNK_TILES};
  piece.end = {last.x <= unit_last_x ? end.x : c.last.x * CHUNK_TILES + (CHUNK_TILES - 1),
               last.y <= unit_last_y ? end.y : c.last.y * CHUNK_TILES + (CHUNK_TILES - 1)};
}

// Relies on placement_owner_takes_pieces having passed for this placement: neither the local unit
// nor the remote node is tested again here.
bool piece_routed(const Area_Piece& piece, u64 actor_id, GameCommandType type, u64 revision) {
  const SimulationUnitPlacement& p = *piece.placement;
  if (p.owner_node_id == server_node_id()) {
    return server_submit_area_command(actor_id, type, piece.start, piece.end, piece.request_id, p.id, p.authority_epoch,
                                      revision, {}, 0);
  }
  ServerNode* node = server_node_find_by_id(p.owner_node_id);
  return send_node_rpc_area_command(node, piece.request_id, p.id, p.authority_epoch, revision,
                                    server_game_node_lease_token, actor_id, type, piece.start, piece.end);
}

}  // namespace area_command_routing

// A type added here also needs a case in make_area_command, or it would be queued as an empty
// command, and a place in the receiver's shape test, or remote pieces of it would be dropped.
bool cluster_area_command_supported(GameCommandType type) {
  return type == GameCommandType::SOW_WHEAT_AREA || type == GameCommandType::GATHER_BERRY_AREA ||
         type == GameCommandType::REAP_WHEAT_AREA || type == GameCommandType::CREATE_STOCKPILE;
}

// Checks the type and nothing else. Unit, epoch and revision are just attached to the queued
// command, so the callers compare them with the current state first.
bool server_submit_area_command(u64 actor_id, GameCommandType command_type, vec2l start, vec2l end, u64 request_id,
                                u64 target_unit_id, u64 authority_epoch, u64 topology_revision,
                                std::string_view source_node_id, u64 source_lease_token) {
  if (!cluster_area_command_supported(command_type)) return false;
  return enqueue_authoritative_game_command(actor_id, area_command_routing::make_area_command(command_type, start, end),
                                            request_id, target_unit_id, authority_epoch, topology_revision,
                                            source_node_id, source_lease_token);
}

// Works in two passes for everything but a stockpile: the first checks each placement that
// overlaps the rectangle and cuts its piece, the second queues or sends the pieces. The order
// matters, because a piece that has left is not called back.
bool server_route_area_command(u64 actor_id, GameCommandType command_type, vec2l area_start, vec2l area_end) {
  using namespace area_command_routing;
  // The player's commands still waiting in the frame's batch leave first.
  server_flush_routed_commands_of(actor_id);
  if (!cluster_area_command_supported(command_type)) {
    log_warning(Log_Subsystem::NETWORK, "Cluster command rejected type=% actor=% start=% end=%.", command_type, actor_id,
                area_start, area_end);
    return false;
  }
  // Sorting each axis on its own gives the low and the high corner from any two opposite ones: (9,
  // 2) and (4, 7) become (4, 2) and (9, 7).
  const vec2l start{std::min(area_start.x, area_end.x), std::min(area_start.y, area_end.y)};
  const vec2l end{std::max(area_start.x, area_end.x), std::max(area_start.y, area_end.y)};
  const vec2l first = chunk_of_tile(start);
  const vec2l last = chunk_of_tile(end);

  if (command_type == GameCommandType::CREATE_STOCKPILE) {
    // A stockpile is one object: it cannot be split between units, so it may not leave its chunk.
    if (first.x != last.x || first.y != last.y) {
      log_warning(Log_Subsystem::NETWORK,
                  "Stockpile command rejected because its atomic footprint crosses chunks actor=% start=% end=%.",
                  actor_id, start, end);
      return false;
    }
    return stockpile_routed(actor_id, start, end, first);
  }

  Placement_Snapshot snapshot;
  if (!read_stable_snapshot(snapshot)) {
    log_warning(Log_Subsystem::NETWORK, "Could not take a stable ready-leaf snapshot for area command type=% actor=%.",
                command_type, actor_id);
    return false;
  }
  // Every chunk of the rectangle must lie in a ready unit of a live node before any piece leaves,
  // so a refusal leaves nothing behind.
  const Chunk_Count expected = (Chunk_Count(last.x) - first.x + 1) * (Chunk_Count(last.y) - first.y + 1);
  // For chunks 0 to 3 by 0 to 1, expected is 4 * 2 = 8; two units clipped to 2 by 2 chunks bring
  // covered to 4 and then 8. Equality proves full cover as long as the placements do not overlap
  // one another.
  Chunk_Count covered = 0;
  std::vector<Area_Piece> pieces;
  for (const SimulationUnitPlacement& p : snapshot.placements) {
    // Comes before clip, whose arithmetic on corner and size counts on valid bounds. One bad row
    // refuses the command even if it lies far outside the rectangle.
    if (!simulation_unit_bounds_valid(vec2l{p.min_x, p.min_y}, p.size)) return false;
    const Chunk_Clip c = clip(p, first, last);
    if (!c.overlaps) continue;
    // A unit not ready yet, or without an owner, leaves its chunks uncovered.
    if (!p.ready || p.owner_node_id.empty()) {
      log_warning(Log_Subsystem::NETWORK,
                  "Area command rejected because ready leaves do not completely cover type=% actor=% start=% end=%.",
                  command_type, actor_id, start, end);
      return false;
    }
    if (!placement_owner_takes_pieces(p, snapshot)) return false;
    Area_Piece piece;
    piece.placement = &p;
    piece.request_id = new_request_id();
    if (piece.request_id == 0) return false;
    piece_tiles(piece, c, start, end, first, last);
    // Casting the first operand of each factor puts the subtraction and the product in 128 bits; a
    // cast of the finished product would come too late.
    covered += (Chunk_Count(c.last.x) - c.first.x + 1) * (Chunk_Count(c.last.y) - c.first.y + 1);
    pieces.push_back(piece);
  }
  if (pieces.empty() || covered != expected) {
    log_warning(Log_Subsystem::NETWORK,
                "Area command rejected because ready leaves do not completely cover type=% actor=% start=% end=%.",
                command_type, actor_id, start, end);
    return false;
  }
  s64 accepted = 0;
  // Each true counts as 1, and the loop goes on after a failure. With three of four pieces
  // accepted the log shows 3/4 and the caller gets false, although those three are on their way.
  for (const Area_Piece& piece : pieces) accepted += piece_routed(piece, actor_id, command_type, snapshot.revision);
  log_info(Log_Subsystem::NETWORK, "Cluster command routed by ready leaf type=% actor=% start=% end=% accepted=%/%.",
           command_type, actor_id, start, end, accepted, pieces.size());
  return accepted == s64(pieces.size());
}

// The owner's end of the calls made in piece_routed and stockpile_routed. It repeats the sender's
// checks against its own state, since either side may have changed while the call travelled. A
// refusal, whether by the checks or by the queue, is answered with an invalid result under the
// same request id.
void server_receive_node_area_command(const Node_Call_Context& context, const RpcNodeAreaCommandArgs& args) {
  using namespace area_command_routing;
  ServerNode* node = context.network_node;
  const GameCommandType type = args.command_type;
  const vec2l start{std::min(args.start.x, args.end.x), std::min(args.start.y, args.end.y)};
  const vec2l end{std::max(args.start.x, args.end.x), std::max(args.start.y, args.end.y)};
  // Stays false for an unknown node and for a store that gives no answer, so a failed read refuses
  // the command.
  bool ready = false;
  if (node) {
    const Store_Answer answer = server_game_node_simulation_ready(node->id, args.source_lease_token);
    ready = answer.ok && answer.value;
  }
  const SimulationUnit* unit = get_simulation_unit(args.target_unit_id);
  const vec2l first = chunk_of_tile(start);
  const vec2l last = chunk_of_tile(end);
  const bool shape_ok = type == GameCommandType::SOW_WHEAT_AREA || type == GameCommandType::GATHER_BERRY_AREA ||
                        type == GameCommandType::REAP_WHEAT_AREA ||
                        (type == GameCommandType::CREATE_STOCKPILE && first.x == last.x && first.y == last.y);
  // Testing two corner chunks is enough: a unit is a square of chunks, so when the low and the
  // high corner lie inside it, the whole rectangle does.
  const bool acceptable = ready && unit && args.request_id != 0 && server_persistence_ready &&
                          local_unit_runs_at(unit, args.authority_epoch) &&
                          args.topology_revision == simulation_topology_revision &&
                          simulation_unit_contains_chunk(unit, first) && simulation_unit_contains_chunk(unit, last) &&
                          shape_ok;
  if (!acceptable) {
    log_warning(Log_Subsystem::NETWORK, "Dropped invalid node area command type=% actor=% start=% end=% from=%.", type,
                args.actor_id, start, end, server_node_log_id(node));
    send_invalid_node_command_result(node, args.request_id, type, args.actor_id, vec2l{}, 0);
    return;
  }
  server_know_command_actor(args.actor_id);
  // node cannot be null here, because ready is set only when there is a node.
  if (server_submit_area_command(args.actor_id, type, start, end, args.request_id, args.target_unit_id,
                                 args.authority_epoch, args.topology_revision, node->id, args.source_lease_token)) {
    log_info(Log_Subsystem::NETWORK, "Accepted node area command type=% actor=% unit=% from=%.", type, args.actor_id,
             args.target_unit_id, server_node_log_id(node));
    return;
  }
  log_warning(Log_Subsystem::NETWORK, "Could not queue node area command type=% actor=% start=% end=% from=%.", type,
              args.actor_id, start, end, server_node_log_id(node));
  send_invalid_node_command_result(node, args.request_id, type, args.actor_id, vec2l{}, 0);
}
