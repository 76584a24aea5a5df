#pragma once
// Tasks of units that change hands. After units become ready from the store: a stored creature row keeps no task binding, so each
// ASSIGNED or RUNNING task those units executed goes back to its quorl when that quorl is
// resident, alive, the task owner's and free (a haul from its first stage, since the quorl
// builds a fresh tree; goods it already holds are picked up where it stands), and is otherwise
// queued again (its claim and tool released, its revision raised, its row rewritten) for any
// quorl to claim. A quorl restored from its saved execution state already holds its task and
// its tree: that task is left as it is.
// State: main thread only, between ticks.
#include "engine/base.h"

struct Task_Rebind_Counts {
  s64 rebound = 0;
  s64 requeued = 0;
  s64 resumed = 0;
};

// `unit_ids`: the units just made ready.
Task_Rebind_Counts rebind_tasks_of_hydrated_units(const u64* unit_ids, s64 count);

// Units that just left this node for another, their rows stored: the ASSIGNED and RUNNING tasks
// they executed leave task storage with them (the new owner reads them from the store), except
// a task whose row is not yet written, whose only copy is here. The number removed.
s64 forget_tasks_of_departed_units(const u64* unit_ids, s64 count);
// One task another node now executes (stored there already): out of its parent's children and
// out of task storage. False when it was not stored.
bool forget_departed_task(u64 id);
