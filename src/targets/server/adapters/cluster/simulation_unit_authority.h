#pragma once
// This node's runtime simulation units kept in step with the store, which alone decides who owns
// which unit: the authority read of a chunk, the ownership reconcile (start-up, every lease
// renewal, every placement cycle), the abandon of a warming node's units, and the unit
// bookkeeping the hydration step shares. When a topology outcome cannot be known the node fails
// closed (game_node_lease.h) instead of guessing.
// State: main thread only; every store access is synchronous behind a barrier.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base.h"
#include "engine/math.h"
#include "targets/server/database/topology/database_simulation_unit_placement.h"

struct SimulationUnit;

// Owned units that are not ready locally yet; the copies keep every field but the owner.
extern std::vector<SimulationUnitPlacement> server_pending_simulation_unit_hydration;
// The pending hydration is this node's own admission (it was not live when it took the units):
// a failed hydration then abandons instead of retrying.
extern bool server_simulation_unit_hydration_is_admission;
extern bool server_simulation_unit_hydration_failed;
extern bool server_navigation_cache_loaded;
// This node's id was first in the last live-node list.
extern bool server_control_node_cached;
extern u64 server_simulation_unit_structural_tick;
// The placement driver's requests; a lone node only records them.
extern bool server_simulation_unit_placement_requested;
extern bool server_simulation_unit_placement_paused;
extern bool server_simulation_root_growth_requested;

struct Server_Unit_Authority {
  u64 unit_id = 0;
  std::string owner_node_id;
  u64 authority_epoch = 0;
  u64 lease_token = 0;
  bool lease_active = false;
  bool found = false;  // some unit covers the chunk
  bool ok = false;
};

// The unit covering the chunk and its owner's lease, read synchronously.
Server_Unit_Authority server_read_simulation_unit_authority(vec2l key);
// One authority row read by `read` behind the barrier `label`. When the barrier began but the
// read failed, `error` says why and the result is not ok; when the barrier did not begin, both
// stay empty.
Server_Unit_Authority server_read_unit_authority_row(const char* label,
                                                     const std::function<Db_Simulation_Unit_Authority()>& read,
                                                     std::string& error);
// A stored authority row as the routers use it: not ok when the read failed, not found when no
// unit covers the key.
Server_Unit_Authority server_unit_authority_of_row(const Db_Simulation_Unit_Authority& row);

// The runtime unit for the placement, created when absent; an existing one must match its epoch
// and square. Marks it authoritative with the placement's readiness. Null on a mismatch.
SimulationUnit* server_ensure_runtime_simulation_unit(const SimulationUnitPlacement& placement);
void server_track_pending_simulation_unit(const SimulationUnitPlacement& placement);

enum class Unit_Unload_Result : u8 { OK, CHUNK_NOT_REMOVED, UNIT_NOT_DESTROYED };
// Drops the unit's chunks (those still its own) and navigation entries, then the unit itself.
// `failed_chunk` names the chunk that could not be removed.
Unit_Unload_Result server_unload_runtime_simulation_unit(SimulationUnit* unit, vec2l* failed_chunk = nullptr);

// Makes the runtime units match the store; on an empty store with no live node, claims the root.
bool server_reconcile_simulation_unit_ownership();
// Reads the live-node list again and sets server_control_node_cached from it; on a failed read
// the cache stays as it was and the next reconcile sets it.
void server_refresh_control_node_cache();
// Returns every unit of this warming node to the store, then fails closed (even on success).
bool server_abandon_simulation_units(std::string_view reason);

// Clears the placement and hydration state that belonged to an earlier lease.
void reset_server_simulation_unit_authority_state();
