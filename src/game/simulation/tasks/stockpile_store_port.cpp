// The durable store's face for stockpiles (see stockpile_store_port.h).
#include "game/simulation/tasks/stockpile_store_port.h"

namespace {
// Fills the port with procedures that only return false, so callers see a failure until others are
// assigned.
bool persist_without_store(const Stockpile&, SimulationUnit*) { return false; }
bool remove_without_store(u64) { return false; }
}  // namespace

Stockpile_Store_Port default_stockpile_store_port() {
  Stockpile_Store_Port port{};
  port.persist_stockpile_create_for_target = persist_without_store;
  port.remove_stockpile_persistence_for_target = remove_without_store;
  return port;
}

// Set by a function call, so other files' static initialisers must not rely on it.
Stockpile_Store_Port stockpile_store_port = default_stockpile_store_port();
