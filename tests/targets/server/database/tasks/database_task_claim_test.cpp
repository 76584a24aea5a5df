// The durable assignment claim against the real database: what a claim writes and reserves,
// every fence that refuses one (and leaves every row as it was), the unsaved tree written in
// the claim's transaction, the failures that fail the node closed, and two connections racing
// one tree.
#include <algorithm>
#include <functional>
#include <thread>

#include "targets/server/database/postgres_backend/database_kind_registry.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/database/postgres_backend/database_params.h"
#include "targets/server/database/postgres_backend/database_statements.h"
#include "targets/server/database/tasks/database_task_claim.h"
#include "targets/server/database/task_store_fixture.h"

namespace {

constexpr const char* INVALID = "claim.tasks: invalid task, executor, revision, or lease";

class Task_Claim_Test : public Task_Store_Test {};

TEST_F(Task_Claim_Test, ClaimAssignsTheTaskAndReservesItsToolAndPayload) {
  struct Row {
    const char* name;
    bool tool;
    bool payload;
  };
  const Row rows[] = {
      {"woodcut with its axe", true, false},
      {"eat with the owner's bread", false, true},
      {"site haul child with its log and an axe", true, true},
  };
  u64 next = 100;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Quorl* q = quorl(next++);
    u64 axe = row.tool ? stack(next++, &type_info_Axe, 1, spare_tile()) : 0;
    u64 payload = 0;
    Task* task = nullptr;
    if (std::string_view(row.name).starts_with("woodcut")) {
      WoodCutTask* cut = root(WoodCutTask{}, tile(6, 6));
      task = &cut->task;
    } else if (std::string_view(row.name).starts_with("eat")) {
      payload = stack(next++, &type_info_Bread, 2, tile(5, 5));
      EatTask eat;
      eat.itemid = item_id{payload};
      task = &root(eat, tile(5, 5))->task;
    } else {
      payload = stack(next++, &type_info_Log, 3, tile(7, 7));
      BuildTask* build = root(BuildTask{}, tile(9, 9));
      BuildsiteHaulTask haul;
      haul.itemid = item_id{payload};
      task = &child(task_id_of(build->task), haul, tile(7, 7))->task;
    }
    task->claimed_tool_id = item_id{axe};

    Db_Result<u64> claimed = db_claim_task_assignment(db(), task, q, unit);
    ASSERT_TRUE(claimed.ok) << claimed.error;
    EXPECT_EQ(claimed.value, 2u) << "written at revision 1, claimed at 2";
    u64 id = task_id_of(*task);
    EXPECT_EQ(column("tasks", id, "state"), "2");
    EXPECT_EQ(column("tasks", id, "assigned_quorl_id"), std::to_string(static_cast<u64>(q->entity.id)));
    EXPECT_EQ(column("tasks", id, "executor_unit_id"), std::to_string(unit_id));
    EXPECT_EQ(column("tasks", id, "executor_unit_epoch"), "1");
    EXPECT_EQ(column("tasks", id, "revision"), "2");
    EXPECT_EQ(column("tasks", id, "claimed_tool_id"), std::to_string(axe));
    for (u64 stack_id : {axe, payload}) {
      if (stack_id == 0) continue;
      EXPECT_EQ(column("item_stacks", stack_id, "state"), "2") << "stack " << stack_id << " RESERVED";
      EXPECT_EQ(column("item_stacks", stack_id, "revision"), "2") << "stack " << stack_id;
      ItemStack* resident = get_item_raw(stack_id);
      ASSERT_NE(resident, nullptr);
      EXPECT_TRUE(has_flag(resident->state, ITEM_STATE::RESERVED)) << "the reservation is mirrored here";
      EXPECT_EQ(resident->revision, 2u);
    }
    // Every task of the tree was written in the claim's transaction and is saved at revision 1.
    for (Task* member = task; member; member = get_task(static_cast<u64>(member->parent_id))) {
      const TaskPersistenceState* state = task_persistence_state(task_id_of(*member), false);
      ASSERT_NE(state, nullptr);
      EXPECT_TRUE(state->saved && !state->dirty);
      EXPECT_EQ(state->saved_revision, 1u);
      if (static_cast<u64>(member->parent_id) == 0) break;
    }
  }
  EXPECT_TRUE(fail_closed_calls.empty());
}

