#pragma once
// The sweeps over resident objects that hand them to their store writers: the 300 s block sweep
// of the frame loop and the forced sweeps of shutdown and the placement drain, and the per-object
// writers they use. While the pipeline runs outside a frame flush the writers defer: each object
// is only marked dirty, and the next frame flush writes it.
// State: main thread only.
#include "engine/base.h"
#include "generated/records.h"
#include "targets/server/database/postgres_backend/database_state.h"

// Writes the block when it is stored at all: a player's block when dirty or forced, an ownerless
// one made by terrain generation (as its override row) only when dirty, whatever `force` says,
// since generation recreates it as it was. True when the write was made or deferred; a failure
// is logged.
bool persist_block_if_needed(DatabaseState& db, Block* block, bool force);
// Every live block of every ready chunk whose unit is authoritative and ready; the number handed
// to the writer.
s64 persist_dirty_blocks(DatabaseState& db, bool force);

// Writes the entity when it is stored at all (owned, or made by terrain generation) and, unless
// forced, dirty. True when the write was made or deferred; a failure is logged.
bool persist_entity_if_needed(DatabaseState& db, Entity* entity, bool force);
// Every live, unfrozen entity of every unit this node holds; the number handed to the writer.
s64 persist_dirty_entities(DatabaseState& db, bool force);
