// Entity rows into live entities: the injector, the row restore and the chunk read (see
// database_entity_store.h). State: main thread only, on the main connection.
#include <bit>
#include <cstring>

#include "engine/log/log.h"
#include "game/world/chunk.h"
#include "game/entity/creatures.h"
#include "game/simulation/creatures/entity_execution_state.h"
#include "game/simulation/world/entity_lookup.h"
#include "game/simulation/changes/entity_kind_data.h"
#include "game/simulation/persistent_ids.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/world/simulation_units.h"
#include "targets/server/database/database_entity_store.h"
#include "targets/server/database/postgres_backend/database_kind_registry.h"
#include "targets/server/database/postgres_backend/database_params.h"
#include "targets/server/database/database_persistence_marks.h"
#include "targets/server/database/postgres_backend/database_statements.h"

namespace {

// Turns result rows from the entities table into live entities of one simulation unit. The chunk
// read obtains a result set, prefetched or queried, and hands its rows one at a time to the row
// restore. That step checks the row against the unit, then either accepts a matching live entity
// or injects a new one, and finally applies a stored execution snapshot. Injection has to come
// before the snapshot, because the snapshot is restored into an entity already in storage. The
// result must outlive the row loop, since cell pointers lead into its memory.
struct Entity_Columns {
  s32 id, entity_type, owner_id, x, y, health, data, simulation_unit_id, revision, execution_state;
  explicit Entity_Columns(const PGresult* r)
      : id(PQfnumber(r, "id")), entity_type(PQfnumber(r, "entity_type")), owner_id(PQfnumber(r, "owner_id")),
        x(PQfnumber(r, "x")), y(PQfnumber(r, "y")), health(PQfnumber(r, "health")), data(PQfnumber(r, "data")),
        simulation_unit_id(PQfnumber(r, "simulation_unit_id")), revision(PQfnumber(r, "revision")),
        execution_state(PQfnumber(r, "execution_state")) {}
  // PQfnumber gives -1 for a name the result lacks, so column 0 is valid and one negative index
  // rejects the whole result.
  bool complete() const {
    return id >= 0 && entity_type >= 0 && owner_id >= 0 && x >= 0 && y >= 0 && health >= 0 && data >= 0 &&
           simulation_unit_id >= 0 && revision >= 0 && execution_state >= 0;
  }
};

// A binary float4 cell: four big-endian bytes of an IEEE-754 single.
f32 entity_float4(const PGresult* r, s32 row, s32 col) {
  if (PQgetisnull(r, row, col) || PQgetlength(r, row, col) != 4) return 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(PQgetvalue(r, row, col));
  // Shifting byte by byte gives the same value on any host byte order: 41 20 00 00 becomes
  // 0x41200000, which is 10.0.
  u32 bits = (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | u32(p[3]);
  return std::bit_cast<f32>(bits);
}

s64 entity_s64(const PGresult* r, s32 row, s32 col) { return parse_binary_s64(r, row, col).value; }  // NULL: 0

template <typename Kind>
void inject_kind(SimulationUnit* unit, u64 id, u64 owner_id, vec2 p, s32 health, std::string_view data) {
  Kind record{};
  // A text that does not parse leaves the declared defaults; the row's columns still make a
  // usable creature.
  entity_read_specialization_json(&record.entity, data);
  // The columns are assigned after the JSON, so they win if the text carries the same members.
  record.entity.id = entity_id{id};
  record.entity.owner_id = player_id{owner_id};
  record.entity.p = world_pos{p};
  record.entity.health = health;
  record.entity.lifecycle_state = ENTITY_STATE::NONE;
  entity_storage_add(unit->entities, record);
  register_entity_in_simulation_unit(id, unit);
  remember_entity_id(game_simulation.runtime.persistent_id_allocator, id);
  // The record was handed to storage, so the mark goes on the entity found there and not on the
  // local one.
  if (Entity* stored = find_entity_in_storage(unit->entities, id)) entity_persistence_mark_saved(stored);
}

// Drops what the creature runs on, takes the row's snapshot and freezes it until its owner
// activates it. False when the snapshot does not fit the creature.
bool freeze_with_snapshot(Entity* entity, const char* bytes, s32 length) {
  if (entity->entity_type == type_of<Quorl>()) {
    release_quorl_behaviour_and_path(reinterpret_cast<Quorl*>(entity));
  } else if (entity->entity_type == type_of<Cow>()) {
    array_free(reinterpret_cast<Cow*>(entity)->path);
  } else if (entity->entity_type == type_of<Pig>()) {
    array_free(reinterpret_cast<Pig*>(entity)->path);
  }
  Array<u8>& state = entity->execution_state;
  array_free(state);
  state.allocator = heap_allocator();
  array_reserve_exact(state, s64(length));
  std::memcpy(state.data, bytes, size_t(length));
  state.count = length;
  // Set before the restore runs, so a snapshot that fails still leaves the entity frozen. The OR
  // keeps lifecycle bits that are already set.
  entity->lifecycle_state = ENTITY_STATE(static_cast<u8>(entity->lifecycle_state) | static_cast<u8>(ENTITY_STATE::FROZEN));
  return restore_entity_execution_state(entity, state);
}

// Takes ownership of the result; null is fine, as PQclear ignores it.
bool entity_read_failed(PGresult* result) {
  PQclear(result);
  return false;
}

}  // namespace

void db_inject_entity(SimulationUnit* unit, Db_Kind kind, u64 id, u64 owner_id, vec2 p, s32 health,
                      std::string_view data) {
  if (!unit) return;
// Expands to one test per creature kind, turning the runtime kind into a template argument. A kind
// that matches none falls through and nothing is stored.
#define QUORLS_INJECT_ENTITY_KIND(Kind, name) \
  if (kind == type_of<Kind>()) return inject_kind<Kind>(unit, id, owner_id, p, health, data);
  QUORLS_KINDS_ENTITY(QUORLS_INJECT_ENTITY_KIND)
#undef QUORLS_INJECT_ENTITY_KIND
}

Db_Entity_Restore db_restore_entity_row(DatabaseState& db, const PGresult* result, s32 row, SimulationUnit* unit) {
  Db_Entity_Restore out;
  if (!unit || !result || row < 0 || row >= PQntuples(result)) return out;
  Entity_Columns c(result);
  if (!c.complete()) return out;
  u64 id = static_cast<u64>(entity_s64(result, row, c.id));
  s64 revision = entity_s64(result, row, c.revision);
  // A NULL id or revision reads as 0 and is refused here too. These refusals are not contained, so
  // the chunk read reports failure.
  if (PQgetisnull(result, row, c.simulation_unit_id) || id == 0 || revision <= 0 ||
      static_cast<u64>(entity_s64(result, row, c.simulation_unit_id)) != unit->id) {
    return out;
  }
  s64 type_id = entity_s64(result, row, c.entity_type);
  Db_Kind kind = db_type_from_id_lookup(db.entity_id_to_entity_type, type_id);
  if (!kind || kind == db_no_kind()) {
    log_warning(DB, "read.entities: entity % has unknown entity_type id=% (not in registry); skipping.", id, type_id);
    out.contained = true;
    return out;
  }
  Entity* entity = get_entity_raw(id);
  if (entity) {
    // A live entity is never overwritten by a row that disagrees: it stays as it is and the row
    // counts as failed. On a match, its position, health and data are kept and not reread.
    if (static_cast<u64>(entity->unit_id) != unit->id || entity->entity_type != kind ||
        entity->revision != static_cast<u64>(revision)) {
      return out;
    }
  } else {
    vec2 p{entity_float4(result, row, c.x), entity_float4(result, row, c.y)};
    s32 health = static_cast<s32>(entity_s64(result, row, c.health));
    db_inject_entity(unit, kind, id, static_cast<u64>(entity_s64(result, row, c.owner_id)), p, health,
                     db_text_value(result, row, c.data));
    entity = get_entity_raw(id);
    // Still absent when the registry knows the kind but the injector has no case for it.
    if (!entity) return out;
  }
  // The injector sets neither unit_id nor revision, so a new entity gets both here.
  entity->unit_id = simulation_unit_id{unit->id};
  entity->revision = static_cast<u64>(revision);
  out.entity = entity;
  // NULL and zero length both mean no snapshot. The snapshot clear writes an empty bytea, so a
  // cleared row comes back without being frozen by this step.
  s32 snapshot_length = PQgetisnull(result, row, c.execution_state) ? 0 : PQgetlength(result, row, c.execution_state);
  if (snapshot_length > 0 &&
      !freeze_with_snapshot(entity, PQgetvalue(result, row, c.execution_state), snapshot_length)) {
    log_error(DB, "read.entities: invalid execution state; entity frozen id=% unit=% revision=% bytes=%", id, unit->id,
              revision, snapshot_length);
    out.contained = true;
    return out;
  }
  entity_persistence_mark_saved(entity);
  out.ok = true;
  return out;
}

bool db_read_entities_for_chunk(DatabaseState& db, vec2l key, PGresult* prefetched, bool query_if_missing) {
  Chunk* chunk = get_chunk(chunk_key{key});
  // The prefetched result is owned from here on, so even this early exit has to release it.
  if (!chunk || !chunk->unit) return entity_read_failed(prefetched);
  PGresult* result = prefetched;
  f64 started = db_log_begin();
  if (!result) {
    if (!query_if_missing) return false;
    Db_Params<4> params;
    // Key x = 2 gives 2048 up to but excluding 3072, so an entity exactly at 3072 belongs to x = 3
    // and no row is read for two chunks.
    db_entity_chunk_bounds(params, key);
    // A plain statement cannot run while the pipeline holds the connection.
    bool barrier = db.async_active;
    if (barrier && !db_sync_barrier_begin(db, "entity chunk read")) return false;
    // The last argument asks for binary cells, which the row readers depend on.
    result = db_pq_exec_params(db, DB_READ_ENTITIES_FOR_CHUNK_STATEMENT, params.count, params.types, params.values,
                               params.lengths, params.formats, 1);
    // The barrier is ended before the result is judged, so a failed query does not leave it open.
    if (barrier && !db_sync_barrier_end(db)) return entity_read_failed(result);
  }
  if (!db_result_ok(result, PGRES_TUPLES_OK, "read", "entities").ok) return entity_read_failed(result);
  s32 rows = PQntuples(result);
  bool all = true;
  for (s32 row = 0; row < rows; ++row) {
    Db_Entity_Restore restored = db_restore_entity_row(db, result, row, chunk->unit);
    // No early stop: a failed row makes the answer false, but later rows are still restored and
    // earlier ones stay in the unit. A chunk without rows gives true.
    all &= restored.ok || restored.contained;
  }
  PQclear(result);
  db_log_finish("read", "entities", started, rows, "");
  return all;
}
