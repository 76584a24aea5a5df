#pragma once
// A new player's start: the starting bundle (one axe on the ground for them) and the first
// quorl. Main thread only (command execution).
#include "engine/math.h"

// True when the player has the bundle afterwards; a failed item spawn leaves it unissued.
bool issue_authoritative_starting_bundle(u64 owner_id, vec2l pos);
// The first quorl near pos, then the bundle at its tile; true when the player has both, or had
// the bundle already (no second quorl then).
bool issue_authoritative_player_start(u64 owner_id, vec2l pos);
