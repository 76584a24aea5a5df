// The exchange calls on the client: orders, fills, deposited items and the action text go to a
// replicated exchange only, the arrays are dropped otherwise, and a bid snapshot always
// subscribes; a malformed fill snapshot is dropped whole.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "server_calls_fixture.h"
#include "engine/array.h"
#include "game/block/block_getters.h"
#include "game/block/block_world.h"
#include "game/item/item_pool.h"
#include "game/item/item_records.h"
#include "game/world/chunk.h"
#include "generated/records_wire.h"
#include "targets/client/calls/call_results.h"
#include "targets/client/stores/exchange_order_store.h"

namespace server_calls_testing {
namespace {

// replicate_exchange builds chunk (0, 0) and puts the exchange there, so the position has to lie
// inside that chunk for the lookups by position and id to find it.
constexpr u64 EXCHANGE_ID = 41;
constexpr vec2l EXCHANGE_POS{5, 6};

// The client's item store for these tests: one pool (0), the locators, and the exchange's
// deposited slots as the holder of EXCHANGE owners.
struct Item_Store {
  ItemPool pool;
  std::map<u64, ItemLocator> locators;
};
// The storage port takes plain functions with no context argument, so they reach the current
// test's store through this pointer. It is set in SetUp and null between tests; a store function
// called then would dereference null.
Item_Store* items = nullptr;

// A miss returns false and leaves out untouched, so a caller must test the result before reading
// the locator.
bool store_get_locator(u64 id, ItemLocator* out) {
  auto it = items->locators.find(id);
  if (it == items->locators.end()) return false;
  *out = it->second;
  return true;
}
void store_set_locator(u64 id, ItemLocator locator) { items->locators[id] = locator; }
void store_remove_locator(u64 id) { items->locators.erase(id); }
// Pool 0 is the one pool, matching the id that store_pool_for hands out; a different id gives
// null.
ItemPool* store_pool(u64 id) { return id == 0 ? &items->pool : nullptr; }
// Looks the exchange up again on each call instead of keeping a pointer, so it follows what is in
// the world at that moment. Another owner kind, such as the ENTITY owner that slot_at writes, has
// no holder here, and neither does an exchange that is not replicated.
ItemSlotStorage* store_holder(ItemOwner owner) {
  if (owner.kind != OWNER_KIND::EXCHANGE) return nullptr;
  Exchange* exchange = get_exchange_from_chunk_raw(EXCHANGE_POS, owner.key);
  return exchange ? &exchange->item_slots : nullptr;
}
// Sends each item to pool 0 whatever its owner or tile, so the pool's stack count in a test is the
// number of items the client holds.
bool store_pool_for(ItemOwner, world_tile, bool, u64* out) {
  *out = 0;
  return true;
}

class Client_Exchange_Results : public Server_Calls_Test {
 protected:
  // The base fixture comes up first. The items pointer is set before the port is installed, so the
  // port's functions have a store from the moment they can be called.
  void SetUp() override {
    Server_Calls_Test::SetUp();
    items = &store_;
    item_storage_port() = Item_Storage_Port{store_get_locator, store_set_locator, store_remove_locator, store_pool,
                                            store_holder,      store_pool_for,    nullptr,              nullptr};
  }
  // The exchange is emptied while the port and the store are still in place, then the pool's
  // arrays are freed, and the pointer is cleared after the port is reset. The base teardown runs
  // last because the exchange is looked up through the world.
  void TearDown() override {
    // A test that never replicated the exchange finds null here and has nothing to release on it.
    if (Exchange* exchange = get_exchange_from_chunk_raw(EXCHANGE_POS, EXCHANGE_ID)) {
      clear_exchange_orders(exchange);
      clear_exchange_items(exchange);
      array_free(exchange->recent_fills);
      array_free(exchange->item_slots.slots);
    }
    array_free(store_.pool.stacks);
    array_free(store_.pool.placements);
    item_storage_port() = Item_Storage_Port{};
    items = nullptr;
    Server_Calls_Test::TearDown();
  }

  // Returns the exchange found in world storage, not the local one it was built from, so tests see
  // the object the calls change. The insert is checked with EXPECT because ASSERT needs a function
  // returning void; callers assert that the pointer is not null.
  Exchange* replicate_exchange() {
    Chunk* chunk = init_chunk(make_chunk_key(0, 0));
    Exchange exchange{};
    exchange.block.id = EXCHANGE_ID;
    exchange.block.pos = EXCHANGE_POS;
    EXPECT_TRUE(insert_block_into_world_storage(chunk, exchange));
    return get_exchange_from_chunk_raw(EXCHANGE_POS, EXCHANGE_ID);
  }

