// The lone node's router of area commands, and the ROUTE_CAMERA call.
// State: main thread only.
#include "targets/server/adapters/calls/call_routing.h"

#include <algorithm>
#include <vector>

#include "engine/log/log.h"
#include "game/domain/players.h"
#include "game/simulation/authoritative_host.h"
#include "game/simulation/world/simulation_units.h"
#include "networking/packet_diagnostics.h"
#include "networking/socket_peer_info.h"
#include "targets/server/adapters/calls/call_procedures.h"
#include "targets/server/adapters/sessions/client_context.h"
#include "targets/server/adapters/sessions/session_accounts.h"
#include "targets/server/adapters/sessions/session_dispatch.h"
#include "targets/server/adapters/sessions/session_peer.h"

namespace call_routing {

// Coverage counts in chunks; rectangles near the coordinate limits overflow 64 bits.
using Chunk_Count = __int128;

constexpr s64 CHUNK_SHIFT = 5;
constexpr s64 CHUNK_TILES = 32;

bool is_area_command(GameCommandType type) {
  return type == GameCommandType::SOW_WHEAT_AREA || type == GameCommandType::GATHER_BERRY_AREA ||
         type == GameCommandType::REAP_WHEAT_AREA || type == GameCommandType::CREATE_STOCKPILE;
}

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

// Zeros let the queue give the cut its request id and find its unit from the tiles.
bool queue_area_command(u64 actor_id, GameCommandType type, vec2l start, vec2l end) {
  return enqueue_authoritative_game_command(actor_id, make_area_command(type, start, end), 0, 0, 0, 0, {}, 0);
}

struct Area_Cut {
  vec2l start{};  // tiles
  vec2l end{};
};

}  // namespace call_routing

bool server_route_area_command(u64 actor_id, GameCommandType command_type, vec2l area_start, vec2l area_end) {
  using namespace call_routing;
  if (!is_area_command(command_type)) {
    log_warning(Log_Subsystem::NETWORK, "Cluster command rejected type=% actor=% start=% end=%.", command_type, actor_id,
                area_start, area_end);
    return false;
  }
  const vec2l start{std::min(area_start.x, area_end.x), std::min(area_start.y, area_end.y)};
  const vec2l end{std::max(area_start.x, area_end.x), std::max(area_start.y, area_end.y)};
  const vec2l first{start.x >> CHUNK_SHIFT, start.y >> CHUNK_SHIFT};
  const vec2l last{end.x >> CHUNK_SHIFT, end.y >> CHUNK_SHIFT};

  if (command_type == GameCommandType::CREATE_STOCKPILE) {
    // A stockpile is one object: it cannot be split between units, so it may not leave its chunk.
    if (first.x != last.x || first.y != last.y) {
      log_warning(Log_Subsystem::NETWORK,
                  "Stockpile command rejected because its atomic footprint crosses chunks actor=% start=% end=%.",
                  actor_id, start, end);
      return false;
    }
    return queue_area_command(actor_id, command_type, start, end);
  }

  // Every chunk of the rectangle must lie in a running unit before any cut is queued, so a
  // refusal leaves nothing behind.
  const Chunk_Count expected = (Chunk_Count(last.x) - first.x + 1) * (Chunk_Count(last.y) - first.y + 1);
  Chunk_Count covered = 0;
  std::vector<Area_Cut> cuts;
  bool usable = true;
  for_each_simulation_unit([&](const SimulationUnit& unit) {
    if (!usable || unit.size <= 0) return;
    const Chunk_Count unit_last_x = Chunk_Count(unit.min.x) + unit.size - 1;
    const Chunk_Count unit_last_y = Chunk_Count(unit.min.y) + unit.size - 1;
    const s64 x0 = std::max(first.x, unit.min.x);
    const s64 y0 = std::max(first.y, unit.min.y);
    const s64 x1 = s64(std::min<Chunk_Count>(last.x, unit_last_x));
    const s64 y1 = s64(std::min<Chunk_Count>(last.y, unit_last_y));
    if (x0 > x1 || y0 > y1) return;
    if (!simulation_unit_runs(unit)) {
      usable = false;
      return;
    }
    covered += (Chunk_Count(x1) - x0 + 1) * (Chunk_Count(y1) - y0 + 1);
    // Inner borders fall on the unit's own first and last tiles.
    Area_Cut cut;
    cut.start = {first.x >= unit.min.x ? start.x : x0 * CHUNK_TILES, first.y >= unit.min.y ? start.y : y0 * CHUNK_TILES};
    cut.end = {last.x <= unit_last_x ? end.x : x1 * CHUNK_TILES + (CHUNK_TILES - 1),
                 last.y <= unit_last_y ? end.y : y1 * CHUNK_TILES + (CHUNK_TILES - 1)};
    cuts.push_back(cut);
  });
  if (!usable || cuts.empty() || covered != expected) {
    log_warning(Log_Subsystem::NETWORK,
                "Area command rejected because ready leaves do not completely cover type=% actor=% start=% end=%.",
                command_type, actor_id, start, end);
    return false;
  }
  s64 accepted = 0;
  for (const Area_Cut& cut : cuts) accepted += queue_area_command(actor_id, command_type, cut.start, cut.end);
  log_info(Log_Subsystem::NETWORK, "Cluster command routed by ready leaf type=% actor=% start=% end=% accepted=%/%.",
           command_type, actor_id, start, end, accepted, cuts.size());
  return accepted == s64(cuts.size());
}

namespace call_routing {

// A camera no node can take ends the connection: the client learns why from the reply and
// may log in again later.
void rpc_route_camera(const Client_Context& context, const RpcClientRouteCameraArgs& args) {
  const Client_Route route = server_route_client_to_camera_owner(context.peer, context.player, args.pos);
  if (route.serve_locally || route.handoff_started) return;
  Session_Peer* session = session_of(context.peer);
  if (!session) return;
  session_send_login_reply(*session, LOGIN_RESULT::OWNER_UNAVAILABLE);
  const Packet_Peer_Info info = packet_peer_info(context.peer);
  log_connection("OWNER_UNAVAILABLE_DISCONNECT_REQUEST", &info);
  session_transport.close(context.peer, 0);
}

}  // namespace call_routing

void install_routing_call_procedures() { rpc_client_procedures.route_camera = call_routing::rpc_route_camera; }
