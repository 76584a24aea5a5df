#pragma once
// The real item runtime over real pools: Simulation_Test with walkable grass navigation, item
// default objects from the initialisers and small helpers that read the committed-change
// journals.
#include <string>
#include <vector>

#include "game/entity/creatures.h"
#include "game/object/default_objects.h"
#include "game/navigation/navigation_cache.h"
#include "game/navigation/navigation_ports.h"
#include "game/simulation/world/entity_lookup.h"
#include "game/simulation/inventory/item_runtime.h"
#include "game/simulation/world/simulation_units.h"
#include "simulation_fixture.h"
#include "support/game_root_fixture.h"

struct Journal_Entry {
  CommittedWorldOperation operation;
  u64 id;
  u64 revision;
  bool operator==(const Journal_Entry&) const = default;
};
inline std::ostream& operator<<(std::ostream& out, const Journal_Entry& e) {
  return out << tprint("{% id=% rev=%}", e.operation, e.id, e.revision);
}

class Item_Runtime_Test : public Simulation_Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new Temporary_Game_Root();
    register_item_cdos();
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  void SetUp() override {
    Simulation_Test::SetUp();
    install_simulation_unit_navigation_ports();
    reset_chunk_navigation_summaries();
  }
  void TearDown() override {
    simulation_unit_worker = nullptr;
    for_each_simulation_unit([](SimulationUnit& unit) {
      for_each_entity_in_storage(unit.entities, [](Entity& e) { destroy_entity_execution_runtime(&e); });
    });
    reset_chunk_navigation_summaries();
    navigation_ports() = {};
    Simulation_Test::TearDown();
  }
  // The production events the units hold, in unit order.
  static std::vector<EconomicProductionEvent> recorded_events() {
    std::vector<EconomicProductionEvent> out;
    for_each_simulation_unit([&](SimulationUnit& unit) {
      for (const EconomicProductionEvent& e : unit.economic_events.events) out.push_back(e);
    });
    return out;
  }
  void restart() {
    TearDown();
    SetUp();
  }

  // An authoritative, ready unit whose chunks are all grass.
  static SimulationUnit* grass_unit(vec2l min, s64 size, bool ready = true) {
    SimulationUnit* unit = make_unit_with_chunks(min, size, ready);
    for_each_unit_chunk(unit, [](Chunk* chunk) {
      for (TILE_TYPE& t : chunk->tiles) t = TILE_TYPE::GRASS;
    });
    return unit;
  }
  static void set_tile(world_tile tile, TILE_TYPE type) {
    Chunk* chunk = get_chunk(world_tile_chunk(tile));
    chunk->tiles[(tile.y & 31) * 32 + (tile.x & 31)] = type;
    reset_chunk_navigation_summaries();
  }
  // Water all around the tile, so no route reaches it.
  static void wall_in(world_tile t) {
    for (s64 dy = -1; dy <= 1; dy++) {
      for (s64 dx = -1; dx <= 1; dx++) {
        if (dx != 0 || dy != 0) set_tile(make_world_tile(t.x + dx, t.y + dy), TILE_TYPE::WATER);
      }
    }
  }
  static world_tile tile(s64 x, s64 y) { return make_world_tile(x, y); }
  static vec2 centre(s64 x, s64 y) { return v2(f32(x) * 32 + 16, f32(y) * 32 + 16); }

  // A ground stack spawned through the runtime; its id, or 0.
  static u64 ground(const Type_Info* kind, s64 count, u64 owner, world_tile pos) {
    ItemSpawnResult r = spawn_item_in_world(kind, count, owner, pos);
    return r.ok ? r.id : 0;
  }
  // A stack handed straight to a holder (an entity, a workshop); its id, or 0.
  static u64 held(const Type_Info* kind, s64 count, u64 owner, ItemOwner holder, world_tile pos) {
    ItemStack stack = create_item_stack(kind, count, 0, owner);
    ItemSpawnResult r = attach_item_stack_mutation(&stack, holder, pos, 0, true);
    return r.ok ? r.id : 0;
  }
  static Quorl* add_quorl(SimulationUnit* unit, u64 id, vec2 position) {
    Quorl quorl;
    quorl.entity.id = entity_id{id};
    quorl.entity.p = world_pos{position};
    quorl.entity.lifecycle_state = ENTITY_STATE::NONE;
    entity_storage_add(unit->entities, quorl);
    register_entity_in_simulation_unit(id, unit);
    return get_quorl_raw(id);
  }
  static std::vector<Journal_Entry> journal(const SimulationUnit* unit) {
    std::vector<Journal_Entry> out;
    for (const CommittedWorldChange& c : unit->committed_changes.changes) {
      if (c.kind == CommittedWorldObjectKind::ITEM) out.push_back({c.operation, c.id, c.revision});
    }
    return out;
  }
  static void clear_journal(SimulationUnit* unit) { reset_committed_change_journal(&unit->committed_changes); }
  static u64 next_id() { return allocate_persistent_id(game_simulation.runtime.persistent_id_allocator); }
  // Items of the kind in every unit's pool, destroyed stacks left out.
  static s64 live_items(const Type_Info* kind) {
    s64 sum = 0;
    for_each_simulation_unit([&](SimulationUnit& unit) {
      for (const ItemStack& s : unit.item_pool.stacks) {
        if (s.item_type == kind && !has_flag(s.state, ITEM_STATE::DESTROYED)) sum += s.count;
      }
    });
    return sum;
  }

  static inline Temporary_Game_Root* root_ = nullptr;
};
