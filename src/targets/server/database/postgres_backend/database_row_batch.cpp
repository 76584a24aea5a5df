// Row batches sent as one array-parameter statement (see database_row_batch.h).
// State: the batch and its DatabaseState belong to one thread.
#include "targets/server/database/postgres_backend/database_row_batch.h"

#include "engine/format.h"
#include "engine/log/log.h"
#include "targets/server/database/postgres_backend/database_fenced_writes.h"
#include "targets/server/database/postgres_backend/database_pipeline.h"

namespace {

// ndim, has-null flag, element type, then the one dimension's length and lower bound.
constexpr size_t ARRAY_HEADER_BYTES = 20;

// Returns 0 for an unlisted type, which db_row_batch_begin takes as its cue to refuse the column.
// A new element type needs its array type here, or the batch cannot be begun with it.
Oid array_type_of(Oid element) {
  switch (element) {
    case 21: return 1005;   // int2
    case 23: return 1007;   // int4
    case 20: return 1016;   // int8
    case 700: return 1021;  // float4
    case 701: return 1022;  // float8
    case 16: return 1000;   // bool
    case 25: return 1009;   // text
    case 17: return 1001;   // bytea
    default: return 0;
  }
}

// Most significant byte first, the order PostgreSQL's binary formats use, whatever the host's own
// order: 16384 (0x00004000) becomes the bytes 00 00 40 00.
void put_be32(char* at, u32 v) {
  at[0] = static_cast<char>(v >> 24);
  at[1] = static_cast<char>(v >> 16);
  at[2] = static_cast<char>(v >> 8);
  at[3] = static_cast<char>(v);
}

void append_be32(std::string& out, u32 v) {
  char bytes[4];
  put_be32(bytes, v);
  out.append(bytes, 4);
}

// Each column restarts as 20 zero bytes, the room db_row_batch_params fills in once the row count
// is known. The statement, element types and fence stay, so the batch can gather again without a
// new begin.
void clear_rows(Db_Row_Batch& batch) {
  for (std::string& column : batch.columns) column.assign(ARRAY_HEADER_BYTES, '\0');
  batch.column_has_null.assign(batch.columns.size(), false);
  batch.object_ids.clear();
  batch.rows_by_object.clear();
}

void append_row(Db_Row_Batch& batch, u64 object_id, const char* const* values, const s32* lengths) {
  for (size_t c = 0; c < batch.columns.size(); ++c) {
    std::string& column = batch.columns[c];
    if (!values[c]) {
      append_be32(column, 0xFFFFFFFFu);  // -1: SQL NULL
      batch.column_has_null[c] = true;
      continue;
    }
    // An element is its length followed by its raw bytes: an int8 adds 12 bytes to the column, and
    // an empty text adds 4 with length 0, which keeps it apart from NULL's -1.
    append_be32(column, static_cast<u32>(lengths[c]));
    column.append(values[c], static_cast<size_t>(lengths[c]));
  }
  // One id per row, repeated ids included: the size of this list is the batch's row count and the
  // length written into every array header.
  batch.object_ids.push_back(object_id);
}

// The fence's two parameters after the columns, and the answer a fenced statement gives.
ExecStatusType add_fence_params(const Db_Row_Batch& batch, Db_Row_Batch_Params& params, ExecStatusType expected) {
  if (!batch.fenced) return expected;
  params.types.push_back(DB_OID_TEXT);
  // This pointer and the lease token's below lead into the batch, so the batch must stay unchanged
  // while the parameters are in use.
  params.values.push_back(batch.fence_node_id.c_str());
  // In text format libpq reads up to the terminating NUL and ignores the length.
  params.lengths.push_back(0);
  params.formats.push_back(0);
  params.types.push_back(DB_OID_INT8);
  params.values.push_back(batch.fence_lease_token.bytes);
  params.lengths.push_back(8);
  params.formats.push_back(1);
  // Replaces whatever status the caller expected, because a fenced statement answers with a row.
  return PGRES_TUPLES_OK;
}

}  // namespace

void db_row_batch_fence(Db_Row_Batch& batch, std::string_view node_id, u64 lease_token) {
  batch.fenced = true;
  // A writer calls this before each row it adds, so an unchanged id is not assigned again.
  if (batch.fence_node_id != node_id) batch.fence_node_id.assign(node_id);
  batch.fence_lease_token = Db_Int8_Param(static_cast<s64>(lease_token));
}

bool db_row_batch_begin(Db_Row_Batch& batch, const char* operation, const char* table, std::string_view statement,
                        s32 column_count, const Oid* element_types) {
  if (column_count <= 0 || !element_types) return false;
  // Every type is checked before the batch is touched, so a refusal leaves the earlier batch and
  // its rows as they were.
  for (s32 c = 0; c < column_count; ++c) {
    if (array_type_of(element_types[c]) == 0) {
      log_error(Log_Subsystem::DATABASE, "db row batch %.% column % has unsupported type %", operation, table, c + 1,
                element_types[c]);
      return false;
    }
  }
  // Both labels are kept as bare pointers and must outlive the batch.
  batch.operation = operation;
  batch.table = table;
  batch.statement.assign(statement);
  batch.element_types.assign(element_types, element_types + column_count);
  batch.columns.assign(static_cast<size_t>(column_count), std::string());
  // Rows still gathered from an earlier use are dropped here, not sent, so send them before
  // beginning again.
  clear_rows(batch);
  return true;
}

