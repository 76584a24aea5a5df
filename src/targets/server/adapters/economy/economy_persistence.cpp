// The economy's store adapter (see economy_persistence.h). Main thread only.
#include "targets/server/adapters/economy/economy_persistence.h"

#include <algorithm>

#include "engine/timing.h"
#include "game/simulation/market/economy_runtime.h"
#include "game/simulation/simulation_ports.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/world/simulation_units.h"
#include "targets/server/database/economy/database_economy_state.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/database/postgres_backend/database_startup_caches.h"
#include "targets/server/game_node_lease.h"
#include "targets/server/runtime_state.h"

// Carries the economy's reloads, day closes and production events between the simulation and the
// database. Reloads and day closes run synchronously: they leave the pipelined writer through a
// barrier, do their work and start it again. Events from the simulation's port only enter a retry
// queue, which the flush writes together and refills with whatever was not stored.
// install_economy_persistence must bind the database first; without one, reloads and day closes
// fail and events stay queued. The queue and the bound database are shared by all of these paths.
Economy_Store_Timing economy_store_timing;

namespace {

constexpr std::string_view PIPELINE_DID_NOT_RESUME = "database pipeline did not resume";

DatabaseState* bound_db = nullptr;
// Ids waiting to be written, oldest first, without zeros or duplicates. Only ids are held, so the
// flush reads each event as it is by then, or finds that it is gone.
std::vector<u64> event_retries;

// Called with the key of a pipelined upsert that has to be written again. The result tells whether
// the id could be queued: 0 is ignored by the queue and so reported as not taken.
bool requeue_event(void*, u64 event_id) {
  queue_economy_event_persistence_retry(event_id);
  return event_id != 0;
}

Economy_Port_Result port_result(bool ok, std::string error) { return {ok, std::move(error)}; }

Economy_Port_Result port_load() {
  std::string error;
  bool ok = server_reload_economy_state(&error);
  return port_result(ok, std::move(error));
}

Economy_Port_Result port_persist_day(s64 game_day, s64 next_open_day) {
  std::string error;
  bool ok = server_persist_finalized_day(game_day, next_open_day, &error);
  return port_result(ok, std::move(error));
}

// The first attempt too goes through the retry queue: the frame's flush writes all of the
// frame's events behind one barrier instead of one barrier per event.
void port_persist_event(const EconomicProductionEvent& event) { queue_economy_event_persistence_retry(event.id); }

// What a write must carry to show which unit, epoch and chunk it was made under. A unit id of 0
// with ok set means control work without a unit.
struct Production_Stamp {
  bool ok = false;
  u64 unit_id = 0;
  u64 epoch = 0;
  vec2l chunk{};
};

// The event's unit when it is authoritative and ready here, else unit 0 while this node may do
// control work; not ok when this node may not write the event now.
Production_Stamp production_stamp(const EconomicProductionEvent& event) {
  Production_Stamp stamp;
  // The chunk of the event's tile (an arithmetic shift floors negative tiles).
  stamp.chunk = {event.location.x >> 5, event.location.y >> 5};
  SimulationUnit* unit = find_simulation_unit_containing(stamp.chunk, true);
  if (unit && unit->authoritative && unit->ready) {
    stamp.unit_id = unit->id;
    stamp.epoch = unit->authority_epoch;
  } else if (!simulation_tick_port.authoritative_control_work_allowed()) {
    return stamp;
  }
  stamp.ok = true;
  return stamp;
}

}  // namespace

void install_economy_persistence(DatabaseState* db) {
  bound_db = db;
  economy_store_port.load_economy_state = port_load;
  economy_store_port.persist_finalized_day = port_persist_day;
  economy_store_port.persist_production_event = port_persist_event;
  // The ports are set even without a database, so the simulation can call them; only the requeue
  // rules need one.
  if (!db) return;
  // Rows of both tables come back through the same function, so a failed line brings its whole
  // event back into the queue.
  db_add_requeue_rule(*db, "upsert", "economic_production_events", requeue_event, nullptr);
  db_add_requeue_rule(*db, "upsert", "economic_production_lines", requeue_event, nullptr);
}

// Loads the startup caches and then the economy. The error text is set on each failure, so the
// pointer must not be null.
bool server_reload_economy_state(std::string* error) {
  if (!bound_db) {
    *error = "economy state query failed";
    return false;
  }
  DatabaseState& db = *bound_db;
  const bool barrier = db.async_active;
  if (barrier && !db_sync_barrier_begin(db, "global economy refresh")) {
    *error = "could not enter the synchronous barrier";
    return false;
  }
  f64 started = seconds_since_init();
  Db_Result<bool> caches = db_load_startup_caches(db);
  economy_store_timing.cache_reload_ms += perf_elapsed_ms(started);
  bool loaded = false;
  // The economy is loaded only on top of fresh caches; a cache failure skips it but still goes on
  // to restart the pipeline.
  if (caches.ok) {
    started = seconds_since_init();
    loaded = db_load_economy_state(db, server_node_id(), server_game_node_lease_token);
    economy_store_timing.economy_load_ms += perf_elapsed_ms(started);
  }
  economy_store_timing.reloads++;
  // Runs whatever the load gave, because the writer must not stay stopped after a failed reload.
  // Without a barrier there is nothing to resume.
  const bool resumed = !barrier || db_async_start(db);
  if (loaded && resumed) return true;
  // The earliest failure is the one reported: the caches first, then the load, and the pipeline
  // only when both had succeeded.
  if (!caches.ok) {
    *error = caches.error;
  } else if (loaded) {
    *error = PIPELINE_DID_NOT_RESUME;
  } else {
    *error = "economy state query failed";
  }
  return false;
}

