// Exchange subscriptions: who follows an exchange, and what goes when a player logs out or the
// exchange leaves this node (chunk release, final destroy, reset).
#include <algorithm>
#include <functional>
#include <tuple>
#include <vector>

#include "game/block/block_world.h"
#include "game/simulation/changes/persistence_state.h"
#include "game/simulation/simulation_fixture.h"
#include "game/world/world_ports.h"
#include "targets/server/adapters/exchange/exchange_subscriptions.h"
#include "targets/server/adapters/persistence/pending_destroys.h"
#include "targets/server/database/database_persistence_marks.h"
#include "targets/server/database/postgres_backend/database_state.h"
#include "targets/server/server_ports.h"

namespace exchange_subscriptions_test {

// The cases call the subscription functions directly on a simulated world and compare the global
// states they leave behind. A subscription gives an exchange one state, holding its players and a
// tile, and that state lasts until its last player is gone. Unsubscribing, logout, release,
// destroy and reset each shrink it by their own rule, and the cases pin down whom each one keeps
// and whether the exchange's owner is told. The server's ports are replaced by lambdas that answer
// from one global list and write to another, so a case sets who is logged in before the call and
// reads the routed messages after it.
constexpr u64 EXCHANGE = 7;
constexpr u64 OTHER_EXCHANGE = 8;
constexpr vec2l TILE = {40, 12};

using Route = std::tuple<u64, s64, s64, u64>;  // player, tile x, tile y, exchange

// The port lambdas capture nothing, so they reach this list and the next as globals. Both outlive
// a case and are therefore cleared in SetUp.
std::vector<u64> logged_in_here;
std::vector<Route> routed;

class Exchange_Subscriptions_Test : public Simulation_Test {
 protected:
  void SetUp() override {
    Simulation_Test::SetUp();
    // Subscriptions are global state: a player left over from another case would make a first
    // subscription answer false.
    reset_server_exchange_adapter_state();
    logged_in_here.clear();
    routed.clear();
    server_parts_port.player_logged_in_here = [](u64 player) {
      return std::find(logged_in_here.begin(), logged_in_here.end(), player) != logged_in_here.end();
    };
    server_parts_port.route_exchange_unsubscribe = [](u64 player, vec2l pos, u64 exchange_id) {
      routed.emplace_back(player, pos.x, pos.y, exchange_id);
    };
  }
  void TearDown() override {
    reset_server_exchange_adapter_state();
    server_parts_port = default_server_parts_port();
    // Only the chunk case installs this hook. It is cleared before the base teardown so that
    // neither that teardown nor a later case runs the server's chunk release.
    world_ports().deinit_chunk_target_contents = nullptr;
    Simulation_Test::TearDown();
  }

  // Returns a sorted copy, so expectations don't depend on the order in which players are stored.
  // A missing state and an empty list both come back empty; cases that care about the difference
  // check for nullptr themselves.
  static std::vector<u64> subscribers(u64 exchange_id) {
    const std::vector<u64>* players = server_exchange_subscribers(exchange_id);
    if (!players) return {};
    std::vector<u64> sorted = *players;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }

