// Split and merge in the runtime: new squares, moved chunks and payload, the topology
// revision, and the rollbacks that restore the previous state.
#include <gtest/gtest.h>

#include "game/model/task_manager.h"
#include "game/simulation/topology_fixture.h"

namespace {

class Simulation_Unit_Split_Merge_Test : public Topology_Test {
 protected:
  // A side-4 unit over chunks (-1..2, -1..2) with a quorl in its east quadrant.
  SimulationUnit* make_parent() {
    SimulationUnit* parent = make_unit_with_chunks({-1, -1}, 4);
    settle();
    parent->tick_cost_us = 8000;
    parent->tick_cost_ema_us = 6000;
    parent->split_pressure_ticks = 120;
    add_quorl(parent, 41, chunk_centre(2, 0));
    add_quorl(parent, 42, chunk_centre(-1, -1));
    for (Chunk& chunk : tilemap.chunk_storage) chunk.navigation_dirty = false;
    return parent;
  }
};

TEST_F(Simulation_Unit_Split_Merge_Test, SplitMovesChunksAndPayloadToTheQuadrants) {
  SimulationUnit* parent = make_parent();
  const u64 revision = simulation_topology_revision;
  ASSERT_TRUE(split_simulation_unit(parent, 501, 502, 503, 0, false));
  EXPECT_EQ(simulation_topology_revision, revision + 1);

  SimulationUnit* east = get_simulation_unit(u64{501});
  SimulationUnit* north = get_simulation_unit(u64{502});
  SimulationUnit* northeast = get_simulation_unit(u64{503});
  ASSERT_TRUE(east && north && northeast);
  EXPECT_EQ(parent->size, 2);
  EXPECT_EQ(east->min, (vec2l{1, -1}));
  EXPECT_EQ(north->min, (vec2l{-1, 1}));
  EXPECT_EQ(northeast->min, (vec2l{1, 1}));
  EXPECT_EQ(parent->tick_cost_us, 2000u);
  EXPECT_EQ(parent->tick_cost_ema_us, 1500);
  for (SimulationUnit* child : {east, north, northeast}) {
    EXPECT_EQ(child->tick_cost_us, 2000u);
    EXPECT_EQ(child->tick_cost_ema_us, 0) << "set by the child's first measured tick";
    EXPECT_EQ(child->authority_epoch, parent->authority_epoch);
    EXPECT_EQ(child->topology_stable_after_tick, game_simulation.simulation_tick + 64);
  }
  EXPECT_EQ(parent->split_pressure_ticks, 0u);
  EXPECT_EQ(parent->topology_stable_after_tick, game_simulation.simulation_tick + 64);

  EXPECT_EQ(owner_of_chunk(2, 0), 501u);
  EXPECT_EQ(owner_of_chunk(0, 2), 502u);
  EXPECT_EQ(owner_of_chunk(2, 2), 503u);
  EXPECT_EQ(owner_of_chunk(0, 0), parent->id);
  EXPECT_TRUE(get_chunk(make_chunk_key(2, 0))->navigation_dirty) << "a chunk with a new owner is stored again";
  EXPECT_FALSE(get_chunk(make_chunk_key(0, 0))->navigation_dirty);

  EXPECT_NE(find_entity_in_storage(east->entities, 41), nullptr) << "the quorl in the east quadrant moved east";
  EXPECT_EQ(find_entity_in_storage(parent->entities, 41), nullptr);
  EXPECT_EQ(registered_unit(41), 501u);
  EXPECT_EQ(registered_unit(42), parent->id);
  EXPECT_TRUE(simulation_unit_payload_inside(parent));
  EXPECT_TRUE(Collected_Asserts::take().empty());
}

TEST_F(Simulation_Unit_Split_Merge_Test, RefusedSplitsChangeNothing) {
  struct Row {
    const char* name;
    u64 epoch;     // 0 or the parent's (1)
    u32 pressure;
    bool busy;     // a pending journal entry
    u64 taken_id;  // a child id another unit already holds
    bool forced;
  };
  const Row rows[] = {
      {"pressure below 120", 0, 119, false, 0, false},
      {"another epoch", 7, 120, false, 0, false},
      {"not quiescent", 0, 120, true, 0, false},
      {"the north child cannot be created", 0, 120, false, 502, false},
      {"the north-east child cannot be created", 0, 120, false, 503, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.taken_id) create_simulation_unit(row.taken_id, 1, {-64 - 1, -1}, 4, true);
    SimulationUnit* parent = make_parent();
    parent->split_pressure_ticks = row.pressure;
    if (row.busy) {
      CommittedWorldChange change;
      change.kind = CommittedWorldObjectKind::BLOCK;
      change.operation = CommittedWorldOperation::UPDATE;
      change.id = 3;
      record_committed_world_change(&parent->committed_changes, change);
    }
    const s64 units = unit_tables.units.count();
    const u64 revision = simulation_topology_revision;
    EXPECT_FALSE(split_simulation_unit(parent, 501, 502, 503, row.epoch, row.forced));
    EXPECT_EQ(parent->size, 4);
    EXPECT_EQ(parent->tick_cost_us, 8000u);
    EXPECT_EQ(parent->tick_cost_ema_us, 6000);
    EXPECT_EQ(unit_tables.units.count(), units);
    EXPECT_EQ(simulation_topology_revision, revision);
    EXPECT_EQ(owner_of_chunk(2, 0), parent->id);
    EXPECT_NE(find_entity_in_storage(parent->entities, 41), nullptr);
    EXPECT_EQ(registered_unit(41), parent->id);
    if (row.taken_id) {
      EXPECT_EQ(parent->split_pressure_ticks, 0u) << "a failed creation keeps the reset counters";
      EXPECT_EQ(get_simulation_unit(u64{501}), nullptr) << "the east child was destroyed again";
    }
    EXPECT_TRUE(Collected_Asserts::take().empty());
    Topology_Test::TearDown();
    Topology_Test::SetUp();
  }
}

// A stack whose tile no ready unit contains cannot move: the split rolls back, and the quorl
// that already went east comes home.
TEST_F(Simulation_Unit_Split_Merge_Test, FailedPayloadMoveRollsTheSplitBack) {
  SimulationUnit* parent = make_parent();
  ASSERT_TRUE(add_stack(parent, 900, make_entity_owner(42), make_world_tile(5000, 5000)));
  const u64 revision = simulation_topology_revision;
  EXPECT_FALSE(split_simulation_unit(parent, 501, 502, 503, 0, false));
  EXPECT_EQ(simulation_topology_revision, revision);
  EXPECT_EQ(unit_tables.units.count(), 1);
  EXPECT_EQ(parent->size, 4);
  EXPECT_EQ(parent->tick_cost_ema_us, 6000);
  EXPECT_EQ(owner_of_chunk(2, 0), parent->id);
  EXPECT_TRUE(get_chunk(make_chunk_key(2, 0))->navigation_dirty);
  EXPECT_NE(find_entity_in_storage(parent->entities, 41), nullptr);
  EXPECT_EQ(registered_unit(41), parent->id);
  EXPECT_EQ(parent->item_pool.stacks.count, 1);
  bool journalled = false;
  for (const CommittedWorldChange& change : parent->committed_changes.changes) {
    journalled |= change.kind == CommittedWorldObjectKind::ENTITY && change.id == 41;
  }
  EXPECT_TRUE(journalled) << "the east child's journal was folded into the parent's";
  EXPECT_TRUE(Collected_Asserts::take().empty());
}

class Simulation_Unit_Merge_Test : public Topology_Test {
 protected:
  // A cart `unit` holds at `at`, hitched to `quorl`, which tows it.
  static void hitch_cart(SimulationUnit* unit, Entity* quorl, u64 cart_id, vec2 at,
                         ENTITY_STATE state = ENTITY_STATE::NONE) {
    Cart cart;
    cart.entity.id = entity_id{cart_id};
    cart.entity.p = world_pos{at};
    cart.entity.lifecycle_state = state;
    cart.state = CART_STATE::HITCHED;
    cart.hitched_quorl_id = quorl->id;
    entity_storage_add(unit->entities, cart);
    register_entity_in_simulation_unit(cart_id, unit);
    reinterpret_cast<Quorl*>(quorl)->towed_cart_id = entity_id{cart_id};
  }