// One saved tree per row: a build task with two site hauls (the first with an axe). Unless a row
// says otherwise the first haul is claimed; the "nothing broken" row shows the tree is claimable.
TEST_F(Task_Claim_Test, ARefusedClaimChangesNothingAndAnswersZero) {
  struct Tree {
    Task* root;
    Task* first;
    Task* second;
    u64 axe;
    u64 quorl;
  };
  enum Target { FIRST, SECOND, ROOT };
  struct Row {
    const char* name;
    Target target;
    std::function<void(Task_Claim_Test&, Tree&)> breaks;
    std::string restore;
    bool claimable = false;
  };
  const std::vector<Row> rows = {
      {"nothing broken", FIRST, [](Task_Claim_Test&, Tree&) {}, "", true},
      {"lease expired", FIRST,
       [](Task_Claim_Test& t, Tree&) {
         t.sql("UPDATE game_nodes SET lease_expires_at = clock_timestamp() - interval '1 second'");
       },
       "UPDATE game_nodes SET lease_expires_at = clock_timestamp() + interval '1 hour'"},
      {"another lease token", FIRST, [](Task_Claim_Test&, Tree&) { lease_token = LEASE + 1; }, ""},
      {"unit epoch moved on", FIRST,
       [](Task_Claim_Test& t, Tree&) { t.sql("UPDATE simulation_units SET authority_epoch = 2"); },
       "UPDATE simulation_units SET authority_epoch = 1"},
      {"unit not ready in the database", FIRST,
       [](Task_Claim_Test& t, Tree&) { t.sql("UPDATE simulation_units SET ready = false"); },
       "UPDATE simulation_units SET ready = true"},
      {"quorl in no unit", FIRST,
       [](Task_Claim_Test& t, Tree& tree) {
         t.sql(tprint("UPDATE entities SET simulation_unit_id = NULL WHERE id = %", tree.quorl));
       },
       ""},
      {"quorl of another player", FIRST,
       [](Task_Claim_Test& t, Tree& tree) { t.sql(tprint("UPDATE entities SET owner_id = 8 WHERE id = %", tree.quorl)); },
       ""},
      {"quorl deleted", FIRST,
       [](Task_Claim_Test& t, Tree& tree) { t.sql(tprint("UPDATE entities SET deleted = true WHERE id = %", tree.quorl)); },
       ""},
      {"stored revision moved on", FIRST,
       [](Task_Claim_Test& t, Tree& tree) {
         t.sql(tprint("UPDATE tasks SET revision = 5 WHERE id = %", task_id_of(*tree.first)));
       },
       ""},
      {"tool reserved for another task", FIRST,
       [](Task_Claim_Test& t, Tree& tree) { t.sql(tprint("UPDATE item_stacks SET state = 2 WHERE id = %", tree.axe)); },
       ""},
      {"tool reserved, and the stored row already names it", FIRST,
       [](Task_Claim_Test& t, Tree& tree) {
         t.sql(tprint("UPDATE item_stacks SET state = 2 WHERE id = %", tree.axe));
         t.sql(tprint("UPDATE tasks SET claimed_tool_id = % WHERE id = %", tree.axe, task_id_of(*tree.first)));
       },
       "", true},
      {"tool revision moved on", FIRST,
       [](Task_Claim_Test& t, Tree& tree) { t.sql(tprint("UPDATE item_stacks SET revision = 3 WHERE id = %", tree.axe)); },
       ""},
      {"tool destroyed", FIRST,
       [](Task_Claim_Test& t, Tree& tree) { t.sql(tprint("UPDATE item_stacks SET state = 1 WHERE id = %", tree.axe)); },
       ""},
      {"tool of another player", FIRST,
       [](Task_Claim_Test& t, Tree& tree) { t.sql(tprint("UPDATE item_stacks SET owner_id = 8 WHERE id = %", tree.axe)); },
       ""},
      {"tool carried off the ground", FIRST,
       [](Task_Claim_Test& t, Tree& tree) {
         t.sql(tprint("UPDATE item_slots SET owner_kind = 2 WHERE stack_id = %", tree.axe));
       },
       ""},
      {"second sibling while the first is queued", SECOND, [](Task_Claim_Test&, Tree&) {}, ""},
      {"parent while its children are queued", ROOT, [](Task_Claim_Test&, Tree&) {}, ""},
      {"another task of the tree is assigned", SECOND,
       [](Task_Claim_Test& t, Tree& tree) {
         t.sql(tprint("UPDATE tasks SET state = 2, assigned_quorl_id = %, executor_unit_id = %, executor_unit_epoch = 1 "
                      "WHERE id = %",
                      tree.quorl, t.unit_id, task_id_of(*tree.first)));
         t.sql(tprint("UPDATE tasks SET order_index = 5 WHERE id = %", task_id_of(*tree.first)));
       },
       ""},
  };
  u64 next = 300;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Tree tree{};
    tree.quorl = next++;
    Quorl* q = quorl(tree.quorl);
    tree.axe = stack(next++, &type_info_Axe, 1, spare_tile());
    BuildTask* build = root(BuildTask{}, tile(9, 9));
    tree.root = &build->task;
    tree.first = &child(task_id_of(*tree.root), BuildsiteHaulTask{}, tile(8, 8))->task;
    tree.second = &child(task_id_of(*tree.root), BuildsiteHaulTask{}, tile(8, 9))->task;
    for (Task* t : {tree.root, tree.first, tree.second}) save(t);
    tree.first->claimed_tool_id = item_id{tree.axe};  // chosen now: the stored row names no tool yet
    row.breaks(*this, tree);
    Task* target = row.target == FIRST ? tree.first : row.target == SECOND ? tree.second : tree.root;

    std::string tasks_before = table_text("tasks");
    std::string stacks_before = table_text("item_stacks");
    Db_Result<u64> claimed = db_claim_task_assignment(db(), target, q, unit);
    lease_token = LEASE;
    ASSERT_TRUE(claimed.ok) << claimed.error;
    if (row.claimable) {
      EXPECT_EQ(claimed.value, 2u);
    } else {
      EXPECT_EQ(claimed.value, 0u) << "refused";
      EXPECT_EQ(table_text("tasks"), tasks_before);
      EXPECT_EQ(table_text("item_stacks"), stacks_before);
      EXPECT_FALSE(has_flag(get_item_raw(tree.axe)->state, ITEM_STATE::RESERVED));
    }
    // This tree is done with: its rows leave, so the next row's tree is the only one.
    sql(tprint("DELETE FROM tasks WHERE id = %", task_id_of(*tree.root)));
    if (!row.restore.empty()) sql(row.restore);
  }
  EXPECT_TRUE(fail_closed_calls.empty()) << "a refusal is not a failure";
}

