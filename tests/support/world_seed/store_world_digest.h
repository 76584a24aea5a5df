#pragma once
// The world digest read straight from the store, object by object, with each line's fence
// columns (the row's unit, revision, unit epoch and saved run state) kept apart from its body,
// so that two worlds compare allowing exactly what moving a unit between nodes changes: a unit
// id, a saved run state, and revisions and epochs that only rise. Lines are those of
// db_read_world_digest_lines and of a node's QUORLS_WORLD_DIGEST file.
// State: plain values; the read runs on the caller's connection.
#include <string>
#include <string_view>
#include <vector>

#include "targets/server/database/postgres_backend/database_state.h"

struct World_Digest_Object {
  std::string key;    // the table and the object's id: "entities id=5", "item_slots stack_id=9"
  std::string body;   // the line less its fence columns
  std::string fence;  // the fence columns in line order, each " name=value"
};

// The fence columns: those a node raises or rewrites when a unit changes hands.
bool world_digest_is_fence_column(std::string_view name);

// One digest line split into key, body and fence.
World_Digest_Object world_digest_object(std::string_view line);
// Each line split, ordered by key.
std::vector<World_Digest_Object> world_digest_objects(const std::vector<std::string>& lines);
// The lines of a digest text (a node's file): one per line, the empty ones left out.
std::vector<std::string> world_digest_text_lines(std::string_view text);

// Every durable object in the store, split and ordered by key; empty with `error` on a failed read.
struct Store_World_Digest {
  std::vector<World_Digest_Object> objects;
  std::string error;
  bool ok = false;
};
Store_World_Digest read_store_world_digest(DatabaseState& db);

// The first difference between two digests (ordered by key), empty when they agree: an object
// missing or extra, a body that differs, or a fence whose revision or epoch went back. Other fence
// changes (unit id, saved run state, a raised revision or epoch) are allowed.
std::string world_digest_first_difference(const std::vector<World_Digest_Object>& expected,
                                          const std::vector<World_Digest_Object>& actual);
