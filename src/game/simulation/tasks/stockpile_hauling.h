#pragma once
// Hauling loose goods into stockpiles: the per-tick phase that finds each owner's loose stacks a
// stockpile tile, and the transaction that reserves the stack and queues the haul task.
// State: main thread only, in the work-scheduling phase of the tick (before the unit jobs).
#include "generated/records.h"

// The tick phase; the number of haul tasks queued. Every eligible stack is scheduled in the
// tick it becomes eligible. Per tick it costs one pass over the world slots and the pending
// hauls, plus the search of the stacks that find a tile; a stack whose owner has nothing for
// its kind and count is not searched again in the same tick.
s64 schedule_stockpile_hauling();

// Reserves the stack and queues a haul of it to the tile; the stored task, or none. Refused
// unless the stack is live, unreserved and the player's stockpile takes it on that tile (a free
// tile, or a tile whose stack it merges with). A haul that cannot be journalled is withdrawn.
StockpileHaulTask* schedule_stockpile_haul_transaction(const Player* player, ItemStack* stack, const Stockpile* stockpile,
                                                       world_tile location);
// The same once the caller has found the tile acceptable for this stack in the current state.
StockpileHaulTask* schedule_stockpile_haul_on_checked_tile(const Player* player, ItemStack* stack,
                                                           const Stockpile* stockpile, world_tile location);

// Creates or removes the haul task in task storage, without a log line or a journal entry.
StockpileHaulTask* stockpile_add_haul_task_unpublished(u64 itemid, u64 stockpileid, world_tile location, u64 owner_id);
bool stockpile_remove_haul_task_unpublished(const StockpileHaulTask* task);
