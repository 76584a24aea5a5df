#pragma once
// What the economy asks of the persistence side: reload the authoritative economy state, service
// a player's loans for a day, write a closed day and persist an accepted production event. The server installs its procedures at start-up; until then each reports
// failure (or does nothing), so a node without a store never closes a day.
// State: installed on the main thread before the first tick; called on the main thread only.
#include <string>

#include "engine/array.h"
#include "generated/records.h"

struct Economy_Port_Result {
  bool ok = false;
  std::string error;  // why not, for the caller's log line
};

struct Economy_Store_Port {
  // Runs the store's economy load behind a synchronous barrier; it resets and rebuilds
  // economy_runtime.
  Economy_Port_Result (*load_economy_state)();
  // Services one player's loans for the day; idempotent per player and day.
  Economy_Port_Result (*service_owner_loans)(u64 owner_id, s64 game_day);
  // Writes the runtime's closed day and moves the durable open day to next_open_day, in one
  // statement fenced by this node's control-node lease.
  Economy_Port_Result (*persist_finalized_day)(s64 game_day, s64 next_open_day);
  // Writes an accepted production event, or keeps it for a later retry.
  void (*persist_production_event)(const EconomicProductionEvent& event);
};

extern Economy_Store_Port economy_store_port;

// The defaults of every procedure (tests restore them between cases).
Economy_Store_Port default_economy_store_port();

// True once a store took the closed days: without one every day close could only fail and retry,
// so the tick leaves the day open.
bool economy_store_installed();

// The calls through the port. The first three log their failure (error level, Economy section)
// by the repeated-failure rule over consecutive failures of the same operation.
Economy_Port_Result server_load_economy_state();
Economy_Port_Result finance_service_owner_for_target(u64 owner_id, s64 game_day);
Economy_Port_Result economy_persist_finalized_day_for_target(s64 game_day, s64 next_open_day);
void economy_persist_production_event_for_target(const EconomicProductionEvent& event);
// Forgets the consecutive-failure counts (tests start from a clean streak).
void reset_economy_store_port_failures();
