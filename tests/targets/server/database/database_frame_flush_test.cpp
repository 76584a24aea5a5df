// The frame flush against the real database: dirty tasks reach their rows inside the flush and
// only there, failed writes and deletes come back for the next flush, and a flush that cannot
// send keeps every queue.
#include <functional>

#include "captured_log_text.h"
#include "game/block/block_world.h"
#include "game/entity/creatures.h"
#include "game/item/item_pool.h"
#include "game/simulation/persistent_ids.h"
#include "targets/server/database/database_persist_sweeps.h"
#include "targets/server/database/database_frame_flush.h"
#include "targets/server/database/database_persistence_marks.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "task_store_fixture.h"

namespace {

// Builds on the task store fixture, whose helpers put tasks, creatures and stacks in the world and
// read their rows back. The pipeline is not running when a test body begins, so a test that needs
// it calls db_async_start itself, and the sweep tests use the time before that call to check
// immediate writes.
class Frame_Flush_Test : public Task_Store_Test {
 protected:
  void SetUp() override {
    Task_Store_Test::SetUp();
    // A fatal assertion or a skip in the base SetUp returns from that function alone, so this one
    // would carry on and use a database that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(db_seed_block_types(db()).ok);
  }
  void TearDown() override {
    // The persistence states are looked up by id without a database argument, so they are not
    // reached through the fixture's database alone. The reset takes db(), so it has to run before
    // the base fixture tears down.
    reset_server_persistence_state(db());
    Task_Store_Test::TearDown();
  }
  // A flush and then its batch's results: what the flush sent is committed afterwards.
  void flush_and_wait(bool flush_entities) {
    // The tests for entities, items and blocks read their rows after the drain. The task tests
    // call db_flush_frame directly and read at once, because task rows are committed by the time
    // the flush returns.
    db_flush_frame(db(), flush_entities);
    ASSERT_TRUE(db_async_drain(db()));
  }
  // An empty string means the task has no row, which is how the tests tell a refused or deleted
  // row from one at an older revision.
  std::string revision_of(Task* task) { return column("tasks", task_id_of(*task), "revision"); }
  // A block standing in the unit's chunk, as the world holds it (not yet stored).
  template <typename Kind>
  Block* place(u64 id, u64 owner, world_tile pos, s32 health) {
    // The record is a local, so the returned pointer is looked up again by id and tests change the
    // block the world holds. ASSERT macros need a void function, so a failed insert is recorded
    // with EXPECT here and the caller has to check the pointer where it matters.
    Kind record{};
    record.block.id = id;
    record.block.owner_id = owner;
    record.block.pos = pos;
    record.block.health = health;
    EXPECT_TRUE(insert_block_into_world_storage(get_chunk(world_tile_chunk(pos)), record)) << "block " << id;
    return get_block_raw(id);
  }
  // generated, deleted, owner and health of the block's row; "" when it has none.
  std::string block_row(u64 id) {
    // concat_ws skips NULL arguments, so a missing owner is spelled out as 'null' to keep the four
    // positions fixed. For example "f|f|7|31" is a block that is not generated, not deleted, owned
    // by 7 and at health 31.
    return sql(tprint("SELECT concat_ws('|', generated, deleted, COALESCE(owner_id::text, 'null'), health) FROM blocks "
                      "WHERE id = %",
                      id));
  }
  std::vector<u64> dirty_tasks() {
    // The queue is copied under its mutex, so a test compares a snapshot and holds no lock while
    // it does.
    std::lock_guard lock(db().dirty_queue_mutex);
    return db().dirty_tasks;
  }
};

// Covers two ways of being unable to send: a live connection whose pipeline was not started, and a
// state with no connection whose async_active flag is set all the same. In both the flush has to
// return before it takes anything off a queue.
TEST_F(Frame_Flush_Test, WithoutAnActivePipelineNothingIsSentAndTheQueuesStay) {
  Task* task = &root(GatherTask{}, tile(3, 3))->task;
  task_mark_db_dirty(db(), task);
  Entity entity{};
  // This entity is a local that the world does not hold. A flush that got as far as looking up id
  // 77 would drop it as an id without its entity, so finding it still queued shows the queue was
  // not touched.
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
  // The written column drives three expectations: the row is at revision 1, the state counts as
  // saved, and the dirty flag is cleared. A row with written false expects the opposite of each.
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
    // The state is set before the mark, so the finished tasks do enter the queue and it is the
    // flush that has to pass over them.
    task->state = row.state;
    for (int i = 0; i < row.marks; ++i) task_mark_db_dirty(db(), task);
    tasks.push_back(task);
  }
  // The id is now in the queue twice. If both entries were sent, the second upsert would still
  // expect no stored row while the first had just put revision 1 there, and that lost fence would
  // show up in fail_closed_calls.
  queue_task_persistence_retry(db(), task_id_of(*tasks[1]));  // a duplicate entry, as a retry leaves

