// Block row upsert, override, tombstone and delete, and the block requeue rule (see
// database_blocks.h). State: main thread only, on the main connection.
#include "engine/log/log.h"
#include "game/block/block_world.h"
#include "game/simulation/changes/block_kind_data.h"
#include "game/simulation/persistent_ids.h"
#include "targets/server/database/database_blocks.h"
#include "targets/server/database/database_object_fences.h"
#include "targets/server/database/postgres_backend/database_kind_registry.h"
#include "targets/server/database/postgres_backend/database_params.h"
#include "targets/server/database/database_persistence_marks.h"
#include "targets/server/database/postgres_backend/database_statements.h"

namespace {

// Among writes that pass the ownership fence the last wins: a block row has no revision fence.
// A tombstone is an upsert with deleted set, so it replaces an override of the same block in place.
#define QUORLS_BLOCK_CONFLICT                                                                                \
  " ON CONFLICT (id) DO UPDATE SET block_type = EXCLUDED.block_type, owner_id = EXCLUDED.owner_id, x = "    \
  "EXCLUDED.x, y = EXCLUDED.y, health = EXCLUDED.health, state = EXCLUDED.state, build_progress = "          \
  "EXCLUDED.build_progress, needed_materials = EXCLUDED.needed_materials, data = EXCLUDED.data, generated = " \
  "EXCLUDED.generated, deleted = EXCLUDED.deleted, generator_version = EXCLUDED.generator_version"

// A row is written only while the unit holding its chunk is this node's under its live lease;
// the chunks are checked once each, not once per row. The statement answers how many rows were
// not written.
constexpr std::string_view UPSERT_ROWS_STATEMENT =
    "WITH " QUORLS_FENCE_CTES("$14", "$15") "fenced_rows AS MATERIALIZED (SELECT r.*, r.x >> 5 AS cx, r.y >> 5 AS cy "
    "FROM unnest($1::int8[], $2::int8[], $3::int8[], $4::int8[], $5::int8[], $6::int8[], $7::int8[], $8::float4[], "
    "$9::text[], $10::text[], $11::bool[], $12::bool[], $13::int8[]) AS r(id, block_type, owner_id, x, y, health, "
    "state, build_progress, needed_materials, data, generated, deleted, generator_version)), owned_chunks AS "
    "MATERIALIZED (SELECT c.cx, c.cy FROM (SELECT DISTINCT cx, cy FROM fenced_rows) c WHERE "
    QUORLS_FENCE_CHUNK_OWNED("c.cx", "c.cy") "), written AS (INSERT INTO blocks(id, block_type, owner_id, x, y, "
    "health, state, build_progress, needed_materials, data, generated, deleted, generator_version) SELECT r.id, "
    "r.block_type, r.owner_id, r.x, r.y, r.health, r.state, r.build_progress, r.needed_materials::jsonb, "
    "r.data::jsonb, r.generated, r.deleted, r.generator_version FROM fenced_rows r JOIN owned_chunks c ON c.cx = r.cx "
    "AND c.cy = r.cy" QUORLS_BLOCK_CONFLICT ") SELECT (SELECT count(*) FROM fenced_rows) - (SELECT count(*) FROM "
    "fenced_rows r JOIN owned_chunks c ON c.cx = r.cx AND c.cy = r.cy) AS fenced_refused";
constexpr Oid UPSERT_ROW_TYPES[13] = {DB_OID_INT8,   DB_OID_INT8, DB_OID_INT8, DB_OID_INT8, DB_OID_INT8,
                                      DB_OID_INT8,   DB_OID_INT8, DB_OID_FLOAT4, DB_OID_TEXT, DB_OID_TEXT,
                                      DB_OID_BOOL,   DB_OID_BOOL, DB_OID_INT8};
// A stored row goes only while the unit holding its chunk is this node's under its live lease.
constexpr std::string_view DELETE_ROWS_STATEMENT =
    "WITH " QUORLS_FENCE_CTES("$2", "$3") "targets AS MATERIALIZED (SELECT b.id, "
    QUORLS_FENCE_CHUNK_OWNED("(b.x >> 5)", "(b.y >> 5)") " AS fenced_in FROM blocks b WHERE b.id = ANY($1::int8[])), "
    "gone AS (DELETE FROM blocks b USING targets t WHERE b.id = t.id AND t.fenced_in) SELECT count(*) FILTER (WHERE "
    "NOT fenced_in) AS fenced_refused FROM targets";

Db_Result<bool> failed(std::string error) {
  Db_Result<bool> out;
  out.error = std::move(error);
  return out;
}

Db_Result<bool> done(bool nothing_sent) {
  Db_Result<bool> out;
  out.ok = true;
  out.value = nothing_sent;
  return out;
}

const char* bool_text(bool value) { return value ? "true" : "false"; }

// Whether everything gathered must go out before a row of `id`: another row of it is gathered.
// Upserts go out before deletes, so only gathered deletes can put a row out of order; an upsert
// without them is left to its own batch, which sends itself on a second row.
bool holds_block(const Db_Block_Rows& rows, u64 id) {
  if (rows.deletes.object_ids.empty()) return false;
  return rows.upserts.rows_by_object.contains(id) || rows.deletes.rows_by_object.contains(id);
}

// A write outside a gathered flush is a batch of one row, built and sent the same way.
void begin_upserts(Db_Row_Batch& batch) {
  db_row_batch_begin(batch, "upsert", "blocks", UPSERT_ROWS_STATEMENT, 13, UPSERT_ROW_TYPES);
  db_fence_object_rows(batch);
}

void begin_deletes(Db_Row_Batch& batch) {
  const Oid id_type[1] = {DB_OID_INT8};
  db_row_batch_begin(batch, "delete", "blocks", DELETE_ROWS_STATEMENT, 1, id_type);
  db_fence_object_rows(batch);
}

// The block's row; the texts are not copied, so they must outlive the add.
void block_row_values(Db_Row_Values<13>& row, const Block* block, s64 type_id, std::string_view materials,
                      std::string_view data, bool generated, bool deleted) {
  row.u64_as_int8(block->id);
  row.int8(type_id);
  if (generated) {
    row.null();
  } else {
    row.u64_as_int8(block->owner_id);
  }
  row.int8(block->pos.x);
  row.int8(block->pos.y);
  row.int8(block->health);
  row.int8(static_cast<u8>(block->state));
  row.float4(block->build_progress);
  row.bytes(materials);
  row.bytes(data);
  row.boolean(generated);
  row.boolean(deleted);
  if (generated) {
    row.int8(GENERATED_BLOCK_VERSION);
  } else {
    row.null();
  }
}

}  // namespace

