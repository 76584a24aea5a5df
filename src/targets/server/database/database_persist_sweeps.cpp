// Sweeps of resident objects into the store (see database_persist_sweeps.h).
// State: main thread only.
#include "targets/server/database/database_persist_sweeps.h"

#include "engine/log/log.h"
#include "game/world/chunk.h"
#include "game/entity/creatures.h"
#include "game/entity/entity_storage.h"
#include "game/simulation/changes/persistence_state.h"
#include "game/simulation/persistent_ids.h"
#include "game/simulation/world/simulation_units.h"
#include "targets/server/database/database_blocks.h"
#include "targets/server/database/database_entity_store.h"

namespace {

// Whether a write that succeeded really went out (rather than being deferred to the next flush).
bool write_went_out(const DatabaseState& db) { return !db.async_active || db.async_flushing; }

const char* kind_name(const Type_Info* kind) { return kind ? kind->name : "none"; }

// Only chunks this node simulates: a chunk being generated or hydrated, or one whose unit is
// not (yet) this node's to run, may not hold the world's current blocks.
bool chunk_is_swept(const Chunk& chunk) {
  return chunk.generation_state == ChunkGenerationState::READY && chunk.unit && simulation_unit_runs(*chunk.unit);
}

}  // namespace

bool persist_block_if_needed(DatabaseState& db, Block* block, bool force) {
  if (!block) return false;
  Db_Result<bool> written;
  if (block->owner_id != 0) {
    if (!force && !block_persistence_is_dirty(block)) return false;
    written = db_upsert_block_row(db, block, false, false);
  } else {
    if (!is_generated_block_id(block->id) || !block_persistence_is_dirty(block)) return false;
    written = db_upsert_generated_block_override(db, block);
  }
  if (!written.ok) {
    log_error_throttled(db.error_lines, DB, "block.persist failed id=% type=% owner=% pos=% error=%", block->id,
                        kind_name(block->block_type), block->owner_id, block->pos, written.error);
    return false;
  }
  // A write that went out leaves a row behind, which the block's destroy must remove.
  if (write_went_out(db)) block_persistence_mark_saved(block);
  return true;
}

s64 persist_dirty_blocks(DatabaseState& db, bool force) {
  if (!db.connection) return 0;
  s64 rows = 0;
  for (Chunk& chunk : tilemap.chunk_storage) {
    if (!chunk_is_swept(chunk)) continue;
    for_each_stored_block(chunk.blocks, [&](Block& block) {
      if (has_flag(block.state, BLOCK_STATE::DESTROYED)) return;
      if (persist_block_if_needed(db, &block, force)) rows++;
    });
  }
  if (rows > 0 || force) log_info(DB, "block.persist flush force=% rows=%", force, rows);
  return rows;
}

bool persist_entity_if_needed(DatabaseState& db, Entity* entity, bool force) {
  if (!entity || !entity_should_persist(entity)) return false;
  if (!force && !entity_persistence_is_dirty(entity)) return false;
  Db_Result<bool> written = db_upsert_entity(db, entity);
  if (!written.ok) {
    log_error_throttled(db.error_lines, DB, "entity.persist failed id=% type=% owner=% error=%",
                        entity_id_of(*entity), kind_name(entity->entity_type), static_cast<u64>(entity->owner_id),
                        written.error);
    return false;
  }
  if (write_went_out(db)) entity_persistence_mark_saved(entity);
  return true;
}

s64 persist_dirty_entities(DatabaseState& db, bool force) {
  if (!db.connection) return 0;
  s64 rows = 0;
  for_each_simulation_unit([&](SimulationUnit& unit) {
    for_each_entity_in_storage(unit.entities, [&](Entity& entity) {
      if (has_flag(entity.lifecycle_state, ENTITY_STATE::DESTROYED) ||
          has_flag(entity.lifecycle_state, ENTITY_STATE::FROZEN)) {
        return;
      }
      if (persist_entity_if_needed(db, &entity, force)) rows++;
    });
  });
  if (rows > 0 || force) log_info(DB, "entity.persist flush force=% rows=%", force, rows);
  return rows;
}
