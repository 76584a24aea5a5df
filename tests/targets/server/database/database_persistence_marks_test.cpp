// Dirty marks, retry lists, exchange state lookups and the reset, on a plain DatabaseState (the
// marks never touch the connection).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "game/entity/creatures.h"
#include "game/model/task_manager.h"
#include "targets/server/database/database_persistence_marks.h"

namespace {

// Checks the in-memory bookkeeping that decides which objects get written. A mark sets a dirty
// flag in a state table looked up by object id and puts the id in a queue on the DatabaseState,
// and a finished write clears the flag so the next mark queues again. The state tables are global
// rather than part of `db`, so the fixture resets them both before and after each test. The four
// markable kinds are described once in `mark_kinds()`, and the common rules run over that list;
// tasks, exchange orders and delete retries have rules of their own, tested separately.
class Persistence_Marks_Test : public ::testing::Test {
 protected:
  void SetUp() override { reset_server_persistence_state(db); }
  void TearDown() override { reset_server_persistence_state(db); }
  DatabaseState db;
};

// One kind's mark, its queue and its "the flush wrote it" step, over an object with id `id`.
struct Mark_Kind {
  const char* name;
  std::function<void(DatabaseState&, u64 id)> mark;
  // Returns a reference, not a copy, so a test can swap the queue out just as a flush would.
  std::function<std::vector<u64>&(DatabaseState&)> queue;
  std::function<bool(u64 id)> is_dirty;
  std::function<void(u64 id)> written;  // what a successful flush write does to the state
};

// An object with nothing but an id is enough here: state is found by id, not by address, so two
// separate blocks with id 41 share one state.
Block block_with(u64 id) {
  Block block{};
  block.id = id;
  return block;
}
ItemStack stack_with(u64 id) {
  ItemStack stack{};
  stack.id = id;
  return stack;
}
Entity entity_with(u64 id) {
  Entity entity{};
  entity.id = entity_id{id};
  return entity;
}
// Tasks also carry a revision, which their saved state records and later compares.
Task task_with(u64 id, u64 revision) {
  Task task{};
  task.id = task_id{id};
  task.revision = revision;
  return task;
}

// Each lambda builds its own short-lived object, which works only because the dirty state outlives
// it in the global tables. For blocks the written step clears the dirty flag alone, while the
// other three kinds use their mark-saved call.
std::vector<Mark_Kind> mark_kinds() {
  return {
      {"block", [](DatabaseState& db, u64 id) { Block b = block_with(id); block_mark_persist_dirty(db, &b); },
       [](DatabaseState& db) -> std::vector<u64>& { return db.dirty_blocks; },
       [](u64 id) { Block b = block_with(id); return block_persistence_is_dirty(&b); },
       [](u64 id) { Block b = block_with(id); block_persistence_clear_dirty(&b); }},
      {"item", [](DatabaseState& db, u64 id) { ItemStack s = stack_with(id); item_mark_persist_dirty(db, &s); },
       [](DatabaseState& db) -> std::vector<u64>& { return db.dirty_items; },
       [](u64 id) { ItemStack s = stack_with(id); return item_persistence_is_dirty(&s); },
       [](u64 id) { ItemStack s = stack_with(id); item_persistence_mark_saved(&s); }},
      {"entity", [](DatabaseState& db, u64 id) { Entity e = entity_with(id); entity_mark_persist_dirty(db, &e); },
       [](DatabaseState& db) -> std::vector<u64>& { return db.dirty_entities; },
       [](u64 id) { Entity e = entity_with(id); return entity_persistence_is_dirty(&e); },
       [](u64 id) { Entity e = entity_with(id); entity_persistence_mark_saved(&e); }},
      {"task", [](DatabaseState& db, u64 id) { Task t = task_with(id, 1); task_mark_db_dirty(db, &t); },
       [](DatabaseState& db) -> std::vector<u64>& { return db.dirty_tasks; },
       [](u64 id) { Task t = task_with(id, 1); return task_persistence_is_dirty(&t); },
       [](u64 id) { Task t = task_with(id, 1); task_persistence_mark_saved(&t); }},
  };
}

TEST_F(Persistence_Marks_Test, TwoMarksQueueOnceAndAMarkAfterTheWriteQueuesAgain) {
  for (const Mark_Kind& kind : mark_kinds()) {
    SCOPED_TRACE(kind.name);
    kind.mark(db, 41);
    kind.mark(db, 41);
    kind.mark(db, 42);
    // The second mark of 41 finds it already dirty and adds nothing, so three marks give two
    // entries, in the order of first marking.
    EXPECT_EQ(kind.queue(db), (std::vector<u64>{41, 42}));
    EXPECT_TRUE(kind.is_dirty(41));

    std::vector<u64> taken;
    // Swapping empties the queue but leaves the dirty flags set, so 41 and 42 both still count as
    // dirty until `written` runs.
    taken.swap(kind.queue(db));  // the flush takes the queue and writes
    kind.written(41);
    EXPECT_FALSE(kind.is_dirty(41));
    kind.mark(db, 41);
    kind.mark(db, 42);  // still dirty: not written
    // 41 was cleared by the write and is queued again. 42 kept its flag, so its new mark is taken
    // as already queued; a flush that takes an id without writing it must queue it again itself.
    EXPECT_EQ(kind.queue(db), (std::vector<u64>{41})) << "only the written object is queued again";
  }
}

TEST_F(Persistence_Marks_Test, NullObjectsAndIdZeroChangeNothing) {
  Block block = block_with(0);
  ItemStack stack = stack_with(0);
  Entity entity = entity_with(0);
  // The revision is nonzero, so the id of 0 is what makes the task marks do nothing.
  Task task = task_with(0, 3);
  block_mark_persist_dirty(db, &block);
  item_mark_persist_dirty(db, &stack);
  entity_mark_persist_dirty(db, &entity);
  task_mark_db_dirty(db, &task);
  block_mark_persist_dirty(db, nullptr);
  item_mark_persist_dirty(db, nullptr);
  entity_mark_persist_dirty(db, nullptr);
  task_mark_db_dirty(db, nullptr);
  block_persistence_mark_saved(&block);
  item_persistence_mark_saved(nullptr);
  entity_persistence_mark_saved(&entity);
  task_persistence_mark_saved(&task);
  task_persistence_mark_saved(nullptr);
  block_persistence_clear_dirty(nullptr);
  queue_task_persistence_retry(db, 0);
  queue_entity_persistence_retry(db, 0);
  queue_task_persistence_delete_retry(db, 0);
  queue_entity_persistence_delete_retry(db, 0);
  // Even with create set to true and an exchange given, id 0 yields no state, so callers have to
  // be ready for a null pointer.
  EXPECT_EQ(bid_order_persistence_state(0, 5, true), nullptr);
  EXPECT_EQ(transaction_persistence_state(0, 5, true), nullptr);

  EXPECT_TRUE(db.dirty_blocks.empty() && db.dirty_items.empty() && db.dirty_entities.empty() &&
              db.dirty_tasks.empty());
  EXPECT_TRUE(db.task_persistence_delete_retries.empty() && db.entity_persistence_delete_retries.empty());
  // Counts cannot be negative, so a sum of zero proves that each of these tables stayed empty.
  EXPECT_EQ(block_persistence_states.count() + item_persistence_states.count() + entity_persistence_states.count() +
                task_persistence_states.count() + bid_order_persistence_states.count() +
                transaction_persistence_states.count(),
            0);
  EXPECT_FALSE(task_persistence_is_saved(nullptr));
  EXPECT_FALSE(block_persistence_is_dirty(nullptr));
  EXPECT_FALSE(task_persistence_holds_revision(nullptr));
}

// Dirty and saved are independent flags: marking sets the first and keeps the second, and clearing
// dirty keeps saved as well. Losing saved on a change would lose the knowledge that a row already
// exists.
TEST_F(Persistence_Marks_Test, QueriesCreateNoStateAndSavedSurvivesANewMark) {
  Block block = block_with(7);
  EXPECT_FALSE(block_persistence_is_dirty(&block));
  EXPECT_FALSE(block_persistence_is_saved(&block));
  EXPECT_EQ(block_persistence_states.count(), 0) << "a query creates no state";

  block_persistence_mark_saved(&block);
  block_mark_persist_dirty(db, &block);
  EXPECT_TRUE(block_persistence_is_saved(&block)) << "a change never forgets the stored row";
  block_persistence_clear_dirty(&block);
  EXPECT_FALSE(block_persistence_is_dirty(&block));
  EXPECT_TRUE(block_persistence_is_saved(&block));
}

// A task is held when it has been saved and the reported revision is not above the saved one. With
// 4 saved, reports of 3 and 4 are held, while 5 is new work.
TEST_F(Persistence_Marks_Test, TaskWrittenAtARevisionHoldsItUntilTheTaskMovesOn) {
  struct Case {
    const char* name;
    u64 saved_revision;  // 0: never written
    u64 reported_revision;
    bool holds;
  };
  const Case cases[] = {
      {"never written", 0, 1, false},
      {"reported again at the written revision", 4, 4, true},
      {"reported at an older revision", 4, 3, true},
      {"reported at the next revision", 4, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases use task id 9, so the revision saved by one case would otherwise decide the next.
    reset_server_persistence_state(db);
    // For revision 0 nothing is saved, which leaves the task without any state at all, rather than
    // with a state at revision 0.
    if (c.saved_revision) {
      Task written = task_with(9, c.saved_revision);
      task_persistence_mark_saved(&written);
      EXPECT_EQ(task_persistence_state(9, false)->saved_revision, c.saved_revision);
    }
    Task reported = task_with(9, c.reported_revision);
    EXPECT_EQ(task_persistence_holds_revision(&reported), c.holds);
  }
}

// The two retry kinds differ on repeats: write retries go straight onto the dirty queue without
// looking at the flag, so an id may appear twice, whereas delete retries have their own lists and
// skip an id already there.
TEST_F(Persistence_Marks_Test, WriteRetriesAppendAndDeleteRetriesKeepEachIdOnce) {
  queue_task_persistence_retry(db, 5);
  queue_task_persistence_retry(db, 5);
  queue_entity_persistence_retry(db, 6);
  queue_entity_persistence_retry(db, 6);
  EXPECT_EQ(db.dirty_tasks, (std::vector<u64>{5, 5}));
  EXPECT_EQ(db.dirty_entities, (std::vector<u64>{6, 6}));
  EXPECT_EQ(task_persistence_state(5, false), nullptr) << "a retry leaves the state alone";

  queue_task_persistence_delete_retry(db, 5);
  queue_task_persistence_delete_retry(db, 8);
  queue_task_persistence_delete_retry(db, 5);
  queue_entity_persistence_delete_retry(db, 6);
  queue_entity_persistence_delete_retry(db, 6);
  // Queuing 5, 8, 5 leaves 5, 8: the repeat neither adds an entry nor moves the first one.
  EXPECT_EQ(db.task_persistence_delete_retries, (std::vector<u64>{5, 8}));
  EXPECT_EQ(db.entity_persistence_delete_retries, (std::vector<u64>{6}));
}

TEST_F(Persistence_Marks_Test, ExchangeStatesTakeTheFirstKnownExchange) {
  // Exchange 0 means the exchange is not known yet; the state is created anyway and can learn it
  // later.
  AskOrderPersistenceState* ask = ask_order_persistence_state(31, 0, true);
  ASSERT_NE(ask, nullptr);
  EXPECT_EQ(ask->id, 31u);
  EXPECT_EQ(ask->exchange_id, 0u);
  // A lookup is not purely a read: passing 5 fills in the unknown exchange even though create is
  // false. Once it is 5, the later lookup with 7 changes nothing.
  EXPECT_EQ(ask_order_persistence_state(31, 5, false)->exchange_id, 5u);
  EXPECT_EQ(ask_order_persistence_state(31, 7, false)->exchange_id, 5u) << "a known exchange is kept";
  EXPECT_EQ(ask_order_persistence_state(32, 5, false), nullptr) << "no state without create";

  BidOrderPersistenceState* bid = bid_order_persistence_state(31, 9, true);
  EXPECT_EQ(bid->exchange_id, 9u) << "bid and ask ids are separate tables";
  EXPECT_FALSE(bid->dirty || bid->saved || bid->delete_requested);
  remove_bid_order_persistence_state(31);
  EXPECT_EQ(bid_order_persistence_state(31, 9, false), nullptr);
  // Removing bid 31 must leave ask 31 in place, although both use the same number.
  EXPECT_NE(ask_order_persistence_state(31, 0, false), nullptr);
}

TEST_F(Persistence_Marks_Test, ResetForgetsEveryStateQueueAndRetry) {
  for (const Mark_Kind& kind : mark_kinds()) kind.mark(db, 3);
  Task task = task_with(4, 2);
  task_persistence_mark_saved(&task);
  queue_task_persistence_delete_retry(db, 4);
  queue_entity_persistence_delete_retry(db, 3);
  // The returned pointer refers to the stored state itself, so setting dirty through it changes
  // the table the reset has to empty.
  transaction_persistence_state(12, 1, true)->dirty = true;
  ask_order_persistence_state(12, 1, true);

  reset_server_persistence_state(db);

  for (const Mark_Kind& kind : mark_kinds()) {
    EXPECT_FALSE(kind.is_dirty(3)) << kind.name;
    EXPECT_TRUE(kind.queue(db).empty()) << kind.name;
  }
  // Task 4 was saved but never marked dirty, so this shows that the reset drops saved states too,
  // not just dirty ones.
  EXPECT_FALSE(task_persistence_is_saved(&task));
  EXPECT_TRUE(db.task_persistence_delete_retries.empty());
  EXPECT_TRUE(db.entity_persistence_delete_retries.empty());
  EXPECT_EQ(transaction_persistence_state(12, 1, false), nullptr);
  EXPECT_EQ(ask_order_persistence_state(12, 1, false), nullptr);
}

}  // namespace
