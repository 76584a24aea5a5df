// After units come back from the store, each active task they executed goes back to its quorl
// when that quorl can take it, stays with a quorl that restored it from its saved execution
// state, and is queued again otherwise; tasks of other units and tasks that are not active are
// left alone. When units leave for another node, the active tasks they executed leave with them
// unless their only copy is here.
#include "game/simulation/tasks/task_rebind.h"

#include "game/simulation/changes/persistence_state.h"
#include "game/simulation/task_fixture.h"

namespace {

class Task_Rebind_Test : public Task_World_Test {
 protected:
  // A task bound to `q` the way a stored task row comes back: assigned to it and fenced to the
  // unit, while the quorl itself, restored from its own row, holds no task.
  Task* stored_binding(Quorl* q, TASK_STATE state) {
    Task* task = &add_root<WoodCutTask>()->task;
    task->state = state;
    task->assigned_quorl_id = q->entity.id;
    task->executor_unit_id = simulation_unit_id{unit_id};
    task->executor_unit_epoch = 2;
    task->revision = 5;
    return task;
  }
};

TEST_F(Task_Rebind_Test, EachActiveTaskGoesBackToAFreeQuorlOrIsQueuedAgain) {
  enum class Outcome { REBOUND, REQUEUED, RESUMED };
  struct Case {
    const char* name;
    TASK_STATE state;
    void (*prepare)(Quorl* quorl, Task* task);
    Outcome outcome;
  };
  // What a quorl's saved execution state gives back: its task, its claim and its working state.
  auto restored = [](Quorl* q, Task* t) {
    q->assigned = true;
    q->taskid = t->id;
    q->state = QUORL_STATE::WOODCUTTING;
  };
  const Case cases[] = {
      {"a free quorl takes its assigned task back", TASK_STATE::ASSIGNED, [](Quorl*, Task*) {}, Outcome::REBOUND},
      {"a free quorl takes its running task back", TASK_STATE::RUNNING, [](Quorl*, Task*) {}, Outcome::REBOUND},
      {"a quorl restored with its running task", TASK_STATE::RUNNING, restored, Outcome::RESUMED},
      {"a quorl restored with its assigned task", TASK_STATE::ASSIGNED, restored, Outcome::RESUMED},
      {"a dead quorl", TASK_STATE::RUNNING,
       [](Quorl* q, Task*) { q->entity.lifecycle_state = q->entity.lifecycle_state | ENTITY_STATE::DESTROYED; },
       Outcome::REQUEUED},
      {"a quorl of another owner", TASK_STATE::RUNNING, [](Quorl* q, Task*) { q->entity.owner_id = player_id{2}; },
       Outcome::REQUEUED},
      {"a quorl already busy", TASK_STATE::ASSIGNED,
       [](Quorl* q, Task*) {
         q->assigned = true;
         q->taskid = task_id{777};
       },
       Outcome::REQUEUED},
      {"a quorl that is not resident", TASK_STATE::RUNNING, [](Quorl*, Task* t) { t->assigned_quorl_id = entity_id{4242}; },
       Outcome::REQUEUED},
  };
  u64 next_quorl = 500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Quorl* quorl = add_quorl(next_quorl++, {80, 80});
    Task* task = stored_binding(quorl, c.state);
    c.prepare(quorl, task);
    u64 busy_with = static_cast<u64>(quorl->taskid);
    const QUORL_STATE working = quorl->state;

    Task_Rebind_Counts counts = rebind_tasks_of_hydrated_units(&unit_id, 1);

    EXPECT_EQ(counts.rebound, c.outcome == Outcome::REBOUND ? 1 : 0);
    EXPECT_EQ(counts.requeued, c.outcome == Outcome::REQUEUED ? 1 : 0);
    EXPECT_EQ(counts.resumed, c.outcome == Outcome::RESUMED ? 1 : 0);
    if (c.outcome == Outcome::RESUMED) {
      EXPECT_EQ(task->state, c.state);
      EXPECT_EQ(static_cast<u64>(task->assigned_quorl_id), static_cast<u64>(quorl->entity.id));
      EXPECT_EQ(static_cast<u64>(quorl->taskid), task_id_of(*task));
      EXPECT_EQ(quorl->state, working) << "the quorl carries on with the tree it restored";
      EXPECT_EQ(task->revision, 5u);
      EXPECT_EQ(change_of(CommittedWorldObjectKind::TASK, task_id_of(*task)), nullptr);
    } else if (c.outcome == Outcome::REBOUND) {
      EXPECT_EQ(task->state, c.state);
      EXPECT_EQ(static_cast<u64>(quorl->taskid), task_id_of(*task));
      EXPECT_TRUE(quorl->assigned);
      EXPECT_EQ(quorl->state, QUORL_STATE::IDLE) << "the next tick picks the task up";
      EXPECT_EQ(task->revision, 5u);
    } else {
      EXPECT_EQ(task->state, TASK_STATE::QUEUED);
      EXPECT_EQ(static_cast<u64>(task->assigned_quorl_id), 0u);
      EXPECT_EQ(static_cast<u64>(task->executor_unit_id), 0u);
      EXPECT_GT(task->revision, 5u) << "the row is rewritten under a new revision";
      const CommittedWorldChange* change = change_of(CommittedWorldObjectKind::TASK, task_id_of(*task));
      ASSERT_NE(change, nullptr);
      EXPECT_EQ(change->operation, CommittedWorldOperation::UPDATE);
      EXPECT_EQ(static_cast<u64>(quorl->taskid), busy_with) << "a quorl it did not go back to keeps what it had";
    }
    // The task is no longer active-and-bound, so a second pass leaves it be.
    if (c.outcome == Outcome::REQUEUED) {
      EXPECT_EQ(rebind_tasks_of_hydrated_units(&unit_id, 1).requeued, 0);
    }
    task->state = TASK_STATE::COMPLETED;  // out of the way of the next case
    quorl->assigned = false;
    quorl->taskid = task_id{0};
  }
  EXPECT_TRUE(Collected_Asserts::take().empty());
}

