// Task assignment end to end: the tick's assignment phase over a real world, with the durable
// claim running on the real database. What the quorls choose, what the rows say afterwards, and
// what a refused claim leaves behind.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "game/simulation/tasks/construction_tasks.h"
#include "game/simulation/tasks/task_assignment.h"
#include "game/simulation/simulation_ports.h"
#include "support/log_capture.h"
#include "task_store_fixture.h"

namespace {

class Task_Assignment_Database_Test : public Task_Store_Test {
 protected:
  void SetUp() override {
    Task_Store_Test::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    current = this;
    claims.clear();
    task_store_port.claim_task_assignment = claim_on_test_database;
  }
  void TearDown() override {
    task_store_port = default_task_store_port();
    current = nullptr;
    Task_Store_Test::TearDown();
  }
  // The server's claim, on this test's own connection.
  static Task_Claim_Result claim_on_test_database(Task* task, Quorl* quorl, SimulationUnit* unit) {
    claims.emplace_back(task_id_of(*task), static_cast<u64>(quorl->entity.id));
    return db_claim_task_assignment_for_port(current->db(), task, quorl, unit);
  }
  static inline Task_Assignment_Database_Test* current = nullptr;
  static inline std::vector<std::pair<u64, u64>> claims;  // (task, quorl) sent to the store, in order
};

// The same, over a unit of 8 x 8 chunks (tiles -32..223), wide enough for a tree 129 tiles off.
class Wide_Task_Assignment_Database_Test : public Task_Assignment_Database_Test {
 protected:
  Wide_Task_Assignment_Database_Test() {
    unit_min = -1;
    unit_chunks = 8;
  }
};

struct Tasks_Log : Captured_Log {
  Tasks_Log() { project_logger_data.enabled_user_flags |= Log_Subsystem::TASKS; }
};

// Two idle quorls and one task: the smaller id wins, the row is ASSIGNED to it at the next
// revision, and what the task needs (a tool lying about, or the goods of a haul) is RESERVED.
TEST_F(Task_Assignment_Database_Test, TheSmallerQuorlIdWinsAndTheStoreReservesWhatTheTaskNeeds) {
  struct Row {
    const char* name;
    bool haul;  // else a woodcut with an axe lying about
  };
  const Row rows[] = {{"woodcut takes the axe", false}, {"site haul takes the log", true}};
  u64 next = 100;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Quorl* later = quorl(next + 1);
    Quorl* first = quorl(next);
    const u64 smaller = next;
    next += 2;
    Task* task = nullptr;
    u64 reserved = 0;
    if (row.haul) {
      reserved = stack(next++, &type_info_Log, 3, spare_tile());
      BuildTask* build = add_build_task(&task_manager, tile(9, 9), 5000 + next, OWNER, true);
      ASSERT_NE(build, nullptr);
      task = get_task(static_cast<u64>(build->task.children[0]));
    } else {
      reserved = stack(next++, &type_info_Axe, 1, spare_tile());
      task = &root(WoodCutTask{}, tile(6, 6))->task;
    }
    const u64 id = task_id_of(*task);

    Tasks_Log log;
    assign_queued_tasks_before_simulation_units();
    EXPECT_TRUE(first->assigned);
    EXPECT_EQ(static_cast<u64>(first->taskid), id);
    EXPECT_FALSE(later->assigned) << "one task, and the smaller id chose first";
    EXPECT_EQ(task->state, TASK_STATE::ASSIGNED);
    EXPECT_EQ(log.count_containing(tprint("task.assign id=% type=% owner=7 quorl=%", id, task_kind_name(task), smaller)),
              1u);

    EXPECT_EQ(column("tasks", id, "state"), "2");
    EXPECT_EQ(column("tasks", id, "assigned_quorl_id"), std::to_string(smaller));
    EXPECT_EQ(column("tasks", id, "executor_unit_id"), std::to_string(unit_id));
    EXPECT_EQ(column("tasks", id, "executor_unit_epoch"), "1");
    EXPECT_EQ(column("tasks", id, "revision"), "2") << "written at 1 by the claim, claimed at 2";
    EXPECT_EQ(task->revision, 2u);
    EXPECT_EQ(column("item_stacks", reserved, "state"), "2") << "RESERVED in the store";
    EXPECT_TRUE(has_flag(get_item_raw(reserved)->state, ITEM_STATE::RESERVED)) << "and here";
    const TaskPersistenceState* saved = task_persistence_state(id, false);
    ASSERT_NE(saved, nullptr);
    EXPECT_TRUE(saved->saved && !saved->dirty);
    EXPECT_EQ(saved->saved_revision, 2u);

    // The next phase has nothing for the other quorl: the tree's one workable task is taken.
    assign_queued_tasks_before_simulation_units();
    EXPECT_FALSE(later->assigned);
    later->state = QUORL_STATE::WALKING;  // out of the next row's choice
  }
  EXPECT_TRUE(fail_closed_calls.empty());
}