// A saved tree three levels deep whose ids do not follow its order: root R, children A then B,
// A's children A1 then A2 with A2 first by order_index, and B1 under B. Each row marks some
// tasks done in the database; of the queued rest only the one next in depth-first order, by
// order_index within each parent, may be claimed.
TEST_F(Task_Claim_Test, OnlyTheNextTaskOfADeepTreeCanBeClaimed) {
  enum Name { R, A, B, A1, A2, B1, COUNT };
  const char* names[COUNT] = {"R", "A", "B", "A1", "A2", "B1"};
  struct Row {
    const char* name;
    std::vector<Name> done;
    Name next;
  };
  const Row rows[] = {
      {"nothing done: A's child first by order_index", {}, A2},
      {"A2 done: its sibling", {A2}, A1},
      {"A's children done: A before its sibling B", {A2, A1}, A},
      {"A's subtree done: B's child before B", {A2, A1, A}, B1},
      {"B1 done: B", {A2, A1, A, B1}, B},
      {"every child done: the root", {A2, A1, A, B1, B}, R},
  };
  u64 next_quorl = 500;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Quorl* q = quorl(next_quorl++);
    Task* t[COUNT];
    t[R] = &root(BuildTask{}, tile(9, 9))->task;
    t[A] = &child(task_id_of(*t[R]), BuildsiteHaulTask{}, tile(8, 8))->task;
    t[B] = &child(task_id_of(*t[R]), BuildsiteHaulTask{}, tile(8, 9))->task;
    t[A1] = &child(task_id_of(*t[A]), BuildsiteHaulTask{}, tile(7, 8))->task;
    t[A2] = &child(task_id_of(*t[A]), BuildsiteHaulTask{}, tile(7, 9))->task;
    t[B1] = &child(task_id_of(*t[B]), BuildsiteHaulTask{}, tile(6, 9))->task;
    for (Task* task : t) save(task);
    sql(tprint("UPDATE tasks SET order_index = 1 WHERE id = %", task_id_of(*t[A1])));
    sql(tprint("UPDATE tasks SET order_index = 0 WHERE id = %", task_id_of(*t[A2])));
    for (Name done : row.done) sql(tprint("UPDATE tasks SET state = 4 WHERE id = %", task_id_of(*t[done])));

    // Every other queued task first: a granted claim would make the tree active.
    for (s32 n = 0; n < COUNT; ++n) {
      bool done = std::find(row.done.begin(), row.done.end(), n) != row.done.end();
      if (done || n == row.next) continue;
      Db_Result<u64> refused = db_claim_task_assignment(db(), t[n], q, unit);
      ASSERT_TRUE(refused.ok) << refused.error;
      EXPECT_EQ(refused.value, 0u) << names[n] << " is not next";
    }
    Db_Result<u64> claimed = db_claim_task_assignment(db(), t[row.next], q, unit);
    ASSERT_TRUE(claimed.ok) << claimed.error;
    EXPECT_EQ(claimed.value, 2u) << names[row.next] << " is next";
    EXPECT_EQ(sql("SELECT string_agg(id::text, ',') FROM tasks WHERE state = 2"), std::to_string(task_id_of(*t[row.next])));
    sql(tprint("DELETE FROM tasks WHERE id = %", task_id_of(*t[R])));
  }
  EXPECT_TRUE(fail_closed_calls.empty());
}

