// Chunk subscriptions over real chunks and units: routing, the once-a-second check, the limit,
// the removals and the two client calls through the session dispatcher. Sends are recorded.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/memory.h"
#include "engine/socket/socket.h"
#include "game/simulation/simulation_fixture.h"
#include "generated/rpc_client_send.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "targets/server/adapters/replication/chunk_snapshot.h"
#include "targets/server/adapters/replication/chunk_subscription.h"
#include "targets/server/adapters/sessions/session_accounts.h"
#include "targets/server/adapters/sessions/session_dispatch.h"
#include "targets/server/adapters/sessions/session_peer.h"

namespace chunk_subscription_test {

// The peer is only an identity to compare with. The recording functions below leave their peer
// parameter unnamed and nothing in these tests reads through the pointer, so an invented address
// will do.
Socket_Peer* const PEER = reinterpret_cast<Socket_Peer*>(std::uintptr_t{0x6000});
constexpr u64 PLAYER = 7;
constexpr u64 OTHER = 8;

// The functions installed by SetUp capture nothing, so what they record and what they answer has
// to live at namespace scope. SetUp sets all four again before each test, and a test changes them
// to make a step fail.
std::vector<std::string> sent;
std::vector<u64> with_session;
bool authority = true;
bool fail_suspended = false;

std::string key_text(chunk_key key) { return "(" + std::to_string(key.x) + ", " + std::to_string(key.y) + ")"; }

// Replaces the two global tables through which subscriptions reach the outside, the port and the
// snapshot senders, with recorders that write into one list. Because resets, creatures and
// snapshot ends share that list, comparing it checks their order as well as their number.
class Chunk_Subscription_Test : public Simulation_Test {
 protected:
  // Time stands still unless a test advances it, so the one-second rules can be checked to the
  // millisecond.
  Fake_Process_Clock clock{100.0};

  void SetUp() override {
    Simulation_Test::SetUp();
    reset_chunk_subscriptions();
    sent.clear();
    with_session = {PLAYER, OTHER};
    authority = true;
    fail_suspended = false;
    // A null peer is how the port says that the player has no session here. Taking a player out of
    // with_session therefore plays a lost session while its records stay.
    chunk_subscription_port.session_peer = [](u64 player) -> Socket_Peer* {
      return std::find(with_session.begin(), with_session.end(), player) != with_session.end() ? PEER : nullptr;
    };
    // The attempt is recorded before the result is decided, so a reset that fails still shows up
    // in the list.
    chunk_subscription_port.send_chunk_suspended = [](Socket_Peer*, chunk_key key) {
      sent.push_back("suspended " + key_text(key));
      return !fail_suspended;
    };
    chunk_subscription_port.authority_live = [] { return authority; };
    // Starts from the default senders and replaces three of them, so every other field keeps its
    // default function.
    Chunk_Snapshot_Senders s = default_chunk_snapshot_senders();
    // Any entity handed over is written down as a cow. The tests place cows only, and the id tells
    // which one was sent.
    s.send_init_entity = [](const Entity& e, Socket_Peer*) {
      sent.push_back("cow " + std::to_string(u64(e.id)));
      return true;
    };
    s.send_chunk_snapshot_end = [](const Chunk& chunk, Socket_Peer*) {
      sent.push_back("end " + key_text(chunk.key));
      return true;
    };
    s.flush_client_host = [] {};
    chunk_snapshot_senders = s;
  }
  // The port and the senders are globals that outlive the fixture, so the defaults must go back or
  // later tests would write into this file's lists.
  void TearDown() override {
    reset_chunk_subscriptions();
    chunk_subscription_port = default_chunk_subscription_port();
    chunk_snapshot_senders = default_chunk_snapshot_senders();
    Simulation_Test::TearDown();
  }

