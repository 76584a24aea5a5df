// Stockpile rules, lookups, creation and removal (see stockpiles.h). Main thread only.
#include "game/simulation/tasks/stockpiles.h"

#include <cmath>
#include <limits>

#include "game/item/item_pool.h"
#include "game/simulation/changes/change_recorders.h"
#include "game/simulation/inventory/item_runtime.h"
#include "game/simulation/persistent_ids.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/simulation_ports.h"
#include "game/model/task_manager.h"

namespace {

using Op = CommittedWorldOperation;

// Manages stockpiles as rectangles held in the tables of simulation units and picks the tile where
// a haul should drop its goods. Creation runs through validity, unit lookup, overlap, runtime
// table, store and journal in that order, undoing the earlier steps when a later one fails. Tile
// choice reads three shared sources: the stockpile record, the unit's world item slots and the
// stored haul tasks. A haul counts as pending until it is completed or cancelled, and a pending
// haul both reserves its target tile and blocks removal of its stockpile.
bool haul_pending(const StockpileHaulTask& haul) {
  return haul.task.state != TASK_STATE::COMPLETED && haul.task.state != TASK_STATE::CANCELLED;
}

// An unfinished haul of this stockpile targets the tile.
bool tile_has_pending_haul(u64 stockpile_id, world_tile pos) {
  // Without task storage there are no hauls, so no tile is held.
  if (!task_manager.tasks) return false;
  for (const StockpileHaulTask& haul : task_manager.tasks->_stockpilehaultask) {
    // The location compared here is the drop tile; where the goods come from is kept apart in the
    // haul's source_location.
    if (static_cast<u64>(haul.stockpileid) == stockpile_id && haul.task.location == pos && haul_pending(haul)) {
      return true;
    }
  }
  return false;
}

// Reserved stacks still occupy their tile, although stack_takes_merge refuses them, so such a tile
// is neither a merge target nor free.
bool stack_occupies_tile(const ItemStack* stack) {
  return stack && !has_flag(stack->state, ITEM_STATE::DESTROYED) && stack->count > 0;
}

bool stack_takes_merge(const ItemStack* stack, const ItemStack* incoming) {
  return stack && !has_flag(stack->state, ITEM_STATE::DESTROYED) && !has_flag(stack->state, ITEM_STATE::RESERVED) &&
         stack->owner_id == incoming->owner_id && stack->item_type == incoming->item_type &&
         stack_counts_fit(stack->count, incoming->count);
}

// Several slots may share a position, so the search goes on past a stack that does not match.
bool unit_tile_has_merge_stack(SimulationUnit* unit, world_tile pos, const ItemStack* incoming) {
  for (const ItemSlot& slot : unit->world_item_slots.slots) {
    if (slot.pos == pos && stack_takes_merge(slot_get_stack(&slot), incoming)) return true;
  }
  return false;
}

// Looks at every owner's stockpiles in every unit, so two owners cannot share a tile either.
bool overlaps_any_stockpile(const Stockpile& candidate) {
  for (SimulationUnit& unit : unit_tables.units) {
    for (const auto& entry : unit.stockpiles) {
      if (stockpiles_overlap(&candidate, &entry.value)) return true;
    }
  }
  return false;
}

// Visits the rectangle's tiles row by row (y ascending, x ascending); stops at the first tile
// for which visit returns true and gives it.
template <typename Visit>
Stockpile_Tile first_tile(const Stockpile& stockpile, Visit visit) {
  // Both ends are exclusive: start (2, 5) and end (4, 7) visit (2, 5), (3, 5), (2, 6), (3, 6). An
  // empty rectangle gives the not-found result.
  for (s64 y = stockpile.start.y; y < stockpile.end.y; y++) {
    for (s64 x = stockpile.start.x; x < stockpile.end.x; x++) {
      const world_tile pos = make_world_tile(x, y);
      if (visit(pos)) return {pos, true};
    }
  }
  return {};
}

}  // namespace

bool stack_counts_fit(s64 existing, s64 incoming) {
  constexpr s64 MAX = std::numeric_limits<s64>::max();
  // Subtracting instead of adding keeps the test itself from overflowing. With existing at MAX -
  // 5, an incoming 5 fits and 6 does not. If either count is zero or negative the sum cannot pass
  // MAX, and the early answers also keep MAX - existing from overflowing on a negative count.
  return existing <= 0 || incoming <= 0 || incoming <= MAX - existing;
}

