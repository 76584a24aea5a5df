/*
 * Checks a storage that keeps tasks in one bucketed array per kind and finds them by id through an
 * index. The tests add tasks built by make_task, hold on to the Task pointers that lookups return,
 * and compare them after removals, refused adds and resets. Two helpers look past the index: one
 * counts the records in the arrays, the other walks them for an id, so an index that has drifted
 * from the arrays shows up as a mismatch. The later tests run scripted histories and waves of
 * churn against that walk. The order storage is covered by a reset test alone.
 */
#include "game/model/task_storage.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/assert_capture.h"

namespace {

// Sets nothing but the id, which sits in the embedded task member. The tests read task_type from
// the stored record, not from this value.
template <typename Kind>
Kind make_task(u64 id) {
  Kind task{};
  task.task.id = task_id{id};
  return task;
}

// Counts what the arrays really hold. The storage's own count is a separate number, so the two can
// be compared.
s64 stored_over_all_kinds(TaskStorage& storage) {
  s64 visited = 0;
  for_each_stored_task(storage, [&](Task&) { visited++; });
  return visited;
}

}  // namespace

TEST(TaskStorage, EmptyStorageFindsAndRemovesNothing) {
  TaskStorage storage;
  // Zero and the largest u64 are tried beside an ordinary id, since an index could mistake either
  // for the mark of an empty entry.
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

  // The middle one of three goes. An array that closed the gap by moving its last record would
  // change the address of task 12, and the comparison with c would fail.
  ASSERT_TRUE(remove_task_from_storage(storage, 11));
  EXPECT_EQ(find_task_in_storage(storage, 10), a);
  EXPECT_EQ(find_task_in_storage(storage, 12), c);
  EXPECT_EQ(find_task_in_storage(storage, 11), nullptr);

  ASSERT_TRUE(task_storage_add(storage, make_task<WoodCutTask>(13)));
  Task* d = find_task_in_storage(storage, 13);
  // b was taken for task 11 and now points at task 13, so a pointer kept past the removal of its
  // task can end up at another task without turning null.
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
  // The count goes 2, 1, 1: a removal that finds nothing must not lower it again.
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
    // The second task is of another kind on purpose. An add that placed the record first and only
    // then noticed the taken id would leave a HuntTask in its array that no lookup reaches.
    EXPECT_FALSE(task_storage_add(storage, make_task<HuntTask>(7)));
#ifndef NDEBUG
    // Only builds without NDEBUG raise the assertion, and its text must name the refused id. The
    // refusal itself is expected in both builds.
    ASSERT_EQ(capture.all().size(), 1u);
    EXPECT_NE(capture.all()[0].find("task=7"), std::string::npos);
#endif
  }
  EXPECT_EQ(find_task_in_storage(storage, 7), first);
  EXPECT_EQ(first->task_type, &type_info_BuildTask);
  EXPECT_EQ(storage.count, 1);
  EXPECT_EQ(stored_over_all_kinds(storage), 1) << "per-kind iteration must see only reachable tasks";
  EXPECT_TRUE(remove_task_from_storage(storage, 7));
  EXPECT_EQ(stored_over_all_kinds(storage), 0);
}

