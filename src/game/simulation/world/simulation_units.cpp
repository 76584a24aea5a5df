// The unit tables and the worker context. Tables: main thread only; context: per thread.
#include "game/simulation/world/simulation_units.h"

#include "game/block/block_footprint.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/world/world_ports.h"

Simulation_Unit_Tables unit_tables;
u64 simulation_topology_revision = 1;
thread_local SimulationUnit* simulation_unit_worker = nullptr;

void install_simulation_unit_world_ports() {
  world_ports().unit_is_authoritative_and_ready = [](const SimulationUnit* unit) {
    return unit && simulation_unit_runs(*unit);
  };
  // A registered block holds its tiles under its own id: generation leaves them pending.
  simulation_index_block_footprint = [](Chunk* chunk, Block* block) { return index_block_footprint(chunk, block); };
}
