// Sweeps of resident objects into the store (see database_persist_sweeps.h).
// State: main thread only.
#include "targets/server/database/database_persist_sweeps.h"

#include "engine/log.h"
#include "game/creatures.h"
#include "game/entity_storage.h"
#include "game/simulation/persistence_state.h"
#include "game/simulation/simulation_units.h"
#include "targets/server/database/database_entity_store.h"

namespace {

constexpr u32 DB = Log_Subsystem::DATABASE;

// Whether a write that succeeded really went out (rather than being deferred to the next flush).
bool write_went_out(const DatabaseState& db) { return !db.async_active || db.async_flushing; }

const char* kind_name(const Type_Info* kind) { return kind ? kind->name : "none"; }

}  // namespace

bool persist_entity_if_needed(DatabaseState& db, Entity* entity, bool force) {
  if (!entity || !entity_should_persist(entity)) return false;
  if (!force && !entity_persistence_is_dirty(entity)) return false;
  Db_Result<bool> written = db_upsert_entity(db, entity);
  if (!written.ok) {
    log_error(DB, "entity.persist failed id=% type=% owner=% error=%", entity_id_of(*entity),
              kind_name(entity->entity_type), static_cast<u64>(entity->owner_id), written.error);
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
