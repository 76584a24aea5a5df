// The item runtime's face for block updates and crafting (see item_runtime_port.h).
#include "game/simulation/inventory/item_runtime_port.h"

#include "game/simulation/changes/change_recorders.h"
#include "game/simulation/inventory/item_runtime.h"
#include "game/simulation/world/entity_lookup.h"
#include "game/simulation/world/simulation_unit_payload.h"

// Holds the table of procedures that the wrappers below call through. It starts with null
// pointers, which each wrapper tests before calling, so a call made before installation reports
// failure instead of crashing. Recording a spawn bypasses the table and works on the stack
// directly.
Item_Runtime_Port item_runtime_port{};

namespace {
// The drop's callers name the entity too; the stack's holder is looked up again from the stack.
bool drop_for_entity_destroy(Entity*, u64 stack_id, world_tile tile) { return drop_entity_stack_to_world(stack_id, tile); }
}  // namespace

void install_item_runtime() {
  // Only the spawn pointer of the table is set here; the event recorder's pointer is left as it
  // was. The other two assignments fill hooks outside the table.
  item_runtime_port.spawn_item_in_world = spawn_item_in_world_for_target;
  drop_entity_item_to_world = drop_for_entity_destroy;
  simulation_unit_migrate_items_out = migrate_items_out;
}

ItemSpawnResult spawn_item_in_world(const Type_Info* item_type, s64 count, u64 owner_id, world_tile pos) {
  if (item_runtime_port.spawn_item_in_world) return item_runtime_port.spawn_item_in_world(item_type, count, owner_id, pos);
  ItemSpawnResult result;
  result.error = ItemSpawnError::STORAGE_INSERT_FAILED;
  return result;
}

u64 record_economic_production_event(SimulationUnit* unit, EconomicProductionEvent* event) {
  // Zero means that no event was recorded, so callers must not take it for an id.
  if (!item_runtime_port.record_economic_production_event) return 0;
  return item_runtime_port.record_economic_production_event(unit, event);
}

bool record_item_spawn_committed_change(const ItemSpawnResult& result) {
  if (!result.ok) return false;
  if (result.operation != ItemSpawnOperation::CREATE && result.operation != ItemSpawnOperation::UPDATE) return false;
  ItemStack* stack = get_item_raw(result.id);
  if (!stack) return false;
  // A differing revision means the stack changed after the spawn: a result with revision 3 is
  // refused once the stack is at 4. Revision 0 skips this check.
  if (result.revision != 0 && result.revision != stack->revision) return false;
  auto operation = result.operation == ItemSpawnOperation::CREATE ? CommittedWorldOperation::CREATE
                                                                  : CommittedWorldOperation::UPDATE;
  return record_item_committed_change(stack, operation);
}
