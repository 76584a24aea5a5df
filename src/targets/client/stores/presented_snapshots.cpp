// The presented economy and trade-summary copies (see presented_snapshots.h).
#include "targets/client/stores/presented_snapshots.h"

#include "engine/array.h"
#include "engine/memory.h"
#include "generated/rpc_client_send.h"
#include "targets/client/network/client_network.h"
#include "targets/client/client_time.h"

// Holds the two server reports shown to the player, each as a copy with its own arrays, a valid
// flag and the client time of its arrival. An apply clears the old copy, duplicates the arrays
// into long-lived storage and then sets flag and time; a clear frees the arrays and drops the
// flag. The request functions only send a call, so the copies stay as they are until a later
// apply.
EconomySnapshot presented_economy_snapshot{};
bool presented_economy_valid = false;
f64 presented_economy_received_at = -1.0;

PlayerTradeSnapshot presented_trade_summary{};
bool presented_trade_summary_valid = false;
f64 presented_trade_summary_received_at = -1.0;

namespace {

// Snapshots arrive while the network step has frame storage current; the copies must outlive
// the frame, so they never take it.
Allocator presented_copy_allocator() { return long_lived_allocator(); }

}  // namespace

void economy_clear_presented_snapshot() {
  EconomySnapshot& copy = presented_economy_snapshot;
  // The arrays are freed before the struct is reset, because the reset overwrites the copy's
  // pointers to them.
  array_free(copy.prices);
  array_free(copy.player_wealth.lines);
  array_free(copy.history);
  array_free(copy.price_history);
  copy = EconomySnapshot{};
  presented_economy_valid = false;
}

void economy_apply_presented_snapshot(const EconomySnapshot& snapshot) {
  // Without this the assignment below would overwrite the old arrays' pointers and leak them. It
  // also means that the snapshot passed in must not be the presented copy itself, which is emptied
  // here before it is read.
  economy_clear_presented_snapshot();
  EconomySnapshot& copy = presented_economy_snapshot;
  copy = snapshot;
  // The plain copy above still points at the caller's arrays; detach them before copying.
  copy.prices = {};
  copy.player_wealth.lines = {};
  copy.history = {};
  copy.price_history = {};
  const Allocator allocator = presented_copy_allocator();
  copy_array_into(copy.prices, snapshot.prices, allocator);
  copy_array_into(copy.player_wealth.lines, snapshot.player_wealth.lines, allocator);
  copy_array_into(copy.history, snapshot.history, allocator);
  copy_array_into(copy.price_history, snapshot.price_history, allocator);
  presented_economy_valid = true;
  presented_economy_received_at = client_time;
}

void trade_summary_clear_presented_snapshot() {
  PlayerTradeSnapshot& copy = presented_trade_summary;
  array_free(copy.open_orders);
  array_free(copy.past_trades);
  copy = PlayerTradeSnapshot{};
  presented_trade_summary_valid = false;
}

void trade_summary_apply_presented_snapshot(const PlayerTradeSnapshot& snapshot) {
  // The clear leaves a default copy with empty arrays, so they can be filled directly; no struct
  // assignment has put borrowed pointers in them that would need detaching.
  trade_summary_clear_presented_snapshot();
  PlayerTradeSnapshot& copy = presented_trade_summary;
  const Allocator allocator = presented_copy_allocator();
  copy_array_into(copy.open_orders, snapshot.open_orders, allocator);
  copy_array_into(copy.past_trades, snapshot.past_trades, allocator);
  presented_trade_summary_valid = true;
  presented_trade_summary_received_at = client_time;
}

void request_economy_snapshot_for_ui() { send_rpc_get_economy_snapshot(client_session.server_peer); }

void request_player_trades_for_ui() { send_rpc_get_player_trades(client_session.server_peer); }
