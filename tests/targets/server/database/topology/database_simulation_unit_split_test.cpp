// The split of a unit into its quadrants and the merge back, against a real store: where every
// stored object lands, which fences refuse a change (and that a refused change leaves every row
// as it was), replies that do not parse, and the argument checks that run before any statement.
#include "targets/server/database/topology/database_simulation_unit_split.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "engine/format.h"
#include "targets/server/database/migrated_database_test.h"
#include "targets/server/database/postgres_backend/database_statements.h"
#include "targets/server/database/topology/database_game_nodes.h"

namespace {

// The child ids a (south-east), b (north-west) and c (north-east) of the unit 100.
constexpr u64 SPLIT_TEST_CHILDREN[3] = {201, 202, 203};
// The quorl and cart pairs that must not be separated, as a JSON array. In the fixture both stand
// in the north-east quarter, so the split can keep them together.
constexpr std::string_view SPLIT_TEST_HITCHED = R"([{"quorl_id":504,"cart_id":505}])";

std::string split_test_describe(const SimulationUnitPlacement& p) {
  return tprint("%:%:%:%:%,%:%:%", p.id, p.owner_node_id, p.authority_epoch, p.ready, p.min_x, p.min_y, p.size,
                p.tick_cost_us);
}

// Node a (token 7) is ready and owns the world's root 100 (side 2 at (-1, -1), epoch 3, cost
// 1003 us) at revision 2, structural tick 5. On it: creatures at pixel (-1, -1), (0, 0), just
// below pixel x 1024 in the south-east quarter, a deleted one in the north-west quarter, quorl
// 504 towing cart 505 in the north-east; a stack in a creature's slot on a south-east tile, one
// in the unit's world slots on a north-west tile, one without a slot; two active tasks (their
// quorls 501 and 500) and a queued one; a summary for each of the four chunks.
class Simulation_Unit_Split : public Migrated_Database_Test {
 protected:
  void SetUp() override {
    Migrated_Database_Test::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // b's lease is already over when the tests run, so b does not count as warming until a test
    // extends it.
    sql("INSERT INTO game_nodes(node_id, lease_token, simulation_ready, lease_expires_at) VALUES "
        "('a', 7, true, clock_timestamp() + interval '1 hour'), ('b', 0, false, clock_timestamp())");
    // These two values set the defaults of the helpers below: a split has to name revision 2
    // exactly and a tick later than 5.
    sql("UPDATE world_topology SET topology_revision = 2, structural_tick = 5");
    // A cost of 1003 does not divide by 4, which makes the rounding visible: each quarter gets
    // 250, and a later merge adds up to 1000, not 1003.
    sql("INSERT INTO simulation_units(id, min_x, min_y, size, owner_node_id, authority_epoch, ready, tick_cost_us) "
        "VALUES (100, -1, -1, 2, 'a', 3, true, 1003)");
    sql("INSERT INTO entity_types(id, name) VALUES (1, 'Quorl')");
    sql("INSERT INTO task_types(id, name) VALUES (1, 'WalkTask')");
    sql("INSERT INTO item_types(id, name) VALUES (1, 'Log')");
    // A chunk is 1024 pixels wide. 1023.99994 is the closest float below 1024, so rounding it up
    // would push creature 502 into chunk 1 and out of the unit. The deleted 503 still has a unit
    // and must move like the others, while 506 has none and must stay that way.
    sql("INSERT INTO entities(id, entity_type, x, y, health, simulation_unit_id, deleted) VALUES "
        "(500, 1, -1, -1, 10, 100, false), (501, 1, 0, 0, 10, 100, false), "
        "(502, 1, 1023.99994, -1, 10, 100, false), (503, 1, -1, 0, 10, 100, true), "
        "(504, 1, 5, 5, 10, 100, false), (505, 1, 6, 6, 10, 100, false), (506, 1, 0, 0, 10, NULL, false)");
    sql("INSERT INTO item_stacks(id, item_type, count, state, simulation_unit_id) VALUES "
        "(700, 1, 1, 0, 100), (701, 1, 1, 0, 100), (702, 1, 1, 0, 100)");
    // The slot of stack 700 is keyed by creature 502 and keeps that key wherever the creature
    // goes. The slot of 701 is keyed by the unit itself, so its key has to change together with
    // the stack's unit.
    sql("INSERT INTO item_slots(stack_id, owner_kind, owner_key, x, y, state) VALUES "
        "(700, 2, 502, 0, -1, 0), (701, 1, 100, -1, 0, 0)");
    // Both active tasks have the same location, but their quorls stand in different quarters. That
    // shows whether a task follows its quorl or its location.
    sql("INSERT INTO tasks(id, task_type, owner_id, state, location_x, location_y, revision, executor_unit_id, "
        "executor_unit_epoch, assigned_quorl_id) VALUES (600, 1, 0, 3, 0, 0, 8, 100, 3, 501), "
        "(601, 1, 0, 2, 0, 0, 4, 100, 3, 500), (602, 1, 0, 1, 0, 0, 2, NULL, 0, NULL)");
    // The two series are cross joined, which yields the four chunks from (-1, -1) to (0, 0), all
    // under unit 100 at epoch 3.
    sql("INSERT INTO chunk_navigation_summaries SELECT x, y, 100, 3, 1, decode(repeat('ff', 128), 'hex') "
        "FROM generate_series(-1, 0) x, generate_series(-1, 0) y");
  }
  // The defaults are a split that succeeds on the fresh fixture, so a refusal test has to state
  // only what it spoils. Taking the ids as a reference to an array of three makes any other length
  // fail to compile.
  Db_List_Result<SimulationUnitPlacement> split(std::string_view hitched = SPLIT_TEST_HITCHED,
                                                const u64 (&children)[3] = SPLIT_TEST_CHILDREN, u64 epoch = 3,
                                                u64 token = 7, u64 revision = 2, u64 tick = 6) {
    return db_split_simulation_unit(db, 100, "a", epoch, token, children, hitched, revision, tick);
  }
  // The defaults fit the state right after one default split, which has raised the revision to 3
  // and set the tick to 6. Called before a split, this merge would be refused.
  Db_Result<SimulationUnitPlacement> merge(const u64 (&siblings)[3] = SPLIT_TEST_CHILDREN, u64 sw = 100,
                                           u64 epoch = 3, u64 token = 7, u64 revision = 3, u64 tick = 7) {
    return db_merge_simulation_units(db, sw, "a", epoch, token, siblings, revision, tick);
  }
  // Every row a split or merge may touch, as one line per table.
  std::string store() {
    // Joining with || gives NULL as soon as one part is NULL, and string_agg skips NULL. The
    // coalesce to '-' therefore keeps creatures, stacks and tasks without a unit in the text. The
    // ORDER BY inside each aggregate fixes the order, so two snapshots can be compared as strings.
    return sql(R"SQL(SELECT concat_ws(E'\n',
  (SELECT 'world ' || min_x || ',' || min_y || ':' || size || ' revision ' || topology_revision || ' tick '
     || structural_tick FROM world_topology),
  (SELECT 'units ' || string_agg(id || ':' || owner_node_id || ':' || authority_epoch || ':' || ready || ':' || min_x
     || ',' || min_y || ':' || size || ':' || tick_cost_us, ' ' ORDER BY id) FROM simulation_units),
  (SELECT 'entities ' || string_agg(id || ':' || coalesce(simulation_unit_id::text, '-'), ' ' ORDER BY id)
     FROM entities),
  (SELECT 'stacks ' || string_agg(id || ':' || coalesce(simulation_unit_id::text, '-'), ' ' ORDER BY id)
     FROM item_stacks),
  (SELECT 'slots ' || string_agg(stack_id || ':' || owner_kind || ':' || owner_key, ' ' ORDER BY stack_id)
     FROM item_slots),
  (SELECT 'tasks ' || string_agg(id || ':' || coalesce(executor_unit_id::text, '-') || ':' || revision || ':'
     || executor_unit_epoch, ' ' ORDER BY id) FROM tasks),
  (SELECT 'summaries ' || string_agg(chunk_x || ',' || chunk_y || ':' || simulation_unit_id || ':'
     || authority_epoch, ' ' ORDER BY chunk_x, chunk_y) FROM chunk_navigation_summaries)))SQL");
  }
};

