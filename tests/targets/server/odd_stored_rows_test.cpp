// The built server over a store holding rows it would not have written. A row that a chunk's load
// cannot take as it is (a creature whose saved run state is cut short, a creature of an unknown
// kind, a block whose data is not JSON) and a task of an unknown kind are named in the log, and
// the rest loads; a unit row that does not parse stops start-up before anything is written.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/server_process/server_process.h"
#include "support/database_fixture.h"

namespace odd_stored_rows_test {
namespace {

constexpr double ODD_ROWS_START_SECONDS = 60;  // a sanitizer build starts slowly

class Odd_Stored_Rows : public Database_Test {
 public:
  std::string run(const std::string& statement) { return sql(statement); }

 protected:
  std::vector<std::string> env(std::vector<std::string> extra = {}) {
    return server_env(database_url(), std::move(extra));
  }
  // Runs a server on the empty store to ready and stops it, so the store holds a world; the
  // lines of its quit digest.
  std::vector<std::string> store_a_world() {
    Server_Process server(env({"QUORLS_WORLD_DIGEST=quit.digest"}));
    EXPECT_TRUE(server.wait_for_file("server.ready", ODD_ROWS_START_SECONDS)) << server.output();
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(30), 0) << server.output();
    return lines_of(read_file(server.path("quit.digest")));
  }
  // Every row of the tables that hold the world and its topology, in one text. Of a unit row only
  // what the game-node lease leaves alone: taking the lease raises the epoch of the node's units
  // and sets them not ready before any unit is read.
  std::string stored_world() {
    std::string all;
    for (const char* rows : {"(SELECT id, min_x, min_y, size, owner_node_id FROM simulation_units)", "world_topology",
                             "chunk_navigation_summaries", "blocks", "entities", "item_stacks", "item_slots", "tasks",
                             "stockpiles", "world_clock"}) {
      all += std::string(rows) + ": " +
             sql(std::string("SELECT count(*) || ' ' || coalesce(md5(string_agg(t::text, ',' ORDER BY t::text)), '') "
                             "FROM ") +
                 rows + " t") +
             "\n";
    }
    return all;
  }
};

bool has_line_starting(const std::vector<std::string>& lines, const std::string& start) {
  for (const std::string& line : lines) {
    if (line.rfind(start, 0) == 0) return true;
  }
  return false;
}

// A tile of chunk (0, 0) where the seeded world stands no block (every block kind stands on one
// tile); empty when there is none.
std::string free_tile(const std::vector<std::string>& digest) {
  std::set<std::pair<long, long>> taken;
  for (const std::string& line : digest) {
    if (line.rfind("blocks ", 0) != 0) continue;
    taken.insert({std::atol(digest_field(line, "x").c_str()), std::atol(digest_field(line, "y").c_str())});
  }
  for (long y = 0; y < 32; ++y) {
    for (long x = 0; x < 32; ++x) {
      if (!taken.count({x, y})) return std::to_string(x) + ", " + std::to_string(y);
    }
  }
  return "";
}

// What the odd rows are written beside: the stored world after one run.
struct Stored_World {
  std::string unit;          // the one unit's id
  std::string cow;           // a stored cow's id
  std::string cow_revision;  // and its stored revision
  std::string free_tile;     // "x, y" of a tile of chunk (0, 0) where no block stands
};

// Each writes one row that the chunk's load cannot take as it is and returns the line that names it.
std::string cut_creature_state(Odd_Stored_Rows& store, const Stored_World& world) {
  // A standing cow's run state cut one byte short: magic, version 1, kind cow, then zeros for its
  // motion, its own fields and an empty path; the behaviour flag that ends it is missing.
  store.run("UPDATE entities SET execution_state = '\\x43455845010001" + std::string(2 * (16 + 21 + 4), '0') +
            "'::bytea WHERE id = " + world.cow);
  return "read.entities: invalid execution state; entity frozen id=" + world.cow + " unit=" + world.unit +
         " revision=" + world.cow_revision + " bytes=48";
}

std::string unknown_creature_kind(Odd_Stored_Rows& store, const Stored_World& world) {
  // A kind a later version of the program might store; this one does not know it.
  std::string goat = store.run("INSERT INTO entity_types (name) VALUES ('Goat') RETURNING id");
  store.run("INSERT INTO entities (id, entity_type, owner_id, x, y, health, data, simulation_unit_id, revision) "
            "VALUES (9201, " + goat + ", 0, 300, 300, 100, '{}', " + world.unit + ", 1)");
  return "read.entities: entity 9201 has unknown entity_type id=" + goat + " (not in registry); skipping.";
}

std::string block_data_not_json(Odd_Stored_Rows& store, const Stored_World& world) {
  // The column holds JSON; a store written by another program may hold any text there.
  store.run("ALTER TABLE blocks ALTER COLUMN data TYPE text");
  store.run("INSERT INTO users (id, username, password, firstname, lastname, email) VALUES (77, 'p77', '', 'f', "
            "'l', 'p77@example.org')");
  store.run("INSERT INTO blocks (id, block_type, owner_id, x, y, health, state, build_progress, needed_materials, "
            "data, generated) VALUES (9102, (SELECT id FROM block_types WHERE name = 'Wall'), 77, " +
            world.free_tile + ", 100, 0, 1, '[]', 'material: stone', false)");
  return "read.blocks: malformed data JSON for block 9102 at (" + world.free_tile + "); specialization dropped.";
}

// Every odd row at once (their lines are distinct): each is named, its fault stays with it, and
// the rest of its chunk loads, so the node becomes ready.
TEST_F(Odd_Stored_Rows, EachOddChunkRowIsNamedAndTheRestLoads) {
  std::vector<std::string> digest = store_a_world();
  Stored_World world;
  world.unit = sql("SELECT id FROM simulation_units");
  world.cow = sql("SELECT e.id FROM entities e JOIN entity_types t ON t.id = e.entity_type "
                  "WHERE t.name = 'Cow' AND NOT e.deleted ORDER BY e.id LIMIT 1");
  ASSERT_FALSE(world.cow.empty()) << "the seeded world stores its animals";
  world.cow_revision = sql("SELECT revision FROM entities WHERE id = " + world.cow);
  world.free_tile = free_tile(digest);
  ASSERT_FALSE(world.free_tile.empty());
  std::vector<std::string> lines;
  for (auto write : {cut_creature_state, unknown_creature_kind, block_data_not_json}) {
    lines.push_back(write(*this, world));
  }
  const std::string others = sql("SELECT count(*) FROM entities WHERE NOT deleted AND id NOT IN (9201, " + world.cow +
                                 ")");

  Server_Process restarted(env({"QUORLS_WORLD_DIGEST=ready.digest", "QUORLS_STOP_AFTER_READY=1"}));
  ASSERT_EQ(restarted.wait_exit(ODD_ROWS_START_SECONDS), 0) << restarted.output();
  std::string out = restarted.output();
  for (const std::string& line : lines) EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  EXPECT_NE(out.find("SimulationUnit ready id=" + world.unit + " "), std::string::npos) << out;
  EXPECT_EQ(out.find("SimulationUnit hydration failed"), std::string::npos) << out;

  std::vector<std::string> ready = lines_of(read_file(restarted.path("ready.digest")));
  EXPECT_TRUE(has_line_starting(ready, "blocks id=9102 block_type=Wall ")) << "the wall loads with its defaults";
  EXPECT_FALSE(has_line_starting(ready, "entities id=9201 ")) << "the unknown creature stays out of the world";
  long creatures = 0;
  for (const std::string& line : ready) {
    const std::string id = digest_field(line, "id");
    if (line.rfind("entities ", 0) == 0 && id != world.cow && id != "9201") creatures++;
  }
  EXPECT_EQ(std::to_string(creatures), others) << "every other stored creature came back";
  EXPECT_EQ(sql("SELECT count(*) FROM entities WHERE id = 9201 AND NOT deleted"), "1") << "its row is kept";
}

// Tasks load with the readiness commit, after every chunk: one of an unknown kind is skipped and
// the rest load.
TEST_F(Odd_Stored_Rows, ATaskOfAnUnknownKindIsSkippedAndTheNodeBecomesReady) {
  store_a_world();
  sql("INSERT INTO users (id, username, password, firstname, lastname, email) VALUES (77, 'p77', '', 'f', 'l', "
      "'p77@example.org')");
  const std::string dig = sql("INSERT INTO task_types (name) VALUES ('DigTask') RETURNING id");
  const char* task = "INSERT INTO tasks (id, task_type, owner_id, state, location_x, location_y, data) VALUES ";
  sql(task + std::string("(9301, (SELECT id FROM task_types WHERE name = 'WalkTask'), 77, 1, 5, 5, '{}')"));
  sql(task + std::string("(9302, ") + dig + ", 77, 1, 6, 6, '{}')");
  sql(task + std::string("(9303, (SELECT id FROM task_types WHERE name = 'WalkTask'), 77, 1, 7, 7, '{}')"));

  Server_Process restarted(env({"QUORLS_WORLD_DIGEST=ready.digest", "QUORLS_STOP_AFTER_READY=1"}));
  ASSERT_EQ(restarted.wait_exit(ODD_ROWS_START_SECONDS), 0) << restarted.output();
  std::string out = restarted.output();
  EXPECT_NE(out.find("read.tasks: task 9302 has unknown task_type id=" + dig + "; skipping."), std::string::npos)
      << out;
  EXPECT_NE(out.find("SimulationUnit ready id="), std::string::npos) << out;
  std::vector<std::string> ready = lines_of(read_file(restarted.path("ready.digest")));
  EXPECT_TRUE(has_line_starting(ready, "tasks id=9301 task_type=WalkTask "));
  EXPECT_FALSE(has_line_starting(ready, "tasks id=9302 "));
  EXPECT_TRUE(has_line_starting(ready, "tasks id=9303 task_type=WalkTask "));
}

TEST_F(Odd_Stored_Rows, AUnitRowThatDoesNotParseStopsStartUpAndWritesNothing) {
  store_a_world();
  // Sides are powers of two; the table would refuse 3 itself, so the check goes first.
  sql("ALTER TABLE simulation_units DROP CONSTRAINT simulation_units_size_check");
  sql("UPDATE simulation_units SET size = 3");
  const std::string before = stored_world();
  const std::string epoch = sql("SELECT authority_epoch FROM simulation_units");
  {
    Server_Process refused(env());
    // Start-up ends as any failed start-up step does: through quit, exit 1.
    EXPECT_EQ(refused.wait_exit(ODD_ROWS_START_SECONDS), 1) << refused.output();
    std::string out = refused.output();
    EXPECT_NE(out.find("SimulationUnit reconciliation failed: invalid SimulationUnit placement row"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("Database async persistence ready"), std::string::npos) << "start-up stopped there";
    EXPECT_FALSE(file_exists(refused.path("server.ready")));
  }
  EXPECT_EQ(stored_world(), before);
  EXPECT_EQ(sql("SELECT (authority_epoch - " + epoch + ") || ' ' || ready FROM simulation_units"), "1 false")
      << "only the lease's reset, no readiness";
}

}  // namespace
}  // namespace odd_stored_rows_test
