#pragma once
// Telling a player that one of its creatures died. State: main thread only.
#include "generated/records.h"

// CREATURE_DIED to the owner's session when the owner is logged in on this node; nothing for a
// wild creature or an owner elsewhere. Called once per death, when the creature's committed
// DESTROY is consumed; a creature leaving a client's view, handed to another node or unit or
// evicted with its chunk is never destroyed that way.
void report_creature_death(const Entity& entity);