TEST_F(Simulation_Unit_Split, SplittingMovesEveryObjectToItsQuarterAndMergingBringsThemBack) {
  Db_List_Result<SimulationUnitPlacement> quarters = split();
  ASSERT_TRUE(quarters.ok) << quarters.error;
  std::string rows;
  for (const SimulationUnitPlacement& p : quarters.rows) rows += split_test_describe(p) + " ";
  EXPECT_EQ(rows, "100:a:3:true:-1,-1:1:250 201:a:3:true:0,-1:1:250 202:a:3:true:-1,0:1:250 "
                  "203:a:3:true:0,0:1:250 ")
      << "south-west keeps the parent's id; every quarter at the parent's epoch, ready, with 1003 / 4 us";
  // Creature 501 at (0, 0) lies in chunk (0, 0) and goes to 203, and its task 600 goes with it,
  // from revision 8 to 9. Task 601 stays on 100 with its quorl 500, yet its revision still rises
  // from 4 to 5: a split raises every active task of the unit, moved or not. The epochs stay at 3
  // throughout.
  EXPECT_EQ(store(),
            "world -1,-1:2 revision 3 tick 6\n"
            "units 100:a:3:true:-1,-1:1:250 201:a:3:true:0,-1:1:250 202:a:3:true:-1,0:1:250 "
            "203:a:3:true:0,0:1:250\n"
            "entities 500:100 501:203 502:201 503:202 504:203 505:203 506:-\n"
            "stacks 700:201 701:202 702:100\n"
            "slots 700:2:502 701:1:202\n"
            "tasks 600:203:9:3 601:100:5:3 602:-:2:0\n"
            "summaries -1,-1:100:3 -1,0:202:3 0,-1:201:3 0,0:203:3")
      << "a creature follows its pixel (1023.99994 is still chunk 0), a stack its slot's tile, a task its "
         "quorl; a stack without slot stays; the queued task is not touched";

  Db_Result<SimulationUnitPlacement> merged = merge();
  ASSERT_TRUE(merged.ok) << merged.error;
  EXPECT_EQ(split_test_describe(merged.value), "100:a:3:true:-1,-1:2:1000");
  // Here only a task that changes its unit gets a new revision: 600 comes back from 203 and goes
  // from 9 to 10, while 601 was on 100 already and stays at 5. The merge does not restore the old
  // world counters but raises them again, to revision 4 and tick 7.
  EXPECT_EQ(store(),
            "world -1,-1:2 revision 4 tick 7\n"
            "units 100:a:3:true:-1,-1:2:1000\n"
            "entities 500:100 501:100 502:100 503:100 504:100 505:100 506:-\n"
            "stacks 700:100 701:100 702:100\n"
            "slots 700:2:502 701:1:100\n"
            "tasks 600:100:10:3 601:100:5:3 602:-:2:0\n"
            "summaries -1,-1:100:3 -1,0:100:3 0,-1:100:3 0,0:100:3")
      << "the siblings' objects move to the south-west unit; its own task keeps its revision";
}

