// Exchange interest across nodes on the node under test "a" (127.0.0.1) with a fake peer "b" and
// a real store. a runs the one-chunk unit of the exchange fixture (chunk (0, 0)); the store gives
// the one-chunk unit 20 at chunk (3, 0) to b. As owner, a answers b's calls over the relay of the
// asking player and refuses every flawed call with a warning and no answer; as asker, a serves its
// own exchanges at once and sends the others to b, mirroring the subscriptions it sent. The
// calls b sends are built here byte by byte from the wire layout.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/socket/socket.h"
#include "engine/timing.h"
#include "game/simulation/market/exchange_fixture.h"
#include "game/simulation/world/simulation_units.h"
#include "generated/rpc_client_send.h"
#include "support/database_fixture.h"
#include "support/log_capture.h"
#include "support/node_peer_fixture.h"
#include "targets/server/adapters/calls/call_queries.h"
#include "targets/server/adapters/cross_node/client_chunk_relay.h"
#include "targets/server/adapters/cross_node/exchange_read_interest.h"
#include "targets/server/adapters/cluster/node_calls.h"
#include "targets/server/adapters/cluster/node_discovery.h"
#include "targets/server/adapters/cluster/node_transport.h"
#include "targets/server/adapters/cluster/node_under_test.h"
#include "targets/server/adapters/cluster/server_nodes.h"
#include "targets/server/adapters/exchange/exchange_projection.h"
#include "targets/server/adapters/exchange/exchange_subscriptions.h"
#include "targets/server/adapters/replication/chunk_snapshot.h"
#include "targets/server/adapters/replication/chunk_subscription.h"
#include "targets/server/adapters/replication/replication_recording.h"
#include "targets/server/adapters/sessions/session_accounts.h"
#include "targets/server/adapters/world/chunk_generation.h"
#include "targets/server/database/migrations/database_migrations.h"
#include "targets/server/database/postgres_backend/database_statements.h"
#include "targets/server/game_node_lease.h"
#include "targets/server/runtime_state.h"
#include "targets/server/server_ports.h"

