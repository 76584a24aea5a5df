// The economy's store port and its defaults (see economy_store_port.h).
#include "game/economy/economy_store_port.h"

namespace {

// Routes the economy's storage calls through one replaceable table of functions. With the default
// table, loading state, servicing loans and persisting a finalized day report failure with one
// shared message, while a production event is dropped silently. The forwarding functions read the
// table on every call, so a replacement takes effect from the next call.
Economy_Port_Result not_installed() { return {false, "the economy store is not installed"}; }

}  // namespace

Economy_Store_Port default_economy_store_port() {
  Economy_Store_Port port{};
  port.load_economy_state = [] { return not_installed(); };
  port.service_owner_loans = [](u64, s64) { return not_installed(); };
  port.persist_finalized_day = [](s64, s64) { return not_installed(); };
  port.persist_production_event = [](const EconomicProductionEvent&) {};
  return port;
}

// Starts with every entry the forwarders use filled in, which is why they call without a null
// check.
Economy_Store_Port economy_store_port = default_economy_store_port();

Economy_Port_Result server_load_economy_state() { return economy_store_port.load_economy_state(); }

Economy_Port_Result finance_service_owner_for_target(u64 owner_id, s64 game_day) {
  return economy_store_port.service_owner_loans(owner_id, game_day);
}

Economy_Port_Result economy_persist_finalized_day_for_target(s64 game_day, s64 next_open_day) {
  return economy_store_port.persist_finalized_day(game_day, next_open_day);
}

void economy_persist_production_event_for_target(const EconomicProductionEvent& event) {
  economy_store_port.persist_production_event(event);
}
