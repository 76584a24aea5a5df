// The topology debug snapshot (see topology_debug_snapshot.h). State: main thread only.
#include "targets/server/adapters/cluster/topology_debug_snapshot.h"

#include <string>
#include <vector>

#include "engine/memory.h"
#include "engine/strings.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "generated/records.h"
#include "networking/messages.h"
#include "targets/server/adapters/replication/replication_audience.h"
#include "targets/server/database/topology/database_simulation_unit_placement.h"
#include "targets/server/runtime_state.h"
#include "targets/server/server_ports.h"
#include "targets/server/server_sync_call.h"

namespace {

// Builds one topology message from the stored placements and gives it either to a single peer or
// to the broadcast. The builder reads the revision, the rows and the revision again, then checks
// all of it before it writes a byte, so a caller gets either a finished packet with ok set or a
// result it must not send. Both senders build a fresh snapshot on each call, so each call can cost
// three synchronous store reads.
constexpr s64 TOPOLOGY_SNAPSHOT_MAX_PLACEMENTS = 4096;
constexpr size_t TOPOLOGY_SNAPSHOT_MAX_OWNER_BYTES = 64;

// An empty owner id passes, because its length only has an upper limit; an id or epoch of 0 does
// not.
bool placement_fits(const SimulationUnitPlacement& placement) {
  return placement.id != 0 && placement.authority_epoch != 0 &&
         simulation_unit_bounds_valid(vec2l{placement.min_x, placement.min_y}, placement.size) &&
         placement.owner_node_id.size() <= TOPOLOGY_SNAPSHOT_MAX_OWNER_BYTES;
}

}  // namespace

Topology_Debug_Snapshot server_make_topology_debug_snapshot() {
  Topology_Debug_Snapshot out;
  // Tested before the reads, which hold up the frame, so they are skipped when there is nobody to
  // show the result to.
  if (!server_database.connection || server_parts_port.logged_in_player_count() == 0) return out;
  Db_Result<u64> before;
  Db_List_Result<SimulationUnitPlacement> placements;
  Db_Result<u64> after;
  std::string resume_error;
  // The revision read on both sides of the placements proves they belong to it.
  bool done = server_sync_call("topology debug snapshot", resume_error, [&] {
    before = db_read_world_topology_revision(server_database);
    // Each read runs only after the one before it succeeded, so after.ok below stands for all
    // three. This relies on a fresh result starting out as not ok.
    if (before.ok) placements = db_read_simulation_unit_placements(server_database);
    if (placements.ok) after = db_read_world_topology_revision(server_database);
  });
  // If the first read gives 7 and the second 8, the rows may belong to either, so they are
  // dropped. Revision 0 is refused even when both reads agree.
  if (!done || !after.ok || before.value != after.value || before.value == 0) return out;
  if (static_cast<s64>(placements.rows.size()) > TOPOLOGY_SNAPSHOT_MAX_PLACEMENTS) return out;
  for (const SimulationUnitPlacement& placement : placements.rows) {
    if (!placement_fits(placement)) return out;
  }

  TopologySnapshot snapshot{};
  snapshot.revision = before.value;
  snapshot.units.allocator = temporary_allocator();
  array_reserve_exact(snapshot.units, static_cast<s64>(placements.rows.size()));
  for (const SimulationUnitPlacement& placement : placements.rows) {
    TopologySnapshotUnit unit{};
    unit.id = placement.id;
    unit.authority_epoch = placement.authority_epoch;
    unit.ready = placement.ready;
    unit.min_chunk = vec2l{placement.min_x, placement.min_y};
    unit.size = placement.size;
    unit.tick_cost_us = placement.tick_cost_us;
    // Taken as a view of the row's string, so placements has to outlive the write below.
    unit.owner_node_id = string_view_of(placement.owner_node_id);
    array_add(snapshot.units, unit);
  }
  packet_write(out.packet, u8(PACKET_TYPE::TOPOLOGY_SNAPSHOT));
  packet_write(out.packet, snapshot);
  // Set last: the early returns above all leave ok false.
  out.ok = true;
  return out;
}

void server_send_topology_debug_snapshot(Socket_Peer* peer) {
  // Tested before the build, so a missing peer costs no store read.
  if (!peer) return;
  Topology_Debug_Snapshot snapshot = server_make_topology_debug_snapshot();
  if (snapshot.ok) server_send_packet(peer, &snapshot.packet, 0);
}

void server_broadcast_topology_debug_snapshot() {
  Topology_Debug_Snapshot snapshot = server_make_topology_debug_snapshot();
  if (snapshot.ok) packet_broadcast(snapshot.packet);
}
