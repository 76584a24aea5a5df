// Item stacks over the real item runtime: a ground stack reaches its chunk with owner key 0, a
// creature's stack nobody sees reaches everyone, a destroyed stack has no UPSERT but a DESTROY.
#include <gtest/gtest.h>

#include "game/item/item_pool.h"
#include "game/simulation/item_runtime_fixture.h"
#include "support/log_capture.h"
#include "targets/server/adapters/replication/replication_recording.h"
#include "targets/server/adapters/replication/replication_send.h"

namespace replication_send_items_test {

using namespace replication_recording;

// Drives item replication with stacks made by the item runtime and checks both the bytes sent and
// which peers receive them. A test logs players in, sets up the ground and perhaps subscriptions,
// makes a stack, then calls a send function. The recording base keeps each outgoing message in the
// shared `sent` list, which `sent_to` filters by peer, so a test that checks a second phase clears
// that list first.
class Replication_Send_Items : public Replication_Recording<Item_Runtime_Test> {};

TEST_F(Replication_Send_Items, AGroundStackGoesToItsChunkWithOwnerKeyZero) {
  Socket_Peer* watcher = log_in(1);
  Socket_Peer* bystander = log_in(2);
  grass_unit({0, 0}, 2);
  subscribe(1, 1, 0);
  // Chunks are 32 tiles wide, so tile (40, 5) lies in chunk (1, 0), the one player 1 subscribed
  // to; player 2 has no subscription and must get nothing.
  const u64 id = ground(&type_info_Log, 3, 1, tile(40, 5));
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(send_replication_init_item(get_item(id), nullptr));
  send_replication_update_item(get_item(id));

  EXPECT_TRUE(sent_to(bystander).empty());
  std::vector<std::vector<u8>> got = sent_to(watcher);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0][1], u8(REPLICATION_TYPE::UPSERT));
  EXPECT_EQ(got[1][1], u8(REPLICATION_TYPE::UPDATE));
  ASSERT_EQ(got[0].size(), 3u + 69u);
  // The three header bytes are skipped; stack and slot follow back to back and must be read in
  // that order.
  Packet reader = read_from(got[0], 3);
  ItemStack stack;
  ItemSlot slot;
  ASSERT_TRUE(packet_read(reader, &stack));
  ASSERT_TRUE(packet_read(reader, &slot));
  EXPECT_EQ(stack.id, id);
  EXPECT_EQ(stack.count, 3);
  EXPECT_EQ(slot.owner.kind, OWNER_KIND::SIMULATION_UNIT);
  EXPECT_EQ(slot.owner.key, 0u);
  EXPECT_EQ(slot.pos.x, 40);
}

TEST_F(Replication_Send_Items, ACreaturesStackThatNobodySeesReachesEveryone) {
  Socket_Peer* a = log_in(1);
  Socket_Peer* b = log_in(2);
  SimulationUnit* unit = grass_unit({0, 0}, 1);
  add_quorl(unit, 500, centre(3, 3));
  const u64 id = held(&type_info_Berry, 2, 1, ItemOwner{OWNER_KIND::ENTITY, 500}, tile(3, 3));
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(send_replication_init_item(get_item(id), nullptr));
  EXPECT_EQ(sent_to(a).size(), 1u);
  EXPECT_EQ(sent_to(b).size(), 1u);

  // Once someone watches the creature's chunk, only that subscriber receives it.
  sent.clear();
  subscribe(2, 0, 0);
  send_replication_destroy_item(get_item(id));
  EXPECT_TRUE(sent_to(a).empty());
  EXPECT_EQ(sent_to(b).size(), 1u);
}

TEST_F(Replication_Send_Items, ADestroyedStackHasNoUpsertButItsDestroyGoesOut) {
  Captured_Log log;
  Socket_Peer* watcher = log_in(1);
  grass_unit({0, 0}, 1);
  subscribe(1, 0, 0);
  const u64 id = ground(&type_info_Log, 1, 1, tile(2, 2));
  ItemStack* stack = get_item_raw(id);
  ASSERT_NE(stack, nullptr);
  // Changing the state on the raw stack is enough to make the UPSERT fail for want of a slot.
  stack->state = ITEM_STATE::DESTROYED;

  EXPECT_FALSE(send_replication_init_item(stack, nullptr));
  EXPECT_FALSE(send_replication_init_item(nullptr, nullptr));
  EXPECT_EQ(log.count_containing("item.replication init failed: missing slot stack=" + std::to_string(id)), 1u);
  EXPECT_EQ(log.count_containing("item.replication init failed: null stack"), 1u);
  EXPECT_TRUE(sent.empty());

  send_replication_destroy_item(stack);
  std::vector<std::vector<u8>> got = sent_to(watcher);
  ASSERT_EQ(got.size(), 1u);
  // 3 header bytes plus the 8-byte stack id.
  EXPECT_EQ(got[0].size(), 11u);
  EXPECT_EQ(read_le<u64>(got[0], 3), id);
}

}  // namespace replication_send_items_test