Db_Result<bool> db_upsert_block_row(DatabaseState& db, Block* block, bool generated, bool deleted) {
  return db_upsert_block_row(db, block, generated, deleted, nullptr);
}

Db_Result<bool> db_upsert_block_row(DatabaseState& db, Block* block, bool generated, bool deleted,
                                    Db_Block_Rows* rows) {
  if (!block) return failed("upsert.blocks: no block");
  if (db.async_active && !db.async_flushing) {
    block_mark_persist_dirty(db, block);
    if (deleted) block->state = block->state | BLOCK_STATE::DESTROYED;
    return done(true);
  }
  s64 type_id = db_block_type_id(db, block->block_type);
  if (type_id == 0) {
    std::string error = tprint("upsert.blocks: unknown block_type % (not seeded)", db_block_type_name(block->block_type));
    log_error(DB, "%", error);
    return failed(std::move(error));
  }
  const bool gathered = rows && db.async_active;
  std::string materials = block_needed_materials_to_json(block);
  // The batch copies the text on add, so a gathered frame writes every block's into one buffer.
  std::string own_data;
  std::string& data = gathered ? rows->data_text : own_data;
  data.clear();
  block_specialization_append_json(data, block);
  Db_Row_Values<13> row;
  block_row_values(row, block, type_id, materials, data, generated, deleted);
  Db_Check check;
  const f64 started = gathered ? 0 : db_log_begin();
  if (gathered) {
    db_fence_object_rows(rows->upserts);
    check.ok = (!holds_block(*rows, block->id) || db_block_rows_send(db, *rows)) &&
               db_row_batch_add(db, rows->upserts, block->id, row.values, row.lengths);
    if (!check.ok) check.error = "upsert.blocks.async_send failed";
  } else {
    Db_Row_Batch alone;
    begin_upserts(alone);
    db_row_batch_append(alone, block->id, row.values, row.lengths);
    check = db_row_batch_write(db, alone);
  }
  if (!check.ok) {
    log_error_throttled(db.error_lines, DB,
                        "upsert.blocks context id=% type=% owner=% pos=% generated=% deleted=% needed_materials_len=% "
                        "needed_materials_hex=% data_len=% data_hex=%",
                        block->id, db_block_type_name(block->block_type), block->owner_id, block->pos,
                        bool_text(generated), bool_text(deleted), materials.size(), db_hex_preview(materials, 64),
                        data.size(), db_hex_preview(data, 64));
    return failed(check.error);
  }
  // A gathered row is timed with its batch, not here.
  if (!gathered) {
    db_log_finish("upsert", "blocks", started, 1,
                  tprint("id=% type=% pos=% generated=% deleted=%", block->id, db_block_type_name(block->block_type),
                         block->pos, bool_text(generated), bool_text(deleted)));
  }
  return done(false);
}