// The quorl builds a fresh tree for the task it takes back, which walks to the goods first: a
// haul goes back to its first stage, journalled when that changed it. A quorl that restored its
// tree with the haul is part-way through it: the stage stays.
TEST_F(Task_Rebind_Test, AHaulTakenBackStartsAgainFromItsFirstStage) {
  u64 next_quorl = 600;
  const HAUL_STATE stages[] = {HAUL_STATE::START, HAUL_STATE::GRABBING, HAUL_STATE::HAULING};
  for (int round = 0; round < 6; round++) {
    const HAUL_STATE stage = stages[round % 3];
    const bool resumed = round >= 3;
    SCOPED_TRACE(testing::Message() << "stage " << static_cast<int>(stage) << (resumed ? " resumed" : " taken back"));
    free_committed_change_journal(&unit->committed_changes);
    free_committed_change_journal(&game_simulation.authoritative_host.committed_changes);
    Quorl* quorl = add_quorl(next_quorl++, {80, 80});
    StockpileHaulTask record{};
    init_task(&record.task, &task_manager, 1, 0);
    record.haul_state = stage;
    record.task.state = TASK_STATE::RUNNING;
    record.task.assigned_quorl_id = quorl->entity.id;
    record.task.executor_unit_id = simulation_unit_id{unit_id};
    record.task.revision = 5;
    ASSERT_TRUE(task_storage_add(*task_manager.tasks, record));
    auto* haul = reinterpret_cast<StockpileHaulTask*>(find_task_in_storage(*task_manager.tasks, task_id_of(record.task)));
    ASSERT_NE(haul, nullptr);
    Task* task = &haul->task;
    if (resumed) {
      quorl->assigned = true;
      quorl->taskid = task->id;
      quorl->state = QUORL_STATE::HAULING;
    }

    const Task_Rebind_Counts counts = rebind_tasks_of_hydrated_units(&unit_id, 1);

    EXPECT_EQ(counts.rebound, resumed ? 0 : 1);
    EXPECT_EQ(counts.resumed, resumed ? 1 : 0);
    EXPECT_EQ(haul->haul_state, resumed ? stage : HAUL_STATE::START);
    EXPECT_EQ(static_cast<u64>(quorl->taskid), task_id_of(*task));
    const bool changed = !resumed && stage != HAUL_STATE::START;
    EXPECT_EQ(task->revision, changed ? 6u : 5u);
    EXPECT_EQ(change_of(CommittedWorldObjectKind::TASK, task_id_of(*task)) != nullptr, changed);
    task->state = TASK_STATE::COMPLETED;
    quorl->assigned = false;
    quorl->taskid = task_id{0};
  }
  EXPECT_TRUE(Collected_Asserts::take().empty());
}

