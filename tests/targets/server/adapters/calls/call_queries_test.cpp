// The read-only calls and exchange interest against one exchange in a one-chunk unit and a
// recording transport: what each answer carries, for whom, and when nothing is sent.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "game/simulation/market/exchange_fixture.h"
#include "game/simulation/players/player_loans.h"
#include "generated/rpc_client_send.h"
#include "targets/server/adapters/calls/call_queries.h"
#include "targets/server/adapters/exchange/exchange_projection.h"
#include "targets/server/adapters/exchange/exchange_subscriptions.h"
#include "targets/server/adapters/replication/replication_recording.h"
#include "targets/server/adapters/sessions/client_context.h"
#include "targets/server/adapters/sessions/session_peer.h"
#include "targets/server/database/postgres_backend/database_state.h"
#include "targets/server/server_ports.h"

namespace call_queries_test {

using namespace replication_recording;
using Interest = EXCHANGE_READ_INTEREST;

// ME is logged in by SetUp before each test. OTHER has a session only in the tests that log it in
// themselves; elsewhere it owns stacks, orders or loans without being connected.
constexpr u64 ME = 1;
constexpr u64 OTHER = 2;

// The server call in a received message, decoded by the generated reader; every byte is used.
template <typename Args>
::testing::AssertionResult decode(const std::vector<u8>& bytes, RPC_SERVER_ID expected, Args* args) {
  if (bytes.empty() || bytes[0] != u8(PACKET_TYPE::RPC_EVENT)) return ::testing::AssertionFailure() << "not a server call";
  // Reading starts behind the packet type byte, so readhead counts from there. That is why the
  // length check below compares it with the size less one: a message of 9 bytes must end with
  // readhead at 8.
  Packet packet = read_from(bytes, 1);
  RPC_SERVER_ID id{};
  if (!read_rpc_server_id(packet, &id) || id != expected)
    return ::testing::AssertionFailure() << "call " << u32(id) << ", expected " << u32(expected);
  if (!packet_read(packet, args)) return ::testing::AssertionFailure() << "arguments do not decode";
  if (packet.readhead != s64(bytes.size()) - 1)
    return ::testing::AssertionFailure() << (s64(bytes.size()) - 1 - packet.readhead) << " bytes left over";
  return ::testing::AssertionSuccess();
}

// Yields one id per message in the order sent, so comparing the result with an expected list
// checks number, order and kind of the answers at once. It looks at ids only; arguments are left
// to decode.
std::vector<RPC_SERVER_ID> call_ids(const std::vector<std::vector<u8>>& messages) {
  std::vector<RPC_SERVER_ID> ids;
  for (const std::vector<u8>& bytes : messages) {
    Packet packet = read_from(bytes, 1);
    RPC_SERVER_ID id{};
    read_rpc_server_id(packet, &id);
    ids.push_back(id);
  }
  return ids;
}

// Adds a logged-in caller and the installed calls to the exchange fixture. Tests either invoke a
// procedure directly with caller() or go through the session dispatcher, then look at the recorded
// messages in sent, which gathers everything until a test clears it.
class Call_Queries : public Replication_Recording<Exchange_Test> {
 protected:
  Socket_Peer* me = nullptr;

  void SetUp() override {
    Replication_Recording<Exchange_Test>::SetUp();
    // Tests call through rpc_client_procedures, which TearDown empties again, so the procedures
    // have to be installed anew for each test.
    install_call_queries();
    me = log_in(ME);
  }
  // The procedures, ports, subscription state and loans are globals that outlive the fixture. They
  // are put back before the base class tears down its own part, so that nothing set here reaches
  // the next test.
  void TearDown() override {
    rpc_client_procedures = {};
    exchange_replication_port = default_exchange_replication_port();
    server_parts_port = default_server_parts_port();
    reset_server_exchange_adapter_state();
    player_loans.clear();
    Replication_Recording<Exchange_Test>::TearDown();
  }

  // Looks the player up on each use, so the context holds the player's current pointer rather than
  // one kept since SetUp.
  Client_Context caller() { return {me, ME, get_player(ME)}; }
  vec2l tile() const { return exchange->block.pos; }
  u64 id() const { return exchange->block.id; }

