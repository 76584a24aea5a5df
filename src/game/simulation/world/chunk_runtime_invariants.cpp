// Chunk and unit ownership invariants (see chunk_runtime_invariants.h). Main thread only.
#include "game/entity/creatures.h"
#include "game/simulation/world/chunk_runtime_invariants.h"

#include "engine/assert.h"
#include "game/world/chunk.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/world/simulation_units.h"

namespace {

// Asserts that chunks, units, entities and item stacks agree on who owns what; it only reads.
// validate_chunk_runtime_invariants first checks the chunks that have a unit, because
// validate_chunk reads it without a null test, then the bounds and entities of the authoritative
// units. A live entity must be registered in tilemap.entity_to_simulation_unit under the unit that
// stores it, and its stacks must be located in the pool of the same id.
void validate_chunk(const Chunk& chunk) {
  const SimulationUnit* unit = chunk.unit;
  quorls_assert(unit->authoritative, "chunk % points to an inactive SimulationUnit", chunk.key);
  quorls_assert(simulation_unit_contains_chunk(unit, chunk.key), "chunk % is outside SimulationUnit % bounds",
                chunk.key, unit->id);
  quorls_assert(chunk.authority_epoch == unit->authority_epoch, "chunk % has inconsistent SimulationUnit ownership",
                chunk.key);
}

void validate_entity(const SimulationUnit& unit, const Entity& entity) {
  if (!entity_is_live(entity)) return;
  const u64 id = static_cast<u64>(entity.id);
  const u64* registered = tilemap.entity_to_simulation_unit.find(id);
  quorls_assert(registered && *registered == unit.id, "entity % is stored in SimulationUnit % but registered to %", id,
                unit.id, registered ? *registered : 0);
  for (const ItemSlot& slot : entity.item_slots.slots) {
    if (slot.stack_id == 0) continue;
    const ItemLocator* locator = unit_tables.item_locators.find(slot.stack_id);
    // A stack without a locator counts as pool 0, so it fails the comparison with any nonzero unit
    // id.
    const u64 pool = locator ? locator->pool_id : 0;
    quorls_assert(pool == unit.id, "entity % in SimulationUnit % owns stack % held by pool %", id, unit.id,
                  slot.stack_id, pool);
  }
}

// Each entity's item slots live in their own heap block, one cache miss per entity when read in
// turn; asking for the blocks a few entities ahead lets those misses overlap.
constexpr s32 SLOT_PREFETCH_DISTANCE = 8;

template <typename Records>
void validate_entities(const SimulationUnit& unit, const Records& records) {
  auto ahead = records.begin();
  const auto end = records.end();
  // Primes the first eight blocks; from then on the loop below asks for one more per record, so
  // record 8 is requested while record 0 is checked. With eight records or fewer, everything is
  // requested here.
  for (s32 i = 0; i < SLOT_PREFETCH_DISTANCE && ahead != end; i++, ++ahead) {
    __builtin_prefetch(ahead->entity.item_slots.slots.data);
  }
  for (const auto& record : records) {
    if (ahead != end) {
      __builtin_prefetch(ahead->entity.item_slots.slots.data);
      ++ahead;
    }
    validate_entity(unit, record.entity);
  }
}

}  // namespace

void validate_chunk_runtime_invariants() {
  for (const Chunk& chunk : tilemap.chunk_storage) {
    if (chunk.unit) validate_chunk(chunk);
  }
  for (const SimulationUnit& unit : unit_tables.units) {
    if (!unit.authoritative) continue;
    quorls_assert(simulation_unit_bounds_valid(unit.min, unit.size), "SimulationUnit % has invalid bounds min=% size=%",
                  unit.id, unit.min, unit.size);
    // Each entity container needs its own call; one that is not named here would go unchecked.
    validate_entities(unit, unit.entities._cart);
    validate_entities(unit, unit.entities._cow);
    validate_entities(unit, unit.entities._quorl);
    validate_entities(unit, unit.entities._pig);
  }
}