// The claim statement stays prepared on its session and is prepared again as its runs double:
// claims before and after those renewals answer alike.
TEST_F(Task_Claim_Test, ALongSessionOfClaimsAnswersAlikeAcrossItsReplans) {
  for (u64 n = 0; n < 70; ++n) {
    SCOPED_TRACE(tprint("claim %", n + 1));
    Quorl* q = quorl(600 + n);
    Task* cut = &root(WoodCutTask{}, tile(6, 6))->task;
    Db_Result<u64> claimed = db_claim_task_assignment(db(), cut, q, unit);
    ASSERT_TRUE(claimed.ok) << claimed.error;
    ASSERT_EQ(claimed.value, 2u);
    ASSERT_EQ(column("tasks", task_id_of(*cut), "assigned_quorl_id"), std::to_string(600 + n));
  }
  EXPECT_EQ(sql("SELECT count(*) FROM tasks WHERE state = 2"), "70");
  EXPECT_TRUE(fail_closed_calls.empty());
}

// On a table of thousands of tasks that has no statistics yet (a new world's first minutes), the
// claim's plan reaches its tree through the indexes: a plan that scans `tasks` costs every claim
// time in proportion to the whole table.
TEST_F(Task_Claim_Test, TheClaimReachesItsTreeThroughIndexesOfAGrownTable) {
  sql(tprint("INSERT INTO tasks (id, task_type, owner_id, state, location_x, location_y) "
             "SELECT g, (SELECT min(id) FROM task_types), %, 4, 0, 0 FROM generate_series(100000, 104999) g",
             OWNER));
  Quorl* q = quorl(700);
  BuildTask* build = root(BuildTask{}, tile(9, 9));
  Task* haul = &child(task_id_of(build->task), BuildsiteHaulTask{}, tile(8, 8))->task;
  Db_Result<u64> claimed = db_claim_task_assignment(db(), haul, q, unit);
  ASSERT_TRUE(claimed.ok) << claimed.error;
  ASSERT_EQ(claimed.value, 2u);

  // The same statement on the same session, for a queued task of the table.
  std::string explain =
      tprint("EXPLAIN EXECUTE quorls_task_claim(104999, 1, 700, %, 1, '%', %, '{}', 0, %, 0, 0, 0, 0, 0, 0, 0, 0, 0)",
             unit_id, NODE, LEASE, db_task_type_id(db(), type_of<StockpileHaulTask>()));
  PGresult* r = db_pq_exec(db(), explain);
  ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQresultErrorMessage(r);
  std::string plan;
  for (s32 row = 0; row < PQntuples(r); ++row) plan += std::string(db_text_value(r, row, 0)) + "\n";
  PQclear(r);
  EXPECT_EQ(plan.find("Seq Scan on tasks"), std::string::npos) << plan;
  EXPECT_NE(plan.find("tasks_parent"), std::string::npos) << "children are found through their index\n" << plan;
}

TEST_F(Task_Claim_Test, ARefusedClaimOfAnUnsavedTreeRollsItsWritesBack) {
  Quorl* q = quorl(400);
  BuildTask* build = root(BuildTask{}, tile(9, 9));
  Task* haul = &child(task_id_of(build->task), BuildsiteHaulTask{}, tile(8, 8))->task;
  sql("UPDATE simulation_units SET authority_epoch = 2");
  Db_Result<u64> claimed = db_claim_task_assignment(db(), haul, q, unit);
  ASSERT_TRUE(claimed.ok) << claimed.error;
  EXPECT_EQ(claimed.value, 0u);
  EXPECT_EQ(sql("SELECT count(*) FROM tasks"), "0") << "the tree's writes were rolled back";
  EXPECT_EQ(task_persistence_state(task_id_of(build->task), false), nullptr) << "still unsaved here";
  EXPECT_EQ(task_persistence_state(task_id_of(*haul), false), nullptr);
  EXPECT_EQ(sql("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND state LIKE 'idle in%'"),
            "0")
      << "no transaction left open";

  sql("UPDATE simulation_units SET authority_epoch = 1");
  claimed = db_claim_task_assignment(db(), haul, q, unit);
  ASSERT_TRUE(claimed.ok) << claimed.error;
  EXPECT_EQ(claimed.value, 2u) << "the same tree claims once the fence holds";
  EXPECT_EQ(sql("SELECT count(*) FROM tasks"), "2");
}

