// Commands routed between nodes, on node "a" in this process against a fake node "b" over
// 127.0.0.1 and a real store: what leaves a for b's units and the control node, what a queues
// itself, which forwarded commands a refuses (each answered with the invalid result), the results
// that come back, and area commands cut into one piece per unit or refused whole.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/socket/socket.h"
#include "engine/timing.h"
#include "game/domain/game_commands.h"
#include "game/domain/players.h"
#include "game/simulation/authoritative_host.h"
#include "game/simulation/simulation_ports.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/simulation_unit_lifecycle.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/world/simulation_units.h"
#include "game/world/chunk.h"
#include "generated/records.h"
#include "generated/rpc_node_send.h"
#include "networking/packet/packet.h"
#include "support/database_fixture.h"
#include "support/log_capture.h"
#include "support/node_peer_fixture.h"
#include "targets/server/adapters/cross_node/area_command_routing.h"
#include "targets/server/adapters/cross_node/command_routing.h"
#include "targets/server/adapters/cross_node/routed_command_batch.h"
#include "targets/server/adapters/cluster/node_calls.h"
#include "targets/server/adapters/cluster/node_discovery.h"
#include "targets/server/adapters/cluster/node_under_test.h"
#include "targets/server/adapters/cluster/server_nodes.h"
#include "targets/server/adapters/cluster/simulation_unit_authority.h"
#include "targets/server/adapters/replication/replication_audience.h"
#include "targets/server/adapters/sessions/session_dispatch.h"
#include "targets/server/cluster_secret.h"
#include "targets/server/database/migrations/database_migrations.h"
#include "targets/server/database/postgres_backend/database_persistent_ids.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/database/postgres_backend/database_statements.h"
#include "targets/server/fault_injection.h"
#include "targets/server/game_node_lease.h"
#include "targets/server/runtime_state.h"