namespace exchange_read_interest_test {

using namespace replication_recording;
using Interest = EXCHANGE_READ_INTEREST;

constexpr u8 HELLO = 1;
constexpr u8 MEMBERSHIP = 2;
constexpr u8 NODE_RPC = 4;
constexpr u8 RELAY_SUBSCRIBE = 5;
constexpr u8 RELAYED = 7;
constexpr u16 INTEREST_CALL = 8;
constexpr u16 TICK_MARK_CALL = 11;
constexpr size_t INTEREST_CALL_BYTES = 3 + 5 * 8 + 8 + 16 + 8 + 1;
constexpr size_t RELAY_HEADER_BYTES = 33 + 8;
constexpr u64 ME = 1;         // logged in on a
constexpr u64 REMOTE = 7;     // logged in on b, streaming a's chunk through b
constexpr u64 STRANGER = 8;   // logged in on b, no relay of a's chunk
constexpr u64 A_LEASE = 55;
constexpr u64 B_LEASE = 77;
constexpr u64 B_UNIT = 20;
constexpr u64 RELAY_TOKEN = 41;
constexpr u64 TOPOLOGY = 4;
constexpr u64 B_EXCHANGE = 4242;
const vec2l B_TILE{100, 5};  // chunk (3, 0)

template <typename T>
void put_le(std::vector<u8>& out, T value) {
  u8 bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.insert(out.end(), bytes, bytes + sizeof(T));
}
template <typename T>
T get(const std::vector<u8>& in, size_t at) {
  T value{};
  if (at + sizeof(T) <= in.size()) std::memcpy(&value, in.data() + at, sizeof(T));
  return value;
}

// EXCHANGE_READ_INTEREST's arguments in wire order; interest as a raw byte so tests can lie.
struct Call {
  u64 request_id = 0;
  u64 unit = 0;
  u64 epoch = 0;
  u64 revision = 0;
  u64 lease = 0;
  u64 player = 0;
  vec2l pos{};
  u64 id = 0;
  u8 interest = 0;
};

Node_Peer_Bytes interest_call(const Call& c) {
  Node_Peer_Bytes args;
  for (u64 v : {c.request_id, c.unit, c.epoch, c.revision, c.lease, c.player}) put_le(args, v);
  put_le(args, c.pos.x);
  put_le(args, c.pos.y);
  put_le(args, c.id);
  put_le(args, c.interest);
  return node_peer_call(INTEREST_CALL, args);
}

// The EXCHANGE_READ_INTEREST calls the fake received, decoded from the wire.
std::vector<Call> calls_seen(const Node_Peer_Fixture& fake) {
  std::vector<Call> out;
  for (const Node_Peer_Bytes& m : fake.received()) {
    if (m.size() != INTEREST_CALL_BYTES || m[0] != NODE_RPC || get<u16>(m, 1) != INTEREST_CALL) continue;
    Call c;
    c.request_id = get<u64>(m, 3);
    c.unit = get<u64>(m, 11);
    c.epoch = get<u64>(m, 19);
    c.revision = get<u64>(m, 27);
    c.lease = get<u64>(m, 35);
    c.player = get<u64>(m, 43);
    c.pos = {get<s64>(m, 51), get<s64>(m, 59)};
    c.id = get<u64>(m, 67);
    c.interest = m[75];
    out.push_back(c);
  }
  return out;
}

// The relayed client messages the fake received for (player, chunk, token), unwrapped.
std::vector<std::vector<u8>> relayed_to(const Node_Peer_Fixture& fake, u64 player, chunk_key key, u64 token) {
  std::vector<std::vector<u8>> out;
  for (const Node_Peer_Bytes& m : fake.received()) {
    if (m.size() <= RELAY_HEADER_BYTES || m[0] != RELAYED) continue;
    if (get<u64>(m, 1) != player || get<s64>(m, 9) != key.x || get<s64>(m, 17) != key.y || get<u64>(m, 25) != token)
      continue;
    out.emplace_back(m.begin() + RELAY_HEADER_BYTES, m.end());
  }
  return out;
}

// The server call a client message carries, when it is that call.
bool is_call(const std::vector<u8>& message, RPC_SERVER_ID expected) {
  if (message.empty() || message[0] != u8(PACKET_TYPE::RPC_EVENT)) return false;
  Packet packet = read_from(message, 1);
  RPC_SERVER_ID id{};
  return read_rpc_server_id(packet, &id) && id == expected;
}
size_t count_calls(const std::vector<std::vector<u8>>& messages, RPC_SERVER_ID expected) {
  size_t n = 0;
  for (const std::vector<u8>& m : messages) n += is_call(m, expected) ? 1 : 0;
  return n;
}

void interest_node_step() { server_nodes_update_traffic(seconds_since_init()); }

// The store of one test: a fresh migrated database (the fixture's own base is the exchange's).
class Interest_Store : public Database_Test {
 public:
  void TestBody() override {}
  void open() { SetUp(); }
  void close() { TearDown(); }
  using Database_Test::database_url;
  using Database_Test::sql;
};

class Exchange_Read_Interest : public Replication_Recording<Exchange_Test> {
 protected:
  void SetUp() override {
    Replication_Recording<Exchange_Test>::SetUp();
    if (HasFatalFailure()) return;
    store_.open();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(socket_initialize());
    ASSERT_TRUE(node_under_test_start("a", &port_));
    saved_node_procedures_ = rpc_node_procedures;
    install_node_call_procedures();
    install_client_chunk_relay();
    install_call_queries();
    install_exchange_read_interest();
    session_player_hooks.remove_exchange_subscriptions = server_remove_exchange_subscriptions_for_player;
    ASSERT_TRUE(db_connect(server_database, store_.database_url()).ok);
    ASSERT_TRUE(run_migrations(server_database).ok);
    set_server_node_id("a");
    store_.sql("INSERT INTO game_nodes(node_id, lease_token, simulation_ready, lease_expires_at) VALUES "
               "('a', 55, true, clock_timestamp() + interval '1 hour'), "
               "('b', 77, true, clock_timestamp() + interval '1 hour')");
    store_.sql("INSERT INTO simulation_units(id, min_x, min_y, size, owner_node_id, authority_epoch, ready) VALUES (" +
               std::to_string(unit->id) + ", 0, 0, 1, 'a', 1, true), (20, 3, 0, 1, 'b', 1, true)");
    server_game_node_lease_token = A_LEASE;
    server_game_node_lease_deadline = 1e18;
    self_database_live = true;
    server_persistence_ready = true;
    saved_revision_ = simulation_topology_revision;
    simulation_topology_revision = TOPOLOGY;
    me_ = log_in(ME);
  }
  void TearDown() override {
    fake_.reset();
    reset_client_chunk_subscriptions(false);
    reset_client_chunk_relay();
    reset_server_exchange_adapter_state();
    chunk_subscription_port = default_chunk_subscription_port();
    client_chunk_relay_port = default_client_chunk_relay_port();
    node_relay_port = default_node_relay_port();
    chunk_snapshot_senders = default_chunk_snapshot_senders();
    chunk_generation_ready_listener = nullptr;
    exchange_interest_port = default_exchange_interest_port();
    exchange_replication_port = default_exchange_replication_port();
    server_parts_port = default_server_parts_port();
    session_player_hooks = default_session_player_hooks();
    rpc_client_procedures = {};
    rpc_node_procedures = saved_node_procedures_;
    node_under_test_stop();
    socket_shutdown();
    clear_server_node_id();
    server_game_node_lease_token = 0;
    server_game_node_lease_deadline = 0;
    self_database_live = false;
    server_persistence_ready = false;
    simulation_topology_revision = saved_revision_;
    db_disconnect(server_database);
    store_.close();
    Replication_Recording<Exchange_Test>::TearDown();
  }

