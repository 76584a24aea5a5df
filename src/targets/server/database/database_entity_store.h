#pragma once
// The creature rows (`entities`): the revision-fenced upsert and the delete (a tombstone for a
// creature terrain generation made, so it is not generated again), the fenced clear of a stored
// execution snapshot once its new owner runs the creature, the restore of one row into a live
// entity of a unit, and the read of every live row of one chunk.
// Writes join the pipelined writer's frame batch while it runs; an upsert asked for between
// frame flushes only marks the entity dirty, and the next flush writes it. Reads and the
// snapshot clear are synchronous (inside a barrier while the pipeline runs).
// State: main thread only, on the main connection.
#include <libpq-fe.h>

#include <string>
#include <string_view>

#include "generated/records.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/database/postgres_backend/database_state.h"

#include "targets/server/database/postgres_backend/database_params.h"
#include "targets/server/database/postgres_backend/database_row_batch.h"

struct SimulationUnit;

// The chunk read's query: $1..$4 are the chunk's pixel bounds (x from, x to, y from, y to;
// half-open) as float4 text, and the result is binary. A worker that prefetches a chunk runs
// exactly this, with the same bounds.
constexpr std::string_view DB_READ_ENTITIES_FOR_CHUNK_STATEMENT =
    "SELECT id, entity_type, owner_id, x, y, health, data::text AS data, simulation_unit_id, revision, "
    "execution_state FROM entities WHERE deleted = false AND x >= $1 AND x < $2 AND y >= $3 AND y < $4";
// The four pixel bounds of the chunk, as DB_READ_ENTITIES_FOR_CHUNK_STATEMENT takes them.
inline void db_entity_chunk_bounds(Db_Params<4>& params, vec2l key) {
  params.text(std::to_string(static_cast<f32>(key.x * 32) * 32), DB_OID_FLOAT4);
  params.text(std::to_string(static_cast<f32>(key.x * 32 + 32) * 32), DB_OID_FLOAT4);
  params.text(std::to_string(static_cast<f32>(key.y * 32) * 32), DB_OID_FLOAT4);
  params.text(std::to_string(static_cast<f32>(key.y * 32 + 32) * 32), DB_OID_FLOAT4);
}

// Value true when the row was written or queued, or when the write was deferred to the next
// frame flush (the entity is then marked dirty). A row whose stored revision is higher is left
// as it is, and that counts as success.
Db_Result<bool> db_upsert_entity(DatabaseState& db, const Entity* entity);
// A generated id (bit 62) keeps its row as a tombstone; any other id loses it.
Db_Result<bool> db_delete_entity(DatabaseState& db, u64 id);

// A frame's creature upserts and deletes gathered into one statement per kind of write (row
// batches) instead of one per creature; used by the frame flush and the destroy step. The
// gathering forms take the same checks and give the same answers as the single-row ones, ok
// meaning the row was gathered; without the pipeline they write at once as those do. Each row
// keeps its own revision fence, and a rolled-back batch requeues every creature in it.
struct Db_Entity_Rows {
  Db_Row_Batch upserts;
  Db_Row_Batch soft_deletes;  // creatures terrain generation made keep a tombstone
  Db_Row_Batch hard_deletes;
  std::string data_text;  // the row being gathered's kind data; one buffer for the whole frame
};
void db_entity_rows_begin(Db_Entity_Rows& rows);
Db_Result<bool> db_upsert_entity(DatabaseState& db, const Entity* entity, Db_Entity_Rows* rows);
Db_Result<bool> db_delete_entity(DatabaseState& db, u64 id, Db_Entity_Rows* rows);
// Sends what was gathered, deletes before upserts. When a send fails, what was not sent goes the
// way of a rolled-back write (upserts marked dirty, deletes onto the delete retry list); false.
bool db_entity_rows_send(DatabaseState& db, Db_Entity_Rows& rows);
// Empties the stored snapshot of the entity (and of its closure partner, when closure_id is not
// 0) only while every fence holds: both rows at their revisions with a snapshot, in the unit at
// the epoch, owned by the node whose lease token is live. Value false (ok) when a fence was lost;
// nothing changes then.
Db_Result<bool> db_clear_entity_execution_state(DatabaseState& db, u64 id, u64 revision, u64 closure_id,
                                                u64 closure_revision, u64 unit_id, u64 authority_epoch,
                                                std::string_view owner_node_id, u64 owner_lease_token);

struct Db_Entity_Restore {
  Entity* entity = nullptr;
  bool ok = false;
  // Not ok, but the row's fault was logged and stays with it: an unknown kind (skipped, its row
  // untouched) or a snapshot that does not restore (the entity kept frozen). The chunk loads
  // without it rather than one row keeping a whole unit from starting.
  bool contained = false;
};
// One row of an entities result set (columns found by name) into the unit: a new entity is
// injected, an existing one must match the row's unit, kind and revision. A row with a snapshot
// leaves the entity FROZEN with the snapshot's run state; a snapshot that does not restore gives
// the frozen entity and not ok.
Db_Entity_Restore db_restore_entity_row(DatabaseState& db, const PGresult* result, s32 row, SimulationUnit* unit);
// Restores every live row of the chunk into the chunk's unit, from `prefetched` (whose ownership
// passes here) or, when that is null and query_if_missing is set, from a query. True only when
// every row restored or its fault was contained.
bool db_read_entities_for_chunk(DatabaseState& db, vec2l chunk, PGresult* prefetched, bool query_if_missing);

// Builds an entity of `kind` from a row (declared defaults, the kind's members from `data`, then
// the arguments), stores it in the unit, registers it and marks it saved and clean. A text that
// does not parse keeps the defaults. A kind outside the creature kinds does nothing.
void db_inject_entity(SimulationUnit* unit, Db_Kind kind, u64 id, u64 owner_id, vec2 p, s32 health,
                      std::string_view data);

// The pipelined writer's rules for creatures: a rolled-back upsert marks the entity dirty again,
// a rolled-back delete is retried.
void db_install_entity_requeue_rules(DatabaseState& db);
