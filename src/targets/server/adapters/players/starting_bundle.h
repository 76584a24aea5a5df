#pragma once
// The server's starting-bundle service: a player's start (or its bundle alone) given once, its
// rows (flag, quorl, axe) and the account's marker written in one transaction at once, the retry
// list of starts the store refused, and the player's new record to every logged-in client.
// install_server_starting_bundle() puts it behind the simulation's command port in place of the
// in-memory default.
// State: main thread only; the retry list lives in memory only (lost at a restart, emptied by
// a world reset).
#include "engine/base.h"
#include "game/world/coordinates.h"

struct DatabaseState;

// True when the player already had its start or received it now (written or not: a refused
// transaction is listed for retry, the start is never undone); false for an unknown player
// or a start that failed, which changes nothing visible. create_quorl gives the full start (a
// quorl near `pos` and the bundle on its tile), otherwise the bundle alone on `pos`.
bool issue_starting_bundle_if_needed(u64 owner_id, vec2l pos, bool create_quorl);

// Writes each listed start's transaction again with its objects as they are now, front to back:
// written ones leave the list, the others keep their order for the next call. Silent; returns
// how many were written.
s64 flush_pending_starting_bundle_markers();
void reset_pending_starting_bundle_markers();

// The store the starts go to (null: none; the start is then given without writing it) and the
// service behind simulation_command_port.
void install_server_starting_bundle(DatabaseState* db);