  // One bid, one ask and one trade of each exchange, ids 100 + exchange and up.
  static void add_order_and_trade_states(std::vector<u64> exchanges) {
    // Exchange 7 gets bid 107, ask 207 and trade 307, exchange 8 gets 108, 208 and 308, so the
    // exchanges never share an id. One state is saved, one dirty and one has neither mark set
    // here, so a removal that looked at those flags would leave something behind.
    for (u64 exchange_id : exchanges) {
      bid_order_persistence_state(100 + exchange_id, exchange_id, true)->saved = true;
      ask_order_persistence_state(200 + exchange_id, exchange_id, true)->dirty = true;
      transaction_persistence_state(300 + exchange_id, exchange_id, true);
    }
  }
  static bool has_order_and_trade_states(u64 exchange_id) {
    // The lookups pass false so that a check can't create the state it is looking for.
    return bid_order_persistence_state(100 + exchange_id, 0, false) &&
           ask_order_persistence_state(200 + exchange_id, 0, false) &&
           transaction_persistence_state(300 + exchange_id, 0, false);
  }
  // This is not the negation of the check above: after a removal all three states must be gone,
  // and a single leftover has to fail the case.
  static bool has_any_order_or_trade_state(u64 exchange_id) {
    return bid_order_persistence_state(100 + exchange_id, 0, false) ||
           ask_order_persistence_state(200 + exchange_id, 0, false) ||
           transaction_persistence_state(300 + exchange_id, 0, false);
  }
};

TEST_F(Exchange_Subscriptions_Test, ASubscriberIsListedOnceAndTheStateGoesWithTheLastOne) {
  EXPECT_TRUE(server_subscribe_to_exchange(EXCHANGE, TILE, 1));
  // The answer says whether the player was newly listed, not whether the call had an effect: it is
  // false here, yet the tile moves from (40, 12) to (41, 13).
  EXPECT_FALSE(server_subscribe_to_exchange(EXCHANGE, {41, 13}, 1)) << "already listed";
  EXPECT_EQ(subscribers(EXCHANGE), (std::vector<u64>{1}));
  const vec2l moved = server_exchange_subscription_state(EXCHANGE, false)->pos;
  EXPECT_EQ(moved.x, 41) << "every subscription moves the tile that routes the unsubscription";
  EXPECT_EQ(moved.y, 13);

  EXPECT_TRUE(server_subscribe_to_exchange(EXCHANGE, TILE, 2));
  EXPECT_TRUE(server_unsubscribe_from_exchange(EXCHANGE, 1));
  EXPECT_FALSE(server_unsubscribe_from_exchange(EXCHANGE, 1)) << "no longer listed";
  EXPECT_EQ(subscribers(EXCHANGE), (std::vector<u64>{2}));

  EXPECT_TRUE(server_unsubscribe_from_exchange(EXCHANGE, 2));
  EXPECT_EQ(server_exchange_subscribers(EXCHANGE), nullptr);
  EXPECT_EQ(server_exchange_subscription_state(EXCHANGE, false), nullptr);
  // The count shows that the entry itself was erased, not just emptied.
  EXPECT_EQ(exchange_subscription_states.count(), 0);
  EXPECT_FALSE(server_unsubscribe_from_exchange(EXCHANGE, 2)) << "no state";
}

// Each row runs against exchange 7 followed by players 1 and 2, with its orders' and trades'
// states; nothing may change.
TEST_F(Exchange_Subscriptions_Test, IdZeroChangesNothing) {
  struct Row {
    const char* name;
    // Calls without an answer are wrapped to return false, so one expectation serves every row.
    std::function<bool()> run;  // the call's answer, false when it has none
  };
  const std::vector<Row> rows = {
      {"subscribe to exchange 0", [] { return server_subscribe_to_exchange(0, TILE, 3); }},
      {"subscribe player 0", [] { return server_subscribe_to_exchange(EXCHANGE, TILE, 0); }},
      {"unsubscribe player 0", [] { return server_unsubscribe_from_exchange(EXCHANGE, 0); }},
      {"unsubscribe from exchange 0", [] { return server_unsubscribe_from_exchange(0, 1); }},
      {"state of exchange 0, created", [] { return server_exchange_subscription_state(0, true) != nullptr; }},
      {"log out player 0",
       [] {
         server_remove_exchange_subscriptions_for_player(0);
         return false;
       }},
      {"release exchange 0",
       [] {
         release_server_exchange_adapter_state(0);
         return false;
       }},
      {"destroy exchange 0",
       [] {
         destroy_server_exchange_adapter_state(0);
         return false;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Without this reset the second row would stop at its first subscription, because player 1
    // would still be listed and the call would answer false.
    reset_server_exchange_adapter_state();
    ASSERT_TRUE(server_subscribe_to_exchange(EXCHANGE, TILE, 1));
    ASSERT_TRUE(server_subscribe_to_exchange(EXCHANGE, TILE, 2));
    add_order_and_trade_states({EXCHANGE});

    EXPECT_FALSE(row.run());
    // A count of 1 also catches a state created for exchange 0, which the subscriber check below
    // would miss.
    EXPECT_EQ(exchange_subscription_states.count(), 1);
    EXPECT_EQ(subscribers(EXCHANGE), (std::vector<u64>{1, 2}));
    EXPECT_TRUE(has_order_and_trade_states(EXCHANGE));
    EXPECT_TRUE(routed.empty());
  }
}

TEST_F(Exchange_Subscriptions_Test, ALogoutLeavesEveryExchangeAndTellsEachOwnerOnce) {
  // Player 1 follows exchanges 7 and 8, player 2 follows 8 and 9. That covers an exchange losing
  // its last player, one losing one of two, and one the logout doesn't concern.
  ASSERT_TRUE(server_subscribe_to_exchange(EXCHANGE, TILE, 1));
  ASSERT_TRUE(server_subscribe_to_exchange(OTHER_EXCHANGE, {-3, 5}, 1));
  ASSERT_TRUE(server_subscribe_to_exchange(OTHER_EXCHANGE, {-3, 5}, 2));
  ASSERT_TRUE(server_subscribe_to_exchange(9, {0, 0}, 2));

  server_remove_exchange_subscriptions_for_player(1);

  // The order in which the exchanges are visited is not part of the contract. Sorted, exchange 8
  // comes first because its tile's x of -3 is below 40.
  std::sort(routed.begin(), routed.end());
  EXPECT_EQ(routed, (std::vector<Route>{{1, -3, 5, OTHER_EXCHANGE}, {1, TILE.x, TILE.y, EXCHANGE}}));
  EXPECT_EQ(server_exchange_subscribers(EXCHANGE), nullptr);
  EXPECT_EQ(subscribers(OTHER_EXCHANGE), (std::vector<u64>{2}));
  EXPECT_EQ(subscribers(9), (std::vector<u64>{2}));
}

// The release of an exchange that moves away: players logged in here keep their entry (it tells
// the exchange's owner at their logout), the others and the exchange's persistence states go.
TEST_F(Exchange_Subscriptions_Test, AReleaseKeepsSubscribersLoggedInHere) {
  for (u64 player : {1, 2, 3, 4}) ASSERT_TRUE(server_subscribe_to_exchange(EXCHANGE, TILE, player));
  ASSERT_TRUE(server_subscribe_to_exchange(OTHER_EXCHANGE, TILE, 2));
  add_order_and_trade_states({EXCHANGE, OTHER_EXCHANGE});
  // Of the players 1 to 4 only 1 and 3 are logged in here, so the release must drop 2 and 4.
  logged_in_here = {1, 3};

  release_server_exchange_adapter_state(EXCHANGE);

  EXPECT_EQ(subscribers(EXCHANGE), (std::vector<u64>{1, 3}));
  EXPECT_FALSE(has_any_order_or_trade_state(EXCHANGE));
  // Player 2 isn't logged in here either, but loses only the entry of the released exchange.
  EXPECT_EQ(subscribers(OTHER_EXCHANGE), (std::vector<u64>{2})) << "another exchange is untouched";
  EXPECT_TRUE(has_order_and_trade_states(OTHER_EXCHANGE));
  EXPECT_TRUE(routed.empty()) << "a release tells no owner";

  // A second release of the same exchange asks again who is logged in; 1 and 3 no longer are, so
  // the list empties and the state is erased.
  logged_in_here.clear();
  release_server_exchange_adapter_state(EXCHANGE);
  EXPECT_EQ(server_exchange_subscription_state(EXCHANGE, false), nullptr) << "nobody left: the state goes";
}

// Dropping a chunk releases its exchanges before their runtimes go.
TEST_F(Exchange_Subscriptions_Test, ReleasingAChunkReleasesItsExchanges) {
  // Removing a chunk reaches the subscriptions only through this hook, which has to be in place
  // before remove_chunk runs.
  world_ports().deinit_chunk_target_contents = deinit_chunk_contents_for_target;
  Exchange exchange{};
  exchange.block.id = EXCHANGE;
  exchange.block.pos = {4, 4};
  // The release finds its exchanges through the chunk's contents, so the block must really be
  // stored in chunk (0, 0), where tile (4, 4) lies.
  ASSERT_TRUE(insert_block_into_world_storage(init_chunk(make_chunk_key(0, 0)), exchange));
  ASSERT_TRUE(server_subscribe_to_exchange(EXCHANGE, {4, 4}, 1));
  ASSERT_TRUE(server_subscribe_to_exchange(EXCHANGE, {4, 4}, 2));
  ASSERT_TRUE(server_subscribe_to_exchange(OTHER_EXCHANGE, TILE, 2));
  add_order_and_trade_states({EXCHANGE, OTHER_EXCHANGE});
  logged_in_here = {1};

  remove_chunk(make_chunk_key(0, 0));

  EXPECT_EQ(subscribers(EXCHANGE), (std::vector<u64>{1}));
  EXPECT_FALSE(has_any_order_or_trade_state(EXCHANGE));
  EXPECT_EQ(subscribers(OTHER_EXCHANGE), (std::vector<u64>{2}));
  EXPECT_TRUE(has_order_and_trade_states(OTHER_EXCHANGE));
}

// A destroyed exchange is gone everywhere: even a subscriber logged in here has no owner left
// to tell, so nothing of the exchange stays behind once its block has left the world.
TEST_F(Exchange_Subscriptions_Test, DestroyingAnExchangeBlockLeavesNoSubscriptionOrPersistenceState) {
  // The destroy gets no database here, so the case covers what happens in memory.
  set_pending_destroy_database(nullptr);
  Exchange exchange{};
  exchange.block.id = EXCHANGE;
  exchange.block.owner_id = 1;
  exchange.block.pos = {4, 4};
  ASSERT_TRUE(insert_block_into_world_storage(init_chunk(make_chunk_key(0, 0)), exchange));
  ASSERT_TRUE(server_subscribe_to_exchange(EXCHANGE, {4, 4}, 1));
  ASSERT_TRUE(server_subscribe_to_exchange(EXCHANGE, {4, 4}, 2));
  ASSERT_TRUE(server_subscribe_to_exchange(OTHER_EXCHANGE, TILE, 1));
  add_order_and_trade_states({EXCHANGE, OTHER_EXCHANGE});
  // A release would keep player 1 for being logged in here; the destroy must drop it all the same.
  logged_in_here = {1};

  queue_server_pending_destroy(CommittedWorldObjectKind::BLOCK, EXCHANGE);
  // The retry carries out the queued destroy, and its answer of 1 matches the one block queued.
  EXPECT_EQ(retry_pending_server_destroys(), 1);

  EXPECT_EQ(get_block_raw(EXCHANGE), nullptr);
  EXPECT_EQ(server_exchange_subscription_state(EXCHANGE, false), nullptr);
  EXPECT_FALSE(has_any_order_or_trade_state(EXCHANGE));
  EXPECT_EQ(subscribers(OTHER_EXCHANGE), (std::vector<u64>{1}));
  EXPECT_TRUE(has_order_and_trade_states(OTHER_EXCHANGE));
  // The queue is global, so it is emptied for the cases that follow.
  server_pending_destroys.clear();
}

// The store's reset of every persistence state takes the subscriptions along once the server
// has installed its part.
TEST_F(Exchange_Subscriptions_Test, TheStoresResetEmptiesSubscriptionsAndExchangeStates) {
  ASSERT_TRUE(server_subscribe_to_exchange(EXCHANGE, TILE, 1));
  ASSERT_TRUE(server_subscribe_to_exchange(OTHER_EXCHANGE, TILE, 2));
  add_order_and_trade_states({EXCHANGE, OTHER_EXCHANGE});
  DatabaseState db;
  // The store reaches the subscriptions only through this port. It is set just for the one reset
  // and put back to null, so other cases' store resets don't call into the adapter.
  reset_exchange_adapter_state_port = reset_server_exchange_adapter_state;
  reset_server_persistence_state(db);
  reset_exchange_adapter_state_port = nullptr;

  EXPECT_EQ(exchange_subscription_states.count(), 0);
  EXPECT_EQ(bid_order_persistence_states.count(), 0);
  EXPECT_EQ(ask_order_persistence_states.count(), 0);
  EXPECT_EQ(transaction_persistence_states.count(), 0);
  EXPECT_TRUE(server_subscribe_to_exchange(EXCHANGE, TILE, 1)) << "usable again after the reset";
}

}  // namespace exchange_subscriptions_test