// The store refuses a saved task (this node's lease ran out): nothing is assigned or reserved, in
// memory or in the rows, and the task waits a second before any quorl may try it again.
TEST_F(Task_Assignment_Database_Test, ARefusedClaimLeavesTheTaskQueuedForASecond) {
  Quorl* q = quorl(100);
  const u64 axe = stack(101, &type_info_Axe, 1, spare_tile());
  Task* task = &root(WoodCutTask{}, tile(6, 6))->task;
  const u64 id = task_id_of(*task);
  save(task);
  sql("UPDATE game_nodes SET lease_expires_at = clock_timestamp() - interval '1 second'");
  game_simulation.authoritative_scheduling_seconds = 50;

  assign_queued_tasks_before_simulation_units();
  EXPECT_FALSE(q->assigned);
  EXPECT_EQ(task->state, TASK_STATE::QUEUED);
  EXPECT_EQ(task->revision, 1u);
  EXPECT_EQ(task->next_assignment_attempt_time, 51.0);
  EXPECT_EQ(task->claimed_tool_id, item_id{0}) << "the chosen tool was given back";
  EXPECT_EQ(column("item_stacks", axe, "state"), "0");
  EXPECT_FALSE(has_flag(get_item_raw(axe)->state, ITEM_STATE::RESERVED));
  EXPECT_EQ(column("tasks", id, "state"), "1");
  EXPECT_EQ(column("tasks", id, "revision"), "1");
  EXPECT_TRUE(fail_closed_calls.empty()) << "a refusal is no failure";

  sql("UPDATE game_nodes SET lease_expires_at = clock_timestamp() + interval '1 hour'");
  game_simulation.authoritative_scheduling_seconds = 50.5;
  assign_queued_tasks_before_simulation_units();
  EXPECT_FALSE(q->assigned) << "still waiting";
  game_simulation.authoritative_scheduling_seconds = 51;
  assign_queued_tasks_before_simulation_units();
  EXPECT_TRUE(q->assigned);
  EXPECT_EQ(column("tasks", id, "state"), "2");
}

// A quorl that has a fitting tool in hand works with it: the task claims no tool, and a tool the
// task had named before is given back.
TEST_F(Task_Assignment_Database_Test, AQuorlWithItsOwnToolClaimsNone) {
  Quorl* q = quorl(100);
  const u64 own = held(&type_info_Axe, 1, OWNER, make_entity_owner(100), tile(2, 2));
  ASSERT_NE(own, 0u);
  q->equipped_tool_id = item_id{own};
  const u64 lying = stack(101, &type_info_Axe, 1, spare_tile());
  get_item_raw(lying)->state = ITEM_STATE::RESERVED;
  Task* task = &root(WoodCutTask{}, tile(6, 6))->task;
  task->claimed_tool_id = item_id{lying};

  assign_queued_tasks_before_simulation_units();
  EXPECT_TRUE(q->assigned);
  EXPECT_EQ(task->claimed_tool_id, item_id{0});
  EXPECT_FALSE(has_flag(get_item_raw(lying)->state, ITEM_STATE::RESERVED)) << "the earlier claim was given back";
  EXPECT_EQ(column("tasks", task_id_of(*task), "state"), "2");
  EXPECT_EQ(column("tasks", task_id_of(*task), "claimed_tool_id"), "0");
  EXPECT_EQ(column("item_stacks", lying, "state"), "0");
}

// How far a quorl reaches for a tree, measured straight from its position to the corner of the
// tree's tile: at most 128 tiles, and a tree beyond is passed over before the store is asked.
TEST_F(Wide_Task_Assignment_Database_Test, AWoodcutIsClaimedOnlyWithin128Tiles) {
  struct Row {
    const char* name;
    s64 x, y;  // the tree's tile; the quorl stands at pixel (0, 0)
    bool assigned;
  };
  const Row rows[] = {
      {"128 tiles along a row is assigned", 128, 0, true},
      {"129 tiles along a row is skipped", 129, 0, false},
      {"diagonal of 127.99 tiles is assigned", 90, 91, true},
      {"diagonal of 128.69 tiles is skipped", 91, 91, false},
  };
  u64 next = 100;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    deinit_task_manager(&task_manager);
    init_task_manager(&task_manager);
    task_persistence_states.clear();
    claims.clear();
    const u64 quorl_id = next++;
    Quorl* q = quorl(quorl_id);
    q->entity.p = world_pos{v2(0, 0)};
    Task* task = &root(WoodCutTask{}, tile(row.x, row.y))->task;
    const u64 id = task_id_of(*task);
    save(task);
    const std::string rows_before = table_text("tasks");

    assign_queued_tasks_before_simulation_units();
    EXPECT_EQ(q->assigned, row.assigned);
    if (row.assigned) {
      EXPECT_EQ(claims, (std::vector<std::pair<u64, u64>>{{id, quorl_id}}));
      EXPECT_EQ(task->state, TASK_STATE::ASSIGNED);
      EXPECT_EQ(column("tasks", id, "state"), "2");
      EXPECT_EQ(column("tasks", id, "assigned_quorl_id"), std::to_string(quorl_id));
      EXPECT_EQ(column("tasks", id, "executor_unit_id"), std::to_string(unit_id));
      EXPECT_EQ(column("tasks", id, "revision"), "2") << "saved at 1, claimed at 2";
    } else {
      EXPECT_TRUE(claims.empty()) << "a tree out of reach never reaches the store";
      EXPECT_EQ(task->state, TASK_STATE::QUEUED);
      EXPECT_EQ(task->next_assignment_attempt_time, 0) << "passed over without delay";
      EXPECT_EQ(table_text("tasks"), rows_before);
    }
    q->state = QUORL_STATE::WALKING;  // out of the next row's choice
  }
  EXPECT_TRUE(fail_closed_calls.empty());
}