Db_Result<bool> db_upsert_block(DatabaseState& db, Block* block) { return db_upsert_block_row(db, block, false, false); }

Db_Result<bool> db_upsert_generated_block_override(DatabaseState& db, Block* block) {
  return db_upsert_generated_block_override(db, block, nullptr);
}

Db_Result<bool> db_upsert_generated_block_override(DatabaseState& db, Block* block, Db_Block_Rows* rows) {
  if (!block) return failed("upsert.blocks: no block");
  if (!is_generated_block_id(block->id)) {
    log_verbose(DB, "upsert.blocks.generated skipped non-deterministic id=% type=% pos=%", block->id,
                db_block_type_name(block->block_type), block->pos);
    return done(true);
  }
  Db_Result<bool> written = db_upsert_block_row(db, block, true, false, rows);
  // Every growing plant is rewritten each frame: the line is formatted only when it is kept.
  if (written.ok && log_level_keeps(Log_Flags::VERBOSE_ONLY, DB)) {
    log_verbose(DB, "upsert.blocks.generated override id=% type=% pos=% health=% state=%", block->id,
                db_block_type_name(block->block_type), block->pos, block->health, static_cast<u32>(block->state));
  }
  return written;
}

Db_Result<bool> db_tombstone_generated_block(DatabaseState& db, Block* block) {
  return db_tombstone_generated_block(db, block, nullptr);
}

Db_Result<bool> db_tombstone_generated_block(DatabaseState& db, Block* block, Db_Block_Rows* rows) {
  if (!block) return failed("upsert.blocks: no block");
  if (!is_generated_block_id(block->id)) {
    log_verbose(DB, "upsert.blocks.generated tombstone skipped non-deterministic id=% type=% pos=%", block->id,
                db_block_type_name(block->block_type), block->pos);
    return done(true);
  }
  Db_Result<bool> written = db_upsert_block_row(db, block, true, true, rows);
  if (written.ok) {
    log_verbose(DB, "upsert.blocks.generated tombstone id=% type=% pos=%", block->id,
                db_block_type_name(block->block_type), block->pos);
  }
  return written;
}

Db_Result<bool> db_delete_block(DatabaseState& db, u64 id) { return db_delete_block(db, id, nullptr); }

Db_Result<bool> db_delete_block(DatabaseState& db, u64 id, Db_Block_Rows* rows) {
  Db_Row_Values<1> row;
  row.u64_as_int8(id);
  if (rows && db.async_active) {
    if (holds_block(*rows, id) && !db_block_rows_send(db, *rows)) return failed("delete.blocks.async_send failed");
    db_fence_object_rows(rows->deletes);
    if (!db_row_batch_add(db, rows->deletes, id, row.values, row.lengths)) return failed("delete.blocks.async_send failed");
    return done(false);
  }
  Db_Row_Batch alone;
  begin_deletes(alone);
  db_row_batch_append(alone, id, row.values, row.lengths);
  const bool synchronous = !db.async_active;
  f64 started = db_log_begin();
  Db_Check check = db_row_batch_write(db, alone);
  if (!check.ok) return failed(check.error);
  if (synchronous) db_log_finish("delete", "blocks", started, -1, tprint("id=%", id));
  return done(false);
}

bool db_requeue_block(void* database_state, u64 block_id) {
  Block* block = get_block_raw(block_id);
  if (!database_state || !block) return false;
  block_mark_persist_dirty(*static_cast<DatabaseState*>(database_state), block);
  return true;
}

void db_block_rows_begin(Db_Block_Rows& rows) {
  begin_upserts(rows.upserts);
  begin_deletes(rows.deletes);
}

bool db_block_rows_send(DatabaseState& db, Db_Block_Rows& rows) {
  if (db_row_batch_send(db, rows.upserts) && db_row_batch_send(db, rows.deletes)) return true;
  log_error_throttled(db.error_lines, DB, "blocks row batch not sent upserts=% deletes=%; written again next frame",
                      db_row_batch_rows(rows.upserts), db_row_batch_rows(rows.deletes));
  for (u64 id : rows.upserts.object_ids) db_requeue_block(&db, id);
  db_block_rows_begin(rows);
  return false;
}

void db_install_block_requeue_rules(DatabaseState& db) { db_add_requeue_rule(db, "upsert", "blocks", db_requeue_block, &db); }