  // Appends trades straight to the book's fillbook, without placing or matching orders. Only the
  // ids are set, and they run upwards from first_id: fill(kind, 101, 20) appends 101 to 120, the
  // highest being the newest.
  void fill(ITEM_TYPE kind, u64 first_id, s64 count) {
    for (s64 i = 0; i < count; i++) {
      Transaction trade;
      trade.id = first_id + u64(i);
      array_add(book(kind)->fillbook, trade);
    }
  }
  // Asks for the transactions as ME and returns the trade ids in the order of the answer. Any
  // number of messages other than one is recorded as a failure and gives an empty list, so the
  // caller's comparison fails too.
  std::vector<u64> transaction_ids() {
    rpc_client_procedures.get_transactions(caller(), {tile(), id()});
    std::vector<u64> ids;
    if (sent_to(me).size() != 1) {
      ADD_FAILURE() << sent_to(me).size() << " messages";
      return ids;
    }
    RpcServerTransactionsSnapshotArgs answer;
    EXPECT_TRUE(decode(sent_to(me)[0], RPC_SERVER_ID::TRANSACTIONS_SNAPSHOT, &answer));
    EXPECT_EQ(answer.pos, tile());
    EXPECT_EQ(answer.id, id());
    for (const Transaction& trade : answer.transactions) ids.push_back(trade.id);
    // Forgetting the answer lets a test call this twice; otherwise the second call would count two
    // messages.
    sent.clear();
    return ids;
  }
  // Both ends are included: range(105, 120) holds 16 ids.
  static std::vector<u64> range(u64 first, u64 last) {
    std::vector<u64> ids;
    for (u64 id = first; id <= last; id++) ids.push_back(id);
    return ids;
  }
  static PlayerLoan loan(u64 id, u64 owner) {
    PlayerLoan value;
    value.id = player_loan_id{id};
    value.owner_id = player_id{owner};
    value.principal = s64(id) * 100;
    return value;
  }
};

TEST_F(Call_Queries, TransactionsCarryEachBooksNewestSixteenInTheTradedKindsOrder) {
  // Of the berry fills 101 to 120 the oldest four, 101 to 104, fall outside the newest sixteen, so
  // the answer starts at 105. Bread has only three fills and keeps them all, which shows that the
  // limit counts per book and not over the whole answer.
  fill(ITEM_TYPE::BERRY, 101, 20);
  fill(ITEM_TYPE::BREAD, 201, 3);
  std::vector<u64> expected = range(105, 120);
  for (u64 id : range(201, 203)) expected.push_back(id);
  EXPECT_EQ(transaction_ids(), expected) << "the last 16 berry fills, then the 3 bread fills";

  // Iron ore comes after bed, wheat and log in the traded kinds' order.
  fill(ITEM_TYPE::IRONOREITEM, 501, 1);
  // The bed is filled after the iron ore and still has to come before it, and bread's lower ids
  // come last. Neither the time of filling nor the id can therefore produce the expected list.
  fill(ITEM_TYPE::ITEMBED, 401, 1);
  expected = range(105, 120);
  expected.push_back(401);
  expected.push_back(501);
  for (u64 id : range(201, 203)) expected.push_back(id);
  EXPECT_EQ(transaction_ids(), expected);
}

TEST_F(Call_Queries, ItemsListOnlyTheAskingPlayersLiveStacksBesideTheirSlots) {
  // Four stacks are put in, and two may show: the other player's logs and the caller's destroyed
  // bread must be missing from the answer.
  const u64 logs = put(ME, &type_info_Log, 5);
  put(OTHER, &type_info_Log, 7);
  const u64 berries = put(ME, &type_info_Berry, 3);
  put(ME, &type_info_Bread, 2, ITEM_STATE::DESTROYED);

  // Copies the messages out before clearing the record, so each use sees only what was sent since
  // the last one, and a snapshot sent twice fails on the count.
  auto items_sent_to_me = [&](RpcServerExchangeItemsSnapshotArgs* answer) {
    const std::vector<std::vector<u8>> messages = sent_to(me);
    sent.clear();
    if (messages.size() != 1) return ::testing::AssertionFailure() << messages.size() << " messages";
    return decode(messages[0], RPC_SERVER_ID::EXCHANGE_ITEMS_SNAPSHOT, answer);
  };
  // Used for the requested and the unasked answer alike, so both must carry the same list. The
  // counts are asserted first because the lines after them index both arrays.
  auto check = [&](const RpcServerExchangeItemsSnapshotArgs& answer) {
    EXPECT_EQ(answer.pos, tile());
    EXPECT_EQ(answer.id, id());
    ASSERT_EQ(answer.stacks.count, 2);
    ASSERT_EQ(answer.slots.count, 2);
    EXPECT_EQ(answer.stacks[0].id, logs);
    EXPECT_EQ(answer.stacks[0].count, 5);
    EXPECT_EQ(answer.stacks[1].id, berries);
    for (s64 i = 0; i < 2; i++) {
      EXPECT_EQ(answer.stacks[i].owner_id, ME);
      // Slots and stacks are parallel arrays: slot i must name the stack at index i.
      EXPECT_EQ(answer.slots[i].stack_id, answer.stacks[i].id);
    }
  };

  rpc_client_procedures.get_exchange_items(caller(), {tile(), id()});
  RpcServerExchangeItemsSnapshotArgs answer;
  ASSERT_TRUE(items_sent_to_me(&answer));
  check(answer);

  // A change of the player's holdings there sends the same list unasked; a holdings change of
  // a player logged in nowhere reaches nobody.
  DatabaseState db;
  // For this kind of change, id carries the player whose holdings changed and scope_id the
  // exchange they are in.
  CommittedWorldChange change{};
  change.kind = CommittedWorldObjectKind::EXCHANGE_ASSETS;
  change.operation = CommittedWorldOperation::UPDATE;
  change.id = ME;
  change.scope_id = id();
  ASSERT_TRUE(project_server_exchange_change(db, change));
  RpcServerExchangeItemsSnapshotArgs unasked;
  ASSERT_TRUE(items_sent_to_me(&unasked));
  check(unasked);
  change.id = OTHER;
  // The projection still reports success when the owner has no session; only the message is left
  // out.
  ASSERT_TRUE(project_server_exchange_change(db, change));
  // Player 0 and a null exchange are accepted as input and send nothing, which the empty record
  // below confirms.
  send_exchange_items_snapshot(exchange, 0);
  send_exchange_items_snapshot(nullptr, ME);
  EXPECT_TRUE(sent.empty());
}

TEST_F(Call_Queries, OrderListsLeaveOutOrdersAlreadyTakenOut) {
  // The credits cover the orders: the bids come to 10 * 5 + 11 * 1 = 61 of 1000 gold, and the ask
  // offers 2 of 10 logs.
  ASSERT_TRUE(credit_exchange_asset(exchange, ME, &type_info_Gold, 1000));
  ASSERT_TRUE(credit_exchange_asset(exchange, OTHER, &type_info_Log, 10));
  ASSERT_EQ(exchange_place_bid(exchange, ME, &type_info_Log, 10, 5), EXCHANGE_ACTION_RESULT::OK);
  ASSERT_EQ(exchange_place_bid(exchange, ME, &type_info_Log, 11, 1), EXCHANGE_ACTION_RESULT::OK);
  ASSERT_EQ(exchange_place_ask(exchange, OTHER, &type_info_Log, 20, 2), EXCHANGE_ACTION_RESULT::OK);
  u64 kept = 0;
  u64 cancelled = 0;
  // The bids are told apart by price, since their ids are not known beforehand: the one at 10 is
  // kept, the one at 11 cancelled. This works in whatever order the table is walked, and the
  // assertion below makes sure that both were found.
  for (const auto& entry : exchange_bid_table(exchange)->orders)
    (entry.value->order.price == 10 ? kept : cancelled) = entry.key;
  ASSERT_TRUE(kept && cancelled);
  // Cancelled, but kept in the table until the projection takes it out.
  ASSERT_EQ(exchange_cancel_order(exchange, ME, ORDER_TYPE::BIDORDER, cancelled), EXCHANGE_ACTION_RESULT::OK);
  // The cancelled bid must still be found here. Otherwise a count of 1 below would prove only that
  // the table had dropped it, not that the snapshot leaves it out.
  ASSERT_NE(get_bid_order(exchange, cancelled), nullptr);

  rpc_client_procedures.get_bid_orders(caller(), {tile(), id()});
  rpc_client_procedures.get_ask_orders(caller(), {tile(), id()});
  ASSERT_EQ(sent_to(me).size(), 2u);
  RpcServerBidOrdersSnapshotArgs bid_answer;
  ASSERT_TRUE(decode(sent_to(me)[0], RPC_SERVER_ID::BID_ORDERS_SNAPSHOT, &bid_answer));
  EXPECT_EQ(bid_answer.pos, tile());
  EXPECT_EQ(bid_answer.id, id());
  ASSERT_EQ(bid_answer.bid_orders.count, 1);
  EXPECT_EQ(bid_answer.bid_orders[0].id, kept);
  EXPECT_EQ(bid_answer.bid_orders[0].order.volume, 5);
  RpcServerAskOrdersSnapshotArgs ask_answer;
  ASSERT_TRUE(decode(sent_to(me)[1], RPC_SERVER_ID::ASK_ORDERS_SNAPSHOT, &ask_answer));
  ASSERT_EQ(ask_answer.ask_orders.count, 1);
  EXPECT_EQ(ask_answer.ask_orders[0].order.owner_id, OTHER);  // everyone's orders, not only the caller's
  EXPECT_EQ(ask_answer.ask_orders[0].order.price, 20);
}

TEST_F(Call_Queries, LoanOfferComesFirstThenTheCallersLoansAlsoWhenThereAreNone) {
  // The round number doubles as the expected number of loans: 0 in the first round, 1 in the
  // second.
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round == 0 ? "no loans" : "a loan each");
    if (round == 1) {
      // Loan 71 belongs to the other player, so the answer must hold 72 alone, and the offer must
      // stop calling the next loan the first.
      player_loans.set(71, loan(71, OTHER));
      player_loans.set(72, loan(72, ME));
    }
    sent.clear();
    rpc_client_procedures.get_loan_offer(caller());
    const std::vector<std::vector<u8>> messages = sent_to(me);
    ASSERT_EQ(messages.size(), 2u);
    RpcServerLoanOfferSnapshotArgs offer;
    EXPECT_TRUE(decode(messages[0], RPC_SERVER_ID::LOAN_OFFER_SNAPSHOT, &offer));
    EXPECT_EQ(offer.offer.is_first_loan, round == 0);
    RpcServerLoanSnapshotArgs loans;
    ASSERT_TRUE(decode(messages[1], RPC_SERVER_ID::LOAN_SNAPSHOT, &loans));
    ASSERT_EQ(loans.loans.count, round);
    if (round == 1) {
      EXPECT_EQ(u64(loans.loans[0].id), 72u);
    }
  }
}