  static chunk_key key(s64 x, s64 y) { return make_chunk_key(x, y); }
  // Turns a missing record into NONE, so a test can compare states without checking a pointer
  // first.
  static Chunk_Subscription_State state_of(u64 player, chunk_key k) {
    const Chunk_Subscription* record = client_chunk_subscription(player, k);
    return record ? record->state : Chunk_Subscription_State::NONE;
  }
  // The delivery of the chunk whose unit holds cow 5: reset, snapshot, end.
  static std::vector<std::string> delivery(chunk_key k) {
    return {"suspended " + key_text(k), "cow 5", "end " + key_text(k)};
  }
};

// A first routing resets the client (it never held the chunk), then the delivery resets it
// again before the snapshot.
TEST_F(Chunk_Subscription_Test, AChunkRunHereIsDeliveredAndTurnsActive) {
  SimulationUnit* unit = make_unit_with_chunks({0, 0}, 2);
  add_cow(unit, 5, v2(100, 100));
  Captured_Log log(VERBOSE);
  EXPECT_TRUE(server_subscribe_client_chunk(PLAYER, key(0, 0)));
  std::vector<std::string> expected = {"suspended (0, 0)"};
  // The full list is two resets in a row, then cow 5, then the end: the first reset belongs to the
  // routing, the second opens the delivery.
  for (const std::string& s : delivery(key(0, 0))) expected.push_back(s);
  EXPECT_EQ(sent, expected);
  EXPECT_EQ(state_of(PLAYER, key(0, 0)), Chunk_Subscription_State::ACTIVE);
  EXPECT_EQ(chunk_subscriber_players(key(0, 0)), std::vector<u64>{PLAYER});
  EXPECT_EQ(chunk_subscriber_peers(key(0, 0)), std::vector<Socket_Peer*>{PEER});
  EXPECT_EQ(log.count_containing("chunk.subscription routed player=7 key=(0, 0)"), 1u);
  EXPECT_EQ(log.count_containing("state=SNAPSHOT_PENDING."), 1u);
  EXPECT_EQ(log.count_containing("chunk.subscription active player=7 key=(0, 0)"), 1u);

  // Subscribing again within a second of the routing changes nothing; later it keeps one record
  // and delivers afresh under a new route.
  const u64 first_token = client_chunk_subscription(PLAYER, key(0, 0))->token;
  const Chunk_Subscription_Counters before = chunk_subscription_counters();
  sent.clear();
  // Fifty calls 19 ms apart fall at 0 to 931 ms after the routing, all within its second, and
  // leave the clock at 950 ms. Each call still returns true: a repeat that is ignored is not a
  // refusal.
  for (int i = 0; i < 50; i++) {
    EXPECT_TRUE(server_subscribe_client_chunk(PLAYER, key(0, 0)));
    clock.advance_ms(19);
  }
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(client_chunk_subscription(PLAYER, key(0, 0))->token, first_token);
  EXPECT_EQ(chunk_subscription_counters().resubscribes_ignored, before.resubscribes_ignored + 50);
  EXPECT_EQ(chunk_subscription_counters().routes, before.routes);
  // 950 + 50 ms makes exactly one second since the routing, the first moment at which a repeat is
  // routed again.
  clock.advance_ms(50);
  EXPECT_TRUE(server_subscribe_client_chunk(PLAYER, key(0, 0)));
  expected = {"suspended (0, 0)"};
  for (const std::string& s : delivery(key(0, 0))) expected.push_back(s);
  EXPECT_EQ(sent, expected);
  EXPECT_EQ(chunk_subscription_count(), 1);
  // A changed token is what shows a new route here, since the record count stays at one and the
  // state is ACTIVE both times.
  EXPECT_NE(client_chunk_subscription(PLAYER, key(0, 0))->token, first_token);
  EXPECT_NE(first_token, 0u);
}

// Whatever stops a delivery, the record waits pending and nothing of the chunk reaches the
// client but the first reset; its subscribers list stays empty.
TEST_F(Chunk_Subscription_Test, UndeliverableChunksStayPending) {
  SimulationUnit* unit = make_unit_with_chunks({0, 0}, 2);
  add_cow(unit, 5, v2(100, 100));
  // The last argument leaves this unit not ready, so its chunks exist but must not be delivered.
  make_unit_with_chunks({2, 0}, 2, false);
  init_chunk(key(6, 6));  // generation not finished, no unit
  struct Row {
    const char* name;
    chunk_key k;
    bool authority_live;
    bool session;
    bool suspended_fails;
    std::vector<std::string> sends;
  };
  // Each row breaks one condition and leaves the others intact. Without a session there is nobody
  // to reset, so nothing is sent. When the reset fails, both the routing's and the delivery's are
  // tried, and the second failure stops the delivery before the cow.
  const Row rows[] = {
      {"never generated", key(40, 40), true, true, false, {"suspended (40, 40)"}},
      {"still generating", key(6, 6), true, true, false, {"suspended (6, 6)"}},
      {"unit not ready", key(2, 0), true, true, false, {"suspended (2, 0)"}},
      {"lease does not allow simulation", key(0, 0), false, true, false, {"suspended (0, 0)"}},
      {"no session here", key(0, 0), true, false, false, {}},
      {"the reset cannot be sent", key(0, 0), true, true, true, {"suspended (0, 0)", "suspended (0, 0)"}},
  };
  for (const Row& row : rows) {
    // Three rows use chunk (0, 0), so the previous row's record has to go first. Otherwise the new
    // call would count as a repeat within the same second and send nothing.
    reset_chunk_subscriptions();
    sent.clear();
    authority = row.authority_live;
    with_session = row.session ? std::vector<u64>{PLAYER} : std::vector<u64>{};
    fail_suspended = row.suspended_fails;
    EXPECT_TRUE(server_subscribe_client_chunk(PLAYER, row.k)) << row.name;
    EXPECT_EQ(sent, row.sends) << row.name;
    EXPECT_EQ(state_of(PLAYER, row.k), Chunk_Subscription_State::SNAPSHOT_PENDING) << row.name;
    // The subscriber list names players whose record is ACTIVE, so a pending record must not make
    // its player a receiver of the chunk's changes.
    EXPECT_TRUE(chunk_subscriber_players(row.k).empty()) << row.name;
  }
}

// Two timers meet here: the record's own retry time, one second after its routing, and the check
// over the records, which runs at most once a second. A delivery needs a check that runs after the
// retry time.
TEST_F(Chunk_Subscription_Test, APendingChunkTurnsActiveOnceItIsReady) {
  Captured_Log log(VERBOSE);
  EXPECT_TRUE(server_subscribe_client_chunk(PLAYER, key(0, 0)));
  EXPECT_EQ(log.count_containing("chunk.subscription pending player=7 key=(0, 0) reason=unallocated_or_dormant."), 1u);
  SimulationUnit* unit = make_unit_with_chunks({0, 0}, 2);
  add_cow(unit, 5, v2(100, 100));
  sent.clear();
  // At 999 ms the check does run, and so uses up its second, but the record is not due for another
  // millisecond.
  clock.advance_ms(999);
  update_chunk_subscriptions(clock.now());
  EXPECT_TRUE(sent.empty()) << "the retry time has not come";
  // At 1000 ms the record is due, yet the last check was 1 ms ago, so this call does nothing.
  clock.advance_ms(1);
  update_chunk_subscriptions(clock.now());
  EXPECT_TRUE(sent.empty()) << "the check runs once a second: the first one came before the retry time";
  // At 2000 ms both conditions hold. One reset is expected instead of two, because the routing
  // already sent the first when the player subscribed.
  clock.advance_ms(1000);
  update_chunk_subscriptions(clock.now());
  EXPECT_EQ(sent, delivery(key(0, 0))) << "a pending record is not reset again before its delivery";
  EXPECT_EQ(state_of(PLAYER, key(0, 0)), Chunk_Subscription_State::ACTIVE);
  sent.clear();
  clock.advance_ms(5000);
  update_chunk_subscriptions(clock.now());
  EXPECT_TRUE(sent.empty()) << "an ACTIVE record whose unit still runs is left alone";
}

// When this node stops running an ACTIVE record's chunk, the next check resets the client and
// routes the record again; records of players without a session here are left alone.
TEST_F(Chunk_Subscription_Test, TheCheckReroutesRecordsWhoseUnitWentAway) {
  // Each function takes away one thing that delivery depends on, after both players have become
  // ACTIVE. They capture nothing, so they fit a plain function pointer.
  struct Row {
    const char* name;
    void (*lose)(SimulationUnit* unit);
  };
  const Row rows[] = {
      {"unit no longer ready", [](SimulationUnit* unit) { unit->ready = false; }},
      {"unit no longer authoritative", [](SimulationUnit* unit) { unit->authoritative = false; }},
      {"lease lost", [](SimulationUnit*) { authority = false; }},
      {"chunk released", [](SimulationUnit*) { remove_chunk(make_chunk_key(0, 0)); }},
  };
  for (const Row& row : rows) {
    // The rows damage the unit, the chunk or the lease for good, so each one builds its world and
    // its records anew.
    reset_world();
    reset_chunk_subscriptions();
    authority = true;
    with_session = {PLAYER, OTHER};
    SimulationUnit* unit = make_unit_with_chunks({0, 0}, 2);
    add_cow(unit, 5, v2(100, 100));
    ASSERT_TRUE(server_subscribe_client_chunk(PLAYER, key(0, 0)));
    ASSERT_TRUE(server_subscribe_client_chunk(OTHER, key(0, 0)));
    // The other player loses its session only after turning ACTIVE, which leaves an ACTIVE record
    // that has no peer.
    with_session = {PLAYER};
    row.lose(unit);
    sent.clear();
    clock.advance_ms(1000);
    update_chunk_subscriptions(clock.now());
    // One reset, not two: the client is told to drop the chunk, but the new route finds it
    // undeliverable and stops before the delivery's own reset.
    EXPECT_EQ(sent, std::vector<std::string>{"suspended (0, 0)"}) << row.name;
    EXPECT_EQ(state_of(PLAYER, key(0, 0)), Chunk_Subscription_State::SNAPSHOT_PENDING) << row.name;
    EXPECT_EQ(state_of(OTHER, key(0, 0)), Chunk_Subscription_State::ACTIVE) << row.name << ": no session, untouched";
  }
}

// Each player may start a burst of snapshots, then a steady number a second; a record over the
// budget waits pending (its first reset sent) until the check finds budget again. Cycling
// unsubscribe and subscribe, which the once-a-second rule does not stop, meets the budget.
TEST_F(Chunk_Subscription_Test, SnapshotsPerPlayerAreBudgeted) {
  SimulationUnit* unit = make_unit_with_chunks({0, 0}, 2);
  add_cow(unit, 5, v2(100, 100));
  const Chunk_Subscription_Counters before = chunk_subscription_counters();
  // The clock does not move, so the budget gets no refill and exactly CHUNK_SNAPSHOT_BURST
  // deliveries succeed. Unsubscribing each time makes the next call a new record, which the repeat
  // rule does not ignore.
  for (s64 i = 0; i < s64(CHUNK_SNAPSHOT_BURST); i++) {
    ASSERT_TRUE(server_subscribe_client_chunk(PLAYER, key(0, 0)));
    ASSERT_EQ(state_of(PLAYER, key(0, 0)), Chunk_Subscription_State::ACTIVE) << i;
    server_unsubscribe_client_chunk(PLAYER, key(0, 0));
  }
  Captured_Log log;
  sent.clear();
  const s64 over = 100;
  // Here the unsubscribe comes first, so the last round leaves one record behind, pending, for the
  // check at the end to deliver. In the first round there is nothing to remove.
  for (s64 i = 0; i < over; i++) {
    server_unsubscribe_client_chunk(PLAYER, key(0, 0));
    ASSERT_TRUE(server_subscribe_client_chunk(PLAYER, key(0, 0)));
  }
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "end (0, 0)"), 0) << "no snapshot over the budget";
  EXPECT_EQ(state_of(PLAYER, key(0, 0)), Chunk_Subscription_State::SNAPSHOT_PENDING);
  EXPECT_EQ(chunk_subscription_counters().snapshots, before.snapshots + u64(CHUNK_SNAPSHOT_BURST));
  EXPECT_EQ(chunk_subscription_counters().snapshots_deferred, before.snapshots_deferred + u64(over));
  EXPECT_EQ(log.count_containing("chunk.subscription deferred player=7 key=(0, 0) reason=snapshot_budget"), 8u)
      << "the first three, then at 4, 8, 16, 32 and 64";

  sent.clear();
  EXPECT_TRUE(server_subscribe_client_chunk(OTHER, key(0, 0)));
  EXPECT_EQ(state_of(OTHER, key(0, 0)), Chunk_Subscription_State::ACTIVE) << "the budget is per player";

  // A second later the check delivers the waiting record from the refilled budget.
  sent.clear();
  // One second serves twice: it refills the budget and lets both the retry time and the check come
  // due.
  clock.advance_ms(1000);
  update_chunk_subscriptions(clock.now());
  EXPECT_EQ(sent, delivery(key(0, 0)));
  EXPECT_EQ(state_of(PLAYER, key(0, 0)), Chunk_Subscription_State::ACTIVE);
}