// Closes a day in one atomic database call. False does not always mean the day was not stored: the
// close may have succeeded while the pipeline failed to resume.
bool server_persist_finalized_day(s64 game_day, s64 next_open_day, std::string* error) {
  if (!bound_db) {
    *error = "the economy store is not bound to a database";
    return false;
  }
  DatabaseState& db = *bound_db;
  const bool barrier = db.async_active;
  if (barrier && !db_sync_barrier_begin(db, "economic day close")) {
    *error = "could not enter the synchronous barrier";
    return false;
  }
  f64 started = seconds_since_init();
  Db_Result<bool> closed = db_create_final_economic_day_atomic(db, game_day, next_open_day);
  economy_store_timing.day_statement_ms += perf_elapsed_ms(started);
  const bool resumed = !barrier || db_async_start(db);
  if (closed.ok && resumed) return true;
  *error = closed.error.empty() ? std::string(PIPELINE_DID_NOT_RESUME) : closed.error;
  return false;
}

// Writes one event at once, unlike the port, which only queues. Whatever stops the write, the
// event ends up in the queue, so a caller need not retry it.
bool server_persist_production_event(const EconomicProductionEvent& event) {
  const Production_Stamp stamp = production_stamp(event);
  bool stored = false;
  if (stamp.ok && bound_db) {
    Db_Result<bool> written = db_create_economic_production_event(*bound_db, event, server_node_id(),
                                                                  server_game_node_lease_token, stamp.unit_id,
                                                                  stamp.epoch, stamp.chunk);
    // Both parts are needed: a statement may run without error and still report that the event was
    // not stored.
    stored = written.ok && written.value;
  }
  if (!stored) queue_economy_event_persistence_retry(event.id);
  return stored;
}

void queue_economy_event_persistence_retry(u64 event_id) {
  if (event_id == 0) return;
  if (std::find(event_retries.begin(), event_retries.end(), event_id) != event_retries.end()) return;
  event_retries.push_back(event_id);
}

// Tries each queued event once in three passes: collect what may be written now, match the
// results, and rebuild the queue. For example, with 5, 7 and 9 queued, 7 forgotten and 9 not
// writable here, only 5 is sent; if it is stored, the queue is left with 9.
void flush_economy_persistence_retries() {
  if (event_retries.empty()) return;
  // The walk works on a copy so it tries each once; what is not stored goes back in queue order.
  std::vector<u64> pending;
  // Leaves the queue empty, so ids queued during the write can be told apart from the ones being
  // tried.
  pending.swap(event_retries);
  std::vector<Db_Production_Event_Write> writes;
  std::vector<bool> keep(pending.size(), false);
  for (size_t i = 0; i < pending.size(); ++i) {
    const EconomicProductionEvent* event = economy_runtime.production_events.find(pending[i]);
    if (!event) continue;  // the economy forgot it: nothing left to write
    const Production_Stamp stamp = production_stamp(*event);
    // Marked before the stamp is judged, so an event this node may not write yet waits for a later
    // flush instead of being dropped.
    keep[i] = true;
    if (!stamp.ok || !bound_db) continue;
    writes.push_back({event, server_node_id(), server_game_node_lease_token, stamp.unit_id, stamp.epoch, stamp.chunk,
                      {}});
  }
  if (!writes.empty()) db_create_economic_production_events(*bound_db, writes);
  // Written in pending order, so the walk below meets them in turn.
  size_t next_write = 0;
  for (size_t i = 0; i < pending.size(); ++i) {
    // Skips forgotten events and those not sent, without moving next_write; the ids tell which
    // pending entry the next result belongs to.
    if (!keep[i] || next_write >= writes.size() || writes[next_write].event->id != pending[i]) continue;
    const Db_Result<bool>& result = writes[next_write++].result;
    keep[i] = !(result.ok && result.value);
  }
  std::vector<u64> queued_meanwhile;  // by a rolled-back pipelined write that the barrier drained
  queued_meanwhile.swap(event_retries);
  for (size_t i = 0; i < pending.size(); ++i) {
    if (keep[i]) event_retries.push_back(pending[i]);
  }
  // Goes through the queue function because an id may be back already: with 9 kept and 9 and 4
  // queued meanwhile, the result is 9, 4.
  for (u64 id : queued_meanwhile) queue_economy_event_persistence_retry(id);
}

const std::vector<u64>& economy_event_persistence_retries() { return event_retries; }

void reset_economy_persistence_retries() { event_retries.clear(); }