TEST_F(Simulation_Unit_Split, ARefusedSplitChangesNothing) {
  // The third id is the unit inserted below. The array must outlive the table, since a row holds
  // only a reference to it.
  const u64 existing[3] = {201, 202, 300};
  // The unit lies directly east of the root without overlapping it, so it can matter to a split
  // only through its id.
  sql("INSERT INTO simulation_units(id, min_x, min_y, size, owner_node_id, authority_epoch, ready) "
      "VALUES (300, 1, -1, 2, NULL, 1, false)");
  struct Row {
    const char* name;
    const char* change;  // applied before the split, undone by `undo` after it
    const char* undo;
    std::string_view hitched = SPLIT_TEST_HITCHED;
    const u64 (&children)[3] = SPLIT_TEST_CHILDREN;
    // These repeat the defaults of split(). The rows are filled by position, so a row that spoils
    // the tick has to spell out all the values before it.
    u64 epoch = 3, token = 7, revision = 2, tick = 6;
  };
  // The first rows spoil the store and the later ones an argument. Pixel (5, -5) is in chunk (0,
  // -1) and (-5, 5) in chunk (-1, 0), so that pair would end in two different units. Pixel 2048 is
  // in chunk 2, beyond the root's last chunk 0. The last row passes tick 5, which equals the
  // stored one: the tick has to grow, not just keep up.
  const Row rows[] = {
      {"a unit of side 1", "UPDATE simulation_units SET size = 1 WHERE id = 100",
       "UPDATE simulation_units SET size = 2 WHERE id = 100"},
      {"the owner's lease has expired",
       "UPDATE game_nodes SET lease_expires_at = clock_timestamp() - interval '1 second' WHERE node_id = 'a'",
       "UPDATE game_nodes SET lease_expires_at = clock_timestamp() + interval '1 hour' WHERE node_id = 'a'"},
      {"the owner is not simulation ready", "UPDATE game_nodes SET simulation_ready = false WHERE node_id = 'a'",
       "UPDATE game_nodes SET simulation_ready = true WHERE node_id = 'a'"},
      {"the unit is not ready", "UPDATE simulation_units SET ready = false WHERE id = 100",
       "UPDATE simulation_units SET ready = true WHERE id = 100"},
      {"a quorl in the south-east quarter towing a cart in the north-west",
       "UPDATE entities SET x = 5, y = -5 WHERE id = 504; UPDATE entities SET x = -5, y = 5 WHERE id = 505",
       "UPDATE entities SET x = 5, y = 5 WHERE id = 504; UPDATE entities SET x = 6, y = 6 WHERE id = 505"},
      {"an active task whose quorl is not in the unit", "UPDATE tasks SET assigned_quorl_id = 506 WHERE id = 600",
       "UPDATE tasks SET assigned_quorl_id = 501 WHERE id = 600"},
      {"an active task without quorl", "UPDATE tasks SET assigned_quorl_id = NULL WHERE id = 600",
       "UPDATE tasks SET assigned_quorl_id = 501 WHERE id = 600"},
      {"an active task at another epoch", "UPDATE tasks SET executor_unit_epoch = 2 WHERE id = 601",
       "UPDATE tasks SET executor_unit_epoch = 3 WHERE id = 601"},
      {"a creature outside the unit's square", "UPDATE entities SET x = 2048 WHERE id = 500",
       "UPDATE entities SET x = -1 WHERE id = 500"},
      {"a world slot outside the unit's square", "UPDATE item_slots SET x = 64 WHERE stack_id = 701",
       "UPDATE item_slots SET x = -1 WHERE stack_id = 701"},
      {"a cart that is not in the unit", "", "", R"([{"quorl_id":504,"cart_id":506}])"},
      {"a quorl hitched to itself", "", "", R"([{"quorl_id":504,"cart_id":504}])"},
      {"a closure listed twice", "", "", R"([{"quorl_id":504,"cart_id":505},{"quorl_id":504,"cart_id":505}])"},
      {"a child id that is another unit", "", "", SPLIT_TEST_HITCHED, existing},
      {"another epoch", "", "", SPLIT_TEST_HITCHED, SPLIT_TEST_CHILDREN, 2},
      {"another token", "", "", SPLIT_TEST_HITCHED, SPLIT_TEST_CHILDREN, 3, 8},
      {"a stale revision", "", "", SPLIT_TEST_HITCHED, SPLIT_TEST_CHILDREN, 3, 7, 1},
      {"the structural tick again", "", "", SPLIT_TEST_HITCHED, SPLIT_TEST_CHILDREN, 3, 7, 2, 5},
  };
  const std::string before = store();
  for (const Row& row : rows) {
    // An empty string means that the row changes nothing in the store, and testing its first
    // character avoids sending an empty statement.
    if (*row.change) sql(row.change);
    Db_List_Result<SimulationUnitPlacement> quarters =
        split(row.hitched, row.children, row.epoch, row.token, row.revision, row.tick);
    // The undo has to run before the snapshot is compared, since the row's own change would show
    // up there. It also gives the next row a clean fixture.
    if (*row.undo) sql(row.undo);
    // A refusal by a fence is not an error: the statement ran and returned no rows. Callers tell
    // it from success by the empty list.
    EXPECT_TRUE(quarters.ok) << row.name << ": " << quarters.error;
    EXPECT_TRUE(quarters.rows.empty()) << row.name;
    EXPECT_EQ(store(), before) << row.name;
  }
  // Without this control the refusals above would prove little, because a fixture that can never
  // split would pass them all.
  EXPECT_EQ(split().rows.size(), 4u) << "the fixture itself splits";
}