  db_flush_frame(db(), false);

  EXPECT_TRUE(db().async_active) << "the pipeline runs again after the writes' barriers";
  EXPECT_FALSE(db().async_flushing);
  EXPECT_TRUE(dirty_tasks().empty());
  for (size_t i = 0; i < tasks.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(revision_of(tasks[i]), rows[i].written ? "1" : "");
    EXPECT_EQ(task_persistence_is_saved(tasks[i]), rows[i].written);
    // The finished tasks leave the queue but stay dirty, since nothing of theirs was stored.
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
  // The stored revision is 1 and the live one 2, so the state no longer covers the task. After the
  // second flush both are 2 and the same call returns true.
  EXPECT_FALSE(task_persistence_holds_revision(task));
  task_mark_db_dirty(db(), task);
  // The first flush cleared the dirty flag, which is what lets this mark queue the id again.
  EXPECT_EQ(dirty_tasks(), std::vector<u64>{task_id_of(*task)});
  db_flush_frame(db(), false);

  EXPECT_EQ(revision_of(task), "2");
  EXPECT_EQ(column("tasks", task_id_of(*task), "location_x"), std::to_string(tile(6, 5).x));
  // Passing false looks the state up without creating it, and passing true creates it when absent.
  // The saved revision has to follow the row, because the next upsert is fenced on it.
  EXPECT_EQ(task_persistence_state(task_id_of(*task), false)->saved_revision, 2u);
  EXPECT_TRUE(task_persistence_holds_revision(task)) << "a report at the written revision needs no write";
}

TEST_F(Frame_Flush_Test, AFailedWriteOrDeleteIsRetriedByTheNextFlush) {
  ASSERT_TRUE(db_async_start(db()));
  Task* written = &root(GatherTask{}, tile(6, 6))->task;
  Task* deleted = &root(GatherTask{}, tile(7, 7))->task;
  // Saving gives this task a row for the delete to remove. The other task has none, so its first
  // successful write is an insert at revision 1.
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
  // Nothing is marked or queued between the two flushes, so the second one works purely from what
  // the failed flush put back.
  db_flush_frame(db(), false);
  EXPECT_EQ(revision_of(written), "1");
  EXPECT_FALSE(task_persistence_is_dirty(written));
  EXPECT_EQ(revision_of(deleted), "") << "the row is gone";
  EXPECT_TRUE(dirty_tasks().empty());
  EXPECT_TRUE(db().task_persistence_delete_retries.empty());
}

// A busy frame's task writes: many new rows, a newer revision of a saved one and a delete retry,
// beside one write fenced out by a row that another writer moved on and one the database rejects.
// All go out behind one barrier, yet each is its own transaction: the fenced and the rejected
// write take nothing else with them and come back for the next flush. The lost fence has failed
// the node closed by the time the flush returns, so no later tick runs on it.
TEST_F(Frame_Flush_Test, AFramesTaskWritesShareOneBarrierAndEachKeepsItsOwnFence) {
  Task* newer = &root(GatherTask{}, tile(1, 1))->task;
  Task* fenced = &root(GatherTask{}, tile(2, 1))->task;
  Task* gone = &root(GatherTask{}, tile(3, 1))->task;
  // All three get a row at revision 1 before the pipeline starts, so the later upserts of newer
  // and fenced expect to find revision 1.
  for (Task* task : {newer, fenced, gone}) save(task);
  // Moves the row on behind the server's back. The state still says 1 was saved, so the upsert to
  // revision 2 expects 1, finds 5 and loses its fence.
  sql(tprint("UPDATE tasks SET revision = 5 WHERE id = %", task_id_of(*fenced)));
  ASSERT_TRUE(db_async_start(db()));
  std::vector<Task*> fresh;
  for (int i = 0; i < 40; ++i) {
    fresh.push_back(&root(GatherTask{}, spare_tile())->task);
    task_mark_db_dirty(db(), fresh.back());
  }
  newer->revision = 2;
  fenced->revision = 2;
  Task* rejected = &root(GatherTask{}, tile(4, 1))->task;
  rejected->assigned_quorl_id = entity_id{999'999};  // no such creature row: the reference fails
  for (Task* task : {newer, fenced, rejected}) task_mark_db_dirty(db(), task);
  queue_task_persistence_delete_retry(db(), task_id_of(*gone));
  // The counter runs on across flushes, so the test compares its growth over one flush and not its
  // value.
  const u64 barriers = db_task_write_barriers();

  db_flush_frame(db(), false);

  // The 44 writes are 40 fresh tasks, the newer, fenced and rejected ones, and one delete.
  EXPECT_EQ(db_task_write_barriers() - barriers, 1u) << "one barrier for the frame's 44 task writes";
  EXPECT_TRUE(db().async_active);
  for (Task* task : fresh) {
    EXPECT_EQ(revision_of(task), "1");
    EXPECT_FALSE(task_persistence_is_dirty(task));
  }
  EXPECT_EQ(revision_of(newer), "2");
  EXPECT_EQ(task_persistence_state(task_id_of(*newer), false)->saved_revision, 2u);
  EXPECT_EQ(revision_of(gone), "") << "the delete retry went out with the upserts";
  EXPECT_TRUE(db().task_persistence_delete_retries.empty());
  EXPECT_EQ(revision_of(fenced), "5") << "the row another writer moved on is left alone";
  EXPECT_EQ(revision_of(rejected), "");
  // The rejected write fails on its reference, which is an ordinary failure that is queued again.
  // A lost fence means another writer has moved the row on, and that alone stops the node.
  ASSERT_EQ(fail_closed_calls.size(), 1u) << "only the lost fence fails the node closed";
  EXPECT_NE(fail_closed_calls[0].find(TASK_UPSERT_FENCE_LOST), std::string::npos);
  // The comparison is sensitive to order: the failed ids come back in the order in which they were
  // marked.
  EXPECT_EQ(dirty_tasks(), (std::vector<u64>{task_id_of(*fenced), task_id_of(*rejected)}));
  EXPECT_TRUE(task_persistence_is_dirty(fenced) && task_persistence_is_dirty(rejected));
}

// A task whose row delete is retried in the same flush is not written beside it: its upsert would
// expect the row the delete removes. It stays queued, dirty, for the next flush.
TEST_F(Frame_Flush_Test, ATaskWhoseDeleteIsRetriedIsWrittenByALaterFlushNotBesideIt) {
  Task* task = &root(GatherTask{}, tile(6, 1))->task;
  save(task);
  ASSERT_TRUE(db_async_start(db()));
  queue_task_persistence_delete_retry(db(), task_id_of(*task));
  task->revision = 2;
  task_mark_db_dirty(db(), task);
  db_flush_frame(db(), false);
  EXPECT_EQ(revision_of(task), "") << "the delete went out";
  EXPECT_EQ(dirty_tasks(), std::vector<u64>{task_id_of(*task)});
  EXPECT_TRUE(task_persistence_is_dirty(task));
  // Had the upsert gone out after the delete, it would have looked for revision 1 and found no
  // row, and the lost fence would have been recorded here.
  EXPECT_TRUE(fail_closed_calls.empty());
}

// A flush with no task to write enters no task barrier.
TEST_F(Frame_Flush_Test, AFlushWithoutTaskWritesEntersNoTaskBarrier) {
  // The task is queued, yet its write is refused before it becomes a statement, so the flush ends
  // up with nothing to send. The second flush takes the same id from the retry and is refused
  // again, and the queue must still hold it once and not twice.
  Task* refused = &root(GatherTask{}, tile(5, 1))->task;
  ASSERT_TRUE(db_async_start(db()));
  task_mark_db_dirty(db(), refused);
  lease_token = 0;  // refused before any statement
  const u64 barriers = db_task_write_barriers();
  db_flush_frame(db(), false);
  db_flush_frame(db(), false);
  EXPECT_EQ(db_task_write_barriers(), barriers);
  EXPECT_EQ(dirty_tasks(), std::vector<u64>{task_id_of(*refused)});
}

TEST_F(Frame_Flush_Test, AQueuedIdWithoutItsTaskLosesItsState) {
  ASSERT_TRUE(db_async_start(db()));
  Task* task = &root(GatherTask{}, tile(8, 8))->task;
  task_mark_db_dirty(db(), task);
  u64 gone = 9'000'001;
  // Creates a dirty state for an id that no task in the world has. The flush finds the id queued,
  // finds no task, and must discard the state, or it would stay behind with nothing left to clear
  // it.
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
  // A delete retry goes out with a flush of either kind, so this flush does have entity work to
  // send and must still leave the dirty queue alone.
  queue_entity_persistence_delete_retry(db(), 79);
  db_flush_frame(db(), false);
  EXPECT_EQ(db().dirty_entities, std::vector<u64>{78});
  EXPECT_TRUE(entity_persistence_is_dirty(&entity));
}

TEST_F(Frame_Flush_Test, EntitiesAreWrittenOnlyAtTheirCheckpointAndOnceEach) {
  ASSERT_TRUE(db_async_start(db()));
  // The creature comes with a stored row at health 100, so the column shows whether the change to
  // 42 has been written.
  Quorl* q = quorl(500);
  q->entity.health = 42;
  q->entity.revision = 2;
  entity_mark_persist_dirty(db(), &q->entity);
  entity_mark_persist_dirty(db(), &q->entity);
  EXPECT_EQ(db().dirty_entities, std::vector<u64>{500}) << "queued once however often it changes";

  flush_and_wait(false);
  EXPECT_EQ(column("entities", 500, "health"), "100") << "no entity write between checkpoints";
  flush_and_wait(true);
  EXPECT_EQ(column("entities", 500, "health"), "42");
  EXPECT_TRUE(db().dirty_entities.empty());
  EXPECT_TRUE(entity_persistence_is_saved(&q->entity));
  EXPECT_FALSE(entity_persistence_is_dirty(&q->entity));
}

TEST_F(Frame_Flush_Test, EntitiesTheFlushMustNotWrite) {
  struct Row {
    const char* name;
    std::function<void(Quorl*)> change;
    // Whether the persistence state outlives the flush. The destroyed creature keeps it for its
    // pending destroy, while the ownerless one has no further use for it.
    bool state_kept;
  };
  const Row rows[] = {
      {"destroyed after its mark: its pending destroy deals with it",
       [](Quorl* q) { q->entity.lifecycle_state = ENTITY_STATE::DESTROYED; }, true},
      {"ownerless and not made by terrain generation: never stored",
       [](Quorl* q) { q->entity.owner_id = player_id{0}; }, false},
  };
  ASSERT_TRUE(db_async_start(db()));
  u64 id = 600;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Quorl* q = quorl(id);
    q->entity.health = 13;
    q->entity.revision = 2;
    entity_mark_persist_dirty(db(), &q->entity);
    // The change comes after the mark, so the id is already queued when the creature stops being
    // writable. The flush has to judge the entity as it is when the rows are gathered, not as it
    // was when marked.
    row.change(q);
    flush_and_wait(true);
    EXPECT_EQ(column("entities", id, "health"), "100") << "not written";
    EXPECT_EQ(entity_persistence_state(id, false) != nullptr, row.state_kept);
    id++;
  }
  u64 gone = 9'000'002;
  entity_persistence_state(gone, true)->dirty = true;
  queue_entity_persistence_retry(db(), gone);
  flush_and_wait(true);
  EXPECT_EQ(entity_persistence_state(gone, false), nullptr) << "an id without its entity loses its state";
}

TEST_F(Frame_Flush_Test, AFailedEntityWriteOrDeleteIsRetried) {
  ASSERT_TRUE(db_async_start(db()));
  Quorl* q = quorl(700);
  q->entity.health = 7;
  q->entity.revision = 2;
  entity_mark_persist_dirty(db(), &q->entity);
  // Kept so that the creature can be put back in its unit. The second flush then succeeds without
  // a new mark, from the retry entry alone.
  u64 unit_of_quorl = static_cast<u64>(q->entity.unit_id);
  q->entity.unit_id = simulation_unit_id{0};  // the store refuses a creature outside any unit
  flush_and_wait(true);
  EXPECT_EQ(db().dirty_entities, std::vector<u64>{700});
  EXPECT_TRUE(entity_persistence_is_dirty(&q->entity));

  q->entity.unit_id = simulation_unit_id{unit_of_quorl};
  flush_and_wait(true);
  EXPECT_EQ(column("entities", 700, "health"), "7");
  EXPECT_TRUE(db().dirty_entities.empty());

  quorl(701);
  queue_entity_persistence_delete_retry(db(), 701);
  flush_and_wait(false);
  EXPECT_EQ(column("entities", 701, "id"), "") << "a delete retry is sent with every flush";
  EXPECT_TRUE(db().entity_persistence_delete_retries.empty());
}

TEST_F(Frame_Flush_Test, TheEntitySweepWritesWhatItMustAndSaysSo) {
  Quorl* dirty = quorl(800);
  Quorl* clean = quorl(801);
  Quorl* frozen = quorl(802);
  entity_persistence_mark_saved(&clean->entity);
  entity_persistence_mark_saved(&frozen->entity);
  dirty->entity.health = 21;
  dirty->entity.revision = 2;
  entity_mark_persist_dirty(db(), &dirty->entity);
  // The frozen creature is changed but not marked. Its row staying at health 100 after the forced
  // sweep shows that the sweep skipped it, and not that there was nothing new to write.
  frozen->entity.lifecycle_state = ENTITY_STATE::FROZEN;
  frozen->entity.health = 5;
  frozen->entity.revision = 2;

  Captured_Log log(NORMAL, false);
  // Pipeline not running: the sweep writes at once and the entity is clean afterwards.
  EXPECT_EQ(persist_dirty_entities(db(), false), 1);
  EXPECT_EQ(column("entities", 800, "health"), "21");
  EXPECT_FALSE(entity_persistence_is_dirty(&dirty->entity));
  EXPECT_EQ(persist_dirty_entities(db(), false), 0);
  // The single line comes from the first sweep, which wrote one row. The second returned 0 and
  // added none.
  EXPECT_EQ(lines_containing(log, "entity.persist flush").size(), 1u) << "an unforced sweep with nothing to do is silent";

  EXPECT_EQ(persist_dirty_entities(db(), true), 3 - 1) << "forced: every live, unfrozen entity";
  EXPECT_EQ(lines_containing(log, "entity.persist flush force=true rows=2").size(), 1u) << log_dump(log);
  EXPECT_EQ(column("entities", 801, "health"), std::to_string(clean->entity.health)) << "a clean one too";
  EXPECT_EQ(column("entities", 802, "health"), "100") << "a frozen entity is left as stored";

  // Pipeline running, outside a flush: the forced sweep only queues, the next flush writes.
  ASSERT_TRUE(db_async_start(db()));
  clean->entity.health = 9;
  clean->entity.revision = 2;
  // While the pipeline runs, the count is of entities queued and not of rows stored: the creatures
  // 800 and 801 here.
  EXPECT_EQ(persist_dirty_entities(db(), true), 2);
  EXPECT_NE(column("entities", 801, "health"), "9") << "deferred to the next flush";
  flush_and_wait(true);
  EXPECT_EQ(column("entities", 801, "health"), "9");
}

TEST_F(Frame_Flush_Test, AStackWhoseRowsCannotBeWrittenIsWrittenByALaterFlush) {
  ASSERT_TRUE(db_async_start(db()));
  u64 id = stack(900, &type_info_Log, 5, spare_tile());
  ItemStack* live = get_item(id);
  ASSERT_NE(live, nullptr);
  live->count = 9;
  live->revision = 2;
  item_mark_persist_dirty(db(), live);
  // The id is copied out before the entry is removed, since it is needed to restore the mapping
  // and the pointer from find must not be used after the removal.
  s64 log_kind = *db().item_type_to_id.find("Log");
  db().item_type_to_id.remove("Log");  // the store cannot name the kind: the rows are refused
  // Item rows go out with every flush, so the flag for entities can stay false.
  flush_and_wait(false);
  EXPECT_EQ(column("item_stacks", id, "count"), "5");
  EXPECT_TRUE(item_persistence_is_dirty(live));
  // The stack is still dirty, and marking a dirty item does not queue it. The failed write
  // therefore has to put the id back itself, or the stack would stay dirty and unqueued for good.
  EXPECT_EQ(db().dirty_items, std::vector<u64>{id}) << "queued again, though a mark would not queue it";

  db().item_type_to_id.set("Log", log_kind);
  flush_and_wait(false);
  EXPECT_EQ(column("item_stacks", id, "count"), "9");
  EXPECT_FALSE(item_persistence_is_dirty(live));
  EXPECT_TRUE(db().dirty_items.empty());
}

// Each row puts one block in the world and marks it; its row afterwards shows what was written.
TEST_F(Frame_Flush_Test, DirtyBlocksAreWrittenAsTheRowTheirOwnerAndOriginCallFor) {
  struct Row {
    const char* name;
    u64 id;
    u64 owner;
    int marks;
    bool destroyed;
    const char* row_after;
  };
  // The bit in the id is what marks a block as made by terrain generation. Without it the
  // ownerless tree 1004 is not stored, and with it an equally ownerless tree gets a row.
  const u64 generated = PERSISTENT_ID_GENERATED_BIT | 11;
  const Row rows[] = {
      {"a player's wall: its whole row", 1001, OWNER, 1, false, "f|f|7|31"},
      {"a player's wall marked twice: one write", 1002, OWNER, 2, false, "f|f|7|32"},
      {"a generated tree: its override row, with no owner", generated, 0, 1, false, "t|f|null|33"},
      {"an ownerless block terrain generation did not make: never stored", 1004, 0, 1, false, ""},
      {"destroyed after its mark: left to its pending destroy", 1005, OWNER, 1, true, ""},
  };
  ASSERT_TRUE(db_async_start(db()));
  // Health goes up by one for each block, so an expected row also shows whose values it holds: the
  // third block, the generated tree, has 33.
  s32 health = 31;
  s64 column_x = 0;
  for (const Row& row : rows) {
    // The owner selects the kind: an owned block becomes a wall and an ownerless one a tree. Both
    // branches yield a Block pointer, so the rest of the loop does not depend on the kind.
    Block* block = row.owner ? place<Wall>(row.id, row.owner, tile(column_x, 12), health)
                             : place<Tree>(row.id, row.owner, tile(column_x, 12), health);
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < row.marks; ++i) block_mark_persist_dirty(db(), block);
    if (row.destroyed) block->state = block->state | BLOCK_STATE::DESTROYED;
    column_x += 3;
    health++;
  }
  EXPECT_EQ(db().dirty_blocks.size(), 5u) << "a block marked twice is queued once";

