// Two real server processes as cluster nodes on 127.0.0.1/.2 sharing the test's database: a quorl
// towing a loaded cart on a trade run from a's unit to an exchange in b's unit stops at the
// border and is handed over through the store; b activates it and the run goes on there, the
// cargo reaching the exchange; on the way home b's notification is dropped on a, and a activates
// the quorl at its next lease renewal. No item is made or lost on the way.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "game/world/coordinates.h"
#include "generated/rpc_client_send.h"
#include "support/cluster_fixture.h"
#include "support/server_process/server_process.h"
#include "support/test_client/test_client.h"
#include "support/world_seed/world_seed.h"
#include "targets/server/database/migrated_database_test.h"

namespace cluster_entity_handoff_test {
namespace {

constexpr double HANDOFF_START_SECONDS = 60;  // a sanitizer build starts slowly
constexpr double HANDOFF_STEP_SECONDS = 60;   // placement, a walk across a chunk
const std::string HANDOFF_SECRET_HEX = "5eed10c5a7000102030405060708090a0b0c0d0e0f101112131415161718191e";
const std::string HANDOFF_ADMITTED = "Game node admitted at exact simulation boundary tick=";
const std::string HANDOFF_ACTIVATED = "Entity handoff activated entity=";
const std::string HANDOFF_PAUSED = "Simulation paused after ambiguous";
constexpr vec2l HANDOFF_HOME_TILE{-10, 12};
constexpr vec2l HANDOFF_EXCHANGE_TILE{3, 12};
// The cargo's ids: far above any a node or the seed hands out.
constexpr u64 HANDOFF_CARGO_ID = (u64(4000) << 50) + 1;

class Cluster_Entity_Handoff : public Migrated_Database_Test {
 protected:
  // Item counts by kind over every stored stack (creatures', the ground's and the exchanges'
  // custody alike), "kind:count" in kind order.
  std::string item_counts() {
    return sql("SELECT coalesce(string_agg(k.name || ':' || s.total, ' ' ORDER BY k.name), '') FROM (SELECT "
               "item_type, sum(count) AS total FROM item_stacks GROUP BY item_type) s JOIN item_types k ON "
               "k.id = s.item_type");
  }
  // "unit revision blob-empty" of a creature row.
  std::string creature_row(u64 id) {
    return sql("SELECT coalesce((SELECT simulation_unit_id || ' ' || revision || ' ' || (execution_state = "
               "'\\x'::bytea)::int FROM entities WHERE id = " + std::to_string(id) + " AND NOT deleted), '')");
  }
};

TEST_F(Cluster_Entity_Handoff, AQuorlOnATradeRunIsHandedToTheNodeOfItsExchangeAndBackWithItsCartAndCargo) {
  World_Seed seed = seed_world(db, world_seed_trade_run_counts());
  ASSERT_TRUE(seed.ok) << seed.error;
  ASSERT_EQ(seed.unit_ids.size(), 4u);
  const std::string home_unit = std::to_string(seed.unit_ids[2]);
  const std::string far_unit = std::to_string(seed.unit_ids[3]);
  const u64 player = seed.player_ids[0];
  // Only the trade run is left to do, and no quorl yet.
  sql("DELETE FROM entities e USING entity_types t WHERE t.id = e.entity_type AND t.name = 'Quorl'");
  sql("DELETE FROM tasks t USING task_types k WHERE k.id = t.task_type AND k.name <> 'TradeRunTask'");
  ASSERT_EQ(sql(cluster_drop_reserved_ground_goods_sql()), "1") << "the logs the deleted haul held";
  std::istringstream run_row(sql("SELECT id || ' ' || (data->>'exchangeid') || ' ' || (data->>'cartid') FROM tasks"));
  u64 run = 0, exchange = 0, cart = 0;
  ASSERT_TRUE(run_row >> run >> exchange >> cart);
  const std::string c = std::to_string(cart), r = std::to_string(run), e = std::to_string(exchange);
  // The run's ends on one row of open grass.
  const vec2l home = HANDOFF_HOME_TILE;
  const std::string hx = std::to_string(home.x), hy = std::to_string(home.y);
  const std::string ex = std::to_string(HANDOFF_EXCHANGE_TILE.x), ey = std::to_string(HANDOFF_EXCHANGE_TILE.y);
  sql("UPDATE blocks SET x = " + ex + ", y = " + ey + " WHERE id = " + e);
  sql("UPDATE entities SET x = " + std::to_string(home.x * 32 + 16) + ", y = " + std::to_string(home.y * 32 + 16) +
      " WHERE id = " + c);
  sql("UPDATE tasks SET location_x = " + hx + ", location_y = " + hy + ", data = data || jsonb_build_object('home_pos', "
      "jsonb_build_object('x', " + hx + ", 'y', " + hy + "), 'exchange_pos', jsonb_build_object('x', " + ex + ", 'y', " +
      ey + ")) WHERE id = " + r);
  ASSERT_EQ(sql("SELECT simulation_unit_id FROM entities WHERE id = " + c), home_unit);
  // The cart's load: logs and berries, both traded at the exchange.
  const std::string logs = std::to_string(HANDOFF_CARGO_ID), berries = std::to_string(HANDOFF_CARGO_ID + 1);
  const std::string p = std::to_string(player);
  sql("INSERT INTO item_stacks (id, item_type, count, state, owner_id, simulation_unit_id) VALUES (" + logs +
      ", (SELECT id FROM item_types WHERE name = 'Log'), 5, 0, " + p + ", " + home_unit + "), (" + berries +
      ", (SELECT id FROM item_types WHERE name = 'Berry'), 3, 0, " + p + ", " + home_unit + ")");
  sql("INSERT INTO item_slots (stack_id, owner_kind, owner_key, x, y, slot_index, state) VALUES (" + logs + ", 3, " + c +
      ", " + hx + ", " + hy + ", 0, 4), (" + berries + ", 3, " + c + ", " + hx + ", " + hy + ", 1, 4)");
  // Working hours; the far unit the heaviest, so it is the one b is given.
  sql("UPDATE world_clock SET elapsed_game_seconds = 36000");
  sql("UPDATE simulation_units SET tick_cost_us = CASE WHEN id = " + far_unit + " THEN 900 ELSE 5 END");
  sql(cluster_keep_unit_costs_sql());
  const std::string counts_before = item_counts();
  ASSERT_EQ(sql("SELECT string_agg(count::text, ' ' ORDER BY id) FROM item_stacks WHERE id IN (" + logs + ", " + berries +
                ")"),
            "5 3");

  Cluster_Fixture cluster(database_url(), HANDOFF_SECRET_HEX);
  Cluster_Node& a = cluster.add("a", "127.0.0.1");
  a.env.insert(a.env.end(), {"QUORLS_DEBUG_CALLS=1", "QUORLS_DEBUG_PLAYERS=player00"});
  Cluster_Node& b = cluster.add("b", "127.0.0.2");
  cluster_log_verbose(a);
  cluster_log_verbose(b);
  const auto both = [&] {
    return cluster_quiet_output(a.process ? a.process->output() : "") + "\n---- b\n" +
           cluster_quiet_output(b.process ? b.process->output() : "");
  };
  ASSERT_TRUE(cluster.start("a", {"b"}));
  ASSERT_TRUE(cluster.wait_for_output("a", HANDOFF_ADMITTED, HANDOFF_START_SECONDS)) << both();
  // b boots deaf to a meanwhile: it joins once the run is under way, and is given the far unit
  // while the quorl still tows the cart through a's.
  ASSERT_TRUE(cluster.start("b", {"a"}, "block_host 127.0.0.1\n"));

  // The quorl, beside the cart: it takes the run and hitches the cart while a holds the exchange.
  Test_Client client;
  client.keep_replicated_objects();
  ASSERT_TRUE(client.log_in(server_game_port(a.env), a.host, "player00")) << both();
  client.send(pack_rpc_subscribe_chunk({-1, 0}));
  client.send(pack_rpc_debug_set_world_clock(10 * 3600, 1));  // working hours
  // Spawned a few tiles off, so b has taken the far unit over before the quorl reaches the border
  // (else it would cross into a's own unit). It may reach the cart and plan the walk to the
  // exchange before a has read that unit's walkability at a renewal: the walk then waits.
  client.send(pack_rpc_debug_spawn_entity(player, ENTITY_TYPE::QUORL, {home.x, home.y + 6}));
  ASSERT_TRUE(client.pump_until([&] {
    const std::map<u64, std::string> runs = client.replicated_of_kind("TradeRunTask");
    return runs.count(run) && runs.at(run).find("state=RUNNING") != std::string::npos;
  }, HANDOFF_STEP_SECONDS)) << both();
  cluster.set_faults("b", "");
  const auto query = [&](const std::string& statement) { return sql(statement); };
  s64 b_x = 0, b_y = 0;
  ASSERT_TRUE(cluster_wait_for_ready_unit(query, "b", HANDOFF_STEP_SECONDS, b_x, b_y)) << both();
  ASSERT_EQ(sql("SELECT owner_node_id FROM simulation_units WHERE id = " + far_unit), "b");
  ASSERT_EQ(sql("SELECT owner_node_id FROM simulation_units WHERE id = " + home_unit), "a");
  ASSERT_TRUE(client.pump_until([&] { return cluster.count_output("b", HANDOFF_ACTIVATED) > 0; }, HANDOFF_STEP_SECONDS))
      << both() << sql("SELECT string_agg(chunk_x || ',' || chunk_y || ' u=' || simulation_unit_id || ' e=' || authority_epoch, '; ') FROM chunk_navigation_summaries")
      << "\n" << sql("SELECT string_agg(id || ' ' || coalesce(owner_node_id, '-') || ' e=' || authority_epoch || ' r=' || ready, '; ') FROM simulation_units") << "\n" << [&] {
           std::string t;
           for (const auto& [k, v] : client.replicated().objects)
             if (v.rfind("Quorl", 0) == 0 || v.rfind("Trade", 0) == 0 || v.rfind("Cart", 0) == 0) t += v + "\n";
           return t;
         }();
  const u64 quorl = u64(cluster_number_after(b.process->output(), HANDOFF_ACTIVATED));
  const s64 revision = cluster_number_after(b.process->output(), HANDOFF_ACTIVATED + std::to_string(quorl) + " cart=" +
                                                                     c + " task=" + r + " source=a unit=" + far_unit +
                                                                     " revision=");
  ASSERT_GT(revision, 1) << cluster_quiet_output(b.process->output());
  // The store files the quorl, its cart, its cargo and its run under b's unit, the creatures
  // active there.
  EXPECT_EQ(creature_row(quorl), far_unit + " " + std::to_string(revision) + " 1");
  EXPECT_EQ(creature_row(cart).substr(0, far_unit.size() + 1), far_unit + " ");
  EXPECT_EQ(sql("SELECT executor_unit_id FROM tasks WHERE id = " + r), far_unit);
  EXPECT_EQ(sql("SELECT string_agg(DISTINCT simulation_unit_id::text, ' ') FROM item_stacks WHERE id IN (" + logs + ", " +
                berries + ")"),
            far_unit);
  EXPECT_EQ(cluster.count_output("a", "Committed entity handoff could not notify target"), 0);
  // a keeps no copy: its client saw the quorl and the cart go.
  EXPECT_TRUE(client.pump_until([&] {
    return client.replicated_of_kind("Quorl").count(quorl) == 0 && client.replicated_of_kind("Cart").count(cart) == 0;
  }, 5));

  // On the way home b's notification is lost on a: a's renewal activates the quorl instead.
  cluster.set_faults("a", "drop_node_call ENTITY_HANDOFF\n");
  // b runs the trade: the cargo goes into the exchange's custody.
  const std::string in_custody =
      "SELECT count(*) FROM item_slots WHERE owner_kind = 4 AND owner_key = " + e + " AND stack_id IN (" + logs + ", " +
      berries + ")";
  EXPECT_TRUE(cluster_poll([&] { return sql(in_custody) == "2"; }, HANDOFF_STEP_SECONDS)) << both();
  EXPECT_EQ(item_counts(), counts_before);
  // Home again on a: active there (its blob cleared) without a's own activation line.
  EXPECT_TRUE(cluster_poll([&] {
    const std::string row = creature_row(quorl);
    return row.rfind(home_unit + " ", 0) == 0 && row.back() == '1';
  }, HANDOFF_STEP_SECONDS)) << creature_row(quorl) << "\n" << both();
  EXPECT_EQ(cluster.count_output("a", HANDOFF_ACTIVATED), 0) << both();
  // The run ends at home with the cart parked there.
  EXPECT_TRUE(cluster_poll([&] {
    const std::string state = sql("SELECT coalesce((SELECT state::text FROM tasks WHERE id = " + r + "), 'gone')");
    return state != "1" && state != "2" && state != "3";
  }, HANDOFF_STEP_SECONDS)) << both();
  EXPECT_EQ(creature_row(cart).substr(0, home_unit.size() + 1), home_unit + " ");
  EXPECT_EQ(item_counts(), counts_before);

  std::map<std::string, int> codes = cluster.stop_all(30);
  for (const char* id : {"a", "b"}) {
    EXPECT_EQ(codes[id], 0) << id << "\n" << cluster_quiet_output(cluster.node(id).process->output());
    EXPECT_EQ(cluster.count_output(id, HANDOFF_PAUSED), 0) << id;
    EXPECT_EQ(cluster.count_output(id, "Entity handoff activation failed"), 0) << id;
    EXPECT_EQ(cluster.count_output(id, "walk path failed"), 0) << id;
  }
  EXPECT_EQ(item_counts(), counts_before);
}

}  // namespace
}  // namespace cluster_entity_handoff_test
