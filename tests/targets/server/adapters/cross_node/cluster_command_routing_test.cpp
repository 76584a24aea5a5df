// Two real server processes as cluster nodes on 127.0.0.1/.2 sharing the test's database: a
// player logged in on a places a block on a chunk b runs, and the block is made by b; a reap
// over a chunk of each node becomes one piece per node; deposits at an exchange of b are refused
// by b, and a answers the player with b's verdict.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "game/world/coordinates.h"
#include "generated/rpc_client_send.h"
#include "networking/packet/packet.h"
#include "support/cluster_fixture.h"
#include "support/server_process/server_process.h"
#include "support/test_client/test_client.h"
#include "targets/server/adapters/replication/replication_recording.h"
#include "targets/server/database/migrated_database_test.h"

namespace {

constexpr double ROUTE_START_SECONDS = 60;  // a sanitizer build starts slowly
constexpr double ROUTE_STEP_SECONDS = 60;   // growth, hydration, admission
const std::string ROUTE_SECRET_HEX = "5eed10c5a7000102030405060708090a0b0c0d0e0f101112131415161718191d";
const std::string ROUTE_ADMITTED = "Game node admitted at exact simulation boundary tick=";

template <typename Done>
bool route_poll(Done done, double seconds) {
  const double ends = cluster_now() + seconds;
  for (int i = 0; i < 100000 && cluster_now() < ends; i++) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// The arguments of an EXCHANGE_ACTION_RESULT message; false for any other message.
bool route_exchange_answer(const std::vector<u8>& bytes, RpcServerExchangeActionResultArgs* args) {
  if (server_call_id(bytes) != RPC_SERVER_ID::EXCHANGE_ACTION_RESULT) return false;
  Packet packet = replication_recording::read_from(bytes, 1);
  RPC_SERVER_ID id{};
  return read_rpc_server_id(packet, &id) && packet_read(packet, args) && packet.readhead == s64(bytes.size()) - 1;
}

struct Route_Unit {
  u64 id = 0;
  std::string owner;
  s64 min_x = 0, min_y = 0;
};

class Cluster_Command_Routing : public Migrated_Database_Test {
 protected:
  // The ready one-chunk units in id order.
  std::vector<Route_Unit> ready_units() {
    const std::string text = sql(
        "SELECT coalesce(string_agg(id || ' ' || coalesce(owner_node_id, '-') || ' ' || min_x || ' ' || min_y, ' ' "
        "ORDER BY id), '') FROM simulation_units WHERE ready AND size = 1");
    std::istringstream in(text);
    std::vector<Route_Unit> out;
    Route_Unit unit;
    while (in >> unit.id >> unit.owner >> unit.min_x >> unit.min_y) out.push_back(unit);
    return out;
  }
};

// The world is one chunk, so when b joins a grows it into four one-chunk units and b is given
// one of them: a chunk of each node lies side by side.
TEST_F(Cluster_Command_Routing, APlayersBlockReapAndDepositsReachTheNodesThatOwnTheirChunks) {
  sql("UPDATE world_topology SET size = 1 WHERE id = 1");
  Cluster_Fixture cluster(database_url(), ROUTE_SECRET_HEX);
  cluster.add("a", "127.0.0.1");
  cluster.add("b", "127.0.0.2");
  ASSERT_TRUE(cluster.start("a", {"b"}));
  ASSERT_TRUE(cluster.wait_for_output("a", ROUTE_ADMITTED, ROUTE_START_SECONDS)) << cluster.node("a").process->output();
  ASSERT_TRUE(cluster.start("b", {"a"}));
  ASSERT_TRUE(cluster.wait_for_output("b", ROUTE_ADMITTED, ROUTE_STEP_SECONDS))
      << cluster.node("a").process->output() << "\n---- b\n"
      << cluster.node("b").process->output();
  std::vector<Route_Unit> units;
  Route_Unit theirs, ours;
  ASSERT_TRUE(route_poll(
      [&] {
        units = ready_units();
        if (units.size() != 4) return false;
        for (const Route_Unit& u : units) (u.owner == "b" ? theirs : ours) = u;
        // a's unit beside b's one, in the same row of chunks.
        for (const Route_Unit& u : units)
          if (u.owner == "a" && u.min_y == theirs.min_y) ours = u;
        return theirs.id != 0 && ours.owner == "a" && ours.min_y == theirs.min_y;
      },
      ROUTE_STEP_SECONDS))
      << cluster.node("a").process->output() << "\n---- b\n"
      << cluster.node("b").process->output();

  // Ann's account is made after both nodes read theirs: b learns of her from her first command.
  // Her saved camera lies in a's chunk, so her login stays on a.
  sql(cluster_player_account_sql("ann", 801, f32(ours.min_x * CHUNK_IN_PIXELS + 100),
                                 f32(ours.min_y * CHUNK_IN_PIXELS + 100)));
  auto log_in = [&](Test_Client& client, Cluster_Node& node) {
    if (!client.connect(server_game_port(node.env), 10.0, node.host)) return false;
    client.send_hello();
    client.next_message();
    client.send_login("ann", "pw");
    return client.pump_until([&] {
      for (const std::vector<u8>& m : client.pending())
        if (server_call_id(m) == RPC_SERVER_ID::PLAYER_LOGIN) return true;
      return false;
    }, 30);
  };
  Cluster_Node& a = cluster.node("a");
  Cluster_Node& b = cluster.node("b");
  Test_Client ann;
  ASSERT_TRUE(log_in(ann, a)) << a.process->output();
  const std::string ann_id = sql("SELECT id FROM users WHERE username = 'ann'");

  // A flag on a few tiles of b's chunk (one free tile is enough): made by b, stored by b.
  const s64 bx = theirs.min_x * 32, by = theirs.min_y * 32;
  for (s64 i = 0; i < 4; i++) ann.send(pack_rpc_place_block({bx + 4 + 3 * i, by + 7}, BLOCK_TYPE::FLAG, WORKSHOP_TYPE::NONE));
  const std::string in_b = "x BETWEEN " + std::to_string(bx) + " AND " + std::to_string(bx + 31) + " AND y = " +
                           std::to_string(by + 7);
  EXPECT_TRUE(ann.pump_until([&] { return sql("SELECT count(*) FROM blocks WHERE " + in_b) != "0"; }, 20))
      << a.process->output() << "\n---- b\n"
      << b.process->output();

  // A reap from the middle of a's chunk to the middle of b's: one piece each, cut at the border.
  const vec2l from{ours.min_x * 32 + 16, ours.min_y * 32 + 3};
  const vec2l to{bx + 16, by + 5};
  ann.send(pack_rpc_reap_wheats(from, to));
  const std::string accepted = "Accepted node area command type=REAP_WHEAT_AREA actor=" + ann_id +
                               " unit=" + std::to_string(theirs.id) + " from=a.";
  EXPECT_TRUE(ann.pump_until([&] { return cluster.count_output("b", accepted) == 1; }, 20))
      << a.process->output() << "\n---- b\n"
      << b.process->output();
  EXPECT_EQ(cluster.count_output("a", "Cluster command routed by ready leaf type=REAP_WHEAT_AREA actor=" + ann_id), 1);
  EXPECT_EQ(cluster.count_output("a", "accepted=2/2."), 1) << a.process->output();

  // An exchange (still to be built) on b's chunk, below the flags and the reap: a few grass spots
  // are tried, one is enough.
  for (s64 i = 0; i < 5; i++)
    for (s64 row : {14, 22}) {
      ann.send(pack_rpc_place_block({bx + 2 + 6 * i, by + row}, BLOCK_TYPE::EXCHANGE, WORKSHOP_TYPE::NONE));
    }
  const std::string exchange_row =
      "SELECT coalesce((SELECT k.id || ' ' || k.x || ' ' || k.y FROM blocks k JOIN block_types t ON "
      "t.id = k.block_type WHERE t.name = 'Exchange' AND NOT k.deleted AND k.y > " + std::to_string(by + 10) +
      " AND k.x BETWEEN " + std::to_string(bx) + " AND " + std::to_string(bx + 31) + " ORDER BY k.id LIMIT 1), '')";
  u64 exchange_id = 0;
  vec2l exchange_tile{};
  ASSERT_TRUE(ann.pump_until([&] {
    std::istringstream row(sql(exchange_row));
    return static_cast<bool>(row >> exchange_id >> exchange_tile.x >> exchange_tile.y);
  }, 20)) << a.process->output() << "\n---- b\n" << b.process->output();

  // Deposits a forwards to b, which refuses them when it runs them; a answers Ann with b's verdict,
  // for the deposit's own exchange. A refusal on a itself could only ever say INVALID_REQUEST.
  struct Deposit_Case {
    const char* name;
    u64 exchange_id;
    EXCHANGE_ACTION_RESULT expected;
  };
  const Deposit_Case deposits[] = {
      {"berries Ann does not hold", exchange_id, EXCHANGE_ACTION_RESULT::INSUFFICIENT_ITEMS},
      {"an exchange id b does not know", exchange_id + 1000, EXCHANGE_ACTION_RESULT::INVALID_REQUEST},
  };
  s64 answers_seen = 0;
  for (const Deposit_Case& deposit : deposits) {
    SCOPED_TRACE(deposit.name);
    ann.send(pack_rpc_exchange_deposit(exchange_tile, deposit.exchange_id, ITEM_TYPE::BERRY, 5));
    RpcServerExchangeActionResultArgs answer{};
    const auto answered = [&] {
      s64 count = 0;
      for (const std::vector<u8>& m : ann.pending()) count += route_exchange_answer(m, &answer) ? 1 : 0;
      return count > answers_seen;
    };
    ASSERT_TRUE(ann.pump_until(answered, 20)) << a.process->output() << "\n---- b\n" << b.process->output();
    answers_seen++;
    EXPECT_EQ(answer.pos, exchange_tile);
    EXPECT_EQ(answer.id, deposit.exchange_id);
    EXPECT_EQ(answer.result, deposit.expected);
  }
  // One answer per deposit: a did not also answer the forwarded ones itself.
  s64 answers = 0;
  for (const std::vector<u8>& m : ann.pending()) {
    RpcServerExchangeActionResultArgs answer{};
    answers += route_exchange_answer(m, &answer) ? 1 : 0;
  }
  EXPECT_EQ(answers, 2);
}

}  // namespace
