/*
 * Checks that a task storage keeps three views in step: the arrays per task kind, the index from
 * id to record, and the total count. Tests add bare tasks, then compare lookup by id with a walk
 * over the stored records, so a record missing from one view shows up in the other. They also fix
 * the rules callers lean on: pointers survive removal of other tasks, an id is unique across
 * kinds, and a reset gives everything back. A last test resets the order storage in the same way.
 */
#include "game/task_storage.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/assert_capture.h"

namespace {

// Sets only the id and leaves the other fields value-initialized.
template <typename Kind>
Kind make_task(u64 id) {
  Kind task{};
  task.task.id = task_id{id};
  return task;
}

// Counts by visiting the records and not by reading storage.count, so a stray record that the
// counter or the index misses is still seen.
s64 stored_over_all_kinds(TaskStorage& storage) {
  s64 visited = 0;
  for_each_stored_task(storage, [&](Task&) { visited++; });
  return visited;
}

}  // namespace

TEST(TaskStorage, EmptyStorageFindsAndRemovesNothing) {
  TaskStorage storage;
  for (u64 id : {0ull, 1ull, ~0ull}) {
    EXPECT_EQ(find_task_in_storage(storage, id), nullptr) << id;
    EXPECT_FALSE(remove_task_from_storage(storage, id)) << id;
  }
  EXPECT_EQ(storage.count, 0);
}

TEST(TaskStorage, LocatorsStayValidAcrossRemovalAndFreedSlotIsReindexed) {
  TaskStorage storage;
  ASSERT_TRUE(task_storage_add(storage, make_task<WoodCutTask>(10)));
  ASSERT_TRUE(task_storage_add(storage, make_task<WoodCutTask>(11)));
  ASSERT_TRUE(task_storage_add(storage, make_task<WoodCutTask>(12)));
  Task* a = find_task_in_storage(storage, 10);
  Task* b = find_task_in_storage(storage, 11);
  Task* c = find_task_in_storage(storage, 12);
  ASSERT_TRUE(a && b && c);

  // The middle of three tasks goes, so a storage that closed the gap by moving task 12 would fail
  // the pointer checks below.
  ASSERT_TRUE(remove_task_from_storage(storage, 11));
  EXPECT_EQ(find_task_in_storage(storage, 10), a);
  EXPECT_EQ(find_task_in_storage(storage, 12), c);
  EXPECT_EQ(find_task_in_storage(storage, 11), nullptr);

  ASSERT_TRUE(task_storage_add(storage, make_task<WoodCutTask>(13)));
  Task* d = find_task_in_storage(storage, 13);
  // The old pointer b is equal to d and now leads to task 13, so a pointer kept past its task's
  // removal silently names another task.
  EXPECT_EQ(d, b) << "the freed slot is taken by the next task of the kind";
  EXPECT_EQ(static_cast<u64>(d->id), 13u);
  EXPECT_EQ(d->task_type, &type_info_WoodCutTask);
  EXPECT_EQ(storage.count, 3);
  EXPECT_EQ(stored_over_all_kinds(storage), 3);
}

TEST(TaskStorage, SecondRemovalReportsFalseAndKeepsCount) {
  TaskStorage storage;
  task_storage_add(storage, make_task<EatTask>(5));
  task_storage_add(storage, make_task<SleepTask>(6));
  EXPECT_TRUE(remove_task_from_storage(storage, 5));
  EXPECT_EQ(storage.count, 1);
  // The id is already gone, so a second decrement would leave count at 0 while task 6 is still
  // stored.
  EXPECT_FALSE(remove_task_from_storage(storage, 5));
  EXPECT_EQ(storage.count, 1);
  EXPECT_NE(find_task_in_storage(storage, 6), nullptr);
}

