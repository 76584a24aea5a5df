#pragma once
// The economy's road to the store on this node: the reload of the durable economy state behind a
// barrier, each accepted production event queued and written by the next frame's flush under this
// node's authority stamp (its unit, or unit 0 as the control node), and the closed day's
// statement. install_economy_persistence puts them behind the economy's store port.
// State: main thread only (the main connection, the economy runtime and the queue).
#include <string_view>
#include <vector>

#include "generated/records.h"
#include "targets/server/database/postgres_backend/database_state.h"

// Binds the port's reload, day close and production-event write to `db`; a failed pipelined
// write of a production event or its lines queues the event for the retry flush. The loan
// operations stay as they were.
void install_economy_persistence(DatabaseState* db);

// The store's caches and then the economy state, behind the barrier "global economy refresh".
// False with the reason in `error` (the economy's store port logs it).
bool server_reload_economy_state(std::string* error);
// The closed day in one statement behind the barrier "economic day close".
bool server_persist_finalized_day(s64 game_day, s64 next_open_day, std::string* error);
// Writes the event under this node's authority stamp now, behind its own barrier; queued for a
// retry when it cannot. The economy's own writes go through the queue instead.
bool server_persist_production_event(const EconomicProductionEvent& event);

// The queue of events to write: every accepted event enters it, and a failed write goes back.
// Insertion order, no id twice, never id 0.
void queue_economy_event_persistence_retry(u64 event_id);
// Tries every queued event once, all in one round trip behind one barrier: stored or no longer
// known leaves the queue; the rest stay in their order.
void flush_economy_persistence_retries();
const std::vector<u64>& economy_event_persistence_retries();
void reset_economy_persistence_retries();

// Where the reloads and closes spent their time since the last reset (milliseconds).
struct Economy_Store_Timing {
  f64 cache_reload_ms = 0;
  f64 economy_load_ms = 0;
  f64 day_statement_ms = 0;
  s64 reloads = 0;
};
extern Economy_Store_Timing economy_store_timing;
