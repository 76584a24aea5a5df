// The server's item storage port (see item_storage_target.h).
#include "game/simulation/inventory/item_storage_target.h"

#include "engine/assert.h"
#include "game/block/block_getters.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/world/simulation_units.h"

namespace {
// Tells the item model where stacks, pools and slot storage live among the simulation units. On
// the main thread locators come from a shared table; while simulation_unit_worker is set, that
// unit's own pool settles where its stacks are and the table is left unwritten. Owners are
// resolved by kind to their slot storage or to a pool id, which is the id of a unit. The amount
// queries add up the pools of authoritative units.
bool own_pool_index_of(const SimulationUnit* unit, u64 id, s64* index) {
  for (s64 i = 0; i < unit->item_pool.stacks.count; i++) {
    if (unit->item_pool.stacks[i].id == id) {
      *index = i;
      return true;
    }
  }
  return false;
}

// Searches the worker's own entities first, so one held there is found even if the map has no
// entry for it or names another unit. After that only the mapped unit is tried; null means neither
// had it.
Entity* entity_anywhere(u64 id) {
  const u64* unit_id = tilemap.entity_to_simulation_unit.find(id);
  if (SimulationUnit* worker = simulation_unit_worker) {
    if (Entity* own = find_entity_in_storage(worker->entities, id)) return own;
  }
  SimulationUnit* unit = unit_id ? get_simulation_unit(*unit_id) : nullptr;
  return unit ? find_entity_in_storage(unit->entities, id) : nullptr;
}

bool worker_unit(u64* unit_id) {
  if (!simulation_unit_worker) return false;
  *unit_id = simulation_unit_worker->id;
  return true;
}
}  // namespace

// A table entry naming another pool is handed back unchecked; one naming the worker's own pool
// must prove itself. Example: in worker unit 7 the table says {7, 3}, but index 3 now holds a
// different stack; the scan finds the id at index 1 and the answer is {7, 1}. On false, out is {0,
// 0}.
bool get_item_locator_for_target(u64 id, ItemLocator* out) {
  *out = ItemLocator{0, 0};
  const ItemLocator* entry = unit_tables.item_locators.find(id);
  SimulationUnit* worker = simulation_unit_worker;
  if (entry && !worker) {
    *out = *entry;
    return true;
  }
  if (entry && worker) {
    const ItemPool& own = worker->item_pool;
    if (entry->pool_id != worker->id) {
      *out = *entry;
      return true;
    }
    // The entry may be older than the worker's latest moves, so the index is checked against the
    // current count before it is used, and the id is compared last.
    if (entry->stack_index >= 0 && entry->stack_index < own.stacks.count && own.stacks[entry->stack_index].id == id) {
      *out = *entry;
      return true;
    }
  }
  if (!worker) return false;
  // The worker's own writes never reach the table; its own pool is the truth.
  s64 index = 0;
  if (!own_pool_index_of(worker, id, &index)) return false;
  *out = ItemLocator{worker->id, index};
  return true;
}

// On a worker this stores nothing and only checks that the pool is its own; later lookups there
// find the stack by scanning the pool.
void set_item_locator_for_target(u64 id, ItemLocator locator) {
  if (SimulationUnit* worker = simulation_unit_worker) {
    quorls_assert(locator.pool_id == worker->id, "worker attempted to index item % in foreign SimulationUnit %", id,
                  locator.pool_id);
    return;
  }
  unit_tables.item_locators.set(id, locator);
}

// On a worker the old entry stays in the table. The id check in the lookup keeps such an entry
// from being taken for a live stack of the worker's own pool.
void remove_item_locator_for_target(u64 id) {
  if (!simulation_unit_worker) unit_tables.item_locators.remove(id);
}

ItemPool* get_item_pool_for_target(u64 pool_id) {
  SimulationUnit* unit = get_simulation_unit(pool_id);
  return unit && unit->authoritative ? &unit->item_pool : nullptr;
}

// Gives a pointer into the owner itself, so writes through it change the owner directly. Only the
// unit case demands authority here.
ItemSlotStorage* resolve_item_slot_storage_for_target(ItemOwner owner) {
  switch (owner.kind) {
    case OWNER_KIND::WORKSHOP: {
      Workshop* workshop = get_workshop_globally_raw(owner.key);
      return workshop ? &workshop->item_slots : nullptr;
    }
    case OWNER_KIND::EXCHANGE: {
      Exchange* exchange = get_exchange_globally_raw(owner.key);
      return exchange ? &exchange->item_slots : nullptr;
    }
    case OWNER_KIND::ENTITY: {
      Entity* entity = entity_anywhere(owner.key);
      return entity ? &entity->item_slots : nullptr;
    }
    case OWNER_KIND::SIMULATION_UNIT: {
      SimulationUnit* unit = get_simulation_unit(owner.key);
      return unit && unit->authoritative ? &unit->world_item_slots : nullptr;
    }
    default: return nullptr;
  }
}

// The tile and the flag are unnamed because the answer depends on the owner alone; they remain to
// fit the port's signature.
bool item_pool_id_for_owner_for_target(ItemOwner owner, world_tile, bool, u64* pool_id) {
  *pool_id = 0;
  switch (owner.kind) {
    // The key already is the pool id, so it is returned without checking that such a unit exists.
    case OWNER_KIND::SIMULATION_UNIT: *pool_id = owner.key; return true;
    case OWNER_KIND::ENTITY: {
      const u64* unit_id = tilemap.entity_to_simulation_unit.find(owner.key);
      if (!unit_id) return false;
      *pool_id = *unit_id;
      return true;
    }
    case OWNER_KIND::WORKSHOP:
    case OWNER_KIND::EXCHANGE: {
      const chunk_key* key = tilemap.block_to_chunk.find(owner.key);
      Chunk* chunk = key ? get_chunk(*key) : nullptr;
      if (!chunk || !chunk->unit) return false;
      *pool_id = chunk->unit->id;
      return true;
    }
    default: return false;
  }
}

s64 item_amount_for_target(u64 owner_id, const Type_Info* item_type, ITEM_LOCATION locations,
                           ITEM_RESERVATION reservation) {
  s64 sum = 0;
  for_each_simulation_unit([&](SimulationUnit& unit) {
    // The flag after the owner id turns the owner filter on. The all-owners query passes false, so
    // its 0 is a filler and not a search for unowned stacks.
    if (unit.authoritative) sum += item_amount_in_pool(&unit.item_pool, owner_id, true, item_type, locations, reservation);
  });
  return sum;
}

s64 item_amount_all_owners_for_target(const Type_Info* item_type, ITEM_LOCATION locations, ITEM_RESERVATION reservation) {
  s64 sum = 0;
  for_each_simulation_unit([&](SimulationUnit& unit) {
    if (unit.authoritative) sum += item_amount_in_pool(&unit.item_pool, 0, false, item_type, locations, reservation);
  });
  return sum;
}

void install_item_storage_target() {
  Item_Storage_Port& port = item_storage_port();
  port.get_item_locator = get_item_locator_for_target;
  port.set_item_locator = set_item_locator_for_target;
  port.remove_item_locator = remove_item_locator_for_target;
  port.get_item_pool = get_item_pool_for_target;
  port.resolve_item_slot_storage = resolve_item_slot_storage_for_target;
  port.item_pool_id_for_owner = item_pool_id_for_owner_for_target;
  port.get_entity_raw = entity_anywhere;
  port.current_worker_unit = worker_unit;
}