TEST(TaskStorage, AddUnderStoredIdIsRefusedAndLeavesNoUnreachableRecord) {
  TaskStorage storage;
  ASSERT_TRUE(task_storage_add(storage, make_task<BuildTask>(7)));
  Task* first = find_task_in_storage(storage, 7);
  {
    Assert_Capture capture;
    // The new task is of another kind than the stored one, which shows that ids are unique over
    // the whole storage and not per array. The refusal also raises an assert, which the capture
    // holds; with NDEBUG only the false result is checked.
    EXPECT_FALSE(task_storage_add(storage, make_task<HuntTask>(7)));
#ifndef NDEBUG
    ASSERT_EQ(capture.all().size(), 1u);
    EXPECT_NE(capture.all()[0].find("task=7"), std::string::npos);
#endif
  }
  EXPECT_EQ(find_task_in_storage(storage, 7), first);
  EXPECT_EQ(first->task_type, &type_info_BuildTask);
  EXPECT_EQ(storage.count, 1);
  // Had the hunt task been written to its array before the id was refused, this walk would find 2
  // records while the index knew only 1.
  EXPECT_EQ(stored_over_all_kinds(storage), 1) << "per-kind iteration must see only reachable tasks";
  EXPECT_TRUE(remove_task_from_storage(storage, 7));
  EXPECT_EQ(stored_over_all_kinds(storage), 0);
}

// One task of every kind: each lands in its own array, is found with its kind, and iteration
// visits the kinds in TASK_TYPE order.
TEST(TaskStorage, EveryKindIsStoredInItsOwnArrayInKindOrder) {
  TaskStorage storage;
  u64 id = 100;
#define QUORLS_ADD_ONE(Kind, name)                                      \
  ASSERT_TRUE(task_storage_add(storage, make_task<Kind>(id))) << #Kind; \
  EXPECT_EQ(storage._##name.count(), 1) << #Kind;                       \
  EXPECT_EQ(find_task_in_storage(storage, id)->task_type, &type_info_##Kind) << #Kind; \
  id++;
  // The list macro expands the checks once per kind, using ids 100 to 118. A kind added to the
  // list also needs the 19s below raised.
  QUORLS_TASK_KINDS(QUORLS_ADD_ONE)
#undef QUORLS_ADD_ONE
  EXPECT_EQ(storage.count, 19);
  std::vector<s64> kinds;
  for_each_stored_task(storage, [&](Task& task) { kinds.push_back(static_cast<s64>(task_type_to_index(task.task_type))); });
  ASSERT_EQ(kinds.size(), 19u);
  // Kind indexes start at 1 here, so the first visited task has index 1 and the last 19.
  for (s64 i = 0; i < 19; i++) EXPECT_EQ(kinds[i], i + 1);
}

TEST(TaskStorage, ShallowCopySharesChildList) {
  TaskStorage storage;
  CraftTask task = make_task<CraftTask>(40);
  task_id children[2] = {task_id{41}, task_id{42}};
  task.task.children.data = children;
  task.task.children.count = 2;
  task_storage_add(storage, task);
  Task* stored = find_task_in_storage(storage, 40);
  // Equal pointers show that the record refers to the caller's array, which must therefore outlive
  // its use through the storage.
  EXPECT_EQ(stored->children.data, children);
  task.task.children = {};  // the test owns the list; the storage never frees it
  reset_task_storage(storage);
}

TEST(TaskStorage, ResetEmptiesAllArraysAndTheIndex) {
  TaskStorage storage;
  for (u64 id = 1; id <= 45; id++) task_storage_add(storage, make_task<WalkTask>(id));  // three buckets
  task_storage_add(storage, make_task<TradeRunTask>(46));
  task_storage_add(storage, make_task<BuildTask>(47));
  reset_task_storage(storage);
  EXPECT_EQ(storage.count, 0);
  EXPECT_TRUE(storage.id_index.empty());
#define QUORLS_EXPECT_EMPTY(Kind, name) \
  EXPECT_EQ(storage._##name.bucket_count(), 0) << #Kind;
  QUORLS_TASK_KINDS(QUORLS_EXPECT_EMPTY)
#undef QUORLS_EXPECT_EMPTY
  for (u64 id = 1; id <= 47; id++) EXPECT_EQ(find_task_in_storage(storage, id), nullptr) << id;
  EXPECT_TRUE(task_storage_add(storage, make_task<WalkTask>(3))) << "ids are free again after a reset";
}

TEST(OrderStorage, ResetEmptiesBothArrays) {
  OrderStorage storage;
  for (s32 i = 0; i < 25; i++) storage._askorder.add(AskOrder{});
  storage._bidorder.add(BidOrder{});
  // The orders were added straight to the arrays, so the total is set by hand: 25 + 1 = 26.
  storage.count = 26;
  reset_order_storage(storage);
  EXPECT_EQ(storage.count, 0);
  EXPECT_EQ(storage._askorder.bucket_count(), 0);
  EXPECT_EQ(storage._bidorder.bucket_count(), 0);
}
