// The frame flush against the real database: dirty tasks reach their rows inside the flush and
// only there, failed writes and deletes come back for the next flush, and a flush that cannot
// send keeps every queue.
#include "game/creatures.h"
#include "targets/server/database/database_frame_flush.h"
#include "targets/server/database/database_persistence_marks.h"
#include "targets/server/database/database_pipeline.h"
#include "task_store_fixture.h"

namespace {

class Frame_Flush_Test : public Task_Store_Test {
 protected:
  void TearDown() override {
    reset_server_persistence_state(db());
    Task_Store_Test::TearDown();
  }
  std::string revision_of(Task* task) { return column("tasks", task_id_of(*task), "revision"); }
  std::vector<u64> dirty_tasks() {
    std::lock_guard lock(db().dirty_queue_mutex);
    return db().dirty_tasks;
  }
};

TEST_F(Frame_Flush_Test, WithoutAnActivePipelineNothingIsSentAndTheQueuesStay) {
  Task* task = &root(GatherTask{}, tile(3, 3))->task;
  task_mark_db_dirty(db(), task);
  Entity entity{};
  entity.id = entity_id{77};
  entity_mark_persist_dirty(db(), &entity);
  queue_task_persistence_delete_retry(db(), 555);

  db_flush_frame(db(), true);  // connected, pipeline not started

  DatabaseState disconnected;
  queue_task_persistence_retry(disconnected, task_id_of(*task));
  disconnected.async_active = true;  // a stale flag must not make it send on no connection
  db_flush_frame(disconnected, true);

  EXPECT_EQ(dirty_tasks(), std::vector<u64>{task_id_of(*task)});
  EXPECT_EQ(db().dirty_entities, std::vector<u64>{77});
  EXPECT_EQ(db().task_persistence_delete_retries, std::vector<u64>{555});
  EXPECT_EQ(disconnected.dirty_tasks, std::vector<u64>{task_id_of(*task)});
  EXPECT_EQ(table_text("tasks"), "") << "no row was written";
  EXPECT_FALSE(db().async_flushing);
}

TEST_F(Frame_Flush_Test, DirtyTasksAreWrittenOnceEachByState) {
  struct Row {
    const char* name;
    TASK_STATE state;
    int marks;
    bool written;
  };
  const Row rows[] = {
      {"a queued task", TASK_STATE::QUEUED, 1, true},
      {"a task marked twice", TASK_STATE::QUEUED, 2, true},
      {"a completed task: its destroy deletes the row", TASK_STATE::COMPLETED, 1, false},
      {"a cancelled task: its destroy deletes the row", TASK_STATE::CANCELLED, 1, false},
  };
  ASSERT_TRUE(db_async_start(db()));
  std::vector<Task*> tasks;
  for (const Row& row : rows) {
    Task* task = &root(GatherTask{}, spare_tile())->task;
    task->state = row.state;
    for (int i = 0; i < row.marks; ++i) task_mark_db_dirty(db(), task);
    tasks.push_back(task);
  }
  queue_task_persistence_retry(db(), task_id_of(*tasks[1]));  // a duplicate entry, as a retry leaves

  db_flush_frame(db(), false);

  EXPECT_TRUE(db().async_active) << "the pipeline runs again after the writes' barriers";
  EXPECT_FALSE(db().async_flushing);
  EXPECT_TRUE(dirty_tasks().empty());
  for (size_t i = 0; i < tasks.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(revision_of(tasks[i]), rows[i].written ? "1" : "");
    EXPECT_EQ(task_persistence_is_saved(tasks[i]), rows[i].written);
    EXPECT_EQ(task_persistence_is_dirty(tasks[i]), !rows[i].written);
  }
  EXPECT_TRUE(fail_closed_calls.empty()) << "the duplicate entry was not sent at a stale revision";
}

TEST_F(Frame_Flush_Test, ATaskChangedAfterItsWriteIsQueuedAndWrittenAgain) {
  ASSERT_TRUE(db_async_start(db()));
  Task* task = &root(GatherTask{}, tile(5, 5))->task;
  task_mark_db_dirty(db(), task);
  db_flush_frame(db(), false);
  ASSERT_EQ(revision_of(task), "1");

  task->revision = 2;
  task->location = tile(6, 5);
  EXPECT_FALSE(task_persistence_holds_revision(task));
  task_mark_db_dirty(db(), task);
  EXPECT_EQ(dirty_tasks(), std::vector<u64>{task_id_of(*task)});
  db_flush_frame(db(), false);

  EXPECT_EQ(revision_of(task), "2");
  EXPECT_EQ(column("tasks", task_id_of(*task), "location_x"), std::to_string(tile(6, 5).x));
  EXPECT_EQ(task_persistence_state(task_id_of(*task), false)->saved_revision, 2u);
  EXPECT_TRUE(task_persistence_holds_revision(task)) << "a report at the written revision needs no write";
}

TEST_F(Frame_Flush_Test, AFailedWriteOrDeleteIsRetriedByTheNextFlush) {
  ASSERT_TRUE(db_async_start(db()));
  Task* written = &root(GatherTask{}, tile(6, 6))->task;
  Task* deleted = &root(GatherTask{}, tile(7, 7))->task;
  save(deleted);
  task_mark_db_dirty(db(), written);
  queue_task_persistence_delete_retry(db(), task_id_of(*deleted));

  lease_token = 0;  // no lease: the store refuses both statements
  db_flush_frame(db(), false);
  EXPECT_EQ(dirty_tasks(), std::vector<u64>{task_id_of(*written)}) << "the write is queued again";
  EXPECT_TRUE(task_persistence_is_dirty(written));
  EXPECT_EQ(db().task_persistence_delete_retries, std::vector<u64>{task_id_of(*deleted)});
  EXPECT_EQ(revision_of(written), "");

  lease_token = LEASE;
  db_flush_frame(db(), false);
  EXPECT_EQ(revision_of(written), "1");
  EXPECT_FALSE(task_persistence_is_dirty(written));
  EXPECT_EQ(revision_of(deleted), "") << "the row is gone";
  EXPECT_TRUE(dirty_tasks().empty());
  EXPECT_TRUE(db().task_persistence_delete_retries.empty());
}

TEST_F(Frame_Flush_Test, AQueuedIdWithoutItsTaskLosesItsState) {
  ASSERT_TRUE(db_async_start(db()));
  Task* task = &root(GatherTask{}, tile(8, 8))->task;
  task_mark_db_dirty(db(), task);
  u64 gone = 9'000'001;
  task_persistence_state(gone, true)->dirty = true;
  queue_task_persistence_retry(db(), gone);

  db_flush_frame(db(), false);

  EXPECT_EQ(task_persistence_state(gone, false), nullptr);
  EXPECT_EQ(revision_of(task), "1") << "the other ids of the queue are still written";
}

TEST_F(Frame_Flush_Test, AFlushWithoutEntitiesKeepsTheEntityQueue) {
  ASSERT_TRUE(db_async_start(db()));
  Entity entity{};
  entity.id = entity_id{78};
  entity_mark_persist_dirty(db(), &entity);
  queue_entity_persistence_delete_retry(db(), 79);
  db_flush_frame(db(), false);
  EXPECT_EQ(db().dirty_entities, std::vector<u64>{78});
  EXPECT_TRUE(entity_persistence_is_dirty(&entity));
}

}  // namespace
