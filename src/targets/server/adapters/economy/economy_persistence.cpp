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

Economy_Store_Timing economy_store_timing;

namespace {

constexpr std::string_view PIPELINE_DID_NOT_RESUME = "database pipeline did not resume";

DatabaseState* bound_db = nullptr;
std::vector<u64> event_retries;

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

void port_persist_event(const EconomicProductionEvent& event) { server_persist_production_event(event); }

}  // namespace

void install_economy_persistence(DatabaseState* db) {
  bound_db = db;
  economy_store_port.load_economy_state = port_load;
  economy_store_port.persist_finalized_day = port_persist_day;
  economy_store_port.persist_production_event = port_persist_event;
  if (!db) return;
  db_add_requeue_rule(*db, "upsert", "economic_production_events", requeue_event, nullptr);
  db_add_requeue_rule(*db, "upsert", "economic_production_lines", requeue_event, nullptr);
}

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
  if (caches.ok) {
    started = seconds_since_init();
    loaded = db_load_economy_state(db, server_node_id(), server_game_node_lease_token);
    economy_store_timing.economy_load_ms += perf_elapsed_ms(started);
  }
  economy_store_timing.reloads++;
  const bool resumed = !barrier || db_async_start(db);
  if (loaded && resumed) return true;
  if (!caches.ok) {
    *error = caches.error;
  } else if (loaded) {
    *error = PIPELINE_DID_NOT_RESUME;
  } else {
    *error = "economy state query failed";
  }
  return false;
}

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

bool server_persist_production_event(const EconomicProductionEvent& event) {
  // The chunk of the event's tile (an arithmetic shift floors negative tiles).
  const vec2l chunk{event.location.x >> 5, event.location.y >> 5};
  u64 unit_id = 0, epoch = 0;
  SimulationUnit* unit = find_simulation_unit_containing(chunk, true);
  if (unit && unit->authoritative && unit->ready) {
    unit_id = unit->id;
    epoch = unit->authority_epoch;
  } else if (!simulation_tick_port.authoritative_control_work_allowed()) {
    queue_economy_event_persistence_retry(event.id);
    return false;
  }
  bool stored = false;
  if (bound_db) {
    Db_Result<bool> written = db_create_economic_production_event(*bound_db, event, server_node_id(),
                                                                  server_game_node_lease_token, unit_id, epoch, chunk);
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

void flush_economy_persistence_retries() {
  if (event_retries.empty()) return;
  // A write that fails queues its id again; the walk works on a copy so it tries each once.
  std::vector<u64> pending;
  pending.swap(event_retries);
  for (u64 id : pending) {
    const EconomicProductionEvent* event = economy_runtime.production_events.find(id);
    if (!event) continue;
    server_persist_production_event(*event);
  }
}

const std::vector<u64>& economy_event_persistence_retries() { return event_retries; }

void reset_economy_persistence_retries() { event_retries.clear(); }