bool stockpile_valid(const Stockpile& s) {
  if (s.id == 0 || s.owner_id == 0) return false;
  if (s.start.x >= s.end.x || s.start.y >= s.end.y) return false;
  // end - 1 cannot overflow: end > start.
  return (s.start.x >> 5) == ((s.end.x - 1) >> 5) && (s.start.y >> 5) == ((s.end.y - 1) >> 5);
}

bool stockpile_contains(const Stockpile& s, world_tile pos) {
  return s.start.x <= pos.x && pos.x < s.end.x && s.start.y <= pos.y && pos.y < s.end.y;
}

bool stockpiles_overlap(const Stockpile* a, const Stockpile* b) {
  if (!a || !b) return false;
  // Strict comparisons let neighbours touch: x ranges 0 to 4 and 4 to 8 share no tile, because 4 <
  // 4 is false.
  return a->start.x < b->end.x && b->start.x < a->end.x && a->start.y < b->end.y && b->start.y < a->end.y;
}

Stockpile* get_stockpile(u64 id) {
  if (id == 0) return nullptr;
  for (SimulationUnit& unit : unit_tables.units) {
    if (Stockpile* found = unit.stockpiles.find(id)) return found;
  }
  return nullptr;
}

SimulationUnit* get_stockpile_unit(const Stockpile* stockpile) {
  if (!stockpile) return nullptr;
  SimulationUnit* unit = get_simulation_unit(stockpile->start);
  // Checking the start chunk is enough, since a valid stockpile lies within one chunk.
  if (!unit || !simulation_unit_contains_chunk(unit, world_tile_chunk(stockpile->start))) return nullptr;
  return unit;
}

Stockpile* find_stockpile_containing(u64 owner_id, world_tile pos) {
  for (SimulationUnit& unit : unit_tables.units) {
    for (auto& entry : unit.stockpiles) {
      if (entry.value.owner_id == owner_id && stockpile_contains(entry.value, pos)) return &entry.value;
    }
  }
  return nullptr;
}

void init_stockpile(Stockpile* stockpile, u64 owner_id, world_tile start, world_tile end) {
  *stockpile = Stockpile{};
  stockpile->id = allocate_persistent_id(game_simulation.runtime.persistent_id_allocator);
  stockpile->owner_id = owner_id;
  stockpile->start = start;
  stockpile->end = end;
}

Stockpile* create_stockpile_in_world(u64 owner_id, world_tile start, world_tile end) {
  Stockpile record;
  init_stockpile(&record, owner_id, start, end);
  // Checked only after init_stockpile because the rule also demands a nonzero id.
  if (!stockpile_valid(record)) return nullptr;
  SimulationUnit* unit = get_simulation_unit(record.start);
  if (!unit || !unit->authoritative) return nullptr;
  // The record is not in any table yet, so it cannot collide with itself.
  if (overlaps_any_stockpile(record)) return nullptr;
  unit->stockpiles.set(record.id, record);
  if (!stockpile_store_port.persist_stockpile_create_for_target(record, unit)) {
    unit->stockpiles.remove(record.id);
    return nullptr;
  }
  if (!stockpile_publish_create(&record)) {
    // The row must go again, or the store would hold a stockpile the runtime never announced.
    stockpile_store_port.remove_stockpile_persistence_for_target(record.id);
    unit->stockpiles.remove(record.id);
    return nullptr;
  }
  // Returns the table's own row, since record is a local that ends with this call.
  return unit->stockpiles.find(record.id);
}

bool remove_stockpile_from_world(u64 id) {
  Stockpile* stockpile = get_stockpile(id);
  SimulationUnit* unit = get_stockpile_unit(stockpile);
  // Also covers an unknown id: a null stockpile gives a null unit, so the dereference below is
  // never reached.
  if (!unit) return false;
  for (const ItemSlot& slot : unit->world_item_slots.slots) {
    // Any stack the slot yields blocks removal, without the count and state tests of
    // stack_occupies_tile.
    if (slot_get_stack(&slot) && stockpile_contains(*stockpile, slot.pos)) return false;
  }
  if (task_manager.tasks) {
    for (const StockpileHaulTask& haul : task_manager.tasks->_stockpilehaultask) {
      if (static_cast<u64>(haul.stockpileid) == id && haul_pending(haul)) return false;
    }
  }
  // The store goes first: if it refuses, the runtime record is still in place and both sides
  // agree.
  if (!stockpile_store_port.remove_stockpile_persistence_for_target(id)) return false;
  return unit->stockpiles.remove(id);
}