TEST_F(Task_Rebind_Test, TasksOfOtherUnitsAndInactiveTasksAreLeftAlone) {
  Task* elsewhere = stored_binding(quorl, TASK_STATE::RUNNING);
  elsewhere->executor_unit_id = simulation_unit_id{unit_id + 1};
  Task* queued = &add_root<WoodCutTask>()->task;
  queued->state = TASK_STATE::QUEUED;
  queued->executor_unit_id = simulation_unit_id{unit_id};

  Task_Rebind_Counts counts = rebind_tasks_of_hydrated_units(&unit_id, 1);

  EXPECT_EQ(counts.rebound + counts.requeued, 0);
  EXPECT_EQ(elsewhere->state, TASK_STATE::RUNNING);
  EXPECT_EQ(queued->state, TASK_STATE::QUEUED);
  EXPECT_FALSE(quorl->assigned);
}

TEST_F(Task_Rebind_Test, ActiveTasksLeaveWithTheirUnitUnlessTheirOnlyCopyIsHere) {
  struct Case {
    const char* name;
    TASK_STATE state;
    u64 executor_offset;  // added to the departing unit's id
    bool saved;
    bool dirty;
    bool leaves;
  };
  const Case cases[] = {
      {"a running task, stored and clean", TASK_STATE::RUNNING, 0, true, false, true},
      {"an assigned task, stored and clean", TASK_STATE::ASSIGNED, 0, true, false, true},
      {"a task changed since it was stored", TASK_STATE::RUNNING, 0, true, true, false},
      {"a task never stored", TASK_STATE::RUNNING, 0, false, false, false},
      {"a queued task", TASK_STATE::QUEUED, 0, true, false, false},
      {"a task of a unit that stays", TASK_STATE::RUNNING, 1, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const u64 parent_id = task_id_of(add_root<BuildTask>()->task);
    Task* task = &add_child<BuildsiteHaulTask>(parent_id)->task;
    const u64 id = task_id_of(*task);
    task->state = c.state;
    task->executor_unit_id = simulation_unit_id{unit_id + c.executor_offset};
    TaskPersistenceState* persisted = task_persistence_state(id, c.saved || c.dirty);
    if (persisted) {
      persisted->saved = c.saved;
      persisted->dirty = c.dirty;
    }

    EXPECT_EQ(forget_tasks_of_departed_units(&unit_id, 1), c.leaves ? 1 : 0);

    EXPECT_EQ(get_task(id) == nullptr, c.leaves);
    EXPECT_EQ(task_persistence_state(id, false) == nullptr, c.leaves || !persisted);
    Task* parent = get_task(parent_id);
    ASSERT_NE(parent, nullptr) << "a queued parent stays";
    EXPECT_EQ(parent->children.count, c.leaves ? 0 : 1);
    if (!c.leaves) task->state = TASK_STATE::COMPLETED;  // out of the way of the next case
    parent->state = TASK_STATE::COMPLETED;
  }
  EXPECT_TRUE(Collected_Asserts::take().empty());
}

}  // namespace