namespace command_routing_test {

// These numbers are written out here instead of taken from the code under test, so the expected
// messages stay independent of it. The first byte of a node message is its type. A NODE_RPC
// message goes on with a two-byte call id, low byte first, and its arguments start at byte 3,
// which is why the byte offsets read further down begin there.
constexpr u8 HELLO = 1;
constexpr u8 MEMBERSHIP = 2;
constexpr u8 NODE_RPC = 4;
constexpr u16 AREA_CALL = 1;
constexpr u16 COMMAND_RESULT_CALL = 5;
constexpr u16 CONTROL_CALL = 6;
constexpr u16 GAME_CALL = 9;
constexpr u16 TICK_COMPLETE_CALL = 11;
// Must equal the lease_token 77 that SetUp stores in b's game_nodes row. A command b sends with
// this token passes the source check, while B_TOKEN + 1 stands for a lease the store does not
// confirm.
constexpr u64 B_TOKEN = 77;
constexpr u64 ACTOR = 5;
// a owns unit 10 (tiles -32..31 on both axes); b owns unit 20 (tiles 32..95 across, -32..31
// down) and unit 30 below unit 10, which is not ready.
constexpr u64 A_UNIT = 10, A_EPOCH = 1;
// The epoch differs from a's own 1 on purpose: a command sent to b with the wrong unit's epoch
// would then not match the expected bytes.
constexpr u64 B_UNIT = 20, B_EPOCH = 3;

// Builds call arguments by appending each value's memory as it stands, with no padding and no
// length fields. Each appender returns the same object, so the order of a chain is the order on
// the wire, and a call written in another order gives a different message.
struct Bytes {
  Node_Peer_Bytes out;
  Bytes& u64_(u64 v) { return raw(&v, 8); }
  Bytes& s64_(s64 v) { return raw(&v, 8); }
  Bytes& u8_(u8 v) { return raw(&v, 1); }
  Bytes& tile(vec2l v) { return s64_(v.x).s64_(v.y); }
  Bytes& zeros(size_t n) {
    out.insert(out.end(), n, 0);
    return *this;
  }
  Bytes& raw(const void* p, size_t n) {
    out.insert(out.end(), static_cast<const u8*>(p), static_cast<const u8*>(p) + n);
    return *this;
  }
  // Runs the command through the packet writer and keeps only the bytes before the write head. A
  // command's length here is therefore whatever packet_write made of it, not the size of the
  // struct or of the packet's buffer.
  Bytes& command(const GameCommand& c) {
    Packet packet;
    packet_write(packet, c);
    return raw(packet.buffer, size_t(packet.writehead));
  }
};

// The whole NODE_RPC message of the invalid result, laid out field by field.
Node_Peer_Bytes invalid_result(u64 request, GameCommandType type, u64 actor, vec2l exchange_pos = {}, u64 exchange = 0) {
  // Offsets in the finished message: request at 3, ok at 11, type at 12, actor at 13, exchange
  // tile at 37, exchange id at 53, four single bytes from 61, the 25 timetable bytes from 65, the
  // timetable revision at 90 and the error at 98, so 99 bytes in all. A change to the result's
  // fields has to be carried over here, in the result lambda of ResultsTravelBetweenNodes and in
  // the offsets read there.
  Bytes b;
  b.u8_(NODE_RPC).raw(&COMMAND_RESULT_CALL, 2).u64_(request).u8_(0).u8_(u8(type)).u64_(actor).u64_(0).s64_(0);
  b.tile(exchange_pos).u64_(exchange).u8_(1).u8_(2).u8_(4).u8_(5).zeros(25).u64_(0).u8_(1);
  return b.out;
}

// Copies the bytes out, since a field may start at any offset and need not be aligned. There is no
// bounds check: the caller must know that the message holds at least at + 8 bytes.
u64 read_u64(const Node_Peer_Bytes& m, size_t at) {
  u64 v = 0;
  std::memcpy(&v, m.data() + at, 8);
  return v;
}

// Filters everything the fake peer has received since it connected, in arrival order. Nothing is
// ever removed from that list, so the tests take a count beforehand and compare against it instead
// of expecting an absolute number.
std::vector<Node_Peer_Bytes> calls_of(const Node_Peer_Fixture& fake, u16 call) {
  std::vector<Node_Peer_Bytes> out;
  for (const Node_Peer_Bytes& m : fake.received())
    if (m.size() >= 3 && m[0] == NODE_RPC && (m[1] | m[2] << 8) == call) out.push_back(m);
  return out;
}

// An AREA_COMMAND as its fields.
struct Area_Sent {
  u64 request, unit, epoch, revision, token, actor;
  GameCommandType type;
  vec2l start, end;
};
// The fixed fields come first, eight bytes each from offset 3, then the one-byte type at 51 and
// the four corner coordinates at 52, 60, 68 and 76. The message must therefore be at least 84
// bytes long.
Area_Sent area_of(const Node_Peer_Bytes& m) {
  Area_Sent a{};
  a.request = read_u64(m, 3);
  a.unit = read_u64(m, 11);
  a.epoch = read_u64(m, 19);
  a.revision = read_u64(m, 27);
  a.token = read_u64(m, 35);
  a.actor = read_u64(m, 43);
  a.type = GameCommandType(m[51]);
  a.start = {s64(read_u64(m, 52)), s64(read_u64(m, 60))};
  a.end = {s64(read_u64(m, 68)), s64(read_u64(m, 76))};
  return a;
}

// Handed to the fake peer as its step, so that waiting on b also moves a's node traffic along.
// Both ends live in this process, and without this step a would not read or answer while a test
// waits.
void routing_node_step() { server_nodes_update_traffic(seconds_since_init()); }

// Reaches the live queue of the global host, not a copy. reset_authoritative_host empties it, so a
// reference to an entry must not be held over a reset.
const Array<AuthenticatedGameCommand>& queue() { return game_simulation.authoritative_host.pending_commands; }

// Each test gets a running node a with its own database, one runtime unit and a connected fake b.
// The state it sets up is mostly process-wide globals, so whatever SetUp changes, TearDown has to
// put back for the next test.
class Command_Routing : public Database_Test {
 protected:
  void SetUp() override {
    Database_Test::SetUp();
    // Fatal failures and skips in the base SetUp only return from that function, so they have to
    // be checked here before anything relies on the database.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(socket_initialize());
    ASSERT_TRUE(node_under_test_start("a", &port_));
    // The procedure table is global. It is saved before the real handlers are installed, so that
    // TearDown can hand the earlier table back.
    saved_procedures_ = rpc_node_procedures;
    install_node_call_procedures();
    install_game_command_services();
    ASSERT_TRUE(db_connect(server_database, database_url()).ok);
    ASSERT_TRUE(run_migrations(server_database).ok);
    set_server_node_id("a");
    // Clears the host, units and chunks before the persistent id allocator is set up and the unit
    // is registered, so nothing from an earlier test stays in the queue or the lookup.
    reset_world();
    ASSERT_TRUE(db_initialize_persistent_id_allocator(server_database, "a",
                                                      game_simulation.runtime.persistent_id_allocator)
                    .ok);
    ASSERT_TRUE(server_begin_game_node_lease());
    // An UPDATE changes only a row that is already there, so this has to come after the lease has
    // been started. Without it a would not count as ready in the store, on which the checks of a's
    // own commands rest.
    sql("UPDATE game_nodes SET simulation_ready = true WHERE node_id = 'a'");
    // The fake b never renews a lease, so its row gets one that lasts an hour, far longer than a
    // test. The token is B_TOKEN.
    sql("INSERT INTO game_nodes (node_id, lease_token, simulation_ready, lease_expires_at) VALUES ('b', 77, true, "
        "clock_timestamp() + interval '1 hour')");
    // Minimum corner and size are in chunks of 32 tiles. Unit 20 starts at chunk 1 and is 2 wide,
    // so it covers tiles 1 * 32 = 32 to 3 * 32 - 1 = 95 across. Unit 30 has the same span
    // downwards, but ready is false, so a rectangle that reaches into it is not covered.
    sql("INSERT INTO simulation_units(id, min_x, min_y, size, owner_node_id, authority_epoch, ready) VALUES "
        "(10, -1, -1, 2, 'a', 1, true), (20, 1, -1, 2, 'b', 3, true), (30, -1, 1, 2, 'b', 1, false)");
    // Only a's unit exists in the process. Units 20 and 30 are known from the store alone, so a
    // has to read b's ownership and epoch there. The values must agree with the row of unit 10
    // above.
    ASSERT_NE(server_ensure_runtime_simulation_unit(SimulationUnitPlacement{A_UNIT, "a", A_EPOCH, true, -1, -1, 2, 0}),
              nullptr);
    self_database_live = true;
    server_persistence_ready = true;
    // The revision this node runs is set to the one in the store. Forwarded commands must carry
    // it, and area commands need the two to agree, which the last part of the area test breaks by
    // adding 1.
    revision_ = std::stoull(sql("SELECT topology_revision FROM world_topology"));
    simulation_topology_revision = revision_;
    ensure_authoritative_host();
    // The store reads run behind the pipelined writer's barrier, as in a running node.
    ASSERT_TRUE(db_async_start(server_database));

    b_ = std::make_unique<Node_Peer_Fixture>(routing_node_step);
    ASSERT_TRUE(b_->connect(port_, server_cluster_secret()));
    // The handshake has a fixed order: a's HELLO arrives first, b answers with its own, and a's
    // MEMBERSHIP shows that a has accepted it. Only after that can b be looked up by its id.
    ASSERT_TRUE(b_->pump_until([&] { return b_->received_of_type(HELLO) == 1; }));
    ASSERT_TRUE(b_->send(node_peer_hello(NODE_PEER_VERSION, "b", "127.0.0.1", u16(port_ + 11), 2)));
    ASSERT_TRUE(b_->pump_until([&] { return b_->received_of_type(MEMBERSHIP) == 1; }));
    ServerNode* b = server_node_find_by_id("b");
    ASSERT_NE(b, nullptr);
    // Set by hand, as the fake b reports no database state of its own. The check below makes sure
    // that b can be routed to, so a refusal in a test comes from the command and not from an
    // unusable peer.
    b->database_live = true;
    ASSERT_TRUE(server_node_usable(b));
  }
  void TearDown() override {
    // The peer goes first, while node a and its sockets are still up, since closing the connection
    // needs the socket layer that is shut down a few lines on. The world is reset only after the
    // node has stopped, and the database is disconnected after that.
    b_.reset();
    rpc_node_procedures = saved_procedures_;
    simulation_command_port = default_simulation_command_port();
    node_under_test_stop();
    socket_shutdown();
    reset_world();
    deinit_authoritative_players();
    reset_server_simulation_unit_authority_state();
    self_database_live = false;
    server_persistence_ready = false;
    server_game_node_lease_token = 0;
    simulation_topology_revision = 0;
    db_disconnect(server_database);
    server_faults_shutdown();
    // Only the area test sets this variable, but clearing it here also covers a run that ends
    // early on a failed check. Removing a variable that is not set does nothing.
    unsetenv("QUORLS_FAULT_FILE");
    Database_Test::TearDown();
  }
  static void reset_world() {
    reset_authoritative_host();
    reset_tilemap_simulation_unit_storage();
    reset_tilemap_chunk_storage();
  }
  // b's messages that a received so far, and a's answers to b, both settled.
  bool pump(const std::function<bool()>& done) { return b_->pump_until(done); }
  // Sends b's call and waits until a has run it (a tick mark behind it comes through), then until
  // everything a sent before has reached b.
  void from_b(u16 call, const Node_Peer_Bytes& arguments) {
    // The call and the tick mark behind it use one ordered connection, so once a has recorded the
    // mark it has also run the call. The mark works because the counter only grows: the first
    // from_b of a test uses 1 for b's mark and, through sync, 2 for a's.
    ASSERT_TRUE(b_->send(node_peer_call(call, arguments)));
    ServerNode* b = server_node_find_by_id("b");
    const u64 mark = ++tick_mark_;
    ASSERT_TRUE(b_->send(node_peer_call(TICK_COMPLETE_CALL, Bytes{}.u64_(mark).u64_(0).out)));
    ASSERT_TRUE(pump([&] { return b->completed_simulation_tick >= mark; }));
    sync();
  }
  // A's messages to b arrive in order: once a tick mark sent now is in, so is everything before it.
  void sync() {
    // This is what lets a test prove that something was not sent: after it returns, a message
    // count that has not moved is final and not merely early. The mark is compared for equality,
    // as marks from earlier syncs are still in the received list.
    const u64 mark = ++tick_mark_;
    ASSERT_TRUE(send_node_rpc_simulation_tick_complete(server_node_find_by_id("b"), mark, 0));
    ASSERT_TRUE(pump([&] {
      for (const Node_Peer_Bytes& m : calls_of(*b_, TICK_COMPLETE_CALL))
        if (read_u64(m, 3) == mark) return true;
      return false;
    }));
  }
  // Gives the arguments alone, without message type and call id, which node_peer_call puts in
  // front. The request id is thus at offset 0 here and at offset 3 in a whole message. The actor
  // is always ACTOR.
  Node_Peer_Bytes game_call(u64 request, u64 unit, u64 epoch, u64 revision, u64 token, const GameCommand& c) {
    return Bytes{}.u64_(request).u64_(unit).u64_(epoch).u64_(revision).u64_(token).u64_(ACTOR).command(c).out;
  }
  // The corners are written just as given, so a test can send them in any order and see what a
  // makes of them. The lease token is always B_TOKEN, which leaves unit, epoch, revision and shape
  // as the things to vary.
  Node_Peer_Bytes area_call(u64 request, u64 unit, u64 epoch, u64 revision, GameCommandType type, vec2l s, vec2l e) {
    return Bytes{}.u64_(request).u64_(unit).u64_(epoch).u64_(revision).u64_(B_TOKEN).u64_(ACTOR).u8_(u8(type))
        .tile(s)
        .tile(e)
        .out;
  }

