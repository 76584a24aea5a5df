// Replicated item stacks: upsert and move with the placement invariant, the cart's slot limit,
// destroys, and the client's item storage port.
#include "targets/client/replication/replicated_items.h"

#include "creature_records.h"
#include "game/item/item_pool.h"
#include "replication_fixture.h"
#include "targets/client/replication/client_world.h"
#include "targets/client/replication/replicated_entities.h"

namespace {

using replication_testing::Delivered;
using replication_testing::replication_message;

// Sends item records through the packet path and checks that the stacks and placements in
// client_item_pool agree with the slot lists of the owners. A placement names its owner and its
// index in that owner's list, so an insertion, move or removal has to update both sides, and
// validate_item_pool checks the pool afterwards. A quorl or cart must be added before stacks are
// sent to it, otherwise they are refused. The last test also calls the storage functions directly.
constexpr ItemOwner GROUND{OWNER_KIND::SIMULATION_UNIT, 0};

class Replicated_Items : public replication_testing::Replication_Test {
 protected:
  // cut_bytes is counted back from the end, whereas deliver takes the length to keep, so 0 sends
  // the whole message and 1 drops its last byte.
  Delivered send(REPLICATION_TYPE operation, const ItemStack& stack, const ItemSlot& slot, s64 cut_bytes = 0) {
    Packet packet = replication_message(operation, OBJECT_TYPE::ITEM);
    packet_write(packet, stack);
    packet_write(packet, slot);
    return deliver(packet, packet.writehead - cut_bytes);
  }
  void destroy(u64 id) {
    Packet packet = replication_message(REPLICATION_TYPE::DESTROY, OBJECT_TYPE::ITEM);
    packet_write(packet, id);
    deliver(packet);
  }
  template <typename Kind>
  static void add_creature(u64 id) {
    materialize_entity(make_creature<Kind>(id));
  }
  // A fatal gtest assertion cannot be used in a function that returns a value, hence EXPECT; the
  // test runs on after a failed lookup. The result refers into the pool itself, so read it before
  // sending more records.
  static const ItemPlacement& placement_of(u64 id) {
    ItemLocator locator;
    EXPECT_TRUE(get_item_locator(id, &locator));
    return client_item_pool.placements[locator.stack_index];
  }
  s64 log_count(std::string_view text) const { return s64(log_lines(text).size()); }
};

TEST_F(Replicated_Items, LooseItemsOfEveryUnitLandInTheWorldSlots) {
  send(REPLICATION_TYPE::UPSERT, stack_of(1), slot_of({OWNER_KIND::SIMULATION_UNIT, 7}));
  send(REPLICATION_TYPE::UPSERT, stack_of(2), slot_of({OWNER_KIND::SIMULATION_UNIT, 9}));
  ASSERT_EQ(client_world_item_slots.slots.count, 2);
  EXPECT_EQ(client_world_item_slots.slots[0].stack_id, 1u);
  EXPECT_EQ(client_world_item_slots.slots[1].stack_id, 2u);
  EXPECT_EQ(client_item_pool.stacks.count, 2);
  EXPECT_TRUE(validate_item_pool(0));
}

TEST_F(Replicated_Items, AMoveFromTheGroundIntoAQuorlRefilesTheStack) {
  add_creature<Quorl>(5);
  for (u64 id = 1; id <= 3; id++) send(REPLICATION_TYPE::UPSERT, stack_of(id), slot_of(GROUND, {s64(id), 0}));
  // Stacks 1, 2 and 3 sit in world slots 0, 1 and 2. Taking stack 1 out leaves a gap at 0 that the
  // last slot fills, so stack 3's placement must change from 2 to 0 or it would point past the
  // shortened list.
  send(REPLICATION_TYPE::UPDATE, stack_of(1), slot_of({OWNER_KIND::ENTITY, 5}, {9, 9}));

  ASSERT_EQ(client_world_item_slots.slots.count, 2);
  EXPECT_EQ(client_world_item_slots.slots[0].stack_id, 3u) << "the last world slot moved into the gap";
  EXPECT_EQ(placement_of(3).slot_index, 0) << "and its placement followed";
  const ItemSlotStorage& carried = get_quorl(5)->entity.item_slots;
  ASSERT_EQ(carried.slots.count, 1);
  EXPECT_EQ(carried.slots[0].stack_id, 1u);
  EXPECT_EQ(carried.slots[0].pos.x, 9);
  EXPECT_EQ(placement_of(1).owner.kind, OWNER_KIND::ENTITY);
  EXPECT_EQ(placement_of(1).slot_index, 0);
  EXPECT_TRUE(validate_item_pool(0));
  EXPECT_EQ(log_total(), 1) << "the quorl's init line only";
}

TEST_F(Replicated_Items, AnUpdateInTheSameSlotChangesTheContentsOnly) {
  for (u64 id = 1; id <= 3; id++) send(REPLICATION_TYPE::UPSERT, stack_of(id), slot_of(GROUND, {s64(id), 0}));
  // Owner and position match the stored slot, so the stack is not refiled. Removing and inserting
  // it again would have swapped stack 3 into index 1 and left stack 2 at index 2.
  send(REPLICATION_TYPE::UPDATE, stack_of(2, 40), slot_of(GROUND, {2, 0}));
  EXPECT_EQ(placement_of(2).slot_index, 1);
  EXPECT_EQ(client_world_item_slots.slots[1].stack_id, 2u);
  EXPECT_EQ(get_item_raw(2)->count, 40);
  EXPECT_EQ(client_item_pool.stacks.count, 3);
  EXPECT_TRUE(validate_item_pool(0));
}

TEST_F(Replicated_Items, ANinthCartSlotIsRefused) {
  add_creature<Cart>(4);
  for (u64 id = 1; id <= 8; id++) send(REPLICATION_TYPE::UPSERT, stack_of(id), slot_of({OWNER_KIND::ENTITY, 4}));
  // Eight stacks fill the cart. The ninth must leave no stack in the pool, as it would have no
  // slot to belong to.
  send(REPLICATION_TYPE::UPSERT, stack_of(9), slot_of({OWNER_KIND::ENTITY, 4}, {5, 6}));
  EXPECT_EQ(log_count("item replication materialize failed stack=9 type=Log owner=ENTITY:4 pos=(5, 6)"), 1);
  EXPECT_EQ(get_item_raw(9), nullptr);
  EXPECT_EQ(get_entity(4)->item_slots.slots.count, 8);

  // A stack on the ground moved into the full cart stays where it was, and can still be removed
  // without taking another stack's slot.
  send(REPLICATION_TYPE::UPSERT, stack_of(10), slot_of(GROUND));
  send(REPLICATION_TYPE::UPSERT, stack_of(11), slot_of(GROUND));
  // Stacks 10 and 11 hold world slots 0 and 1. If the refused move gave up slot 0, stack 11 would
  // be swapped into it, and destroying stack 10 by its old index would then take stack 11's slot.
  send(REPLICATION_TYPE::UPDATE, stack_of(10), slot_of({OWNER_KIND::ENTITY, 4}));
  EXPECT_EQ(log_count("Trying to update an uninitialized item stack id=10 type=Log."), 1);
  destroy(10);
  ASSERT_NE(get_item_slot_raw(11), nullptr) << "stack 11 keeps its slot";
  EXPECT_EQ(get_entity(4)->item_slots.slots.count, 8);
}

TEST_F(Replicated_Items, AnUpdateOfAnUnknownStackCreatesIt) {
  send(REPLICATION_TYPE::UPDATE, stack_of(5, 3), slot_of(GROUND));
  ASSERT_NE(get_item_raw(5), nullptr);
  EXPECT_EQ(get_item_raw(5)->count, 3);
  EXPECT_TRUE(log_.texts().empty());
}

TEST_F(Replicated_Items, AStackForAnOwnerNotStoredIsRefusedWithBothWarningsOnUpdate) {
  // A refused update logs twice, for the failed placement and for the missing stack, while a
  // refused upsert logs just the first: 2 + 1 gives the three lines expected below.
  send(REPLICATION_TYPE::UPDATE, stack_of(5), slot_of({OWNER_KIND::ENTITY, 404}));
  EXPECT_EQ(log_count("item replication materialize failed stack=5"), 1);
  EXPECT_EQ(log_count("Trying to update an uninitialized item stack id=5 type=Log."), 1);
  send(REPLICATION_TYPE::UPSERT, stack_of(6), slot_of({OWNER_KIND::WORKSHOP, 404}));
  EXPECT_EQ(log_count("item replication materialize failed stack=6"), 1);
  EXPECT_EQ(log_.texts().size(), 3u);
  EXPECT_EQ(client_item_pool.stacks.count, 0);
}

TEST_F(Replicated_Items, DestroyRemovesAStoredStackAndWarnsForAnUnknownOne) {
  send(REPLICATION_TYPE::UPSERT, stack_of(1), slot_of(GROUND));
  send(REPLICATION_TYPE::UPSERT, stack_of(2), slot_of(GROUND));
  destroy(1);
  EXPECT_EQ(get_item_raw(1), nullptr);
  EXPECT_EQ(client_world_item_slots.slots.count, 1);
  EXPECT_TRUE(validate_item_pool(0));
  EXPECT_TRUE(log_.texts().empty());
  destroy(12345);
  EXPECT_EQ(log_count("Trying to destroy an uninitialized item stack id=12345."), 1);
  EXPECT_EQ(client_item_pool.stacks.count, 1);
}

TEST_F(Replicated_Items, ACutRecordChangesNothingAndLogsNothing) {
  // Sent whole, this update would have created the stack, so the empty pool shows that a record
  // one byte short is refused before anything is stored.
  EXPECT_TRUE(send(REPLICATION_TYPE::UPDATE, stack_of(1), slot_of(GROUND), /*cut_bytes=*/1).failed);
  EXPECT_EQ(client_item_pool.stacks.count, 0);
  EXPECT_TRUE(log_.texts().empty());
}

TEST_F(Replicated_Items, ThePortResolvesOwnersAndAnswersForTheClientPool) {
  add_creature<Quorl>(5);
  EXPECT_EQ(resolve_item_slot_storage_for_target(GROUND), &client_world_item_slots);
  EXPECT_EQ(resolve_item_slot_storage_for_target({OWNER_KIND::ENTITY, 5}), &get_entity(5)->item_slots);
  // Id 5 is a stored entity, so these owners show that the kind counts too: the same id under
  // another kind must not resolve to the quorl's slots.
  EXPECT_EQ(resolve_item_slot_storage_for_target({OWNER_KIND::NONE, 5}), nullptr);
  EXPECT_EQ(resolve_item_slot_storage_for_target({OWNER_KIND(5), 5}), nullptr);
  EXPECT_EQ(resolve_item_slot_storage_for_target({OWNER_KIND::EXCHANGE, 5}), nullptr);

  // Stack 1 holds three logs for owner 7 and stack 2 holds four for owner 8, so the count for one
  // owner gives 3 and the count over both gives 3 + 4 = 7.
  ItemStack theirs = stack_of(2, 4);
  theirs.owner_id = 8;
  send(REPLICATION_TYPE::UPSERT, stack_of(1, 3), slot_of(GROUND));
  send(REPLICATION_TYPE::UPSERT, theirs, slot_of(GROUND));
  EXPECT_EQ(item_amount_for_target(7, &type_info_Log, ITEM_LOCATION::ALL, ITEM_RESERVATION::ANY), 3);
  EXPECT_EQ(item_amount_all_owners_for_target(&type_info_Log, ITEM_LOCATION::ALL, ITEM_RESERVATION::ANY), 7);

  EXPECT_TRUE(transfer_item_between_owners_for_target(1, {OWNER_KIND::ENTITY, 5}, world_tile{{0, 0}}));
  EXPECT_EQ(get_entity(5)->item_slots.slots.count, 1);
  EXPECT_TRUE(validate_item_pool(0));
  // Null is answered with false. Removing stack 2 then leaves stack 1, which the transfer above
  // moved to the quorl.
  EXPECT_FALSE(remove_item_from_client_storage(nullptr));
  EXPECT_TRUE(remove_item_from_client_storage(get_item_raw(2)));
  EXPECT_EQ(client_item_pool.stacks.count, 1);
}

}  // namespace
