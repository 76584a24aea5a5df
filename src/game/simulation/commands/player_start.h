#pragma once
// A new player's start: the starting bundle (one axe on the ground for them) and the first
// quorl. Main thread only (command execution).
#include "engine/math.h"

// What a start created, for a caller that stores it: ids stay 0 for what was not created now.
struct Player_Start_Made {
  u64 quorl_id = 0;
  u64 axe_id = 0;
};

// True when the player has the bundle afterwards; a failed item spawn leaves it unissued.
bool issue_authoritative_starting_bundle(u64 owner_id, vec2l pos, Player_Start_Made* made = nullptr);
// The first quorl near pos, then the bundle at its tile; true when the player has both, or had
// the bundle already (no second quorl then).
bool issue_authoritative_player_start(u64 owner_id, vec2l pos, Player_Start_Made* made = nullptr);
