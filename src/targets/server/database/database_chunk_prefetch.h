#pragma once
// The reads a chunk-generation worker makes for the chunk it just generated, over its own
// connection: the overrides of generated blocks, the stored rows of the creatures generation is
// about to create, the player-built blocks, the creatures and the item stacks of the chunk. The
// statements are the chunk readers' own, so a prefetched result stands in for their query.
// Only rows are fetched here; the main thread maps kinds when it applies them.
// State: any thread, each call on a DatabaseState that thread alone uses.
#include <libpq-fe.h>

#include <string_view>

#include "engine/math.h"
#include "targets/server/database/postgres_backend/database_state.h"

struct EntityStorage;

// The result sets of one chunk's prefetch, owned by its work item. A reader that takes a result
// set frees it; its member must then be cleared.
struct Chunk_Hydration_Results {
  PGresult* generated_block_overrides = nullptr;
  PGresult* generated_entities = nullptr;
  bool required_prefetch_failed = false;
  PGresult* blocks = nullptr;
  PGresult* entities = nullptr;
  PGresult* items = nullptr;
};

// Frees every result set still held and zeroes the record, the flag included.
void release_chunk_hydration_results(Chunk_Hydration_Results& results);

// A statement over the chunk's tile bounds ($1..$4: x from, x to, y from, y to, both ends
// inclusive, binary int8), binary results. The result comes back whether or not it is usable.
PGresult* db_prefetch_tile_chunk_query(DatabaseState& db, vec2l chunk, std::string_view table,
                                       std::string_view stmt_text);
PGresult* db_prefetch_generated_block_overrides_for_chunk(DatabaseState& db, vec2l chunk);
PGresult* db_prefetch_blocks_for_chunk(DatabaseState& db, vec2l chunk);
PGresult* db_prefetch_items_for_chunk(DatabaseState& db, vec2l chunk);
// The chunk's live creature rows over its half-open pixel bounds; returned whether usable or not.
PGresult* db_prefetch_entities_for_chunk(DatabaseState& db, vec2l chunk);
// The stored rows, deleted or not, of the live candidates with a generated id (bit 62), kinds in
// cow, quorl, pig, cart order. Null when there is no such candidate or the query failed.
PGresult* db_prefetch_generated_entities_for_storage(DatabaseState& db, EntityStorage* storage);

// Present and PGRES_TUPLES_OK.
bool db_prefetch_result_succeeded(const PGresult* result);
// Some row's binary int8 "id" equals `id` (deleted rows count). False for no result, id 0 or a
// result without an "id" column.
bool db_entity_result_contains_id(const PGresult* result, u64 id);
