#pragma once
// Task storage: one bucket array of 20 per task kind plus an index from task id to where the
// task lies, so a task is found by id without a scan; and the exchange orders' storage.
// State: main thread only for adds, removals and resets; unit workers may find tasks while the
// main thread leaves the storage alone (the unit phase of a tick). No locks.
//
// Stored tasks never move until their own removal or a reset, which is what keeps the index's
// locators valid: removing a task frees only its own slot and drops only its own index entry.
#include "engine/bucket_array.h"
#include "engine/hash_table.h"
#include "generated/records.h"

constexpr s32 TASK_STORAGE_BUCKET_SIZE = 20;

// Where a stored task lies: its kind and the slot in that kind's array, and the record itself,
// so a lookup by id reads the index entry alone (the tick looks tasks up for every quorl).
struct TaskStorageSlot {
  Task* task = nullptr;
  Bucket_Locator locator;
  TASK_TYPE type = TASK_TYPE::NONE;
};

struct TaskStorage {
  TaskStorage() = default;  // every array and the index start empty on the heap
  s64 count = 0;  // tasks stored over all kinds
  // One array per task kind, in TASK_TYPE order (QUORLS_KINDS_TASK: generated/records.h).
#define QUORLS_TASK_STORAGE_ARRAY(Kind, name) Bucket_Array<Kind, TASK_STORAGE_BUCKET_SIZE> _##name;
  QUORLS_KINDS_TASK(QUORLS_TASK_STORAGE_ARRAY)
#undef QUORLS_TASK_STORAGE_ARRAY
  Hash_Table<u64, TaskStorageSlot> id_index;
};

// Copies the record (shallowly: lists it refers to are shared) into a free slot of its kind's
// array and indexes it by id. An id that is already indexed is refused (false, and an assertion
// report): storing it would leave a record that iteration visits but nothing can find or remove.
#define QUORLS_DECLARE_TASK_STORAGE_ADD(Kind, name) bool task_storage_add(TaskStorage& storage, const Kind& task);
QUORLS_KINDS_TASK(QUORLS_DECLARE_TASK_STORAGE_ADD)
#undef QUORLS_DECLARE_TASK_STORAGE_ADD

// The stored task with the id, whatever its state; null when the id is not indexed.
Task* find_task_in_storage(TaskStorage& storage, u64 id);
// Frees the task's slot and its index entry; false when the id is not indexed. Releases nothing
// the record refers to.
bool remove_task_from_storage(TaskStorage& storage, u64 id);
// Releases every bucket of the kind arrays in TASK_TYPE order and empties the index.
void reset_task_storage(TaskStorage& storage);

// Calls visit(Task&) for every stored task: kinds in TASK_TYPE order, then bucket by bucket.
template <typename Visit>
void for_each_stored_task(TaskStorage& storage, Visit&& visit) {
#define QUORLS_VISIT_TASK_KIND(Kind, name) \
  for (Kind & record : storage._##name) visit(record.task);
  QUORLS_KINDS_TASK(QUORLS_VISIT_TASK_KIND)
#undef QUORLS_VISIT_TASK_KIND
}

constexpr s32 ORDER_STORAGE_BUCKET_SIZE = 20;

// The exchange orders of a node; the economy code owns what they mean.
struct OrderStorage {
  OrderStorage() = default;
  s64 count = 0;
  // One array per order kind, in ORDER_TYPE order.
#define QUORLS_ORDER_STORAGE_ARRAY(Kind, name) Bucket_Array<Kind, ORDER_STORAGE_BUCKET_SIZE> _##name;
  QUORLS_KINDS_ORDER(QUORLS_ORDER_STORAGE_ARRAY)
#undef QUORLS_ORDER_STORAGE_ARRAY
};

// Releases every bucket of the ask orders, then of the bid orders; releases nothing they refer to.
void reset_order_storage(OrderStorage& storage);
