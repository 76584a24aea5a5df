#pragma once
// A statement's parameter list built in order: binary int8 values (8 bytes, big-endian), SQL
// NULLs, text values and binary byte strings, with the four arrays libpq takes. Holds at most N
// values; text and byte values are copied, so the list owns everything it points to.
// Plain data: any thread, one owner.
#include <libpq-fe.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "engine/assert.h"
#include "targets/server/database/postgres_backend/database_statements.h"

template <s32 N>
struct Db_Params {
  Oid types[N] = {};
  const char* values[N] = {};
  s32 lengths[N] = {};
  s32 formats[N] = {};
  s32 count = 0;

  void int8(s64 value) {
    s32 i = next();
    Db_Int8_Param p(value);
    for (s32 b = 0; b < 8; ++b) int8_bytes_[i][b] = p.bytes[b];
    types[i] = DB_OID_INT8;
    values[i] = int8_bytes_[i];
    lengths[i] = 8;
    formats[i] = 1;
  }
  void u64_as_int8(u64 value) { int8(static_cast<s64>(value)); }
  // An int8 that is NULL when 0 (an optional reference).
  void int8_or_null(u64 value) {
    if (value != 0) return int8(static_cast<s64>(value));
    s32 i = next();
    types[i] = DB_OID_INT8;
    values[i] = nullptr;
    formats[i] = 1;
  }
  // A float4 as decimal text that reads back as the same value; the statement gives the type.
  void float4(f32 value) {
    char buffer[32];
    s32 n = std::snprintf(buffer, sizeof buffer, "%.9g", static_cast<f64>(value));
    text(std::string_view(buffer, static_cast<size_t>(n)), 0);
  }
  // A text-format value; `type` 0 leaves its type to the statement.
  void text(std::string_view value, Oid type) {
    s32 i = next();
    texts_[i].assign(value);
    types[i] = type;
    values[i] = texts_[i].c_str();
    lengths[i] = 0;
    formats[i] = 0;
  }
  // A binary value of `type` (bytea): the bytes are copied; an empty value is empty, not NULL.
  void binary(std::string_view bytes, Oid type) {
    s32 i = next();
    texts_[i].assign(bytes);
    types[i] = type;
    values[i] = texts_[i].data();
    lengths[i] = static_cast<s32>(texts_[i].size());
    formats[i] = 1;
  }

 private:
  s32 next() {
    quorls_assert(count < N, "statement parameter list holds at most % values", N);
    return count < N ? count++ : N - 1;
  }
  char int8_bytes_[N][8] = {};
  std::string texts_[N];
};
