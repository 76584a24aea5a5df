#pragma once
// The reservations of this node's ground stacks that no task holds any more. A task may hold a
// stack of another node's unit (its unit moved after the reservation was made); when that task
// lets go, its node finds no resident stack to release, so the stack would stay RESERVED on its
// owner and in the store for ever. The owner therefore asks the store, for each RESERVED ground
// stack of its ready units that none of its own live tasks names, whether any live task row
// still names it, and gives the reservation back when none does.
// State: main thread only, on the main connection (behind a barrier while the pipeline runs).
#include "targets/server/database/postgres_backend/database_state.h"

struct Db_Unheld_Reservations {
  s64 asked = 0;     // stacks this node asked the store about
  s64 released = 0;  // resident stacks that lost RESERVED
};

// Only under this node's live lease, and only for a stack whose unit is this node's at the
// resident epoch and ready and that lies in a world slot of that unit. A live task row (queued,
// assigned or running) names a stack by its `itemid` member or its `claimed_tool_id`. The store's
// stack loses RESERVED with revision + 1; the resident copy then takes the stored state and
// revision (also when another node's task delete gave the reservation back before), unless it
// changed here in the meantime, and the change is journalled. Nothing is sent when no stack
// qualifies. An error when the statement failed; nothing changed in memory then.
Db_Result<Db_Unheld_Reservations> db_release_unheld_stack_reservations(DatabaseState& db);
// Whether some stack qualifies for the question above, from resident state alone: the caller
// opens its barrier only then.
bool db_any_unheld_stack_reservation_candidate();
