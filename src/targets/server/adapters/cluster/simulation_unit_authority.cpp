// The ownership reconcile and its unit bookkeeping (see simulation_unit_authority.h).
// State: main thread only.
#include "targets/server/adapters/cluster/simulation_unit_authority.h"

#include <algorithm>

#include "engine/log/log.h"
#include "game/navigation/navigation_cache.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/tasks/task_rebind.h"
#include "game/simulation/world/simulation_unit_lifecycle.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/world/simulation_units.h"
#include "game/world/chunk.h"
#include "targets/server/adapters/cluster/node_discovery.h"
#include "targets/server/adapters/cluster/topology_debug_snapshot.h"
#include "targets/server/database/database_navigation_summaries.h"
#include "targets/server/database/tasks/database_task_store.h"
#include "targets/server/database/topology/database_game_nodes.h"
#include "targets/server/database/topology/database_simulation_unit_placement.h"
#include "targets/server/database/topology/database_topology_changes.h"
#include "targets/server/game_node_lease.h"
#include "targets/server/runtime_state.h"
#include "targets/server/server_sync_call.h"

// Brings this node's resident units in line with the placements in the database. A reconcile
// gathers rows, claims and navigation summaries behind one barrier into a Reconcile_Reads, and
// touches runtime units only once the barrier has ended without an error. It then unloads what is
// no longer owned, creates what is missing and puts the units that still need work on the pending
// list, which the hydration step empties. Abandon runs the other way: the store takes the units
// back first, and only then do they leave memory. The pending list and the flags below are shared
// with the hydration step.
std::vector<SimulationUnitPlacement> server_pending_simulation_unit_hydration;
bool server_simulation_unit_hydration_is_admission = false;
bool server_simulation_unit_hydration_failed = false;
bool server_navigation_cache_loaded = false;
bool server_control_node_cached = false;
// The simulation tick of the last reconcile that claimed units; a pass that only confirms owned
// units leaves it alone.
u64 server_simulation_unit_structural_tick = 0;
bool server_simulation_unit_placement_requested = false;
bool server_simulation_unit_placement_paused = false;
bool server_simulation_root_growth_requested = false;

