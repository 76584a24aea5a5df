// The server's item storage port: transfers that publish or roll back, and the worker-thread
// rules for pools and the locator table.
#include "game/simulation/inventory/item_storage_target.h"

#include <gtest/gtest.h>

#include "game/simulation/simulation_fixture.h"

namespace {

// Fixture for the storage port. It places stacks straight into a unit's pool and runs transfers
// through the port, then checks pool, slot and journal.
class Item_Storage_Target_Test : public Simulation_Test {
 protected:
  void SetUp() override {
    Simulation_Test::SetUp();
    install_item_storage_target();
  }
  void TearDown() override {
    Simulation_Test::TearDown();
    // The port is emptied only after the base teardown, which still runs with it installed.
    item_storage_port() = Item_Storage_Port{};
  }
  static bool add_ground_stack(SimulationUnit* unit, u64 id, world_tile pos) {
    ItemStack stack;
    // Four logs of player 7 at revision 1; the revision and amount checks below count from these
    // values.
    init_stack(&stack, id, &type_info_Log, 4, 7);
    ItemSlot slot;
    slot.owner = make_simulation_unit_owner(unit->id);
    slot.pos = pos;
    // Going to the pool directly leaves no journal entry, so the journal counts below come from
    // the transfers alone. The result is returned, not asserted, because one test expects a
    // refusal.
    return item_pool_add(unit->id, stack, slot);
  }
  // Stands in for the publication step of a transfer and always fails, which forces the rollback.
  static bool refuse(ItemStack*) { return false; }
};

// A stack on tile (0, 0) whose publication fails goes back to (0, 0), not to where it was moved.
TEST_F(Item_Storage_Target_Test, FailedPublicationRestoresHolderTileRevisionAndSlot) {
  // Tile (0, 0) is a real place, but as a transfer's destination it also means "keep the tile". A
  // rollback that handed it back that way would leave the stack on (3, 3), while (6, 2) would not
  // show this.
  for (world_tile start : {make_world_tile(0, 0), make_world_tile(6, 2)}) {
    SCOPED_TRACE(tprint("start %", start));
    SimulationUnit* unit = make_unit_with_chunks({-1, -1}, 2);
    add_cow(unit, 30, {100, 100});
    ASSERT_TRUE(add_ground_stack(unit, 900, start));
    ItemSlot* slot = get_item_slot_raw(900);
    // Flags, index 5 and revision 11 are set by hand so that a rollback which built a new slot or
    // stack, instead of restoring the old one, would be noticed.
    slot->state = ITEM_SLOT_STATE::OCCUPIED | ITEM_SLOT_STATE::RESERVED;
    slot->index = 5;
    get_item_raw(900)->revision = 11;
    EXPECT_FALSE(transfer_item_between_owners_transactional(900, make_entity_owner(30), make_world_tile(3, 3), refuse));
    ItemOwner owner;
    ASSERT_TRUE(get_item_owner(900, &owner));
    EXPECT_EQ(owner, make_simulation_unit_owner(unit->id));
    world_tile pos;
    ASSERT_TRUE(get_item_pos_raw(900, &pos));
    EXPECT_EQ(pos, start);
    EXPECT_EQ(get_item_raw(900)->revision, 11u);
    EXPECT_EQ(get_item_slot_raw(900)->index, 5);
    EXPECT_EQ(get_item_slot_raw(900)->state, ITEM_SLOT_STATE::OCCUPIED | ITEM_SLOT_STATE::RESERVED);
    // A transfer that was undone must not be announced either.
    EXPECT_EQ(unit->committed_changes.changes.count, 0);
    EXPECT_TRUE(Collected_Asserts::take().empty());
    // Both rounds use the ids 900 and 30 and the same chunks, so the world has to be rebuilt
    // between them.
    TearDown();
    SetUp();
  }
}

TEST_F(Item_Storage_Target_Test, TransferAdvancesRevisionAndRecordsOneMove) {
  SimulationUnit* unit = make_unit_with_chunks({-1, -1}, 2);
  add_cow(unit, 30, {100, 100});
  ASSERT_TRUE(add_ground_stack(unit, 900, make_world_tile(4, 4)));
  ASSERT_TRUE(transfer_item_between_owners_for_target(900, make_entity_owner(30), make_world_tile(0, 0)));
  world_tile pos;
  ASSERT_TRUE(get_item_pos(900, &pos));
  EXPECT_EQ(pos, make_world_tile(4, 4)) << "(0, 0) to another holder keeps the tile";
  ASSERT_EQ(unit->committed_changes.changes.count, 1);
  EXPECT_EQ(unit->committed_changes.changes[0].operation, CommittedWorldOperation::MOVE);
  // The stack started at revision 1, and the entry carries the revision after the move.
  EXPECT_EQ(unit->committed_changes.changes[0].revision, 2u);
  // Same holder and tile: still a new revision and a MOVE (the journal keeps one entry per stack).
  ASSERT_TRUE(transfer_item_between_owners_for_target(900, make_entity_owner(30), make_world_tile(4, 4)));
  EXPECT_EQ(get_item_raw(900)->revision, 3u);
  // The second move replaces the entry of the first: still one change, now at revision 3.
  ASSERT_EQ(unit->committed_changes.changes.count, 1);
  EXPECT_EQ(unit->committed_changes.changes[0].operation, CommittedWorldOperation::MOVE);
  EXPECT_EQ(unit->committed_changes.changes[0].id, 900u);
  EXPECT_EQ(unit->committed_changes.changes[0].revision, 3u);
}

// On a real worker: a foreign pool refuses the add, and the worker's own locator writes stay
// out of the table while its lookups still find its new stack.
TEST_F(Item_Storage_Target_Test, WorkerKeepsToItsOwnPoolAndLocatorWritesStayOutOfTheTable) {
  // The job lambda captures nothing, so the units and the results pass through statics.
  static SimulationUnit *a, *b;
  static bool foreign_add, own_add, own_found, own_valid;
  a = make_unit_with_chunks({-1, -1}, 2);
  b = make_unit_with_chunks({1, -1}, 2, /*ready=*/false);
  Stepped_Unit_Jobs::start(2, [](SimulationUnit*) {
    // Tile (40, 1) lies in chunk (1, 0), which belongs to b. The position fits the pool, so the
    // refusal must come from the worker not owning it.
    foreign_add = add_ground_stack(b, 700, make_world_tile(40, 1));
    own_add = add_ground_stack(a, 701, make_world_tile(2, 2));
    // Asked on the worker inside the job, where its own pending locator write has to be visible to
    // it.
    own_found = get_item_raw(701) != nullptr;
    own_valid = validate_item_pool(a->id);
  });
  run_simulation_units_tick(0.01f);
  EXPECT_FALSE(foreign_add);
  EXPECT_TRUE(own_add);
  EXPECT_TRUE(own_found);
  EXPECT_TRUE(own_valid);
  EXPECT_EQ(b->item_pool.stacks.count, 0);
  EXPECT_EQ(a->item_pool.stacks.count, 1);
  // Refusing a foreign pool is a normal false result and must not raise an assert.
  EXPECT_TRUE(Collected_Asserts::take().empty());
}

TEST_F(Item_Storage_Target_Test, PoolIdsOfOwnersAndAmounts) {
  u64 pool_id = 0;
  // For a unit owner the pool id is the unit id itself, given even though no such unit exists; the
  // pool lookup is what returns null. An unknown workshop has no id to give.
  EXPECT_TRUE(item_pool_id_for_owner_for_target(make_simulation_unit_owner(12345), {}, false, &pool_id));
  EXPECT_EQ(pool_id, 12345u);
  EXPECT_EQ(get_item_pool_for_target(12345), nullptr);
  EXPECT_FALSE(item_pool_id_for_owner_for_target(make_workshop_owner(77), {}, false, &pool_id));
  EXPECT_EQ(item_amount_all_owners_for_target(&type_info_Log, ITEM_LOCATION::ALL, ITEM_RESERVATION::ANY), 0);
  SimulationUnit* unit = make_unit_with_chunks({-1, -1}, 2);
  ASSERT_TRUE(add_ground_stack(unit, 900, make_world_tile(1, 1)));
  EXPECT_EQ(item_amount_for_target(7, &type_info_Log, ITEM_LOCATION::WORLD, ITEM_RESERVATION::ANY), 4);
  EXPECT_EQ(item_amount_for_target(8, &type_info_Log, ITEM_LOCATION::WORLD, ITEM_RESERVATION::ANY), 0);
}

}  // namespace