  void make_siblings() {
    const vec2l corners[4] = {{-1, -1}, {1, -1}, {-1, 1}, {1, 1}};
    for (s32 i = 0; i < 4; i++) {
      units[i] = make_unit_with_chunks(corners[i], 2);
      units[i]->tick_cost_us = 100 * u64(i + 1);
      units[i]->tick_cost_ema_us = 10.0 * (i + 1);
      ids[i] = units[i]->id;
    }
    settle();
    units[0]->merge_pressure_ticks = 2400;
    add_quorl(units[1], 61, chunk_centre(2, 0));
    add_stockpile(units[2], 71, chunk_tile(0, 2));
  }
  SimulationUnit* units[4] = {};
  u64 ids[4] = {};
};

TEST_F(Simulation_Unit_Merge_Test, MergeDestroysTheThreeSiblings) {
  make_siblings();
  const u64 revision = simulation_topology_revision;
  ASSERT_TRUE(merge_simulation_units(units[0]));
  EXPECT_EQ(simulation_topology_revision, revision + 1);
  EXPECT_EQ(unit_tables.units.count(), 1);
  for (s32 i = 1; i < 4; i++) EXPECT_EQ(get_simulation_unit(ids[i]), nullptr) << "sibling " << i;
  SimulationUnit* anchor = get_simulation_unit(ids[0]);
  EXPECT_EQ(anchor->size, 4);
  EXPECT_EQ(anchor->tick_cost_us, 1000u);
  EXPECT_EQ(anchor->tick_cost_ema_us, 100);
  EXPECT_EQ(anchor->merge_pressure_ticks, 0u);
  for (const Chunk& chunk : tilemap.chunk_storage) EXPECT_EQ(chunk.unit, anchor);
  EXPECT_NE(find_entity_in_storage(anchor->entities, 61), nullptr);
  EXPECT_EQ(registered_unit(61), ids[0]);
  EXPECT_TRUE(anchor->stockpiles.contains(71));
  EXPECT_TRUE(Collected_Asserts::take().empty());
}

// The anchor already holds stockpile 71, so the north sibling's cannot move: everything returns.
TEST_F(Simulation_Unit_Merge_Test, FailedMergeRestoresTheFourSiblings) {
  make_siblings();
  add_stockpile(units[0], 71, chunk_tile(-1, -1));
  const u64 revision = simulation_topology_revision;
  EXPECT_FALSE(merge_simulation_units(units[0]));
  EXPECT_EQ(simulation_topology_revision, revision);
  EXPECT_EQ(unit_tables.units.count(), 4);
  EXPECT_EQ(units[0]->size, 2);
  EXPECT_EQ(units[0]->tick_cost_us, 100u);
  EXPECT_EQ(units[0]->tick_cost_ema_us, 10);
  EXPECT_EQ(units[0]->merge_pressure_ticks, 0u);
  for (s32 i = 1; i < 4; i++) EXPECT_TRUE(simulation_unit_runs(*units[i])) << "sibling " << i;
  EXPECT_EQ(owner_of_chunk(2, 0), ids[1]);
  EXPECT_EQ(owner_of_chunk(0, 2), ids[2]);
  EXPECT_EQ(owner_of_chunk(2, 2), ids[3]);
  EXPECT_NE(find_entity_in_storage(units[1]->entities, 61), nullptr) << "the quorl went back east";
  EXPECT_EQ(registered_unit(61), ids[1]);
  EXPECT_TRUE(units[2]->stockpiles.contains(71));
  EXPECT_TRUE(Collected_Asserts::take().empty());
}

// A towing quorl and its cart cross a unit border one after the other, so a merge can find the
// pair on both sides of the merged square's edge, or a hitched cart whose quorl another unit
// holds. The store moves every creature of the siblings into the anchor whatever its position;
// the runtime must follow it rather than refuse after the commit.
TEST_F(Simulation_Unit_Merge_Test, MergeTakesTowingPairsAcrossTheSquaresEdge) {
  struct Row {
    const char* name;
    vec2 quorl_at;
    vec2 cart_at;
    bool quorl_beyond;  // the quorl lives in the unit east of the merged square
    bool cargo_north;   // the quorl carries a stack the north sibling's pool holds
  };
  const Row rows[] = {
      {"the quorl a step over the edge ahead of its cart", chunk_centre(3, 0), chunk_centre(2, 0), false, false},
      {"the cart still over the edge behind its quorl", chunk_centre(2, 0), chunk_centre(3, 0), false, false},
      {"both inside the merged square", chunk_centre(2, 0), chunk_centre(2, 0), false, false},
      {"the cart's quorl lives in another unit", chunk_centre(3, 0), chunk_centre(2, 0), true, false},
      {"the quorl's cargo lies in another sibling's pool", chunk_centre(2, 0), chunk_centre(2, 0), false, true},
  };
  constexpr u64 QUORL = 81, CART = 82, CARGO = 91;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    make_siblings();
    SimulationUnit* beyond = make_unit_with_chunks({3, -1}, 2);
    ASSERT_NE(beyond, nullptr);
    settle();
    Entity* quorl_entity = add_quorl(row.quorl_beyond ? beyond : units[1], QUORL, row.quorl_at);
    ASSERT_NE(quorl_entity, nullptr);
    hitch_cart(units[1], quorl_entity, CART, row.cart_at);
    if (row.cargo_north) {
      ASSERT_TRUE(add_stack(units[2], CARGO, make_entity_owner(QUORL), chunk_tile(1, 1)));
      ASSERT_EQ(get_entity_raw(QUORL)->item_slots.slots.count, 1);
    }

    ASSERT_TRUE(merge_simulation_units(units[0]));
    SimulationUnit* anchor = get_simulation_unit(ids[0]);
    ASSERT_NE(anchor, nullptr);
    EXPECT_EQ(get_simulation_unit(ids[1]), nullptr);
    EXPECT_NE(find_entity_in_storage(anchor->entities, CART), nullptr);
    EXPECT_EQ(registered_unit(CART), ids[0]);
    EXPECT_NE(find_entity_in_storage(anchor->entities, 61), nullptr) << "the sibling's other quorl came too";
    if (row.quorl_beyond) {
      EXPECT_NE(find_entity_in_storage(beyond->entities, QUORL), nullptr) << "only the retiring units are drained";
      EXPECT_EQ(registered_unit(QUORL), beyond->id);
    } else {
      EXPECT_NE(find_entity_in_storage(anchor->entities, QUORL), nullptr);
      EXPECT_EQ(registered_unit(QUORL), ids[0]);
    }
    ItemLocator cargo{};
    if (row.cargo_north) {
      ASSERT_TRUE(get_item_locator_for_target(CARGO, &cargo));
      EXPECT_EQ(cargo.pool_id, ids[0]) << "the stack went with its quorl";
    }
    EXPECT_TRUE(Collected_Asserts::take().empty());
    Topology_Test::TearDown();
    Topology_Test::SetUp();
  }
}