// One task of every kind: each lands in its own array, is found with its kind, and iteration
// visits the kinds in TASK_TYPE order.
TEST(TaskStorage, EveryKindIsStoredInItsOwnArrayInKindOrder) {
  TaskStorage storage;
  u64 id = 100;
// Expanded once per kind: name picks the array member, Kind the task type and its record. The id
// is raised last, so the lookup asks for the task just added.
#define QUORLS_ADD_ONE(Kind, name)                                      \
  ASSERT_TRUE(task_storage_add(storage, make_task<Kind>(id))) << #Kind; \
  EXPECT_EQ(storage._##name.count(), 1) << #Kind;                       \
  EXPECT_EQ(find_task_in_storage(storage, id)->task_type, &type_info_##Kind) << #Kind; \
  id++;
  QUORLS_KINDS_TASK(QUORLS_ADD_ONE)
#undef QUORLS_ADD_ONE
  EXPECT_EQ(storage.count, 19);
  std::vector<s64> kinds;
  // Gathers the kind index of each visited task in visiting order. The 19 stored kinds have the
  // indices 1 to 19, hence the i + 1 below.
  for_each_stored_task(storage, [&](Task& task) { kinds.push_back(static_cast<s64>(task_type_to_index(task.task_type))); });
  ASSERT_EQ(kinds.size(), 19u);
  for (s64 i = 0; i < 19; i++) EXPECT_EQ(kinds[i], i + 1);
}

TEST(TaskStorage, ShallowCopySharesChildList) {
  TaskStorage storage;
  CraftTask task = make_task<CraftTask>(40);
  // The list lives on the stack, so it has to outlast the stored copy that points to it.
  task_id children[2] = {task_id{41}, task_id{42}};
  task.task.children.data = children;
  task.task.children.count = 2;
  task_storage_add(storage, task);
  Task* stored = find_task_in_storage(storage, 40);
  // Equal addresses show that the add copied the pointer and not the two ids behind it.
  EXPECT_EQ(stored->children.data, children);
  task.task.children = {};  // the test owns the list; the storage never frees it
  reset_task_storage(storage);
}

TEST(TaskStorage, ResetEmptiesAllArraysAndTheIndex) {
  TaskStorage storage;
  // One array grows over several buckets while two others hold a single task, so the reset meets
  // full, nearly empty and untouched arrays.
  for (u64 id = 1; id <= 45; id++) task_storage_add(storage, make_task<WalkTask>(id));  // three buckets
  task_storage_add(storage, make_task<TradeRunTask>(46));
  task_storage_add(storage, make_task<BuildTask>(47));
  reset_task_storage(storage);
  EXPECT_EQ(storage.count, 0);
  EXPECT_TRUE(storage.id_index.empty());
// Asks for the bucket count and not the task count, so buckets that were emptied but kept would
// fail here.
#define QUORLS_EXPECT_EMPTY(Kind, name) \
  EXPECT_EQ(storage._##name.bucket_count(), 0) << #Kind;
  QUORLS_KINDS_TASK(QUORLS_EXPECT_EMPTY)
#undef QUORLS_EXPECT_EMPTY
  for (u64 id = 1; id <= 47; id++) EXPECT_EQ(find_task_in_storage(storage, id), nullptr) << id;
  EXPECT_TRUE(task_storage_add(storage, make_task<WalkTask>(3))) << "ids are free again after a reset";
}

TEST(OrderStorage, ResetEmptiesBothArrays) {
  OrderStorage storage;
  for (s32 i = 0; i < 25; i++) storage._askorder.add(AskOrder{});
  storage._bidorder.add(BidOrder{});
  // The orders went straight into the arrays, so the count is set by hand: 25 asks and 1 bid.
  storage.count = 26;
  reset_order_storage(storage);
  EXPECT_EQ(storage.count, 0);
  EXPECT_EQ(storage._askorder.bucket_count(), 0);
  EXPECT_EQ(storage._bidorder.bucket_count(), 0);
}

namespace {

// What a lookup must return, found without the index: the stored record with the id, by a walk
// over every array (an id stored once at most, as adds refuse a stored id).
Task* stored_record_with_id(TaskStorage& storage, u64 id) {
  // Stays null when no record has the id, which is also what a lookup returns for a missing one.
  Task* found = nullptr;
  for_each_stored_task(storage, [&](Task& task) {
    if (static_cast<u64>(task.id) == id) found = &task;
  });
  return found;
}

enum class Op { ADD_WOODCUT, ADD_MINE, ADD_HAUL, REMOVE, RESET };
// One action of a history; the id has no effect on a RESET.
struct Step {
  Op op;
  u64 id;
};

// The results of adds and removals are dropped, because some histories remove ids that are not
// stored. The comparison after each step is what judges them.
void apply(TaskStorage& storage, const Step& step) {
  switch (step.op) {
    case Op::ADD_WOODCUT: task_storage_add(storage, make_task<WoodCutTask>(step.id)); break;
    case Op::ADD_MINE: task_storage_add(storage, make_task<MineOreTask>(step.id)); break;
    case Op::ADD_HAUL: task_storage_add(storage, make_task<StockpileHaulTask>(step.id)); break;
    case Op::REMOVE: remove_task_from_storage(storage, step.id); break;
    case Op::RESET: reset_task_storage(storage); break;
  }
}

}  // namespace

// After every step of each history, every id ever used is found exactly where the arrays hold
// it (or not at all): an index entry left behind by a removal, a reused slot, an id stored again
// under another kind or a reset would return a freed or foreign record.
TEST(TaskStorage, LookupsFollowTheArraysThroughRemovalsReuseAndReset) {
  using enum Op;
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // In the history of a moved id, 7 leaves the wood cut array, is stored as a mine task, and then
  // 6 takes its old slot. An entry left over for 7 would now lead to the record of 6.
  const std::vector<Case> cases = {
      {"removed task is gone, its neighbours stay", {{ADD_WOODCUT, 1}, {ADD_WOODCUT, 2}, {ADD_WOODCUT, 3}, {REMOVE, 2}}},
      {"freed slot taken by a new id", {{ADD_WOODCUT, 1}, {ADD_WOODCUT, 2}, {REMOVE, 1}, {ADD_WOODCUT, 9}}},
      {"id stored again in its old slot", {{ADD_MINE, 4}, {ADD_MINE, 5}, {REMOVE, 4}, {ADD_MINE, 4}}},
      {"id stored again under another kind", {{ADD_WOODCUT, 7}, {ADD_MINE, 8}, {REMOVE, 7}, {ADD_HAUL, 7}}},
      {"old slot of a moved id reused by another", {{ADD_WOODCUT, 7}, {REMOVE, 7}, {ADD_MINE, 7}, {ADD_WOODCUT, 6}}},
      {"removal of a missing id changes nothing", {{ADD_HAUL, 3}, {REMOVE, 4}, {REMOVE, 3}, {REMOVE, 3}}},
      {"reset, then the same ids again", {{ADD_WOODCUT, 1}, {ADD_MINE, 2}, {RESET, 0}, {ADD_MINE, 1}, {ADD_HAUL, 2}}},
  };
  for (const Case& c : cases) {
    TaskStorage storage;
    for (size_t i = 0; i < c.steps.size(); i++) {
      apply(storage, c.steps[i]);
      // Covers the ids the histories add, 1 to 9, and also 0 and 10, which are never stored.
      for (u64 id = 0; id <= 10; id++) {
        EXPECT_EQ(find_task_in_storage(storage, id), stored_record_with_id(storage, id))
            << c.name << ", after step " << i << ", id " << id;
      }
    }
    reset_task_storage(storage);
  }
}

// Many tasks over several buckets of three kinds, removed and stored again in waves (ids moving
// between kinds, slots refilled across buckets): every id still leads to its record.
TEST(TaskStorage, LookupsStayTrueUnderChurnAcrossBuckets) {
  TaskStorage storage;
  constexpr u64 IDS = 300;
  // The wave shifts the kind: id 4 is a mine task in wave 0 (4 % 3 = 1) and a haul in wave 1 (5 %
  // 3 = 2).
  auto add = [&](u64 id, u64 wave) {
    switch ((id + wave) % 3) {
      case 0: return task_storage_add(storage, make_task<WoodCutTask>(id));
      case 1: return task_storage_add(storage, make_task<MineOreTask>(id));
      default: return task_storage_add(storage, make_task<StockpileHaulTask>(id));
    }
  };
  for (u64 id = 1; id <= IDS; id++) ASSERT_TRUE(add(id, 0));
  for (u64 wave = 1; wave <= 4; wave++) {
    // Wave 1 takes 1, 4, 7 and so on up to 298, which are all the mine tasks of the first fill, so
    // that array is emptied completely. Later waves use wider steps and cut across the kinds.
    for (u64 id = wave; id <= IDS; id += 2 + wave) ASSERT_TRUE(remove_task_from_storage(storage, id)) << id;
    // Adding starts only when the whole wave is out, so many slots are free at once and get
    // refilled by other ids.
    for (u64 id = wave; id <= IDS; id += 2 + wave) ASSERT_TRUE(add(id, wave)) << id;
    for (u64 id = 0; id <= IDS + 1; id++) {
      Task* found = find_task_in_storage(storage, id);
      ASSERT_EQ(found, stored_record_with_id(storage, id)) << "wave " << wave << ", id " << id;
    }
  }
  // Each wave stores as many tasks as it removed, so the total is back at 300.
  EXPECT_EQ(storage.count, static_cast<s64>(IDS));
  reset_task_storage(storage);
}
