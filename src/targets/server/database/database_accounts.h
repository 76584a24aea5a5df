#pragma once
// The account rows (`users`): every account read into an Account record.
// State: main thread only, synchronous main connection (callers bracket it with a barrier while
// the pipelined writer runs).
#include "generated/records.h"
#include "targets/server/database/postgres_backend/database_state.h"

// Every account in store order. The texts live in the calling thread's temporary storage. A
// missing or unusable stored timetable reads as the default with timetable_needs_repair set,
// and logs a content warning; it never fails the read.
Db_List_Result<Account> db_read_accounts(DatabaseState& db);
// The one account of that name (no row for an unknown name), read as above.
Db_List_Result<Account> db_read_account_by_name(DatabaseState& db, std::string_view username);

// A saved camera coordinate (world pixels, `axis` x or y) kept inside the world square of the
// `world_topology` row aliased `wt`: one beyond an edge, or infinite, lands on the centre of
// the edge tile, so that the camera's chunk always has an owner to route a login to. (A NaN
// compares above every number and lands on the upper edge.) The column's float4 results.
#define QUORLS_CAMERA_IN_WORLD(VALUE, AXIS)                                                 \
  "LEAST(GREATEST((" VALUE ")::float8, wt.min_" AXIS "::float8 * 1024 + 16), "         \
  "(wt.min_" AXIS "::float8 + wt.size::float8) * 1024 - 16)::float4"

// One account's saved camera as the store holds it now, kept inside the world square as above
// (a row saved before the world's bounds were kept): another node may have moved it since this
// node read the accounts. `found` is false for an unknown id.
struct Stored_Camera {
  bool found = false;
  bool set = false;  // camera_position_set
  vec2 pos{};
};
Db_Result<Stored_Camera> db_read_player_camera(DatabaseState& db, u64 id);

// Stores the player's timetable as the descriptor-written JSON in users.timetable. A timetable
// that is not version 1 with every slot a real activity is refused ("invalid player timetable")
// and nothing is sent. While the pipelined writer runs the update is queued (ok: queued; a
// rolled-back batch asks the requeue rule of "upsert" "users.timetable" to write it again),
// otherwise it runs at once. An unknown player id is not an error.
Db_Result<bool> db_update_player_timetable(DatabaseState& db, u64 owner_id, const PlayerTimetable& timetable);
