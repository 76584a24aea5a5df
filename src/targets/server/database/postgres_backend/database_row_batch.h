#pragma once
// Rows of one statement gathered during a frame and sent through the pipelined writer as a
// single statement whose parameters are one binary array per column, for example
//   INSERT INTO t (id, v) SELECT * FROM unnest($1::int8[], $2::int8[]) ON CONFLICT (id) DO ...
// The server then parses, plans and runs the set once instead of once per row, which is what
// lets a frame of tens of thousands of object writes keep up. The sent entry stands for every
// row's object: a rolled-back batch requeues each of them through the table's requeue rule.
// State: owned by the thread that owns the DatabaseState it is sent on.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engine/hash_table.h"
#include "targets/server/database/postgres_backend/database_state.h"
#include "targets/server/database/postgres_backend/database_statements.h"

constexpr Oid DB_OID_BOOL = 16;
constexpr Oid DB_OID_FLOAT4 = 700;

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
  // A fenced batch sends the writer's node id (text) and lease token (int8) as the two parameters
  // after its columns, and its statement answers one `fenced_refused` row (database_fenced_writes.h).
  bool fenced = false;
  std::string fence_node_id;
  Db_Int8_Param fence_lease_token{0};
};

// Element types: int2, int4, int8, float4, float8, bool, text, bytea. False for any other.
bool db_row_batch_begin(Db_Row_Batch& batch, const char* operation, const char* table, std::string_view statement,
                        s32 column_count, const Oid* element_types);
// Appends one row of binary values (null for SQL NULL). A second row for an object already in the
// batch first sends the batch, so the newer row is written after the older one (an upsert may
// not touch one key twice in one statement). False when a send fails; the row is then not added.
bool db_row_batch_add(DatabaseState& db, Db_Row_Batch& batch, u64 object_id, const char* const* values,
                      const s32* lengths);
// Appends one row without the one-row-per-object rule, for rows whose key is not the object alone
// (several child rows of one object).
void db_row_batch_append(Db_Row_Batch& batch, u64 object_id, const char* const* values, const s32* lengths);
s64 db_row_batch_rows(const Db_Row_Batch& batch);
// Makes the batch fenced by this writer; the values in force when it is sent are the ones used,
// so a writer sets them before each row it adds.
void db_row_batch_fence(Db_Row_Batch& batch, std::string_view node_id, u64 lease_token);
// Sends the gathered rows as one tracked statement and empties the batch; true with no rows.
// A failed send keeps the rows, so the caller can see which objects were not written.
bool db_row_batch_send(DatabaseState& db, Db_Row_Batch& batch, ExecStatusType expected = PGRES_COMMAND_OK);
// Without the pipeline: runs the gathered rows as one synchronous statement, checked for
// `expected` under the batch's labels, and empties the batch; ok with no rows. A failure keeps
// the rows.
Db_Check db_row_batch_exec(DatabaseState& db, Db_Row_Batch& batch, ExecStatusType expected = PGRES_COMMAND_OK);

// Through the pipeline when it is active (ok means queued; the error is "op.table.async_send
// failed"), else synchronously as db_row_batch_exec; for a write that is a batch of its own.
Db_Check db_row_batch_write(DatabaseState& db, Db_Row_Batch& batch);

// The gathered rows as parameters, one array per column, appended to `out` (the batch's column k
// becomes parameter out.count + k); for a statement that a caller sends its own way. The values
// point into the batch, which must not change until the statement is sent.
struct Db_Row_Batch_Params {
  std::vector<Oid> types;
  std::vector<const char*> values;
  std::vector<s32> lengths;
  std::vector<s32> formats;
  s32 count() const { return static_cast<s32>(types.size()); }
};
void db_row_batch_params(Db_Row_Batch& batch, Db_Row_Batch_Params& out);

// One row's values for db_row_batch_add, in column order, in the arrays' binary element form.
// Byte values (text, bytea) are not copied: they must outlive the add.
template <s32 N>
struct Db_Row_Values {
  const char* values[N] = {};
  s32 lengths[N] = {};
  s32 count = 0;

  void int8(s64 value) {
    s32 i = next();
    Db_Int8_Param p(value);
    for (s32 b = 0; b < 8; ++b) scalars_[i][b] = p.bytes[b];
    set(i, scalars_[i], 8);
  }
  void u64_as_int8(u64 value) { int8(static_cast<s64>(value)); }
  void float8(f64 value) {
    u64 bits = 0;
    static_assert(sizeof bits == sizeof value);
    std::memcpy(&bits, &value, sizeof bits);
    big_endian(bits, 8);
  }
  void float4(f32 value) {
    u32 bits = 0;
    static_assert(sizeof bits == sizeof value);
    std::memcpy(&bits, &value, sizeof bits);
    big_endian(bits, 4);
  }
  void boolean(bool value) {
    s32 i = next();
    scalars_[i][0] = value ? 1 : 0;
    set(i, scalars_[i], 1);
  }
  void bytes(std::string_view value) {
    s32 i = next();
    // An empty value is empty, not NULL: the pointer must not be null.
    set(i, value.data() ? value.data() : scalars_[i], static_cast<s32>(value.size()));
  }
  void null() { set(next(), nullptr, 0); }

 private:
  s32 next() { return count < N ? count++ : N - 1; }
  void big_endian(u64 bits, s32 size) {
    s32 i = next();
    for (s32 b = 0; b < size; ++b) scalars_[i][b] = static_cast<char>(bits >> (8 * (size - 1 - b)));
    set(i, scalars_[i], size);
  }
  void set(s32 i, const char* value, s32 length) {
    values[i] = value;
    lengths[i] = length;
  }
  char scalars_[N][8] = {};
};
