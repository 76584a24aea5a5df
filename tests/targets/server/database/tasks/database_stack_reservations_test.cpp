// The owner of a ground stack gives back a reservation that no live task holds any more, against
// the real database: a task of another node that let go of a stack lying in this node's unit
// cannot release it itself, so without this the stack stays RESERVED here and in the store.
#include <chrono>
#include <string>
#include <thread>

#include "game/simulation/changes/persistence_state.h"
#include "targets/server/database/database_persistence_marks.h"
#include "targets/server/database/postgres_backend/database_statements.h"
#include "targets/server/database/tasks/database_stack_reservations.h"
#include "targets/server/database/task_store_fixture.h"

namespace {

class Stack_Reservation_Release_Test : public Task_Store_Test {
 protected:
  void SetUp() override {
    Task_Store_Test::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Another node with a unit of its own, where its tasks run.
    sql("INSERT INTO game_nodes (node_id, lease_token, simulation_ready, lease_expires_at) "
        "VALUES ('node-b', 5, true, clock_timestamp() + interval '1 hour')");
    sql("INSERT INTO simulation_units (id, min_x, min_y, size, owner_node_id, authority_epoch, ready) "
        "VALUES (99, 1, 0, 1, 'node-b', 3, true)");
  }

  // A ground stack of this node's unit, RESERVED in memory and in the store at revision 1, its
  // resident copy saved and clean.
  u64 reserved_stack(u64 id) {
    stack(id, &type_info_Log, 2, spare_tile());
    ItemStack* s = get_item_raw(id);
    s->state = ITEM_STATE::RESERVED;
    item_persistence_mark_saved(s);
    sql(tprint("UPDATE item_stacks SET state = 2 WHERE id = %", id));
    return id;
  }

  // A task row another node wrote: kind, state, its data and its tool claim.
  void other_node_task(u64 id, const char* kind, s64 state, const std::string& data, u64 tool) {
    const bool active = state == 2 || state == 3;
    sql(tprint("INSERT INTO tasks (id, task_type, owner_id, state, location_x, location_y, data, revision, "
               "executor_unit_id, executor_unit_epoch, claimed_tool_id) VALUES (%, (SELECT id FROM task_types "
               "WHERE name = '%'), %, %, 40, 5, '%'::jsonb, 3, %, %, %)",
               id, kind, OWNER, state, data, active ? "99" : "NULL", active ? 3 : 0, tool));
  }