// Each fence of the claim that can fail on a live node: the store answers with a refusal, so the
// tool chosen for the task is given back, no row changes (a tree the claim would have written
// first is rolled back with it), and the task waits a second for every quorl.
TEST_F(Task_Assignment_Database_Test, EveryFenceOfTheClaimRefusesAndRequeuesForASecond) {
  static constexpr u64 QUORL = 100;
  struct Row {
    const char* name;
    bool saved;  // the task's row was written before the claim
    std::function<void(Task_Assignment_Database_Test&, u64 task)> breaks;
  };
  const Row rows[] = {
      {"the quorl's row is deleted", true,
       [](auto& t, u64) { t.sql(tprint("UPDATE entities SET deleted = true WHERE id = %", QUORL)); }},
      {"the quorl's row lives in another unit", true,
       [](auto& t, u64) {
         t.add_unit_row(999, 3, 3, 1);
         t.sql(tprint("UPDATE entities SET simulation_unit_id = 999 WHERE id = %", QUORL));
       }},
      {"another player's quorl in the row", true,
       [](auto& t, u64) { t.sql(tprint("UPDATE entities SET owner_id = 8 WHERE id = %", QUORL)); }},
      {"another writer moved the task's row on", true,
       [](auto& t, u64 task) { t.sql(tprint("UPDATE tasks SET revision = revision + 1 WHERE id = %", task)); }},
      {"the unit's authority moved to a later epoch", true,
       [](auto& t, u64) { t.sql(tprint("UPDATE simulation_units SET authority_epoch = 2 WHERE id = %", t.unit_id)); }},
      {"an unsaved task written by the claim is rolled back", false,
       [](auto& t, u64) { t.sql(tprint("UPDATE entities SET deleted = true WHERE id = %", QUORL)); }},
  };
  bool first = true;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (!first) restart();  // a fresh database: each row breaks one fence alone
    first = false;
    ASSERT_FALSE(HasFatalFailure());
    Quorl* q = quorl(QUORL);
    const u64 axe = stack(101, &type_info_Axe, 1, spare_tile());
    Task* task = &root(WoodCutTask{}, tile(6, 6))->task;
    const u64 id = task_id_of(*task);
    if (row.saved) save(task);
    row.breaks(*this, id);
    const std::string tasks_before = table_text("tasks");
    const std::string stacks_before = table_text("item_stacks");
    game_simulation.authoritative_scheduling_seconds = 50;

    Tasks_Log log;
    assign_queued_tasks_before_simulation_units();
    EXPECT_EQ(claims, (std::vector<std::pair<u64, u64>>{{id, QUORL}})) << "the store was asked once";
    EXPECT_FALSE(q->assigned);
    EXPECT_EQ(task->state, TASK_STATE::QUEUED);
    EXPECT_EQ(task->revision, 1u);
    EXPECT_EQ(task->assigned_quorl_id, entity_id{0});
    EXPECT_EQ(task->next_assignment_attempt_time, 51.0);
    EXPECT_EQ(task->claimed_tool_id, item_id{0}) << "the chosen tool was given back";
    EXPECT_FALSE(has_flag(get_item_raw(axe)->state, ITEM_STATE::RESERVED));
    EXPECT_EQ(table_text("tasks"), tasks_before);
    EXPECT_EQ(table_text("item_stacks"), stacks_before);
    if (!row.saved) {
      EXPECT_EQ(tasks_before, "") << "the tree had no rows before the claim";
      EXPECT_EQ(task_persistence_state(id, false), nullptr) << "nothing is marked saved";
    }
    EXPECT_EQ(log.count_containing("task.assign"), 0u);
    EXPECT_TRUE(fail_closed_calls.empty()) << "a refusal is no failure";

    game_simulation.authoritative_scheduling_seconds = 50.5;
    assign_queued_tasks_before_simulation_units();
    EXPECT_EQ(claims.size(), 1u) << "the task waits its second before the store is asked again";
  }
}

}  // namespace