  // Fake b dialled a, said HELLO, and the store lists it live.
  void connect_b() {
    fake_ = std::make_unique<Node_Peer_Fixture>(interest_node_step);
    ASSERT_TRUE(fake_->connect(port_, server_cluster_secret()));
    ASSERT_TRUE(fake_->pump_until([&] { return fake_->received_of_type(HELLO) == 1; }));
    ASSERT_TRUE(fake_->send(node_peer_hello(NODE_PEER_VERSION, "b", "127.0.0.2", u16(port_ + 11), 2)));
    ASSERT_TRUE(fake_->pump_until([&] { return fake_->received_of_type(MEMBERSHIP) == 1; }));
    b_ = server_node_find_by_id("b");
    ASSERT_NE(b_, nullptr);
    b_->database_live = true;
  }
  bool pump(const std::function<bool()>& done) { return fake_->pump_until(done); }

  // REMOTE, a player of b, streams a's chunk (0, 0) through b: the relay's record here is ACTIVE.
  void stream_exchange_chunk_to_b() {
    // The snapshot ends with its end message, so the test knows when the relay's sends are in.
    chunk_snapshot_senders.send_chunk_snapshot_end = [](const Chunk& chunk, Socket_Peer* peer) {
      return send_chunk_snapshot_end(&chunk, peer);
    };
    Node_Peer_Bytes subscribe{RELAY_SUBSCRIBE};
    put_le(subscribe, REMOTE);
    put_le(subscribe, s64(0));
    put_le(subscribe, s64(0));
    put_le(subscribe, RELAY_TOKEN);
    ASSERT_TRUE(fake_->send(subscribe));
    ASSERT_TRUE(pump([&] {
      const RemoteChunkSubscription* record = client_chunk_relay_remote(b_, REMOTE, exchange_chunk());
      const std::vector<std::vector<u8>> relayed = relayed_to(*fake_, REMOTE, exchange_chunk(), RELAY_TOKEN);
      return record && record->state == Chunk_Subscription_State::ACTIVE && !relayed.empty() &&
             relayed.back()[0] == u8(PACKET_TYPE::CHUNK_SNAPSHOT_END);
    }));
  }

  Call valid_call(u64 request_id, Interest interest) const {
    return {request_id, unit->id, 1, TOPOLOGY, B_LEASE, REMOTE, tile(), id(), u8(interest)};
  }
  // Every node call but the lock-step tick mark, which a sends its peers on its own.
  size_t node_calls_received() const {
    size_t n = 0;
    for (const Node_Peer_Bytes& m : fake_->received()) n += m[0] == NODE_RPC && get<u16>(m, 1) != TICK_MARK_CALL ? 1 : 0;
    return n;
  }

