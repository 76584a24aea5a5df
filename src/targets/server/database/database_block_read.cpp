// The chunk reads of block rows (see database_blocks.h). State: main thread only, on the main
// connection.
#include <rapidjson/document.h>

#include <algorithm>
#include <bit>

#include "engine/log/log.h"
#include "game/block/block_footprint.h"
#include "game/block/block_world.h"
#include "game/simulation/changes/persistence_state.h"
#include "targets/server/database/database_block_injectors.h"
#include "targets/server/database/database_blocks.h"
#include "targets/server/database/postgres_backend/database_kind_registry.h"
#include "targets/server/database/postgres_backend/database_params.h"
#include "targets/server/database/postgres_backend/database_statements.h"

namespace {

// Column positions are looked up by name once per result, so the row loop works on plain indexes.
// PQfnumber gives -1 for a column the result lacks: the player query selects no `deleted` and the
// generated query no `owner_id`, so each of those fields is -1 in one of the two reads and is
// checked by the read that needs it.
struct Block_Columns {
  s32 id, block_type, owner_id, x, y, health, state, build_progress, needed_materials, data, deleted;
  explicit Block_Columns(const PGresult* r)
      : id(PQfnumber(r, "id")), block_type(PQfnumber(r, "block_type")), owner_id(PQfnumber(r, "owner_id")),
        x(PQfnumber(r, "x")), y(PQfnumber(r, "y")), health(PQfnumber(r, "health")), state(PQfnumber(r, "state")),
        build_progress(PQfnumber(r, "build_progress")), needed_materials(PQfnumber(r, "needed_materials")),
        data(PQfnumber(r, "data")), deleted(PQfnumber(r, "deleted")) {}
  // The columns both reads share; the owner belongs to player rows, deleted to generated rows.
  bool complete() const {
    return id >= 0 && block_type >= 0 && x >= 0 && y >= 0 && health >= 0 && state >= 0 && build_progress >= 0 &&
           needed_materials >= 0 && data >= 0;
  }
};

s64 cell_s64(const PGresult* r, s32 row, s32 col) { return parse_binary_s64(r, row, col).value; }  // NULL: 0

// A binary float4 cell: four big-endian bytes of an IEEE-754 single.
f32 cell_float4(const PGresult* r, s32 row, s32 col) {
  // NULL or any length but four bytes reads as 0, which also keeps the four byte reads below
  // inside the cell.
  if (PQgetisnull(r, row, col) || PQgetlength(r, row, col) != 4) return 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(PQgetvalue(r, row, col));
  // Shifting the bytes together gives the same number on any host byte order: 3F 80 00 00 becomes
  // 0x3F800000, which is 1.0.
  u32 bits = (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | u32(p[3]);
  return std::bit_cast<f32>(bits);
}

// The length goes along with the pointer because a string_view need not end in a zero byte. Empty
// text counts as a parse error, so the caller tests for it first.
bool is_json(std::string_view text) {
  rapidjson::Document document;
  document.Parse(text.data(), text.size());
  return !document.HasParseError();
}

// A decoded row with the warnings of its JSON columns already given under `label`. A malformed
// data text is dropped, so the kind keeps its defaults.
struct Decoded_Row {
  Db_Block_Row row;
  // The stored id as read, kept so that the caller can name it in its warning when no kind
  // resolves.
  s64 type_id = 0;
};
Decoded_Row decode_row(DatabaseState& db, const PGresult* r, s32 i, const Block_Columns& c, std::string_view label) {
  Decoded_Row out;
  Db_Block_Row& row = out.row;
  row.id = static_cast<u64>(cell_s64(r, i, c.id));
  out.type_id = cell_s64(r, i, c.block_type);
  row.kind = db_type_from_id_lookup(db.block_id_to_block_type, out.type_id);
  // The registry's no-kind answer is folded into null, so callers have a single test for an
  // unknown kind.
  if (row.kind == db_no_kind()) row.kind = nullptr;
  // A result without an owner column gives owner 0 instead of reading a cell at column -1.
  row.owner_id = c.owner_id >= 0 ? static_cast<u64>(cell_s64(r, i, c.owner_id)) : 0;
  row.pos = {cell_s64(r, i, c.x), cell_s64(r, i, c.y)};
  row.health = static_cast<s32>(cell_s64(r, i, c.health));
  // Narrowed through u8 because the write side stores the state as a u8.
  row.state = static_cast<BLOCK_STATE>(static_cast<u8>(cell_s64(r, i, c.state)));
  row.build_progress = cell_float4(r, i, c.build_progress);
  // Id, position and type id are already filled in for the caller's warning. The JSON columns are
  // not looked at, since the row will be skipped anyway.
  if (!row.kind) return out;
  Db_Needed_Materials materials = block_needed_materials_from_json(db_text_value(r, i, c.needed_materials));
  // A failed parse returns eight empty slots, so the copy below is right in both cases and the row
  // still loads.
  if (!materials.ok) {
    log_warning(DB, "%: malformed needed_materials JSON for block % at %; using none.", label, row.id, row.pos);
  }
  std::copy(std::begin(materials.slots), std::end(materials.slots), std::begin(row.needed_materials));
  row.data = db_text_value(r, i, c.data);
  if (!row.data.empty() && !is_json(row.data)) {
    log_warning(DB, "%: malformed data JSON for block % at %; specialization dropped.", label, row.id, row.pos);
    row.data = {};
  }
  return out;
}

// Lets an early exit free the result and report failure in one expression. PQclear accepts null,
// so a caller without a prefetched result can use it too.
bool read_failed(PGresult* result) {
  PQclear(result);
  return false;
}

// The prefetched result, or the statement run now over the chunk's inclusive tile bounds; null
// when there is neither.
PGresult* chunk_rows(DatabaseState& db, vec2l key, PGresult* prefetched, bool query_if_missing,
                     std::string_view statement, std::string_view reason) {
  if (prefetched || !query_if_missing) return prefetched;
  Db_Params<4> params;
  // Chunks are 32 tiles wide and both ends are included: key 2 covers tiles 64 to 95, key -1
  // covers -32 to -1. This has to agree with the `>> 5` the write statements use to find a row's
  // chunk.
  params.int8(key.x * 32);
  params.int8(key.x * 32 + 31);
  params.int8(key.y * 32);
  params.int8(key.y * 32 + 31);
  // A plain statement cannot run while the pipeline holds the connection.
  bool barrier = db.async_active;
  if (barrier && !db_sync_barrier_begin(db, reason)) return nullptr;
  // The final 1 asks for binary results, which the cell readers above depend on.
  PGresult* result = db_pq_exec_params(db, statement, params.count, params.types, params.values,
                                       params.lengths, params.formats, 1);
  // If the barrier does not close properly the rows are given up, even when the query itself
  // succeeded. No caller has seen the result yet, so it is freed here.
  if (barrier && !db_sync_barrier_end(db)) {
    PQclear(result);
    return nullptr;
  }
  return result;
}

// One player-built row into the chunk; false when it did not load cleanly.
bool load_player_row(DatabaseState& db, Chunk* chunk, const PGresult* r, s32 i, const Block_Columns& c) {
  Decoded_Row decoded = decode_row(db, r, i, c, "read.blocks");
  const Db_Block_Row& row = decoded.row;
  if (!row.kind) {
    log_warning(DB, "read.blocks: block % at % has unknown block_type id=% (not in registry); skipping.", row.id,
                row.pos, decoded.type_id);
    return false;
  }
  if (!can_place_block(chunk, row.pos, row.kind)) {
    const Block* occupant = get_block_from_pos_raw(row.pos);
    log_warning(DB, "read.blocks: block % type=% at % overlaps existing block % type=%; skipping.", row.id,
                db_block_type_name(row.kind), row.pos, occupant ? occupant->id : 0,
                occupant ? db_block_type_name(occupant->block_type) : std::string_view());
    return false;
  }
  db_inject_block(chunk, row);
  // The injector's outcome is confirmed by looking the block up again by position and id; a
  // missing or destroyed block counts as not loaded.
  Block* block = get_block_from_chunk_raw(row.pos, row.id);
  if (!block || has_flag(block->state, BLOCK_STATE::DESTROYED)) return false;
  // A malformed JSON column was warned about and replaced by the kind's defaults: the block
  // itself loaded.
  block_persistence_mark_saved(block);
  return true;
}

// Each row raises exactly one of these counters, and a single skipped row makes the whole apply
// return false.
struct Apply_Counts {
  s32 patched = 0;
  s32 tombstoned = 0;
  s32 skipped = 0;
};

void apply_generated_row(DatabaseState& db, Chunk* chunk, const PGresult* r, s32 i, const Block_Columns& c,
                         Apply_Counts& counts) {
  Decoded_Row decoded = decode_row(db, r, i, c, "apply.blocks.generated");
  Db_Block_Row& row = decoded.row;
  if (!row.kind) {
    log_warning(DB, "apply.blocks.generated: block % at % has unknown block_type id=% (not in registry); skipping.",
                row.id, row.pos, decoded.type_id);
    counts.skipped++;
    return;
  }
  // The query casts the flag to text, so it arrives as the word "true" or "false" and not as a
  // binary bool.
  if (db_text_value(r, i, c.deleted) == "true") {
    Block* block = get_block_from_chunk_raw(row.pos, row.id);
    // A tombstone that finds no live block to remove counts as skipped.
    if (!block || has_flag(block->state, BLOCK_STATE::DESTROYED)) {
      counts.skipped++;
      return;
    }
    remove_block_from_world(row.pos, row.id);
    // The pointer from before the removal is not reused; a fresh lookup decides whether the block
    // is really gone or marked destroyed.
    block = get_block_from_chunk_raw(row.pos, row.id);
    if (!block || has_flag(block->state, BLOCK_STATE::DESTROYED)) {
      counts.tombstoned++;
    } else {
      counts.skipped++;
    }
    return;
  }
  row.owner_id = 0;
  if (db_apply_block_to_existing(chunk, row)) {
    counts.patched++;
    log_verbose(DB, "apply.blocks.generated patched id=% type=% pos=% health=% state=%", row.id,
                db_block_type_name(row.kind), row.pos, row.health, static_cast<u32>(row.state));
  } else {
    counts.skipped++;
    log_warning(DB, "apply.blocks.generated: override for % block id=% at % did not match current worldgen; skipping.",
                db_block_type_name(row.kind), row.id, row.pos);
  }
}

}  // namespace

// Owns `prefetched` from the call on: every path after this either frees it or hands it through
// chunk_rows to the PQclear at the end. The chunk is looked up first, so no query runs for a chunk
// that is not there.
bool db_read_blocks_for_chunk(DatabaseState& db, vec2l key, PGresult* prefetched, bool query_if_missing) {
  Chunk* chunk = get_chunk(chunk_key{key});
  if (!chunk) return read_failed(prefetched);
  f64 started = db_log_begin();
  PGresult* result =
      chunk_rows(db, key, prefetched, query_if_missing, DB_READ_BLOCKS_FOR_CHUNK_STATEMENT, "block chunk read");
  // Null means nothing was prefetched and no query ran or its barrier failed, so there is nothing
  // to free.
  if (!result) return false;
  if (!db_result_ok(result, PGRES_TUPLES_OK, "read", "blocks").ok) return read_failed(result);
  Block_Columns columns(result);
  // A result lacking a needed column is refused before any row touches the chunk.
  if (!columns.complete() || columns.owner_id < 0) return read_failed(result);
  s32 rows = PQntuples(result);
  bool all = true;
  // `&=` does not short-circuit: if the second of three rows fails, the third is still loaded and
  // the answer is false.
  for (s32 i = 0; i < rows; ++i) all &= load_player_row(db, chunk, result, i, columns);
  PQclear(result);
  db_log_finish("read", "blocks", started, rows, "");
  return all;
}

bool db_apply_generated_block_overrides_for_chunk(DatabaseState& db, vec2l key, PGresult* prefetched,
                                                  bool query_if_missing) {
  Chunk* chunk = get_chunk(chunk_key{key});
  if (!chunk) return read_failed(prefetched);
  f64 started = db_log_begin();
  PGresult* result = chunk_rows(db, key, prefetched, query_if_missing, DB_APPLY_GENERATED_BLOCKS_FOR_CHUNK_STATEMENT,
                                "generated block chunk apply");
  if (!result) return false;
  if (!db_result_ok(result, PGRES_TUPLES_OK, "apply", "blocks.generated").ok) return read_failed(result);
  Block_Columns columns(result);
  // Without `deleted` a tombstone could not be told from an override, so the whole result is
  // refused.
  if (!columns.complete() || columns.deleted < 0) return read_failed(result);
  s32 rows = PQntuples(result);
  Apply_Counts counts;
  for (s32 i = 0; i < rows; ++i) apply_generated_row(db, chunk, result, i, columns, counts);
  PQclear(result);
  db_log_finish("apply", "blocks.generated", started, rows,
                tprint("chunk=% patched=% tombstoned=% skipped=%", key, counts.patched, counts.tombstoned,
                       counts.skipped));
  // A chunk with no stored rows also answers true.
  return counts.skipped == 0;
}
