// Spawning, attaching and looking up creatures in simulation units.
#include "game/simulation/world/entity_spawn.h"

#include <thread>

#include "game/entity/creatures.h"
#include "game/item/item_pool.h"
#include "game/object/default_objects.h"
#include "game/simulation/world/entity_lookup.h"
#include "game/simulation/simulation_fixture.h"
#include "support/game_root_fixture.h"
#include "support/log_capture.h"

namespace {

// Drives creature spawning, attaching, lookup and final removal against real units, and checks the
// returned result as well as what ends up in storage, index and log. A test builds units from
// chunks, spawns through the normal path or writes straight into a unit's storage, then asks the
// lookups what they see. The default objects and their temporary root are shared by the whole
// suite, while units and creatures belong to one test. Tiles are 32 pixels and chunks 32 tiles
// wide, so the unit that takes a position follows from its tile.
class Entity_Spawn_Test : public Simulation_Test {
 protected:
  // Runs once, before the suite's first test. The order of the two steps matters, because the
  // registration needs a root to write to.
  static void SetUpTestSuite() {
    root_ = new Temporary_Game_Root();
    register_entity_cdos();  // default objects from the initialisers, written into the temporary root
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  // Walks the units before the base teardown, while creatures left by the test are still in
  // storage, and destroys the execution runtime of each. A test therefore need not do this for the
  // creatures it spawned.
  void TearDown() override {
    for_each_simulation_unit([](SimulationUnit& unit) {
      for_each_entity_in_storage(unit.entities, [](Entity& e) { destroy_entity_execution_runtime(&e); });
    });
    Simulation_Test::TearDown();
  }
  // Turns a tile into the pixel at its middle: tile (1, 1) gives 1 * 32 + 16 = 48 on both axes.
  // Tile (70, 1) gives (2256, 48), which lies in chunk column 2 because 70 / 32 rounds down to 2.
  vec2 centre(s64 x, s64 y) { return v2(f32(x) * 32 + 16, f32(y) * 32 + 16); }
  // Static because GoogleTest builds a new fixture object for each test, while the root has to
  // outlive them.
  static inline Temporary_Game_Root* root_ = nullptr;
};

TEST_F(Entity_Spawn_Test, RefusalsTakeNoId) {
  make_unit_with_chunks({0, 0}, 2);
  // Takes an id as a marker before the rows are built. The table's initialisers do the spawning,
  // so moving this line below them would let the final check miss an id they used up.
  u64 before = allocate_persistent_id(game_simulation.runtime.persistent_id_allocator);
  struct Row {
    const char* name;
    EntitySpawnResult result;
    EntitySpawnError error;
  };
  // The spawns run while the table is filled. The unit covers tiles 0 to 63, so tile 500 lies
  // outside it, while tile 1 is inside and leaves the kind as the reason for refusal in the first
  // three rows.
  const Row rows[] = {
      {"kind 0", spawn_entity_by_type(ENTITY_TYPE(0), 0, centre(1, 1)), EntitySpawnError::INVALID_ENTITY_TYPE},
      {"kind 5", spawn_entity_by_type(ENTITY_TYPE(5), 0, centre(1, 1)), EntitySpawnError::INVALID_ENTITY_TYPE},
      {"cow spec to the pig spawn", spawn_entity_from_spec<Pig>(make_entity_spawn_spec<Cow>(0, centre(1, 1), 0)),
       EntitySpawnError::INVALID_ENTITY_TYPE},
      {"position in no unit", spawn_cow(0, centre(500, 500)), EntitySpawnError::MISSING_SIMULATION_UNIT},
  };
  for (const Row& row : rows) {
    EXPECT_FALSE(row.result.ok) << row.name;
    EXPECT_EQ(row.result.id, 0u) << row.name;
    EXPECT_EQ(row.result.error, row.error) << row.name;
  }
  // Had one of the four spawns taken an id, this call would return before + 2 or more.
  EXPECT_EQ(allocate_persistent_id(game_simulation.runtime.persistent_id_allocator), before + 1)
      << "no refusal consumed an id";
}

TEST_F(Entity_Spawn_Test, SpawnedEntitiesCopyTheDefaultAndAreFoundEverywhere) {
  SimulationUnit* unit = make_unit_with_chunks({0, 0}, 2);
  EntitySpawnResult quorl = spawn_entity_by_type(ENTITY_TYPE::QUORL, 9, centre(3, 3));
  EntitySpawnResult cart = spawn_cart(9, centre(4, 3));
  ASSERT_TRUE(quorl.ok);
  ASSERT_TRUE(cart.ok);
  Quorl* stored = get_quorl(quorl.id);
  ASSERT_NE(stored, nullptr);
  // Compares with the registered default object and not with literals, so the test keeps holding
  // when a default hunger or speed changes.
  const Quorl* cdo = reinterpret_cast<const Quorl*>(entity_cdo(&type_info_Quorl));
  EXPECT_EQ(stored->hunger, cdo->hunger);
  EXPECT_EQ(stored->speed, cdo->speed);
  EXPECT_EQ(stored->entity.revision, 1u);
  EXPECT_EQ(stored->entity.lifecycle_state, ENTITY_STATE::NONE);
  EXPECT_EQ(static_cast<u64>(stored->entity.unit_id), unit->id);
  EXPECT_EQ(static_cast<u64>(stored->entity.owner_id), 9u);
  EXPECT_EQ(get_quorl(cart.id), nullptr) << "a cart is not a quorl";
  EXPECT_EQ(get_quorl_raw(cart.id), nullptr);
  ASSERT_NE(get_entity(cart.id), nullptr);
  EXPECT_EQ(get_entity(cart.id)->entity_type, &type_info_Cart);

  // FROZEN separates the two lookups: the plain one hides the creature, the raw one still returns
  // the same record. Raw access does not get past the loss of authority below.
  stored->entity.lifecycle_state = ENTITY_STATE::NONE | ENTITY_STATE::FROZEN;
  EXPECT_EQ(get_quorl(quorl.id), nullptr);
  EXPECT_EQ(get_quorl_raw(quorl.id), stored);
  unit->authoritative = false;
  EXPECT_EQ(get_entity_raw(quorl.id), nullptr) << "a unit that lost authority answers nothing";
}

TEST_F(Entity_Spawn_Test, DuplicateLiveIdIsRefusedAndLoggedOnce) {
  SimulationUnit* unit = make_unit_with_chunks({0, 0}, 2);
  // Capturing starts before the first spawn, so the count of 1 covers both attaches.
  Captured_Log log;
  EntitySpawnResult first = spawn_entity_from_spec<Cow>(make_entity_spawn_spec<Cow>(0, centre(1, 1), 4242));
  ASSERT_TRUE(first.ok);
  // Same id, but another kind and tile, so the two sides of the log line can be told apart: the
  // incoming pig at tile (2, 2) is at 2 * 32 + 16 = 80, the stored cow at tile (1, 1) at 48.
  EntitySpawnResult second = spawn_entity_from_spec<Pig>(make_entity_spawn_spec<Pig>(0, centre(2, 2), 4242));
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.error, EntitySpawnError::DUPLICATE_ID);
  EXPECT_EQ(log.count_containing("entity.attach duplicate id=4242 incoming_type=Pig existing_type=Cow "
                                 "incoming_p=(80, 80) existing_p=(48, 48) target_unit=" +
                                 std::to_string(unit->id) + "; keeping existing"),
            1u);
  EXPECT_EQ(unit->entities.count, 1);
  EXPECT_EQ(get_entity(4242)->entity_type, &type_info_Cow);
}

TEST_F(Entity_Spawn_Test, StaleDestroyedOrFrozenRecordIsReplacedNotDuplicated) {
  struct Row {
    const char* name;
    ENTITY_STATE stale_state;
  };
  const Row rows[] = {{"destroyed", ENTITY_STATE::NONE | ENTITY_STATE::DESTROYED},
                      {"frozen", ENTITY_STATE::NONE | ENTITY_STATE::FROZEN}};
  for (const Row& row : rows) {
    // The second round uses id 77 and the same squares again, so the world has to start empty.
    reset_world();
    SimulationUnit* a = make_unit_with_chunks({0, 0}, 2);
    SimulationUnit* b = make_unit_with_chunks({2, 0}, 2);
    Entity* stale = add_cow(a, 77, centre(1, 1));
    // This flag is what permits the reuse of id 77. With a live record the spawn would end in
    // DUPLICATE_ID, as in the test before.
    stale->lifecycle_state = row.stale_state;
    array_add(stale->execution_state, u8(1));  // freed with the stale record, not leaked
    // Tile 70 lies in the first chunk column of b, so the replacement reaches across units: the
    // cow leaves a, the pig enters b and the index points to b. The stale pointer must not be read
    // after this call, since its record has left the storage.
    EntitySpawnResult result = spawn_entity_from_spec<Pig>(make_entity_spawn_spec<Pig>(0, centre(70, 1), 77));
    ASSERT_TRUE(result.ok) << row.name;
    EXPECT_EQ(a->entities.count, 0) << row.name << ": the stale record left its unit";
    EXPECT_EQ(b->entities.count, 1) << row.name;
    ASSERT_NE(tilemap.entity_to_simulation_unit.find(77), nullptr);
    EXPECT_EQ(*tilemap.entity_to_simulation_unit.find(77), b->id) << row.name;
    EXPECT_EQ(get_entity(77)->entity_type, &type_info_Pig) << row.name;
  }
}

TEST_F(Entity_Spawn_Test, WorkerAttachIsVisibleToItselfOnlyAndConfinedToItsUnit) {
  SimulationUnit* own = make_unit_with_chunks({0, 0}, 2);
  SimulationUnit* other = make_unit_with_chunks({2, 0}, 2);
  EntitySpawnResult own_result, foreign_result;
  bool seen_by_worker = false;
  std::thread worker([&] {
    // Puts the thread in the context of a job for own. That confines its attaches to this unit and
    // lets its lookups see creatures the main thread cannot find yet.
    simulation_unit_worker = own;
    Cow cow = create_entity_from_spawn_spec<Cow>(make_entity_spawn_spec<Cow>(0, centre(1, 1), 501));
    own_result = attach_entity_to_simulation_unit(own, cow);
    seen_by_worker = get_entity_raw(501) != nullptr;
    Cow foreign = create_entity_from_spawn_spec<Cow>(make_entity_spawn_spec<Cow>(0, centre(70, 1), 502));
    foreign_result = attach_entity_to_simulation_unit(other, foreign);
    simulation_unit_worker = nullptr;
  });
  // The lambda writes its results into locals captured by reference, so they may be read only
  // after the join.
  worker.join();
  EXPECT_TRUE(own_result.ok);
  EXPECT_TRUE(seen_by_worker) << "visible to its own job before re-indexing";
  EXPECT_EQ(get_entity_raw(501), nullptr) << "not on the main thread until re-indexing";
  // The unit does exist; the error here means that it is out of reach for a worker bound to
  // another one.
  EXPECT_EQ(foreign_result.error, EntitySpawnError::MISSING_SIMULATION_UNIT);
  EXPECT_EQ(other->entities.count, 0);
  EXPECT_EQ(attach_entity_to_simulation_unit<Cow>(nullptr, Cow{}).error, EntitySpawnError::MISSING_SIMULATION_UNIT);
  // A default-built cow was never given an id, so the attach is refused even though the unit is
  // valid.
  EXPECT_EQ(attach_entity_to_simulation_unit(own, Cow{}).error, EntitySpawnError::INVALID_ID);
}

TEST_F(Entity_Spawn_Test, ClosestQuorlMeasuresFromTheTileCornerAndKeepsTheEarlierOnATie) {
  SimulationUnit* unit = make_unit_with_chunks({0, 0}, 2);
  // Writes a quorl straight into the unit's storage, bypassing the spawn, so ids, positions and
  // insertion order are exactly those given below. The type is set by hand because init_entity is
  // not told the kind.
  auto add_quorl = [&](u64 id, vec2 p) {
    Quorl quorl;
    init_entity(quorl.entity, id, 0, p);
    quorl.entity.entity_type = &type_info_Quorl;
    entity_storage_add(unit->entities, quorl);
  };
  add_quorl(1, v2(100, 100));
  add_quorl(2, v2(64 + 10, 64));   // 10 px from the corner of tile (2, 2)
  add_quorl(3, v2(64, 64 + 10));   // as near: the earlier one stays
  add_cow(unit, 4, v2(64, 64));    // cows do not count
  // Tile (2, 2) has its corner at pixel (64, 64). Quorl 1 is 36 px away on each axis, about 51 px
  // in all; quorls 2 and 3 are both exactly 10 px away, so insertion order decides. The cow sits
  // on the corner itself and would win if kinds were mixed.
  Quorl* closest = get_closest_quorl({2, 2});
  ASSERT_NE(closest, nullptr);
  EXPECT_EQ(static_cast<u64>(closest->entity.id), 2u);
  EXPECT_EQ(get_closest_quorl({5000, 5000}), nullptr) << "no unit there";
}

TEST_F(Entity_Spawn_Test, GeneratedAnimalsHaveFixedHealthAndNoId) {
  // Stands alone, outside any unit, so the test has to reset it by hand at the end.
  EntityStorage storage;
  ASSERT_TRUE(add_generated_entity_to_storage<Cow>(&storage, centre(2, 2)));
  ASSERT_TRUE(add_generated_entity_to_storage<Pig>(&storage, centre(3, 2)));
  EXPECT_FALSE(add_generated_entity_to_storage<Cow>(nullptr, centre(2, 2)));
  EXPECT_EQ(storage.count, 2);
  // Both animals carry id 0, so a lookup by id cannot tell them apart and returns the first match.
  Entity* first = find_entity_in_storage(storage, 0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->entity_type, &type_info_Cow) << "a search for id 0 finds the cow before the pig";
  EXPECT_EQ(first->health, 100);
  for (Pig& pig : storage._pig) {
    EXPECT_EQ(pig.entity.health, 80);
    EXPECT_EQ(static_cast<u64>(pig.entity.owner_id), 0u);
    EXPECT_EQ(pig.entity.lifecycle_state, ENTITY_STATE::NONE);
  }
  reset_entity_storage(storage);
}

TEST_F(Entity_Spawn_Test, FinalizeRemovesAndFreesOrKeepsTheEntityWhenADropFails) {
  SimulationUnit* unit = make_unit_with_chunks({0, 0}, 2);
  Entity* cow = add_cow(unit, 61, centre(5, 6));
  // Gives the cow an allocated path, so that its removal has memory to free.
  array_add(reinterpret_cast<Cow*>(cow)->path, world_tile{{1, 1}});
  cow->lifecycle_state = ENTITY_STATE::NONE | ENTITY_STATE::DESTROYED;
  EXPECT_TRUE(finalize_entity_destroy_state(61));
  EXPECT_EQ(unit->entities.count, 0);
  EXPECT_EQ(tilemap.entity_to_simulation_unit.find(61), nullptr);
  // The record is gone, so a second call reports false and does nothing more.
  EXPECT_FALSE(finalize_entity_destroy_state(61));

  // The carrier holds stack 1 in the unit's pool, then a slot naming stack 2, which no pool holds.
  add_cow(unit, 62, centre(5, 6));
  ItemStack carried{};
  carried.id = 1;
  carried.item_type = &type_info_Log;
  carried.count = 3;
  carried.revision = 1;
  ItemSlot held{};
  held.owner = ItemOwner{OWNER_KIND::ENTITY, 62};
  held.pos = world_tile{{5, 6}};
  // Adding the stack with creature 62 as owner also gives the cow a slot for it; the count of 2
  // below relies on that.
  ASSERT_TRUE(item_pool_add(unit->id, carried, held));
  ItemSlot missing;
  missing.stack_id = 2;
  // Appended after the valid slot, so one drop succeeds before the other fails.
  array_add(get_entity_raw(62)->item_slots.slots, missing);
  ASSERT_EQ(get_entity_raw(62)->item_slots.slots.count, 2);
  // A failure is not rolled back. Stack 1 has moved to the unit at the cow's tile and its slot is
  // gone, while the cow stays stored with the slot of stack 2. A later attempt would start from
  // that state.
  EXPECT_FALSE(finalize_entity_destroy_state(62));
  ItemOwner owner{};
  ASSERT_TRUE(get_item_owner(1, &owner));
  EXPECT_EQ(owner.kind, OWNER_KIND::SIMULATION_UNIT) << "stack 1 dropped before stack 2 refused";
  world_tile tile{};
  ASSERT_TRUE(get_item_pos_raw(1, &tile));
  EXPECT_EQ(tile, (world_tile{{5, 6}}));
  EXPECT_NE(get_entity_raw(62), nullptr) << "still stored with the stack it could not drop";
  EXPECT_EQ(get_entity_raw(62)->item_slots.slots.count, 1);
}

}  // namespace