TEST_F(Call_Queries, SubscriptionsChangeTheListAndAnswerNothing) {
  Socket_Peer* other = log_in(OTHER);
  // A tile of the exchange's chunk other than its own: the list keeps the exchange's tile.
  const vec2l elsewhere{tile().x + 3, tile().y};
  // ME subscribes twice, here and two lines below, yet stands in the list once and keeps its place
  // ahead of OTHER. A repeated subscription is not an error and adds no second entry.
  rpc_client_procedures.subscribe_to_exchange(caller(), {elsewhere, id()});
  rpc_client_procedures.subscribe_to_exchange({other, OTHER, get_player(OTHER)}, {tile(), id()});
  rpc_client_procedures.subscribe_to_exchange(caller(), {tile(), id()});
  ASSERT_NE(server_exchange_subscribers(id()), nullptr);
  EXPECT_EQ(*server_exchange_subscribers(id()), (std::vector<u64>{ME, OTHER}));
  EXPECT_EQ(server_exchange_subscription_state(id(), false)->pos, tile());

  rpc_client_procedures.desubscribe_from_exchange(caller(), {tile(), id()});
  EXPECT_EQ(*server_exchange_subscribers(id()), (std::vector<u64>{OTHER}));
  rpc_client_procedures.desubscribe_from_exchange({other, OTHER, get_player(OTHER)}, {tile(), id()});
  // When the last subscriber leaves, the lookup gives null rather than an empty list, so callers
  // have to test the pointer before using it.
  EXPECT_EQ(server_exchange_subscribers(id()), nullptr);
  EXPECT_TRUE(sent.empty());
}