  u16 port_ = 0;
  u64 revision_ = 0;
  // Shared by from_b and sync, and raised before each use, so no two marks in a test are the same
  // whichever direction they travel.
  u64 tick_mark_ = 0;
  Rpc_Node_Procedures saved_procedures_;
  // Held by pointer because it can only be connected once the node listens, and has to be gone
  // before the node is stopped.
  std::unique_ptr<Node_Peer_Fixture> b_;
};

// What a player's command on a becomes: queued here for a's unit (a hunt found by its cow's stored
// unit too), sent to b for b's unit with b's unit and epoch and a's revision and token, or refused
// with nothing sent. Control commands go to whichever node the store names the control node.
TEST_F(Command_Routing, CommandsGoToTheOwnerOfTheirTarget) {
  sql("INSERT INTO entity_types(id, name) VALUES (1, 'Cow')");
  // All three cows stand at 0, 0, which lies in a's unit, and differ only in the stored unit. Cow
  // 600 going to b therefore shows that a hunt is routed by simulation_unit_id and not by
  // position, and cow 602 with NULL has no owner to go to.
  sql("INSERT INTO entities(id, entity_type, x, y, health, deleted, simulation_unit_id) VALUES "
      "(600, 1, 0, 0, 10, false, 20), (601, 1, 0, 0, 10, false, 10), (602, 1, 0, 0, 10, false, NULL)");
  enum Where { HERE, TO_B, REFUSED };
  struct Row {
    const char* name;
    GameCommand command;
    Where where;
  };
  // Tile 9, 10 is inside unit 10 and tile 70, 5 inside unit 20. A trade run has two targets: cart
  // 600 belongs to unit 20, so an exchange at 70, 5 agrees with it, while one at 5, 5 lies in unit
  // 10 and no single owner could run the command.
  const Row rows[] = {
      {"a block in a's unit", make_place_block_command({9, 10}, BLOCK_TYPE::BED, WORKSHOP_TYPE::NONE), HERE},
      {"a block in b's unit", make_place_block_command({70, 5}, BLOCK_TYPE::BED, WORKSHOP_TYPE::NONE), TO_B},
      {"a block where no unit is", make_place_block_command({900, 900}, BLOCK_TYPE::BED, WORKSHOP_TYPE::NONE), REFUSED},
      {"a hunt of a cow in b's unit", make_hunt_target_command(600), TO_B},
      {"a hunt of a cow in a's unit", make_hunt_target_command(601), HERE},
      {"a hunt of a cow in no unit", make_hunt_target_command(602), REFUSED},
      {"a hunt of no cow", make_hunt_target_command(603), REFUSED},
      {"a trade run with its cart and exchange in b's unit", make_send_trade_run_command(600, {70, 5}, 9, &type_info_Berry),
       TO_B},
      {"a trade run with its cart in b's unit and its exchange in a's",
       make_send_trade_run_command(600, {5, 5}, 9, &type_info_Berry), REFUSED},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // An empty queue for each row lets the count below be exactly 0 or 1. The list of b's messages
    // cannot be emptied, hence the count taken before the command.
    reset_authoritative_host();
    ensure_authoritative_host();
    const size_t sent_before = calls_of(*b_, GAME_CALL).size();
    // The return value says only that the command was taken, so it is true both for one queued
    // here and for one sent to b. The queue and b's messages tell the two apart.
    EXPECT_EQ(enqueue_authoritative_game_command(ACTOR, row.command, 0, 0, 0, 0, {}, 0), row.where != REFUSED);
    ASSERT_EQ(queue().count, row.where == HERE ? 1 : 0);
    if (row.where == HERE) {
      EXPECT_EQ(queue()[0].target_unit_id, A_UNIT);
      EXPECT_EQ(queue()[0].authority_epoch, A_EPOCH);
      EXPECT_EQ(queue()[0].source_node_id.view(), "a");
      EXPECT_EQ(queue()[0].source_lease_token, server_game_node_lease_token);
      EXPECT_TRUE(server_command_source_ready("a", server_game_node_lease_token))
          << "the drain's source check passes for this node's own commands";
    }
    if (row.where != TO_B) {
      // Anything sent would have arrived before b's own round trip comes back.
      sync();
      EXPECT_EQ(calls_of(*b_, GAME_CALL).size(), sent_before);
      continue;
    }
    ASSERT_TRUE(pump([&] { return calls_of(*b_, GAME_CALL).size() == sent_before + 1; }));
    const Node_Peer_Bytes m = calls_of(*b_, GAME_CALL).back();
    // The request id is chosen by a and cannot be known beforehand. It is read from the message
    // and put into the expected one, so the comparison still covers every other byte, the
    // serialised command included.
    const u64 request = read_u64(m, 3);
    EXPECT_NE(request, 0u);
    Node_Peer_Bytes expected = node_peer_call(
        GAME_CALL, game_call(request, B_UNIT, B_EPOCH, revision_, server_game_node_lease_token, row.command));
    EXPECT_EQ(m, expected);
  }

  // The control node is the first live node: a, until b's row is put first.
  reset_authoritative_host();
  ensure_authoritative_host();
  // Cleared so that the true checked below must come from this command. a's row sorts first at
  // this point, so the loan ends up in a's own queue.
  server_control_node_cached = false;
  const GameCommand loan = make_apply_for_loan_command(500, 30, 25);
  ASSERT_TRUE(enqueue_authoritative_game_command(ACTOR, loan, 0, 0, 0, 0, {}, 0));
  EXPECT_EQ(queue().count, 1) << "queued on the control node itself";
  EXPECT_TRUE(server_control_node_cached);
  // Raising a's id_prefix to 4000 puts b's row first. The cached flag is still true from the first
  // loan, yet the second one follows the store: it goes to b, and the flag ends up false. The
  // queue is not reset in between, so the 1 counted next is still the first loan.
  sql("UPDATE game_nodes SET id_prefix = 4000 WHERE node_id = 'a'");
  ASSERT_TRUE(enqueue_authoritative_game_command(ACTOR, loan, 0, 0, 0, 0, {}, 0));
  EXPECT_EQ(queue().count, 1) << "sent, not queued";
  EXPECT_FALSE(server_control_node_cached);
  ASSERT_TRUE(pump([&] { return calls_of(*b_, CONTROL_CALL).size() == 1; }));
  const Node_Peer_Bytes m = calls_of(*b_, CONTROL_CALL)[0];
  // The layout has a fixed length whatever the command type: the loan's three numbers end at byte
  // 44, the 4725 - 44 = 4681 bytes of other commands' fields follow, and the eight-byte lease
  // token closes it at 4733.
  ASSERT_EQ(m.size(), 4733u);
  EXPECT_NE(read_u64(m, 3), 0u);
  EXPECT_EQ(read_u64(m, 11), ACTOR);
  EXPECT_EQ(m[19], u8(GameCommandType::APPLY_FOR_LOAN));
  EXPECT_EQ(read_u64(m, 20), 500u);
  EXPECT_EQ(read_u64(m, 28), 30u);
  EXPECT_EQ(read_u64(m, 36), 25u);
  EXPECT_EQ(std::vector<u8>(m.begin() + 44, m.begin() + 4725), std::vector<u8>(4725 - 44, 0))
      << "every field a loan application does not use is zero";
  EXPECT_EQ(read_u64(m, 4725), server_game_node_lease_token);
}

// Every call b sends to a that a must not run is dropped with its warning and answered with one
// invalid result (carrying an exchange command's exchange); the good ones are queued with b as
// their source.
TEST_F(Command_Routing, ForwardedCommandsAreCheckedBeforeTheyAreQueued) {
  // The tile is inside unit 10, so the block is acceptable as it stands, and the first row proves
  // it. That gives the refused rows their meaning, as they start from a command that a would
  // otherwise take.
  const GameCommand block = make_place_block_command({9, 10}, BLOCK_TYPE::BED, WORKSHOP_TYPE::NONE);
  const GameCommand deposit = make_exchange_deposit_command({20, 5}, 44, &type_info_Berry, 2);
  const std::string game_drop = "Dropped invalid node game command type=";
  const std::string area_drop = "Dropped invalid node area command type=";
  const std::string control_drop = "Dropped invalid control command type=";
  const PlayerContractTerm no_terms[16]{};
  // Mirrors the layout a itself sends, which the previous test checks byte by byte, with b's token
  // at the end. The loan numbers 500, 30 and 25 go in whatever the type is, so a refusal of a
  // wrong type does not come from empty fields.
  auto control = [&](u64 request, GameCommandType type) {
    return Bytes{}.u64_(request).u64_(ACTOR).u8_(u8(type)).s64_(500).s64_(30).s64_(25).zeros(5 * 8)
        .raw(no_terms, sizeof(no_terms))
        .u64_(0)
        .zeros(25)
        .u64_(B_TOKEN)
        .out;
  };
  struct Row {
    const char* name;
    u16 call;
    Node_Peer_Bytes arguments;
    // This field steers the whole row: empty means that the command must be queued and no result
    // sent, anything else is the start of the one warning that must be logged.
    std::string warning;  // empty: accepted
    GameCommandType type;
    // Filled in only for the deposit. A refused exchange command names its exchange in the invalid
    // result, while the other rows expect the tile and the id to be zero.
    vec2l exchange_pos = {};
    u64 exchange = 0;
  };
  const GameCommandType place = GameCommandType::PLACE_BLOCK;
  const GameCommandType reap = GameCommandType::REAP_WHEAT_AREA;
  // The refusals cover identity (request id, lease, epoch, revision, unit), then place, then a
  // type sent through the wrong call. The stockpile from 30, 3 to 33, 3 crosses the chunk border
  // between tiles 31 and 32, and the reap to 70, 9 leaves unit 10, which ends at tile 31.
  const Row rows[] = {
      {"a block in a's unit", GAME_CALL, game_call(31, A_UNIT, A_EPOCH, revision_, B_TOKEN, block), "", place},
      {"another epoch", GAME_CALL, game_call(32, A_UNIT, A_EPOCH + 1, revision_, B_TOKEN, block), game_drop, place},
      {"another revision", GAME_CALL, game_call(33, A_UNIT, A_EPOCH, revision_ + 1, B_TOKEN, block), game_drop, place},
      {"request id 0", GAME_CALL, game_call(0, A_UNIT, A_EPOCH, revision_, B_TOKEN, block), game_drop, place},
      {"a lease the store does not confirm", GAME_CALL, game_call(34, A_UNIT, A_EPOCH, revision_, B_TOKEN + 1, block),
       game_drop, place},
      {"a unit a does not hold", GAME_CALL, game_call(35, B_UNIT, B_EPOCH, revision_, B_TOKEN, block), game_drop, place},
      {"a tile outside the unit", GAME_CALL,
       game_call(36, A_UNIT, A_EPOCH, revision_, B_TOKEN,
                 make_place_block_command({70, 5}, BLOCK_TYPE::BED, WORKSHOP_TYPE::NONE)),
       game_drop, place},
      {"an area type", GAME_CALL,
       game_call(37, A_UNIT, A_EPOCH, revision_, B_TOKEN, make_reap_wheat_area_command({1, 1}, {2, 2})), game_drop, reap},
      {"a control type", GAME_CALL,
       game_call(38, A_UNIT, A_EPOCH, revision_, B_TOKEN, make_apply_for_loan_command(1, 1, 1)), game_drop,
       GameCommandType::APPLY_FOR_LOAN},
      {"a deposit at another epoch", GAME_CALL, game_call(39, A_UNIT, A_EPOCH + 1, revision_, B_TOKEN, deposit),
       game_drop, GameCommandType::EXCHANGE_DEPOSIT, {20, 5}, 44},
      {"a reap inside a's unit", AREA_CALL, area_call(41, A_UNIT, A_EPOCH, revision_, reap, {30, 9}, {5, 6}), "", reap},
      {"a reap leaving the unit", AREA_CALL, area_call(42, A_UNIT, A_EPOCH, revision_, reap, {5, 6}, {70, 9}),
       area_drop, reap},
      {"a reap at a stale epoch", AREA_CALL, area_call(43, A_UNIT, A_EPOCH + 1, revision_, reap, {5, 6}, {30, 9}),
       area_drop, reap},
      {"a stockpile over two chunks", AREA_CALL,
       area_call(44, A_UNIT, A_EPOCH, revision_, GameCommandType::CREATE_STOCKPILE, {30, 3}, {33, 3}), area_drop,
       GameCommandType::CREATE_STOCKPILE},
      {"a loan application on the control node", CONTROL_CALL, control(51, GameCommandType::APPLY_FOR_LOAN), "",
       GameCommandType::APPLY_FOR_LOAN},
      {"a control request id 0", CONTROL_CALL, control(0, GameCommandType::APPLY_FOR_LOAN), control_drop,
       GameCommandType::APPLY_FOR_LOAN},
      {"a game command sent as a control command", CONTROL_CALL, control(52, place), control_drop, place},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset_authoritative_host();
    ensure_authoritative_host();
    // Reset for each row, so that the flag found true after the accepted loan was set by that
    // loan's own look at the store.
    server_control_node_cached = false;
    const size_t results_before = calls_of(*b_, COMMAND_RESULT_CALL).size();
    // A new capture for each row keeps the counts of exactly one line from picking up the warnings
    // of earlier rows.
    Captured_Log log;
    from_b(row.call, row.arguments);
    if (row.warning.empty()) {
      ASSERT_EQ(queue().count, 1);
      EXPECT_EQ(queue()[0].source_node_id.view(), "b");
      EXPECT_EQ(queue()[0].source_lease_token, B_TOKEN);
      EXPECT_EQ(queue()[0].actor_id, ACTOR);
      EXPECT_EQ(queue()[0].command.type, row.type);
      // from_b has already synced, so a result sent on acceptance would have arrived. At this
      // stage the command is only queued, not yet run, and b has nothing to be told.
      EXPECT_EQ(calls_of(*b_, COMMAND_RESULT_CALL).size(), results_before);
      if (row.call == AREA_CALL) {
        EXPECT_EQ(log.count_containing("Accepted node area command type=REAP_WHEAT_AREA actor=5 unit=10 from=b."), 1u);
        const Game_Command_Area area = game_command_area(queue()[0].command);
        EXPECT_EQ(area.start, (vec2l{5, 6})) << "the corners arrive normalised";
        EXPECT_EQ(area.end, (vec2l{30, 9}));
      }
      if (row.call == CONTROL_CALL) {
        EXPECT_TRUE(server_control_node_cached);
        EXPECT_EQ(queue()[0].command.apply_for_loan.amount, 500);
        EXPECT_EQ(queue()[0].command.apply_for_loan.horizon_days, 30);
        EXPECT_EQ(queue()[0].command.apply_for_loan.installment, 25);
      }
      continue;
    }
    EXPECT_EQ(queue().count, 0);
    EXPECT_EQ(log.count_containing(row.warning), 1u);
    EXPECT_EQ(log.count_containing("from=b."), 1u);
    ASSERT_TRUE(pump([&] { return calls_of(*b_, COMMAND_RESULT_CALL).size() == results_before + 1; }));
    // The sender's request id is echoed even when it is the reason for the refusal: the rows with
    // id 0 expect a result with id 0. It is read at offset 0 because these are the bare arguments.
    const u64 request = read_u64(row.arguments, 0);
    EXPECT_EQ(calls_of(*b_, COMMAND_RESULT_CALL).back(),
              invalid_result(request, row.type, ACTOR, row.exchange_pos, row.exchange));
  }

  // Before the store writer runs, nothing is taken.
  server_persistence_ready = false;
  // The block is the one accepted in the first row, with the same unit, epoch, revision and token.
  // The persistence flag is the only condition that has changed, so it alone explains the drop.
  Captured_Log log;
  from_b(GAME_CALL, game_call(61, A_UNIT, A_EPOCH, revision_, B_TOKEN, block));
  EXPECT_EQ(queue().count, 0);
  EXPECT_EQ(log.count_containing("Dropped invalid node game command type=PLACE_BLOCK actor=5 from=b."), 1u);
  server_persistence_ready = true;

  // A node that is no longer the control node refuses what was sent to it as such.
  sql("UPDATE game_nodes SET id_prefix = 4000 WHERE node_id = 'a'");
  // Same content as the accepted loan apart from the request id. Only the order of the nodes in
  // the store has changed since, so a has to look at the store again when such a command arrives.
  from_b(CONTROL_CALL, control(62, GameCommandType::APPLY_FOR_LOAN));
  EXPECT_EQ(queue().count, 0);
  EXPECT_EQ(log.count_containing("Dropped invalid control command type=APPLY_FOR_LOAN request=62 from=b."), 1u);
  ASSERT_TRUE(pump([&] {
    return !calls_of(*b_, COMMAND_RESULT_CALL).empty() &&
           calls_of(*b_, COMMAND_RESULT_CALL).back() == invalid_result(62, GameCommandType::APPLY_FOR_LOAN, ACTOR);
  }));
}

// Results from b: a failure is logged for the player's node, a timetable result updates a's copy
// unless its revision is older; and what a publishes after running a command.
TEST_F(Command_Routing, ResultsTravelBetweenNodes) {
  // The player starts at revision 5 so that the results below can bring one older revision, 4, and
  // one newer, 7. The timetable is copied first, since the older result has to leave those bytes
  // unchanged.
  Player* player = authoritative_players.set(ACTOR, make_default_player(ACTOR));
  player->timetable_revision = 5;
  const PlayerTimetable before = player->timetable;
  PlayerTimetable newer{};
  newer.schema_version = 1;
  // Cycles through three activities: hour 0 gets 1, hour 1 gets 2, hour 2 gets 3 and hour 3 gets 1
  // again. The value is never 0, so the timetable cannot be mistaken for a zeroed one.
  for (int hour = 0; hour < 24; hour++) newer.slots[hour] = QUORL_TIMETABLE_ACTIVITY(1 + hour % 3);
  // Same field order as invalid_result, but with the parts that matter here open to choice: ok,
  // type, timetable, its revision and the error. The four single bytes before the timetable are
  // zero here.
  auto result = [&](u64 request, bool ok, GameCommandType type, const PlayerTimetable& timetable, u64 revision,
                    AuthoritativeCommandError error) {
    return Bytes{}.u64_(request).u8_(ok).u8_(u8(type)).u64_(ACTOR).u64_(0).s64_(0).tile({}).u64_(0).u8_(0).u8_(0)
        .u8_(0)
        .u8_(0)
        .raw(&timetable, 25)
        .u64_(revision)
        .u8_(u8(error))
        .out;
  };
  // Ties the literal 25 used above and in the offsets below to the real type. The version and 24
  // slots fill it with one byte each, leaving no padding, which is what makes the raw copy and the
  // memcmp checks valid.
  static_assert(sizeof(PlayerTimetable) == 25);
  Captured_Log log;
  from_b(COMMAND_RESULT_CALL, result(71, true, GameCommandType::SET_PLAYER_TIMETABLE, newer, 4,
                                     AuthoritativeCommandError::NONE));
  player = get_player(ACTOR);
  EXPECT_EQ(player->timetable_revision, 5u) << "an older revision leaves a's copy alone";
  EXPECT_EQ(std::memcmp(&player->timetable, &before, sizeof(before)), 0);
  from_b(COMMAND_RESULT_CALL, result(72, true, GameCommandType::SET_PLAYER_TIMETABLE, newer, 7,
                                     AuthoritativeCommandError::NONE));
  player = get_player(ACTOR);
  EXPECT_EQ(player->timetable_revision, 7u);
  EXPECT_EQ(std::memcmp(&player->timetable, &newer, sizeof(newer)), 0);
  from_b(COMMAND_RESULT_CALL, result(73, false, GameCommandType::PLACE_BLOCK, {}, 0,
                                     AuthoritativeCommandError::INVALID_COMMAND));
  // Differs from request 73 only in its id. The second count below leaves out the type and the
  // request, so a line logged for this result in any form would raise it to 2.
  from_b(COMMAND_RESULT_CALL, result(0, false, GameCommandType::PLACE_BLOCK, {}, 0,
                                     AuthoritativeCommandError::INVALID_COMMAND));
  EXPECT_EQ(log.count_containing("Authoritative command rejected type=PLACE_BLOCK actor=5 request=73 "
                                 "error=INVALID_COMMAND."),
            1u);
  EXPECT_EQ(log.count_containing("Authoritative command rejected"), 1u) << "request id 0 is ignored";

  // A world command refused on b reaches its actor's session here as GAME_COMMAND_RESULT.
  static std::vector<std::vector<u8>> session_sent;
  static Socket_Peer actor_peer;
  session_sent.clear();
  // Records only what goes to the actor's peer and reports success for the rest, so a message sent
  // to some other session would not show up in the list.
  session_transport.send = [](Socket_Peer* peer, const void* data, s64 size) {
    if (peer == &actor_peer) session_sent.emplace_back(static_cast<const u8*>(data), static_cast<const u8*>(data) + size);
    return true;
  };
  replication_audience_port.player_session_peer = [](u64 id) { return id == ACTOR ? &actor_peer : nullptr; };
  from_b(COMMAND_RESULT_CALL, result(74, false, GameCommandType::PLACE_BLOCK, {}, 0,
                                     AuthoritativeCommandError::POSITION_OCCUPIED));
  // Both hooks are put back before the result is checked, so the publishing rows further down run
  // with the default transport and nothing more lands in the list.
  session_transport = default_session_transport();
  replication_audience_port = default_replication_audience_port();
  // Comparing the whole list also proves that exactly one message went out. Its five bytes end
  // with the refused command's type and the reason, and they hold neither the actor nor the
  // request id.
  EXPECT_EQ(session_sent, (std::vector<std::vector<u8>>{{u8(PACKET_TYPE::RPC_EVENT), u8(RPC_SERVER_ID::GAME_COMMAND_RESULT),
                                                         0, u8(GameCommandType::PLACE_BLOCK),
                                                         u8(AuthoritativeCommandError::POSITION_OCCUPIED)}}));

  // Publishing: control commands, exchange actions and invalid commands go to every live peer; a
  // world command's other refusals only when another node sent it, and its success never.
  AuthenticatedGameCommand command{};
  command.request_id = 81;
  command.actor_id = ACTOR;
  struct Row {
    const char* name;
    GameCommand command;
    const char* source;
    AuthoritativeCommandError error;
    bool published;
  };
  const GameCommand bed = make_place_block_command({9, 10}, BLOCK_TYPE::BED, WORKSHOP_TYPE::NONE);
  // The same block gives different outcomes depending on source and error: POSITION_OCCUPIED is
  // published when b sent it but not for source a or an empty source, and INVALID_COMMAND is
  // published even for source a. The deposit and the timetable succeed and are published all the
  // same.
  const Row rows[] = {
      {"a block on an occupied tile, sent from here", bed, "a", AuthoritativeCommandError::POSITION_OCCUPIED, false},
      {"a block on an occupied tile, sent from nowhere", bed, "", AuthoritativeCommandError::POSITION_OCCUPIED, false},
      {"a block on an occupied tile, sent from b", bed, "b", AuthoritativeCommandError::POSITION_OCCUPIED, true},
      {"a block placed for b", bed, "b", AuthoritativeCommandError::NONE, false},
      {"an invalid block", bed, "a", AuthoritativeCommandError::INVALID_COMMAND, true},
      {"a deposit", make_exchange_deposit_command({20, 5}, 44, &type_info_Berry, 2), "a", AuthoritativeCommandError::NONE,
       true},
      {"a timetable", make_set_player_timetable_command(newer), "a", AuthoritativeCommandError::NONE, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    command.command = row.command;
    command.source_node_id = string_view_of(row.source);
    // Only these four fields are filled. The exchange, the timetable and its revision, checked in
    // the message below, are therefore put in while publishing and do not come from this result.
    AuthoritativeCommandResult r{};
    r.ok = row.error == AuthoritativeCommandError::NONE;
    r.type = row.command.type;
    r.actor_id = ACTOR;
    r.error = row.error;
    const size_t before_publish = calls_of(*b_, COMMAND_RESULT_CALL).size();
    publish_command_result_for_target(command, r);
    sync();
    ASSERT_EQ(calls_of(*b_, COMMAND_RESULT_CALL).size(), before_publish + (row.published ? 1 : 0));
    if (!row.published) continue;
    const Node_Peer_Bytes m = calls_of(*b_, COMMAND_RESULT_CALL).back();
    // 99 bytes, as laid out in invalid_result. The offsets used below are the request at 3, the
    // type at 12, the exchange tile at 37 and 45, its id at 53, the timetable at 65, its revision
    // at 90 and the error at 98.
    ASSERT_EQ(m.size(), 99u);
    EXPECT_EQ(read_u64(m, 3), 81u);
    EXPECT_EQ(m[12], u8(row.command.type));
    EXPECT_EQ(m[98], u8(row.error));
    const Game_Command_Exchange_Target exchange = game_command_exchange_target(row.command);
    EXPECT_EQ(s64(read_u64(m, 37)), exchange.pos.x);
    EXPECT_EQ(s64(read_u64(m, 45)), exchange.pos.y);
    EXPECT_EQ(read_u64(m, 53), exchange.id);
    const bool timetable = row.command.type == GameCommandType::SET_PLAYER_TIMETABLE;
    // Works in both directions: the timetable row must carry these bytes, and the other rows must
    // not. The revision 7 is the one the result from b gave the player earlier in this test, so
    // these rows depend on that step.
    EXPECT_EQ(std::memcmp(m.data() + 65, &newer, 25) == 0, timetable);
    EXPECT_EQ(read_u64(m, 90), timetable ? 7u : 0u) << "the actor's current timetable revision";
  }
}

// Area commands on a: sow, gather and reap are cut along unit borders in any corner order, each
// piece queued here or sent to its unit's owner with its own request id; a rectangle not wholly
// covered by ready units, or read across a topology change, is refused whole; a stockpile goes
// uncut to its one chunk's owner.
TEST_F(Command_Routing, AreaCommandsAreCutAlongUnitsOrRefusedWhole) {
  using T = GameCommandType;
  // The defaulted comparison lets whole vectors of pieces be compared at once, so a missing piece,
  // an extra one or a shifted border all fail the same check.
  struct Piece {
    bool here;
    vec2l start, end;
    bool operator==(const Piece&) const = default;
  };
  struct Row {
    const char* name;
    T type;
    vec2l a, b;
    bool accepted;
    std::vector<Piece> pieces;
    // Part of a log line that must occur exactly once, or null where the row expects none to be
    // checked.
    const char* line;
  };
  const char* cover = "Area command rejected because ready leaves do not completely cover";
  const char* footprint = "Stockpile command rejected because its atomic footprint crosses chunks actor=5";
  // A rectangle from 20, 5 to 70, 9 is cut where unit 10 ends: tiles 20 to 31 stay here and 32 to
  // 70 go to b, with both ends inclusive. The sow from 5, 20 to 6, 40 begins in a's ready unit but
  // reaches tile 32 downwards, where unit 30 is not ready, so even the part a could run is
  // refused.
  const Row rows[] = {
      {"inside a's unit", T::REAP_WHEAT_AREA, {5, 6}, {30, 9}, true, {{true, {5, 6}, {30, 9}}},
       "Cluster command routed by ready leaf type=REAP_WHEAT_AREA actor=5 start=(5, 6) end=(30, 9) accepted=1/1."},
      {"corners swapped", T::REAP_WHEAT_AREA, {30, 6}, {5, 9}, true, {{true, {5, 6}, {30, 9}}}, "accepted=1/1."},
      {"across a's and b's units", T::REAP_WHEAT_AREA, {20, 5}, {70, 9}, true,
       {{true, {20, 5}, {31, 9}}, {false, {32, 5}, {70, 9}}},
       "type=REAP_WHEAT_AREA actor=5 start=(20, 5) end=(70, 9) accepted=2/2."},
      {"the other corners", T::REAP_WHEAT_AREA, {70, 5}, {20, 9}, true,
       {{true, {20, 5}, {31, 9}}, {false, {32, 5}, {70, 9}}}, "accepted=2/2."},
      {"into a unit not ready", T::SOW_WHEAT_AREA, {5, 20}, {6, 40}, false, {}, cover},
      {"past every unit", T::GATHER_BERRY_AREA, {100, 0}, {140, 0}, false, {}, cover},
      {"a stockpile in one chunk of a", T::CREATE_STOCKPILE, {10, 2}, {3, 1}, true, {{true, {3, 1}, {10, 2}}}, nullptr},
      {"a stockpile in one chunk of b", T::CREATE_STOCKPILE, {70, 3}, {72, 4}, true, {{false, {70, 3}, {72, 4}}}, nullptr},
      {"a stockpile over two chunks across", T::CREATE_STOCKPILE, {31, 1}, {32, 1}, false, {}, footprint},
      {"a stockpile over two chunks down", T::CREATE_STOCKPILE, {3, 31}, {3, 32}, false, {}, footprint},
      {"not an area command", T::PLACE_BLOCK, {1, 1}, {2, 2}, false, {},
       "Cluster command rejected type=PLACE_BLOCK actor=5 start=(1, 1) end=(2, 2)."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    reset_authoritative_host();
    ensure_authoritative_host();
    const size_t sent_before = calls_of(*b_, AREA_CALL).size();
    Captured_Log log;
    EXPECT_EQ(server_route_area_command(ACTOR, row.type, row.a, row.b), row.accepted);
    sync();
    // Local pieces are gathered first and b's after them, so the expected lists name the piece
    // queued here first. The comparison says nothing about which one a handled first.
    std::vector<Piece> pieces;
    std::vector<u64> requests;
    for (s64 i = 0; i < queue().count; i++) {
      const AuthenticatedGameCommand& q = queue()[i];
      EXPECT_EQ(q.command.type, row.type);
      EXPECT_EQ(q.actor_id, ACTOR);
      EXPECT_EQ(q.target_unit_id, A_UNIT);
      const Game_Command_Area area = game_command_area(q.command);
      pieces.push_back({true, area.start, area.end});
      requests.push_back(q.request_id);
    }
    const std::vector<Node_Peer_Bytes> sent = calls_of(*b_, AREA_CALL);
    for (size_t i = sent_before; i < sent.size(); i++) {
      const Area_Sent a = area_of(sent[i]);
      EXPECT_EQ(a.type, row.type);
      EXPECT_EQ(a.actor, ACTOR);
      // In these rows each remote piece lies in unit 20. It has to carry that unit's epoch but a's
      // own revision and lease token, since b checks the sender by those.
      EXPECT_EQ(a.unit, B_UNIT);
      EXPECT_EQ(a.epoch, B_EPOCH);
      EXPECT_EQ(a.revision, revision_);
      EXPECT_EQ(a.token, server_game_node_lease_token);
      pieces.push_back({false, a.start, a.end});
      requests.push_back(a.request);
    }
    EXPECT_EQ(pieces, row.pieces);
    // Checks each id against the ones before it, over local and sent pieces together. Ids shared
    // between the two would leave results of one area command impossible to tell apart.
    for (size_t i = 0; i < requests.size(); i++) {
      EXPECT_NE(requests[i], 0u);
      for (size_t j = 0; j < i; j++) EXPECT_NE(requests[i], requests[j]) << "every piece has its own request id";
    }
    if (row.line) {
      EXPECT_EQ(log.count_containing(row.line), 1u);
    }
  }

  // A store whose revision is not the one this node runs gives no stable snapshot.
  simulation_topology_revision = revision_ + 1;
  Captured_Log log;
  reset_authoritative_host();
  ensure_authoritative_host();
  // The rectangle lies wholly in unit 20, which is ready, so coverage cannot be the reason for the
  // refusal. Only the revision, one ahead of the store's, stands in the way.
  EXPECT_FALSE(server_route_area_command(ACTOR, T::REAP_WHEAT_AREA, {40, 5}, {70, 9}));
  EXPECT_EQ(queue().count, 0);
  EXPECT_EQ(log.count_containing("Could not take a stable ready-leaf snapshot for area command "
                                 "type=REAP_WHEAT_AREA actor=5."),
            1u);

#if defined(QUORLS_FAULT_INJECTION)
  // Another node's topology commit between the snapshot's two revision reads.
  simulation_topology_revision = revision_;
  const std::string faults = ::testing::TempDir() + "area_snapshot_faults.txt";
  // The faults are read from a file named by the environment, so both have to be in place before
  // the fault system starts. The check after the update makes sure that the fault is really armed,
  // as otherwise the refusal below would prove nothing.
  std::ofstream(faults, std::ios::binary | std::ios::trunc) << "commit_topology_in_area_snapshot\n";
  ASSERT_EQ(setenv("QUORLS_FAULT_FILE", faults.c_str(), 1), 0);
  server_faults_start();
  server_faults_update(1e9);
  ASSERT_TRUE(server_faults_commit_topology_in_area_snapshot());
  const size_t sent_before = calls_of(*b_, AREA_CALL).size();
  EXPECT_FALSE(server_route_area_command(ACTOR, T::REAP_WHEAT_AREA, {40, 5}, {70, 9}));
  sync();
  EXPECT_EQ(queue().count, 0);
  EXPECT_EQ(calls_of(*b_, AREA_CALL).size(), sent_before);
  // The same capture is still open, so 2 is the line from the mismatched revision plus the one
  // from this command.
  EXPECT_EQ(log.count_containing("Could not take a stable ready-leaf snapshot"), 2u);
  // Shows that the commit really took place between the two reads: the store has moved one
  // revision on, while this node still runs the old one.
  EXPECT_EQ(std::stoull(sql("SELECT topology_revision FROM world_topology")), revision_ + 1);
#endif
}

// A frame's batch closes even when a check ends the test early.
struct Routing_Batch_Scope {
  // Opening and closing are bound to a block. The closing brace does the work, so checks on what
  // was sent or queued stand after it, and checks that nothing has happened yet stand inside.
  Routing_Batch_Scope() { server_begin_routed_command_batch(); }
  ~Routing_Batch_Scope() { server_end_routed_command_batch(); }
};

// Gives the number of round trips under a label or, with the flag, the number of statements they
// carried. A label that was never used has no entry and counts as 0, so a test can expect 0 for a
// path that must not run.
s64 round_trips_under(std::string_view label, bool statements = false) {
  const Db_Round_Trip_Label* entry = db_round_trip_find(server_database, label);
  return entry ? (statements ? entry->statements : entry->count) : 0;
}

// One frame's routed commands cost one barrier on each node, yet each goes as it would alone: at
// a, the commands for b leave in their order when the frame's batch closes and the refused ones
// stay; a player's later command here first sends that player's waiting ones. At b's side (a
// here), the forwarded commands wait for one read of their sender's lease and are then queued or
// dropped one by one with their own invalid result.
TEST_F(Command_Routing, OneFramesRoutedCommandsShareOneBarrier) {
  sql("INSERT INTO entity_types(id, name) VALUES (1, 'Cow')");
  sql("INSERT INTO entities(id, entity_type, x, y, health, deleted, simulation_unit_id) VALUES "
      "(600, 1, 0, 0, 10, false, 20)");
  struct Row {
    const char* name;
    GameCommand command;
    bool to_b;
  };
  // The two refused rows stand between accepted ones, so a refusal that stopped the batch, or a
  // mix-up in the order of what remains, would be noticed.
  const Row rows[] = {
      {"a block in b's unit", make_place_block_command({70, 5}, BLOCK_TYPE::BED, WORKSHOP_TYPE::NONE), true},
      {"a block where no unit is", make_place_block_command({900, 900}, BLOCK_TYPE::BED, WORKSHOP_TYPE::NONE), false},
      {"a hunt of a cow in b's unit", make_hunt_target_command(600), true},
      {"a trade run with its exchange in a's unit", make_send_trade_run_command(600, {5, 5}, 9, &type_info_Berry), false},
      {"a deposit at an exchange in b's unit", make_exchange_deposit_command({70, 5}, 44, &type_info_Berry, 2), true},
  };
  const size_t sent_before = calls_of(*b_, GAME_CALL).size();
  // Starts the counters at zero, leaving out the reads made during setup.
  db_round_trips_reset(server_database);
  {
    Routing_Batch_Scope batch;
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      // True even for the two rows that are refused later, since inside a batch the decision waits
      // for the store read at its close. Without a batch the same commands return false at once,
      // as the first test shows.
      EXPECT_TRUE(enqueue_authoritative_game_command(ACTOR, row.command, 0, 0, 0, 0, {}, 0))
          << "taken into the frame's batch";
    }
    sync();
    EXPECT_EQ(calls_of(*b_, GAME_CALL).size(), sent_before) << "nothing leaves before the batch closes";
    EXPECT_EQ(round_trips_under("routed command authority reads"), 0);
  }
  EXPECT_EQ(queue().count, 0);
  EXPECT_EQ(round_trips_under("routed command authority reads"), 1) << "one barrier for the frame";
  // Five commands need only two statements: one looks up all their chunks, the other all their
  // creatures. The two labels checked next belong to the reads of a single command and must stay
  // unused.
  EXPECT_EQ(round_trips_under("routed command authority reads", true), 2) << "one read of chunks, one of creatures";
  EXPECT_EQ(round_trips_under("SimulationUnit authority read"), 0);
  EXPECT_EQ(round_trips_under("entity command authority read"), 0);
  ASSERT_TRUE(pump([&] { return calls_of(*b_, GAME_CALL).size() == sent_before + 3; }));
  // The wait above is met as soon as three messages are in. The sync then gives a fourth one time
  // to arrive, which makes the exact count below final.
  sync();
  const std::vector<Node_Peer_Bytes> sent = calls_of(*b_, GAME_CALL);
  ASSERT_EQ(sent.size(), sent_before + 3) << "the refused ones are not sent";
  // Steps through the sent messages only for rows that go to b, so the first message must match
  // the first such row and so on. This is the check that the order was kept.
  size_t at = sent_before;
  for (const Row& row : rows) {
    if (!row.to_b) continue;
    SCOPED_TRACE(row.name);
    const Node_Peer_Bytes& m = sent[at++];
    EXPECT_EQ(m, node_peer_call(GAME_CALL, game_call(read_u64(m, 3), B_UNIT, B_EPOCH, revision_,
                                                     server_game_node_lease_token, row.command)));
  }

  // A player's own command queued here sends the player's waiting ones first; another player's
  // does not.
  const GameCommand to_b = make_place_block_command({70, 6}, BLOCK_TYPE::BED, WORKSHOP_TYPE::NONE);
  const GameCommand here = make_place_block_command({9, 10}, BLOCK_TYPE::BED, WORKSHOP_TYPE::NONE);
  {
    // The first command waits for b. The one from ACTOR + 1 is queued here without disturbing it,
    // and only ACTOR's own local command pushes it out, while the batch is still open. That keeps
    // one player's commands in order: three messages become four, and the queue holds the two
    // local ones.
    Routing_Batch_Scope batch;
    ASSERT_TRUE(enqueue_authoritative_game_command(ACTOR, to_b, 0, 0, 0, 0, {}, 0));
    ASSERT_TRUE(enqueue_authoritative_game_command(ACTOR + 1, here, 0, 0, 0, 0, {}, 0));
    sync();
    EXPECT_EQ(calls_of(*b_, GAME_CALL).size(), sent_before + 3);
    ASSERT_TRUE(enqueue_authoritative_game_command(ACTOR, here, 0, 0, 0, 0, {}, 0));
    ASSERT_TRUE(pump([&] { return calls_of(*b_, GAME_CALL).size() == sent_before + 4; }));
    EXPECT_EQ(queue().count, 2);
  }
  EXPECT_EQ(round_trips_under("routed command authority reads"), 2) << "the closing batch had nothing left";

  // At the receiving end: three commands from b in one frame, one lease read.
  server_begin_routed_command_frame();
  // Two commands from the previous part are still queued. They have to go, so that entries 0 and 1
  // below are those forwarded by b.
  reset_authoritative_host();
  ensure_authoritative_host();
  const GameCommand block = make_place_block_command({9, 10}, BLOCK_TYPE::BED, WORKSHOP_TYPE::NONE);
  const GameCommand deposit = make_exchange_deposit_command({20, 5}, 44, &type_info_Berry, 2);
  const size_t results_before = calls_of(*b_, COMMAND_RESULT_CALL).size();
  Captured_Log log;
  {
    Routing_Batch_Scope batch;
    // The three commands share a sender and a token, and only the middle one has a stale epoch, 2
    // instead of 1. Each from_b returns once a has received the call, so the empty queue checked
    // next means that the commands are waiting, not that they are still on their way.
    from_b(GAME_CALL, game_call(71, A_UNIT, A_EPOCH, revision_, B_TOKEN, block));
    from_b(GAME_CALL, game_call(72, A_UNIT, A_EPOCH + 1, revision_, B_TOKEN, block));
    from_b(GAME_CALL, game_call(73, A_UNIT, A_EPOCH, revision_, B_TOKEN, deposit));
    EXPECT_EQ(queue().count, 0) << "nothing is queued before the batch closes";
    EXPECT_EQ(calls_of(*b_, COMMAND_RESULT_CALL).size(), results_before);
  }
  // The counters were not reset for this part, but this label is used only on the receiving side,
  // so the 1 belongs to these three commands.
  EXPECT_EQ(round_trips_under("routed command source leases"), 1);
  EXPECT_EQ(round_trips_under("routed command source leases", true), 1) << "one read for b's lease";
  EXPECT_EQ(round_trips_under("game node readiness check"), 0);
  // Requests 71 and 73 are queued in the order they came, and the drop of 72 between them does not
  // affect its neighbours.
  ASSERT_EQ(queue().count, 2);
  EXPECT_EQ(queue()[0].request_id, 71u);
  EXPECT_EQ(queue()[1].request_id, 73u);
  for (const AuthenticatedGameCommand& queued : queue()) EXPECT_EQ(queued.source_node_id.view(), "b");
  EXPECT_EQ(log.count_containing("Dropped invalid node game command type=PLACE_BLOCK actor=5 from=b."), 1u);
  ASSERT_TRUE(pump([&] { return calls_of(*b_, COMMAND_RESULT_CALL).size() == results_before + 1; }));
  // After the one expected result has arrived, this rules out a second one for the accepted
  // commands.
  sync();
  EXPECT_EQ(calls_of(*b_, COMMAND_RESULT_CALL).size(), results_before + 1);
  EXPECT_EQ(calls_of(*b_, COMMAND_RESULT_CALL).back(), invalid_result(72, GameCommandType::PLACE_BLOCK, ACTOR));
}

}  // namespace command_routing_test
