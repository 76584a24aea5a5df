// A generation worker's reads of its chunk's stored rows; see database_chunk_prefetch.h.
#include "targets/server/database/database_chunk_prefetch.h"

#include <string>
#include <vector>

#include "engine/format.h"
#include "game/entity/creatures.h"
#include "game/entity/entity_storage.h"
#include "game/simulation/persistent_ids.h"
#include "targets/server/database/database_blocks.h"
#include "targets/server/database/database_entity_store.h"
#include "targets/server/database/database_items.h"
#include "targets/server/database/postgres_backend/database_params.h"
#include "targets/server/database/postgres_backend/database_statements.h"

namespace {

// The list is left open here: db_prefetch_generated_entities_for_storage appends one placeholder
// per id and the closing parenthesis. There is no condition on deleted, so the row of a deleted
// creature comes back too, with the flag as text.
constexpr std::string_view GENERATED_ENTITIES_STATEMENT_HEAD =
    "SELECT id, entity_type, owner_id, x, y, health, data::text AS data, deleted::text AS deleted FROM entities "
    "WHERE id IN (";

// Checks the result under the prefetch's labels and, when usable, finishes its timing.
void check_and_time(const PGresult* result, std::string_view table, f64 started, std::string_view detail) {
  // An unusable result gets no finish line and is not freed here; it stays with the caller.
  if (!db_result_ok(result, PGRES_TUPLES_OK, "prefetch", table).ok) return;
  db_log_finish("prefetch", table, started, PQntuples(result), detail);
}

}  // namespace

void release_chunk_hydration_results(Chunk_Hydration_Results& results) {
  for (PGresult* r : {results.generated_block_overrides, results.generated_entities, results.blocks,
                      results.entities, results.items}) {
    if (r) PQclear(r);
  }
  // Resetting the pointers means a second call finds nothing to free.
  results = {};
}

PGresult* db_prefetch_tile_chunk_query(DatabaseState& db, vec2l chunk, std::string_view table,
                                       std::string_view stmt_text) {
  Db_Params<4> params;
  // A chunk is 32 tiles wide and both ends belong to it: chunk 3 reads tiles 96 to 127, chunk -2
  // reads -64 to -33, so neighbouring chunks never share a tile.
  params.int8(chunk.x * 32);
  params.int8(chunk.x * 32 + 31);
  params.int8(chunk.y * 32);
  params.int8(chunk.y * 32 + 31);
  f64 started = db_log_begin();
  PGresult* result = db_pq_exec_params(db, stmt_text, params.count, params.types, params.values,
                                       params.lengths, params.formats, 1);
  check_and_time(result, table, started, tprint("chunk=%", chunk));
  // A failed result is returned as well, so the caller must test it with
  // db_prefetch_result_succeeded before reading rows, and must clear it in either case.
  return result;
}

PGresult* db_prefetch_generated_block_overrides_for_chunk(DatabaseState& db, vec2l chunk) {
  return db_prefetch_tile_chunk_query(db, chunk, "blocks.generated", DB_APPLY_GENERATED_BLOCKS_FOR_CHUNK_STATEMENT);
}

PGresult* db_prefetch_blocks_for_chunk(DatabaseState& db, vec2l chunk) {
  return db_prefetch_tile_chunk_query(db, chunk, "blocks", DB_READ_BLOCKS_FOR_CHUNK_STATEMENT);
}

PGresult* db_prefetch_items_for_chunk(DatabaseState& db, vec2l chunk) {
  return db_prefetch_tile_chunk_query(db, chunk, "items", DB_READ_ITEMS_FOR_CHUNK_STATEMENT);
}

PGresult* db_prefetch_entities_for_chunk(DatabaseState& db, vec2l chunk) {
  Db_Params<4> params;
  // Creatures are placed in pixels, not tiles, so this read fills its own bounds instead of going
  // through db_prefetch_tile_chunk_query.
  db_entity_chunk_bounds(params, chunk);
  f64 started = db_log_begin();
  PGresult* result = db_pq_exec_params(db, DB_READ_ENTITIES_FOR_CHUNK_STATEMENT, params.count,
                                       params.types, params.values, params.lengths, params.formats, 1);
  check_and_time(result, "entities", started, tprint("chunk=%", chunk));
  return result;
}

PGresult* db_prefetch_generated_entities_for_storage(DatabaseState& db, EntityStorage* storage) {
  if (!storage || storage->count == 0) return nullptr;
  std::vector<std::string> ids;
  for_each_entity_in_storage(*storage, [&](Entity& entity) {
    u64 id = static_cast<u64>(entity.id);
    if (entity_is_live(entity) && id != 0 && (id & PERSISTENT_ID_GENERATED_BIT) != 0) ids.push_back(std::to_string(id));
  });
  // Without this return an empty list would produce "IN ()", which PostgreSQL rejects as a syntax
  // error.
  if (ids.empty()) return nullptr;
  std::string statement(GENERATED_ENTITIES_STATEMENT_HEAD);
  std::vector<Oid> types(ids.size(), DB_OID_INT8);
  std::vector<const char*> values(ids.size());
  // The ids travel as decimal text: format 0 marks a text parameter, for which libpq ignores the
  // length. The value pointers lead into the strings of ids, so that vector must stay unchanged
  // until the query has run.
  std::vector<s32> lengths(ids.size(), 0);
  std::vector<s32> formats(ids.size(), 0);
  for (size_t i = 0; i < ids.size(); i++) {
    // Three ids give "$1, $2, $3" and then the closing parenthesis.
    statement += i == 0 ? "$1" : tprint(", $%", i + 1);
    values[i] = ids[i].c_str();
  }
  statement += ")";
  f64 started = db_log_begin();
  PGresult* result = db_pq_exec_params(db, statement, static_cast<s32>(ids.size()), types.data(),
                                       values.data(), lengths.data(), formats.data(), 1);
  // Unlike the chunk reads above, a failed result is freed here and becomes null, so the pointer
  // alone does not tell a failure from having no candidates.
  if (!db_result_ok(result, PGRES_TUPLES_OK, "prefetch", "entities.generated").ok) {
    if (result) PQclear(result);
    return nullptr;
  }
  db_log_finish("prefetch", "entities.generated", started, PQntuples(result), tprint("count=%", ids.size()));
  return result;
}

bool db_prefetch_result_succeeded(const PGresult* result) {
  return result && PQresultStatus(result) == PGRES_TUPLES_OK;
}

bool db_entity_result_contains_id(const PGresult* result, u64 id) {
  if (!result || id == 0) return false;
  s32 column = PQfnumber(result, "id");
  if (column < 0) return false;
  for (s32 row = 0, rows = PQntuples(result); row < rows; row++) {
    Db_Parsed_S64 cell = parse_binary_s64(result, row, column);
    // The column is signed and the id unsigned, so the cast compares the same 64 bits. A cell that
    // does not parse is passed over, not taken as a match.
    if (cell.ok && static_cast<u64>(cell.value) == id) return true;
  }
  return false;
}
