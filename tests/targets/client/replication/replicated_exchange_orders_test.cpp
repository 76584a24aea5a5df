// Replicated resting orders and trades in the client's copy of an exchange: upserts replace by
// id, updates follow the volume only, destroys free the record, and records for an exchange the
// client lacks, holds as DESTROYED, or that arrive cut are ignored.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "replication_fixture.h"
#include "game/block/block_getters.h"
#include "game/domain/exchange_order_tables.h"
#include "targets/client/stores/exchange_order_store.h"

namespace replication_testing {
namespace exchange_order_cases {

// Builds wire messages by hand, passes them to the fixture's deliver, then reads the client's
// exchange back through the order getters, the table counts and recent_fills. Each test first adds
// the exchange that the builders address by default, because a record finds its exchange by tile
// as well as by id. Bad records are sent while good ones are stored, so the checks show both that
// nothing was added and that nothing was altered.
constexpr u64 EXCHANGE_ID = 41;
constexpr vec2l EXCHANGE_POS{5, 6};

template <typename Kind>
Kind order(u64 id, s64 price, s64 volume) {
  Kind value;
  value.id = id;
  value.order.owner_id = 3;
  value.order.item_type = type_of<Berry>();
  value.order.price = price;
  value.order.volume = volume;
  value.order.time = s128{7, 0};
  return value;
}

// Writes the kind byte, tile, exchange id and record in that order. After the three header bytes
// the kind sits at offset 3 and the record starts at 3 + 1 + 16 + 8 = 28, which the cut lengths
// and the patched byte further down rely on.
template <typename Kind>
Packet order_message(REPLICATION_TYPE operation, const Kind& record, u64 exchange_id = EXCHANGE_ID,
                     vec2l tile = EXCHANGE_POS) {
  Packet packet = replication_message(operation, OBJECT_TYPE::ORDER);
  packet_write(packet, u8(order_type_to_index(type_of<Kind>())));
  write_tile(packet, tile);
  packet_write(packet, exchange_id);
  packet_write(packet, record);
  return packet;
}

// Shares the prefix of order_message up to the exchange id, then carries just the eight-byte order
// id, so the kind byte has to tell which side of the book is meant.
Packet order_destroy(ORDER_TYPE kind, u64 order_id) {
  Packet packet = replication_message(REPLICATION_TYPE::DESTROY, OBJECT_TYPE::ORDER);
  packet_write(packet, u8(kind));
  write_tile(packet, EXCHANGE_POS);
  packet_write(packet, EXCHANGE_ID);
  packet_write(packet, order_id);
  return packet;
}

// The exchange id comes before the tile here, the reverse of order messages.
Packet transaction_message(u64 id, u64 exchange_id = EXCHANGE_ID) {
  Transaction transaction;
  transaction.id = id;
  transaction.price = s64(id) * 10;
  transaction.volume = 1;
  Packet packet = replication_message(REPLICATION_TYPE::UPSERT, OBJECT_TYPE::TRANSACTION);
  packet_write(packet, exchange_id);
  write_tile(packet, EXCHANGE_POS);
  packet_write(packet, transaction);
  return packet;
}

// A side's table pointer may be null, which counts as an empty side.
s64 bid_count(const Exchange* exchange) { return exchange->bid_orders ? exchange->bid_orders->orders.count() : 0; }
s64 ask_count(const Exchange* exchange) { return exchange->ask_orders ? exchange->ask_orders->orders.count() : 0; }

using Replicated_Exchange_Orders = Replication_Test;

TEST_F(Replicated_Exchange_Orders, AnUpdateChangesOnlyTheRestingVolume) {
  Exchange* exchange = add_exchange(EXCHANGE_ID, EXCHANGE_POS);
  deliver(order_message(REPLICATION_TYPE::UPSERT, order<BidOrder>(1, 50, 10)));
  // The price of 999 is a marker: it travels in the update but must not reach the stored order,
  // which keeps 50 while its volume drops from 10 to 3.
  deliver(order_message(REPLICATION_TYPE::UPDATE, order<BidOrder>(1, 999, 3)));
  BidOrder* stored = get_bid_order(exchange, 1);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->order.volume, 3);
  EXPECT_EQ(stored->order.price, 50);
  EXPECT_EQ(stored->order.owner_id, 3u);
  EXPECT_EQ(stored->order.item_type, type_of<Berry>());
  // An update for an order not in the book adds nothing.
  deliver(order_message(REPLICATION_TYPE::UPDATE, order<BidOrder>(2, 999, 3)));
  EXPECT_EQ(bid_count(exchange), 1);
}

TEST_F(Replicated_Exchange_Orders, AnUpsertReplacesTheOrderOfItsIdAndADestroyRemovesIt) {
  Exchange* exchange = add_exchange(EXCHANGE_ID, EXCHANGE_POS);
  deliver(order_message(REPLICATION_TYPE::UPSERT, order<AskOrder>(4, 20, 2)));
  deliver(order_message(REPLICATION_TYPE::UPSERT, order<AskOrder>(4, 25, 6)));
  ASSERT_EQ(ask_count(exchange), 1);
  EXPECT_EQ(get_ask_order(exchange, 4)->order.price, 25);
  EXPECT_EQ(get_ask_order(exchange, 4)->order.volume, 6);
  EXPECT_EQ(bid_count(exchange), 0);

  // The bid side has its own table: the same id there is another order.
  deliver(order_message(REPLICATION_TYPE::UPSERT, order<BidOrder>(4, 18, 1)));
  // Both sides now hold id 4, so this destroy shows that the kind byte picks the table: the ask
  // goes and the bid stays.
  deliver(order_destroy(ORDER_TYPE::ASKORDER, 4));
  EXPECT_EQ(get_ask_order(exchange, 4), nullptr);
  EXPECT_EQ(ask_count(exchange), 0);
  EXPECT_NE(get_bid_order(exchange, 4), nullptr);
  // An order id the book does not hold changes nothing.
  deliver(order_destroy(ORDER_TYPE::BIDORDER, 5));
  EXPECT_EQ(bid_count(exchange), 1);
}

TEST_F(Replicated_Exchange_Orders, RecordsThatMustNotReachTheBookDoNot) {
  Exchange* exchange = add_exchange(EXCHANGE_ID, EXCHANGE_POS);
  add_exchange(EXCHANGE_ID + 1, {7, 6}, /*destroyed=*/true);
  deliver(order_message(REPLICATION_TYPE::UPSERT, order<BidOrder>(1, 50, 10)));

  struct Case {
    const char* name;
    std::function<Packet()> message;  // built as delivered: each delivery releases the frame storage
    s64 cut_to;
  };
  // The upserts use id 2 and would show as an added order; the others aim at id 1 and would alter
  // or remove the stored bid. Cutting at 50 leaves 22 bytes of the record, and cutting at 60
  // leaves 32. The cut destroy ends after four of the order id's eight bytes.
  const Case cases[] = {
      {"an exchange the client lacks",
       [] { return order_message(REPLICATION_TYPE::UPSERT, order<BidOrder>(2, 1, 1), 77); }, -1},
      {"a destroyed exchange",
       [] { return order_message(REPLICATION_TYPE::UPSERT, order<BidOrder>(2, 1, 1), EXCHANGE_ID + 1, {7, 6}); }, -1},
      {"the right id at a tile of another chunk",
       [] { return order_message(REPLICATION_TYPE::UPSERT, order<BidOrder>(2, 1, 1), EXCHANGE_ID, {100, 6}); }, -1},
      {"a cut upsert", [] { return order_message(REPLICATION_TYPE::UPSERT, order<BidOrder>(2, 1, 1)); }, 50},
      {"a cut update", [] { return order_message(REPLICATION_TYPE::UPDATE, order<BidOrder>(1, 1, 1)); }, 60},
      {"a cut destroy", [] { return order_destroy(ORDER_TYPE::BIDORDER, 1); }, 3 + 1 + 16 + 8 + 4},
      {"an order kind byte 3", [] {
         Packet packet = order_message(REPLICATION_TYPE::DESTROY, order<BidOrder>(1, 1, 1));
         // Offset 3 is the kind byte straight after the header; the rest of the message stays as
         // built for a bid.
         packet.buffer[3] = 3;
         return packet;
       }, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    deliver(c.message(), c.cut_to);
    ASSERT_EQ(bid_count(exchange), 1);
    EXPECT_EQ(get_bid_order(exchange, 1)->order.volume, 10);
    EXPECT_EQ(get_bid_order(exchange, 2), nullptr);
  }
  EXPECT_EQ(log_total(), 0);
}

TEST_F(Replicated_Exchange_Orders, RecentFillsKeepTheLatest64InIdOrder) {
  Exchange* exchange = add_exchange(EXCHANGE_ID, EXCHANGE_POS);
  add_exchange(EXCHANGE_ID + 1, {7, 6}, /*destroyed=*/true);
  // Sixty-five trades into room for 64 push out id 1 and leave 2 to 65. The repeated id 40 must
  // not be filed twice, so slot i holds id i + 2 and 40 stays at slot 38.
  for (u64 id = 1; id <= 65; id++) deliver(transaction_message(id));
  deliver(transaction_message(40));
  ASSERT_EQ(exchange->recent_fills.count, 64);
  for (s64 i = 0; i < 64; i++) EXPECT_EQ(exchange->recent_fills[i].id, u64(i + 2));
  EXPECT_EQ(exchange->recent_fills[0].game_created, -1.0);

  // A destroyed or unknown exchange, or a cut record, files nothing.
  deliver(transaction_message(70, EXCHANGE_ID + 1));
  deliver(transaction_message(71, 99));
  const Packet cut = transaction_message(72);
  deliver(cut, cut.writehead - 1);
  // Ids 70 to 72 are higher than 65, so one of them filed by mistake would show up in this last
  // slot.
  EXPECT_EQ(exchange->recent_fills[63].id, 65u);
  const Exchange* destroyed = get_exchange_from_chunk_raw({7, 6}, EXCHANGE_ID + 1);
  ASSERT_NE(destroyed, nullptr);
  EXPECT_EQ(destroyed->recent_fills.count, 0);
}

}  // namespace exchange_order_cases
}  // namespace replication_testing