  vec2l tile() const { return exchange->block.pos; }
  u64 id() const { return exchange->block.id; }
  chunk_key exchange_chunk() const { return replication_tile_chunk(tile()); }

  Interest_Store store_;
  u16 port_ = 0;
  u64 saved_revision_ = 0;
  Rpc_Node_Procedures saved_node_procedures_;
  std::unique_ptr<Node_Peer_Fixture> fake_;
  ServerNode* b_ = nullptr;
  Socket_Peer* me_ = nullptr;
};

// The owner's side. Every flawed call is refused with the warning naming b and is not answered;
// a sound one reaches the asking player over its relay, and a sound SUBSCRIBE records the player
// here. The node transport keeps order, so once the sound call's answer is in, every earlier
// refused call has had its chance to answer.
TEST_F(Exchange_Read_Interest, TheOwnerAnswersOverTheRelayAndRefusesEveryFlawedCallUnanswered) {
  connect_b();
  stream_exchange_chunk_to_b();
  {
    // The exchange's custody and books outlive the fixture's temporary storage, which its
    // tear-down resets before the exchange is taken down.
    Push_Allocator heap(heap_allocator());
    ASSERT_TRUE(credit_exchange_asset(exchange, ME, &type_info_Gold, 1000));
    ASSERT_EQ(exchange_place_bid(exchange, ME, &type_info_Log, 10, 5), EXCHANGE_ACTION_RESULT::OK);
  }

  struct Row {
    const char* name;
    std::function<void(Call&)> change;
    std::function<void(bool)> around;  // true before the call is received, false after
  };
  const std::vector<Row> rows = {
      {"interest NONE", [](Call& c) { c.interest = 0; }, nullptr},
      {"interest past UNSUBSCRIBE", [](Call& c) { c.interest = 7; }, nullptr},
      {"player 0", [](Call& c) { c.player = 0; }, nullptr},
      {"exchange 0", [](Call& c) { c.id = 0; }, nullptr},
      {"request id 0", [](Call& c) { c.request_id = 0; }, nullptr},
      {"the unit's epoch changed after b's read", nullptr,
       [this](bool before) { unit->authority_epoch = before ? 2 : 1; }},
      {"a subscription after the unit's epoch changed", [](Call& c) { c.interest = u8(Interest::SUBSCRIBE); },
       [this](bool before) { unit->authority_epoch = before ? 2 : 1; }},
      {"another topology revision", [](Call& c) { c.revision = TOPOLOGY + 1; }, nullptr},
      {"a lease the store does not confirm", [](Call& c) { c.lease = B_LEASE + 1; }, nullptr},
      {"a unit this node does not run", [](Call& c) { c.unit = B_UNIT; }, nullptr},
      {"a tile outside the unit", [](Call& c) { c.pos = {40, 5}; }, nullptr},
      {"before the store writes are ready", nullptr, [](bool before) { server_persistence_ready = !before; }},
      {"a player with no relay of the chunk here", [](Call& c) { c.player = STRANGER; }, nullptr},
  };
  const size_t relayed_before = relayed_to(*fake_, REMOTE, exchange_chunk(), RELAY_TOKEN).size();
  const size_t relayed_all_before = size_t(fake_->received_of_type(RELAYED));
  Captured_Log log;
  u64 request_id = 900;
  for (size_t i = 0; i < rows.size(); i++) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    Call call = valid_call(++request_id, Interest::BID_ORDERS);
    if (row.change) row.change(call);
    if (row.around) row.around(true);
    ASSERT_TRUE(fake_->send(interest_call(call)));
    EXPECT_TRUE(pump([&] { return log.count_containing("Rejected exchange read interest=") == i + 1; }));
    if (row.around) row.around(false);
  }
  EXPECT_EQ(log.count_containing(" from=b."), rows.size());
  EXPECT_EQ(log.count_containing("Rejected exchange read interest=NONE player=7 exchange=" + std::to_string(id()) +
                                 " at (5, 5) from=b."),
            1u);
  EXPECT_EQ(log.count_containing("Rejected exchange read interest=(enum out of range: 7) player=7"), 1u);
  EXPECT_EQ(server_exchange_subscribers(id()), nullptr);