TEST_F(Chunk_Subscription_Test, MoreThanTheLimitPerPlayerIsRefused) {
  Captured_Log log;
  // No unit exists in this test, so all these records stay pending. They fill the limit all the
  // same: it counts records, not deliveries.
  for (s64 i = 0; i < CHUNK_SUBSCRIPTIONS_PER_PLAYER_MAX; i++) ASSERT_TRUE(server_subscribe_client_chunk(PLAYER, key(i, -i)));
  EXPECT_FALSE(server_subscribe_client_chunk(PLAYER, key(5000, 0)));
  EXPECT_EQ(log.count_containing("chunk.subscription refused player=7 key=(5000, 0) reason=limit refused_total="), 1u);
  EXPECT_EQ(client_chunk_subscription(PLAYER, key(5000, 0)), nullptr);
  EXPECT_TRUE(server_subscribe_client_chunk(PLAYER, key(3, -3))) << "a held chunk may be subscribed again";
  EXPECT_TRUE(server_subscribe_client_chunk(OTHER, key(5000, 0))) << "the limit is per player";
  server_unsubscribe_client_chunk(PLAYER, key(0, 0));
  EXPECT_TRUE(server_subscribe_client_chunk(PLAYER, key(5000, 0))) << "room again after an unsubscribe";
  // The first player is full again, having exchanged (0, 0) for (5000, 0), and the extra one is
  // the other player's record.
  EXPECT_EQ(chunk_subscription_count(), CHUNK_SUBSCRIPTIONS_PER_PLAYER_MAX + 1);
  EXPECT_FALSE(server_subscribe_client_chunk(0, key(1, 1))) << "no player";
}

