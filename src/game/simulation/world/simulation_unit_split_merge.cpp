// Split, merge and their rollbacks (see simulation_unit_split_merge.h). Main thread only.
#include "game/simulation/world/simulation_unit_split_merge.h"

#include "engine/assert.h"
#include "engine/log/log.h"
#include "game/entity/creatures.h"
#include "game/world/chunk.h"
#include "game/simulation/simulation_cluster_port.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/entity_migration.h"
#include "game/simulation/world/simulation_unit_lifecycle.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/world/simulation_unit_payload.h"
#include "game/simulation/world/simulation_unit_rebalance.h"

namespace {

void advance_topology_revision() { simulation_topology_revision = next_committed_revision(simulation_topology_revision); }

void start_warmup(SimulationUnit* unit) {
  unit->split_pressure_ticks = 0;
  unit->merge_pressure_ticks = 0;
  unit->topology_stable_after_tick = game_simulation.simulation_tick + SIMULATION_UNIT_TIMING_WARMUP_TICKS;
}

void restore_cost(SimulationUnit* unit, s64 size, u64 tick_cost_us, f64 tick_cost_ema_us) {
  unit->size = size;
  unit->tick_cost_us = tick_cost_us;
  unit->tick_cost_ema_us = tick_cost_ema_us;
}

void give_chunk(Chunk& chunk, SimulationUnit* unit) {
  chunk.unit = unit;
  chunk.authority_epoch = unit->authority_epoch;
  chunk.navigation_dirty = true;
}

// A rolled-back child leaving the topology is invisible to every position lookup (not ready),
// but its pool and world slots must stay reachable by id (authoritative) while its payload is
// moved out of it. (A merge keeps all three retiring siblings reachable at once instead.)
template <typename Drain>
auto drain_retiring_unit(SimulationUnit* unit, Drain drain) {
  unit->authoritative = true;
  unit->ready = false;
  auto result = drain();
  unit->authoritative = false;
  return result;
}

// What a retiring sibling still holds after its drain, for the line that explains a merge the
// runtime could not apply.
void log_undrained_sibling(const SimulationUnit* anchor, SimulationUnit* sibling, bool chunks_moved) {
  bool seen = false;
  u64 first_id = 0;
  u8 first_state = 0;
  world_pos first_p{};
  const char* first_type = "none";
  for_each_entity_in_storage(sibling->entities, [&](const Entity& entity) {
    if (seen) return;
    seen = true;
    first_id = entity_id_of(entity);
    first_state = static_cast<u8>(entity.lifecycle_state);
    first_p = entity.p;
    if (entity.entity_type) first_type = entity.entity_type->name;
  });
  log_error(Log_Subsystem::DATABASE,
            "SimulationUnit merge could not drain unit=% into unit=%: chunks_moved=% entities=% stacks=% "
            "placements=% world_slots=% stockpiles=% first_entity=% type=% lifecycle=% p=%",
            sibling->id, anchor->id, chunks_moved, sibling->entities.count, sibling->item_pool.stacks.count,
            sibling->item_pool.placements.count, sibling->world_item_slots.slots.count, sibling->stockpiles.count(),
            first_id, first_type, first_state, first_p);
}

}  // namespace

bool reassign_simulation_unit_chunks(SimulationUnit* from) {
  for (Chunk& chunk : tilemap.chunk_storage) {
    if (chunk.unit != from) continue;
    SimulationUnit* owner = find_simulation_unit_containing(chunk.key, true);
    if (!owner) return false;
    if (owner != from) give_chunk(chunk, owner);
  }
  return true;
}

bool split_simulation_unit(SimulationUnit* parent, u64 east_id, u64 north_id, u64 northeast_id,
                           u64 child_authority_epoch, bool forced) {
  if (forced ? !(parent && simulation_unit_runs(*parent) && parent->size > 1) : !simulation_unit_should_split(parent)) {
    return false;
  }
  if (!simulation_unit_topology_quiescent(parent)) return false;
  if (child_authority_epoch != 0 && child_authority_epoch != parent->authority_epoch) return false;

  const s64 size = parent->size;
  const u64 cost = parent->tick_cost_us;
  const f64 average = parent->tick_cost_ema_us;
  const s64 half = size / 2;
  parent->size = half;
  parent->tick_cost_us = cost >> 2;
  parent->tick_cost_ema_us = average / 4;
  start_warmup(parent);

  const u64 ids[3] = {east_id, north_id, northeast_id};
  const vec2l corners[3] = {{parent->min.x + half, parent->min.y},
                            {parent->min.x, parent->min.y + half},
                            {parent->min.x + half, parent->min.y + half}};
  SimulationUnit* children[3] = {};
  for (s32 i = 0; i < 3; i++) {
    children[i] = create_simulation_unit(ids[i], parent->authority_epoch, corners[i], half, true);
    if (children[i]) continue;
    for (s32 j = 0; j < i; j++) destroy_simulation_unit(children[j]);
    restore_cost(parent, size, cost, average);
    return false;
  }
  for (SimulationUnit* child : children) {
    child->tick_cost_us = cost >> 2;
    child->topology_stable_after_tick = game_simulation.simulation_tick + SIMULATION_UNIT_TIMING_WARMUP_TICKS;
  }
  if (!reassign_simulation_unit_chunks(parent) || !migrate_simulation_unit_payload(parent, false)) {
    rollback_simulation_unit_split(parent, children[0], children[1], children[2], size, cost, average);
    return false;
  }
  // The payload step passes frozen records over; they follow their rows here.
  carry_frozen_entities_to_their_units(parent);
  advance_topology_revision();
  return true;
}

