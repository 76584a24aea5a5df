#pragma once
// The hauling phase written the straightforward way, from the per-call stockpile lookups: every
// tile test scans the unit's world slots and every haul task. The indexed phase must queue the
// same hauls in the same order; the tests compare the two and the benchmark times both.
#include "game/item/item_pool.h"
#include "game/domain/players.h"
#include "game/simulation/world/simulation_units.h"
#include "game/simulation/tasks/stockpile_hauling.h"
#include "game/simulation/tasks/stockpiles.h"

inline s64 schedule_stockpile_hauling_reference() {
  s64 queued = 0;
  for (SimulationUnit& unit : unit_tables.units) {
    if (!unit.authoritative) continue;
    for (const ItemSlot& slot : unit.world_item_slots.slots) {
      ItemStack* stack = slot_get_stack(&slot);
      if (!stack || stack->count <= 0 || has_flag(stack->state, ITEM_STATE::DESTROYED) ||
          has_flag(stack->state, ITEM_STATE::RESERVED)) {
        continue;
      }
      if (find_stockpile_containing(stack->owner_id, slot.pos)) continue;
      const Player* player = get_player(stack->owner_id);
      if (!player) continue;
      Stockpile* best = find_best_stockpile_for_owner(stack->owner_id, slot.pos, stack);
      if (!best) continue;
      Stockpile_Tile tile = get_next_stockpile_tile(best->id, stack);
      if (!tile.found) continue;
      if (schedule_stockpile_haul_transaction(player, stack, best, tile.tile)) queued++;
    }
  }
  return queued;
}