  bool journalled(u64 id) {
    for (const CommittedWorldChange& change : unit->committed_changes.changes) {
      if (change.kind == CommittedWorldObjectKind::ITEM && change.id == id) return true;
    }
    return false;
  }
};

// One pass over every way a reservation can be held or not: only a stack that no live task row
// and no task of this node names is given back, in the store and in memory; one that another
// node's delete already gave back in the store comes in here; the others stay as they were.
TEST_F(Stack_Reservation_Release_Test, OnlyReservationsNoLiveTaskHoldsAreGivenBack) {
  struct Row {
    const char* name;
    u64 stack;
    bool asked;
    bool released;
  };
  const Row rows[] = {
      {"no task names it", reserved_stack(601), true, true},
      {"another node's queued haul names it", reserved_stack(602), true, false},
      {"another node's running task claims it as its tool", reserved_stack(603), true, false},
      {"only another node's completed task names it", reserved_stack(604), true, true},
      {"another node's task delete gave it back in the store", reserved_stack(605), true, true},
      {"a task of this node names it", reserved_stack(606), false, false},
      {"it changed here since it was written", reserved_stack(607), false, false},
  };
  other_node_task(901, "StockpileHaulTask", 1, R"({"itemid": 602, "stockpileid": 77})", 0);
  other_node_task(902, "WoodCutTask", 3, "{}", 603);
  other_node_task(903, "CraftHaulTask", 4, R"({"itemid": 604})", 0);
  sql("UPDATE item_stacks SET state = 0, revision = 2 WHERE id = 605");
  EatTask here;
  here.itemid = item_id{606};
  root(here, tile(3, 3));  // never written: only this node knows it holds the stack
  item_mark_persist_dirty(db(), get_item_raw(607));

  std::string before[7];
  for (size_t i = 0; i < 7; ++i) before[i] = sql(tprint("SELECT state || '/' || revision FROM item_stacks WHERE id = %", rows[i].stack));

  Db_Result<Db_Unheld_Reservations> result = db_release_unheld_stack_reservations(db());
  ASSERT_TRUE(result.ok) << result.error;
  s64 asked = 0;
  s64 released = 0;
  for (size_t i = 0; i < 7; ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    asked += row.asked ? 1 : 0;
    released += row.released ? 1 : 0;
    const ItemStack* s = get_item_raw(row.stack);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(has_flag(s->state, ITEM_STATE::RESERVED), !row.released);
    EXPECT_EQ(journalled(row.stack), row.released);
    const std::string stored = sql(tprint("SELECT state || '/' || revision FROM item_stacks WHERE id = %", row.stack));
    if (row.released) {
      EXPECT_EQ(stored, "0/2") << "the store gives the reservation back once";
      EXPECT_EQ(s->revision, 2u) << "the resident copy takes the stored revision";
      EXPECT_FALSE(item_persistence_is_dirty(s));
    } else {
      EXPECT_EQ(stored, before[i]);
      EXPECT_EQ(s->revision, 1u);
    }
  }
  EXPECT_EQ(result.value.asked, asked);
  EXPECT_EQ(result.value.released, released);

  // A second pass finds nothing left to give back.
  Db_Result<Db_Unheld_Reservations> again = db_release_unheld_stack_reservations(db());
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(again.value.released, 0);
}

// The give-back is a write of this node's rows: it holds only under this node's live lease and
// while the stack's unit is still this node's at the resident epoch.
TEST_F(Stack_Reservation_Release_Test, NothingIsGivenBackWithoutTheLeaseAndTheUnit) {
  struct Row {
    const char* name;
    std::string breaks;
    std::string restore;
  };
  const Row rows[] = {
      {"the unit moved to another node", "UPDATE simulation_units SET owner_node_id = 'node-b' WHERE id = %",
       "UPDATE simulation_units SET owner_node_id = 'node-a' WHERE id = %"},
      {"the unit has another epoch", "UPDATE simulation_units SET authority_epoch = 2 WHERE id = %",
       "UPDATE simulation_units SET authority_epoch = 1 WHERE id = %"},
      {"the lease expired", "UPDATE game_nodes SET lease_expires_at = clock_timestamp() WHERE node_id = 'node-a'",
       "UPDATE game_nodes SET lease_expires_at = clock_timestamp() + interval '1 hour' WHERE node_id = 'node-a'"},
  };
  const u64 id = reserved_stack(611);
  auto with_unit = [&](std::string statement) {
    if (size_t at = statement.find('%'); at != std::string::npos) statement.replace(at, 1, std::to_string(unit_id));
    return statement;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sql(with_unit(row.breaks));
    Db_Result<Db_Unheld_Reservations> result = db_release_unheld_stack_reservations(db());
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.value.asked, 1);
    EXPECT_EQ(result.value.released, 0);
    EXPECT_TRUE(has_flag(get_item_raw(id)->state, ITEM_STATE::RESERVED));
    EXPECT_EQ(sql(tprint("SELECT state || '/' || revision FROM item_stacks WHERE id = %", id)), "2/1");
    sql(with_unit(row.restore));
  }
  Db_Result<Db_Unheld_Reservations> restored = db_release_unheld_stack_reservations(db());
  ASSERT_TRUE(restored.ok) << restored.error;
  EXPECT_EQ(restored.value.released, 1) << "with the fences back the same stack is given back";
}

// Another node's claim that is committing while the owner asks: its transaction holds the stack
// and writes the task row that names it. The owner waits for it and then sees that row, so the
// stack stays reserved for the claimed task.
TEST_F(Stack_Reservation_Release_Test, AClaimCommittingMeanwhileKeepsItsStack) {
  const u64 id = reserved_stack(621);
  DatabaseState other;
  ASSERT_TRUE(db_connect(other, url()).ok);
  auto run = [&](const std::string& statement) {
    PGresult* r = db_pq_exec(other, statement);
    const ExecStatusType status = PQresultStatus(r);
    PQclear(r);
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  };
  ASSERT_TRUE(run("BEGIN"));
  ASSERT_TRUE(run(tprint("UPDATE item_stacks SET state = state | 2 WHERE id = %", id)));
  ASSERT_TRUE(run(tprint("INSERT INTO tasks (id, task_type, owner_id, state, location_x, location_y, data, revision, "
                         "executor_unit_id, executor_unit_epoch) VALUES (931, (SELECT id FROM task_types WHERE "
                         "name = 'StockpileHaulTask'), %, 2, 40, 5, '{\"itemid\": %}'::jsonb, 2, 99, 3)",
                         OWNER, id)));

  Db_Result<Db_Unheld_Reservations> result;
  std::thread owner([&] { result = db_release_unheld_stack_reservations(db()); });
  // Commit once the owner waits on the stack's lock (bounded: about 5 s at most).
  bool waiting = false;
  for (s32 i = 0; i < 500 && !waiting; ++i) {
    PGresult* r = db_pq_exec(other, "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                                    "AND datname = current_database()");
    waiting = PQresultStatus(r) == PGRES_TUPLES_OK && std::string(PQgetvalue(r, 0, 0)) != "0";
    PQclear(r);
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(waiting) << "the owner waits for the claim's transaction";
  EXPECT_TRUE(run("COMMIT"));
  owner.join();
  db_disconnect(other);

  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.value.released, 0);
  EXPECT_TRUE(has_flag(get_item_raw(id)->state, ITEM_STATE::RESERVED));
  EXPECT_EQ(sql(tprint("SELECT state || '/' || revision FROM item_stacks WHERE id = %", id)), "2/1");
}

}  // namespace
