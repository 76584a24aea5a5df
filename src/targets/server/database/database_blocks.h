#pragma once
// The block rows (`blocks`). Player-built blocks keep their whole state in a row of their own;
// blocks terrain generation makes (owner 0, id bit 62) keep only how they differ from what
// generation recreates: an override row while changed, a tombstone once destroyed. The writes,
// the needed-materials JSON, the two chunk reads that bring the rows back after terrain
// generation, and the row injectors that turn a row into a live block.
// Writes join the pipelined writer's frame batch while it runs; an upsert asked for between
// frame flushes only marks the block dirty, and the next flush writes it. Reads are synchronous
// (the caller holds the connection out of pipeline mode).
// State: main thread only, on the main connection.
#include <libpq-fe.h>

#include <string>
#include <string_view>

#include "game/world/coordinates.h"
#include "generated/records.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"
#include "targets/server/database/postgres_backend/database_row_batch.h"
#include "targets/server/database/postgres_backend/database_state.h"

// The chunk reads' queries; $1..$4 are the chunk's tile bounds (x min, x max, y min, y max, both
// ends inclusive) as binary int8, and the result is binary. A worker that prefetches a chunk
// runs exactly these.
constexpr std::string_view DB_READ_BLOCKS_FOR_CHUNK_STATEMENT =
    "SELECT id, block_type, owner_id, x, y, health, state, build_progress, needed_materials::text AS "
    "needed_materials, data::text AS data FROM blocks WHERE generated = false AND deleted = false AND x >= $1 AND "
    "x <= $2 AND y >= $3 AND y <= $4";
constexpr std::string_view DB_APPLY_GENERATED_BLOCKS_FOR_CHUNK_STATEMENT =
    "SELECT id, block_type, x, y, health, state, build_progress, needed_materials::text AS needed_materials, "
    "data::text AS data, deleted::text AS deleted FROM blocks WHERE generated = true AND x >= $1 AND x <= $2 AND "
    "y >= $3 AND y <= $4";

// Writes the block's whole row (last write wins). Pipeline active outside the frame flush: no
// statement; the block is marked dirty (and, when `deleted`, gains DESTROYED, which leaves it to
// the pending destroys), value true. Otherwise into the frame batch while the pipeline runs, at
// once when it does not; value false. Generated rows carry no owner and generator version 1.
// Not ok, with the error, for a kind the registry does not hold or a statement that fails.
Db_Result<bool> db_upsert_block_row(DatabaseState& db, Block* block, bool generated, bool deleted);
// A player-built block's row.
Db_Result<bool> db_upsert_block(DatabaseState& db, Block* block);
// The override row of a changed generated block; a block without bit 62 is skipped (ok, value
// true), since generation could not recreate it.
Db_Result<bool> db_upsert_generated_block_override(DatabaseState& db, Block* block);
// The tombstone of a destroyed generated block; it replaces an override of the same block.
// Skipped like the override for a block without bit 62.
Db_Result<bool> db_tombstone_generated_block(DatabaseState& db, Block* block);
// Removes a player-built block's row: into the frame batch while the pipeline runs (ok means
// queued), at once otherwise.
Db_Result<bool> db_delete_block(DatabaseState& db, u64 id);

// A frame's block upserts (player rows, overrides, tombstones) gathered into one statement, and
// its deletes into another (row batches), instead of one statement per block; used by the frame
// flush and the destroy step. The gathering forms take the same checks, log the same lines and
// give the same answers as the single-row ones, ok meaning the row was gathered; without the
// pipeline, or outside a flush, they behave exactly as those. A rolled-back batch requeues every
// block in it by the block rule; a rolled-back delete is sent again as it was.
struct Db_Block_Rows {
  Db_Row_Batch upserts;
  Db_Row_Batch deletes;
  std::string data_text;  // the row being gathered's kind data; one buffer for the whole frame
};
void db_block_rows_begin(Db_Block_Rows& rows);
Db_Result<bool> db_upsert_block_row(DatabaseState& db, Block* block, bool generated, bool deleted,
                                    Db_Block_Rows* rows);
Db_Result<bool> db_upsert_generated_block_override(DatabaseState& db, Block* block, Db_Block_Rows* rows);
Db_Result<bool> db_tombstone_generated_block(DatabaseState& db, Block* block, Db_Block_Rows* rows);
Db_Result<bool> db_delete_block(DatabaseState& db, u64 id, Db_Block_Rows* rows);
// Sends what was gathered, upserts before deletes. When a send fails, the upserts not sent are
// marked dirty again (the next flush writes them) and false is returned; a delete that was not
// sent is the caller's to send again.
bool db_block_rows_send(DatabaseState& db, Db_Block_Rows& rows);

// The block's needed materials as a JSON array of {"material": item kind name, "amount": n},
// one row per slot with an amount and a named item kind, in slot order; "[]" for none.
std::string block_needed_materials_to_json(const Block* block);
struct Db_Needed_Materials {
  NeededMaterial slots[8] = {};
  bool ok = false;
};
// The first eight rows of a stored array into the eight slots (an unknown material name keeps
// its amount with no kind). Empty text: eight empty slots, ok. Text that does not parse: eight
// empty slots, not ok.
Db_Needed_Materials block_needed_materials_from_json(std::string_view text);

// The chunk's player-built rows into the chunk, after terrain generation filled it: each row
// whose kind fits at its tile becomes a block, saved and clean. Rows of unknown kinds, rows that
// overlap a block already there and rows with malformed JSON are reported (the JSON ones still
// load, without what did not parse). `prefetched` (a result of DB_READ_BLOCKS_FOR_CHUNK_STATEMENT,
// or null) is used instead of a query and always freed here; without it the query runs only when
// `query_if_missing`. True only when every row loaded cleanly.
bool db_read_blocks_for_chunk(DatabaseState& db, vec2l chunk, PGresult* prefetched, bool query_if_missing);
// The chunk's override and tombstone rows over the blocks generation just made: an override is
// laid over the block of its kind and id at its tile, a tombstone removes that block. Must run
// before the player-built rows. Same prefetch rule, with
// DB_APPLY_GENERATED_BLOCKS_FOR_CHUNK_STATEMENT. True only when no row was skipped.
bool db_apply_generated_block_overrides_for_chunk(DatabaseState& db, vec2l chunk, PGresult* prefetched,
                                                  bool query_if_missing);

// The pipelined writer's requeue rule for blocks (the DatabaseState as context): marks a live
// block dirty, so a rolled-back upsert is written again. False when no live block has the id.
bool db_requeue_block(void* database_state, u64 block_id);
void db_install_block_requeue_rules(DatabaseState& db);
