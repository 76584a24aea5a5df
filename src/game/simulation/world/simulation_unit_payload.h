#pragma once
// Payload migration: moving a unit's entities, item stacks and stockpiles to the units that now
// contain them (inside split, merge and their rollbacks), the per-tick boundary crossers, and
// the test that a unit's payload lies inside its square. Failures are results; nothing logs.
// State: main thread only, after the unit jobs' barrier or inside a topology change.
#include "engine/base.h"

struct SimulationUnit;

// True when every item and stockpile that had to leave has left, and then the unit is empty
// (`retiring`: it is about to be destroyed) or holds only what lies inside it.
bool migrate_simulation_unit_payload(SimulationUnit* from, bool retiring);
bool migrate_items_to_current_units(SimulationUnit* unit);
bool migrate_stockpiles_to_current_units(SimulationUnit* unit);
bool simulation_unit_payload_inside(SimulationUnit* unit);

// Entities and loose stacks that crossed a border this tick, for every running unit.
void migrate_simulation_unit_crossers();
