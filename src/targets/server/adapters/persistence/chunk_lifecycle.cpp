#include "targets/server/adapters/persistence/chunk_lifecycle.h"

#include "game/simulation/simulation_tick.h"
#include "game/world/world_ports.h"

void deinit_chunk_contents_for_target(Chunk* chunk) {
  if (!chunk) return;
  // Exchange subscriptions would be released here first; the server keeps none yet.
  deinit_authoritative_chunk_contents(chunk);
}

void install_server_chunk_lifecycle_hooks() { world_ports().deinit_chunk_target_contents = deinit_chunk_contents_for_target; }
