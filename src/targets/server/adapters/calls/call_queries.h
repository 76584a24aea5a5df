#pragma once
// The calls that read economic state and change nothing: a player's trades, economy report,
// loan offer and loans and timetable; one exchange's bids, asks, recent trades and the caller's
// own items there; and the caller's subscription to an exchange's updates. Also the two exchange
// answers that the call procedures, the command replies and the exchange projection send to
// one player.
// State: main thread only.
#include "engine/base.h"
#include "engine/math.h"
#include "engine/ports/port_tables.h"
#include "generated/records.h"

struct Player;
struct ServerNode;

// How many of each book's newest trades a transactions answer carries.
constexpr s64 EXCHANGE_TRANSACTIONS_PER_BOOK = 16;

// One interest of `player` in exchange `id` at tile `pos`, carried out on this node: a
// subscription change, or the answer sent to the player for the chunk of `pos` (with a source,
// only through that node's relay). False, with nothing sent or logged, for a zero id, player or
// interest, an exchange not in the chunk of `pos`, a destroyed exchange, an unknown interest or
// an unreachable player.
bool serve_exchange_read_interest(u64 player, vec2l pos, u64 id, EXCHANGE_READ_INTEREST interest,
                                  const ServerNode* source);

// Where the exchange calls and a logout's unsubscriptions send an interest. The default serves
// it here when an authoritative, ready unit here holds the chunk, as a node without the store's
// view of the units must; the cluster installs the router that asks the store which node runs
// the chunk (exchange_read_interest.h).
struct Exchange_Interest_Port {
  bool (*route)(u64 player, vec2l pos, u64 id, EXCHANGE_READ_INTEREST interest);
};
QUORLS_PORT_SLOTS(Exchange_Interest_Port, route);
Exchange_Interest_Port default_exchange_interest_port();
extern Exchange_Interest_Port exchange_interest_port;

// EXCHANGE_ACTION_RESULT to the player's session on this node; nothing without a player record
// or a session here.
void send_exchange_action_result(const Player* player, vec2l pos, u64 id, EXCHANGE_ACTION_RESULT result);

// EXCHANGE_ITEMS_SNAPSHOT of the owner's stacks at the exchange, addressed with the exchange's
// own tile and id, to the owner's interest in its chunk. Nothing without an exchange or owner.
void send_exchange_items_snapshot(const Exchange* exchange, u64 owner_id);

// The ten call procedures, the logout's exchange unsubscription router and the exchange
// projection's items snapshot.
void install_call_queries();