  ASSERT_TRUE(fake_->send(interest_call(valid_call(++request_id, Interest::BID_ORDERS))));
  ASSERT_TRUE(pump([&] {
    return count_calls(relayed_to(*fake_, REMOTE, exchange_chunk(), RELAY_TOKEN), RPC_SERVER_ID::BID_ORDERS_SNAPSHOT) > 0;
  }));
  const std::vector<std::vector<u8>> relayed = relayed_to(*fake_, REMOTE, exchange_chunk(), RELAY_TOKEN);
  ASSERT_EQ(relayed.size(), relayed_before + 1) << "only the sound call was answered";
  RpcServerBidOrdersSnapshotArgs answer;
  Packet packet = read_from(relayed.back(), 1);
  RPC_SERVER_ID call_id{};
  ASSERT_TRUE(read_rpc_server_id(packet, &call_id));
  ASSERT_TRUE(packet_read(packet, &answer));
  EXPECT_EQ(answer.pos, tile());
  EXPECT_EQ(answer.id, id());
  ASSERT_EQ(answer.bid_orders.count, 1);
  EXPECT_EQ(answer.bid_orders[0].order.price, 10);
  EXPECT_EQ(answer.bid_orders[0].order.volume, 5);
  EXPECT_EQ(size_t(fake_->received_of_type(RELAYED)), relayed_all_before + 1) << "nothing went to another route";

  ASSERT_TRUE(fake_->send(interest_call(valid_call(++request_id, Interest::SUBSCRIBE))));
  ASSERT_TRUE(pump([&] { return server_exchange_subscribers(id()) != nullptr; }));
  EXPECT_EQ(*server_exchange_subscribers(id()), std::vector<u64>{REMOTE});
  EXPECT_EQ(log.count_containing("Rejected exchange read interest="), rows.size());
  EXPECT_TRUE(sent.empty()) << "nothing reached a's own clients";
}