TEST_F(Call_Queries, InterestsThatFindNoLiveExchangeHereSendNothing) {
  // A second unit holds the next chunk, which has no exchange.
  ASSERT_NE(make_unit_with_chunks({1, 0}, 1), nullptr);
  // A step of 32 tiles leaves the exchange's chunk. Along x it lands in the second unit's chunk,
  // which is simulated but lacks the exchange; along y it lands in a chunk that no unit holds. The
  // two cases are refused for different reasons.
  const vec2l next_chunk{tile().x + 32, tile().y};
  const vec2l no_unit{tile().x, tile().y + 32};
  const u64 absent = 3;  // a player without a session here
  struct Row {
    const char* name;
    u64 player;
    vec2l pos;
    u64 exchange;
    Interest interest;
  };
  // Each row spoils one condition of an otherwise valid interest, so a refusal can be traced to
  // that condition.
  const Row rows[] = {
      {"exchange id not in the tile's chunk", ME, next_chunk, id(), Interest::BID_ORDERS},
      {"subscription to an id not in the tile's chunk", ME, next_chunk, id(), Interest::SUBSCRIBE},
      {"chunk simulated by no unit here", ME, no_unit, id(), Interest::SUBSCRIBE},
      {"exchange id 0", ME, tile(), 0, Interest::ITEMS},
      {"player 0", 0, tile(), id(), Interest::SUBSCRIBE},
      {"interest NONE", ME, tile(), id(), Interest::NONE},
      {"interest above UNSUBSCRIBE", ME, tile(), id(), Interest(7)},
      {"player without a session", absent, tile(), id(), Interest::TRANSACTIONS},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The same row goes through the port and straight to the serving function, as both have to
    // refuse it without relying on the other.
    EXPECT_FALSE(exchange_interest_port.route(row.player, row.pos, row.exchange, row.interest));
    EXPECT_FALSE(serve_exchange_read_interest(row.player, row.pos, row.exchange, row.interest, nullptr));
  }
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(server_exchange_subscribers(id()), nullptr);

  // A unit that is not ready does not simulate its chunks yet: nobody serves them here.
  unit->ready = false;
  EXPECT_FALSE(exchange_interest_port.route(ME, tile(), id(), Interest::SUBSCRIBE));
  // Ready again, so that the refusals below come from the destroyed exchange and not from the
  // unit.
  unit->ready = true;
  EXPECT_EQ(server_exchange_subscribers(id()), nullptr);

  // The flag is added to the state and the exchange stays where it is, so its id can still be
  // looked up; the state alone has to rule it out. One subscription and one read are tried.
  exchange->block.state = exchange->block.state | BLOCK_STATE::DESTROYED;
  for (Interest interest : {Interest::SUBSCRIBE, Interest::ITEMS}) {
    EXPECT_FALSE(exchange_interest_port.route(ME, tile(), id(), interest)) << u32(interest);
  }
  EXPECT_EQ(server_exchange_subscribers(id()), nullptr);
  EXPECT_TRUE(sent.empty());
}