bool merge_simulation_units(SimulationUnit* anchor) {
  if (!simulation_unit_should_merge(anchor)) return false;
  Simulation_Unit_Siblings siblings = simulation_unit_siblings(anchor);
  if (!siblings.found) return false;
  for (SimulationUnit* sibling : siblings.units) {
    if (!simulation_unit_topology_quiescent(sibling)) return false;
  }
  const s64 size = anchor->size;
  const u64 cost = anchor->tick_cost_us;
  const f64 average = anchor->tick_cost_ema_us;
  u64 cost_sum = 0;
  f64 average_sum = 0;
  for (SimulationUnit* sibling : siblings.units) {
    cost_sum += sibling->tick_cost_us;
    average_sum += sibling->tick_cost_ema_us;
  }
  for (s32 i = 1; i < 4; i++) {
    siblings.units[i]->authoritative = false;
    siblings.units[i]->ready = false;
  }
  anchor->size = size * 2;
  anchor->tick_cost_us = cost_sum;
  anchor->tick_cost_ema_us = average_sum;
  start_warmup(anchor);
  // Every sibling's pool stays reachable by id until all three are drained: a creature of one
  // may carry a stack another sibling's pool holds.
  for (s32 i = 1; i < 4; i++) siblings.units[i]->authoritative = true;
  std::vector<u64> drained[4];  // what each sibling's drain moved, for the rollback to give back
  bool moved = true;
  for (s32 i = 1; i < 4 && moved; i++) {
    SimulationUnit* sibling = siblings.units[i];
    const bool chunks_moved = reassign_simulation_unit_chunks(sibling);
    // The store moved all of the sibling's creatures into the anchor, wherever they stand; the
    // payload step after it finds none left to place by position.
    if (chunks_moved) drained[i] = drain_simulation_unit_entities(sibling, anchor);
    moved = chunks_moved && migrate_simulation_unit_payload(sibling, true);
    if (!moved) log_undrained_sibling(anchor, sibling, chunks_moved);
  }
  for (s32 i = 1; i < 4; i++) siblings.units[i]->authoritative = false;
  if (!moved) {
    rollback_simulation_unit_merge(anchor, siblings.units, drained, size, cost, average);
    return false;
  }
  for (s32 i = 1; i < 4; i++) destroy_simulation_unit(siblings.units[i]);
  advance_topology_revision();
  return true;
}

void rollback_simulation_unit_split(SimulationUnit* parent, SimulationUnit* east, SimulationUnit* north,
                                    SimulationUnit* northeast, s64 size, u64 tick_cost_us, f64 tick_cost_ema_us) {
  SimulationUnit* const children[3] = {east, north, northeast};
  for (SimulationUnit* child : children) {
    child->authoritative = false;
    child->ready = false;
  }
  restore_cost(parent, size, tick_cost_us, tick_cost_ema_us);
  for (Chunk& chunk : tilemap.chunk_storage) {
    if (chunk.unit == east || chunk.unit == north || chunk.unit == northeast) give_chunk(chunk, parent);
  }
  for (SimulationUnit* child : children) {
    drain_retiring_unit(child, [&] {
      migrate_entities_out(child);
      migrate_items_to_current_units(child);
      migrate_stockpiles_to_current_units(child);
      return true;
    });
    for (const CommittedWorldChange& change : child->committed_changes.changes) {
      record_committed_world_change(&parent->committed_changes, change);
    }
    quorls_assert(simulation_unit_payload_empty(child), "SimulationUnit split rollback lost payload");
    destroy_simulation_unit(child);
  }
}

void rollback_simulation_unit_merge(SimulationUnit* anchor, SimulationUnit* const siblings[4],
                                    const std::vector<u64> drained[4], s64 size, u64 tick_cost_us,
                                    f64 tick_cost_ema_us) {
  restore_cost(anchor, size, tick_cost_us, tick_cost_ema_us);
  // The drain took creatures by unit, not by position, so they go back the same way: a towing
  // pair across a border stays as its unit held it. The siblings are reachable by id but run
  // nothing meanwhile, so a task another sibling executes keeps its binding.
  for (s32 i = 1; i < 4; i++) siblings[i]->authoritative = true;
  bool returned = true;
  for (s32 i = 1; i < 4; i++) returned &= return_drained_entities(anchor, siblings[i], drained[i]);
  for (s32 i = 1; i < 4; i++) siblings[i]->ready = true;
  for (Chunk& chunk : tilemap.chunk_storage) {
    if (chunk.unit != anchor) continue;
    SimulationUnit* owner = find_simulation_unit_containing(chunk.key, true);
    if (owner && owner != anchor) give_chunk(chunk, owner);
  }
  // The anchor's own creatures never left it; the stacks and stockpiles it took go back by tile.
  const bool items = migrate_items_to_current_units(anchor);
  const bool stockpiles = migrate_stockpiles_to_current_units(anchor);
  quorls_assert(returned && items && stockpiles, "SimulationUnit merge rollback lost payload");
}
