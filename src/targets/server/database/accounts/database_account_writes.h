#pragma once
// The account rows a login writes: a new account with its password (the Argon2id string), and
// a password later (set only while the stored one is still empty, or a rehash); and the per-player
// state kept with the account: the saved camera and the starting-bundle marker.
// State: main thread only, synchronous main connection (callers of the first two bracket them
// with a barrier while the pipelined writer runs; the last two join the writer's batch).
#include <string_view>

#include "engine/math.h"

#include "targets/server/database/postgres_backend/database_state.h"

// Inserts the row of a new account with the given id, name and password string (empty only for
// an account the debug call makes), every other text empty. The value is false, and nothing is
// written, when the name is taken already; fails (with the store's text) for a name too long.
Db_Result<bool> db_create_user(DatabaseState& db, u64 id, std::string_view username, std::string_view password_hash);
// Sets the account's password; with only_if_empty, only while the stored one is empty. The
// value says whether the row changed.
Db_Result<bool> db_set_user_password(DatabaseState& db, u64 id, std::string_view password_hash, bool only_if_empty);
// Saves the player's camera position, kept inside the world square (QUORLS_CAMERA_IN_WORLD,
// database_accounts.h). While the pipelined writer runs the statement joins the
// frame batch and the value says it was queued; otherwise it runs at once and the value says
// whether it passed the lease fence. This and the marker below are written only under this
// node's live lease; a refused row is dropped and counted (database_fenced_writes.h).
Db_Result<bool> db_update_player_camera_position(DatabaseState& db, u64 owner_id, vec2 pos);

// The (operation, table) under which the pipelined writer knows the starting-bundle marker, for
// a requeue rule.
constexpr const char* STARTING_BUNDLE_TABLE = "users.starting_bundle";
// Marks that the account received its starting bundle. While the pipelined writer runs the
// statement joins the frame batch (ok: queued; a rolled-back batch goes to the requeue rule);
// otherwise it runs at once and the value says whether it passed the lease fence. Not ok, with the store's
// text, when the store refused it or it could not be queued; a refusal at once is not logged.
Db_Result<bool> db_mark_starting_bundle_issued(DatabaseState& db, u64 player_id);
