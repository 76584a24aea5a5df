#pragma once
// The narrow face of the item runtime and the economy's event recorder that block updates and
// the craft cycle use. The item runtime and the economy install their procedures at start-up;
// until then each call reports failure (no stack, no event), so nothing half-happens.
// State: installed on the main thread before any simulation runs, read-only afterwards; the
// procedures themselves run on the caller's thread under the runtime's own rules.
#include "game/item/item_pool.h"
#include "generated/records.h"

struct SimulationUnit;

struct Item_Runtime_Port {
  // Spawns `count` items of the kind on the ground at the tile, in the unit holding it; may merge
  // into a stack of the same kind and owner there (operation UPDATE). Records no change.
  ItemSpawnResult (*spawn_item_in_world)(const Type_Info* item_type, s64 count, u64 owner_id, world_tile pos);
  // Gives the event an id and time, keeps it in the unit and journals it; its id, or 0.
  u64 (*record_economic_production_event)(SimulationUnit* unit, EconomicProductionEvent* event);
};
extern Item_Runtime_Port item_runtime_port;

ItemSpawnResult spawn_item_in_world(const Type_Info* item_type, s64 count, u64 owner_id, world_tile pos);
u64 record_economic_production_event(SimulationUnit* unit, EconomicProductionEvent* event);

// Records the spawn's operation for its stack: false unless the result is ok with CREATE or
// UPDATE, the stack exists and a non-zero result revision equals the stack's.
bool record_item_spawn_committed_change(const ItemSpawnResult& result);
