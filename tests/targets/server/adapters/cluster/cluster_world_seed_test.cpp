// The seeded world for cluster tests and the store's world digest: a small seeded world reads
// back with its counts and its work across units, a haul whose goods lie on another node is
// claimed by the node of its stockpile, a real node claims and hydrates it exactly,
// with no quorl standing on a block terrain generation places, and the digest comparison allows
// the fence changes of a move and nothing else.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "game/domain/players.h"
#include "game/model/task_manager.h"
#include "game/simulation/changes/persistence_state.h"
#include "game/simulation/world/simulation_unit_lifecycle.h"
#include "support/server_process/server_process.h"
#include "support/world_seed/store_world_digest.h"
#include "support/world_seed/world_seed.h"
#include "targets/server/database/migrated_database_test.h"
#include "targets/server/database/tasks/database_task_store.h"
#include "targets/server/database/topology/database_node_authority.h"

namespace cluster_world_seed_test {
namespace {

constexpr double SEED_START_SECONDS = 60;  // a sanitizer build starts slowly

// Two by two chunks in four units of one chunk, 60 quorls and six work chains (two of each kind).
World_Seed_Counts small_world() {
  World_Seed_Counts counts;
  counts.chunks_per_side = 2;
  counts.unit_side = 1;
  counts.players = 3;
  counts.quorls = 60;
  counts.quorls_per_chain = 10;
  return counts;
}

class World_Seed_Store : public Migrated_Database_Test {
 protected:
  // The unit holding a tile, by the units' squares (chunks of 32 tiles).
  std::string unit_of_tile(const std::string& x, const std::string& y) {
    return sql("SELECT id FROM simulation_units WHERE floor(" + x + "::numeric / 32) BETWEEN min_x AND min_x + size - 1 "
               "AND floor(" + y + "::numeric / 32) BETWEEN min_y AND min_y + size - 1");
  }
};

TEST_F(World_Seed_Store, ASmallSeededWorldReadsBackWithItsCountsAndWorkAcrossUnits) {
  World_Seed seed = seed_world(db, small_world());
  ASSERT_TRUE(seed.ok) << seed.error;
  EXPECT_EQ(seed.unit_ids.size(), 4u);
  EXPECT_EQ(seed.chains, 6);

  Store_World_Digest stored = read_store_world_digest(db);
  ASSERT_TRUE(stored.ok) << stored.error;
  std::map<std::string, s64> per_table;
  for (const World_Digest_Object& object : stored.objects) per_table[object.key.substr(0, object.key.find(' '))]++;
  // Wood: tree and stockpile; grain: wheat, mill and bakery; trade: two exchanges and a cart;
  // and a larder for each quorl. Stacks: logs in the stockpile and cut logs awaiting their haul;
  // wheat in the mill and flour in the bakery; the cart's cargo and gold in custody at the far
  // exchange; bread in each larder.
  const std::map<std::string, s64> expected = {{"blocks", 2 * 1 + 2 * 3 + 2 * 2},
                                               {"entities", 60 + 2},
                                               {"stockpiles", 2 + 60},
                                               {"tasks", 2 * 2 + 2 * 3 + 2 * 1},
                                               {"item_stacks", 2 * 2 + 2 * 2 + 2 * 2 + 60},
                                               {"item_slots", 2 * 2 + 2 * 2 + 2 * 2 + 60}};
  EXPECT_EQ(per_table, expected);
  EXPECT_EQ(seed.larders, 60);
  EXPECT_EQ(seed.stacks, per_table["item_stacks"]);
  EXPECT_EQ(seed.blocks + seed.stockpiles, per_table["blocks"] + per_table["stockpiles"]);
  EXPECT_EQ(seed.quorls + seed.carts, per_table["entities"]);
  EXPECT_EQ(seed.tasks, per_table["tasks"]);

  // Every creature is filed under the unit that holds it; quorls stand in every unit.
  EXPECT_EQ(sql("SELECT count(*) FROM entities e JOIN simulation_units u ON u.id = e.simulation_unit_id WHERE "
                "floor(e.x / 1024) BETWEEN u.min_x AND u.min_x + u.size - 1 AND "
                "floor(e.y / 1024) BETWEEN u.min_y AND u.min_y + u.size - 1"),
            "62");
  EXPECT_EQ(sql("SELECT count(DISTINCT simulation_unit_id) FROM entities"), "4");
  // Every quorl stands on its owner's one-tile larder, which holds the owner's loaves, filed under
  // the quorl's unit.
  EXPECT_EQ(sql("SELECT count(*) FROM entities e JOIN entity_types k ON k.id = e.entity_type AND k.name = 'Quorl' "
                "JOIN stockpiles p ON p.owner_id = e.owner_id AND p.start_x = floor(e.x / 32) AND p.start_y = "
                "floor(e.y / 32) AND p.end_x = p.start_x + 1 AND p.end_y = p.start_y + 1 "
                "JOIN item_slots sl ON sl.owner_kind = 1 AND sl.x = p.start_x AND sl.y = p.start_y "
                "JOIN item_stacks s ON s.id = sl.stack_id AND s.owner_id = e.owner_id AND s.count = 84 AND s.state = 0 "
                "AND s.simulation_unit_id = e.simulation_unit_id "
                "JOIN item_types t ON t.id = s.item_type AND t.name = 'Bread'"),
            "60");
  // Each stack of the work lies where its holder stands, in the unit holding that tile, and is
  // filed under that unit: logs on the stockpile's tiles, on the ground reserved for their hauls
  // and on the cart, wheat in the mills, flour in the bakeries, gold at the far exchanges.
  EXPECT_EQ(sql("SELECT string_agg(what, ' ' ORDER BY what) FROM (SELECT t.name || '@' || CASE sl.owner_kind "
                "WHEN 1 THEN (SELECT coalesce((SELECT 'stockpile' FROM stockpiles p WHERE sl.x BETWEEN p.start_x AND "
                "p.end_x - 1 AND sl.y BETWEEN p.start_y AND p.end_y - 1), 'ground') WHERE sl.owner_key = "
                "s.simulation_unit_id) "
                "WHEN 2 THEN (SELECT b.data->>'type' FROM blocks b WHERE b.id = sl.owner_key AND b.x = sl.x AND "
                "b.y = sl.y) "
                "WHEN 3 THEN (SELECT k.name FROM entities e JOIN entity_types k ON k.id = e.entity_type WHERE "
                "e.id = sl.owner_key AND floor(e.x / 32) = sl.x AND floor(e.y / 32) = sl.y AND e.owner_id = "
                "s.owner_id) "
                "WHEN 4 THEN (SELECT k.name FROM blocks b JOIN block_types k ON k.id = b.block_type WHERE b.id = "
                "sl.owner_key AND b.x = sl.x AND b.y = sl.y AND b.owner_id = s.owner_id) END || CASE WHEN s.state "
                "& 2 <> 0 THEN '(reserved)' ELSE '' END AS what "
                "FROM item_stacks s JOIN item_slots sl ON sl.stack_id = s.id JOIN item_types t ON t.id = "
                "s.item_type JOIN simulation_units u ON u.id = s.simulation_unit_id WHERE floor(sl.x / 32.0) "
                "BETWEEN u.min_x AND u.min_x + u.size - 1 AND floor(sl.y / 32.0) BETWEEN u.min_y AND u.min_y + "
                "u.size - 1 AND t.name <> 'Bread') x"),
            "Flour@BAKERY Flour@BAKERY Gold@Exchange Gold@Exchange ItemWheat@MILL ItemWheat@MILL Log@Cart Log@Cart "
            "Log@ground(reserved) Log@ground(reserved) Log@stockpile Log@stockpile");
  // The players' accounts, their cameras over different units.
  EXPECT_EQ(sql("SELECT count(*) FROM users WHERE username LIKE 'player%' AND password <> ''"), "3");
  EXPECT_EQ(sql("SELECT count(DISTINCT (floor(camera_x / 1024), floor(camera_y / 1024))) FROM users WHERE "
                "username LIKE 'player%'"),
            "3");

  // Each chain's far end lies in another unit than its start.
  const std::string hauls = sql(
      "SELECT string_agg(location_x || ',' || location_y || ',' || (data->'source_location'->>'x') || ',' || "
      "(data->'source_location'->>'y'), ';') FROM tasks t JOIN task_types k ON k.id = t.task_type "
      "WHERE k.name = 'StockpileHaulTask'");
  ASSERT_FALSE(hauls.empty());
  size_t at = 0;
  s64 checked = 0;
  while (at < hauls.size()) {
    size_t end = hauls.find(';', at);
    if (end == std::string::npos) end = hauls.size();
    std::vector<std::string> v;
    size_t f = at;
    for (int i = 0; i < 4; i++) {
      size_t comma = hauls.find(',', f);
      v.push_back(hauls.substr(f, (i < 3 ? comma : end) - f));
      f = comma + 1;
    }
    EXPECT_NE(unit_of_tile(v[0], v[1]), unit_of_tile(v[2], v[3])) << hauls;
    checked++;
    at = end + 1;
  }
  EXPECT_EQ(checked, 2);
  // A grain chain's tasks follow its reap in id order: the mill's and the bakery's hauls.
  EXPECT_EQ(sql("SELECT count(*) FROM tasks t JOIN task_types k ON k.id = t.task_type, LATERAL (SELECT r.location_x, "
                "r.location_y FROM tasks r JOIN task_types rk ON rk.id = r.task_type WHERE rk.name = 'ReapTask' AND "
                "r.id < t.id ORDER BY r.id DESC LIMIT 1) r WHERE k.name = 'CraftHaulTask' AND (floor(t.location_x / "
                "32.0), floor(t.location_y / 32.0)) <> (floor(r.location_x / 32.0), floor(r.location_y / 32.0))"),
            "4")
      << "each grain chain's mill and bakery stand outside the wheat's unit";
  EXPECT_EQ(sql("SELECT count(*) FROM tasks t JOIN task_types k ON k.id = t.task_type WHERE k.name = 'TradeRunTask' AND "
                "(floor((data->'exchange_pos'->>'x')::numeric / 32), floor((data->'exchange_pos'->>'y')::numeric / 32)) "
                "<> (floor((data->'home_pos'->>'x')::numeric / 32), floor((data->'home_pos'->>'y')::numeric / 32))"),
            "2");

  // Mills grind flour and bakeries bake bread without end.
  EXPECT_EQ(sql("SELECT string_agg(b.data->>'type' || ':' || (b.data->'orders'->0->>'item_type') || ':' || "
                "(b.data->'orders'->0->>'order_type'), ' ' ORDER BY b.id) FROM blocks b JOIN block_types t ON "
                "t.id = b.block_type WHERE t.name = 'Workshop'"),
            "MILL:Flour:INFINITE BAKERY:Bread:INFINITE MILL:Flour:INFINITE BAKERY:Bread:INFINITE");

  // The seed node has left: no live node, every unit ownerless for the first node to claim.
  EXPECT_EQ(sql("SELECT count(*) FROM simulation_units WHERE owner_node_id IS NULL AND NOT ready"), "4");
  EXPECT_EQ(sql("SELECT count(*) FROM game_nodes WHERE lease_expires_at > clock_timestamp()"), "0");
}

// A seeded haul whose cut logs lie in another node's unit is work that crosses nodes: the node
// holding the stockpile loads the queued haul and claims it for one of its quorls, and the claim
// takes the far stack as it lies, reserved for this haul, without reserving it again.
TEST_F(World_Seed_Store, ASeededHaulFromAnotherNodesUnitIsClaimedByTheStockpilesNode) {
  World_Seed seed = seed_world(db, small_world());
  ASSERT_TRUE(seed.ok) << seed.error;
  std::istringstream haul_row(sql(
      "SELECT t.id || ' ' || t.owner_id || ' ' || (t.data->>'itemid') || ' ' || pile.id || ' ' || pile.min_x || ' ' || "
      "pile.min_y || ' ' || pile.size || ' ' || pile.authority_epoch || ' ' || source.id FROM tasks t "
      "JOIN task_types k ON k.id = t.task_type JOIN simulation_units pile ON floor(t.location_x / 32.0) BETWEEN "
      "pile.min_x AND pile.min_x + pile.size - 1 AND floor(t.location_y / 32.0) BETWEEN pile.min_y AND pile.min_y + pile.size - 1 "
      "JOIN simulation_units source ON floor((t.data->'source_location'->>'x')::numeric / 32) BETWEEN source.min_x AND "
      "source.min_x + source.size - 1 AND floor((t.data->'source_location'->>'y')::numeric / 32) BETWEEN source.min_y "
      "AND source.min_y + source.size - 1 WHERE k.name = 'StockpileHaulTask' ORDER BY t.id LIMIT 1"));
  u64 haul = 0, owner = 0, logs = 0, pile_unit = 0, epoch = 0, source_unit = 0;
  vec2l pile_min{};
  s64 pile_size = 0;
  ASSERT_TRUE(haul_row >> haul >> owner >> logs >> pile_unit >> pile_min.x >> pile_min.y >> pile_size >> epoch >>
              source_unit);
  ASSERT_NE(pile_unit, source_unit);
  // Node a holds the stockpile's unit, node b the unit where the logs lie; a quorl of the
  // haul's owner stands in a's unit.
  sql("INSERT INTO game_nodes (node_id, lease_token, simulation_ready, lease_expires_at) VALUES "
      "('a', 11, true, clock_timestamp() + interval '1 hour'), ('b', 12, true, clock_timestamp() + interval '1 hour')");
  sql(tprint("UPDATE simulation_units SET owner_node_id = CASE WHEN id = % THEN 'b' ELSE 'a' END, ready = true",
             source_unit));
  const std::string quorl = sql(tprint("SELECT min(e.id) FROM entities e JOIN entity_types k ON k.id = e.entity_type "
                                       "WHERE k.name = 'Quorl' AND e.owner_id = % AND e.simulation_unit_id = %",
                                       owner, pile_unit));
  ASSERT_FALSE(quorl.empty());
  const std::string stack_before = sql(tprint("SELECT state || ' ' || revision FROM item_stacks WHERE id = %", logs));
  EXPECT_EQ(stack_before.substr(0, 2), "2 ") << "the seeded logs are reserved for their haul";

  const Db_Node_Authority saved = db_node_authority;
  db_node_authority.local_node_id = [] { return std::string_view("a"); };
  db_node_authority.game_node_lease_token = [] { return u64(11); };
  std::vector<std::string> failed_closed;
  static std::vector<std::string>* failures = nullptr;
  failures = &failed_closed;
  db_node_authority.fail_closed = [](std::string_view op, std::string_view detail) {
    failures->push_back(std::string(op) + ": " + std::string(detail));
  };
  init_task_manager(&task_manager);
  task_persistence_states.clear();
  for (u64 player : seed.player_ids) authoritative_players.set(player, make_default_player(player));
  SimulationUnit* unit = create_simulation_unit(pile_unit, epoch, pile_min, pile_size, true);
  if (unit) unit->authoritative = true;

  Db_Result<s64> read = db_read_tasks(db, true);
  Task* task = get_task(haul);
  Quorl q{};
  q.entity.id = entity_id{std::stoull(quorl)};
  q.entity.owner_id = player_id{owner};
  Db_Result<u64> claimed{};
  if (unit && task) claimed = db_claim_task_assignment(db, task, &q, unit);

  if (unit) destroy_simulation_unit(unit);
  authoritative_players.clear();
  task_persistence_states.clear();
  deinit_task_manager(&task_manager);
  db_node_authority = saved;

  ASSERT_TRUE(unit);
  ASSERT_TRUE(read.ok) << read.error;
  ASSERT_TRUE(task) << "the queued haul loads on the node of its stockpile";
  ASSERT_TRUE(claimed.ok) << claimed.error;
  EXPECT_EQ(claimed.value, 2u) << "the haul is claimed";
  EXPECT_EQ(sql(tprint("SELECT state || ' ' || assigned_quorl_id || ' ' || executor_unit_id FROM tasks WHERE id = %",
                       haul)),
            "2 " + quorl + " " + std::to_string(pile_unit));
  EXPECT_EQ(sql(tprint("SELECT state || ' ' || revision FROM item_stacks WHERE id = %", logs)), stack_before)
      << "the far stack keeps its reservation and revision";
  EXPECT_TRUE(failed_closed.empty());
}

TEST_F(World_Seed_Store, ARealNodeClaimsAndHydratesTheSeededWorld) {
  World_Seed seed = seed_world(db, small_world());
  ASSERT_TRUE(seed.ok) << seed.error;
  Store_World_Digest stored = read_store_world_digest(db);
  ASSERT_TRUE(stored.ok) << stored.error;
  ASSERT_GT(stored.objects.size(), size_t(seed.quorls));

  Server_Process node(server_env(database_url(), {"QUORLS_WORLD_DIGEST=ready.digest", "QUORLS_STOP_AFTER_READY=1"}));
  ASSERT_EQ(node.wait_exit(SEED_START_SECONDS), 0) << node.output();
  EXPECT_NE(node.output().find("Claimed 4 ownerless SimulationUnits"), std::string::npos) << node.output();
  // Terrain generation adds its own objects (ids with bit 62) beside the seeded ones.
  std::vector<std::string> held;
  std::set<std::pair<s64, s64>> generated_blocks;  // tiles
  std::vector<std::pair<s64, s64>> quorls;          // tiles
  for (const std::string& line : world_digest_text_lines(read_file(node.path("ready.digest")))) {
    const std::string id = digest_field(line, line.rfind("item_slots ", 0) == 0 ? "stack_id" : "id");
    if ((std::stoull(id) >> 62) == 0) {
      held.push_back(line);
    } else if (line.rfind("blocks ", 0) == 0) {
      generated_blocks.insert({std::stoll(digest_field(line, "x")), std::stoll(digest_field(line, "y"))});
    }
    if (line.rfind("entities ", 0) == 0 && digest_field(line, "entity_type") == "Quorl") {
      quorls.push_back({s64(std::floor(std::stod(digest_field(line, "x")) / 32)),
                        s64(std::floor(std::stod(digest_field(line, "y")) / 32))});
    }
  }
  EXPECT_EQ(world_digest_first_difference(stored.objects, world_digest_objects(held)), "");
  // No quorl stands on a tree, ore or bush that generation placed: it could never take a step.
  ASSERT_EQ(s64(quorls.size()), seed.quorls);
  ASSERT_FALSE(generated_blocks.empty());
  for (const auto& [x, y] : quorls) {
    EXPECT_EQ(generated_blocks.count({x, y}), 0u) << "a quorl on a generated block at " << x << "," << y;
  }
}

const std::string QUORL = "entities id=9 entity_type=Quorl owner_id=1000 x=48 y=48 health=100 data={\"name\":\"a revision=1\"} "
                          "simulation_unit_id=5 revision=3 execution_state=x";
const std::string TASK = "tasks id=12 task_type=WalkTask owner_id=1000 parent_id=null assigned_quorl_id=9 state=2 "
                         "location_x=1 location_y=1 order_index=0 data={} revision=4 executor_unit_id=5 "
                         "executor_unit_epoch=2 claimed_tool_id=0 walk_failed=false";

std::string replaced(std::string line, const std::string& from, const std::string& to) {
  return line.replace(line.find(from), from.size(), to);
}

TEST(World_Digest_Compare, AllowsTheFenceChangesOfAMoveAndCatchesEverythingElse) {
  struct Case {
    const char* what;
    std::vector<std::string> actual;
    std::string difference;  // the start of the first difference, empty when allowed
  };
  const Case cases[] = {
      {"the same", {QUORL, TASK}, ""},
      {"a raised revision, a new unit and a saved run state",
       {replaced(replaced(replaced(QUORL, "revision=3", "revision=4"), "simulation_unit_id=5", "simulation_unit_id=6"),
                 "execution_state=x", "execution_state=x0a"),
        TASK},
       ""},
      {"a task's raised epoch and new unit",
       {QUORL, replaced(replaced(TASK, "executor_unit_epoch=2", "executor_unit_epoch=3"), "executor_unit_id=5",
                        "executor_unit_id=6")},
       ""},
      {"a moved creature", {replaced(QUORL, "x=48", "x=49"), TASK}, "body differs"},
      {"text inside a JSON value that looks like a fence", {replaced(QUORL, "a revision=1", "a revision=2"), TASK},
       "body differs"},
      {"a lowered revision", {replaced(QUORL, "revision=3", "revision=2"), TASK}, "revision went back"},
      {"a lowered epoch", {QUORL, replaced(TASK, "executor_unit_epoch=2", "executor_unit_epoch=1")},
       "executor_unit_epoch went back"},
      {"a lost object", {TASK}, "missing: entities id=9"},
      {"an extra object", {QUORL, TASK, replaced(QUORL, "id=9", "id=10")}, "unexpected: entities id=10"},
  };
  const std::vector<World_Digest_Object> expected = world_digest_objects({TASK, QUORL});
  for (const Case& c : cases) {
    const std::string difference = world_digest_first_difference(expected, world_digest_objects(c.actual));
    if (c.difference.empty()) {
      EXPECT_EQ(difference, "") << c.what;
    } else {
      EXPECT_EQ(difference.rfind(c.difference, 0), 0u) << c.what << ": " << difference;
    }
  }
  // The split itself: the key, the body without the fence and the fence in line order.
  const World_Digest_Object quorl = world_digest_object(QUORL);
  EXPECT_EQ(quorl.key, "entities id=9");
  EXPECT_EQ(quorl.body, "entities id=9 entity_type=Quorl owner_id=1000 x=48 y=48 health=100 data={\"name\":\"a revision=1\"}");
  EXPECT_EQ(quorl.fence, " simulation_unit_id=5 revision=3 execution_state=x");
}

}  // namespace
}  // namespace cluster_world_seed_test