// A stockpile haul may carry a stack that lies in another node's unit: this node cannot check
// its revision, so the claim takes it only when that stack is already reserved (for this haul).
TEST_F(Task_Claim_Test, AStockpileHaulFromAnotherNodesUnitNeedsItsStackReserved) {
  sql("INSERT INTO game_nodes (node_id, lease_token, simulation_ready, lease_expires_at) "
      "VALUES ('node-b', 5, true, clock_timestamp() + interval '1 hour')");
  sql("INSERT INTO simulation_units (id, min_x, min_y, size, owner_node_id, authority_epoch, ready) "
      "VALUES (99, 1, 0, 1, 'node-b', 3, true)");
  sql(tprint("INSERT INTO stockpiles (id, owner_id, start_x, start_y, end_x, end_y) VALUES (77, %, 2, 2, 6, 6)", OWNER));
  struct Row {
    const char* name;
    s64 state;
    u64 expected;
  };
  const Row rows[] = {
      {"reserved there", 2, 2},
      {"not reserved there", 0, 0},
  };
  u64 next = 460;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Quorl* q = quorl(next++);
    u64 log = next++;
    sql(tprint("INSERT INTO item_stacks (id, item_type, count, state, owner_id, simulation_unit_id, revision) VALUES "
               "(%, (SELECT id FROM item_types WHERE name = 'Log'), 2, %, %, 99, 4)",
               log, row.state, OWNER));
    sql(tprint("INSERT INTO item_slots (stack_id, owner_kind, owner_key, x, y, state) VALUES (%, 1, 99, 40, %, 4)",
               log, log % 30));
    StockpileHaulTask haul;
    init_task(&haul.task, &task_manager, OWNER, 0);
    haul.task.location = tile(3, 3);
    haul.itemid = item_id{log};
    haul.stockpileid = stockpile_id{77};
    haul.source_location = tile(40, static_cast<s64>(log % 30));
    Task* task = &task_add_to_storage(&task_manager, haul)->task;
    save(task);
    std::string stacks_before = table_text("item_stacks");
    Db_Result<u64> claimed = db_claim_task_assignment(db(), task, q, unit);
    ASSERT_TRUE(claimed.ok) << claimed.error;
    EXPECT_EQ(claimed.value, row.expected);
    EXPECT_EQ(table_text("item_stacks"), stacks_before) << "a stack already reserved keeps its revision";
  }
}

// A stockpile haul is claimed only while its stack still lies at the source its stored data
// names and its stockpile, still the owner's, holds the task's location; and a task stored as a
// stockpile haul is claimed only behind those fences, whatever kind it has here. Each refusal
// comes after the payload passed its own checks, so the reservation must roll back with it.
TEST_F(Task_Claim_Test, AStockpileHaulIsClaimedOnlyWhileItsSourceAndStockpileHold) {
  sql(tprint("INSERT INTO stockpiles (id, owner_id, start_x, start_y, end_x, end_y) VALUES (78, %, 2, 2, 6, 6)", OWNER));
  struct Row {
    const char* name;
    bool stored_kind_only;  // a site haul here, stored as a stockpile haul
    std::string breaks;     // % is the task id, then the stack id
    std::string restore;
    u64 expected;
  };
  const Row rows[] = {
      {"nothing broken", false, "", "", 2},
      {"stockpile of another player", false, "UPDATE stockpiles SET owner_id = 8", "UPDATE stockpiles SET owner_id = 7",
       0},
      {"stack moved off its source tile", false, "UPDATE item_slots SET x = x + 1 WHERE stack_id = %2", "", 0},
      {"task location outside the stockpile", false, "UPDATE tasks SET location_x = 10 WHERE id = %1", "", 0},
      {"stored as a stockpile haul, a site haul here", true,
       "UPDATE tasks SET task_type = (SELECT id FROM task_types WHERE name = 'StockpileHaulTask') WHERE id = %1", "", 0},
  };
  u64 next = 480;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Quorl* q = quorl(next++);
    world_tile source = spare_tile();
    u64 log = stack(next++, &type_info_Log, 2, source);
    Task* task = nullptr;
    if (row.stored_kind_only) {
      BuildsiteHaulTask haul;
      init_task(&haul.task, &task_manager, OWNER, 0);
      haul.task.location = tile(3, 3);
      haul.itemid = item_id{log};
      task = &task_add_to_storage(&task_manager, haul)->task;
    } else {
      StockpileHaulTask haul;
      init_task(&haul.task, &task_manager, OWNER, 0);
      haul.task.location = tile(3, 3);
      haul.itemid = item_id{log};
      haul.stockpileid = stockpile_id{78};
      haul.source_location = source;
      task = &task_add_to_storage(&task_manager, haul)->task;
    }
    save(task);
    std::string breaks = row.breaks;
    for (auto [mark, value] : {std::pair{"%1", task_id_of(*task)}, std::pair{"%2", log}}) {
      if (size_t at = breaks.find(mark); at != std::string::npos) breaks.replace(at, 2, std::to_string(value));
    }
    if (!breaks.empty()) sql(breaks);
    std::string tasks_before = table_text("tasks");
    std::string stacks_before = table_text("item_stacks");

    Db_Result<u64> claimed = db_claim_task_assignment(db(), task, q, unit);
    ASSERT_TRUE(claimed.ok) << claimed.error;
    EXPECT_EQ(claimed.value, row.expected);
    if (row.expected == 0) {
      EXPECT_EQ(table_text("tasks"), tasks_before);
      EXPECT_EQ(table_text("item_stacks"), stacks_before) << "the payload's reservation rolled back";
      EXPECT_FALSE(has_flag(get_item_raw(log)->state, ITEM_STATE::RESERVED));
    } else {
      EXPECT_EQ(column("item_stacks", log, "state"), "2");
    }
    sql(tprint("DELETE FROM tasks WHERE id = %", task_id_of(*task)));
    if (!row.restore.empty()) sql(row.restore);
  }
  EXPECT_TRUE(fail_closed_calls.empty()) << "a refusal is not a failure";
}

