#pragma once
// A player's interest in an exchange (its bids, asks, recent trades, the player's own items
// there, or a subscription to its updates) goes to the node that runs the exchange's chunk, as
// the store names it: served at once when that is this node, otherwise sent to the owner as
// EXCHANGE_READ_INTEREST. The owner answers the player over the player's relay of that chunk;
// the asking node mirrors a subscription change it sent, so that the player's logout can end it.
// A refused interest is silent towards the player and the asking node alike.
// State: main thread only; each routing and each receipt costs one synchronous store read.
#include "engine/base.h"
#include "engine/math.h"
#include "generated/records.h"

struct Node_Call_Context;

// False for a zero player or id, an interest outside BID_ORDERS..UNSUBSCRIBE, a chunk whose
// owner the store does not name under an active lease, a local unit that does not run the chunk
// at the read epoch, an owner that is not usable, or a failed send. The result of the local
// service, or of the send.
bool server_route_exchange_read_interest(u64 player, vec2l pos, u64 id, EXCHANGE_READ_INTEREST interest);

// Serves the call when the sender's lease is ready in the store, the ids are set, this node's
// store writes are ready and the named unit runs here at the call's epoch and topology revision
// and holds the chunk of the tile; otherwise warns. Never answers the sender.
void server_receive_node_exchange_read_interest(const Node_Call_Context& context,
                                                const RpcNodeExchangeReadInterestArgs& args);

// The exchange calls and the logout's unsubscriptions take the router above.
void install_exchange_read_interest();
