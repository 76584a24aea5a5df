#pragma once
// Task assignment: once per tick, before the units run, every idle quorl of this node (smaller
// ids first) takes the first suitable next task of the live task trees (smaller ids first).
// A task becomes ASSIGNED only after the store made the claim durable (task_store_port.h).
// State: main thread only (the assignment phase, and the timetable and sleep code that call
// task_assign); the unit workers are idle meanwhile, so tasks and quorls are changed directly.
#include "engine/array.h"
#include "engine/hash_table.h"
#include "engine/metrics.h"
#include "game/model/task_manager.h"

constexpr f64 QUORL_TASK_SEEK_INTERVAL = 0.5;
constexpr f64 MAX_WOODCUT_ASSIGN_DISTANCE_TILES = 128;
// Task-wide wait after the store refused or failed a claim.
constexpr f64 TASK_CLAIM_RETRY_SECONDS = 1.0;

// The assignment phase of the tick. It never stops the tick itself: a claim whose outcome the
// store cannot know fails the node closed in the store, and the next tick gate stops it.
void assign_queued_tasks_before_simulation_units();

// Lets the quorl take the first suitable task of the queue (root ids, in order). Without
// `force` it does nothing until QUORL_TASK_SEEK_INTERVAL after its previous seek.
void quorl_seek_task(Quorl* quorl, const Array<u64>& taskqueue, bool force);

// One owner's trees within the phase's candidate list: their root ids, ascending, and which of
// them gave a task to a quorl earlier in the phase. The phase seeks over these alone: another
// owner's tree never suits the quorl, and a tree that gave a task offers nothing more until the
// phase ends (that task is no longer QUEUED and holds back the rest of its tree).
struct Owned_Trees {
  const u64* ids = nullptr;
  bool* taken = nullptr;
  s64 count = 0;
  // Each tree's task on offer when the phase began (0: none), or null to look each one up. A
  // tree's offer stays as it was until the tree gives a task: nothing else in the phase changes
  // a task's state.
  const u64* offered = nullptr;
  // get_task of each root id and offered id as the phase began (null when 0 or not found), or
  // null to look each one up: see Seek_Phase::tried.
  Task* const* root_tasks = nullptr;
  Task* const* offered_tasks = nullptr;
  // The owner's answer within the phase to the gates that depend on the owner alone (a known
  // player whose timetable allows work now), which nothing in the phase changes: -1 until first
  // asked, then 0 or 1. Null: asked on every seek.
  s8* owner_may_seek = nullptr;
};

// What the seeks of one assignment phase share: their timings, added to the seek metric once
// when the phase ends (finish_seek_phase).
struct Seek_Phase {
  Metric_Samples times;
  // The process clock as the previous seek ended, when one has (clock_read).
  f64 last_clock = 0;
  bool clock_read = false;
  // Set when a seek first tries a task (chooses its tool and goods, claims it). Until then the
  // seeks have written only seek times, retry waits and task fields, so every task and quorl
  // lookup answers as when the phase began, and the lookups made then are used instead; after
  // it, each one is made again.
  bool tried = false;
};
void finish_seek_phase(const Seek_Phase& phase);

// quorl_seek_task over the quorl's own trees of a queue of `queue_count` roots (the count its
// log line reports); marks the tree it takes a task from. True when the quorl took a task.
bool quorl_seek_owned_task(Quorl* quorl, const Owned_Trees& trees, s64 queue_count, bool force, Seek_Phase* phase);

// Makes the claim durable, then the task is ASSIGNED to the quorl and both are journalled.
// False (nothing assigned) on a refusal before the claim, or when the store refused or failed
// it; then no quorl may try the task for TASK_CLAIM_RETRY_SECONDS. The task's persistence
// state is saved at the claimed revision, which the store already holds.
bool task_assign(Task* task, Quorl* quorl);

// The next workable task of the tree: depth-first, an unfinished child holds back its later
// siblings and its parent; a parent comes after all its children. None when nothing is QUEUED.
Task* get_next_subtask(Task* task);
Task* get_next_subtask(u64 id);

// What the tree offers its owner's quorls before any quorl's own gates: its next subtask when
// that lies in a running unit and is no eat or sleep task; none otherwise (also for a missing or
// finished root). A claim only takes a task out of QUEUED, so a tree that offers nothing when
// the assignment phase starts offers nothing until it ends, and the phase passes it over.
Task* tree_task_on_offer(Task* root);

// Off in the server. When set, the assignment and timetable phases visit every tree and quorl
// instead of passing over what cannot change (a test compares the two ways tick by tick).
extern bool task_phases_visit_everything;

// Starts loading the parts of a quorl's record that the task phases read and write: its
// entity's owner and state, and its work and timetable fields. Changes nothing; null: nothing.
inline void prefetch_quorl_task_fields(const Quorl* quorl) {
  if (!quorl) return;
  __builtin_prefetch(&quorl->entity.owner_id);
  __builtin_prefetch(&quorl->entity.lifecycle_state);
  __builtin_prefetch(&quorl->hunger);
  __builtin_prefetch(&quorl->state);
  __builtin_prefetch(&quorl->next_task_seek_at);
}

// How many records ahead of the one in hand a walk over quorls loads them.
constexpr s32 QUORL_PREFETCH_DISTANCE = 8;

// Calls visit(Quorl&) for each record of a quorl storage in its order until visit answers
// false, with the records a few slots ahead loading meanwhile: the task phases read a few
// fields of each large record, and each one read in turn would be a miss.
template <typename Quorls, typename Visit>
void for_each_quorl_loading_ahead(Quorls& quorls, Visit visit) {
  auto ahead = quorls.begin();
  const auto end = quorls.end();
  for (s32 i = 0; i < QUORL_PREFETCH_DISTANCE && !(ahead == end); i++, ++ahead) prefetch_quorl_task_fields(&*ahead);
  for (auto& quorl : quorls) {
    if (!(ahead == end)) {
      prefetch_quorl_task_fields(&*ahead);
      ++ahead;
    }
    if (!visit(quorl)) return;
  }
}

// A generated route leads from the tile under the quorl to the task (to the goods first for a
// stockpile haul that has not picked them up), diagonal neighbours allowed.
bool task_has_generated_route(const Task* task, const Quorl* quorl);