// A destroyed creature stays in its unit, journal already empty, until the store has deleted its
// row; a merge in that window must take it along, where its delete will look for it.
TEST_F(Simulation_Unit_Merge_Test, MergeTakesADestroyedCreatureWaitingForItsDelete) {
  make_siblings();
  Entity* dead = add_quorl(units[3], 62, chunk_centre(2, 2));
  ASSERT_NE(dead, nullptr);
  dead->lifecycle_state = dead->lifecycle_state | ENTITY_STATE::DESTROYED;
  ASSERT_TRUE(simulation_unit_topology_quiescent(units[3]));
  ASSERT_TRUE(merge_simulation_units(units[0]));
  SimulationUnit* anchor = get_simulation_unit(ids[0]);
  ASSERT_NE(anchor, nullptr);
  const Entity* carried = find_entity_in_storage(anchor->entities, 62);
  ASSERT_NE(carried, nullptr);
  EXPECT_TRUE(has_flag(carried->lifecycle_state, ENTITY_STATE::DESTROYED));
  EXPECT_EQ(registered_unit(62), ids[0]);
  for (const CommittedWorldChange& change : anchor->committed_changes.changes) {
    EXPECT_FALSE(change.kind == CommittedWorldObjectKind::ENTITY && change.id == 62)
        << "its destroy is already committed";
  }
  EXPECT_TRUE(Collected_Asserts::take().empty());
}

