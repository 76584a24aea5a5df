#pragma once
// Item stack rows: every stack is stored as its `item_stacks` row and the `item_slots` row of the
// slot that holds it. The upsert writes both, the delete removes the stack (its slot goes by
// cascade) and the chunk read brings a chunk's live stacks back into its unit's item pool.
// State: main thread only, on the main connection (the pipelined writer refuses other threads).
#include <libpq-fe.h>

#include <string_view>

#include "game/world/coordinates.h"
#include "generated/records.h"
#include "targets/server/database/postgres_backend/database_row_batch.h"
#include "targets/server/database/postgres_backend/database_state.h"

// The chunk read's query; $1..$4 are the chunk's tile bounds (x min, x max, y min, y max, both
// ends inclusive) as binary int8, and the result is binary. A worker that prefetches a chunk
// runs exactly this. A stack in a creature's hands (or a cart's cargo) is read with its carrier,
// wherever its slot's tile lies: the creature's row and the slot's row are written at different
// times, and the chunk read of creatures goes by the creature's stored position (in pixels,
// 32 to a tile, the same half-open bounds). A held stack whose carrier has no live row is read by
// its slot's tile, so the read sees it and can set it aside.
#define QUORLS_ITEM_READ_COLUMNS                                                                                  \
  "s.id, s.owner_id, s.item_type, s.count, s.state, s.simulation_unit_id, s.revision, s.finance_sequence, "          \
  "sl.owner_kind, sl.owner_key, sl.x, sl.y, sl.slot_index, sl.state AS slot_state "
constexpr std::string_view DB_READ_ITEMS_FOR_CHUNK_STATEMENT =
    "SELECT " QUORLS_ITEM_READ_COLUMNS
    "FROM item_stacks s JOIN item_slots sl ON sl.stack_id = s.id "
    "WHERE (s.state & 1) = 0 AND sl.x >= $1 AND sl.x <= $2 AND sl.y >= $3 AND sl.y <= $4 "
    "AND NOT (sl.owner_kind = 3 AND EXISTS (SELECT 1 FROM entities e WHERE e.id = sl.owner_key AND NOT e.deleted)) "
    "UNION ALL SELECT " QUORLS_ITEM_READ_COLUMNS
    "FROM entities e JOIN item_slots sl ON sl.owner_kind = 3 AND sl.owner_key = e.id "
    "JOIN item_stacks s ON s.id = sl.stack_id "
    "WHERE (s.state & 1) = 0 AND NOT e.deleted AND e.x >= ($1 * 32)::float4 AND e.x < (($2 + 1) * 32)::float4 "
    "AND e.y >= ($3 * 32)::float4 AND e.y < (($4 + 1) * 32)::float4";
#undef QUORLS_ITEM_READ_COLUMNS

// Writes the stack's row and its slot's row. Pipeline not active: both run now. Pipeline active
// inside the frame flush: both go into the frame batch (ok means sent). Pipeline active outside
// the flush: the stack is only marked dirty for the next frame flush, and the answer is ok.
// A stack row never goes back in time (a lower revision, or the same revision with a lower
// finance sequence, leaves it as it is and still counts as written); the slot row always takes
// the slot. A DESTROYED stack has no slot to write.
Db_Result<bool> db_upsert_item(DatabaseState& db, const ItemStack* stack);

// Removes the stack's row and, by cascade, its slot's row. Into the frame batch while the
// pipeline is active, synchronously otherwise.
Db_Result<bool> db_delete_item(DatabaseState& db, u64 id);

// Adds every live stored stack whose slot (or, for a held stack, whose carrier) lies in the chunk
// to the item pool of the chunk's unit, saved and clean (a row naming an earlier unit is taken
// over and marked dirty). A held stack follows its carrier into the carrier's unit. A row that contradicts the rest of the world
// (its holder missing, its unit another's, its kind unknown) is set aside: an Error line, counted
// in `items_quarantined`, left in the store as it is, and the chunk still loads. `prefetched` (a result of DB_READ_ITEMS_FOR_CHUNK_STATEMENT, or null)
// is used instead of a query and always freed here; without it the query runs only when
// `query_if_missing`. False only when the query failed (or could not run).
bool db_read_items_for_chunk(DatabaseState& db, chunk_key key, PGresult* prefetched, bool query_if_missing);

// A frame's stack writes gathered into one stack statement and one slot statement (row batches)
// instead of two statements per stack; only while the pipeline is active inside its flush.
// The stack rows always go out before the slot rows that refer to them.
struct Db_Item_Rows {
  Db_Row_Batch stacks;
  Db_Row_Batch slots;
};
void db_item_rows_begin(Db_Item_Rows& rows);
// The same checks and answers as db_upsert_item; ok means the rows were gathered (or, outside
// the flush, the stack was marked dirty).
Db_Result<bool> db_item_rows_add(DatabaseState& db, Db_Item_Rows& rows, const ItemStack* stack);
// Sends what was gathered. A stack whose rows could not be sent is marked dirty again, so the
// next frame flush writes it; false then.
bool db_item_rows_send(DatabaseState& db, Db_Item_Rows& rows);

// The pipelined writer's requeue rule for item stacks (the DatabaseState as context): marks a live stack dirty, so a rolled-back stack or slot
// write is written again. False when no live stack has the id (nothing left to write).
bool db_requeue_item_stack(void* database_state, u64 stack_id);
// Installs that hook as the pipelined writer's rule for rolled-back stack and slot upserts.
void db_install_item_requeue_rules(DatabaseState& db);
