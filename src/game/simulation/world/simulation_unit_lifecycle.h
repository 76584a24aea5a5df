#pragma once
// Creating, destroying and resetting simulation units, their quad-tree siblings, and the two
// predicates that split and merge ask first (payload empty, topology quiescent).
// State: main thread only, outside the unit phase.
#include "engine/math.h"
#include "game/simulation/world/simulation_units.h"

constexpr s64 SIMULATION_UNIT_STABLE_TICKS = 64;
constexpr vec2l SIMULATION_INITIAL_GRID_MIN{-1, -1};
constexpr vec2l SIMULATION_LEGACY_GRID_MIN{-32, -32};

// id 0 takes a fresh persistent id. Null for an illegal square, epoch 0, no id, or a taken id.
SimulationUnit* create_simulation_unit(u64 id, u64 authority_epoch, vec2l min, s64 size, bool ready);
// False for null. Its chunks must have been moved away first.
bool destroy_simulation_unit(SimulationUnit* unit);
// Releases the payload and its index entries; writes nothing to the store or the journal.
void deinit_simulation_unit_contents(SimulationUnit* unit);
// Releases every unit and the entity and item indexes; the topology revision becomes 1.
void reset_tilemap_simulation_unit_storage();

vec2l simulation_unit_parent_min(const SimulationUnit* unit, vec2l grid_min);

struct Simulation_Unit_Siblings {
  SimulationUnit* units[4] = {};  // south-west, east, north, north-east
  bool found = false;
};
Simulation_Unit_Siblings simulation_unit_siblings(const SimulationUnit* unit);

bool simulation_unit_payload_empty(const SimulationUnit* unit);
bool simulation_unit_topology_quiescent(const SimulationUnit* unit);