s64 db_row_batch_rows(const Db_Row_Batch& batch) { return static_cast<s64>(batch.object_ids.size()); }

bool db_row_batch_add(DatabaseState& db, Db_Row_Batch& batch, u64 object_id, const char* const* values,
                      const s32* lengths) {
  if (batch.columns.empty()) return false;
  // Must come before the probe below, because a send empties rows_by_object. With 16384 rows
  // gathered, the next add sends them and its own row becomes row 0.
  if (db_row_batch_rows(batch) >= DB_ROW_BATCH_MAX_ROWS && !db_row_batch_send(db, batch)) return false;
  // One probe finds an earlier row of the object or claims the slot for this one.
  Table_Find_Or_Add<s64> slot = batch.rows_by_object.find_or_add(object_id);
  if (!slot.added) {
    if (!db_row_batch_send(db, batch)) return false;
    // The send cleared the table, so the first slot no longer stands for an entry and the object
    // has to be claimed again.
    slot = batch.rows_by_object.find_or_add(object_id);
  }
  *slot.value = db_row_batch_rows(batch);
  // The slot above took the row count before this append, which is the index the new row gets.
  append_row(batch, object_id, values, lengths);
  return true;
}

// The row is not entered in rows_by_object, so a later db_row_batch_add of the same object does
// not notice it. The row limit is not applied here either; the caller decides when to send.
void db_row_batch_append(Db_Row_Batch& batch, u64 object_id, const char* const* values, const s32* lengths) {
  if (batch.columns.empty()) return;
  append_row(batch, object_id, values, lengths);
}

void db_row_batch_params(Db_Row_Batch& batch, Db_Row_Batch_Params& out) {
  for (size_t c = 0; c < batch.columns.size(); ++c) {
    std::string& column = batch.columns[c];
    // Three int8 rows without a NULL give the header words 1, 0, 20, 3, 1 and a column of 20 + 3 *
    // 12 = 56 bytes. The header is overwritten in place, so building the parameters again after a
    // failed send is harmless.
    put_be32(&column[0], 1);
    put_be32(&column[4], batch.column_has_null[c] ? 1 : 0);
    put_be32(&column[8], batch.element_types[c]);
    put_be32(&column[12], static_cast<u32>(batch.object_ids.size()));
    put_be32(&column[16], 1);
    out.types.push_back(array_type_of(batch.element_types[c]));
    out.values.push_back(column.data());
    out.lengths.push_back(static_cast<s32>(column.size()));
    out.formats.push_back(1);
  }
}

Db_Check db_row_batch_exec(DatabaseState& db, Db_Row_Batch& batch, ExecStatusType expected) {
  if (batch.object_ids.empty()) return {true, {}};
  Db_Row_Batch_Params params;
  db_row_batch_params(batch, params);
  expected = add_fence_params(batch, params, expected);
  PGresult* result = db_pq_exec_params(db, batch.statement, params.count(), params.types.data(), params.values.data(),
                                       params.lengths.data(), params.formats.data(), 0);
  // A stalled connection yields a null result, which this check turns into an ordinary failure.
  Db_Check check = db_result_ok(result, expected, batch.operation, batch.table);
  // The result has to be read before PQclear frees it.
  if (check.ok) db_note_fenced_result(db, batch.table, result);
  PQclear(result);
  if (check.ok) clear_rows(batch);
  return check;
}

bool db_row_batch_send(DatabaseState& db, Db_Row_Batch& batch, ExecStatusType expected) {
  if (batch.object_ids.empty()) return true;
  Db_Row_Batch_Params params;
  db_row_batch_params(batch, params);
  expected = add_fence_params(batch, params, expected);
  // Every row's object id goes along, so the tracked entry can stand for all of them if its batch
  // is rolled back.
  const bool ok = db_async_send_rows(db, batch.operation, batch.table, batch.object_ids, batch.statement,
                                     params.count(), params.types.data(), params.values.data(),
                                     params.lengths.data(), params.formats.data(), expected);
  if (ok) clear_rows(batch);
  return ok;
}

Db_Check db_row_batch_write(DatabaseState& db, Db_Row_Batch& batch) {
  // Both paths start from PGRES_COMMAND_OK, and add_fence_params changes it for a fenced batch.
  if (!db.async_active) return db_row_batch_exec(db, batch);
  Db_Check check;
  check.ok = db_row_batch_send(db, batch);
  if (!check.ok) check.error = tprint("%.%.async_send failed", batch.operation, batch.table);
  return check;
}