  Item_Store store_;
};

// The price follows from the id, so fill(3) costs 30 and a trade that got another trade's price
// would show.
Transaction fill(u64 id) {
  Transaction value;
  value.id = id;
  value.price = s64(id) * 10;
  value.volume = 1;
  return value;
}

BidOrder bid(u64 id) {
  BidOrder value;
  value.id = id;
  value.order.price = 3;
  value.order.volume = 2;
  return value;
}

ItemStack make_item_stack_for_test(u64 id) {
  ItemStack stack;
  init_stack(&stack, id, type_of<Berry>(), 5, 7);
  return stack;
}

// The index is the slot's place in the exchange. The owner is deliberately a wrong one, so a test
// can tell whether the client rewrote it.
ItemSlot slot_at(s64 index) {
  ItemSlot slot;
  slot.owner.kind = OWNER_KIND::ENTITY;  // the server's owner: replaced by the exchange's
  slot.owner.key = 1234;
  slot.index = index;
  return slot;
}

// The bid book may not exist yet. A missing book and an empty one both count as 0.
s64 bid_count(const Exchange* exchange) { return exchange->bid_orders ? exchange->bid_orders->orders.count() : 0; }

// The client's messages the fake server received that are SUBSCRIBE_TO_EXCHANGE, decoded.
std::vector<RpcClientSubscribeToExchangeArgs> subscriptions(client_network_testing::Fake_Game_Server& server) {
  std::vector<RpcClientSubscribeToExchangeArgs> out;
  for (const std::string& bytes : server.take_messages()) {
    Packet packet;
    init_packet_to_read(packet, bytes.data(), s64(bytes.size()));
    PACKET_TYPE type{};
    RPC_CLIENT_ID id{};
    if (!packet_read(packet, &type) || type != PACKET_TYPE::RPC) continue;
    if (!read_rpc_client_id(packet, &id) || id != RPC_CLIENT_ID::SUBSCRIBE_TO_EXCHANGE) continue;
    RpcClientSubscribeToExchangeArgs args;
    if (wire_read(packet, &args)) out.push_back(args);
  }
  return out;
}

TEST_F(Client_Exchange_Results, BidSnapshotSubscribesWhetherOrNotTheExchangeIsHere) {
  client_network_testing::Fake_Game_Server& server = add_server();
  ASSERT_TRUE(start_client({server.address()}));
  ASSERT_TRUE(log_in(server));
  // Discards what logging in produced, so the next message to arrive is an answer to the snapshot.
  server.take_messages();

  std::vector<BidOrder> bids{bid(1), bid(2)};
  deliver(pack_rpc_bid_orders_snapshot(vec2l{-70, 3}, 99, array_of(bids)));
  // The subscription crosses a real connection, so the server is serviced on each round until
  // something has arrived.
  ASSERT_TRUE(pump_until([&] {
    server.service();
    return !server.messages().empty();
  }));
  std::vector<RpcClientSubscribeToExchangeArgs> sent = subscriptions(server);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].pos.x, -70);
  EXPECT_EQ(sent[0].pos.y, 3);
  EXPECT_EQ(sent[0].id, 99u);

  // The second half repeats the snapshot with the exchange in the world: now the bids are stored
  // as well as the subscription sent.
  Exchange* exchange = replicate_exchange();
  ASSERT_NE(exchange, nullptr);
  deliver(pack_rpc_bid_orders_snapshot(EXCHANGE_POS, EXCHANGE_ID, array_of(bids)));
  // The bids are in place as soon as deliver returns; the subscription still has to be pumped to
  // the server.
  EXPECT_EQ(bid_count(exchange), 2);
  ASSERT_TRUE(pump_until([&] {
    server.service();
    return !server.messages().empty();
  }));
  sent = subscriptions(server);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].id, EXCHANGE_ID);
}

