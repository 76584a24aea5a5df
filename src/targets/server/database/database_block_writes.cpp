// Block row upsert, override, tombstone and delete, and the block requeue rule (see
// database_blocks.h). State: main thread only, on the main connection.
#include "engine/log/log.h"
#include "game/block/block_world.h"
#include "game/simulation/changes/block_kind_data.h"
#include "game/simulation/persistent_ids.h"
#include "targets/server/database/database_blocks.h"
#include "targets/server/database/postgres_backend/database_kind_registry.h"
#include "targets/server/database/postgres_backend/database_params.h"
#include "targets/server/database/database_persistence_marks.h"
#include "targets/server/database/postgres_backend/database_statements.h"

namespace {

constexpr std::string_view UPSERT_STATEMENT =
    "INSERT INTO blocks(id, block_type, owner_id, x, y, health, state, build_progress, needed_materials, data, "
    "generated, deleted, generator_version) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13) ON "
    "CONFLICT (id) DO UPDATE SET block_type = EXCLUDED.block_type, owner_id = EXCLUDED.owner_id, x = EXCLUDED.x, y "
    "= EXCLUDED.y, health = EXCLUDED.health, state = EXCLUDED.state, build_progress = EXCLUDED.build_progress, "
    "needed_materials = EXCLUDED.needed_materials, data = EXCLUDED.data, generated = EXCLUDED.generated, deleted = "
    "EXCLUDED.deleted, generator_version = EXCLUDED.generator_version";

constexpr std::string_view DELETE_STATEMENT = "DELETE FROM blocks WHERE id = $1";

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

}  // namespace

Db_Result<bool> db_upsert_block_row(DatabaseState& db, Block* block, bool generated, bool deleted) {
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
  std::string materials = block_needed_materials_to_json(block);
  std::string data = block_specialization_to_json(block);
  Db_Params<13> params;
  params.u64_as_int8(block->id);
  params.int8(type_id);
  if (generated) {
    params.int8_or_null(0);
  } else {
    params.u64_as_int8(block->owner_id);
  }
  params.int8(block->pos.x);
  params.int8(block->pos.y);
  params.int8(block->health);
  params.int8(static_cast<u8>(block->state));
  params.float4(block->build_progress);
  params.text(materials, 0);
  params.text(data, 0);
  params.text(bool_text(generated), 0);
  params.text(bool_text(deleted), 0);
  if (generated) {
    params.int8(GENERATED_BLOCK_VERSION);
  } else {
    params.int8_or_null(0);
  }
  f64 started = db_log_begin();
  Db_Check check = db_send_or_exec_params(db, UPSERT_STATEMENT, params.count, params.types, params.values,
                                          params.lengths, params.formats, "upsert", "blocks", block->id);
  if (!check.ok) {
    log_error_throttled(db.error_lines, DB,
                        "upsert.blocks context id=% type=% owner=% pos=% generated=% deleted=% needed_materials_len=% "
                        "needed_materials_hex=% data_len=% data_hex=%",
                        block->id, db_block_type_name(block->block_type), block->owner_id, block->pos,
                        bool_text(generated), bool_text(deleted), materials.size(), db_hex_preview(materials, 64),
                        data.size(), db_hex_preview(data, 64));
    return failed(check.error);
  }
  db_log_finish("upsert", "blocks", started, 1,
                tprint("id=% type=% pos=% generated=% deleted=%", block->id, db_block_type_name(block->block_type),
                       block->pos, bool_text(generated), bool_text(deleted)));
  return done(false);
}

Db_Result<bool> db_upsert_block(DatabaseState& db, Block* block) { return db_upsert_block_row(db, block, false, false); }

Db_Result<bool> db_upsert_generated_block_override(DatabaseState& db, Block* block) {
  if (!block) return failed("upsert.blocks: no block");
  if (!is_generated_block_id(block->id)) {
    log_verbose(DB, "upsert.blocks.generated skipped non-deterministic id=% type=% pos=%", block->id,
                db_block_type_name(block->block_type), block->pos);
    return done(true);
  }
  Db_Result<bool> written = db_upsert_block_row(db, block, true, false);
  if (written.ok) {
    log_verbose(DB, "upsert.blocks.generated override id=% type=% pos=% health=% state=%", block->id,
                db_block_type_name(block->block_type), block->pos, block->health, static_cast<u32>(block->state));
  }
  return written;
}

Db_Result<bool> db_tombstone_generated_block(DatabaseState& db, Block* block) {
  if (!block) return failed("upsert.blocks: no block");
  if (!is_generated_block_id(block->id)) {
    log_verbose(DB, "upsert.blocks.generated tombstone skipped non-deterministic id=% type=% pos=%", block->id,
                db_block_type_name(block->block_type), block->pos);
    return done(true);
  }
  Db_Result<bool> written = db_upsert_block_row(db, block, true, true);
  if (written.ok) {
    log_verbose(DB, "upsert.blocks.generated tombstone id=% type=% pos=%", block->id,
                db_block_type_name(block->block_type), block->pos);
  }
  return written;
}

Db_Result<bool> db_delete_block(DatabaseState& db, u64 id) {
  Db_Params<1> params;
  params.u64_as_int8(id);
  if (db.async_active) {
    bool queued = db_async_send_params(db, "delete", "blocks", id, DELETE_STATEMENT, params.count, params.types,
                                       params.values, params.lengths, params.formats, 0, PGRES_COMMAND_OK);
    return queued ? done(false) : failed("delete.blocks.async_send failed");
  }
  f64 started = db_log_begin();
  PGresult* result = db_pq_exec_params(db, DELETE_STATEMENT, params.count, params.types, params.values,
                                       params.lengths, params.formats, 0);
  Db_Check check = db_result_ok(result, PGRES_COMMAND_OK, "delete", "blocks");
  PQclear(result);
  if (!check.ok) return failed(check.error);
  db_log_finish("delete", "blocks", started, -1, tprint("id=%", id));
  return done(false);
}

bool db_requeue_block(void* database_state, u64 block_id) {
  Block* block = get_block_raw(block_id);
  if (!database_state || !block) return false;
  block_mark_persist_dirty(*static_cast<DatabaseState*>(database_state), block);
  return true;
}

void db_install_block_requeue_rules(DatabaseState& db) { db_add_requeue_rule(db, "upsert", "blocks", db_requeue_block, &db); }