  flush_and_wait(false);

  EXPECT_TRUE(db().dirty_blocks.empty());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(block_row(row.id), row.row_after);
    const bool written = *row.row_after != '\0';
    // The saved flag has to agree with the table, because it tells a later destroy whether there
    // is a row to remove.
    EXPECT_EQ(block_persistence_is_saved(get_block_raw(row.id)), written);
    if (written) {
      EXPECT_FALSE(block_persistence_is_dirty(get_block_raw(row.id)));
    }
  }
  EXPECT_EQ(sql(tprint("SELECT generator_version FROM blocks WHERE id = %", generated)), "1");
}

// The rows of one frame are gathered one after another through one text buffer: each row keeps
// the kind data of its own block, whatever the rows written after it hold.
TEST_F(Frame_Flush_Test, EachBlockRowOfAFrameCarriesItsOwnKindData) {
  struct Row {
    const char* name;
    u64 id;
    u64 owner;
    // The values differ from row to row and 600 is longer than its neighbours. If a row merely
    // pointed into the shared buffer, the first tree would show text gathered later, or a mixture,
    // in place of its own 5.
    s64 material;
  };
  const Row rows[] = {
      {"a generated tree", PERSISTENT_ID_GENERATED_BIT | 21, 0, 5},
      {"a player's tree", 2002, OWNER, 600},
      {"a generated tree after a longer text", PERSISTENT_ID_GENERATED_BIT | 23, 0, 7},
  };
  ASSERT_TRUE(db_async_start(db()));
  s64 column_x = 0;
  for (const Row& row : rows) {
    Block* block = place<Tree>(row.id, row.owner, tile(column_x, 14), 40);
    ASSERT_NE(block, nullptr);
    // The pointer is to the Block inside the Tree's record, and the cast relies on that Block
    // lying at the record's start.
    reinterpret_cast<Tree*>(block)->material = row.material;
    block_mark_persist_dirty(db(), block);
    column_x += 3;
  }

  flush_and_wait(false);

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(sql(tprint("SELECT data->>'material' FROM blocks WHERE id = %", row.id)), std::to_string(row.material));
  }
}

