// Exchange subscriptions (see exchange_subscriptions.h).
// State: main thread only.
#include "targets/server/adapters/exchange/exchange_subscriptions.h"

#include <algorithm>
#include <utility>

#include "game/simulation/changes/persistence_state.h"
#include "targets/server/adapters/exchange/exchange_flush.h"
#include "targets/server/server_ports.h"

// The followers of each exchange and the position they subscribed with, keyed by exchange id. The
// entry is made on the first subscription and dropped with the last subscriber, so a pointer to a
// state must not be kept across an unsubscription.
Hash_Table<u64, ExchangeSubscriptionState> exchange_subscription_states;

namespace {

// Removes every entry for which `leaves` holds, moving the last entry into each freed place
// (the order of subscribers means nothing). Drops the state when nobody is left.
template <typename Leaves>
bool remove_subscribers(ExchangeSubscriptionState* state, Leaves&& leaves) {
  std::vector<u64>& players = state->players;
  const size_t before = players.size();
  // The index stays put after a removal, because the entry moved in from the back has not been
  // tested yet. With players 5, 9, 7 and 5 leaving, 7 takes the first place, is tested next, and
  // the list ends as 7, 9.
  for (size_t i = 0; i < players.size();) {
    if (!leaves(players[i])) {
      i++;
      continue;
    }
    players[i] = players.back();
    players.pop_back();
  }
  // Worked out before the next line, which may destroy the state and with it the list `players`
  // refers to. Callers must not touch `state` after this function.
  const bool removed = players.size() < before;
  if (players.empty()) exchange_subscription_states.remove(state->exchange_id);
  return removed;
}

// The states are keyed by order or trade id, so finding those of one exchange takes a walk of the
// whole table. The ids are collected first because `remove` changes the table being walked.
template <typename State>
void remove_states_of_exchange(Hash_Table<u64, State>& table, u64 exchange_id, void (*remove)(u64)) {
  std::vector<u64> ids;
  for (const auto& entry : table) {
    if (entry.value.exchange_id == exchange_id) ids.push_back(entry.key);
  }
  for (u64 id : ids) remove(id);
}

}  // namespace

ExchangeSubscriptionState* server_exchange_subscription_state(u64 exchange_id, bool create) {
  if (exchange_id == 0) return nullptr;
  if (!create) return exchange_subscription_states.find(exchange_id);
  Table_Find_Or_Add<ExchangeSubscriptionState> slot = exchange_subscription_states.find_or_add(exchange_id);
  // Only a new entry needs its id set; remove_subscribers later uses this field as the key when it
  // drops the entry.
  if (slot.added) slot.value->exchange_id = exchange_id;
  return slot.value;
}

// Null means that nobody follows the exchange. The list belongs to the state and is gone once its
// last subscriber leaves.
const std::vector<u64>* server_exchange_subscribers(u64 exchange_id) {
  const ExchangeSubscriptionState* state = server_exchange_subscription_state(exchange_id, false);
  return state ? &state->players : nullptr;
}

// True only when the player was not listed before, so a caller can tell a new subscription from a
// repeated one.
bool server_subscribe_to_exchange(u64 exchange_id, vec2l pos, u64 player) {
  if (exchange_id == 0 || player == 0) return false;
  ExchangeSubscriptionState* state = server_exchange_subscription_state(exchange_id, true);
  // Refreshed even for a player already listed; this is the position later handed to
  // route_exchange_unsubscribe.
  state->pos = pos;
  if (std::find(state->players.begin(), state->players.end(), player) != state->players.end()) return false;
  state->players.push_back(player);
  return true;
}

bool server_unsubscribe_from_exchange(u64 exchange_id, u64 player) {
  ExchangeSubscriptionState* state = server_exchange_subscription_state(exchange_id, false);
  if (!state || player == 0) return false;
  return remove_subscribers(state, [player](u64 listed) { return listed == player; });
}

void server_remove_exchange_subscriptions_for_player(u64 player) {
  if (player == 0) return;
  // Collected first: the unsubscriptions below remove states from the table being walked.
  std::vector<std::pair<u64, vec2l>> followed;
  for (const auto& entry : exchange_subscription_states) {
    const std::vector<u64>& players = entry.value.players;
    if (std::find(players.begin(), players.end(), player) != players.end()) {
      followed.emplace_back(entry.key, entry.value.pos);
    }
  }
  // Every route call is made before the local removals. Should a route call already have removed
  // the player here, the removal below finds nothing and merely answers false.
  for (const auto& [exchange_id, pos] : followed) {
    server_parts_port.route_exchange_unsubscribe(player, pos, exchange_id);
  }
  for (const auto& [exchange_id, pos] : followed) server_unsubscribe_from_exchange(exchange_id, player);
}

namespace {

// Drops the order and trade states of the exchange, but of the subscribers only those not logged
// in on this node. The others stay listed, so the subscription entry survives as long as one of
// them is left.
void forget_exchange_states(u64 exchange_id) {
  if (ExchangeSubscriptionState* state = server_exchange_subscription_state(exchange_id, false)) {
    remove_subscribers(state, [](u64 player) { return !server_parts_port.player_logged_in_here(player); });
  }
  remove_states_of_exchange(bid_order_persistence_states, exchange_id, remove_bid_order_persistence_state);
  remove_states_of_exchange(ask_order_persistence_states, exchange_id, remove_ask_order_persistence_state);
  remove_states_of_exchange(transaction_persistence_states, exchange_id, remove_transaction_persistence_state);
}

}  // namespace

void release_server_exchange_adapter_state(u64 exchange_id) {
  if (exchange_id == 0) return;
  // The states go with the chunk; the writes they still owe go out first, or they would be lost
  // (to a restart, or to the node that takes the chunk over).
  flush_released_exchange(exchange_id);
  forget_exchange_states(exchange_id);
}

// Unlike a release, nothing is flushed first, and the subscription entry goes as a whole,
// including players still logged in here.
void destroy_server_exchange_adapter_state(u64 exchange_id) {
  if (exchange_id == 0) return;
  forget_exchange_states(exchange_id);
  exchange_subscription_states.remove(exchange_id);
}

// Covers all exchanges at once and writes nothing: changes still waiting in the states or the
// dirty set are dropped.
void reset_server_exchange_adapter_state() {
  exchange_subscription_states.reset();
  reset_exchange_flush_state();
  bid_order_persistence_states.clear();
  ask_order_persistence_states.clear();
  transaction_persistence_states.clear();
}
