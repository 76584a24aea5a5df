// The world reset of the debug calls: every client closed, the schema dropped and migrated
// again, and the node started afresh on it as at start-up. Main thread only.
#include "engine/log/log.h"
#include "game/simulation/simulation_tick.h"
#include "targets/server/adapters/debug/debug_calls.h"
#include "targets/server/database/migrations/database_migrations.h"
#include "targets/server/database/postgres_backend/database_persistent_ids.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/database/postgres_backend/database_statements.h"
#include "targets/server/game_node_lease.h"
#include "targets/server/persistent_state.h"
#include "targets/server/runtime_state.h"
#include "targets/server/server_ports.h"

namespace debug_clear_world {

bool pending = false;

// From the emptied world to a running one; the first failure logs and ends it, leaving what
// was done before it (nothing is rolled back).
bool rebuild() {
  DatabaseState& db = server_database;
  reset_world_state();
  // No grant to PUBLIC: any role could otherwise create objects in the game's schema.
  if (!db_exec_ddl(db, "DROP SCHEMA public CASCADE")) return false;
  if (!db_exec_ddl(db, "CREATE SCHEMA public")) return false;
  Db_Result<bool> migrated = run_migrations(db);
  if (!migrated.ok) {
    log_error(Log_Subsystem::DATABASE, "debug_clear_world: migration failed after schema reset: %", migrated.error);
    return false;
  }
  // As at start-up: the node's row first (the lease needs it), its id range once the lease is held.
  Db_Result<s64> registered = db_register_game_node(db, server_config.node_id);
  if (!registered.ok) {
    log_error(Log_Subsystem::DATABASE, "debug_clear_world: failed to initialize persistent game IDs: %", registered.error);
    return false;
  }
  if (!load_persistent_server_state(true)) {
    log_error(Log_Subsystem::DATABASE, "debug_clear_world: failed to reload fresh persistent state.");
    return false;
  }
  if (!server_begin_game_node_lease()) {
    log_error(Log_Subsystem::DATABASE, "debug_clear_world: failed to acquire a fresh game-node lease.");
    return false;
  }
  Db_Result<bool> ids = db_lease_persistent_id_range(db, server_config.node_id, registered.value,
                                                     game_simulation.runtime.persistent_id_allocator);
  if (!ids.ok) {
    log_error(Log_Subsystem::DATABASE, "debug_clear_world: failed to initialize persistent game IDs: %", ids.error);
    return false;
  }
  if (!server_parts_port.server_load_economy_state()) {
    log_error(Log_Subsystem::DATABASE, "debug_clear_world: failed to initialize fresh economy state.");
    return false;
  }
  if (!server_parts_port.start_server_chunk_generation()) {
    log_error(Log_Subsystem::DATABASE, "debug_clear_world: failed to restart chunk-generation database workers.");
    return false;
  }
  log_info(Log_Subsystem::DATABASE, "debug_clear_world: reset complete.");
  return true;
}

}  // namespace debug_clear_world

bool debug_clear_world_allowed_here() {
  const Server_Config& config = server_config;
  return config.node_id.empty() && config.node_advertise.host.empty() && config.node_seeds.empty();
}

void request_debug_clear_world() {
  debug_clear_world::pending = true;
  log_info(Log_Subsystem::DATABASE, "debug_clear_world: the reset runs before the next frame's messages.");
}

void run_pending_debug_clear_world() {
  if (!debug_clear_world::pending) return;
  debug_clear_world::pending = false;
  handle_rpc_debug_clear_world();
}

bool handle_rpc_debug_clear_world() {
  log_info(Log_Subsystem::DATABASE, "debug_clear_world: resetting world state and schema.");
  // The schema statements run synchronously: the pipelined writer is drained and left first.
  const bool barrier = server_database.async_active;
  if (barrier && !db_sync_barrier_begin(server_database, "debug world reset")) return false;
  const bool rebuilt = debug_clear_world::rebuild();
  if (barrier) db_sync_barrier_end(server_database);
  return rebuilt;
}
