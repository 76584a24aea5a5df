// Two real nodes, a (127.0.0.1) and b (127.0.0.2), sharing the test's database; the placement
// gives b one unit when it joins. An exchange is placed in b's unit by a debug player of b; a
// player of a, watching that chunk through a, asks for the exchange's bid orders and receives
// b's answer over the relay, subscribes, and logs out; b refuses none of a's interests.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "game/world/coordinates.h"
#include "generated/rpc_client_send.h"
#include "networking/messages.h"
#include "networking/packet/packet.h"
#include "support/cluster_fixture.h"
#include "support/server_process/server_process.h"
#include "support/test_client/test_client.h"
#include "targets/server/database/migrated_database_test.h"

namespace cluster_exchange_read_test {

using Bytes = std::vector<u8>;

constexpr double START_SECONDS = 60;  // a sanitizer build starts slowly
const std::string SECRET_HEX = "5eed10c5a7000102030405060708090a0b0c0d0e0f101112131415161718191d";
const std::string BUILT = "debug_place_built_exchange: exchange ";
const std::string REJECTED = "Rejected exchange read interest=";
constexpr u64 BEA = 811;  // on b, allowed debug calls
constexpr u64 ANN = 812;  // on a

bool is_call(const Bytes& m, RPC_SERVER_ID id) { return server_call_id(m) == id; }
bool is_end(const Bytes& m) { return !m.empty() && m[0] == u8(PACKET_TYPE::CHUNK_SNAPSHOT_END); }

f32 chunk_pixel(s64 chunk) { return f32(chunk) * f32(CHUNK_SIDE_TILES * LOD_TILE_PIXELS[0]) + 100.0f; }

bool log_in(Test_Client& client, const Cluster_Node& node, const std::string& name) {
  if (!client.connect(server_game_port(node.env), 10.0, node.host)) return false;
  client.send_hello();
  client.send_login(name, "pw");
  return client.pump_until([&] {
    return std::any_of(client.pending().begin(), client.pending().end(),
                       [](const Bytes& m) { return is_call(m, RPC_SERVER_ID::PLAYER_LOGIN); });
  }, 30);
}

// The id the newest "exchange <id> built" line of the output names, or 0.
u64 last_built_exchange(const std::string& output) {
  const size_t at = output.rfind(BUILT);
  if (at == std::string::npos) return 0;
  std::istringstream in(output.substr(at + BUILT.size()));
  u64 id = 0;
  in >> id;
  return id;
}

class Cluster_Exchange_Read : public Migrated_Database_Test {};

TEST_F(Cluster_Exchange_Read, APlayerOfOneNodeReadsAndFollowsAnExchangeOfAnother) {
  sql(cluster_unit_owners_sql({"a", "a", "a", "a"}));
  Cluster_Fixture cluster(database_url(), SECRET_HEX);
  cluster.add("a", "127.0.0.1");
  Cluster_Node& b_node = cluster.add("b", "127.0.0.2");
  cluster_log_verbose(b_node);  // for its verbose activation line
  b_node.env.push_back("QUORLS_DEBUG_CALLS=1");
  b_node.env.push_back("QUORLS_DEBUG_PLAYERS=bea");
  // The placement gives b a unit once it has joined.
  const Cluster_Pair_Start started =
      cluster_start_pair(cluster, [&](const std::string& statement) { return sql(statement); }, "a", "b", START_SECONDS);
  ASSERT_TRUE(started.failure.empty()) << started.failure;
  const s64 x = started.second_x, y = started.second_y, a_x = started.first_x, a_y = started.first_y;
  sql(cluster_player_account_sql("bea", BEA, chunk_pixel(x), chunk_pixel(y)));
  sql(cluster_player_account_sql("ann", ANN, chunk_pixel(a_x), chunk_pixel(a_y)));

  Test_Client on_b;
  auto on_a = std::make_unique<Test_Client>();
  ASSERT_TRUE(log_in(on_b, cluster.node("b"), "bea")) << cluster.node("b").process->output();
  ASSERT_TRUE(log_in(*on_a, cluster.node("a"), "ann")) << cluster.node("a").process->output();

  // The exchange, on the first tile of b's chunk that takes it (generated trees and rocks may not).
  vec2l tile{};
  u64 exchange_id = 0;
  for (s64 i = 0; i < 8 && exchange_id == 0; i++) {
    tile = {x * CHUNK_SIDE_TILES + 4 + 3 * i, y * CHUNK_SIDE_TILES + 6};
    const s64 answers = cluster.count_output("b", "debug_place_built_exchange: ");
    on_b.send(pack_rpc_debug_place_built_exchange(BEA, tile));
    ASSERT_TRUE(on_b.pump_until([&] { return cluster.count_output("b", "debug_place_built_exchange: ") > answers; }, 10))
        << cluster.node("b").process->output();
    if (cluster.count_output("b", BUILT) > 0) exchange_id = last_built_exchange(cluster.node("b").process->output());
  }
  ASSERT_NE(exchange_id, 0u) << cluster.node("b").process->output();

  // Ann watches the exchange's chunk through a, as the exchange window's client does.
  const size_t watched_from = on_a->pending().size();
  on_a->send(pack_rpc_subscribe_chunk({x, y}));
  bool ended = false;
  for (int i = 0; i < 300 && !ended; i++) {  // at most 30 s
    on_a->pump_for(0.05);
    on_b.pump_for(0.01);
    ended = std::any_of(on_a->pending().begin() + s64(watched_from), on_a->pending().end(), is_end);
  }
  ASSERT_TRUE(ended) << cluster.node("a").process->output() << "\n---- b\n" << cluster.node("b").process->output();
  ASSERT_TRUE(cluster.wait_for_output("b", "chunk.subscription remote_active player=812", 5));

  const size_t asked_from = on_a->pending().size();
  on_a->send(pack_rpc_get_bid_orders(tile, exchange_id));
  const Bytes* answer = nullptr;
  ASSERT_TRUE(on_a->pump_until([&] {
    for (size_t i = asked_from; i < on_a->pending().size(); i++) {
      if (is_call(on_a->pending()[i], RPC_SERVER_ID::BID_ORDERS_SNAPSHOT)) answer = &on_a->pending()[i];
    }
    return answer != nullptr;
  }, 15)) << cluster.node("a").process->output() << "\n---- b\n" << cluster.node("b").process->output();
  Packet packet;
  init_packet_to_read(packet, answer->data() + 1, s64(answer->size() - 1));
  RPC_SERVER_ID call{};
  ASSERT_TRUE(read_rpc_server_id(packet, &call));
  RpcServerBidOrdersSnapshotArgs orders;
  ASSERT_TRUE(packet_read(packet, &orders));
  EXPECT_EQ(orders.pos, tile);
  EXPECT_EQ(orders.id, exchange_id);
  EXPECT_EQ(orders.bid_orders.count, 0);  // a new exchange has no orders

  // A subscription, then the logout that ends it on both nodes: b refuses none of it.
  on_a->send(pack_rpc_subscribe_to_exchange(tile, exchange_id));
  on_a->pump_for(0.5);
  on_a.reset();
  ASSERT_TRUE(cluster.wait_for_output("a", "ann disconnected.", 10)) << cluster.node("a").process->output();
  // The logout's UNSUBSCRIBE leaves a with the disconnect line; one node round trip later it is in.
  on_b.pump_for(1.0);
  EXPECT_EQ(cluster.count_output("b", REJECTED), 0) << cluster.node("b").process->output();
  EXPECT_EQ(cluster.count_output("a", REJECTED), 0);

  std::map<std::string, int> codes = cluster.stop_all(30);
  for (const char* id : {"a", "b"}) {
    EXPECT_EQ(codes[id], 0) << id << "\n" << cluster.node(id).process->output();
    EXPECT_EQ(cluster.count_output(id, "Dropping malformed node packet"), 0) << id;
  }
}

}  // namespace cluster_exchange_read_test