namespace {

// The epoch counts as much as the square: a unit that left and came back under a higher epoch no
// longer matches, so its old runtime copy is unloaded and not reused. Readiness is not compared,
// so a unit that only became ready stays resident.
bool placement_matches_unit(const SimulationUnitPlacement& placement, const SimulationUnit& unit) {
  return placement.id == unit.id && placement.authority_epoch == unit.authority_epoch &&
         placement.min_x == unit.min.x && placement.min_y == unit.min.y && placement.size == unit.size;
}

// The other nodes' ready units (id, epoch, owner) the navigation cache was last read for: a unit
// another node has just taken over and marked ready changes neither this node's topology revision
// nor, when its walkability is unchanged, sends a summary, so without this its chunks would stay
// unknown here and no walk could be planned into them.
std::string server_navigation_cache_peer_units;

// Builds a string that is compared as a whole: unit 7 at epoch 3 owned by node b gives "7:3:b;",
// and a takeover by c at epoch 4 gives "7:4:c;". It follows the order of the rows, so the same
// units in another order also count as a change, which costs no more than an extra load.
std::string peer_ready_units(const std::vector<SimulationUnitPlacement>& placements) {
  std::string out;
  for (const SimulationUnitPlacement& p : placements) {
    if (!p.ready || p.owner_node_id.empty() || p.owner_node_id == server_node_id()) continue;
    out += std::to_string(p.id) + ":" + std::to_string(p.authority_epoch) + ":" + p.owner_node_id + ";";
  }
  return out;
}

// The cache of every ready unit of a live owner, then each owned unit still warming.
bool load_navigation_cache(const std::vector<SimulationUnitPlacement>& owned, std::string& error) {
  Db_Result<s64> all = db_read_chunk_navigation_summaries_for_simulation_unit(server_database, SimulationUnitPlacement{});
  if (!all.ok) {
    error = all.error;
    return false;
  }
  for (const SimulationUnitPlacement& placement : owned) {
    // Ready units came with the wide read above; only a warming one needs a read of its own.
    if (placement.ready) continue;
    Db_Result<s64> own = db_read_chunk_navigation_summaries_for_simulation_unit(server_database, placement);
    if (!own.ok) {
      error = own.error;
      return false;
    }
  }
  // Set only after every read has succeeded, so a first load that fails is tried again by a later
  // reconcile.
  server_navigation_cache_loaded = true;
  return true;
}

// What one pass read, filled inside the barrier and applied after it. Reading stops at the first
// failure, so later members may never have been filled; first_reconcile_error has to rule out a
// failure before they are used.
struct Reconcile_Reads {
  Db_List_Result<std::string> live;
  Db_List_Result<SimulationUnitPlacement> placements;
  Db_Result<u64> revision;
  // Rows this pass took itself. They are not in `placements` or `owned`, because both were read
  // before the claim.
  Db_List_Result<SimulationUnitPlacement> claimed;
  std::vector<SimulationUnitPlacement> owned;
  std::string bootstrap_error;
  std::string navigation_error;
};

// Runs as the body of the barrier. A failure is left in `r` and ends the reading, since each later
// step depends on the earlier rows. Resident units are not touched here, though ids may be drawn
// and the navigation cache may be filled.
void read_for_reconcile(Reconcile_Reads& r) {
  r.live = db_read_live_node_ids(server_database, false);
  if (!r.live.ok) return;
  r.placements = db_read_simulation_unit_placements(server_database);
  if (!r.placements.ok) return;
  for (const SimulationUnitPlacement& p : r.placements.rows) {
    if (p.owner_node_id == server_node_id()) r.owned.push_back(p);
  }
  r.revision = db_read_world_topology_revision(server_database);
  if (!r.revision.ok) return;
  if (r.live.rows.empty()) {
    // An id is drawn on every pass that finds no live node, even when the bootstrap then claims
    // nothing.
    u64 candidate = allocate_persistent_id(game_simulation.runtime.persistent_id_allocator);
    r.claimed = db_bootstrap_simulation_root(server_database, server_node_id(), server_game_node_lease_token, candidate,
                                             r.revision.value, game_simulation.simulation_tick);
    if (!r.claimed.ok) {
      r.bootstrap_error = r.claimed.error.empty() ? "could not bootstrap the SimulationUnit root" : r.claimed.error;
      return;
    }
    // With no live node, units an abandon left ownerless would otherwise wait for a control
    // node that can never be admitted, since admission needs a ready unit of its own.
    if (r.claimed.rows.empty() && r.owned.empty()) {
      r.claimed = db_claim_ownerless_simulation_units(server_database, server_node_id(), server_game_node_lease_token,
                                                      r.revision.value, game_simulation.simulation_tick);
      if (!r.claimed.ok) {
        r.bootstrap_error = r.claimed.error;
        return;
      }
      if (!r.claimed.rows.empty()) {
        log_info(DB, "Claimed % ownerless SimulationUnits while no node is ready.", r.claimed.rows.size());
      }
    }
    if (!r.claimed.rows.empty()) {
      // The claim may itself have moved the revision. Without a second read, this node would adopt
      // the old value and take its own claim for a change made elsewhere on the next pass.
      r.revision = db_read_world_topology_revision(server_database);
      if (!r.revision.ok) return;
    }
  }
  bool something_here = !r.claimed.rows.empty() || !r.owned.empty();
  const std::string peer_units = peer_ready_units(r.placements.rows);
  // All three must hold. With the revision at 12 both here and in the store, a peer list that went
  // from "7:3:b;" to "7:4:c;" still forces a load. A node with nothing claimed or owned skips the
  // load altogether.
  bool cache_current = server_navigation_cache_loaded && r.revision.value == simulation_topology_revision &&
                       peer_units == server_navigation_cache_peer_units;
  if (something_here && !cache_current) {
    // A claimed root is warming: its own (empty) summaries load with it.
    std::vector<SimulationUnitPlacement> warming = r.owned.empty() ? r.claimed.rows : r.owned;
    // The peer list is recorded only after a full load. On a failure the reconcile also returns
    // before it adopts the revision, so the mismatch that asked for the load is still there next
    // time.
    if (load_navigation_cache(warming, r.navigation_error)) server_navigation_cache_peer_units = peer_units;
  }
}

// The first failure's text, in the order the reads ran; empty when all succeeded.
std::string first_reconcile_error(const Reconcile_Reads& r, bool resumed, const std::string& resume_error) {
  if (!r.live.ok) return r.live.error;
  if (!r.placements.ok) return r.placements.error;
  if (!r.bootstrap_error.empty()) return r.bootstrap_error;
  if (!r.revision.ok) return r.revision.error;
  if (!r.navigation_error.empty()) return r.navigation_error;
  // Every read can succeed and the barrier still fail to end properly; then the resume error is
  // the only text there is.
  if (!resumed) return resume_error;
  return {};
}

// Unloads every resident unit that no owned placement keeps (same id, epoch and square).
bool unload_outgoing_units(const std::vector<SimulationUnitPlacement>& owned) {
  // The ids are collected first because unloading destroys units, which must not happen while the
  // units are being walked.
  std::vector<u64> outgoing;
  for_each_simulation_unit([&](SimulationUnit& unit) {
    bool kept = std::any_of(owned.begin(), owned.end(), [&](const auto& p) { return placement_matches_unit(p, unit); });
    if (!kept) outgoing.push_back(unit.id);
  });
  for (u64 id : outgoing) {
    SimulationUnit* unit = get_simulation_unit(id);
    if (!unit) continue;
    switch (server_unload_runtime_simulation_unit(unit)) {
      case Unit_Unload_Result::OK: break;
      case Unit_Unload_Result::CHUNK_NOT_REMOVED:
        // Units earlier in the list are already gone and this one is half unloaded, so the pass
        // can neither go on nor be undone.
        server_fail_closed_on_topology_ambiguity("SimulationUnit placement", "could not unload outgoing chunk");
        return false;
      case Unit_Unload_Result::UNIT_NOT_DESTROYED:
        server_fail_closed_on_topology_ambiguity("SimulationUnit placement", "could not destroy outgoing unit");
        return false;
    }
  }
  // Reached only when every outgoing unit has left; a failed unload returns before any task is
  // forgotten.
  forget_tasks_of_departed_units(outgoing.data(), static_cast<s64>(outgoing.size()));
  return true;
}

// Unloading clears the authoritative flag first, so a unit on its way out is not counted. The
// reconcile compares this number with the rows it owns.
u64 authoritative_unit_count() {
  u64 count = 0;
  for_each_simulation_unit([&](SimulationUnit& unit) { count += unit.authoritative ? 1 : 0; });
  return count;
}

// The waking units' assigned and running tasks; queued ones load when the units become ready.
bool hydrate_waking_tasks() {
  Db_Result<s64> tasks;
  std::string error;
  bool done = server_sync_call("waking SimulationUnit task hydration", error,
                               [&] { tasks = db_read_tasks(server_database, false); });
  if (!done && error.empty()) return false;  // the barrier did not begin
  // The read's own error is preferred over the barrier's, as it lies nearer the cause.
  if (!tasks.ok || !done) {
    log_error(DB, "Could not hydrate tasks for waking SimulationUnits: %", !tasks.ok ? tasks.error : error);
    return false;
  }
  return true;
}

}  // namespace

