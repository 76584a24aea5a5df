#pragma once
// The client a remote call comes from, as its procedure sees it: the connection, the player id
// its session is bound to (0 when none) and that player's record (null when unknown).
// State: main thread only; valid for the duration of one call.
#include "engine/base.h"

struct Socket_Peer;
struct Player;

struct Client_Context {
  Socket_Peer* peer = nullptr;
  u64 id = 0;
  Player* player = nullptr;
};
