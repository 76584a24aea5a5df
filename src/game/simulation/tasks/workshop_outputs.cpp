// Placing a craft cycle's outputs next to the workshop (see workshop_craft.h).
#include "engine/assert.h"
#include "engine/log/log.h"
#include "game/simulation/changes/change_recorders.h"
#include "game/simulation/inventory/item_runtime.h"
#include "game/simulation/market/economy_production.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/tasks/workshop_craft.h"

namespace {
// Places the active recipe's outputs as world stacks and takes the earlier ones back out if a row
// fails. create_workshop_outputs checks the recipe and that workshop and drop tile share a unit,
// then creates and attaches one stack per row, noting an undo entry and a spawn result for each.
// Only after the last row are the results turned into item changes and one production event, so a
// failed row leaves no journal entries from here. The recipe must still be set, which means
// running before finish_craft_order_cycle or fail_craft_order_cycle.
constexpr s32 MAX_PRODUCTION_LINES = 32;

bool valid_row(const RecipeItemRow& row) { return row.item_type && row.amount > 0; }

void add_line(EconomicProductionEvent* event, const RecipeItemRow& row, ECONOMIC_FLOW_DIRECTION direction) {
  // Sixteen input and sixteen output rows just fill the 32 lines; a row without a type or with an
  // amount of 0 or less is left out.
  if (!valid_row(row) || event->line_count >= MAX_PRODUCTION_LINES) return;
  EconomicProductionLine& line = event->lines[event->line_count++];
  line.item_type = row.item_type;
  line.quantity = row.amount;
  line.direction = direction;
}

// One change per touched stack, in order of first appearance: CREATE when any row created it.
void record_output_changes(const Array<ItemSpawnResult>& results) {
  for (s64 i = 0; i < results.count; i++) {
    bool first = true;
    // Skips an id already handled at a lower index, so a stack that took several rows gets one
    // change.
    for (s64 j = 0; j < i && first; j++) first = results[j].id != results[i].id;
    if (!first) continue;
    bool created = false;
    // Can start at i because no earlier result has this id. For A created, B merged, A merged, the
    // outcome is CREATE for A and UPDATE for B.
    for (s64 j = i; j < results.count; j++) {
      if (results[j].id == results[i].id && results[j].operation == ItemSpawnOperation::CREATE) created = true;
    }
    ItemStack* stack = get_item_raw(results[i].id);
    const auto operation = created ? CommittedWorldOperation::CREATE : CommittedWorldOperation::UPDATE;
    quorls_assert(stack && record_item_committed_change(stack, operation),
                  "workshop output commit publication failed stack=%", results[i].id);
  }
}

void record_production(Workshop* workshop, SimulationUnit* unit) {
  EconomicProductionEvent event{};
  event.producer_id = workshop->block.owner_id;
  event.game_created = -1.0;
  event.location = workshop->block.pos;
  event.kind = ECONOMIC_PRODUCTION_KIND::CRAFTING;
  event.source_id = workshop->block.id;
  const Recipe& recipe = workshop->active_recipe;
  for (s32 i = 0; i < recipe.input_count && i < 16; i++) add_line(&event, recipe.inputs[i], ECONOMIC_FLOW_DIRECTION::INPUT);
  for (s32 i = 0; i < recipe.output_count && i < 16; i++) {
    add_line(&event, recipe.outputs[i], ECONOMIC_FLOW_DIRECTION::OUTPUT);
  }
  quorls_assert(record_economic_production_event(unit, &event) != 0, "workshop economic event publication failed workshop=%",
                workshop->block.id);
}
}  // namespace

void rollback_outputs(const Array<WorkshopOutputRollback>& entries) {
  // Order matters when a row created a stack and a later row merged into it: the merge is reversed
  // while the stack still exists, and then the stack is removed. Going forward, the second entry
  // would find it gone.
  for (s64 i = entries.count - 1; i >= 0; i--) {
    const WorkshopOutputRollback& entry = entries[i];
    if (entry.operation == ItemSpawnOperation::CREATE) {
      quorls_assert(remove_item_from_owner(entry.id), "workshop output rollback could not remove stack=%", entry.id);
      continue;
    }
    ItemStack* stack = get_item_raw(entry.id);
    quorls_assert(stack != nullptr, "workshop output rollback lost merged stack=%", entry.id);
    if (!stack) continue;
    stack->count = entry.previous_count;
    stack->revision = entry.previous_revision;
  }
}

bool create_workshop_outputs(Workshop* workshop, vec2l drop_pos) {
  if (!workshop || !workshop->has_active_recipe) {
    log_warning(Log_Subsystem::TASKS, "workshop.outputs failed: no active recipe workshop=%", workshop ? workshop->block.id : 0);
    return false;
  }
  const u64 workshop_id = workshop->block.id;
  SimulationUnit* unit = get_simulation_unit(world_tile{workshop->block.pos});
  SimulationUnit* drop_unit = get_simulation_unit(world_tile{drop_pos});
  // Attaching goes through the workshop's unit, so a drop tile belonging to another unit is
  // refused, as is a tile with no unit.
  if (!unit || !drop_unit || unit->id != drop_unit->id) {
    log_warning(Log_Subsystem::TASKS, "workshop.outputs failed: invalid SimulationUnit workshop=% drop_pos=%", workshop_id,
                drop_pos);
    return false;
  }
  const Recipe& recipe = workshop->active_recipe;
  Array<WorkshopOutputRollback> created;
  Array<ItemSpawnResult> results;
  created.allocator = temporary_allocator();
  results.allocator = temporary_allocator();
  for (s32 i = 0; i < recipe.output_count && i < 16; i++) {
    const RecipeItemRow& row = recipe.outputs[i];
    if (!valid_row(row)) {
      log_warning(Log_Subsystem::TASKS, "workshop.outputs rejected invalid row workshop=% row=% item=% amount=%",
                  workshop_id, i, row.item_type ? row.item_type->name : "none", row.amount);
      rollback_outputs(created);
      return false;
    }
    const ItemStack stack = create_item_stack(row.item_type, row.amount, 0, workshop->block.owner_id);
    const ItemSpawnResult result = attach_item_to_world(unit, stack, world_tile{drop_pos});
    if (!result.ok) {
      log_warning(Log_Subsystem::TASKS, "workshop.outputs failed: attach stack=% item=% amount=% workshop=% error=%",
                  stack.id, row.item_type->name, row.amount, workshop_id, result.error);
      rollback_outputs(created);
      return false;
    }
    const ItemStack* placed = get_item_raw(result.id);
    if (!placed) {
      rollback_outputs(created);
      return false;
    }
    WorkshopOutputRollback entry;
    entry.id = result.id;
    entry.operation = result.operation;
    if (result.operation == ItemSpawnOperation::UPDATE) {
      // The stack is read after the merge, so the old values are worked back from it: count 12
      // after adding 5 gives 7, and revision 6 gives 5. This relies on a merge adding the full
      // amount and raising the revision by one.
      entry.previous_count = placed->count - row.amount;
      entry.previous_revision = placed->revision < 2 ? UINT64_MAX : placed->revision - 1;
    }
    array_add(created, entry);
    array_add(results, result);
  }
  record_output_changes(results);
  record_production(workshop, unit);
  return true;
}
