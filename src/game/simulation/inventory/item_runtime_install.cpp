// Binding the item runtime into the seams that other simulation code calls (see item_runtime.h).
#include "game/simulation/world/entity_lookup.h"
#include "game/simulation/inventory/item_runtime.h"
#include "game/simulation/world/simulation_unit_payload.h"
#include "game/simulation/inventory/item_runtime_port.h"

namespace {
// The hook's callers name the entity too; the stack's holder is looked up again from the stack.
bool drop_for_entity_destroy(Entity*, u64 stack_id, world_tile tile) { return drop_entity_stack_to_world(stack_id, tile); }
}  // namespace

void install_item_runtime() {
  item_runtime_port.spawn_item_in_world = spawn_item_in_world_for_target;
  drop_entity_item_to_world = drop_for_entity_destroy;
  simulation_unit_migrate_items_out = migrate_items_out;
}
