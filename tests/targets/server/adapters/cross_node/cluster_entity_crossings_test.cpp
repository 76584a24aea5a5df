// Two real server processes as cluster nodes on 127.0.0.1/.2 sharing the test's database: a
// quorl on a row of trade runs between home in one of a's units and an exchange in another, where
// walls leave the way between them only over b's unit. Each run crosses the border four times,
// every time from a standing start on the border tile. Sampled all along: no node's client sees
// the quorl while the other node's client does, and its stored revision never goes back. Both
// nodes stop cleanly, so the sanitizer found no leak.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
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

namespace cluster_entity_crossings_test {
namespace {

constexpr double CROSSINGS_START_SECONDS = 60;  // a sanitizer build starts slowly
constexpr double CROSSINGS_STEP_SECONDS = 60;
const std::string CROSSINGS_SECRET_HEX = "5eed10c5a7000102030405060708090a0b0c0d0e0f101112131415161718191f";
const std::string CROSSINGS_ADMITTED = "Game node admitted at exact simulation boundary tick=";
const std::string CROSSINGS_ACTIVATED = "Entity handoff activated entity=";
const std::string CROSSINGS_FAILED = "Entity handoff activation failed entity=";
// A renewal's recovery may activate a hand-off whose call is still on its way; the call then
// finds nothing left to activate and says so.
const std::string CROSSINGS_ALREADY_ACTIVE = "error=received entity handoff closure is incomplete.";
constexpr int CROSSINGS_RUNS = 13;  // four crossings each
// Around chunk corner (0, 0), b holding tile (0, 0): home, where the cart waits, is a's tile
// (0, -1); the exchange stands on a's tile (-2, 0), out of reach from b's tiles, and walls leave
// its nearest free neighbour (-1, 0) reachable only from b's tile (0, 0). The way between is
// home -> (0, 0) -> (-1, 0) and back, each step a crossing from the border tile the quorl stands on.
constexpr vec2l CROSSINGS_HOME_TILE{0, -1};
constexpr vec2l CROSSINGS_EXCHANGE_TILE{-2, 0};
constexpr vec2l CROSSINGS_WALLS[] = {{-1, 1}, {-2, 1}, {-1, -1}};
constexpr u64 CROSSINGS_WATCHER_ID = 7001;
// The added rows' ids: far above any a node or the seed hands out.
constexpr u64 CROSSINGS_ROW_ID = (u64(4001) << 50);

bool crossings_sees(const Test_Client& client, u64 id) {
  for (const auto& [key, text] : client.replicated().objects)
    if (key.second == id && text.rfind("Quorl {", 0) == 0) return true;
  return false;
}

u64 crossings_seen_quorl(const Test_Client& client) {
  for (const auto& [key, text] : client.replicated().objects)
    if (text.rfind("Quorl {", 0) == 0) return key.second;
  return 0;
}

// Interaction path searches over every timing report of the output (each report restarts the
// counts).
s64 crossings_path_searches(const std::string& output) {
  const std::string label = "find_interaction_path_total=";
  s64 total = 0;
  for (const std::string& line : lines_of(output)) {
    if (line.find("[Perf]") == std::string::npos) continue;
    for (size_t at = line.find(label); at != std::string::npos; at = line.find(label, at + 1)) {
      const size_t n = line.find("(n=", at);
      if (n != std::string::npos) total += std::stoll(line.substr(n + 3));
    }
  }
  return total;
}

struct Crossings_Arrival {
  s64 revision = 0;  // 0 when the renewal's recovery activated it before the call came
  std::string unit;
};

// Each hand-off a node's output shows it received, in order: the revision and the unit entered.
std::vector<Crossings_Arrival> crossings_arrivals(const std::string& output) {
  std::vector<Crossings_Arrival> out;
  for (const std::string& line : lines_of(output)) {
    const std::string unit = std::to_string(cluster_number_after(line, " unit="));
    if (line.find(CROSSINGS_ACTIVATED) != std::string::npos) {
      out.push_back({cluster_number_after(line, " revision="), unit});
    } else if (line.find(CROSSINGS_FAILED) != std::string::npos && line.find(CROSSINGS_ALREADY_ACTIVE) != std::string::npos) {
      out.push_back({0, unit});
    }
  }
  return out;
}

class Cluster_Entity_Crossings : public Migrated_Database_Test {};

TEST_F(Cluster_Entity_Crossings, AQuorlCrossingFiftyTimesIsNeverHeldTwiceAndItsRevisionOnlyRises) {
  World_Seed seed = seed_world(db, world_seed_trade_run_counts());
  ASSERT_TRUE(seed.ok) << seed.error;
  ASSERT_EQ(seed.unit_ids.size(), 4u);
  std::vector<std::string> unit;
  for (u64 id : seed.unit_ids) unit.push_back(std::to_string(id));
  ASSERT_EQ(sql("SELECT string_agg(min_x || ',' || min_y, ' ' ORDER BY id) FROM simulation_units"), "-1,-1 0,-1 -1,0 0,0");
  const u64 player = seed.player_ids[0];
  // No quorl yet, and only the trade run left to do.
  sql("DELETE FROM entities e USING entity_types t WHERE t.id = e.entity_type AND t.name = 'Quorl'");
  sql("DELETE FROM tasks t USING task_types k WHERE k.id = t.task_type AND k.name <> 'TradeRunTask'");
  // The goods the deleted hauls held go with them: left RESERVED with no task holding them, their
  // owner would give them back and the quorl would haul them instead of running its trade runs.
  ASSERT_EQ(sql(cluster_drop_reserved_ground_goods_sql()), "1");
  std::istringstream run_row(sql("SELECT id || ' ' || (data->>'exchangeid') || ' ' || (data->>'cartid') FROM tasks"));
  u64 run = 0, far_exchange = 0, cart = 0;
  ASSERT_TRUE(run_row >> run >> far_exchange >> cart);
  const std::string c = std::to_string(cart), r = std::to_string(run);
  const std::string e = sql("SELECT b.id FROM blocks b JOIN block_types t ON t.id = b.block_type WHERE t.name = "
                            "'Exchange' AND b.id <> " + std::to_string(far_exchange));
  ASSERT_EQ(sql("SELECT count(*) FROM item_slots WHERE owner_kind = 4 AND owner_key = " + e), "0");
  const auto text = [](s64 v) { return std::to_string(v); };
  const vec2l home = CROSSINGS_HOME_TILE, ex = CROSSINGS_EXCHANGE_TILE;
  // The run goes to the exchange of a's unit (-1, 0) now; the cart and its load wait at home in
  // a's unit (0, -1).
  sql("UPDATE blocks SET x = " + text(ex.x) + ", y = " + text(ex.y) + " WHERE id = " + e);
  sql("UPDATE entities SET x = " + text(home.x * 32 + 16) + ", y = " + text(home.y * 32 + 16) +
      ", simulation_unit_id = " + unit[1] + " WHERE id = " + c);
  sql("UPDATE item_stacks SET simulation_unit_id = " + unit[1] +
      " WHERE id IN (SELECT stack_id FROM item_slots WHERE owner_kind = 3 AND owner_key = " + c + ")");
  sql("UPDATE item_slots SET x = " + text(home.x) + ", y = " + text(home.y) + " WHERE owner_kind = 3 AND owner_key = " +
      c);
  sql("UPDATE tasks SET location_x = " + text(home.x) + ", location_y = " + text(home.y) +
      ", data = data || jsonb_build_object('exchangeid', " + e + ", 'home_pos', jsonb_build_object('x', " +
      text(home.x) + ", 'y', " + text(home.y) + "), 'exchange_pos', jsonb_build_object('x', " + text(ex.x) +
      ", 'y', " + text(ex.y) + ")) WHERE id = " + r);
  // The same run again and again: each next one is taken once the quorl parked the cart at home.
  sql("INSERT INTO tasks (id, task_type, owner_id, parent_id, assigned_quorl_id, state, location_x, location_y, "
      "order_index, data, revision, executor_unit_id, executor_unit_epoch, claimed_tool_id, walk_failed) SELECT " +
      std::to_string(CROSSINGS_ROW_ID) + " + g, task_type, owner_id, parent_id, assigned_quorl_id, state, location_x, "
      "location_y, order_index, data, revision, executor_unit_id, executor_unit_epoch, claimed_tool_id, walk_failed "
      "FROM tasks, generate_series(1, " + text(CROSSINGS_RUNS - 1) + ") g WHERE id = " + r);
  ASSERT_EQ(sql("SELECT count(*) FROM tasks"), text(CROSSINGS_RUNS));
  // Built walls, built as the exchange is.
  u64 wall_id = CROSSINGS_ROW_ID;
  for (const vec2l wall : CROSSINGS_WALLS) {
    sql("INSERT INTO blocks (id, block_type, owner_id, x, y, health, state, build_progress, needed_materials, data) "
        "SELECT " + std::to_string(wall_id++) + ", (SELECT id FROM block_types WHERE name = 'Wall'), owner_id, " +
        text(wall.x) + ", " + text(wall.y) + ", health, state, build_progress, needed_materials, NULL FROM blocks "
        "WHERE id = " + e);
  }
  ASSERT_EQ(sql("SELECT count(*) FROM blocks b JOIN block_types t ON t.id = b.block_type WHERE t.name = 'Wall'"),
            text(std::size(CROSSINGS_WALLS)));
  // The player logs in on a (its camera lies in a's units), a watcher on b.
  sql(cluster_player_account_sql("watcher", CROSSINGS_WATCHER_ID, 512, 512));
  sql("UPDATE world_clock SET elapsed_game_seconds = 36000");
  // b is given the heaviest unit.
  sql("UPDATE simulation_units SET tick_cost_us = CASE WHEN id = " + unit[3] + " THEN 900 ELSE 5 END");
  sql(cluster_keep_unit_costs_sql());

  Cluster_Fixture cluster(database_url(), CROSSINGS_SECRET_HEX);
  Cluster_Node& a = cluster.add("a", "127.0.0.1");
  a.env.insert(a.env.end(), {"QUORLS_DEBUG_CALLS=1", "QUORLS_DEBUG_PLAYERS=player00", "QUORLS_SIMULATION_WORKERS=1"});
  Cluster_Node& b = cluster.add("b", "127.0.0.2");
  b.env.push_back("QUORLS_SIMULATION_WORKERS=1");
  cluster_log_verbose(a);
  cluster_log_verbose(b);
  const auto both = [&] {
    return cluster_quiet_output(a.process ? a.process->output() : "") + "\n---- b\n" +
           cluster_quiet_output(b.process ? b.process->output() : "");
  };
  ASSERT_TRUE(cluster.start("a", {"b"}));
  ASSERT_TRUE(cluster.wait_for_output("a", CROSSINGS_ADMITTED, CROSSINGS_START_SECONDS)) << both();
  ASSERT_TRUE(cluster.start("b", {"a"}));
  const std::string b_units = "SELECT coalesce(string_agg(id::text, ' ' ORDER BY id), '') FROM simulation_units WHERE "
                              "owner_node_id = 'b' AND ready";
  const double placed_by = cluster_now() + CROSSINGS_STEP_SECONDS;
  for (int i = 0; i < 2000 && sql(b_units) != unit[3] && cluster_now() < placed_by; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(sql(b_units), unit[3]) << both();

  Test_Client on_a, on_b;
  on_a.keep_replicated_objects();
  on_b.keep_replicated_objects();
  ASSERT_TRUE(on_a.log_in(server_game_port(a.env), a.host, "player00")) << both();
  ASSERT_TRUE(on_b.log_in(server_game_port(b.env), b.host, "watcher")) << both();
  on_a.send(pack_rpc_subscribe_chunk({0, -1}));
  on_a.send(pack_rpc_subscribe_chunk({-1, 0}));
  on_b.send(pack_rpc_subscribe_chunk({0, 0}));
  on_a.send(pack_rpc_debug_set_world_clock(10 * 3600, 1));  // working hours
  on_a.send(pack_rpc_debug_spawn_entity(player, ENTITY_TYPE::QUORL, home));
  ASSERT_TRUE(on_a.pump_until([&] { return crossings_seen_quorl(on_a) != 0; }, CROSSINGS_STEP_SECONDS)) << both();
  const u64 quorl = crossings_seen_quorl(on_a);
  const std::string q = std::to_string(quorl);

  // Sampled until the last run ends: each client holds the quorl only while its node does, and
  // the stored row's revision only rises.
  const std::string stored_revision = "SELECT coalesce((SELECT revision FROM entities WHERE id = " + q + "), 0)";
  const std::string open_runs = "SELECT count(*) FROM tasks WHERE state IN (1, 2, 3)";
  const auto crossed = [&] {
    return crossings_arrivals(a.process->output()).size() + crossings_arrivals(b.process->output()).size();
  };
  s64 last_revision = 0, samples = 0, both_held = 0;
  std::string went_back;
  const double ends = cluster_now() + CROSSINGS_STEP_SECONDS;
  for (int i = 0; i < 100000 && cluster_now() < ends; i++) {
    on_a.service(0);
    on_b.service(0);
    if (crossings_sees(on_a, quorl) && crossings_sees(on_b, quorl)) both_held++;
    const s64 revision = std::stoll(sql(stored_revision));
    if (revision < last_revision) went_back += std::to_string(last_revision) + "->" + std::to_string(revision) + " ";
    last_revision = std::max(last_revision, revision);
    samples++;
    if (i % 20 == 0 && crossed() >= size_t(4 * CROSSINGS_RUNS) && sql(open_runs) == "0") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(sql(open_runs), "0") << both();
  EXPECT_EQ(both_held, 0) << "of " << samples << " samples";
  EXPECT_EQ(went_back, "");
  EXPECT_EQ(sql("SELECT simulation_unit_id FROM entities WHERE id = " + q), unit[1]);
  EXPECT_EQ(sql("SELECT simulation_unit_id FROM entities WHERE id = " + c), unit[1]);

  std::map<std::string, int> codes = cluster.stop_all(30);
  for (const char* id : {"a", "b"}) {
    EXPECT_EQ(codes[id], 0) << id << "\n" << cluster_quiet_output(cluster.node(id).process->output());
    EXPECT_EQ(cluster.count_output(id, CROSSINGS_FAILED), cluster.count_output(id, CROSSINGS_ALREADY_ACTIVE)) << id;
    EXPECT_EQ(cluster.count_output(id, "Committed entity handoff could not notify target"), 0) << id;
  }
  // Each node's arrivals in its order: b's unit on b; the exchange's and home's in turn on a.
  const auto letters = [&](const std::vector<Crossings_Arrival>& arrivals) {
    std::string route;
    for (const Crossings_Arrival& arrival : arrivals)
      route += arrival.unit == unit[3] ? 'b' : arrival.unit == unit[2] ? 'x' : arrival.unit == unit[1] ? 'h' : '?';
    return route;
  };
  const std::vector<Crossings_Arrival> on_node_a = crossings_arrivals(a.process->output());
  const std::vector<Crossings_Arrival> on_node_b = crossings_arrivals(b.process->output());
  std::string a_route, b_route;
  for (int i = 0; i < CROSSINGS_RUNS; i++) {
    a_route += "xh";
    b_route += "bb";
  }
  EXPECT_EQ(letters(on_node_a), a_route);
  EXPECT_EQ(letters(on_node_b), b_route);
  // In revision order every hand-off has a revision of its own. Each tick of the quorl's tree
  // stamps its revision once and a hand-off adds one: arrived at revision r on a border tile
  // with the way going on (b's unit, the exchange's), it left within two ticks when the next
  // hand-off is at most r + 3.
  std::vector<Crossings_Arrival> known;
  for (const auto* node : {&on_node_a, &on_node_b})
    for (const Crossings_Arrival& arrival : *node)
      if (arrival.revision != 0) known.push_back(arrival);
  std::sort(known.begin(), known.end(),
            [](const Crossings_Arrival& x, const Crossings_Arrival& y) { return x.revision < y.revision; });
  std::string repeated, slow;
  for (size_t i = 0; i + 1 < known.size(); i++) {
    if (known[i + 1].revision == known[i].revision) repeated += std::to_string(known[i].revision) + " ";
    const std::string step = letters({known[i], known[i + 1]});
    if ((step == "bx" || step == "xb" || step == "bh") && known[i + 1].revision > known[i].revision + 3)
      slow += step + " " + std::to_string(known[i].revision) + "->" + std::to_string(known[i + 1].revision) + " ";
  }
  EXPECT_EQ(repeated, "");
  EXPECT_EQ(slow, "");
  // A run plans seven legs (to the cart; out on a, on b and beside the exchange; home on a, on b
  // and at home), never one a tick; the last timing report may still hold a few.
  const s64 searches = crossings_path_searches(a.process->output()) + crossings_path_searches(b.process->output());
  EXPECT_GE(searches, 4 * CROSSINGS_RUNS);
  EXPECT_LE(searches, 7 * CROSSINGS_RUNS);
}

}  // namespace
}  // namespace cluster_entity_crossings_test