TEST_F(Simulation_Unit_Split, ARefusedMergeChangesNothing) {
  // A merge needs four quarters to work on. From here the world is at revision 3 and tick 6, and
  // the rows below are measured against that.
  ASSERT_EQ(split().rows.size(), 4u);
  // The order of the ids carries meaning: south-east, north-west, north-east. This array holds the
  // right units with the first two exchanged.
  const u64 swapped[3] = {202, 201, 203};
  const u64 missing[3] = {201, 202, 299};
  // Together with 203 at (0, 0) these units form a complete square of side 2. Only its corner is
  // wrong: 0 + 1 is not a multiple of 2, so no unit of that side may start there.
  const u64 misaligned[3] = {301, 302, 303};
  struct Row {
    const char* name;
    const char* change;  // applied before the merge, undone by `undo` after it
    const char* undo;
    const u64 (&siblings)[3] = SPLIT_TEST_CHILDREN;
    u64 sw = 100, epoch = 3, token = 7, revision = 3, tick = 7;
  };
  // b warms once it holds a live lease without being simulation ready, and the undo ends that by
  // letting the lease lapse. Task 600 runs on 203 after the split, so a merge would have to raise
  // its revision, and 9223372036854775807 has no successor in the column. Its undo writes 9, the
  // value the split left, not the 8 of the fixture.
  const Row rows[] = {
      {"a misaligned south-west candidate at (0, 0) with side 1",
       "INSERT INTO simulation_units(id, min_x, min_y, size, owner_node_id, authority_epoch, ready) VALUES "
       "(301, 1, 0, 1, 'a', 3, true), (302, 0, 1, 1, 'a', 3, true), (303, 1, 1, 1, 'a', 3, true)",
       "DELETE FROM simulation_units WHERE id BETWEEN 301 AND 303", misaligned, 203},
      {"a node is warming",
       "UPDATE game_nodes SET lease_token = 9, lease_expires_at = clock_timestamp() + interval '1 hour' "
       "WHERE node_id = 'b'",
       "UPDATE game_nodes SET lease_expires_at = clock_timestamp() WHERE node_id = 'b'"},
      {"a sibling of another owner", "UPDATE simulation_units SET owner_node_id = 'b' WHERE id = 202",
       "UPDATE simulation_units SET owner_node_id = 'a' WHERE id = 202"},
      {"a sibling that is not ready", "UPDATE simulation_units SET ready = false WHERE id = 203",
       "UPDATE simulation_units SET ready = true WHERE id = 203"},
      {"the owner's lease has expired",
       "UPDATE game_nodes SET lease_expires_at = clock_timestamp() - interval '1 second' WHERE node_id = 'a'",
       "UPDATE game_nodes SET lease_expires_at = clock_timestamp() + interval '1 hour' WHERE node_id = 'a'"},
      {"an active task at another epoch", "UPDATE tasks SET executor_unit_epoch = 2 WHERE id = 600",
       "UPDATE tasks SET executor_unit_epoch = 3 WHERE id = 600"},
      {"an active task at the last revision", "UPDATE tasks SET revision = 9223372036854775807 WHERE id = 600",
       "UPDATE tasks SET revision = 9 WHERE id = 600"},
      {"siblings in the wrong places", "", "", swapped},
      {"a sibling that does not exist", "", "", missing},
      {"another epoch", "", "", SPLIT_TEST_CHILDREN, 100, 2},
      {"another token", "", "", SPLIT_TEST_CHILDREN, 100, 3, 8},
      {"a stale revision", "", "", SPLIT_TEST_CHILDREN, 100, 3, 7, 2},
      {"the structural tick again", "", "", SPLIT_TEST_CHILDREN, 100, 3, 7, 3, 6},
  };
  const std::string before = store();
  for (const Row& row : rows) {
    if (*row.change) sql(row.change);
    Db_Result<SimulationUnitPlacement> merged =
        merge(row.siblings, row.sw, row.epoch, row.token, row.revision, row.tick);
    if (*row.undo) sql(row.undo);
    EXPECT_TRUE(merged.ok) << row.name << ": " << merged.error;
    // No unit has id 0, so a default placement with ok true is how a refused merge reads.
    EXPECT_EQ(merged.value.id, 0u) << row.name;
    EXPECT_EQ(store(), before) << row.name;
  }
  EXPECT_EQ(merge().value.id, 100u) << "the fixture itself merges";
}

