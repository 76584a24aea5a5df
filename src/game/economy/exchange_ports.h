#pragma once
// What the exchange code needs from subsystems that plug in beside it: the player directory,
// the node's task storage and the economy runtime's trades. Each is installed by its owner at
// start-up; unset, a lookup finds nothing (no player, no storage, no trades), so operations
// refuse rather than half-happen.
// State: installed on the main thread before any simulation runs, read-only afterwards.
#include "game/task_storage.h"
#include "generated/records.h"

struct Exchange_Ports {
  // The player with the id, or null.
  Player* (*get_player)(u64 id) = nullptr;
  // The node's task storage, where deposit and withdrawal tasks are queued.
  TaskStorage* (*task_storage)() = nullptr;
  // Visits every trade the economy runtime knows (trades loaded from the store and trades
  // projected since), with the exchange it happened at.
  void (*for_each_economy_trade)(void* context, void (*visit)(void* context, u64 exchange_id, const Transaction& trade)) =
      nullptr;
};

extern Exchange_Ports exchange_ports;

Player* exchange_get_player(u64 id);
TaskStorage* exchange_task_storage();