TEST_F(Call_Queries, ActionResultsReachOnlyAPlayerWithASessionHere) {
  // The first result has a receiver. Player 3 has no session and the last player is null, so one
  // message in total is expected, and it must carry the refusal rather than one of the two OK
  // results.
  send_exchange_action_result(get_player(ME), tile(), id(), EXCHANGE_ACTION_RESULT::INSUFFICIENT_GOLD);
  send_exchange_action_result(get_player(3), tile(), id(), EXCHANGE_ACTION_RESULT::OK);
  send_exchange_action_result(nullptr, tile(), id(), EXCHANGE_ACTION_RESULT::OK);
  ASSERT_EQ(sent.size(), 1u);
  RpcServerExchangeActionResultArgs answer;
  ASSERT_TRUE(decode(sent_to(me)[0], RPC_SERVER_ID::EXCHANGE_ACTION_RESULT, &answer));
  EXPECT_EQ(answer.pos, tile());
  EXPECT_EQ(answer.id, id());
  EXPECT_EQ(answer.result, EXCHANGE_ACTION_RESULT::INSUFFICIENT_GOLD);
}

// Each call, as the client sends it, through the session dispatcher: its decoded arguments reach
// its procedure, and the caller's session player is the one it acts for.
TEST_F(Call_Queries, EachCallReachesItsProcedureForTheCaller) {
  // The dispatcher takes the caller from the session, so the session is built by hand as logged in
  // and tied to the recorded peer in both directions.
  Session_Peer session;
  session.peer = me;
  session.state = SESSION_STATE::LOGGED_IN;
  session.player_id = ME;
  me->state = Socket_Peer_State::CONNECTED;
  me->data = &session;
  // With a session of its own, OTHER could receive messages, so an answer sent to the wrong player
  // would show up in the record.
  log_in(OTHER);
  put(ME, &type_info_Log, 4);
  put(OTHER, &type_info_Log, 9);
  // From here on the two players differ in whatever an answer can reveal: loans 81 and 82, bids at
  // 12 and 10, timetable revisions 42 and 41. An answer made for the wrong player then fails on
  // its values.
  player_loans.set(81, loan(81, OTHER));
  player_loans.set(82, loan(82, ME));
  ASSERT_TRUE(credit_exchange_asset(exchange, ME, &type_info_Gold, 100));
  ASSERT_TRUE(credit_exchange_asset(exchange, OTHER, &type_info_Gold, 100));
  ASSERT_EQ(exchange_place_bid(exchange, ME, &type_info_Log, 10, 1), EXCHANGE_ACTION_RESULT::OK);
  ASSERT_EQ(exchange_place_bid(exchange, OTHER, &type_info_Log, 12, 1), EXCHANGE_ACTION_RESULT::OK);
  get_player(ME)->timetable_revision = 41;
  get_player(OTHER)->timetable_revision = 42;

  using Id = RPC_SERVER_ID;
  using Check = std::function<void(const std::vector<std::vector<u8>>&)>;
  // A packed call, the ids it must be answered with in order, and an optional look at the
  // contents. An empty replies list means that the call must stay silent.
  struct Row {
    const char* name;
    Packet call;
    std::vector<Id> replies;
    Check check;
  };
  const Row rows[] = {
      {"GET_PLAYER_TRADES", pack_rpc_get_player_trades(), {Id::PLAYER_TRADES_SNAPSHOT},
       [](const auto& messages) {
         RpcServerPlayerTradesSnapshotArgs answer;
         ASSERT_TRUE(decode(messages[0], Id::PLAYER_TRADES_SNAPSHOT, &answer));
         // Only the caller's own bid at 10 counts here, whereas the GET_BID_ORDERS row below
         // expects both players' bids.
         ASSERT_EQ(answer.snapshot.open_orders.count, 1);
         EXPECT_EQ(answer.snapshot.open_orders[0].price, 10);
       }},
      {"GET_ECONOMY_SNAPSHOT", pack_rpc_get_economy_snapshot(), {Id::ECONOMY_SNAPSHOT},
       [](const auto& messages) {
         RpcServerEconomySnapshotArgs answer;
         ASSERT_TRUE(decode(messages[0], Id::ECONOMY_SNAPSHOT, &answer));
         EXPECT_EQ(u64(answer.snapshot.player_wealth.owner_id), ME);
       }},
      {"GET_LOAN_OFFER", pack_rpc_get_loan_offer(), {Id::LOAN_OFFER_SNAPSHOT, Id::LOAN_SNAPSHOT},
       [](const auto& messages) {
         RpcServerLoanSnapshotArgs answer;
         // The loan list is the second message; the offer comes before it.
         ASSERT_TRUE(decode(messages[1], Id::LOAN_SNAPSHOT, &answer));
         ASSERT_EQ(answer.loans.count, 1);
         EXPECT_EQ(u64(answer.loans[0].owner_id), ME);
       }},
      {"GET_PLAYER_TIMETABLE", pack_rpc_get_player_timetable(), {Id::PLAYER_TIMETABLE_SNAPSHOT},
       [](const auto& messages) {
         RpcServerPlayerTimetableSnapshotArgs answer;
         ASSERT_TRUE(decode(messages[0], Id::PLAYER_TIMETABLE_SNAPSHOT, &answer));
         EXPECT_EQ(answer.snapshot.revision, 41u);
       }},
      {"GET_BID_ORDERS", pack_rpc_get_bid_orders(tile(), id()), {Id::BID_ORDERS_SNAPSHOT},
       [this](const auto& messages) {
         RpcServerBidOrdersSnapshotArgs answer;
         ASSERT_TRUE(decode(messages[0], Id::BID_ORDERS_SNAPSHOT, &answer));
         EXPECT_EQ(answer.pos, tile());
         EXPECT_EQ(answer.id, id());
         EXPECT_EQ(answer.bid_orders.count, 2);
       }},
      {"GET_ASK_ORDERS", pack_rpc_get_ask_orders(tile(), id()), {Id::ASK_ORDERS_SNAPSHOT}, nullptr},
      {"GET_TRANSACTIONS", pack_rpc_get_transactions(tile(), id()), {Id::TRANSACTIONS_SNAPSHOT}, nullptr},
      {"GET_EXCHANGE_ITEMS", pack_rpc_get_exchange_items(tile(), id()), {Id::EXCHANGE_ITEMS_SNAPSHOT},
       [this](const auto& messages) {
         RpcServerExchangeItemsSnapshotArgs answer;
         ASSERT_TRUE(decode(messages[0], Id::EXCHANGE_ITEMS_SNAPSHOT, &answer));
         EXPECT_EQ(answer.pos, tile());
         EXPECT_EQ(answer.id, id());
         ASSERT_GE(answer.stacks.count, 1);  // the logs, and the gold behind the bid
         for (const ItemStack& stack : answer.stacks) EXPECT_EQ(stack.owner_id, ME);
       }},
      {"SUBSCRIBE_TO_EXCHANGE", pack_rpc_subscribe_to_exchange(tile(), id()), {},
       [this](const auto&) {
         // The rows run in order on shared state: this one leaves ME subscribed, and the next
         // needs that entry to show that it is removed.
         ASSERT_NE(server_exchange_subscribers(id()), nullptr);
         EXPECT_EQ(*server_exchange_subscribers(id()), std::vector<u64>{ME});
       }},
      {"DESUBSCRIBE_FROM_EXCHANGE", pack_rpc_desubscribe_from_exchange(tile(), id()), {},
       [this](const auto&) { EXPECT_EQ(server_exchange_subscribers(id()), nullptr); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sent.clear();
    // A fresh bucket for each row keeps the calls of earlier rows from using up its allowance. Its
    // refill time equals the time passed to session_dispatch, so no time has gone by for the
    // bucket.
    session.bucket = Session_Token_Bucket{};
    session.bucket.refilled_at = 100.0;
    EXPECT_EQ(session_dispatch(session, row.call.buffer, row.call.writehead, 100.0), Session_Outcome::HANDLED);
    // This counts the messages to all peers, while the next line reads only those sent to the
    // caller. Together they rule out a stray copy to OTHER.
    EXPECT_EQ(sent.size(), row.replies.size()) << "answers go to the caller alone";
    EXPECT_EQ(call_ids(sent_to(me)), row.replies);
    // The contents are checked only when the number of answers is right, because the checks index
    // messages directly, up to messages[1] for the loans. Rows with a null check stop at the ids.
    if (row.check && sent_to(me).size() == row.replies.size()) row.check(sent_to(me));
  }
  // The session is local to this test, and the peer must not keep pointing to it when TearDown
  // runs after the function has returned.
  me->data = nullptr;
}

}  // namespace call_queries_test
