// The lone node's cluster services (see simulation_cluster_port.h). Main thread only.
#include "game/entity/creatures.h"
#include "game/simulation/simulation_cluster_port.h"

#include <vector>

#include "game/item/item_pool.h"
#include "game/simulation/changes/change_recorders.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/simulation_unit_lifecycle.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/world/simulation_unit_rebalance.h"
#include "game/simulation/world/simulation_unit_split_merge.h"

u64 server_forced_simulation_unit_split = 0;

namespace {

// Moves every carried stack into the target pool, or none: a refusal moves the others back.
bool move_cargo(const Entity& entity, u64 from_id, u64 to_id) {
  std::vector<u64> moved;
  for (const ItemSlot& slot : entity.item_slots.slots) {
    if (slot.stack_id == 0) continue;
    if (!migrate_item_stack_to_pool(slot.stack_id, to_id)) {
      for (u64 id : moved) migrate_item_stack_to_pool(id, from_id);
      return false;
    }
    moved.push_back(slot.stack_id);
  }
  return true;
}

template <typename Record, s32 N>
void hand_on_kind(SimulationUnit* unit, Bucket_Array<Record, N>& records, bool sole_owner) {
  struct Mover {
    u64 id;
    SimulationUnit* to;
  };
  std::vector<Mover> movers;  // stays unallocated in the usual tick where nobody crossed
  for (Record& record : records) {
    if (!entity_is_live(record.entity)) continue;
    // Inside a square no other unit covers, the lookup below would answer this very unit.
    if (sole_owner && simulation_unit_contains_chunk(unit, world_to_chunk(record.entity.p))) continue;
    SimulationUnit* to = get_simulation_unit(record.entity.p);
    if (to && to != unit) movers.push_back({static_cast<u64>(record.entity.id), to});
  }
  for (const Mover& mover : movers) {
    Entity* present = find_entity_in_storage(mover.to->entities, mover.id);
    if (present && !has_flag(present->lifecycle_state, ENTITY_STATE::DESTROYED)) continue;
    Record* found = nullptr;
    for (Record& record : records) {
      if (static_cast<u64>(record.entity.id) == mover.id) found = &record;
    }
    if (!found || !move_cargo(found->entity, unit->id, mover.to->id)) continue;
    const Record copy = *found;  // shallow: the slot storage travels with the record
    remove_entity_from_storage(unit->entities, mover.id);
    entity_storage_add(mover.to->entities, copy);
    register_entity_in_simulation_unit(mover.id, mover.to);
    record_entity_committed_change(find_entity_in_storage(mover.to->entities, mover.id), CommittedWorldOperation::UPDATE);
  }
}

bool lone_split_request(SimulationUnit* unit) {
  if (!unit) return false;
  const bool forced = unit->id == server_forced_simulation_unit_split;
  if (!forced && !simulation_unit_should_split(unit)) return false;
  if (!simulation_unit_topology_quiescent(unit)) return false;
  Persistent_Id_Allocator& ids = game_simulation.runtime.persistent_id_allocator;
  const u64 east = allocate_persistent_id(ids);
  const u64 north = allocate_persistent_id(ids);
  const u64 northeast = allocate_persistent_id(ids);
  if (!split_simulation_unit(unit, east, north, northeast, 0, forced)) return false;
  if (forced) server_forced_simulation_unit_split = 0;
  return true;
}

bool lone_merge_request(SimulationUnit* anchor) { return merge_simulation_units(anchor); }

bool never_live() { return false; }

void no_peers(chunk_key, u64, u64, u64) {}

}  // namespace

void migrate_entities_out_locally(SimulationUnit* unit) {
  if (!unit) return;
  // Moves between units change no unit's square or state, so this holds for the whole walk.
  const bool sole_owner = simulation_unit_sole_owner_of_square(unit);
  hand_on_kind(unit, unit->entities._cart, sole_owner);
  hand_on_kind(unit, unit->entities._cow, sole_owner);
  hand_on_kind(unit, unit->entities._quorl, sole_owner);
  hand_on_kind(unit, unit->entities._pig, sole_owner);
}

Simulation_Cluster_Port default_simulation_cluster_port() {
  Simulation_Cluster_Port port{};
  port.migrate_entities_out = migrate_entities_out_locally;
  port.request_simulation_unit_split_for_target = lone_split_request;
  port.request_simulation_unit_merge_for_target = lone_merge_request;
  port.self_database_live = never_live;
  port.broadcast_chunk_navigation_changed = no_peers;
  return port;
}

Simulation_Cluster_Port simulation_cluster_port = default_simulation_cluster_port();
