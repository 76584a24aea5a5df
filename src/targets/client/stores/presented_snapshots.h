#pragma once
// The last economy report and trade summary the server sent this player, kept as copies that
// own their arrays, for the HUD's trade and finance panels and the price-history tooltip; and
// the two ports that ask the server for new ones.
// State: main thread only (the network step writes, the UI pass of the same frame reads).
#include "engine/base.h"
#include "generated/records.h"

extern EconomySnapshot presented_economy_snapshot;
extern bool presented_economy_valid;
extern f64 presented_economy_received_at;  // client_time of the copy; -1 before the first

extern PlayerTradeSnapshot presented_trade_summary;
extern bool presented_trade_summary_valid;
extern f64 presented_trade_summary_received_at;  // client_time of the copy; -1 before the first

// Replaces the copy with one of `snapshot` whose arrays (prices, the wealth lines, history,
// price_history) are its own, so the caller may release the snapshot's arrays afterwards.
void economy_apply_presented_snapshot(const EconomySnapshot& snapshot);
// Releases and zeroes the copy; the received-at time stays.
void economy_clear_presented_snapshot();

// The same for the trade summary (open_orders, past_trades).
void trade_summary_apply_presented_snapshot(const PlayerTradeSnapshot& snapshot);
void trade_summary_clear_presented_snapshot();

// Send get_economy_snapshot / get_player_trades; dropped without a connection. The reply
// arrives later through the call handlers.
void request_economy_snapshot_for_ui();
void request_player_trades_for_ui();
