#pragma once
// Rows of one statement gathered during a frame and sent through the pipelined writer as a
// single statement whose parameters are one binary array per column, for example
//   INSERT INTO t (id, v) SELECT * FROM unnest($1::int8[], $2::int8[]) ON CONFLICT (id) DO ...
// The server then parses, plans and runs the set once instead of once per row, which is what
// lets a frame of tens of thousands of object writes keep up. The sent entry stands for every
// row's object: a rolled-back batch requeues each of them through the table's requeue rule.
// State: owned by the thread that owns the DatabaseState it is sent on.
#include <string>
#include <string_view>
#include <vector>

#include "engine/hash_table.h"
#include "targets/server/database/postgres_backend/database_state.h"

// Rows past this many go out as a statement of their own, which bounds one message's size.
constexpr s64 DB_ROW_BATCH_MAX_ROWS = 16384;

struct Db_Row_Batch {
  const char* operation = "";
  const char* table = "";
  std::string statement;
  std::vector<Oid> element_types;   // per column
  std::vector<std::string> columns;  // per column: the array's elements, each a length and bytes
  std::vector<bool> column_has_null;
  std::vector<u64> object_ids;       // per row, in order
  Hash_Table<u64, s64> rows_by_object;
};

// Element types: int2, int4, int8, float4, float8, bool, text, bytea. False for any other.
bool db_row_batch_begin(Db_Row_Batch& batch, const char* operation, const char* table, std::string_view statement,
                        s32 column_count, const Oid* element_types);
// Appends one row of binary values (null for SQL NULL). A second row for an object already in the
// batch first sends the batch, so the newer row is written after the older one (an upsert may
// not touch one key twice in one statement). False when a send fails; the row is then not added.
bool db_row_batch_add(DatabaseState& db, Db_Row_Batch& batch, u64 object_id, const char* const* values,
                      const s32* lengths);
s64 db_row_batch_rows(const Db_Row_Batch& batch);
// Sends the gathered rows as one tracked statement and empties the batch; true with no rows.
// A failed send keeps the rows, so the caller can see which objects were not written.
bool db_row_batch_send(DatabaseState& db, Db_Row_Batch& batch, ExecStatusType expected = PGRES_COMMAND_OK);