TEST_F(Frame_Flush_Test, ABlockWhoseRowCannotBeWrittenIsWrittenByALaterFlush) {
  ASSERT_TRUE(db_async_start(db()));
  Block* wall = place<Wall>(1101, OWNER, tile(4, 14), 40);
  block_mark_persist_dirty(db(), wall);
  s64 wall_kind = *db().block_type_to_id.find("Wall");
  db().block_type_to_id.remove("Wall");  // the store cannot name the kind: the row is refused
  flush_and_wait(false);
  EXPECT_EQ(block_row(1101), "");
  EXPECT_TRUE(block_persistence_is_dirty(wall));
  // As with item stacks, marking a block that is already dirty queues nothing, so the refused
  // write has to requeue the id itself.
  EXPECT_EQ(db().dirty_blocks, std::vector<u64>{1101}) << "queued again, though a mark would not queue it";

  db().block_type_to_id.set("Wall", wall_kind);
  flush_and_wait(false);
  EXPECT_EQ(block_row(1101), "f|f|7|40");
  EXPECT_FALSE(block_persistence_is_dirty(wall));
  EXPECT_TRUE(db().dirty_blocks.empty());
}

TEST_F(Frame_Flush_Test, TheBlockSweepWritesWhatItMustAndSaysSo) {
  Block* dirty = place<Wall>(1201, OWNER, tile(1, 16), 50);
  Block* clean = place<Wall>(1202, OWNER, tile(3, 16), 51);
  Block* untouched_tree = place<Tree>(PERSISTENT_ID_GENERATED_BIT | 1203, 0, tile(5, 16), 52);
  Block* changed_tree = place<Tree>(PERSISTENT_ID_GENERATED_BIT | 1204, 0, tile(8, 16), 53);
  Block* destroyed = place<Wall>(1205, OWNER, tile(11, 16), 54);
  // This wall has no row yet and is only flagged as saved and clean. The unforced sweep therefore
  // leaves it out, and its row first appears with the forced one.
  block_persistence_mark_saved(clean);
  block_mark_persist_dirty(db(), dirty);
  block_mark_persist_dirty(db(), changed_tree);
  block_mark_persist_dirty(db(), destroyed);
  // Destroyed after its mark, so it is dirty and queued but must not count: the unforced sweep
  // returns 2, for the wall 1201 and the changed tree.
  destroyed->state = destroyed->state | BLOCK_STATE::DESTROYED;

  Captured_Log log(NORMAL, false);
  // Pipeline not running: the sweep writes at once, and the blocks are saved and clean.
  EXPECT_EQ(persist_dirty_blocks(db(), false), 2);
  EXPECT_EQ(block_row(1201), "f|f|7|50");
  EXPECT_EQ(block_row(changed_tree->id), "t|f|null|53");
  EXPECT_TRUE(block_persistence_is_saved(dirty)) << "a row exists now, so a destroy must remove it";
  EXPECT_FALSE(block_persistence_is_dirty(dirty));
  EXPECT_EQ(persist_dirty_blocks(db(), false), 0);
  EXPECT_EQ(lines_containing(log, "block.persist flush").size(), 1u) << "an unforced sweep with nothing to do is silent";

  // The two are the walls 1201 and 1202. The changed tree became clean in the first sweep, and
  // force does not extend to clean generated blocks.
  EXPECT_EQ(persist_dirty_blocks(db(), true), 2) << "forced: every player's live block, no clean generated one";
  EXPECT_EQ(lines_containing(log, "block.persist flush force=true rows=2").size(), 1u) << log_dump(log);
  EXPECT_EQ(block_row(1202), "f|f|7|51") << "a clean player's block too";
  EXPECT_EQ(block_row(untouched_tree->id), "") << "generation recreates an unchanged tree";
  EXPECT_EQ(block_row(1205), "");

  // Pipeline running, outside a flush: the forced sweep only queues, the next flush writes.
  ASSERT_TRUE(db_async_start(db()));
  // Changed without a mark: the forced sweep picks the wall up for its owner, whatever its dirty
  // flag says.
  clean->health = 9;
  EXPECT_EQ(persist_dirty_blocks(db(), true), 2);
  EXPECT_EQ(block_row(1202), "f|f|7|51") << "deferred to the next flush";
  // Block rows do not wait for an entity checkpoint, so false is enough here, where the entity
  // sweep's deferred rows were flushed with true.
  flush_and_wait(false);
  EXPECT_EQ(block_row(1202), "f|f|7|9");
}

