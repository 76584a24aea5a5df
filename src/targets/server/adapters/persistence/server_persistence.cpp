// The server's persistence path (see server_persistence.h).
// State: main thread only.
#include "targets/server/adapters/persistence/server_persistence.h"

#include "targets/server/database/database_frame_flush.h"
#include "targets/server/database/database_persist_sweeps.h"
#include "targets/server/runtime_state.h"
#include "targets/server/adapters/persistence/pending_destroys.h"
#include "targets/server/adapters/players/player_store.h"

void server_send_network_persistence(bool entity_checkpoint_due, bool /*replication_due*/, bool world_persist_due) {
  // Destroys first: the flush that follows must not write an object whose row has just gone.
  retry_pending_server_destroys();
  // The sweep only queues what is dirty (the pipeline is running); this frame's flush writes it.
  if (world_persist_due) persist_dirty_blocks(server_database, false);
  // Retried writes join this frame's batch.
  flush_player_timetable_persistence_retries();
  db_flush_frame(server_database, entity_checkpoint_due);
}

// Every resident block and entity is handed over (the pipeline is running, so this only queues
// them), and the flush right after writes them.
void server_shutdown_flush_persistent_state() {
  persist_dirty_blocks(server_database, true);
  persist_dirty_entities(server_database, true);
  db_flush_frame(server_database, true);
}