// The peer list of the navigation cache is not cleared here. It need not be: with the loaded flag
// false, the next load runs whatever the list says and replaces it on success.
void reset_server_simulation_unit_authority_state() {
  server_pending_simulation_unit_hydration.clear();
  server_simulation_unit_hydration_is_admission = false;
  server_simulation_unit_hydration_failed = false;
  server_navigation_cache_loaded = false;
  server_control_node_cached = false;
  server_simulation_unit_structural_tick = 0;
  server_simulation_unit_placement_requested = false;
  server_simulation_unit_placement_paused = false;
  server_simulation_root_growth_requested = false;
}

Server_Unit_Authority server_read_unit_authority_row(const char* label,
                                                     const std::function<Db_Simulation_Unit_Authority()>& read,
                                                     std::string& error) {
  Db_Simulation_Unit_Authority row;
  const bool done = server_sync_call(label, error, [&] { row = read(); });
  if (!done && error.empty()) return {};  // the barrier did not begin
  // The row's error replaces the barrier's text, so the caller sees why the read itself failed.
  if (!row.error.empty()) error = row.error;
  if (!done) return {};
  return server_unit_authority_of_row(row);
}

// Keeps three outcomes apart. A row with an error gives ok=false; a row without an error that did
// not parse gives ok=true and found=false, meaning no unit covers the key; otherwise both are true
// and the owner, epoch and lease fields are filled. Callers must look at `ok` before they trust
// `found`.
Server_Unit_Authority server_unit_authority_of_row(const Db_Simulation_Unit_Authority& row) {
  Server_Unit_Authority out;
  if (!row.error.empty()) return out;
  out.ok = true;
  out.found = row.parsed_ok;
  if (!row.parsed_ok) return out;
  out.unit_id = row.unit_id;
  out.owner_node_id = row.owner_node_id;
  out.authority_epoch = row.authority_epoch;
  out.lease_token = row.lease_token;
  out.lease_active = row.lease_active;
  return out;
}

