#pragma once
// A new player's start written as one transaction: the flag, the first quorl, the axe and the
// account's starting-bundle marker reach the store together or not at all, so a crash at any
// moment leaves the player either with the whole start or free to place the flag again.
// State: main thread only, on the main connection outside the pipelined writer (the caller
// brackets it with a barrier while the writer runs).
#include "generated/records.h"
#include "targets/server/database/postgres_backend/database_state.h"

struct Db_Player_Start_Rows {
  u64 player_id = 0;
  Block* flag = nullptr;          // none when the bundle is given without a flag
  const Entity* quorl = nullptr;  // none for the bundle alone
  const ItemStack* axe = nullptr;
};

// Value true when every row and the marker committed; false (ok) when a row or the marker did not
// pass its ownership or lease fence, and then nothing was written. Not ok, with the store's text,
// when a statement failed (nothing written) or the commit's outcome is unknown.
Db_Result<bool> db_commit_player_start(DatabaseState& db, const Db_Player_Start_Rows& rows);