// The tree's unsaved tasks are written in the claim's own transaction; the claimed task's
// chosen tool must not make that fresh row look like the tool's existing holder.
TEST_F(Task_Claim_Test, AnUnsavedTaskCannotTakeAToolReservedElsewhere) {
  Quorl* q = quorl(450);
  u64 axe = stack(451, &type_info_Axe, 1, tile(3, 3));
  sql(tprint("UPDATE item_stacks SET state = 2 WHERE id = %", axe));
  Task* cut = &root(WoodCutTask{}, tile(6, 6))->task;
  cut->claimed_tool_id = item_id{axe};
  Db_Result<u64> claimed = db_claim_task_assignment(db(), cut, q, unit);
  ASSERT_TRUE(claimed.ok) << claimed.error;
  EXPECT_EQ(claimed.value, 0u);
  EXPECT_EQ(sql("SELECT count(*) FROM tasks"), "0");
  EXPECT_EQ(static_cast<u64>(cut->claimed_tool_id), axe) << "the task keeps its choice in memory";
}

TEST_F(Task_Claim_Test, InvalidInputsAreRefusedBeforeAnyStatement) {
  Quorl* q = quorl(500);
  WoodCutTask* cut = root(WoodCutTask{}, tile(6, 6));
  Task* task = &cut->task;
  struct Row {
    const char* name;
    std::function<void()> breaks;
    std::function<void()> restore;
  };
  const Row rows[] = {
      {"revision 2^63 - 1", [&] { task->revision = 0x7FFFFFFFFFFFFFFFull; }, [&] { task->revision = 1; }},
      {"revision 0", [&] { task->revision = 0; }, [&] { task->revision = 1; }},
      {"task already assigned", [&] { task->state = TASK_STATE::ASSIGNED; }, [&] { task->state = TASK_STATE::QUEUED; }},
      {"unit not ready", [&] { unit->ready = false; }, [&] { unit->ready = true; }},
      {"no lease token", [&] { lease_token = 0; }, [&] { lease_token = LEASE; }},
  };
  for (const Row& row : rows) {
    row.breaks();
    Db_Result<u64> claimed = db_claim_task_assignment(db(), task, q, unit);
    row.restore();
    EXPECT_FALSE(claimed.ok) << row.name;
    EXPECT_EQ(claimed.error, INVALID) << row.name;
  }
  EXPECT_FALSE(db_claim_task_assignment(db(), nullptr, q, unit).ok);
  EXPECT_FALSE(db_claim_task_assignment(db(), task, nullptr, unit).ok);
  EXPECT_EQ(sql("SELECT count(*) FROM tasks"), "0");
  EXPECT_TRUE(fail_closed_calls.empty());
}

TEST_F(Task_Claim_Test, AStatementFailureFailsTheNodeClosed) {
  Quorl* q = quorl(600);
  Task* task = &root(WoodCutTask{}, tile(6, 6))->task;
  save(task);
  sql("ALTER TABLE item_slots RENAME TO item_slots_elsewhere");
  Db_Result<u64> claimed = db_claim_task_assignment(db(), task, q, unit);
  EXPECT_FALSE(claimed.ok);
  EXPECT_NE(claimed.error.find("claim.tasks failed"), std::string::npos) << claimed.error;
  ASSERT_EQ(fail_closed_calls.size(), 1u);
  EXPECT_EQ(column("tasks", task_id_of(*task), "state"), "1");
}

TEST_F(Task_Claim_Test, ThePipelineResumesAfterAClaim) {
  Quorl* q = quorl(700);
  Task* task = &root(WoodCutTask{}, tile(6, 6))->task;
  ASSERT_TRUE(db_async_start(db()));
  Db_Result<u64> claimed = db_claim_task_assignment(db(), task, q, unit);
  ASSERT_TRUE(claimed.ok) << claimed.error;
  EXPECT_EQ(claimed.value, 2u) << "the unsaved task was written now, not deferred to the flush";
  EXPECT_TRUE(db().async_active);
  EXPECT_FALSE(db().async_flushing);
  ASSERT_TRUE(db_async_shutdown(db()));
  EXPECT_EQ(column("tasks", task_id_of(*task), "state"), "2");
}

