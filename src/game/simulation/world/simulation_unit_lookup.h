#pragma once
// Which squares are legal units, the lookups from a position, tile, chunk key or id to the unit
// that owns it, and the residency writes: a chunk joining a unit, a block registered in its
// chunk, an entity registered in its unit.
// State: lookups read unit storage without locks (it does not change during the unit phase,
// so workers may use them); the residency writes are main thread only, except that a worker
// may register an entity of its own unit (the global table is then left to the re-indexing).
#include "engine/math.h"
#include "game/world/chunk.h"
#include "game/simulation/world/simulation_units.h"

bool simulation_unit_bounds_valid(vec2l min, s64 size);
bool simulation_unit_contains_chunk(const SimulationUnit* unit, vec2l key);
u64 simulation_unit_chunk_capacity(const SimulationUnit* unit);
u64 simulation_unit_loaded_chunk_count(const SimulationUnit* unit);

// The first authoritative, ready unit in storage order with exactly this square.
SimulationUnit* find_simulation_unit(vec2l min, s64 size);
// The smallest authoritative (and ready, when asked) unit with a legal square that covers the
// key; between equal sizes the first in storage order.
SimulationUnit* find_simulation_unit_containing(vec2l key, bool ready_only);
// True when the ready-only lookup answers this unit for every chunk of its square: it is
// authoritative and ready with a legal square, and no other such unit of its size or smaller
// overlaps it. A caller looking up many positions of one unit then needs no search for those
// inside the square.
bool simulation_unit_sole_owner_of_square(const SimulationUnit* unit);

SimulationUnit* get_simulation_unit(vec2 position);  // pixels
SimulationUnit* get_simulation_unit(world_tile tile);
SimulationUnit* get_simulation_unit(chunk_key key);
SimulationUnit* get_simulation_unit(u64 id);  // any state

bool assign_chunk_to_simulation_unit(Chunk* chunk, SimulationUnit* unit);

// Enters the block's footprint in the chunk's occupancy and the block index.
void register_block_in_chunk(u64 id, chunk_key key);
void register_block_in_chunk(u64 id, Chunk* chunk);
void register_entity_in_simulation_unit(u64 id, SimulationUnit* unit);

// Calls visit(Chunk*) for every loaded chunk of the unit's square that the unit owns, row by
// row (y ascending, x ascending within a row).
template <typename Visit>
void for_each_unit_chunk(SimulationUnit* unit, Visit visit) {
  for (s64 dy = 0; dy < unit->size; dy++) {
    for (s64 dx = 0; dx < unit->size; dx++) {
      Chunk* chunk = get_chunk(make_chunk_key(unit->min.x + dx, unit->min.y + dy));
      if (chunk && chunk->unit == unit) visit(chunk);
    }
  }
}