TEST_F(Chunk_Subscription_Test, UnsubscribeAndLogoutRemoveOnlyTheirRecords) {
  make_unit_with_chunks({0, 0}, 2);
  // Player 9 is not in with_session yet, so its two records stay pending although the chunks run
  // here.
  for (u64 player : {PLAYER, OTHER, u64(9)}) {
    ASSERT_TRUE(server_subscribe_client_chunk(player, key(0, 0)));
    ASSERT_TRUE(server_subscribe_client_chunk(player, key(1, 0)));
  }
  // A session that appears later changes nothing by itself: without a new routing or a check,
  // player 9 stays out of the subscriber list.
  with_session.push_back(9);
  ASSERT_EQ(chunk_subscriber_players(key(0, 0)), (std::vector<u64>{PLAYER, OTHER}));
  server_unsubscribe_client_chunk(PLAYER, key(1, 0));
  server_unsubscribe_client_chunk(PLAYER, key(1, 0));  // nothing left to remove
  server_unsubscribe_client_chunk(PLAYER, key(7, 7));
  EXPECT_EQ(chunk_subscription_keys_of_player(PLAYER), std::vector<chunk_key>{key(0, 0)});
  remove_chunk_subscriptions_for_player(OTHER);
  EXPECT_TRUE(chunk_subscription_keys_of_player(OTHER).empty());
  EXPECT_EQ(chunk_subscriber_players(key(0, 0)), std::vector<u64>{PLAYER});
  EXPECT_EQ(chunk_subscriber_players(key(1, 0)), std::vector<u64>{}) << "player 9 had no session when routed";
  const std::vector<Chunk_Subscription>* all = chunk_subscriptions_of(key(0, 0));
  // Unlike chunk_subscriber_players, this list holds records in every state. Removing player 8
  // from the middle keeps the order, so player 9 moves up to index 1.
  ASSERT_NE(all, nullptr);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1].player, 9u) << "the pending record is listed too, after player 7";
  // A chunk or a player without records gives null, not an empty list, so callers must check the
  // pointer.
  EXPECT_EQ(chunk_subscriptions_of(key(5, 5)), nullptr);
  EXPECT_EQ(chunk_subscription_keys_of(OTHER), nullptr);
  ASSERT_NE(chunk_subscription_keys_of(9), nullptr);
  EXPECT_EQ(chunk_subscription_keys_of(9)->size(), 2u);
  EXPECT_EQ(state_of(9, key(1, 0)), Chunk_Subscription_State::SNAPSHOT_PENDING);
  // What remains is player 7 on (0, 0) and player 9 on both chunks.
  EXPECT_EQ(chunk_subscription_count(), 3);
  reset_chunk_subscriptions();
  EXPECT_EQ(chunk_subscription_count(), 0);
  EXPECT_EQ(client_chunk_subscription(PLAYER, key(0, 0)), nullptr);
}

