// The task store against the real database: the revision compare-and-set upsert and its
// fences, the delete, the read with its stale sweep, and the row injectors it builds tasks with.
#include <functional>

#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/database/tasks/database_task_injectors.h"
#include "targets/server/database/task_store_fixture.h"

namespace {

// The four suites add nothing to the shared fixture. They group the tests by name and give the
// table lambdas a concrete type to take by reference. The helpers those lambdas call through that
// reference must stay public in the fixture, since protected access would not compile there.
class Task_Upsert_Test : public Task_Store_Test {};
class Task_Delete_Test : public Task_Store_Test {};
class Task_Read_Test : public Task_Store_Test {};
class Task_Injector_Test : public Task_Store_Test {};

// Each row writes one new task after `prepare` and says what the write must answer.
TEST_F(Task_Upsert_Test, RevisionFenceTable) {
  struct Row {
    const char* name;
    // Runs after the task is created and before the write under test. The lambdas capture nothing,
    // so the fixture comes in as an argument.
    std::function<void(Task_Upsert_Test&, Task*)> prepare;
    bool ok;
    // May hold a % placeholder for the task id, which is not known until the loop has created the
    // task.
    std::string error;
    // Whether the refusal must also show up in fail_closed_calls. In this table a lost fence does,
    // while a write refused for its own field values or a zero lease token does not.
    bool fails_closed;
  };
  const std::string lost = TASK_UPSERT_FENCE_LOST;
  const std::vector<Row> rows = {
      {"first write: revision 1, expected 0", [](Task_Upsert_Test&, Task*) {}, true, "", false},
      {"first write at revision 2", [](Task_Upsert_Test&, Task* t) { t->revision = 2; }, false, lost, true},
      {"the same revision again",
       [](Task_Upsert_Test& f, Task* t) { f.save(t); }, false, lost, true},
      {"a higher revision", [](Task_Upsert_Test& f, Task* t) { f.save(t); t->revision = 2; }, true, "", false},
      {"saved here, but the row moved on",
       [](Task_Upsert_Test& f, Task* t) {
         f.save(t);
         // The row is moved behind the store's back: the last save was at 1, the task now carries
         // 2 and the database holds 3. The task did advance past its own last save, so only the
         // comparison with the stored row can refuse it.
         f.sql(tprint("UPDATE tasks SET revision = 3 WHERE id = %", task_id_of(*t)));
         t->revision = 2;
       },
       false, lost, true},
      {"lease expired",
       [](Task_Upsert_Test& f, Task*) {
         // Only the database's view of the lease changes here; lease_token keeps its value. The
         // next row does the reverse.
         f.sql("UPDATE game_nodes SET lease_expires_at = clock_timestamp() - interval '1 second'");
       },
       false, lost, true},
      {"no lease token", [](Task_Upsert_Test&, Task*) { lease_token = 0; }, false,
       "upsert.tasks: invalid revision or game-node lease fence", false},
      {"assigned without executor epoch",
       [](Task_Upsert_Test& f, Task* t) {
         // The epoch is left out, so the write is refused for its shape and no fail-closed call is
         // expected. Quorl 900 is not set up with f.quorl as in the rows below.
         t->state = TASK_STATE::ASSIGNED;
         t->assigned_quorl_id = entity_id{900};
         t->executor_unit_id = simulation_unit_id{f.unit_id};
       },
       false, "upsert.tasks: active task executor fields are inconsistent", false},
      {"queued with a quorl but no executor unit",
       [](Task_Upsert_Test& f, Task* t) {
         f.quorl(901);
         // The task stays queued, so the rule on executor fields that refuses the row above does
         // not apply, even with a quorl and no unit.
         t->assigned_quorl_id = entity_id{901};
       },
       true, "", false},
      {"assigned to a unit of this node at its epoch",
       [](Task_Upsert_Test& f, Task* t) {
         f.quorl(902);
         t->state = TASK_STATE::ASSIGNED;
         t->assigned_quorl_id = entity_id{902};
         t->executor_unit_id = simulation_unit_id{f.unit_id};
         // Epoch 1 is the one the fixture's unit is at: this write passes, and the next row
         // differs in substance only by sending 2.
         t->executor_unit_epoch = 1;
       },
       true, "", false},
      {"assigned under a stale epoch",
       [](Task_Upsert_Test& f, Task* t) {
         f.quorl(903);
         t->state = TASK_STATE::ASSIGNED;
         t->assigned_quorl_id = entity_id{903};
         t->executor_unit_id = simulation_unit_id{f.unit_id};
         // All executor fields are present, so the shape check passes and the mismatch surfaces as
         // a lost fence instead, with a fail-closed call.
         t->executor_unit_epoch = 2;
       },
       false, lost, true},
      {"no owner", [](Task_Upsert_Test&, Task* t) { t->owner_id = player_id{0}; }, false,
       "upsert.tasks: task % has no owner_id", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The calls pile up across rows. Without this, the third row would count two, its own and the
    // one from the second.
    fail_closed_calls.clear();
    Task* task = &root(GatherTask{}, tile(4, 4))->task;
    row.prepare(*this, task);
    Db_Result<bool> written = db_upsert_task(db(), task);
    // Two rows break the lease, one through the token and one through the expiry. Both are put
    // back after each write, so a row needs no clean-up and the later ones are not refused for an
    // earlier row's damage.
    lease_token = LEASE;
    sql("UPDATE game_nodes SET lease_expires_at = clock_timestamp() + interval '1 hour'");
    EXPECT_EQ(written.ok, row.ok);
    EXPECT_EQ(written.value, row.ok);
    std::string error = row.error;
    // Only the "no owner" message has a placeholder; the other texts are compared as they stand.
    if (error.find('%') != std::string::npos) error = tprint(error.c_str(), task_id_of(*task));
    EXPECT_EQ(written.error, error);
    EXPECT_EQ(fail_closed_calls.size(), row.fails_closed ? 1u : 0u);
    // Checked only on success, because a refused write may leave no row at all or one with another
    // revision, such as the 3 set by hand above.
    if (row.ok) {
      EXPECT_EQ(column("tasks", task_id_of(*task), "revision"), std::to_string(task->revision));
    }
  }
}

TEST_F(Task_Upsert_Test, RowHoldsTheTaskAndItsKindMembers) {
  BuildTask* build = root(BuildTask{}, tile(9, 9));
  save(&build->task);
  CraftHaulTask craft;
  craft.item_type = &type_info_Log;
  craft.itemamount = 4;
  // This first child is never saved, yet the second one is expected at order_index 1. The index
  // therefore comes from the parent's list in memory and not from counting stored siblings.
  child(task_id_of(build->task), BuildsiteHaulTask{}, tile(1, 1));
  Task* second = &child(task_id_of(build->task), craft, tile(2, 2))->task;
  second->walk_failed = true;
  save(second);
  u64 id = task_id_of(*second);
  EXPECT_EQ(column("tasks", id, "order_index"), "1") << "its place in the parent's children";
  EXPECT_EQ(column("tasks", id, "parent_id"), std::to_string(task_id_of(build->task)));
  EXPECT_EQ(column("tasks", id, "assigned_quorl_id"), "") << "0 is stored as NULL";
  EXPECT_EQ(column("tasks", id, "walk_failed"), "true");
  EXPECT_EQ(sql(tprint("SELECT data->>'item_type' FROM tasks WHERE id = %", id)), "Log") << "item kinds by name";
  EXPECT_EQ(sql(tprint("SELECT data->>'itemamount' FROM tasks WHERE id = %", id)), "4");
  // The jsonb operator ? asks whether a top-level key exists. The raw query answers "f" or "t",
  // whereas the column helper above gives "true".
  EXPECT_EQ(sql(tprint("SELECT data ? 'owner_id' FROM tasks WHERE id = %", id)), "f") << "base members have columns";
  // The type id is looked up by name, so the test does not depend on which number the seeding gave
  // it.
  EXPECT_EQ(sql(tprint("SELECT task_type = (SELECT id FROM task_types WHERE name = 'CraftHaulTask') FROM tasks "
                       "WHERE id = %",
                       id)),
            "t");
}

TEST_F(Task_Upsert_Test, WhileThePipelineRunsOutsideItsFlushTheWriteWaitsForTheFlush) {
  Task* task = &root(GatherTask{}, tile(4, 4))->task;
  ASSERT_TRUE(db_async_start(db()));
  // The pipeline is active and async_flushing is false, so success here means accepted for later.
  // The task is marked dirty and its id is queued, with nothing yet written by this call.
  Db_Result<bool> deferred = db_upsert_task(db(), task);
  EXPECT_TRUE(deferred.ok && deferred.value);
  // With false the lookup can return null, as the sweep test below relies on, so the pointer is
  // checked before use.
  const TaskPersistenceState* state = task_persistence_state(task_id_of(*task), false);
  ASSERT_NE(state, nullptr);
  EXPECT_TRUE(state->dirty);
  EXPECT_EQ(db().dirty_tasks, std::vector<u64>{task_id_of(*task)});
  EXPECT_TRUE(db_upsert_task(db(), task).ok);
  EXPECT_EQ(db().dirty_tasks.size(), 1u) << "queued once";

  // The flag is set by hand to stand in for the flush. The same call that was deferred twice above
  // now goes to the database.
  db().async_flushing = true;  // the frame flush writes it, inside the barrier
  Db_Result<bool> written = db_upsert_task(db(), task);
  db().async_flushing = false;
  EXPECT_TRUE(written.ok) << written.error;
  EXPECT_TRUE(db().async_active) << "the pipeline resumed";
  ASSERT_TRUE(db_async_shutdown(db()));
  // Counted after the shutdown, when the pipeline has nothing left to send. Three upsert calls on
  // one task must have left one row.
  EXPECT_EQ(sql("SELECT count(*) FROM tasks"), "1");
}

// The task statements are prepared once per session; a new session must prepare them again.
TEST_F(Task_Upsert_Test, AReconnectedStoreWritesAgain) {
  Task* first = &root(GatherTask{}, tile(4, 4))->task;
  save(first);
  db_disconnect(db());
  ASSERT_TRUE(db_connect(db(), url()).ok);
  ASSERT_TRUE(db_seed_task_types(db()).ok);
  Task* second = &root(GatherTask{}, tile(5, 4))->task;
  Db_Result<bool> written = db_upsert_task(db(), second);
  EXPECT_TRUE(written.ok) << written.error;
  // The first task was saved at 1 over the old session. That 2 is accepted shows the remembered
  // saved revision outlives the connection: with it lost, this would be a first write at revision
  // 2, which the fence table expects to be refused.
  first->revision = 2;
  EXPECT_TRUE(db_upsert_task(db(), first).ok);
  EXPECT_EQ(column("tasks", task_id_of(*first), "revision"), "2");
}

TEST_F(Task_Delete_Test, DeleteTable) {
  struct Row {
    const char* name;
    std::function<void(Task_Delete_Test&, Task*)> prepare;
    bool ok;
    std::string error;
    bool fails_closed;
  };
  const std::vector<Row> rows = {
      {"saved row", [](Task_Delete_Test& f, Task* t) { f.save(t); }, true, "", false},
      {"row already gone",
       [](Task_Delete_Test& f, Task* t) {
         f.save(t);
         // A missing row counts as a successful delete, since the wanted end state already holds.
         // A row that exists at another revision, as in the last case, is refused.
         f.sql(tprint("DELETE FROM tasks WHERE id = %", task_id_of(*t)));
       },
       true, "", false},
      {"never saved", [](Task_Delete_Test&, Task*) {}, false, "delete.tasks: missing revision or game-node lease fence",
       false},
      {"row moved on",
       [](Task_Delete_Test& f, Task* t) {
         f.save(t);
         // The store last saved revision 1 and the row now says 4, so the delete must leave it
         // alone and fail closed.
         f.sql(tprint("UPDATE tasks SET revision = 4 WHERE id = %", task_id_of(*t)));
       },
       false, TASK_DELETE_FENCE_LOST, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fail_closed_calls.clear();
    Task* task = &root(GatherTask{}, tile(4, 4))->task;
    row.prepare(*this, task);
    Db_Result<bool> deleted = db_delete_task(db(), task_id_of(*task));
    EXPECT_EQ(deleted.ok, row.ok);
    EXPECT_EQ(deleted.value, row.ok);
    EXPECT_EQ(deleted.error, row.error);
    EXPECT_EQ(fail_closed_calls.size(), row.fails_closed ? 1u : 0u);
    if (row.ok) {
      // The column helper gives an empty string for a row that is not there, so an empty id means
      // the row is gone.
      EXPECT_EQ(column("tasks", task_id_of(*task), "id"), "");
    }
  }
}

TEST_F(Task_Delete_Test, DeletingAStockpileHaulGivesBackItsSourceReservation) {
  u64 log = stack(920, &type_info_Log, 2, tile(3, 3));
  // Puts the stack into the state that the delete has to undo. Giving it back is a revisioned
  // write of its own, so the stack goes from revision 2 to 3 while its state returns to 0.
  sql(tprint("UPDATE item_stacks SET state = 2, revision = 2 WHERE id = %", log));
  StockpileHaulTask record;
  record.itemid = item_id{log};
  record.source_location = tile(3, 3);
  init_task(&record.task, &task_manager, OWNER, 0);
  record.task.location = tile(5, 5);
  Task* task = &task_add_to_storage(&task_manager, record)->task;
  save(task);
  ASSERT_TRUE(db_delete_task(db(), task_id_of(*task)).ok);
  EXPECT_EQ(column("item_stacks", log, "state"), "0");
  EXPECT_EQ(column("item_stacks", log, "revision"), "3");
}

// Rows another node wrote come in; what this node holds that the database no longer gives it
// leaves, unless only this node has it.
TEST_F(Task_Read_Test, ReadLoadsThisNodesTasksAndSweepsOnlyCleanStaleOnes) {
  BuildTask* build = root(BuildTask{}, tile(9, 9));
  Task* haul = &child(task_id_of(build->task), BuildsiteHaulTask{}, tile(8, 8))->task;
  save(&build->task);
  save(haul);
  Task* dirty = &root(GatherTask{}, tile(4, 4))->task;
  save(dirty);
  Task* unsaved = &root(GatherTask{}, tile(5, 4))->task;
  Task* stale = &root(GatherTask{}, tile(6, 4))->task;
  save(stale);
  // Ids are copied before the read because the sweep removes the stale task. Its pointer must not
  // be used afterwards, and the checks go through get_task.
  u64 stale_id = task_id_of(*stale);
  u64 dirty_id = task_id_of(*dirty);
  u64 build_id = task_id_of(build->task);
  u64 haul_id = task_id_of(*haul);
  sql(tprint("UPDATE tasks SET location_x = 500 WHERE id = %", stale_id));  // now in no unit of this node
  // The row is newer than the copy in memory and has a different bushid. If the read wrongly
  // overwrote the dirty task, 55 would appear where 0 is expected.
  sql(tprint("UPDATE tasks SET revision = 3, data = '{\"bushid\": 55}' WHERE id = %", dirty_id));
  task_persistence_state(dirty_id, false)->dirty = true;
  // Same setup on a clean task: saved at 1, stored at 2, so here the row must win.
  sql(tprint("UPDATE tasks SET revision = 2, data = '{\"blockid\": 66}' WHERE id = %", build_id));
  // Written by another node of this world: a root gather in this node's unit.
  sql(tprint("INSERT INTO tasks (id, task_type, owner_id, state, location_x, location_y, data, revision) VALUES "
             "(5000, (SELECT id FROM task_types WHERE name = 'GatherTask'), %, 1, 7, 7, '{\"bushid\": 12}', 4)",
             OWNER));

  Db_Result<s64> read = db_read_tasks(db(), true);
  ASSERT_TRUE(read.ok) << read.error;
  // The dirty task's row is counted although its data is not applied. The moved row is not
  // selected, and the unsaved task has no row to count.
  EXPECT_EQ(read.value, 4) << "build, haul, the dirty gather and the new one";
  EXPECT_EQ(get_task(stale_id), nullptr) << "saved, clean and no longer this node's: swept";
  EXPECT_EQ(task_persistence_state(stale_id, false), nullptr);
  ASSERT_NE(get_task(dirty_id), nullptr) << "dirty: kept";
  EXPECT_EQ(task_as<GatherTask>(get_task(dirty_id))->bushid, block_id{0}) << "and untouched";
  EXPECT_NE(get_task(task_id_of(*unsaved)), nullptr) << "never saved: kept";
  BuildTask* reread = task_as<BuildTask>(get_task(build_id));
  ASSERT_NE(reread, nullptr);
  EXPECT_EQ(reread->blockid, block_id{66}) << "the newer row applied";
  EXPECT_EQ(reread->task.revision, 2u);
  // The haul was already in this list before the read, so loading its row again must not append it
  // a second time.
  ASSERT_EQ(reread->task.children.count, 1);
  EXPECT_EQ(static_cast<u64>(reread->task.children[0]), haul_id) << "listed once";
  GatherTask* injected = task_as<GatherTask>(get_task(5000));
  ASSERT_NE(injected, nullptr);
  EXPECT_EQ(injected->bushid, block_id{12});
  EXPECT_EQ(injected->task.revision, 4u);
  const TaskPersistenceState* state = task_persistence_state(5000, false);
  ASSERT_NE(state, nullptr);
  EXPECT_TRUE(state->saved && !state->dirty);
  // A loaded task starts clean with the row's revision as its saved one, so a later write is
  // fenced against 4 and not treated as a first write.
  EXPECT_EQ(state->saved_revision, 4u);

  EXPECT_EQ(db_read_tasks(db(), false).value, 0) << "queued tasks only when asked";
  EXPECT_NE(get_task(dirty_id), nullptr) << "a sweep never takes a dirty task";
}

TEST_F(Task_Read_Test, BadRowsAreSkipped) {
  sql(tprint("INSERT INTO tasks (id, task_type, owner_id, state, location_x, location_y, data, revision) VALUES "
             "(6001, (SELECT id FROM task_types WHERE name = 'GatherTask'), 8, 1, 7, 7, '{}', 1), "
             "(6002, (SELECT id FROM task_types WHERE name = 'GatherTask'), %, 1, 7, 7, '{\"bushid\": \"x\"}', 1), "
             "(6003, (SELECT id FROM task_types WHERE name = 'GatherTask'), %, 1, 7, 7, '{\"bushid\": 3}', 1)",
             OWNER, OWNER));
  Db_Result<s64> read = db_read_tasks(db(), true);
  ASSERT_TRUE(read.ok) << read.error;
  // One bad row neither fails the read nor adds to the count, so of three rows only 6003 is
  // reported.
  EXPECT_EQ(read.value, 1);
  EXPECT_EQ(get_task(6001), nullptr) << "owner 8 is no known player";
  EXPECT_EQ(get_task(6002), nullptr) << "its data does not fit the kind";
  EXPECT_NE(get_task(6003), nullptr);
}

TEST_F(Task_Injector_Test, InjectAndApplyTable) {
  // Text that does not parse must leave nothing behind: no pointer is returned and the id is not
  // registered either.
  Task* bad = db_inject_task(&task_manager, type_of<GatherTask>(), 7001, OWNER, 0, 0, TASK_STATE::QUEUED, {1, 1}, "{not json");
  EXPECT_EQ(bad, nullptr);
  EXPECT_EQ(get_task(7001), nullptr);

  Task* build = db_inject_task(&task_manager, type_of<BuildTask>(), 7002, OWNER, 0, 0, TASK_STATE::QUEUED, {1, 2},
                               "{\"blockid\": 44}");
  ASSERT_NE(build, nullptr);
  EXPECT_EQ(task_as<BuildTask>(build)->blockid, block_id{44});
  EXPECT_EQ(build->location.x, 1);
  EXPECT_EQ(build->location.y, 2);
  // An injected task counts as saved from the start, because it stands for a row that already
  // exists.
  EXPECT_TRUE(task_persistence_state(7002, false)->saved);
  EXPECT_FALSE(db_apply_task_to_existing(build, type_of<BuildTask>(), OWNER, 0, 0, TASK_STATE::QUEUED, {1, 2}, "[1"));
  EXPECT_EQ(task_as<BuildTask>(build)->blockid, block_id{44}) << "a text that does not parse changes nothing";
  // Empty text is valid input, unlike broken text. The blockid goes from 44 back to 0, and the
  // location is applied from the arguments.
  EXPECT_TRUE(db_apply_task_to_existing(build, type_of<BuildTask>(), OWNER, 0, 0, TASK_STATE::QUEUED, {3, 3}, ""));
  EXPECT_EQ(task_as<BuildTask>(build)->blockid, block_id{0}) << "empty text: declared defaults";
  EXPECT_EQ(build->location.x, 3);

  CraftTask craft;
  // The members get values other than their defaults, so that keeping them can be told apart from
  // resetting them as happened to the build task above.
  craft.workshopid = block_id{5};
  craft.craftorderid = craftorder_id{6};
  craft.item_type = &type_info_Bread;
  Task* crafted = &root(craft, tile(2, 2))->task;
  EXPECT_TRUE(db_apply_task_to_existing(crafted, type_of<CraftTask>(), OWNER, 0, 0, TASK_STATE::QUEUED, {2, 2}, ""));
  CraftTask* kept = task_as<CraftTask>(crafted);
  EXPECT_EQ(kept->workshopid, block_id{5}) << "empty text keeps a craft task's members";
  EXPECT_EQ(kept->craftorderid, craftorder_id{6});
  EXPECT_EQ(kept->item_type, &type_info_Bread);
  // A round trip through the task's own JSON. The item type is a pointer in memory, so it has to
  // be resolved back to the same type_info address.
  EXPECT_TRUE(db_apply_task_to_existing(crafted, type_of<CraftTask>(), OWNER, 0, 0, TASK_STATE::QUEUED, {2, 2},
                                        task_specialization_to_json(crafted)));
  EXPECT_EQ(kept->item_type, &type_info_Bread) << "the item kind comes back by name";

  Task* reap = &root(ReapTask{}, tile(4, 4))->task;
  // Empty text was accepted above when the kinds matched, so the refusal here comes from the
  // mismatch between the existing reap task and the requested sow kind.
  EXPECT_FALSE(db_apply_task_to_existing(reap, type_of<SowTask>(), OWNER, 0, 0, TASK_STATE::QUEUED, {4, 4}, ""))
      << "another kind";
  EXPECT_EQ(db_inject_task(&task_manager, type_of<Empty>(), 7003, OWNER, 0, 0, TASK_STATE::QUEUED, {0, 0}, ""), nullptr);
}

}  // namespace