Server_Unit_Authority server_read_simulation_unit_authority(vec2l key) {
  std::string error;
  Server_Unit_Authority out = server_read_unit_authority_row("SimulationUnit authority read", [&] {
    return db_read_simulation_unit_authority(server_database, make_chunk_key(key.x, key.y));
  }, error);
  // A barrier that did not begin leaves `error` empty, so that case returns a result that is not
  // ok without a log line.
  if (!out.ok && !error.empty()) log_error(DB, "SimulationUnit authority read failed key=%: %", key, error);
  return out;
}

SimulationUnit* server_ensure_runtime_simulation_unit(const SimulationUnitPlacement& placement) {
  vec2l min{placement.min_x, placement.min_y};
  SimulationUnit* unit = get_simulation_unit(placement.id);
  if (unit) {
    // An existing unit is never moved to a new epoch or square here. The caller has to unload it
    // first, which is why the reconcile unloads outgoing units before it calls this; on a mismatch
    // the unit stays as it was.
    if (unit->authority_epoch != placement.authority_epoch || unit->min.x != min.x || unit->min.y != min.y ||
        unit->size != placement.size) {
      return nullptr;
    }
  } else {
    unit = create_simulation_unit(placement.id, placement.authority_epoch, min, placement.size, placement.ready);
    if (!unit) return nullptr;
  }
  // Applies to an existing unit as well, so a repeated call brings its readiness up to the
  // placement's.
  unit->authoritative = true;
  unit->ready = placement.ready;
  return unit;
}

// Keeps one entry per unit id: a second call for the same id replaces the earlier copy, so the
// unit is hydrated once, with the latest epoch and square.
void server_track_pending_simulation_unit(const SimulationUnitPlacement& placement) {
  SimulationUnitPlacement copy = placement;
  copy.owner_node_id.clear();
  for (SimulationUnitPlacement& pending : server_pending_simulation_unit_hydration) {
    if (pending.id == copy.id) {
      pending = std::move(copy);
      return;
    }
  }
  server_pending_simulation_unit_hydration.push_back(std::move(copy));
}