TEST_F(Client_Exchange_Results, UnreplicatedOrDestroyedExchangeTakesNothing) {
  std::vector<BidOrder> bids{bid(1)};
  std::vector<Transaction> fills{fill(4)};
  std::vector<ItemStack> stacks{make_item_stack_for_test(501)};
  std::vector<ItemSlot> slots{ItemSlot{}};
  // Nothing here yet: every call is dropped.
  deliver(pack_rpc_bid_orders_snapshot(EXCHANGE_POS, EXCHANGE_ID, array_of(bids)));
  deliver(pack_rpc_exchange_items_snapshot(EXCHANGE_POS, EXCHANGE_ID, array_of(stacks), array_of(slots)));
  EXPECT_EQ(store_.pool.stacks.count, 0);

  Exchange* exchange = replicate_exchange();
  ASSERT_NE(exchange, nullptr);
  // The block can still be found by position and id, so it is the state alone that must turn the
  // calls away.
  exchange->block.state = BLOCK_STATE::DESTROYED;
  deliver(pack_rpc_bid_orders_snapshot(EXCHANGE_POS, EXCHANGE_ID, array_of(bids)));
  deliver(pack_rpc_transactions_snapshot(EXCHANGE_POS, EXCHANGE_ID, array_of(fills)));
  deliver(pack_rpc_exchange_items_snapshot(EXCHANGE_POS, EXCHANGE_ID, array_of(stacks), array_of(slots)));
  deliver(pack_rpc_exchange_action_result(EXCHANGE_POS, EXCHANGE_ID, EXCHANGE_ACTION_RESULT::OK));
  EXPECT_EQ(bid_count(exchange), 0);
  EXPECT_EQ(exchange->recent_fills.count, 0);
  EXPECT_EQ(exchange->item_slots.slots.count, 0);
  EXPECT_EQ(store_.pool.stacks.count, 0);
  // An accepted OK would have left "Order accepted." here, so an empty message shows the result
  // was dropped too.
  EXPECT_EQ(exchange->action_message.count, 0);
}

TEST_F(Client_Exchange_Results, ItemsSnapshotPairsStacksWithSlotsAndReplacesTheOldOnes) {
  Exchange* exchange = replicate_exchange();
  ASSERT_NE(exchange, nullptr);
  std::vector<ItemStack> first{make_item_stack_for_test(500)};
  std::vector<ItemSlot> first_slots{slot_at(0)};
  deliver(pack_rpc_exchange_items_snapshot(EXCHANGE_POS, EXCHANGE_ID, array_of(first), array_of(first_slots)));
  // Confirms that the first deposit was stored; without it, the later check that item 500 is gone
  // would prove nothing.
  ASSERT_EQ(exchange->item_slots.slots.count, 1);

  // Three stacks come with two slots. Pairing stops at the shorter list: 501 goes with slot 0, 502
  // with slot 1, and 503 is never created.
  std::vector<ItemStack> stacks{make_item_stack_for_test(501), make_item_stack_for_test(502),
                                make_item_stack_for_test(503)};
  std::vector<ItemSlot> slots{slot_at(0), slot_at(1)};
  deliver(pack_rpc_exchange_items_snapshot(EXCHANGE_POS, EXCHANGE_ID, array_of(stacks), array_of(slots)));
  ASSERT_EQ(exchange->item_slots.slots.count, 2);
  // Two stacks remain in the pool: the new pair, with neither 500 left behind nor 503 added.
  EXPECT_EQ(store_.pool.stacks.count, 2);
  EXPECT_EQ(get_item_raw(500), nullptr);  // the earlier deposit is gone
  EXPECT_NE(get_item_raw(501), nullptr);
  EXPECT_NE(get_item_raw(502), nullptr);
  EXPECT_EQ(get_item_raw(503), nullptr);  // no slot for it
  // The slots were sent with owner ENTITY and key 1234. They must end up owned by the exchange,
  // because store_holder finds no holder for another kind.
  for (const ItemSlot& slot : exchange->item_slots.slots) {
    EXPECT_EQ(slot.owner.kind, OWNER_KIND::EXCHANGE);
    EXPECT_EQ(slot.owner.key, EXCHANGE_ID);
  }
}

TEST_F(Client_Exchange_Results, FillSnapshotWithCount4097IsDroppedWhole) {
  Exchange* exchange = replicate_exchange();
  ASSERT_NE(exchange, nullptr);
  // Sent as 5 then 3. The list is kept in rising id order, so it holds 3 then 5, as the end of the
  // test checks.
  std::vector<Transaction> fills{fill(5), fill(3)};
  deliver(pack_rpc_transactions_snapshot(EXCHANGE_POS, EXCHANGE_ID, array_of(fills)));
  ASSERT_EQ(exchange->recent_fills.count, 2);

  std::vector<Transaction> more{fill(9)};
  Packet message = pack_rpc_transactions_snapshot(EXCHANGE_POS, EXCHANGE_ID, array_of(more));
  // The array count follows the type byte, the id and the exchange's pos and id.
  const s64 count_at = 1 + 2 + s64(sizeof(vec2l)) + 8;
  s64 count = 0;
  std::memcpy(&count, message.buffer + count_at, sizeof count);
  // Reading back the 1 that was packed proves the offset is right before anything is overwritten
  // there.
  ASSERT_EQ(count, 1);
  // The message now claims 4097 trades while the bytes of a single one follow.
  count = 4097;
  std::memcpy(message.buffer + count_at, &count, sizeof count);
  // Counted just before delivery, so the check after it shows the message is refused without a log
  // line.
  const s64 lines = log_total();
  deliver(message);
  EXPECT_EQ(log_total(), lines);
  // The two held trades stay and trade 9 is not added: a refused snapshot neither clears the list
  // nor applies part of itself.
  ASSERT_EQ(exchange->recent_fills.count, 2);
  EXPECT_EQ(exchange->recent_fills[0].id, 3u);
  EXPECT_EQ(exchange->recent_fills[1].id, 5u);
}