// A creature handed over from another node waits frozen in its unit until the hand-off is
// activated. The store moves its row into the anchor with the rest, and the activation (or the
// recovery at lease renewal) restores that row only over a record held by the row's unit: the
// merge carries it there as it is, still frozen and unjournalled, with a frozen cart it tows.
TEST_F(Simulation_Unit_Merge_Test, MergeCarriesCreaturesWaitingForTheirHandoffActivation) {
  struct Row {
    const char* name;
    s32 sibling;
    vec2 at;
    bool towing;  // with a frozen cart hitched to it
  };
  const Row rows[] = {
      {"a frozen quorl in the east sibling", 1, chunk_centre(2, 0), false},
      {"a frozen quorl towing its frozen cart in the north-east sibling", 3, chunk_centre(2, 2), true},
  };
  constexpr u64 QUORL = 83, CART = 84;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    make_siblings();
    Entity* frozen = add_quorl(units[row.sibling], QUORL, row.at);
    ASSERT_NE(frozen, nullptr);
    frozen->lifecycle_state = frozen->lifecycle_state | ENTITY_STATE::FROZEN;
    frozen->revision = 7;
    if (row.towing) hitch_cart(units[row.sibling], frozen, CART, row.at, ENTITY_STATE::FROZEN);
    ASSERT_TRUE(simulation_unit_topology_quiescent(units[row.sibling]));

    ASSERT_TRUE(merge_simulation_units(units[0]));
    SimulationUnit* anchor = get_simulation_unit(ids[0]);
    ASSERT_NE(anchor, nullptr);
    for (u64 id : {QUORL, CART}) {
      if (id == CART && !row.towing) continue;
      const Entity* carried = find_entity_in_storage(anchor->entities, id);
      ASSERT_NE(carried, nullptr) << "entity " << id;
      EXPECT_TRUE(has_flag(carried->lifecycle_state, ENTITY_STATE::FROZEN)) << "entity " << id;
      EXPECT_EQ(static_cast<u64>(carried->unit_id), ids[0]) << "entity " << id;
      EXPECT_EQ(registered_unit(id), ids[0]) << "entity " << id;
      for (const CommittedWorldChange& change : anchor->committed_changes.changes) {
        EXPECT_FALSE(change.kind == CommittedWorldObjectKind::ENTITY && change.id == id)
            << "only its activation publishes it";
      }
    }
    EXPECT_EQ(get_entity_raw(QUORL)->revision, 7u) << "the row it waits for keeps its revision";
    EXPECT_TRUE(Collected_Asserts::take().empty());
    Topology_Test::TearDown();
    Topology_Test::SetUp();
  }
}

