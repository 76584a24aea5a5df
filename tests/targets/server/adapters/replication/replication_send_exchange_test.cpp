// Orders, trades and craft orders on the wire and their audiences: player 0 means everyone,
// another player its interest, a destroyed order the exchange's subscribers, a craft order the
// workshop's chunk.
#include <gtest/gtest.h>

#include "targets/server/adapters/exchange/exchange_subscriptions.h"
#include "targets/server/adapters/replication/replication_recording.h"
#include "targets/server/adapters/replication/replication_send.h"

namespace replication_send_exchange_test {

using namespace replication_recording;

// Sends orders, trades and craft orders through the real senders to fake peers, then checks who
// received them and where each field lies in the bytes. Every expected size is written as a sum of
// its parts in wire order, and the read offsets follow from the same sums. Exchange subscriptions
// are global state, so TearDown clears them before the base fixture takes down the world.
class Replication_Send_Exchange : public Replication_Recording_Test {
 protected:
  void TearDown() override {
    reset_server_exchange_adapter_state();
    Replication_Recording_Test::TearDown();
  }
  static BidOrder bid(u64 id) {
    BidOrder order;
    order.id = id;
    order.order.owner_id = 3;
    order.order.price = 12;
    order.order.volume = 4;
    order.removed = true;  // kept off the wire
    return order;
  }
};

TEST_F(Replication_Send_Exchange, OrdersGoToOnePlayersInterestOrToEveryone) {
  Socket_Peer* a = log_in(1);
  Socket_Peer* b = log_in(2);
  const vec2l tile{-5, 70};
  send_replication_init_bid_order(tile, 900, bid(61), 0);
  ASSERT_EQ(sent_to(a).size(), 1u);
  ASSERT_EQ(sent_to(b).size(), 1u);
  const std::vector<u8> bytes = sent_to(a)[0];
  // Three bytes of header, one for the order's kind, 16 for the tile, 8 for the exchange's id and
  // 51 for the order: 79 in all.
  ASSERT_EQ(bytes.size(), 3u + 1u + 16u + 8u + 51u);
  EXPECT_EQ(bytes[2], u8(OBJECT_TYPE::ORDER));
  EXPECT_EQ(bytes[3], u8(ORDER_TYPE::BIDORDER));
  EXPECT_EQ(read_le<s64>(bytes, 4), -5);
  EXPECT_EQ(read_le<u64>(bytes, 20), 900u);
  // The order starts after 3 + 1 + 16 + 8 = 28 bytes.
  Packet reader = read_from(bytes, 28);
  BidOrder back;
  ASSERT_TRUE(packet_read(reader, &back));
  // Reading took all 51 bytes, so the writer and the reader agree on the order's length.
  EXPECT_EQ(reader.readhead, 51);
  EXPECT_EQ(back.id, 61u);
  EXPECT_EQ(back.order.price, 12);
  // bid() set this to true; it comes back false because the flag is not sent.
  EXPECT_FALSE(back.removed);

  sent.clear();
  send_replication_update_order(bid(61), tile, 900, 2);
  EXPECT_TRUE(sent_to(a).empty());
  ASSERT_EQ(sent_to(b).size(), 1u);
  EXPECT_EQ(sent_to(b)[0][1], u8(REPLICATION_TYPE::UPDATE));
  EXPECT_EQ(sent_to(b)[0][3], u8(ORDER_TYPE::BIDORDER));  // from the order's own kind

  sent.clear();
  Transaction trade;
  trade.id = 77;
  send_replication_init_transaction(tile, 900, trade, 1);
  ASSERT_EQ(sent_to(a).size(), 1u);
  EXPECT_TRUE(sent_to(b).empty());
  // A trade has no kind byte, so the exchange's id begins at byte 3, right after the header.
  EXPECT_EQ(sent_to(a)[0].size(), 3u + 8u + 16u + 66u);
  EXPECT_EQ(read_le<u64>(sent_to(a)[0], 3), 900u);  // the id before the tile here
}

TEST_F(Replication_Send_Exchange, ADestroyedOrderReachesTheExchangesSubscribersOnly) {
  Socket_Peer* subscriber = log_in(1);
  Socket_Peer* bystander = log_in(2);
  const vec2l tile{33, 1};
  send_replication_destroy_order(bid(61), tile, 900);  // no subscribers: nothing
  EXPECT_TRUE(sent.empty());

  ASSERT_TRUE(server_subscribe_to_exchange(900, tile, 1));
  send_replication_destroy_order(bid(61), tile, 900);
  EXPECT_TRUE(sent_to(bystander).empty());
  ASSERT_EQ(sent_to(subscriber).size(), 1u);
  const std::vector<u8> bytes = sent_to(subscriber)[0];
  // A destroy carries the order's id instead of the order, again at byte 28.
  ASSERT_EQ(bytes.size(), 3u + 1u + 16u + 8u + 8u);
  EXPECT_EQ(bytes[1], u8(REPLICATION_TYPE::DESTROY));
  EXPECT_EQ(read_le<u64>(bytes, 28), 61u);
}

TEST_F(Replication_Send_Exchange, CraftOrdersGoToTheWorkshopsChunk) {
  Socket_Peer* here = log_in(1);
  Socket_Peer* there = log_in(2);
  subscribe(1, -1, 0);
  subscribe(2, 0, 0);
  CraftOrder order;
  order.id = 14;
  order.amount = 6;
  // Tile x = -1 belongs to chunk -1, so player 1 gets the messages. Rounding towards zero would
  // give chunk 0 and reach player 2 instead.
  const vec2l workshop_tile{-1, 31};
  send_replication_init_craftorder(40, workshop_tile, order);
  send_replication_update_craftorder(40, workshop_tile, order);
  send_replication_destroy_craftorder(40, workshop_tile, 14);
  EXPECT_TRUE(sent_to(there).empty());
  std::vector<std::vector<u8>> got = sent_to(here);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].size(), 3u + 8u + 16u + 16u);
  EXPECT_EQ(got[1].size(), 3u + 8u + 16u + 16u);
  EXPECT_EQ(got[2].size(), 3u + 8u + 16u + 8u);
  // The workshop's id and the tile follow the header, so the craft order starts at 3 + 8 + 16 =
  // 27.
  Packet reader = read_from(got[1], 27);
  CraftOrder back;
  ASSERT_TRUE(packet_read(reader, &back));
  EXPECT_EQ(back.amount, 6);
  EXPECT_EQ(read_le<u64>(got[2], 27), 14u);
}

}  // namespace replication_send_exchange_test
