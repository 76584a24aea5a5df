// The server's persistence path (see server_persistence.h).
// State: main thread only.
#include "targets/server/adapters/persistence/server_persistence.h"

#include <mutex>
#include <source_location>

#include "engine/log/log.h"
#include "engine/metrics.h"
#include "engine/timing.h"
#include "game/block/block_world.h"
#include "game/item/item_pool.h"
#include "game/model/task_manager.h"
#include "game/simulation/changes/persistence_state.h"
#include "game/simulation/market/economy_runtime.h"
#include "game/simulation/simulation_tick.h"
#include "game/model/task_storage.h"
#include "game/simulation/world/entity_lookup.h"
#include "targets/server/adapters/cluster/node_admission.h"
#include "targets/server/adapters/economy/economy_persistence.h"
#include "targets/server/database/database_frame_flush.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/game_node_lease.h"
#include "targets/server/database/database_persist_sweeps.h"
#include "targets/server/fault_injection.h"
#include "targets/server/runtime_state.h"
#include "targets/server/adapters/persistence/pending_destroys.h"
#include "targets/server/adapters/players/player_store.h"
#include "targets/server/adapters/players/starting_bundle.h"
#include "targets/server/adapters/replication/replication_inbox.h"

void server_send_network_persistence(bool entity_checkpoint_due, bool replication_due, bool world_persist_due) {
  // The sweep only queues what is dirty (the pipeline is running); this frame's flush writes it.
  if (world_persist_due) persist_dirty_blocks(server_database, false);
  // Retried writes join this frame's batch.
  f64 started = seconds_since_init();
  flush_pending_starting_bundle_markers();
  flush_player_timetable_persistence_retries();
  flush_economy_persistence_retries();
  metric_accumulate(std::source_location::current(), "send_network", perf_elapsed_ms(started),
                    "server_persistence_retries");
  // The flush sends the destroyed objects' row deletes with the writes of the same changes (it
  // skips destroyed objects, so it never writes a row that goes); only then do the destroyed
  // objects leave, their rows' deletes already on the way.
  db_flush_frame(server_database, entity_checkpoint_due);
  retry_pending_server_destroys();
  // After the destroys: a destroyed object's buffered changes were dropped, its DESTROY is out.
  if (replication_due) {
    started = seconds_since_init();
    send_replication_update();
    metric_accumulate(std::source_location::current(), "send_network", perf_elapsed_ms(started),
                      "server_replication_update");
  }
}

namespace {

template <typename State, typename Exists>
bool any_dirty(Hash_Table<u64, State>& table, Exists exists) {
  for (const auto& entry : table) {
    if (entry.value.dirty && exists(entry.key)) return true;
  }
  return false;
}

template <typename State>
bool any_order_pending(Hash_Table<u64, State>& table) {
  for (const auto& entry : table) {
    if (entry.value.dirty || entry.value.delete_requested) return true;
  }
  return false;
}

bool task_exists(u64 id) { return task_manager.tasks && find_task_in_storage(*task_manager.tasks, id); }

}  // namespace

bool server_persistence_pending() {
  DatabaseState& db = server_database;
  if (!server_pending_destroys.empty() || !economy_event_persistence_retries().empty() ||
      !player_timetable_persistence_retries().empty()) {
    return true;
  }
  {
    std::lock_guard<std::mutex> lock(db.dirty_queue_mutex);
    if (!db.dirty_tasks.empty() || !db.dirty_entities.empty() || !db.dirty_items.empty() || !db.dirty_blocks.empty() ||
        !db.task_persistence_delete_retries.empty() || !db.entity_persistence_delete_retries.empty()) {
      return true;
    }
  }
  if (any_dirty(task_persistence_states, task_exists)) return true;
  if (any_dirty(entity_persistence_states, [](u64 id) { return get_entity_raw(id) != nullptr; })) return true;
  if (any_dirty(item_persistence_states, [](u64 id) { return get_item_raw(id) != nullptr; })) return true;
  if (any_dirty(block_persistence_states, [](u64 id) { return get_block_raw(id) != nullptr; })) return true;
  if (any_order_pending(bid_order_persistence_states) || any_order_pending(ask_order_persistence_states)) return true;
  for (const auto& entry : transaction_persistence_states) {
    if (entry.value.dirty && get_block_raw(entry.value.exchange_id)) return true;
  }
  return false;
}

namespace {

// The world clock one tick on lies in a later game day than now.
bool next_tick_crosses_day_boundary() {
  const WorldClock& clock = game_simulation.world_clock;
  const f64 step = simulation_fixed_step();
  if (clock.rate_multiplier <= 0 || step <= 0) return false;
  const f64 next = clock.elapsed_game_seconds + clock.rate_multiplier * (step * 60.0);
  return economy_day_from_created(next) > economy_day_from_created(clock.elapsed_game_seconds);
}

// The day close of the coming tick reads the store: this tick's writes must be in it.
bool pre_day_boundary_fence(u64 tick) {
  flush_pending_starting_bundle_markers();
  flush_player_timetable_persistence_retries();
  flush_economy_persistence_retries();
  db_flush_frame(server_database, true);
  retry_pending_server_destroys();
  bool fenced = true;
  if (server_database.async_active) {
    fenced = db_sync_barrier_begin(server_database, "pre-day-boundary tick") && db_async_start(server_database);
  }
  const bool pending = server_persistence_pending() || server_faults_fail_day_boundary_fence();
  if (fenced && !pending) return true;
  server_topology_failed_closed = true;
  log_error(DB, "Pre-day-boundary durable write fence failed tick=% pending=%.", tick, pending);
  return false;
}

}  // namespace

void server_simulation_tick_completed(u64 tick) {
  // A tick that failed its fence is never announced: no peer may pass it.
  if (next_tick_crosses_day_boundary() && !pre_day_boundary_fence(tick)) return;
  server_nodes_complete_simulation_tick(tick);
}

// Every resident block and entity is handed over (the pipeline is running, so this only queues
// them), and the flush right after writes them. Production events accepted since the last frame's
// flush (a frame that ended early skips it) are written first, as they would have been there.
void server_shutdown_flush_persistent_state() {
  flush_economy_persistence_retries();
  persist_dirty_blocks(server_database, true);
  persist_dirty_entities(server_database, true);
  db_flush_frame(server_database, true);
}