// A large snapshot leaves exactly the list that adding each of its trades in order would.
TEST_F(Client_Exchange_Results, LargeFillSnapshotsKeepWhatAddingEveryTradeWould) {
  Exchange* exchange = replicate_exchange();
  ASSERT_NE(exchange, nullptr);
  struct Case {
    const char* name;
    std::vector<u64> held;
    std::vector<u64> ids;
  };
  // With i from 0 to 299, rising runs from 100 to 399 and falling from 1000 down to 701. Mixed
  // starts 0, 919, 838, stepping down by 81 modulo 1000, so new ids land in the middle of the list
  // as well as at its ends.
  std::vector<u64> rising, falling, mixed, rising_with_held_above;
  for (u64 i = 0; i < 300; i++) {
    rising.push_back(100 + i);
    falling.push_back(1000 - i);
    mixed.push_back((i * 7919) % 1000);
  }
  // Held ids 5, 350 and 9999 against rising put one trade below the new ones, one with an id that
  // is also in the snapshot, and one above.
  const Case cases[] = {
      {"increasing", {}, rising},
      {"decreasing", {}, falling},
      {"mixed order with repeats", {}, mixed},
      {"increasing below and among held", {5, 350, 9999}, rising},
      {"decreasing with held above", {2000, 2001}, falling},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected list is built by add_recent_fill, one trade at a time, on an exchange outside
    // the world. It gets the same held trades and the same order as the delivered snapshot.
    Exchange reference{};
    // Drops the previous case's result, so this case starts from its own held trades alone.
    array_free(exchange->recent_fills);
    for (u64 id : c.held) {
      add_recent_fill(exchange, fill(id));
      add_recent_fill(&reference, fill(id));
    }
    std::vector<Transaction> trades;
    for (u64 id : c.ids) trades.push_back(fill(id));
    for (const Transaction& t : trades) add_recent_fill(&reference, t);
    deliver(pack_rpc_transactions_snapshot(EXCHANGE_POS, EXCHANGE_ID, array_of(trades)));
    // An assertion, because the loop below indexes both lists by the reference's count.
    ASSERT_EQ(exchange->recent_fills.count, reference.recent_fills.count);
    for (s64 i = 0; i < reference.recent_fills.count; i++) {
      EXPECT_EQ(exchange->recent_fills[i].id, reference.recent_fills[i].id);
      EXPECT_EQ(exchange->recent_fills[i].price, reference.recent_fills[i].price);
    }
    array_free(reference.recent_fills);
  }
}

TEST_F(Client_Exchange_Results, ActionResultTexts) {
  Exchange* exchange = replicate_exchange();
  ASSERT_NE(exchange, nullptr);
  struct Case {
    EXCHANGE_ACTION_RESULT result;
    const char* text;
  };
  // The last row casts a bare 7 and expects the text of INVALID_REQUEST, so an unlisted number
  // from the server still gives the player a message.
  const Case cases[] = {
      {EXCHANGE_ACTION_RESULT::OK, "Order accepted."},
      {EXCHANGE_ACTION_RESULT::INVALID_REQUEST, "Invalid exchange request."},
      {EXCHANGE_ACTION_RESULT::INSUFFICIENT_ITEMS, "Not enough deposited items."},
      {EXCHANGE_ACTION_RESULT::INSUFFICIENT_GOLD, "Not enough deposited Gold."},
      {EXCHANGE_ACTION_RESULT::INTERNAL_FAILURE, "Exchange action failed."},
      {EXCHANGE_ACTION_RESULT::TASK_CREATED, "Hauling task created."},
      {EXCHANGE_ACTION_RESULT(7), "Invalid exchange request."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Cleared for each case, so the text compared can come from this delivery alone.
    exchange->action_message = String{};
    deliver(pack_rpc_exchange_action_result(EXCHANGE_POS, EXCHANGE_ID, c.result));
    EXPECT_EQ(exchange->action_message.view(), c.text);
  }
}

}  // namespace
}  // namespace server_calls_testing