// The merge drains every creature of a retiring sibling into the anchor, wherever it stands; when
// a later sibling's stockpile cannot move, the rollback must bring them all back, with the task
// their unit executes, without tripping on a towing pair that stands across a border, which a
// unit may validly hold.
TEST_F(Simulation_Unit_Merge_Test, FailedMergeReturnsDrainedTowingPairsWhereverTheyStand) {
  struct Row {
    const char* name;
    s32 quorl_unit;  // the sibling that holds the quorl
    s32 cart_unit;   // and its cart
    vec2 quorl_at;
    vec2 cart_at;
  };
  const Row rows[] = {
      {"an east pair whose quorl walked ahead into the anchor's square", 1, 1, chunk_centre(0, 0),
       chunk_centre(1, 0)},
      {"an east pair whose cart is still behind in the anchor's square", 1, 1, chunk_centre(1, 0),
       chunk_centre(0, 0)},
      {"the anchor's own pair whose quorl walked ahead into the east square", 0, 0, chunk_centre(1, 0),
       chunk_centre(0, 0)},
      {"an east quorl towing a cart the north sibling holds", 1, 2, chunk_centre(1, 1), chunk_centre(0, 1)},
  };
  constexpr u64 QUORL = 85, CART = 86, TASK = 87;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    make_siblings();
    add_stockpile(units[0], 71, chunk_tile(-1, -1));  // the north sibling's stockpile 71 cannot move
    Entity* quorl_entity = add_quorl(units[row.quorl_unit], QUORL, row.quorl_at);
    ASSERT_NE(quorl_entity, nullptr);
    deinit_task_manager(&task_manager);
    init_task_manager(&task_manager);
    WalkTask walk{};
    walk.task.id = task_id{TASK};
    walk.task.state = TASK_STATE::RUNNING;
    walk.task.assigned_quorl_id = entity_id{QUORL};
    walk.task.executor_unit_id = simulation_unit_id{ids[row.quorl_unit]};
    walk.task.executor_unit_epoch = units[row.quorl_unit]->authority_epoch;
    ASSERT_TRUE(task_storage_add(*task_manager.tasks, walk));
    reinterpret_cast<Quorl*>(quorl_entity)->taskid = task_id{TASK};
    hitch_cart(units[row.cart_unit], quorl_entity, CART, row.cart_at);

    EXPECT_FALSE(merge_simulation_units(units[0]));
    EXPECT_TRUE(Collected_Asserts::take().empty());
    EXPECT_EQ(unit_tables.units.count(), 4);
    for (s32 i = 1; i < 4; i++) EXPECT_TRUE(simulation_unit_runs(*units[i])) << "sibling " << i;
    const std::pair<u64, s32> expected[] = {{QUORL, row.quorl_unit}, {CART, row.cart_unit}, {61, 1}};
    for (const auto& [id, unit] : expected) {
      EXPECT_NE(find_entity_in_storage(units[unit]->entities, id), nullptr) << "entity " << id;
      EXPECT_EQ(registered_unit(id), ids[unit]) << "entity " << id;
    }
    EXPECT_TRUE(units[2]->stockpiles.contains(71));
    const Task* task = get_task(TASK);
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(static_cast<u64>(task->executor_unit_id), ids[row.quorl_unit]) << "the task went back with its quorl";
    deinit_task_manager(&task_manager);
    Topology_Test::TearDown();
    Topology_Test::SetUp();
  }
}

TEST_F(Simulation_Unit_Merge_Test, MergeNeedsPressureAndQuiescentSiblings) {
  make_siblings();
  units[0]->merge_pressure_ticks = 2399;
  EXPECT_FALSE(merge_simulation_units(units[0]));
  units[0]->merge_pressure_ticks = 2400;
  CommittedWorldChange change;
  change.kind = CommittedWorldObjectKind::BLOCK;
  change.operation = CommittedWorldOperation::UPDATE;
  change.id = 3;
  record_committed_world_change(&units[3]->committed_changes, change);
  EXPECT_FALSE(merge_simulation_units(units[0]));
  EXPECT_FALSE(merge_simulation_units(units[1])) << "only the anchor merges";
  EXPECT_EQ(unit_tables.units.count(), 4);
  EXPECT_EQ(units[0]->size, 2);
}

}  // namespace
