// Unit lookups and residency writes (see simulation_unit_lookup.h).
#include "game/simulation/world/simulation_unit_lookup.h"

#include <limits>

#include "engine/assert.h"
#include "game/block/block_footprint.h"

namespace {
// Decides which squares are legal units, finds the unit that owns a place, and writes the links
// from chunks, blocks and entities to their owners. Positions, tiles and chunk keys all end in
// find_simulation_unit_containing, which walks the unit storage and prefers the smallest square;
// an id goes through the index instead. The bounds check also rules out overflow, so code that has
// passed it can add and compare corners plainly.
constexpr s64 S64_MAX = std::numeric_limits<s64>::max();

// (value + offset) is a multiple of the power-of-two size; wrapping keeps the low bits right.
bool on_grid(s64 value, s64 offset, s64 size) {
  return ((static_cast<u64>(value) + static_cast<u64>(offset)) & static_cast<u64>(size - 1)) == 0;
}
}  // namespace

bool simulation_unit_bounds_valid(vec2l min, s64 size) {
  // Rejects a size whose square would not fit in s64, which also keeps the chunk capacity from
  // overflowing.
  if (size <= 0 || size > S64_MAX / size) return false;
  if ((size & (size - 1)) != 0) return false;
  // Keeps min + size representable for the containment and overlap tests.
  if (min.x > S64_MAX - size || min.y > S64_MAX - size) return false;
  // Offsets 1 and 32 stand for grids through -1 and -32. At size 32, a min of 31 gives 32 on the
  // first and passes; a min of 0 gives 1 there but 32 on the second. Both axes must lie on the
  // same grid.
  bool initial = on_grid(min.x, 1, size) && on_grid(min.y, 1, size);
  bool legacy = on_grid(min.x, 32, size) && on_grid(min.y, 32, size);
  return initial || legacy;
}

bool simulation_unit_contains_chunk(const SimulationUnit* unit, vec2l key) {
  if (!unit || !simulation_unit_bounds_valid(unit->min, unit->size)) return false;
  // The upper edge is excluded: a unit at -1 of size 32 holds keys -1 to 30, and 31 belongs to its
  // neighbour.
  return key.x >= unit->min.x && key.x < unit->min.x + unit->size && key.y >= unit->min.y &&
         key.y < unit->min.y + unit->size;
}

u64 simulation_unit_chunk_capacity(const SimulationUnit* unit) {
  return unit ? static_cast<u64>(unit->size) * static_cast<u64>(unit->size) : 0;
}

u64 simulation_unit_loaded_chunk_count(const SimulationUnit* unit) {
  if (!unit) return 0;
  u64 count = 0;
  // Walks every chunk in storage, so the cost follows the whole map and not this unit's size.
  for (const Chunk& chunk : tilemap.chunk_storage) {
    if (chunk.unit == unit) count++;
  }
  return count;
}

SimulationUnit* find_simulation_unit(vec2l min, s64 size) {
  for (SimulationUnit& unit : unit_tables.units) {
    if (simulation_unit_runs(unit) && unit.min.x == min.x && unit.min.y == min.y && unit.size == size) return &unit;
  }
  return nullptr;
}

SimulationUnit* find_simulation_unit_containing(vec2l key, bool ready_only) {
  SimulationUnit* chosen = nullptr;
  for (SimulationUnit& unit : unit_tables.units) {
    if (!unit.authoritative || (ready_only && !unit.ready)) continue;
    if (!simulation_unit_contains_chunk(&unit, key)) continue;
    // The strict comparison keeps the first of equal sizes. Where units of 32 and 16 both cover
    // the key, the 16 wins in either storage order.
    if (!chosen || unit.size < chosen->size) chosen = &unit;
  }
  return chosen;
}

bool simulation_unit_sole_owner_of_square(const SimulationUnit* unit) {
  if (!unit || !simulation_unit_runs(*unit) || !simulation_unit_bounds_valid(unit->min, unit->size)) return false;
  for (const SimulationUnit& other : unit_tables.units) {
    // Larger units are skipped because the lookup prefers this one to them. Equal sizes must be
    // tested, as one earlier in storage would win.
    if (&other == unit || !simulation_unit_runs(other) || other.size > unit->size) continue;
    if (!simulation_unit_bounds_valid(other.min, other.size)) continue;
    // Squares that just touch do not overlap: one ending at 15 and one starting at 15 fail the
    // strict comparison.
    const bool overlaps = other.min.x < unit->min.x + unit->size && unit->min.x < other.min.x + other.size &&
                          other.min.y < unit->min.y + unit->size && unit->min.y < other.min.y + other.size;
    if (overlaps) return false;
  }
  return true;
}

SimulationUnit* get_simulation_unit(vec2 position) { return find_simulation_unit_containing(world_to_chunk(position), true); }

SimulationUnit* get_simulation_unit(world_tile tile) { return find_simulation_unit_containing(world_tile_chunk(tile), true); }

SimulationUnit* get_simulation_unit(chunk_key key) { return find_simulation_unit_containing(key, true); }

SimulationUnit* get_simulation_unit(u64 id) {
  SimulationUnit* const* found = unit_tables.units_by_id.find(id);
  return found ? *found : nullptr;
}

bool assign_chunk_to_simulation_unit(Chunk* chunk, SimulationUnit* unit) {
  if (!chunk || !unit || !unit->authoritative) return false;
  if (!simulation_unit_contains_chunk(unit, chunk->key)) return false;
  // A chunk must be released by its old unit before another can take it. Assigning it to the same
  // unit again passes and refreshes the epoch.
  if (chunk->unit && chunk->unit != unit) return false;
  chunk->unit = unit;
  chunk->authority_epoch = unit->authority_epoch;
  return true;
}

void register_block_in_chunk(u64 id, chunk_key key) {
  if (id == 0) return;
  Chunk* chunk = get_chunk(key);
  Block* block = chunk ? find_block_in_storage(chunk->blocks, id) : nullptr;
  // A registered block holds its tiles under its own id: generation leaves them pending.
  if (chunk && block && !index_block_footprint(chunk, block)) {
    quorls_assert(false, "block footprint occupancy disagrees while registering id=% pos=% chunk=%", id, block->pos,
                  key);
    return;
  }
  // Reached as well when the chunk is not loaded or does not hold the block; the index entry is
  // then written without any occupancy.
  tilemap.block_to_chunk.set(id, key);
}

void register_block_in_chunk(u64 id, Chunk* chunk) {
  if (chunk) register_block_in_chunk(id, chunk->key);
}

void register_entity_in_simulation_unit(u64 id, SimulationUnit* unit) {
  if (!unit) return;
  // A worker must not write another unit at all, so the check comes before the write.
  if (simulation_unit_worker && unit != simulation_unit_worker) {
    quorls_assert(false, "worker attempted to register entity % in foreign SimulationUnit %", id, unit->id);
    return;
  }
  // The entity is stamped with its unit on workers too, since this write stays inside the worker's
  // own unit.
  if (Entity* entity = find_entity_in_storage(unit->entities, id)) entity->unit_id = simulation_unit_id{unit->id};
  // On a worker the post-barrier re-indexing records the entity from the unit journal.
  if (!simulation_unit_worker) tilemap.entity_to_simulation_unit.set(id, unit->id);
}
