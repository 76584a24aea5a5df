#pragma once
// Who follows each exchange: the players whose panels show it and who therefore receive its new
// and changed orders and trades. Kept on the exchange's owner node, and on the node holding a
// player's connection so that a logout can tell the owner. Nothing of it is stored: after a
// restart every client subscribes again.
// State: main thread only.
#include <vector>

#include "engine/base.h"
#include "engine/hash_table.h"
#include "engine/math.h"

struct ExchangeSubscriptionState {
  u64 exchange_id = 0;
  vec2l pos{};                // the exchange's tile from the latest subscription; routes the unsubscription
  std::vector<u64> players;  // each subscriber once
};

// A state exists only while its list is not empty.
extern Hash_Table<u64, ExchangeSubscriptionState> exchange_subscription_states;

// The exchange's state; with `create` an empty one at tile (0, 0) is added when there is none.
// Id 0 never has a state.
ExchangeSubscriptionState* server_exchange_subscription_state(u64 exchange_id, bool create);
// The subscribers of the exchange, or null when it has none.
const std::vector<u64>* server_exchange_subscribers(u64 exchange_id);

// Whether the player was added now. Every subscription moves the state's tile to `pos`.
bool server_subscribe_to_exchange(u64 exchange_id, vec2l pos, u64 player);
// Whether the player was removed; the state goes with its last subscriber.
bool server_unsubscribe_from_exchange(u64 exchange_id, u64 player);
// The logout: the player leaves every exchange, and each exchange's owner is told.
void server_remove_exchange_subscriptions_for_player(u64 player);

// The exchange's chunk leaves this node: subscribers without a session here are dropped (those
// logged in here keep the entry that tells the owner at their logout), and so are the
// persistence states of its orders and trades, once the writes they still owe were sent
// (flush_released_exchange).
void release_server_exchange_adapter_state(u64 exchange_id);
// The exchange's block is finally destroyed: its order and trade states are dropped unwritten,
// and every subscriber goes, also those logged in here, as no node is left to tell at their
// logout.
void destroy_server_exchange_adapter_state(u64 exchange_id);
// Empties the subscriptions and the order and trade persistence-state tables.
void reset_server_exchange_adapter_state();