void deinit_authoritative_stockpiles() {
  for (SimulationUnit& unit : unit_tables.units) unit.stockpiles.reset();
}

// Forwards to the two-argument overload, so this is not recursion.
void remember_stockpile_id(u64 id) { remember_stockpile_id(game_simulation.runtime.persistent_id_allocator, id); }

bool stockpile_tile_unavailable(const Stockpile* stockpile, world_tile pos) {
  if (!stockpile || !stockpile_contains(*stockpile, pos)) return true;
  SimulationUnit* unit = get_stockpile_unit(stockpile);
  if (!unit) return true;
  for (const ItemSlot& slot : unit->world_item_slots.slots) {
    if (slot.pos == pos && stack_occupies_tile(slot_get_stack(&slot))) return true;
  }
  return tile_has_pending_haul(stockpile->id, pos);
}

bool stockpile_tile_merges(const Stockpile* stockpile, world_tile pos, const ItemStack* incoming) {
  if (!stockpile || !incoming || !stockpile_contains(*stockpile, pos)) return false;
  SimulationUnit* unit = get_stockpile_unit(stockpile);
  if (!unit || tile_has_pending_haul(stockpile->id, pos)) return false;
  return unit_tile_has_merge_stack(unit, pos, incoming);
}

Stockpile_Tile get_next_stockpile_tile(u64 stockpile_id, const ItemStack* incoming) {
  const Stockpile* stockpile = get_stockpile(stockpile_id);
  if (!stockpile || !stockpile_valid(*stockpile) || !incoming) return {};
  SimulationUnit* unit = get_stockpile_unit(stockpile);
  if (!unit) return {};
  // The first pass looks over the whole rectangle for a merge, so a matching stack in the last row
  // wins over an empty tile in the first.
  Stockpile_Tile merge = first_tile(*stockpile, [&](world_tile pos) {
    return !tile_has_pending_haul(stockpile->id, pos) && unit_tile_has_merge_stack(unit, pos, incoming);
  });
  if (merge.found) return merge;
  return first_tile(*stockpile, [&](world_tile pos) { return !stockpile_tile_unavailable(stockpile, pos); });
}

Stockpile* find_best_stockpile_for_owner(u64 owner_id, world_tile origin, const ItemStack* incoming) {
  Stockpile* best = nullptr;
  f32 best_distance = 0;
  for (SimulationUnit& unit : unit_tables.units) {
    // Only authoritative units may offer a destination.
    if (!unit.authoritative) continue;
    for (auto& entry : unit.stockpiles) {
      Stockpile& candidate = entry.value;
      if (candidate.owner_id != owner_id) continue;
      Stockpile_Tile tile = get_next_stockpile_tile(candidate.id, incoming);
      if (!tile.found) continue;
      const f32 distance = item_tile_distance(tile.tile, origin);
      // The null test makes the initial distance of 0 irrelevant. At equal distance, id 4 replaces
      // id 7 but id 9 does not, so the result does not depend on storage order.
      if (!best || distance < best_distance || (distance == best_distance && candidate.id < best->id)) {
        best = &candidate;
        best_distance = distance;
      }
    }
  }
  return best;
}

bool stockpile_publish_create(const Stockpile* stockpile) {
  return stockpile && record_stockpile_committed_change(stockpile->id, stockpile->start, Op::CREATE);
}

bool stockpile_publish_item_update(ItemStack* stack) {
  if (!stack) return false;
  // Advanced first so that the journal call sees the stack at its new revision.
  advance_item_revision(stack);
  return record_item_committed_change(stack, Op::UPDATE);
}

bool stockpile_publish_haul_task_create(const StockpileHaulTask* task) {
  return task && record_task_tree_committed_change(task_id_of(task->task), Op::CREATE, 1);
}
