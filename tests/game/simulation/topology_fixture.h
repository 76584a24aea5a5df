/*
 * Resets the cluster port and the forced-split switch around each test, and offers static helpers
 * that write straight into units, pools and the tilemap. The builders need a unit that already
 * exists, and the chunk helpers supply positions inside a given chunk for them. The lookups at the
 * end read back which unit holds a chunk or an entity. Call settle() after the last unit is made,
 * since it looks only at the units present at that moment.
 */
#pragma once
// A clean world for split, merge, migration and invariant tests: the lone node's cluster
// services, a tick well past every warm-up, and small builders for entities, stacks and
// stockpiles.
#include "game/item/item_pool.h"
#include "game/item/item_records.h"
#include "game/simulation/world/entity_lookup.h"
#include "game/simulation/inventory/item_runtime.h"
#include "game/simulation/inventory/item_storage_target.h"
#include "game/simulation/simulation_cluster_port.h"
#include "game/simulation/world/simulation_unit_payload.h"
#include "game/simulation/world/simulation_unit_rebalance.h"
#include "game/simulation/world/simulation_unit_split_merge.h"
#include "simulation_fixture.h"

class Topology_Test : public Simulation_Test {
 protected:
  void SetUp() override {
    Simulation_Test::SetUp();
    simulation_cluster_port = default_simulation_cluster_port();
    server_forced_simulation_unit_split = 0;
  }
  void TearDown() override {
    simulation_cluster_port = default_simulation_cluster_port();
    server_forced_simulation_unit_split = 0;
    Simulation_Test::TearDown();
  }

  // Moves the tick past the warm-up of every unit made so far.
  static void settle() {
    // Starting from the current tick keeps time from running backwards: at tick 10, with units
    // stable after 50 and 80, the tick becomes 80.
    u64 latest = game_simulation.simulation_tick;
    for (const SimulationUnit& unit : unit_tables.units) latest = std::max(latest, unit.topology_stable_after_tick);
    game_simulation.simulation_tick = latest;
  }

  // The centre of a chunk, in pixels.
  static vec2 chunk_centre(s64 x, s64 y) { return vec2{f32(x * 1024 + 512), f32(y * 1024 + 512)}; }
  // The offset of 3 stays inside the chunk for negative coordinates too: chunk -1 gives tile -29,
  // within -32 to -1.
  static world_tile chunk_tile(s64 x, s64 y) { return make_world_tile(x * 32 + 3, y * 32 + 3); }

  static Entity* add_quorl(SimulationUnit* unit, u64 id, vec2 position) {
    Quorl quorl;
    quorl.entity.id = entity_id{id};
    quorl.entity.p = world_pos{position};
    quorl.entity.lifecycle_state = ENTITY_STATE::NONE;
    entity_storage_add(unit->entities, quorl);
    register_entity_in_simulation_unit(id, unit);
    // Looked up again because the local quorl dies on return; callers need the stored one.
    return find_entity_in_storage(unit->entities, id);
  }

  static bool add_stack(SimulationUnit* unit, u64 id, ItemOwner owner, world_tile pos) {
    ItemStack stack;
    init_stack(&stack, id, &type_info_Log, 4, 7);
    ItemSlot slot;
    slot.owner = owner;
    slot.pos = pos;
    return item_pool_add(unit->id, stack, slot);
  }

  static void add_stockpile(SimulationUnit* unit, u64 id, world_tile start) {
    Stockpile stockpile;
    stockpile.id = id;
    stockpile.owner_id = 5;
    stockpile.start = start;
    stockpile.end = start + make_world_tile(2, 2);
    unit->stockpiles.set(id, stockpile);
  }

  // Returns 0 both for a chunk that is not loaded and for one without a unit.
  static u64 owner_of_chunk(s64 x, s64 y) {
    Chunk* chunk = get_chunk(make_chunk_key(x, y));
    return chunk && chunk->unit ? chunk->unit->id : 0;
  }
  static u64 registered_unit(u64 entity) {
    const u64* found = tilemap.entity_to_simulation_unit.find(entity);
    return found ? *found : 0;
  }
};
