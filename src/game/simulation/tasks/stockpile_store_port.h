#pragma once
// What stockpile creation and removal ask of the durable store: write the new stockpile's row
// at once (so the store can refuse it) and delete a row. The server installs its procedures at
// start-up; until then both fail, so no stockpile is made or removed without a store.
// State: installed on the main thread before the first tick; called on the main thread only.
#include "generated/records.h"

struct SimulationUnit;

struct Stockpile_Store_Port {
  // True only when the store holds the stockpile's row under the stockpile's id, written under
  // the unit's authority fence. Logs its own failure.
  bool (*persist_stockpile_create_for_target)(const Stockpile& stockpile, SimulationUnit* unit);
  // True when the row delete was carried out. Logs nothing.
  bool (*remove_stockpile_persistence_for_target)(u64 id);
};
extern Stockpile_Store_Port stockpile_store_port;

// The defaults of every procedure (tests restore them between cases).
Stockpile_Store_Port default_stockpile_store_port();
