#pragma once
// The way into task storage: a new task's common head, storing a task as a root or as a child
// (with its creation log line), and the small queries over stored tasks.
// State: main thread only, in the tick phases before the units run; nothing here locks.
#include "game/model/task_manager.h"

// Gives a record already holding its kind's defaults its common head: a new persistent id, the
// owner and parent, no quorl, QUEUED, revision 1, no assignment delay. The manager is unused
// (every task lives in `task_manager`). An id taken here and never stored is not given back.
void init_task(Task* task, TaskManager* manager, u64 owner_id, u64 parent_id);

// Stores a copy of the record in its kind's array and returns the stored task; none without
// storage or when the id is already stored. Logs nothing.
#define QUORLS_DECLARE_TASK_ADD_TO_STORAGE(Kind) Kind* task_add_to_storage(TaskManager* manager, const Kind& task);
// Stores a copy as a QUEUED root (parent 0 whatever the record held) and logs its creation.
#define QUORLS_DECLARE_TASK_ADD_ROOT(Kind) Kind* task_add_root(TaskManager* manager, const Kind& task);
// Stores a copy as a QUEUED child of `parent_id`, appended to the parent's children, and logs
// it. A parent missing from `task_manager` leaves the child stored with its parent_id but in no
// list, and nothing is logged.
#define QUORLS_DECLARE_TASK_ADD_CHILD(Kind) \
  Kind* task_add_child(TaskManager* manager, u64 parent_id, const Kind& task);

// Roots and children are subsets on purpose: only the kinds some scheduler makes as a root or a
// child get the entry point, so storing, say, a haul task as a root does not compile. Every kind
// gets task_add_to_storage, as every kind has its storage array.
#define QUORLS_ROOT_TASK_KINDS(X) \
  X(BuildTask)                    \
  X(CraftTask)                    \
  X(ExchangeDepositTask)          \
  X(ExchangeWithdrawTask)         \
  X(GatherTask)                   \
  X(HuntTask)                     \
  X(ReapTask)                     \
  X(SowTask)                      \
  X(WoodCutTask)                  \
  X(MineOreTask)                  \
  X(EatTask)                      \
  X(SleepTask)                    \
  X(CartLoadTask)                 \
  X(CartDeployTask)               \
  X(TradeRunTask)
#define QUORLS_CHILD_TASK_KINDS(X) \
  X(BuildsiteHaulTask)             \
  X(CraftHaulTask)                 \
  X(CartLoadTask)

#define QUORLS_DECLARE_TASK_KIND_ADD_TO_STORAGE(Kind, name) QUORLS_DECLARE_TASK_ADD_TO_STORAGE(Kind)
QUORLS_KINDS_TASK(QUORLS_DECLARE_TASK_KIND_ADD_TO_STORAGE)
#undef QUORLS_DECLARE_TASK_KIND_ADD_TO_STORAGE
QUORLS_ROOT_TASK_KINDS(QUORLS_DECLARE_TASK_ADD_ROOT)
QUORLS_CHILD_TASK_KINDS(QUORLS_DECLARE_TASK_ADD_CHILD)
#undef QUORLS_DECLARE_TASK_ADD_TO_STORAGE
#undef QUORLS_DECLARE_TASK_ADD_ROOT
#undef QUORLS_DECLARE_TASK_ADD_CHILD

// The task's position in its parent's children (the store's order_index): 0 for none, a root, a
// missing parent or an id the parent does not list.
u64 task_order_index(const Task* task);
bool task_child_list_contains(const Task* task, u64 id);

// The first active hunt of the animal / gather of the bush in storage order; none for id 0.
HuntTask* find_active_hunt_task_for_target(u64 target);
GatherTask* find_active_gather_task_for_bush(u64 bush_id);

// Moves this node's id counter past a loaded task's id (see remember_persistent_id).
void remember_task_id(u64 id);
