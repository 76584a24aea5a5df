// Task and order storage. State: see task_storage.h (main thread writes, no locks).
#include "game/model/task_storage.h"

#include "engine/assert.h"

namespace {
// A caller that stores an id twice is wrong; debug builds say so loudly.
void report_duplicate_task_id([[maybe_unused]] u64 id) {
#ifndef NDEBUG
  // With NDEBUG defined this body is empty, and the false from task_storage_add is then the only
  // sign of a refusal.
  assert_report(tprint("task_storage_add refused task=%: the id is already stored", id), /*fatal=*/true);
#endif
}
}  // namespace

// Each overload checks the id before touching the array, so a refused task leaves array, count and
// index as they were. The slot's task pointer is taken from the stored copy rather than the
// argument, because that pointer is what later lookups hand out.
#define QUORLS_DEFINE_TASK_STORAGE_ADD(Kind, name)                                                   \
  bool task_storage_add(TaskStorage& storage, const Kind& task) {                                   \
    u64 id = static_cast<u64>(task.task.id);                                                        \
    if (storage.id_index.contains(id)) {                                                            \
      report_duplicate_task_id(id);                                                                 \
      return false;                                                                                 \
    }                                                                                               \
    TaskStorageSlot slot;                                                                           \
    slot.type = task_type_to_index(&type_info_##Kind);                                              \
    slot.task = &storage._##name.add(task, &slot.locator)->task;                                    \
    storage.count++;                                                                                \
    storage.id_index.set(id, slot);                                                                 \
    return true;                                                                                    \
  }
// Every kind in the list gets its own overload, so the argument's static type picks the array and
// the type index written to the slot.
QUORLS_KINDS_TASK(QUORLS_DEFINE_TASK_STORAGE_ADD)
#undef QUORLS_DEFINE_TASK_STORAGE_ADD

namespace {

// The task in the slot, or null when the kind is no task kind or the slot is free.
[[maybe_unused]] Task* task_at(TaskStorage& storage, const TaskStorageSlot& slot) {
// The kind has to match before the locator is used, since a bucket and slot number mean something
// only within the array that issued them.
#define QUORLS_TASK_AT(Kind, name)                                                \
  if (slot.type == task_type_to_index(&type_info_##Kind)) {                       \
    Kind* record = storage._##name.get(slot.locator);                             \
    return record ? &record->task : nullptr;                                      \
  }
  QUORLS_KINDS_TASK(QUORLS_TASK_AT)
#undef QUORLS_TASK_AT
  return nullptr;
}

// Tries the kinds in turn and returns what the matching array's remove says, or false when no kind
// matches. The index entry and the count are left to remove_task_from_storage.
bool free_task_slot(TaskStorage& storage, const TaskStorageSlot& slot) {
#define QUORLS_FREE_TASK_SLOT(Kind, name) \
  if (slot.type == task_type_to_index(&type_info_##Kind)) return storage._##name.remove(slot.locator);
  QUORLS_KINDS_TASK(QUORLS_FREE_TASK_SLOT)
#undef QUORLS_FREE_TASK_SLOT
  return false;
}

// Both bounds are inclusive because kind indexes are counted from 1: with 12 kinds, 1 and 12 pass
// while 0 and 13 fail.
bool is_task_kind(TASK_TYPE type) {
  return static_cast<s64>(type) >= 1 && static_cast<s64>(type) <= task_type_count();
}

}  // namespace

Task* find_task_in_storage(TaskStorage& storage, u64 id) {
  const TaskStorageSlot* slot = storage.id_index.find(id);
  if (!slot || !is_task_kind(slot->type)) return nullptr;
  // The entry's own record pointer is what a lookup returns: stored tasks never move and a
  // removal drops the entry with the slot. Debug builds still check that the slot agrees.
#ifndef NDEBUG
  Task* in_slot = task_at(storage, *slot);
  quorls_assert(in_slot != nullptr, "task index names a free slot task=% type=% bucket=% slot=%", id, slot->type,
                slot->locator.bucket_index, slot->locator.slot_index);
  // The null half of the condition keeps a free slot, already reported by the assertion above,
  // from being reported a second time as a mismatch.
  quorls_assert(in_slot == nullptr || in_slot == slot->task, "task index names another record task=% type=% bucket=% slot=%",
                id, slot->type, slot->locator.bucket_index, slot->locator.slot_index);
  if (!in_slot) return nullptr;
#endif
  return slot->task;
}

bool remove_task_from_storage(TaskStorage& storage, u64 id) {
  const TaskStorageSlot* found = storage.id_index.find(id);
  if (!found || !is_task_kind(found->type)) return false;
  TaskStorageSlot slot = *found;
  bool freed = free_task_slot(storage, slot);
  quorls_assert(freed, "task index names a free slot task=% type=% bucket=% slot=%", id, slot.type,
                slot.locator.bucket_index, slot.locator.slot_index);
  // The entry is dropped even if the slot turned out to be free, so a stale id is not found again.
  // The count falls only when a record was really freed.
  storage.id_index.remove(id);
  if (freed && storage.count > 0) storage.count--;
  return freed;
}

// The index is emptied together with the arrays because its entries point at records in their
// buckets. Children lists are not freed here, which is why deinit_task_manager walks the tasks
// first.
void reset_task_storage(TaskStorage& storage) {
#define QUORLS_RESET_TASK_KIND(Kind, name) storage._##name.reset();
  QUORLS_KINDS_TASK(QUORLS_RESET_TASK_KIND)
#undef QUORLS_RESET_TASK_KIND
  storage.id_index.reset();
  storage.count = 0;
}

// Orders have no id index, so the arrays and the count are all there is to clear.
void reset_order_storage(OrderStorage& storage) {
#define QUORLS_RESET_ORDER_KIND(Kind, name) storage._##name.reset();
  QUORLS_KINDS_ORDER(QUORLS_RESET_ORDER_KIND)
#undef QUORLS_RESET_ORDER_KIND
  storage.count = 0;
}