// A chunk the sweep must pass over: each row spoils one condition, and a forced sweep then finds
// nothing, though it still reports.
TEST_F(Frame_Flush_Test, TheBlockSweepPassesOverChunksThisNodeDoesNotRun) {
  struct Row {
    const char* name;
    std::function<void(Chunk&, SimulationUnit&)> spoil;
  };
  const Row rows[] = {
      {"a chunk not generated to the end", [](Chunk& c, SimulationUnit&) { c.generation_state = ChunkGenerationState::TILES_READY; }},
      {"a chunk without its unit", [](Chunk& c, SimulationUnit&) { c.unit = nullptr; }},
      {"a unit this node is not authoritative for", [](Chunk&, SimulationUnit& u) { u.authoritative = false; }},
      {"a unit not ready", [](Chunk&, SimulationUnit& u) { u.ready = false; }},
  };
  place<Wall>(1301, OWNER, tile(2, 18), 60);
  Chunk& chunk = *get_chunk(world_tile_chunk(tile(2, 18)));
  // The control for the table below: with nothing spoiled the sweep finds the wall, so each 0 that
  // follows is due to the one condition that was changed.
  ASSERT_EQ(persist_dirty_blocks(db(), true), 1) << "the chunk as the fixture makes it is swept";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // All rows share one chunk and one unit, so the four values are kept and put back after each
    // row. Otherwise a later row would return 0 because of an earlier row's change.
    const ChunkGenerationState generation = chunk.generation_state;
    SimulationUnit* chunk_unit = chunk.unit;
    const bool authoritative = unit->authoritative;
    const bool ready = unit->ready;
    row.spoil(chunk, *unit);
    // A fresh capture for each row keeps the count at exactly one line. A forced sweep reports
    // even rows=0, whereas an unforced one that finds nothing stays silent.
    Captured_Log log(NORMAL, false);
    EXPECT_EQ(persist_dirty_blocks(db(), true), 0);
    EXPECT_EQ(lines_containing(log, "block.persist flush force=true rows=0").size(), 1u) << log_dump(log);
    chunk.generation_state = generation;
    chunk.unit = chunk_unit;
    unit->authoritative = authoritative;
    unit->ready = ready;
  }
}

}  // namespace
