// The per-kind recorders: which journal each writes, the revisions they stamp, the worker
// confinement, and the carried-item positions kept in step with their entity.
#include "game/simulation/changes/change_recorders.h"

#include <gtest/gtest.h>

#include "game/simulation/simulation_fixture.h"

namespace {

using Op = CommittedWorldOperation;
using Kind = CommittedWorldObjectKind;

// Adds to the simulation fixture what the recorder tests share: a short way to the host's journal,
// where changes go when no live unit can take them, and a way to set up item stacks.
class Change_Recorders_Test : public Simulation_Test {
 protected:
  static CommittedChangeJournal& host() { return game_simulation.authoritative_host.committed_changes; }

  // Places a stack in the unit's pool, held in a slot of `holder` (when given), and indexes it.
  static ItemStack* add_pooled_stack(SimulationUnit* unit, u64 id, Entity* holder) {
    ItemStack stack;
    stack.id = id;
    // Starting at 3 makes the outcome readable: 4 means one update was published, 3 means the
    // stack was left alone.
    stack.revision = 3;
    // Read before the append, so it is the position the new stack will get.
    s64 index = unit->item_pool.stacks.count;
    array_add(unit->item_pool.stacks, stack);
    // Stacks and placements are parallel arrays sharing one index, so every stack needs its
    // placement appended too.
    array_add(unit->item_pool.placements, ItemPlacement{});
    ItemLocator locator;
    locator.pool_id = unit->id;
    locator.stack_index = index;
    unit_tables.item_locators.set(id, locator);
    if (holder) {
      ItemSlot slot;
      slot.stack_id = id;
      slot.pool_id = unit->id;
      slot.pool_index = index;
      // Tile (0, 0) is deliberately not where the tests put the holder, so a synchronised slot can
      // be told from an untouched one.
      slot.pos = make_world_tile(0, 0);
      array_add(holder->item_slots.slots, slot);
    }
    // Points into a growing array: a further stack added to the same unit may move it. Tests that
    // add several stacks read them through the pool instead.
    return &unit->item_pool.stacks[index];
  }
};

TEST_F(Change_Recorders_Test, OneEntityChangedInTwoUnitsGivesTwoEntries) {
  SimulationUnit* a = make_unit_with_chunks({-1, -1}, 2);
  SimulationUnit* b = make_unit_with_chunks({1, -1}, 2);
  Entity* cow = add_cow(a, 7, {10, 10});
  // UPDATE advances the revision from 1 to 2 before the change is journalled.
  ASSERT_TRUE(record_entity_committed_change(cow, Op::UPDATE));
  EXPECT_EQ(cow->revision, 2u);

  // The cow crosses into b: the second change is journalled under b's scope.
  Cow moved = *reinterpret_cast<Cow*>(cow);
  remove_entity_from_storage(a->entities, 7);
  entity_storage_add(b->entities, moved);
  // The recorder picks the unit through the entity index, not through the storage the cow lies in.
  // Without this step the move would still be filed under unit a.
  register_entity_in_simulation_unit(7, b);
  ASSERT_TRUE(record_entity_committed_change(find_entity_in_storage(b->entities, 7), Op::MOVE));

  // Static so that the lambda can use it without a capture. It therefore outlives the test and has
  // to be cleared first.
  static std::vector<CommittedWorldChange> consumed;
  consumed.clear();
  simulation_tick_port.consume_committed_world_changes = [](const CommittedWorldChange* c, s64 n) {
    consumed.assign(c, c + n);
  };
  // Same kind and id, but the scopes differ, so gathering both units' journals leaves two entries,
  // with unit a's first.
  ASSERT_EQ(commit_authoritative_world_changes(), 2);
  EXPECT_EQ(consumed[0].scope_id, a->id);
  EXPECT_EQ(consumed[0].operation, Op::UPDATE);
  EXPECT_EQ(consumed[1].scope_id, b->id);
  EXPECT_EQ(consumed[1].operation, Op::MOVE);
  EXPECT_EQ(consumed[1].revision, 2u) << "a move keeps the revision";
}

TEST_F(Change_Recorders_Test, EntityJournalOnTheMainThread) {
  SimulationUnit* unit = make_unit_with_chunks({-1, -1}, 2);
  Cow loose;
  loose.entity.id = entity_id{8};
  loose.entity.revision = 0;
  // The cow is neither stored nor indexed, so there is no unit to name and the scope stays 0.
  ASSERT_TRUE(record_entity_committed_change(&loose.entity, Op::CREATE)) << "no index entry: host journal";
  ASSERT_EQ(host().changes.count, 1);
  EXPECT_EQ(host().changes[0].scope_id, 0u);
  EXPECT_EQ(host().changes[0].revision, 1u) << "revision 0 becomes 1";

  tilemap.entity_to_simulation_unit.set(9, 555);  // indexed to a unit that is gone
  Cow orphan;
  orphan.entity.id = entity_id{9};
  ASSERT_TRUE(record_entity_committed_change(&orphan.entity, Op::DESTROY));
  // The host takes the entry because unit 555 does not exist, but the scope still carries the id
  // from the index.
  EXPECT_EQ(host().changes[1].scope_id, 555u);
  EXPECT_EQ(unit->committed_changes.changes.count, 0);
  EXPECT_FALSE(record_entity_committed_change(&orphan.entity, Op::NONE));
  EXPECT_FALSE(record_entity_committed_change(nullptr, Op::UPDATE));
}

TEST_F(Change_Recorders_Test, RevisionsSkipZeroAfterTheMaximum) {
  SimulationUnit* unit = make_unit_with_chunks({-1, -1}, 2);
  Wall wall;
  wall.block.id = 3;
  wall.block.pos = {5, 5};
  wall.block.revision = ~0ull;
  // A block's unit is found through the chunk under its position. The advanced revision is written
  // to the block and to the journal alike, passing from the maximum straight to 1.
  ASSERT_TRUE(record_block_committed_change(&wall.block, Op::UPDATE));
  EXPECT_EQ(wall.block.revision, 1u);
  ASSERT_EQ(unit->committed_changes.changes.count, 1) << "the block's chunk belongs to the unit";
  EXPECT_EQ(unit->committed_changes.changes[0].revision, 1u);

  wall.block.pos = {500, 500};  // chunk not loaded
  wall.block.id = 4;
  ASSERT_TRUE(record_block_committed_change(&wall.block, Op::CREATE));
  EXPECT_EQ(host().changes.count, 1);
  EXPECT_EQ(wall.block.revision, 1u) << "a create leaves the revision";
}

TEST_F(Change_Recorders_Test, HostOnlyAndContainingUnitRecorders) {
  SimulationUnit* unit = make_unit_with_chunks({-1, -1}, 2);
  PlayerContract contract;
  contract.id = player_contract_id{12};
  // CREATE takes the maximum, the counter wraps to 1, UPDATE takes that 1 and leaves the counter
  // at 2. Merging compares the numbers as they are, so the entry keeps the maximum.
  player_contract_revision_next = ~0ull;
  ASSERT_TRUE(record_player_contract_committed_change(&contract, Op::CREATE));
  ASSERT_TRUE(record_player_contract_committed_change(&contract, Op::UPDATE));
  EXPECT_EQ(host().changes[0].revision, ~0ull) << "the larger revision is kept";
  EXPECT_EQ(player_contract_revision_next, 2u) << "the counter skips 0";

  Player player;
  player.id = player_id{0};
  // Id 0 is refused here just as in the journal itself.
  EXPECT_FALSE(record_player_timetable_committed_change(&player));
  player.id = player_id{4};
  player.timetable_revision = 0;
  ASSERT_TRUE(record_player_timetable_committed_change(&player));
  EXPECT_EQ(player.timetable_revision, 1u);
  ASSERT_TRUE(record_task_tree_committed_change(40, Op::CREATE, 6));
  // The two contract changes merged into one entry; the timetable and the task tree add one each.
  EXPECT_EQ(host().changes.count, 3);

  // A stockpile is routed by the tile passed in, and this one lies in the unit's chunks.
  ASSERT_TRUE(record_stockpile_committed_change(70, make_world_tile(3, 3), Op::CREATE));
  ASSERT_EQ(unit->committed_changes.changes.count, 1);
  EXPECT_EQ(unit->committed_changes.changes[0].revision, 1u);

  Workshop workshop;
  workshop.block.id = 90;
  workshop.block.pos = {1, 1};
  CraftOrder order;
  order.id = 5;
  ASSERT_TRUE(record_craft_order_committed_change(&workshop, &order, Op::UPDATE));
  // Only the workshop id changes. It becomes the scope, which keeps order 5 of workshop 91 apart
  // from order 5 of workshop 90, while the order's own revision advances with both calls.
  workshop.block.id = 91;
  ASSERT_TRUE(record_craft_order_committed_change(&workshop, &order, Op::UPDATE));
  ASSERT_EQ(unit->committed_changes.changes.count, 3) << "same order id in two workshops: two entries";
  EXPECT_EQ(unit->committed_changes.changes[2].scope_id, 91u);
  EXPECT_EQ(order.revision, 3u);
}

TEST_F(Change_Recorders_Test, WorkerMayRecordOnlyItsOwnUnitsObjects) {
  // All of these are static because the job's lambda captures nothing. Its results are stored here
  // and checked on the main thread once the tick is over.
  static SimulationUnit *a, *b;
  static ItemStack *own_stack, *foreign_stack;
  static Task quorl_less_task;
  static bool own_item, foreign_item, foreign_entity, task_without_quorl;
  a = make_unit_with_chunks({-1, -1}, 2);
  b = make_unit_with_chunks({1, -1}, 2, /*ready=*/false);  // b does not run this tick
  own_stack = add_pooled_stack(a, 500, nullptr);
  foreign_stack = add_pooled_stack(b, 501, nullptr);
  add_cow(b, 2, {1100, 10});
  quorl_less_task = Task{};
  quorl_less_task.id = task_id{60};
  quorl_less_task.revision = 4;
  Stepped_Unit_Jobs::start(2, [](SimulationUnit*) {
    own_item = record_item_committed_change(own_stack, Op::UPDATE);
    foreign_item = record_item_committed_change(foreign_stack, Op::UPDATE);
    foreign_entity = record_entity_committed_change(find_entity_in_storage(b->entities, 2), Op::UPDATE);
    task_without_quorl = record_task_committed_change(&quorl_less_task, Op::UPDATE, 0, false);
  });
  run_simulation_units_tick(0.01f);
  EXPECT_TRUE(own_item);
  EXPECT_FALSE(foreign_item);
  EXPECT_FALSE(foreign_entity);
  EXPECT_FALSE(task_without_quorl);
  EXPECT_EQ(quorl_less_task.revision, 5u) << "the update advanced the task's revision before the refusal";
  // Unlike the task, a refused item or entity keeps its revision: it is still 3 here and 1 for the
  // cow below.
  EXPECT_EQ(foreign_stack->revision, 3u);
  EXPECT_EQ(find_entity_in_storage(b->entities, 2)->revision, 1u);
  EXPECT_EQ(b->committed_changes.changes.count, 0);
  ASSERT_EQ(a->committed_changes.changes.count, 1);
  EXPECT_EQ(a->committed_changes.changes[0].id, 500u);
  EXPECT_FALSE(game_simulation.authoritative_host.initialized) << "a worker never touches the host";
}

TEST_F(Change_Recorders_Test, EntityUpdateAndMoveKeepCarriedStacksOnTheEntitysTile) {
  SimulationUnit* unit = make_unit_with_chunks({-1, -1}, 2);
  Entity* quorl = add_cow(unit, 3, {100, 70});  // tile (3, 2)
  ItemStack* carried = add_pooled_stack(unit, 600, quorl);
  // A slot without a stack. Its position must follow the entity too, but it has no item to
  // publish, so the journal below holds two entries and not three.
  ItemSlot empty;
  empty.pos = make_world_tile(0, 0);
  array_add(quorl->item_slots.slots, empty);

  ASSERT_TRUE(record_entity_committed_change(quorl, Op::UPDATE));
  for (const ItemSlot& slot : quorl->item_slots.slots) {
    EXPECT_EQ(slot.pos.x, 3);
    EXPECT_EQ(slot.pos.y, 2);
  }
  EXPECT_EQ(carried->revision, 4u);
  ASSERT_EQ(unit->committed_changes.changes.count, 2);
  EXPECT_EQ(unit->committed_changes.changes[1].kind, Kind::ITEM);
  EXPECT_EQ(unit->committed_changes.changes[1].revision, 4u);

  // Unmoved: nothing to publish. A DESTROY never moves the cargo.
  EXPECT_EQ(synchronize_authoritative_entity_item_positions(quorl), 0);
  // Tiles round down, not towards zero: at this tile size -40 lies between -2 and -1 tiles and
  // belongs to tile -2.
  quorl->p = world_pos{{-40, 70}};  // tile (-2, 2)
  ASSERT_TRUE(record_entity_committed_change(quorl, Op::DESTROY));
  EXPECT_EQ(quorl->item_slots.slots[0].pos.x, 3);
  // The operation passed in decides whether the cargo follows, not the merged one: the journal
  // already holds DESTROY for this entity, and the slots move all the same.
  ASSERT_TRUE(record_entity_committed_change(quorl, Op::MOVE));
  EXPECT_EQ(quorl->item_slots.slots[0].pos.x, -2);
  EXPECT_EQ(carried->revision, 5u);
  array_free(quorl->item_slots.slots);
}

// A carried stack is found through its slot's pool entry; a slot whose entry now holds another
// stack is passed over, and that other stack is left alone.
TEST_F(Change_Recorders_Test, CarriedStacksAreFoundThroughTheirSlotsPoolEntry) {
  SimulationUnit* unit = make_unit_with_chunks({-1, -1}, 2);
  Entity* quorl = add_cow(unit, 3, {100, 70});
  // Stacks 599, 600 and 601 take pool entries 0, 1 and 2. The first has no holder, so slots 0 and
  // 1 belong to 600 and 601.
  add_pooled_stack(unit, 599, nullptr);
  add_pooled_stack(unit, 600, quorl);
  add_pooled_stack(unit, 601, quorl);
  quorl->item_slots.slots[1].pool_index = 0;  // stale: entry 0 holds stack 599
  // Only stack 600 counts. Stack 601 is not looked up by its id when the slot's entry fails to
  // match, so it keeps revision 3 along with 599.
  EXPECT_EQ(synchronize_authoritative_entity_item_positions(quorl), 1);
  EXPECT_EQ(unit->item_pool.stacks[0].revision, 3u);
  EXPECT_EQ(unit->item_pool.stacks[1].revision, 4u);
  EXPECT_EQ(unit->item_pool.stacks[2].revision, 3u);
  array_free(quorl->item_slots.slots);
}

}  // namespace
