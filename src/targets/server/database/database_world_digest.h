#pragma once
// The world digest: one text line per stored object (blocks, creatures, item stacks and slots,
// tasks, stockpiles) over the fields its row holds, sorted, so that two worlds compare by text.
// The store side reads the rows; the server builds the same lines from memory with the same
// line builder. JSON columns are compared in a canonical form (keys sorted, no spaces, numbers
// by value) because the store keeps them as jsonb, which reorders and reformats them.
// State: the builder is a plain value (any thread); the read runs on the caller's connection
// (main thread, pipeline off or inside a barrier).
#include <string>
#include <string_view>
#include <vector>

#include "engine/base.h"
#include "targets/server/database/postgres_backend/database_state.h"

// One line: the table name, then "name=value" per field in the row's column order.
struct World_Digest_Line {
  std::string text;
  explicit World_Digest_Line(std::string_view table) : text(table) {}
  void int8(std::string_view name, s64 value);
  void id(std::string_view name, u64 value) { int8(name, static_cast<s64>(value)); }
  // A u64 column the writers leave NULL for 0.
  void id_or_null(std::string_view name, u64 value);
  void float4(std::string_view name, f32 value);
  void boolean(std::string_view name, bool value);
  void kind(std::string_view name, std::string_view kind_name);
  void json(std::string_view name, std::string_view json_text);
  void bytes(std::string_view name, const u8* data, s64 count);
  void null(std::string_view name);
};

// JSON text with object keys sorted bytewise, no white space, strings re-escaped one way and
// non-integer numbers by their double value; text that is not JSON comes back marked as such.
std::string world_digest_canonical_json(std::string_view text);

// Sorts the lines and joins them, one per line with a final line feed.
std::string world_digest_text(std::vector<std::string> lines);

// The lines of every stored object that is not a tombstone: blocks and entities marked deleted
// are left out (no live world holds them).
Db_List_Result<std::string> db_read_world_digest_lines(DatabaseState& db);