TEST_F(Simulation_Unit_Split, AMergeJudgesWarmingNodesAfterTheChangeItWaitedFor) {
  ASSERT_EQ(split().rows.size(), 4u);
  const std::string before = store();
  // Another session holds the topology lock and makes b warming, as a lease acquisition does
  // without raising the revision; it commits while the merge waits for the lock.
  sql("BEGIN");
  // The lock belongs to the session behind sql(), so the merge, which goes through db, has to
  // queue for it.
  sql(tprint("SELECT pg_advisory_xact_lock(%, %)", DB_TOPOLOGY_LOCK_KEY_1, DB_TOPOLOGY_LOCK_KEY_2));
  sql("UPDATE game_nodes SET lease_token = 9, lease_expires_at = clock_timestamp() + interval '1 hour' "
      "WHERE node_id = 'b'");
  Db_Result<SimulationUnitPlacement> merged;
  // The merge has db to itself while it runs, and this thread keeps to sql() until the join.
  std::thread merger([&] { merged = merge(); });
  bool waiting = false;
  // The loop ends as soon as the wait is seen and gives up after 400 sleeps of 5 ms, about two
  // seconds.
  for (s32 attempt = 0; attempt < 400 && !waiting; attempt++) {
    // An advisory lock request that is not granted is the merge standing in the queue. pg_locks
    // covers the whole server, so the database filter keeps out waiters from other databases.
    waiting = sql("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted "
                  "AND database = (SELECT oid FROM pg_database WHERE datname = current_database())") != "0";
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The commit publishes b's lease and frees the lock in one step, so b is already warming when
  // the merge gets its turn.
  sql("COMMIT");
  // The join comes before the ASSERT below, because a fatal return with a joinable thread would
  // terminate the program.
  merger.join();
  ASSERT_TRUE(waiting) << "the merge never waited for the topology lock";
  EXPECT_TRUE(merged.ok) << merged.error;
  // The revision is still 3 and the tick still 6, so no other fence stops this merge. If it judged
  // the nodes from a snapshot taken before the wait, it would miss b and go through.
  EXPECT_EQ(merged.value.id, 0u) << "b warms now";
  EXPECT_EQ(store(), before);
}

TEST_F(Simulation_Unit_Split, RepliesThatDoNotParseAreErrors) {
  // Quarters of side 2^32 cover 2^64 chunks, more than the parser accepts; the store takes them.
  sql("UPDATE world_topology SET size = 8589934592");
  // The side is 2^33 and the minimum 2^33 - 1, so the square is aligned to the grid and the split
  // gets as far as returning its rows.
  sql("INSERT INTO simulation_units(id, min_x, min_y, size, owner_node_id, authority_epoch, ready) "
      "VALUES (400, 8589934591, -1, 8589934592, 'a', 1, true)");
  const u64 children[3] = {401, 402, 403};
  // The call is made directly because the helper is bound to unit 100 and epoch 3 by default.
  Db_List_Result<SimulationUnitPlacement> quarters =
      db_split_simulation_unit(db, 400, "a", 1, 7, children, "[]", 2, 6);
  // Unlike a fence refusal, a reply that cannot be read sets ok to false.
  EXPECT_FALSE(quarters.ok);
  EXPECT_TRUE(quarters.rows.empty());
  EXPECT_EQ(quarters.error, "SimulationUnit split returned invalid child placement");

  // Revision 3 and tick 7 fit because the split did take effect in the store although its reply
  // was rejected. An error of this kind therefore does not mean that nothing changed. The merged
  // square has side 2^33, which is again too large for the parser.
  Db_Result<SimulationUnitPlacement> merged = db_merge_simulation_units(db, 400, "a", 1, 7, children, 3, 7);
  EXPECT_FALSE(merged.ok);
  EXPECT_EQ(merged.value.id, 0u);
  EXPECT_EQ(merged.error, "SimulationUnit merge returned an invalid stable placement");
}

TEST_F(Simulation_Unit_Split, ArgumentsAreCheckedBeforeAnyStatement) {
  const u64 ok_ids[3] = {201, 202, 203};
  const u64 zero_id[3] = {201, 0, 203};
  const u64 too_large[3] = {201, 1ull << 63, 203};
  const u64 twice_ab[3] = {201, 201, 203};
  const u64 twice_ac[3] = {201, 202, 201};
  const u64 twice_bc[3] = {201, 203, 203};
  const u64 parent_id[3] = {201, 202, 100};
  // Both zero and repeated, to show that the zero check answers before the duplicate check.
  const u64 zero_twice[3] = {0, 0, 203};
  const u64 above = 1ull << 63;
  const char* const fence = "invalid SimulationUnit split fence";
  const char* const persistent = "SimulationUnit split requires three persistent child ids";
  const char* const distinct = "SimulationUnit split child ids must be distinct";
  const char* const collides = "SimulationUnit split child id collides with its stable SW id";
  const char* const merge_fence = "invalid SimulationUnit merge fence";
  const char* const siblings = "SimulationUnit merge requires three distinct sibling ids";
  // These two hide the fixture's helpers of the same names. They have no defaults and keep only
  // the error text, which is all this table compares.
  auto split = [&](u64 unit, const char* node, u64 epoch, u64 token, const u64(&ids)[3], std::string_view hitched,
                   u64 revision, u64 tick) {
    return db_split_simulation_unit(db, unit, node, epoch, token, ids, hitched, revision, tick).error;
  };
  auto merge = [&](u64 sw, const char* node, u64 epoch, u64 token, const u64(&ids)[3], u64 revision, u64 tick) {
    return db_merge_simulation_units(db, sw, node, epoch, token, ids, revision, tick).error;
  };
  // Clears what db has counted so far, so the check after the loop sees only the calls made by
  // this table.
  db_round_trips_reset(db);
  struct Row {
    const char* name;
    std::string error;
    const char* expected;
  };
  // The expected texts also pin the order of the split's checks: first the fence values, then the
  // range of the child ids, then duplicates, and last the collision with the unit's own id. The
  // row with token 0 and a zero child id gets the fence text for that reason. A merge has a single
  // text for all sibling faults, including a sibling equal to the south-west id.
  const Row rows[] = {
      {"split unit 0", split(0, "a", 3, 7, ok_ids, "[]", 2, 6), fence},
      {"split token 0", split(100, "a", 3, 0, ok_ids, "[]", 2, 6), fence},
      {"split epoch 0", split(100, "a", 0, 7, ok_ids, "[]", 2, 6), fence},
      {"split empty node id", split(100, "", 3, 7, ok_ids, "[]", 2, 6), fence},
      {"split empty closures", split(100, "a", 3, 7, ok_ids, "", 2, 6), fence},
      {"split tick at 2^63", split(100, "a", 3, 7, ok_ids, "[]", 2, above), fence},
      {"split revision 0", split(100, "a", 3, 7, ok_ids, "[]", 0, 6), fence},
      {"split revision at 2^63", split(100, "a", 3, 7, ok_ids, "[]", above, 6), fence},
      {"split fence before child ids", split(100, "a", 3, 0, zero_id, "[]", 2, 6), fence},
      {"split child 0", split(100, "a", 3, 7, zero_id, "[]", 2, 6), persistent},
      {"split child at 2^63", split(100, "a", 3, 7, too_large, "[]", 2, 6), persistent},
      {"split zero before duplicates", split(100, "a", 3, 7, zero_twice, "[]", 2, 6), persistent},
      {"split first and second equal", split(100, "a", 3, 7, twice_ab, "[]", 2, 6), distinct},
      {"split first and third equal", split(100, "a", 3, 7, twice_ac, "[]", 2, 6), distinct},
      {"split second and third equal", split(100, "a", 3, 7, twice_bc, "[]", 2, 6), distinct},
      {"split child is the unit", split(100, "a", 3, 7, parent_id, "[]", 2, 6), collides},
      {"merge south-west 0", merge(0, "a", 3, 7, ok_ids, 3, 7), merge_fence},
      {"merge epoch 0", merge(100, "a", 0, 7, ok_ids, 3, 7), merge_fence},
      {"merge token 0", merge(100, "a", 3, 0, ok_ids, 3, 7), merge_fence},
      {"merge empty node id", merge(100, "", 3, 7, ok_ids, 3, 7), merge_fence},
      {"merge revision 0", merge(100, "a", 3, 7, ok_ids, 0, 7), merge_fence},
      {"merge revision at 2^63", merge(100, "a", 3, 7, ok_ids, above, 7), merge_fence},
      {"merge tick at 2^63", merge(100, "a", 3, 7, ok_ids, 3, above), merge_fence},
      {"merge fence before sibling ids", merge(100, "a", 3, 0, zero_id, 3, 7), merge_fence},
      {"merge sibling 0", merge(100, "a", 3, 7, zero_id, 3, 7), siblings},
      {"merge sibling is the south-west", merge(100, "a", 3, 7, parent_id, 3, 7), siblings},
      {"merge first and second equal", merge(100, "a", 3, 7, twice_ab, 3, 7), siblings},
      {"merge first and third equal", merge(100, "a", 3, 7, twice_ac, 3, 7), siblings},
      {"merge second and third equal", merge(100, "a", 3, 7, twice_bc, 3, 7), siblings},
  };
  for (const Row& row : rows) EXPECT_EQ(row.error, row.expected) << row.name;
  // A null pointer means that nothing was counted under this label since the reset, so none of the
  // calls above reached the server.
  EXPECT_EQ(db_round_trip_find(db, DB_ROUND_TRIP_UNBARRIERED), nullptr) << "no statement was sent";

  // The counter sees a statement that is sent.
  EXPECT_TRUE(db_split_simulation_unit(db, 100, "a", 3, 7, ok_ids, "[]", 1, 6).ok);
  // The split just sent names revision 1 while the store is at 2. Its arguments pass the checks,
  // so it is sent, and the store then refuses it without changing a row.
  const Db_Round_Trip_Label* sent = db_round_trip_find(db, DB_ROUND_TRIP_UNBARRIERED);
  // This has to be an ASSERT because the next line dereferences the pointer.
  ASSERT_NE(sent, nullptr);
  // The whole split counts as a single round trip, so a second statement under this label would
  // show up here.
  EXPECT_EQ(sent->count, 1);
}

}  // namespace
