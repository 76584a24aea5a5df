#pragma once
// The economy's calls through its store port (Economy_Store_Port, simulation_ports.h).
// State: main thread only.
#include "game/simulation/simulation_ports.h"


// True once a store took the closed days: without one every day close could only fail and retry,
// so the tick leaves the day open.
bool economy_store_installed();

// The calls through the port. The first three log their failure at error level (the reload and
// the day's commit in the Database section, the loan service in the Economy section) by the
// repeated-failure rule over consecutive failures of the same operation.
Economy_Port_Result server_load_economy_state();
Economy_Port_Result finance_service_owner_for_target(u64 owner_id, s64 game_day);
// The day's service of every listed player through one store call.
Economy_Port_Result finance_service_day_for_target(const std::vector<u64>& owner_ids, s64 game_day);
Economy_Port_Result economy_persist_finalized_day_for_target(s64 game_day, s64 next_open_day);
void economy_persist_production_event_for_target(const EconomicProductionEvent& event);
// Forgets the consecutive-failure counts (tests start from a clean streak).
void reset_economy_store_port_failures();