// The two calls reach the subscriptions only from a logged-in session, and a logout ends them.
TEST_F(Chunk_Subscription_Test, TheCallsPassTheSessionGate) {
  make_unit_with_chunks({0, 0}, 2);
  Push_Allocator temporary{temporary_allocator()};
  Session_Transport saved_transport = session_transport;
  session_transport.send = [](Socket_Peer*, const void*, s64) { return true; };
  session_transport.close = [](Socket_Peer*, u32) {};
  // Connects the two client calls and the logout hook to the subscriptions. Both tables are
  // global, so they are put back at the end of the test.
  install_chunk_subscriptions();
  Socket_Peer peer;
  Session_Peer session;
  peer.state = Socket_Peer_State::CONNECTED;
  peer.data = &session;
  session.peer = &peer;
  // The bucket's refill time equals the time passed to each dispatch, so no time passes for it
  // between the calls.
  session.bucket.refilled_at = 100.0;
  // The player id is set before the login state is, so the refusals below can only come from the
  // session's state.
  session.player_id = PLAYER;
  const Packet subscribe = pack_rpc_subscribe_chunk(key(1, 1));
  for (SESSION_STATE state : {SESSION_STATE::CONNECTED, SESSION_STATE::HANDSHAKEN, SESSION_STATE::VERIFYING}) {
    session.state = state;
    EXPECT_EQ(session_dispatch(session, subscribe.buffer, subscribe.writehead, 100.0), Session_Outcome::REFUSED_STATE);
  }
  EXPECT_EQ(chunk_subscription_count(), 0);
  session.state = SESSION_STATE::LOGGED_IN;
  EXPECT_EQ(session_dispatch(session, subscribe.buffer, subscribe.writehead, 100.0), Session_Outcome::HANDLED);
  EXPECT_EQ(state_of(PLAYER, key(1, 1)), Chunk_Subscription_State::ACTIVE);
  const Packet again = pack_rpc_subscribe_chunk(key(0, 1));
  EXPECT_EQ(session_dispatch(session, again.buffer, again.writehead, 100.0), Session_Outcome::HANDLED);
  const Packet unsubscribe = pack_rpc_unsubscribe_chunk(key(1, 1));
  EXPECT_EQ(session_dispatch(session, unsubscribe.buffer, unsubscribe.writehead, 100.0), Session_Outcome::HANDLED);
  EXPECT_EQ(chunk_subscription_keys_of_player(PLAYER), std::vector<chunk_key>{key(0, 1)});
  // Calls the installed hook directly in place of a whole logout; it must remove the record on (0,
  // 1) that is still held.
  session_player_hooks.unsubscribe_chunks(PLAYER);
  EXPECT_EQ(chunk_subscription_count(), 0);
  // The checks above are all EXPECT, which do not leave the test on failure, so these restoring
  // lines run even then.
  session_transport = saved_transport;
  session_player_hooks = default_session_player_hooks();
  rpc_client_procedures = {};
  reset_temporary_storage();
}

}  // namespace chunk_subscription_test