// With the pipelined writer running, the claim and its tree's first writes are one batch: one
// failure anywhere rolls all of it back, the node fails closed only where the outcome says so,
// and the connection goes on pipelining. Each row claims the first haul of a never-written tree
// (root, haul, haul), with a writer's write still unsynced ahead of it; the row then repairs what
// it broke and the same tree is claimed on the same connection.
TEST_F(Task_Claim_Test, AFailureInThePipelinedClaimRollsBackTheWholeBatch) {
  struct Tree {
    Task* root;
    Task* first;
    Task* second;
  };
  struct Row {
    const char* name;
    std::function<void(Task_Claim_Test&, Tree&)> breaks;
    std::function<void(Task_Claim_Test&, Tree&)> repairs;
    bool ok;
    std::string error;  // contained in the claim's error
    bool fails_closed;
  };
  const std::vector<Row> rows = {
      {"the second haul's write loses its fence (its row exists already), the claim would apply",
       [](Task_Claim_Test& t, Tree& tree) {
         t.sql(tprint("INSERT INTO tasks (id, task_type, owner_id, state, location_x, location_y) "
                      "VALUES (%, (SELECT min(id) FROM task_types), %, 4, 0, 0)",
                      task_id_of(*tree.second), OWNER));
       },
       [](Task_Claim_Test& t, Tree& tree) { t.sql(tprint("DELETE FROM tasks WHERE id = %", task_id_of(*tree.second))); },
       false, TASK_UPSERT_FENCE_LOST, true},
      {"the last write fails (its owner has no row)",
       [](Task_Claim_Test&, Tree& tree) { tree.second->owner_id = player_id{99}; },
       [](Task_Claim_Test&, Tree& tree) { tree.second->owner_id = player_id{OWNER}; }, false, "upsert.tasks failed",
       false},
      {"the claim is refused after the writes (unit epoch moved on)",
       [](Task_Claim_Test& t, Tree&) { t.sql("UPDATE simulation_units SET authority_epoch = 2"); },
       [](Task_Claim_Test& t, Tree&) { t.sql("UPDATE simulation_units SET authority_epoch = 1"); }, true, "", false},
      {"the claim statement fails",
       [](Task_Claim_Test& t, Tree&) { t.sql("ALTER TABLE item_slots RENAME TO item_slots_elsewhere"); },
       [](Task_Claim_Test& t, Tree&) { t.sql("ALTER TABLE item_slots_elsewhere RENAME TO item_slots"); }, false,
       "claim.tasks failed", true},
  };
  ASSERT_TRUE(db_async_start(db()));
  u64 next = 900;
  s64 colour = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fail_closed_calls.clear();
    Quorl* q = quorl(next++);
    u64 log = stack(next++, &type_info_Log, 2, spare_tile());
    Tree tree{};
    tree.root = &root(BuildTask{}, tile(9, 9))->task;
    BuildsiteHaulTask haul;
    haul.itemid = item_id{log};
    tree.first = &child(task_id_of(*tree.root), haul, tile(8, 8))->task;
    tree.second = &child(task_id_of(*tree.root), BuildsiteHaulTask{}, tile(8, 9))->task;
    row.breaks(*this, tree);
    Db_Params<1> write;
    write.int8(++colour);
    ASSERT_TRUE(db_send_or_exec_params(db(), "UPDATE users SET colour = $1 WHERE id = 8", write.count, write.types,
                                       write.values, write.lengths, write.formats, "update", "users.colour", 8)
                    .ok);

    std::string tasks_before = table_text("tasks");
    std::string stacks_before = table_text("item_stacks");
    Db_Result<u64> claimed = db_claim_task_assignment(db(), tree.first, q, unit);
    EXPECT_EQ(claimed.ok, row.ok) << claimed.error;
    EXPECT_EQ(claimed.value, 0u);
    if (!row.error.empty()) {
      EXPECT_NE(claimed.error.find(row.error), std::string::npos) << claimed.error;
    }
    EXPECT_EQ(fail_closed_calls.size(), row.fails_closed ? 1u : 0u);
    EXPECT_EQ(table_text("tasks"), tasks_before) << "no write of the batch was kept";
    EXPECT_EQ(table_text("item_stacks"), stacks_before);
    EXPECT_FALSE(has_flag(get_item_raw(log)->state, ITEM_STATE::RESERVED));
    for (Task* t : {tree.root, tree.first, tree.second}) {
      EXPECT_EQ(task_persistence_state(task_id_of(*t), false), nullptr) << "still unsaved here";
    }
    EXPECT_EQ(sql("SELECT colour FROM users WHERE id = 8"), std::to_string(colour))
        << "the writer's batch ahead of the claim is a transaction of its own";
    EXPECT_EQ(sql("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND state LIKE 'idle in%'"),
              "0");
    EXPECT_TRUE(db().async_active);

    row.repairs(*this, tree);
    fail_closed_calls.clear();
    claimed = db_claim_task_assignment(db(), tree.first, q, unit);
    ASSERT_TRUE(claimed.ok) << claimed.error;
    EXPECT_EQ(claimed.value, 2u) << "the same connection claims the repaired tree";
    EXPECT_EQ(column("item_stacks", log, "state"), "2");
    EXPECT_TRUE(fail_closed_calls.empty());
    sql(tprint("DELETE FROM tasks WHERE id = %", task_id_of(*tree.root)));
  }
  ASSERT_TRUE(db_async_shutdown(db()));
}