Unit_Unload_Result server_unload_runtime_simulation_unit(SimulationUnit* unit, vec2l* failed_chunk) {
  // Both flags drop before any chunk is removed, so a unit left behind by a failed unload no
  // longer passes for authoritative or ready.
  unit->authoritative = false;
  unit->ready = false;
  vec2l min = unit->min;
  s64 size = unit->size;
  // The square is half open: min (8, 0) with size 4 covers x 8 to 11 and y 0 to 3, 16 chunks in
  // all.
  for (s64 y = min.y; y < min.y + size; ++y) {
    for (s64 x = min.x; x < min.x + size; ++x) {
      chunk_key key = make_chunk_key(x, y);
      // Removed before the chunk is looked up, because a cache entry can exist for a chunk that is
      // not resident.
      chunk_navigation_cache.remove(key);
      Chunk* chunk = get_chunk(key);
      // A chunk in this square that points to another unit is not this unit's to remove.
      if (!chunk || chunk->unit != unit) continue;
      if (!remove_chunk(key)) {
        if (failed_chunk) *failed_chunk = vec2l{x, y};
        // Stops at the first refusal: the chunks before it are gone, while the rest and the unit
        // itself remain. The caller must treat the unit as broken.
        return Unit_Unload_Result::CHUNK_NOT_REMOVED;
      }
    }
  }
  return destroy_simulation_unit(unit) ? Unit_Unload_Result::OK : Unit_Unload_Result::UNIT_NOT_DESTROYED;
}

void server_refresh_control_node_cache() {
  Db_List_Result<std::string> live;
  std::string error;
  bool asked = server_sync_call("control node check", error, [&] { live = db_read_live_node_ids(server_database, false); });
  if (!asked || !live.ok) {
    log_warning(DB, "Could not read the live nodes for the control-node check: %", live.ok ? error : live.error);
    return;
  }
  // Only the control flag changes here; the membership and self_database_live wait for a
  // reconcile. An empty list means that no node is the control node.
  server_control_node_cached = !live.rows.empty() && live.rows.front() == server_node_id();
}

// Returns true only when the runtime units agree with the store and the tasks of waking units, if
// there are any, were read. False leaves the matter to a later pass or, after a failed unload, to
// the failed-closed state.
bool server_reconcile_simulation_unit_ownership() {
  Reconcile_Reads r;
  std::string resume_error;
  bool done = server_sync_call("SimulationUnit reconciliation", resume_error, [&] { read_for_reconcile(r); });
  if (!done && resume_error.empty()) return false;  // the barrier did not begin
  // Membership, revision and units are untouched up to here, so a failed read leaves them as the
  // last good pass set them.
  std::string failure = first_reconcile_error(r, done, resume_error);
  if (!failure.empty()) {
    log_error(DB, "SimulationUnit reconciliation failed: %", failure);
    return false;
  }

  server_nodes_apply_database_membership(r.live.rows);
  // The node table names this node by the server's id; a process without a node table (no
  // discovery started) still knows whether it is live.
  self_database_live = std::find(r.live.rows.begin(), r.live.rows.end(), server_node_id()) != r.live.rows.end();
  server_control_node_cached = !r.live.rows.empty() && r.live.rows.front() == server_node_id();
  // A split or merge on another node changes the placement without a cycle here: this node's
  // players learn of it now. A paused node's finish sends the picture itself.
  const bool moved_elsewhere =
      r.revision.value != simulation_topology_revision && !server_simulation_unit_placement_paused;
  if (moved_elsewhere) server_simulation_unit_placement_requested = true;
  simulation_topology_revision = r.revision.value;
  if (moved_elsewhere) server_broadcast_topology_debug_snapshot();

  const std::vector<SimulationUnitPlacement>& claimed = r.claimed.rows;
  // Holding nothing is a valid result for a node that is not live yet, but a failure for one that
  // the store lists as live.
  if (claimed.empty() && r.owned.empty()) return !self_database_live;
  if (!claimed.empty()) server_simulation_unit_structural_tick = game_simulation.simulation_tick;

  // Claimed rows are not in `owned`. When this node owned nothing and has just claimed units,
  // everything still resident is therefore unloaded before the claimed units are built.
  if (!unload_outgoing_units(r.owned)) return false;
  // The list is built anew on every pass, so an entry for a unit that has since moved away cannot
  // linger.
  server_pending_simulation_unit_hydration.clear();
  server_simulation_unit_hydration_is_admission = !self_database_live;

  // Counted after the unload and raised for each unit created below. With 3 owned rows and 2 of
  // them resident, the third brings the count to 3 and the check passes.
  u64 resident = authoritative_unit_count();
  u64 expected = r.owned.size();
  if (r.owned.empty()) {
    for (const SimulationUnitPlacement& placement : claimed) {
      if (!server_ensure_runtime_simulation_unit(placement)) return false;
      resident++;
      // A claimed unit is tracked whatever its ready flag says; an owned one further down only
      // when it is not ready.
      server_track_pending_simulation_unit(placement);
    }
    expected = claimed.size();
  }
  for (const SimulationUnitPlacement& placement : r.owned) {
    // Has to be asked before the next call, which creates the unit when it is absent.
    bool existed = get_simulation_unit(placement.id) != nullptr;
    if (!server_ensure_runtime_simulation_unit(placement)) return false;
    if (!existed) resident++;
    if (!placement.ready) server_track_pending_simulation_unit(placement);
  }
  if (resident != expected) {
    log_error(DB, "Node % owns % SimulationUnits and has % resident/waking units.", server_node_id(), expected,
              resident);
    return false;
  }
  if (server_pending_simulation_unit_hydration.empty()) {
    // Nothing waits for hydration, so the admission is over; a later transfer must not be handled
    // as one.
    server_simulation_unit_hydration_is_admission = false;
    return true;
  }
  return hydrate_waking_tasks();
}