// The asker's side. An exchange of a's own unit is served at once with no node traffic; one of
// b's unit becomes one EXCHANGE_READ_INTEREST per interest, each with a fresh request id, b's unit
// and epoch, a's topology revision and lease, and the subscription changes are mirrored here. A
// logout sends UNSUBSCRIBE for the remote subscription and drops both records; wherever the store
// names no usable owner, or a's own unit does not run the chunk at the read epoch, nothing goes.
TEST_F(Exchange_Read_Interest, InterestIsServedHereOrSentOnceToTheOwnerWithSubscriptionsMirrored) {
  connect_b();
  ASSERT_TRUE(server_route_exchange_read_interest(ME, tile(), id(), Interest::BID_ORDERS));
  ASSERT_EQ(sent_to(me_).size(), 1u);
  EXPECT_TRUE(is_call(sent_to(me_)[0], RPC_SERVER_ID::BID_ORDERS_SNAPSHOT));
  ASSERT_TRUE(server_route_exchange_read_interest(ME, tile(), id(), Interest::SUBSCRIBE));
  EXPECT_EQ(*server_exchange_subscribers(id()), std::vector<u64>{ME});
  sent.clear();

  const Interest sequence[] = {Interest::ASK_ORDERS, Interest::SUBSCRIBE, Interest::UNSUBSCRIBE, Interest::SUBSCRIBE};
  for (Interest interest : sequence) {
    SCOPED_TRACE(u32(interest));
    const size_t before = calls_seen(*fake_).size();
    ASSERT_TRUE(server_route_exchange_read_interest(ME, B_TILE, B_EXCHANGE, interest));
    ASSERT_TRUE(pump([&] { return calls_seen(*fake_).size() == before + 1; }));
    const std::vector<u64>* mirrored = server_exchange_subscribers(B_EXCHANGE);
    if (interest == Interest::UNSUBSCRIBE) {
      EXPECT_EQ(mirrored, nullptr);
    }
    if (interest == Interest::SUBSCRIBE) {
      ASSERT_NE(mirrored, nullptr);
      EXPECT_EQ(*mirrored, std::vector<u64>{ME});
      EXPECT_EQ(server_exchange_subscription_state(B_EXCHANGE, false)->pos, B_TILE);
    }
  }
  // The local interests came first and the transport keeps order: they sent nothing to b.
  EXPECT_EQ(node_calls_received(), std::size(sequence));
  const std::vector<Call> calls = calls_seen(*fake_);
  for (size_t i = 0; i < calls.size(); i++) {
    const Call& c = calls[i];
    EXPECT_NE(c.request_id, 0u);
    for (size_t j = 0; j < i; j++) EXPECT_NE(c.request_id, calls[j].request_id);
    EXPECT_EQ(c.unit, B_UNIT);
    EXPECT_EQ(c.epoch, 1u);
    EXPECT_EQ(c.revision, TOPOLOGY);
    EXPECT_EQ(c.lease, A_LEASE);
    EXPECT_EQ(c.player, ME);
    EXPECT_EQ(c.pos, B_TILE);
    EXPECT_EQ(c.id, B_EXCHANGE);
    EXPECT_EQ(c.interest, u8(sequence[i]));
  }

  // The logout: UNSUBSCRIBE to b for b's exchange, a's own served here, both records gone.
  session_player_hooks.remove_exchange_subscriptions(ME);
  ASSERT_TRUE(pump([&] { return calls_seen(*fake_).size() == std::size(sequence) + 1; }));
  EXPECT_EQ(calls_seen(*fake_).back().interest, u8(Interest::UNSUBSCRIBE));
  EXPECT_EQ(calls_seen(*fake_).back().id, B_EXCHANGE);
  EXPECT_EQ(server_exchange_subscribers(B_EXCHANGE), nullptr);
  EXPECT_EQ(server_exchange_subscribers(id()), nullptr);

  struct Row {
    const char* name;
    u64 player;
    vec2l pos;
    u64 exchange;
    Interest interest;
    std::function<void(bool)> around;
  };
  const Row rows[] = {
      {"player 0", 0, B_TILE, B_EXCHANGE, Interest::SUBSCRIBE, nullptr},
      {"exchange 0", ME, B_TILE, 0, Interest::SUBSCRIBE, nullptr},
      {"interest past UNSUBSCRIBE", ME, B_TILE, B_EXCHANGE, Interest(7), nullptr},
      {"no unit covers the chunk", ME, {1000, 5}, B_EXCHANGE, Interest::SUBSCRIBE, nullptr},
      {"the owner's record is not database-live", ME, B_TILE, B_EXCHANGE, Interest::SUBSCRIBE,
       [this](bool before) { b_->database_live = !before; }},
      {"the owner's lease lapsed", ME, B_TILE, B_EXCHANGE, Interest::SUBSCRIBE,
       [this](bool before) {
         store_.sql(std::string("UPDATE game_nodes SET lease_expires_at = clock_timestamp() ") +
                    (before ? "- interval '1 hour'" : "+ interval '1 hour'") + " WHERE node_id = 'b'");
       }},
      {"a's unit at another epoch than the store's", ME, tile(), id(), Interest::SUBSCRIBE,
       [this](bool before) { unit->authority_epoch = before ? 2 : 1; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.around) row.around(true);
    EXPECT_FALSE(server_route_exchange_read_interest(row.player, row.pos, row.exchange, row.interest));
    if (row.around) row.around(false);
  }
  EXPECT_EQ(server_exchange_subscribers(B_EXCHANGE), nullptr);
  EXPECT_EQ(server_exchange_subscribers(id()), nullptr);
  ASSERT_TRUE(server_route_exchange_read_interest(ME, B_TILE, B_EXCHANGE, Interest::TRANSACTIONS));
  ASSERT_TRUE(pump([&] { return node_calls_received() == std::size(sequence) + 2; }));
  EXPECT_EQ(calls_seen(*fake_).back().interest, u8(Interest::TRANSACTIONS)) << "the refused rows sent nothing";
  EXPECT_TRUE(sent.empty());
}

}  // namespace exchange_read_interest_test
