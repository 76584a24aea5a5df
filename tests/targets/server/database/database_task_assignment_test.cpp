// Task assignment end to end: the tick's assignment phase over a real world, with the durable
// claim running on the real database. What the quorls choose, what the rows say afterwards, and
// what a refused claim leaves behind.
#include <string>
#include <vector>

#include "game/simulation/construction_tasks.h"
#include "game/simulation/task_assignment.h"
#include "game/simulation/task_store_port.h"
#include "support/log_capture.h"
#include "task_store_fixture.h"

namespace {

class Task_Assignment_Database_Test : public Task_Store_Test {
 protected:
  void SetUp() override {
    Task_Store_Test::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    current = this;
    task_store_port.claim_task_assignment = claim_on_test_database;
  }
  void TearDown() override {
    task_store_port = default_task_store_port();
    current = nullptr;
    Task_Store_Test::TearDown();
  }
  // The server's claim, on this test's own connection.
  static Task_Claim_Result claim_on_test_database(Task* task, Quorl* quorl, SimulationUnit* unit) {
    Db_Result<u64> claimed = db_claim_task_assignment(current->db(), task, quorl, unit);
    Task_Claim_Result result;
    result.ok = claimed.ok;
    result.revision = claimed.ok ? claimed.value : 0;
    result.error = claimed.error;
    return result;
  }
  static inline Task_Assignment_Database_Test* current = nullptr;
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
    EXPECT_TRUE(assign_queued_tasks_before_simulation_units());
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
    const TaskPersistenceState* saved = task_persistence_lookup(id, false);
    ASSERT_NE(saved, nullptr);
    EXPECT_TRUE(saved->saved && !saved->dirty);
    EXPECT_EQ(saved->saved_revision, 2u);

    // The next phase has nothing for the other quorl: the tree's one workable task is taken.
    EXPECT_TRUE(assign_queued_tasks_before_simulation_units());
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

  EXPECT_TRUE(assign_queued_tasks_before_simulation_units());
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

  EXPECT_TRUE(assign_queued_tasks_before_simulation_units());
  EXPECT_TRUE(q->assigned);
  EXPECT_EQ(task->claimed_tool_id, item_id{0});
  EXPECT_FALSE(has_flag(get_item_raw(lying)->state, ITEM_STATE::RESERVED)) << "the earlier claim was given back";
  EXPECT_EQ(column("tasks", task_id_of(*task), "state"), "2");
  EXPECT_EQ(column("tasks", task_id_of(*task), "claimed_tool_id"), "0");
  EXPECT_EQ(column("item_stacks", lying, "state"), "0");
}

}  // namespace
