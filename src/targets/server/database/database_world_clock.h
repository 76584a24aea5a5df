#pragma once
// The world clock row: one row of elapsed game seconds, read once at start-up and written by
// the control node alone (the statement itself checks that the writer is the ready node with
// the lowest id prefix and a live lease).
// State: main thread only, synchronous main connection (callers bracket it with a barrier while
// the pipelined writer runs).
#include <string_view>

#include "targets/server/database/postgres_backend/database_state.h"

Db_Result<f64> db_read_world_clock(DatabaseState& db);
// ok: the statement ran; value: the row was written.
Db_Result<bool> db_upsert_world_clock(DatabaseState& db, f64 elapsed_game_seconds, std::string_view node_id,
                                      u64 lease_token);
