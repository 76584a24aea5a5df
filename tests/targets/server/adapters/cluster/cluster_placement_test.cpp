// Real server processes as cluster nodes on 127.0.0.1/.2 sharing the test's database: a node
// that starts while another owns the whole world is given the heaviest unit by the control node
// at one agreed tick, takes it over from the store with everything in it (a quorl mid-walk, a
// quorl towing a cart) and is admitted, and both then tick together.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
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
#include "targets/server/database/migrated_database_test.h"

namespace {

constexpr double PLACEMENT_START_SECONDS = 60;  // a sanitizer build starts slowly
// b's start, the cycle, b's hydration, then admission steps retried 2 s apart.
constexpr double PLACEMENT_MOVE_SECONDS = 60;
const std::string PLACEMENT_SECRET_HEX = "5eed10c5a7000102030405060708090a0b0c0d0e0f101112131415161718191b";
const std::string PLACEMENT_TICK = "torvane_server_simulation_tick";
const std::string PLACEMENT_ADMITTED = "Game node admitted at exact simulation boundary tick=";
const std::string PLACEMENT_COMMITTED = "SimulationUnit placement committed revision=";
const std::string PLACEMENT_FAILED_CLOSED = "Simulation paused after ambiguous";
// The unit the planner must pick (chunk (-1, 0), the third by id) and the tiles of its play.
constexpr size_t PLACEMENT_PICKED = 2;
constexpr vec2l PLACEMENT_CART_TILE{-28, 4};
constexpr vec2l PLACEMENT_TOWER_TILE{-28, 5};
constexpr vec2l PLACEMENT_EXCHANGE_TILE{-8, 26};
constexpr vec2l PLACEMENT_LOGS_TILE{-20, 12};
constexpr vec2l PLACEMENT_STOCKPILE_TILE{-10, 12};

// The digest lines of one unit's objects (those filed or executed under it, and blocks, slots
// and stockpiles on its tiles; the square is "min_x min_y size" in chunks), without the fields a
// move may change.
std::vector<std::string> placement_unit_digest(const std::string& digest, s64 unit, const std::string& square) {
  s64 min_x = 0, min_y = 0, size = 0;
  std::istringstream(square) >> min_x >> min_y >> size;
  std::vector<std::string> out;
  for (const std::string& line : lines_of(digest)) {
    std::istringstream in(line);
    std::string field, kept;
    std::map<std::string, std::string> values;
    while (in >> field) {
      const size_t equals = field.find('=');
      const std::string key = equals == std::string::npos ? field : field.substr(0, equals);
      if (equals != std::string::npos) values[key] = field.substr(equals + 1);
      if (key == "revision" || key == "execution_state" || key.find("epoch") != std::string::npos) continue;
      kept += (kept.empty() ? "" : " ") + field;
    }
    bool inside = false;
    const char* unit_key = values.count("simulation_unit_id") ? "simulation_unit_id" : "executor_unit_id";
    const char* x_key = values.count("x") ? "x" : "start_x";
    const char* y_key = values.count("y") ? "y" : "start_y";
    if (values.count(unit_key)) {
      inside = values[unit_key] == std::to_string(unit);
    } else if (values.count(x_key) && values.count(y_key)) {
      const s64 x = std::stoll(values[x_key]), y = std::stoll(values[y_key]);
      inside = x >= min_x * CHUNK_SIDE_TILES && x < (min_x + size) * CHUNK_SIDE_TILES &&
               y >= min_y * CHUNK_SIDE_TILES && y < (min_y + size) * CHUNK_SIDE_TILES;
    }
    if (inside) out.push_back(kept);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// How many of the unit's creature lines in a digest carry a saved execution state, and how many
// there are.
std::pair<s64, s64> placement_saved_states(const std::string& digest, s64 unit) {
  s64 saved = 0, creatures = 0;
  const std::string filed = " simulation_unit_id=" + std::to_string(unit) + " ";
  for (const std::string& line : lines_of(digest)) {
    if (line.rfind("entities ", 0) != 0 || line.find(filed) == std::string::npos) continue;
    creatures++;
    const std::string key = " execution_state=";
    const size_t at = line.find(key);
    const std::string blob = at == std::string::npos ? "" : line.substr(at + key.size());
    if (blob.substr(0, blob.find(' ')) != "x") saved++;  // "x" alone is the empty byte string
  }
  return {saved, creatures};
}

// One member of a replicated object's text (its value up to the next space or closing brace),
// the name matched whole; empty when absent.
std::string placement_member(const std::string& text, const std::string& name) {
  for (size_t at = text.find(name + "="); at != std::string::npos; at = text.find(name + "=", at + 1)) {
    if (at > 0 && text[at - 1] != ' ' && text[at - 1] != '{') continue;
    const size_t begin = at + name.size() + 1;
    size_t end = begin;
    while (end < text.size() && text[end] != ' ' && text[end] != '}') end++;
    return text.substr(begin, end - begin);
  }
  return "";
}

// The tile of a point member "name={x=.. y=..}" given in units of `per_tile` (pixels: the tile
// size; tiles: 1); (-1 << 40, ..) when absent.
vec2l placement_member_tile(const std::string& text, const std::string& name, s64 per_tile) {
  constexpr s64 ABSENT = s64(-1) << 40;
  for (size_t at = text.find(name + "={"); at != std::string::npos; at = text.find(name + "={", at + 1)) {
    if (at > 0 && text[at - 1] != ' ' && text[at - 1] != '{') continue;
    const std::string point = text.substr(at + name.size() + 1);
    const std::string x = placement_member(point, "x"), y = placement_member(point, "y");
    if (x.empty() || y.empty()) return {ABSENT, ABSENT};
    return {s64(std::floor(std::stod(x) / f64(per_tile))), s64(std::floor(std::stod(y) / f64(per_tile)))};
  }
  return {ABSENT, ABSENT};
}

// The client's objects whose text starts with the kind ("Cart", "TradeRunTask" ...) and whose
// owner is `owner`: id -> text.
std::map<u64, std::string> placement_objects(const Test_Client& client, const std::string& kind, u64 owner) {
  std::map<u64, std::string> out;
  for (const auto& [key, text] : client.replicated().objects)
    if (text.rfind(kind + " {", 0) == 0 && placement_member(text, "owner_id") == std::to_string(owner))
      out[key.second] = text;
  return out;
}

// A player logged in at the node, watching the moved unit's chunk with replicated objects kept.
bool placement_watch(Test_Client& client, Cluster_Node& node, const std::string& name) {
  client.keep_replicated_objects();
  if (!client.connect(server_game_port(node.env), 10.0, node.host)) return false;
  client.send_hello();
  client.next_message();
  client.send_login(name, "pw");
  const bool in = client.pump_until([&] {
    for (const std::vector<u8>& m : client.pending())
      if (server_call_id(m) == RPC_SERVER_ID::PLAYER_LOGIN) return true;
    return false;
  }, 30);
  if (in) client.send(pack_rpc_subscribe_chunk({-1, 0}));
  return in;
}

struct Placement_Unit {
  s64 id = 0;
  std::string owner;
  s64 epoch = 0;
  s64 cost = 0;
  bool ready = false;
};

class Cluster_Placement : public Migrated_Database_Test {
 protected:
  // The store's units in id order, read in one statement.
  std::vector<Placement_Unit> units() {
    const std::string text = sql(
        "SELECT string_agg(id || ' ' || coalesce(owner_node_id, '-') || ' ' || authority_epoch || ' ' || tick_cost_us "
        "|| ' ' || ready::int, ' ' ORDER BY id) FROM simulation_units");
    std::vector<Placement_Unit> out;
    std::istringstream in(text);
    Placement_Unit unit;
    int ready = 0;
    while (in >> unit.id >> unit.owner >> unit.epoch >> unit.cost >> ready) {
      unit.ready = ready != 0;
      out.push_back(unit);
    }
    return out;
  }
  // The ids of the rows a statement selects, ascending and space-separated.
  std::string ids(const std::string& table, const std::string& where) {
    return sql("SELECT coalesce(string_agg(id::text, ' ' ORDER BY id), '') FROM " + table + " WHERE " + where);
  }
};

TEST_F(Cluster_Placement, ANewNodeIsGivenTheHeaviestUnitWithItsWalkersAtOneAgreedTickAndBothTickTogether) {
  sql(cluster_unit_owners_sql({"a", "a", "a", "a"}));
  // Costs as if a had published them, kept against a's own publications: the third and fourth
  // unit tie as the heaviest, and the lower id of the two is the pick.
  sql("UPDATE simulation_units u SET tick_cost_us = c.cost FROM (SELECT id, (ARRAY[5, 40, 900, 900])[row_number() "
      "OVER (ORDER BY id)] AS cost FROM simulation_units) c WHERE u.id = c.id");
  sql(cluster_keep_unit_costs_sql());
  Cluster_Fixture cluster(database_url(), PLACEMENT_SECRET_HEX);
  // a writes its digest at the drain, b after hydrating its new unit; both again at quit.
  Cluster_Node& a = cluster.add("a", "127.0.0.1");
  a.env.insert(a.env.end(), {"QUORLS_WORLD_DIGEST=digest.txt", "QUORLS_DEBUG_CALLS=1", "QUORLS_DEBUG_PLAYERS=ann"});
  Cluster_Node& b = cluster.add("b", "127.0.0.2");
  b.env.push_back("QUORLS_WORLD_DIGEST=digest.txt");
  ASSERT_TRUE(cluster.start("a", {"b"}));
  ASSERT_TRUE(cluster.wait_for_output("a", PLACEMENT_ADMITTED, PLACEMENT_START_SECONDS)) << a.process->output();
  // ann's account is made before b starts, so b knows the owner of the tasks it hydrates (a node
  // reads the accounts at its start).
  Test_Client ann;
  ASSERT_TRUE(placement_watch(ann, a, "ann")) << a.process->output();
  // b boots deaf to a meanwhile, so it joins only once the quorls below are under way.
  ASSERT_TRUE(cluster.start("b", {"a"}, "block_host 127.0.0.1\n"));

  // In the unit to move: a quorl beside a parked cart, sent on a trade run to an exchange across
  // the unit, and a second quorl by a stack of logs that a stockpile further on wants.
  const u64 ann_id = std::stoull(sql("SELECT id FROM users WHERE username = 'ann'"));
  ann.send(pack_rpc_debug_set_world_clock(10 * 3600, 1));  // working hours
  ann.send(pack_rpc_debug_spawn_entity(ann_id, ENTITY_TYPE::QUORL, PLACEMENT_TOWER_TILE));
  ann.send(pack_rpc_debug_spawn_entity(ann_id, ENTITY_TYPE::CART, PLACEMENT_CART_TILE));
  ann.send(pack_rpc_debug_place_built_exchange(ann_id, PLACEMENT_EXCHANGE_TILE));
  std::map<u64, std::string> carts, exchanges;
  ASSERT_TRUE(ann.pump_until([&] {
    carts = placement_objects(ann, "Cart", ann_id);
    exchanges = placement_objects(ann, "Exchange", ann_id);
    return carts.size() == 1 && exchanges.size() == 1;
  }, 20)) << a.process->output();
  const u64 cart = carts.begin()->first, exchange = exchanges.begin()->first;
  // Smaller ids choose first: the first quorl takes the run, the second the haul.
  ann.send(pack_rpc_send_trade_run(cart, PLACEMENT_EXCHANGE_TILE, exchange, ITEM_TYPE::BREAD));
  ann.send(pack_rpc_debug_spawn_entity(ann_id, ENTITY_TYPE::QUORL, PLACEMENT_LOGS_TILE));
  ann.send(pack_rpc_debug_spawn_items(ann_id, ITEM_TYPE::LOG, 3, PLACEMENT_LOGS_TILE));
  ann.send(pack_rpc_spawn_stockpile(PLACEMENT_STOCKPILE_TILE, PLACEMENT_STOCKPILE_TILE));
  u64 run = 0, haul = 0, tower = 0, walker = 0, logs = 0;
  ASSERT_TRUE(ann.pump_until([&] {
    const std::map<u64, std::string> runs = placement_objects(ann, "TradeRunTask", ann_id);
    const std::map<u64, std::string> hauls = placement_objects(ann, "StockpileHaulTask", ann_id);
    if (runs.size() != 1 || hauls.size() != 1) return false;
    run = runs.begin()->first;
    haul = hauls.begin()->first;
    tower = std::stoull("0" + placement_member(runs.begin()->second, "assigned_quorl_id"));
    walker = std::stoull("0" + placement_member(hauls.begin()->second, "assigned_quorl_id"));
    logs = std::stoull("0" + placement_member(hauls.begin()->second, "itemid"));
    // Towing out, and carrying the logs towards the stockpile.
    return placement_member(runs.begin()->second, "trade_state") == "OUTBOUND" &&
           placement_member(hauls.begin()->second, "haul_state") == "HAULING";
  }, 40)) << a.process->output();
  ASSERT_NE(tower, walker);
  const std::string hitched = placement_objects(ann, "Cart", ann_id)[cart];
  EXPECT_EQ(placement_member(hitched, "state"), "HITCHED") << hitched;
  EXPECT_EQ(placement_member(hitched, "hitched_quorl_id"), std::to_string(tower)) << hitched;

  // Now b may join: the control node a gives it the pick at one agreed tick.
  std::vector<Placement_Unit> before = units();
  ASSERT_EQ(before.size(), 4u);
  cluster.set_faults("b", "");
  std::vector<Placement_Unit> after;
  const double move_ends = cluster_now() + PLACEMENT_MOVE_SECONDS;
  for (int i = 0; i < 5000 && after.empty() && cluster_now() < move_ends; i++) {
    std::vector<Placement_Unit> seen = units();
    for (const Placement_Unit& unit : seen)
      if (unit.owner == "b") after = seen;
    if (after.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(after.size(), 4u) << a.process->output() << "\n---- b\n" << b.process->output();
  const s64 pinned[4] = {5, 40, 900, 900};
  for (size_t i = 0; i < after.size(); i++) {
    SCOPED_TRACE(after[i].id);
    EXPECT_EQ(after[i].cost, pinned[i]);
    EXPECT_EQ(after[i].owner, i == PLACEMENT_PICKED ? "b" : "a");
    EXPECT_EQ(after[i].epoch, before[i].epoch + (i == PLACEMENT_PICKED ? 1 : 0));
  }
  const s64 moved_id = before[PLACEMENT_PICKED].id;
  const s64 moved_epoch = before[PLACEMENT_PICKED].epoch;
  const std::string moved = std::to_string(moved_id);
  // The store files the unit's creatures, stack and open tasks under it, the tasks at the epoch
  // the move gave it, and holds the exchange on its tiles.
  std::set<u64> creatures = {tower, walker, cart};
  std::string creature_ids;
  for (u64 id : creatures) creature_ids += (creature_ids.empty() ? "" : " ") + std::to_string(id);
  EXPECT_EQ(ids("entities", "NOT deleted AND owner_id = " + std::to_string(ann_id) + " AND simulation_unit_id = " + moved),
            creature_ids);
  EXPECT_EQ(ids("item_stacks", "simulation_unit_id = " + moved), std::to_string(logs));
  EXPECT_EQ(ids("tasks", "state IN (2, 3) AND executor_unit_id = " + moved + " AND executor_unit_epoch = " +
                             std::to_string(moved_epoch + 1)),
            std::to_string(std::min(run, haul)) + " " + std::to_string(std::max(run, haul)));
  EXPECT_EQ(ids("blocks", "x = " + std::to_string(PLACEMENT_EXCHANGE_TILE.x) + " AND y = " +
                              std::to_string(PLACEMENT_EXCHANGE_TILE.y)),
            std::to_string(exchange));

  ASSERT_TRUE(cluster.wait_for_output("a", PLACEMENT_COMMITTED, PLACEMENT_MOVE_SECONDS)) << a.process->output();
  const s64 committed = cluster_number_after(a.process->output(), PLACEMENT_COMMITTED);
  EXPECT_EQ(std::to_string(committed), sql("SELECT topology_revision FROM world_topology WHERE id = 1"));
  const std::string drained_digest = read_file(a.process->path("digest.txt"));

  // b hydrates its unit, marks it ready (one more epoch) and is admitted.
  ASSERT_TRUE(cluster.wait_for_output("b", PLACEMENT_ADMITTED, PLACEMENT_MOVE_SECONDS)) << b.process->output();
  const s64 committed_tick =
      cluster_number_after(a.process->output(), PLACEMENT_COMMITTED + std::to_string(committed) + " tick=");
  const s64 joined = cluster_number_after(b.process->output(), PLACEMENT_ADMITTED);
  EXPECT_GT(joined, committed_tick);
  EXPECT_TRUE(cluster.wait_for_output("a", "Game node b joined the simulation at tick " + std::to_string(joined) + ".",
                                      PLACEMENT_MOVE_SECONDS))
      << a.process->output();
  // What b holds of the unit is what a held at its drain, but for the revisions and epochs the
  // move and the readiness mark raise, and the saved execution states: a saved one for every
  // creature at the drain, and the readiness mark clears them once b has restored them.
  const std::string square = sql("SELECT min_x || ' ' || min_y || ' ' || size FROM simulation_units WHERE id = " + moved);
  const std::vector<std::string> a_lines = placement_unit_digest(drained_digest, moved_id, square);
  const std::string hydrated_digest = read_file(b.process->path("digest.txt"));
  const std::vector<std::string> b_lines = placement_unit_digest(hydrated_digest, moved_id, square);
  EXPECT_EQ(a_lines, b_lines);
  EXPECT_EQ(b_lines.size(), lines_of(hydrated_digest).size()) << "b holds more than its unit";
  for (u64 id : {tower, walker, cart, logs, exchange, run, haul}) {
    const std::string key = "id=" + std::to_string(id) + " ";
    EXPECT_TRUE(std::any_of(a_lines.begin(), a_lines.end(), [&](const std::string& l) { return l.find(key) != std::string::npos; }))
        << id;
  }
  const std::pair<s64, s64> drained_states = placement_saved_states(drained_digest, moved_id);
  const std::pair<s64, s64> hydrated_states = placement_saved_states(hydrated_digest, moved_id);
  EXPECT_GE(drained_states.second, 3);
  EXPECT_EQ(drained_states.first, drained_states.second);
  EXPECT_EQ(hydrated_states, std::make_pair(s64(0), drained_states.second));
  // At the drain the walker was still on its way, carrying the logs, and the cart going out.
  std::string walker_line, haul_line, run_line;
  for (const std::string& line : a_lines) {
    if (line.rfind("entities id=" + std::to_string(walker) + " ", 0) == 0) walker_line = line;
    if (line.rfind("tasks id=" + std::to_string(haul) + " ", 0) == 0) haul_line = line;
    if (line.rfind("tasks id=" + std::to_string(run) + " ", 0) == 0) run_line = line;
  }
  EXPECT_NE(haul_line.find("\"haul_state\":\"HAULING\""), std::string::npos) << haul_line;
  EXPECT_NE(run_line.find("\"trade_state\":\"OUTBOUND\""), std::string::npos) << run_line;
  ASSERT_FALSE(walker_line.empty());
  const vec2l drained_tile = {s64(std::floor(std::stod(placement_member(walker_line, "x")) / LOD_TILE_PIXELS[0])),
                              s64(std::floor(std::stod(placement_member(walker_line, "y")) / LOD_TILE_PIXELS[0]))};
  EXPECT_TRUE(drained_tile.x != PLACEMENT_STOCKPILE_TILE.x || drained_tile.y != PLACEMENT_STOCKPILE_TILE.y)
      << walker_line;
  const std::string carried = "item_slots stack_id=" + std::to_string(logs) + " owner_kind=3 owner_key=" +
                              std::to_string(walker) + " ";  // 3: a creature holds it
  EXPECT_TRUE(std::any_of(a_lines.begin(), a_lines.end(), [&](const std::string& l) { return l.rfind(carried, 0) == 0; }));

  // On b the walker arrives where it was walking and sets the logs down there; the cart stays
  // hitched to its quorl and travels on with it.
  // A login goes to the node owning the player's camera: bob's lies in the moved unit.
  sql(cluster_player_account_sql("bob", 802, f32(-1 * CHUNK_IN_PIXELS + 100), 100.0f));
  Test_Client bob;
  ASSERT_TRUE(placement_watch(bob, b, "bob")) << b.process->output();
  std::string first_cart;
  ASSERT_TRUE(bob.pump_until([&] {
    first_cart = placement_objects(bob, "Cart", ann_id)[cart];
    return !first_cart.empty();
  }, 20)) << b.process->output();
  EXPECT_EQ(placement_member(first_cart, "state"), "HITCHED") << first_cart;
  EXPECT_EQ(placement_member(first_cart, "hitched_quorl_id"), std::to_string(tower)) << first_cart;
  std::string walker_text, logs_text;
  EXPECT_TRUE(bob.pump_until([&] {
    walker_text = placement_objects(bob, "Quorl", ann_id)[walker];
    logs_text = placement_objects(bob, "ItemStack", ann_id)[logs];
    return placement_member(logs_text, "kind") == "SIMULATION_UNIT";
  }, 30)) << walker_text << "\n" << logs_text << "\n" << b.process->output();
  const vec2l dropped = placement_member_tile(logs_text, "pos", 1);
  const vec2l arrived = placement_member_tile(walker_text, "p", LOD_TILE_PIXELS[0]);
  EXPECT_EQ(dropped.x, PLACEMENT_STOCKPILE_TILE.x) << logs_text;
  EXPECT_EQ(dropped.y, PLACEMENT_STOCKPILE_TILE.y) << logs_text;
  EXPECT_EQ(arrived.x, PLACEMENT_STOCKPILE_TILE.x) << walker_text;
  EXPECT_EQ(arrived.y, PLACEMENT_STOCKPILE_TILE.y) << walker_text;
  const std::string last_cart = placement_objects(bob, "Cart", ann_id)[cart];
  const std::string last_tower = placement_objects(bob, "Quorl", ann_id)[tower];
  EXPECT_EQ(placement_member(last_cart, "state"), "HITCHED") << last_cart;
  EXPECT_EQ(placement_member(last_cart, "hitched_quorl_id"), std::to_string(tower)) << last_cart;
  const vec2l cart_from = placement_member_tile(first_cart, "p", LOD_TILE_PIXELS[0]);
  const vec2l cart_to = placement_member_tile(last_cart, "p", LOD_TILE_PIXELS[0]);
  const vec2l tower_at = placement_member_tile(last_tower, "p", LOD_TILE_PIXELS[0]);
  EXPECT_TRUE(cart_to.x != cart_from.x || cart_to.y != cart_from.y) << first_cart << "\n" << last_cart;
  EXPECT_LE(std::max(std::abs(cart_to.x - tower_at.x), std::abs(cart_to.y - tower_at.y)), 2) << last_tower;
  EXPECT_EQ(bob.unreadable_replication_messages(), 0);

  std::vector<Placement_Unit> settled;
  const double ready_ends = cluster_now() + PLACEMENT_MOVE_SECONDS;
  for (int i = 0; i < 1000 && cluster_now() < ready_ends; i++) {
    settled = units();
    if (settled.size() == 4 && settled[PLACEMENT_PICKED].ready) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(settled.size(), 4u);
  EXPECT_TRUE(settled[PLACEMENT_PICKED].ready);
  EXPECT_EQ(settled[PLACEMENT_PICKED].owner, "b");
  EXPECT_EQ(settled[PLACEMENT_PICKED].epoch, moved_epoch + 2);
  // The run still under way is executed at the epoch b's readiness mark gave the unit.
  EXPECT_EQ(ids("tasks", "state IN (2, 3) AND executor_unit_id = " + moved + " AND executor_unit_epoch = " +
                             std::to_string(moved_epoch + 2)),
            std::to_string(run));
  EXPECT_EQ(cluster.metric("a", "torvane_server_simulation_units"), "3");
  EXPECT_EQ(cluster.metric("b", "torvane_server_simulation_units"), "1");

  // Both keep simulating within a tick of each other.
  const s64 first_tick = cluster.metric_number("b", PLACEMENT_TICK);
  s64 last_tick = first_tick;
  for (int i = 0; i < 10; i++) {
    const s64 a_before = cluster.metric_number("a", PLACEMENT_TICK);
    const s64 b_tick = cluster.metric_number("b", PLACEMENT_TICK);
    const s64 a_after = cluster.metric_number("a", PLACEMENT_TICK);
    EXPECT_GE(b_tick, a_before - 1) << "sample " << i;
    EXPECT_LE(b_tick, a_after + 1) << "sample " << i;
    last_tick = b_tick;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GT(last_tick, first_tick);
  for (const char* id : {"a", "b"}) {
    EXPECT_EQ(cluster.metric(id, "torvane_cluster_nodes{state=\"database_live\"}"), "2") << id;
    EXPECT_EQ(cluster.metric(id, "torvane_server_topology_failed_closed"), "0") << id;
    EXPECT_EQ(cluster.metric(id, "torvane_server_simulation_topology_revision"), std::to_string(committed)) << id;
  }

  std::map<std::string, int> codes = cluster.stop_all(30);
  for (const char* id : {"a", "b"}) {
    EXPECT_EQ(codes[id], 0) << id << "\n" << cluster.node(id).process->output();
    EXPECT_EQ(cluster.count_output(id, PLACEMENT_FAILED_CLOSED), 0) << id;
    EXPECT_EQ(cluster.count_output(id, "Simulation tick desynchronized"), 0) << id;
    EXPECT_EQ(cluster.count_output(id, "reason=behaviour failed"), 0) << id;
  }
  // a's digest at quit holds its own three units and nothing of the one it gave away.
  const std::string quit_digest = read_file(a.process->path("digest.txt"));
  EXPECT_NE(quit_digest.find("entities "), std::string::npos);
  const std::vector<std::string> left = placement_unit_digest(quit_digest, moved_id, square);
  EXPECT_EQ(left.size(), 0u) << (left.empty() ? "" : left.front()) << "\n" << (left.size() > 1 ? left[1] : "");
}

}  // namespace