// The store gives up ownership before any chunk is unloaded. If it refuses or its answer is
// unclear, the resident units stay in memory and the node fails closed.
bool server_abandon_simulation_units(std::string_view reason) {
  Db_Result<u64> revision;
  Db_Result<bool> abandoned;
  std::string resume_error;
  bool done = server_sync_call("SimulationUnit abandon", resume_error, [&] {
    revision = db_read_world_topology_revision(server_database);
    if (!revision.ok) return;
    abandoned =
        db_abandon_simulation_units(server_database, server_node_id(), server_game_node_lease_token, revision.value);
  });
  // A reconcile can simply wait for the next pass when the barrier does not begin. Here the units
  // would stay owned by a node that cannot warm them, so the node fails closed.
  if (!done && resume_error.empty()) {
    server_fail_closed_on_topology_ambiguity("SimulationUnit abandon", "could not enter database barrier");
    return false;
  }
  if (!revision.ok || !abandoned.ok || !done || !abandoned.value) {
    std::string detail = !revision.ok   ? revision.error
                         : !abandoned.ok ? abandoned.error
                         : !done         ? resume_error
                                         : std::string("ownership fence changed");
    server_fail_closed_on_topology_ambiguity("SimulationUnit abandon", detail);
    return false;
  }
  simulation_topology_revision = revision.value;

  std::vector<u64> resident;
  for_each_simulation_unit([&](SimulationUnit& unit) {
    if (unit.authoritative) resident.push_back(unit.id);
  });
  for (u64 id : resident) {
    SimulationUnit* unit = get_simulation_unit(id);
    if (!unit) continue;
    vec2l chunk{};
    Unit_Unload_Result unloaded = server_unload_runtime_simulation_unit(unit, &chunk);
    if (unloaded == Unit_Unload_Result::CHUNK_NOT_REMOVED) {
      // The store no longer counts these units as this node's, so chunks that cannot be unloaded
      // must not go on being simulated.
      server_topology_failed_closed = true;
      log_error(DB, "Simulation paused: could not unload chunk % after ownership rollback.", chunk);
      return false;
    }
    if (unloaded == Unit_Unload_Result::UNIT_NOT_DESTROYED) {
      server_topology_failed_closed = true;
      log_error(DB, "Simulation paused: could not destroy SimulationUnit % after rollback.", id);
      return false;
    }
  }
  // Cleared only once every unit is gone, so the hydration step finds nothing left to start.
  server_pending_simulation_unit_hydration.clear();
  server_simulation_unit_hydration_is_admission = false;
  server_simulation_unit_hydration_failed = false;
  server_topology_failed_closed = true;
  log_error(DB, "%; this node's SimulationUnits were returned dormant. Restart this node to retry.", reason);
  return true;
}
