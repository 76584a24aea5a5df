#pragma once
// A player's trade summary: resting orders on the exchanges this node simulates, and past
// trades as the economy runtime knows them. Both lists go out newest first and hold at most
// PLAYER_TRADE_LIST_LIMIT entries (the most recent), which is what a client's reader accepts.
// State: main thread; reads the chunk storage, the exchanges and the economy's trades.
#include "engine/memory.h"
#include "generated/records.h"

constexpr s64 PLAYER_TRADE_LIST_LIMIT = 4096;

// Append, in walk order, without sorting or capping.
void collect_player_open_orders(u64 owner_id, Array<PlayerOpenOrder>* destination);
void collect_player_past_trades(u64 owner_id, Array<PlayerTradeRecord>* destination);

// Both collections, sorted newest first and cut to the newest PLAYER_TRADE_LIST_LIMIT each; the
// arrays use the given allocator. The call handler passes temporary storage.
PlayerTradeSnapshot build_player_trade_snapshot(u64 owner_id, Allocator allocator);

// -1 when a is newer than b, 1 when older, 0 for equal times.
s32 player_open_order_recency_compare(const PlayerOpenOrder& a, const PlayerOpenOrder& b);
s32 player_trade_record_recency_compare(const PlayerTradeRecord& a, const PlayerTradeRecord& b);