// The writer's batches ahead of a claim settle as their own transactions while the claim's batch
// is read: one that fails rolls back alone (its write waits to be sent again), the claim applies.
TEST_F(Task_Claim_Test, TheWritersFailedBatchAheadOfAClaimRollsBackAlone) {
  Quorl* q = quorl(950);
  Task* cut = &root(WoodCutTask{}, tile(6, 6))->task;
  ASSERT_TRUE(db_async_start(db()));
  auto send = [&](const char* statement) {
    return db_send_or_exec_params(db(), statement, 0, nullptr, nullptr, nullptr, nullptr, "update", "users.colour", 8)
        .ok;
  };
  ASSERT_TRUE(send("UPDATE users SET colour = 5 WHERE id = 8"));
  ASSERT_TRUE(db_async_sync_frame(db()));
  ASSERT_TRUE(send("UPDATE users SET no_such_column = 6 WHERE id = 8"));
  Db_Result<u64> claimed = db_claim_task_assignment(db(), cut, q, unit);
  ASSERT_TRUE(claimed.ok) << claimed.error;
  EXPECT_EQ(claimed.value, 2u);
  EXPECT_EQ(column("tasks", task_id_of(*cut), "state"), "2");
  EXPECT_EQ(sql("SELECT colour FROM users WHERE id = 8"), "5");
  EXPECT_EQ(db().async_retry_statements.size(), 1u) << "the failed write waits for the next batch";
  EXPECT_EQ(db().async_results.size(), 0u) << "every tracked answer was read";
  EXPECT_TRUE(fail_closed_calls.empty());
  db().async_retry_statements.clear();
  ASSERT_TRUE(db_async_shutdown(db()));
}

// Two connections, as two nodes' main connections would, claim in one tree at the same moment:
// the first haul by both (each with its own quorl), or the first by one and the second or the
// root by the other. However they interleave, at most one task of the tree ends active.
TEST_F(Task_Claim_Test, TwoConnectionsRacingOneTreeLeaveAtMostOneAssignedTask) {
  quorl(800);
  quorl(801);
  BuildTask* build = root(BuildTask{}, tile(9, 9));
  Task* first = &child(task_id_of(build->task), BuildsiteHaulTask{}, tile(8, 8))->task;
  Task* second = &child(task_id_of(build->task), BuildsiteHaulTask{}, tile(8, 9))->task;
  for (Task* t : {&build->task, first, second}) save(t);
  Task* rivals[] = {first, second, &build->task};

  DatabaseState a, b;
  ASSERT_TRUE(db_connect(a, url()).ok);
  ASSERT_TRUE(db_connect(b, url()).ok);
  auto params = [&](Task* task, u64 quorl_id) {
    Db_Task_Claim_Params p;
    p.task_id = task_id_of(*task);
    p.task_revision = 1;
    p.quorl_id = quorl_id;
    p.unit_id = unit_id;
    p.unit_epoch = 1;
    p.node_id = NODE;
    p.lease_token = LEASE;
    p.task_json = task_specialization_to_json(task);
    return p;
  };
  s64 first_wins = 0;
  for (s32 round = 0; round < 150; ++round) {
    Db_Task_Claim_Params pa = params(first, 800);
    Db_Task_Claim_Params pb = params(rivals[round % 3], 801);
    Db_Result<u64> ra, rb;
    std::thread ta([&] { ra = db_run_task_claim_statement(a, pa); });
    std::thread tb([&] { rb = db_run_task_claim_statement(b, pb); });
    ta.join();
    tb.join();
    ASSERT_TRUE(ra.ok && rb.ok) << ra.error << rb.error;
    ASSERT_EQ(sql(tprint("SELECT count(*) FROM tasks WHERE state IN (2, 3) AND (id = % OR parent_id = %)",
                         task_id_of(build->task), task_id_of(build->task))),
              "1")
        << "round " << round;
    ASSERT_EQ((ra.value != 0) + (rb.value != 0), 1) << "round " << round << ": exactly one claim applies";
    EXPECT_EQ(column("tasks", task_id_of(*first), "state"), "2") << "only the first haul is ever next";
    first_wins += ra.value != 0;
    sql("UPDATE tasks SET state = 1, assigned_quorl_id = NULL, executor_unit_id = NULL, executor_unit_epoch = 0, "
        "revision = 1");
  }
  EXPECT_GT(first_wins, 0);
  db_disconnect(a);
  db_disconnect(b);
}

}  // namespace
