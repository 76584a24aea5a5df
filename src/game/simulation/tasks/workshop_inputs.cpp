// Taking a craft cycle's inputs out of the workshop (see workshop_craft.h).
#include "engine/assert.h"
#include "game/simulation/changes/change_recorders.h"
#include "game/simulation/inventory/item_runtime.h"
#include "game/simulation/tasks/workshop_craft.h"

// Checks and takes the inputs of the active recipe from the workshop's item slots.
// consume_recipe_inputs asks is_recipe_satisfied first, then takes row by row while collecting
// undo entries, and journals only once every row is met, so a rollback has no records to retract.
// Rows past 16 are ignored, and a recipe without inputs counts as satisfied.
bool is_recipe_satisfied(const Workshop* workshop) {
  if (!workshop) return false;
  const Recipe& recipe = workshop->active_recipe;
  for (s32 i = 0; i < recipe.input_count && i < 16; i++) {
    const RecipeItemRow& row = recipe.inputs[i];
    if (sum_items_of_type_in_storage(&workshop->item_slots, row.item_type) < row.amount) return false;
  }
  return true;
}

void rollback_consumption(const Array<ItemConsumptionChange>& entries) {
  // If a stack was touched twice, 10 to 7 to 5, its entries hold 10 and 7; undoing last first ends
  // at 10.
  for (s64 i = entries.count - 1; i >= 0; i--) {
    const ItemConsumptionChange& entry = entries[i];
    ItemStack* stack = get_item_raw(entry.id);
    quorls_assert(stack != nullptr, "workshop input rollback lost stack=%", entry.id);
    if (!stack) continue;
    stack->count = entry.previous_count;
    stack->state = entry.previous_state;
    stack->revision = entry.previous_revision;
  }
}

bool consume_recipe_inputs(Workshop* workshop) {
  if (!is_recipe_satisfied(workshop)) return false;
  const Recipe& recipe = workshop->active_recipe;
  Array<ItemConsumptionChange> changes;
  changes.allocator = temporary_allocator();
  for (s32 i = 0; i < recipe.input_count && i < 16; i++) {
    const RecipeItemRow& row = recipe.inputs[i];
    // The first check looks at each row alone. Two rows of 3 of the same type pass it with 4 in
    // the slots, but here the second gets only 1, and everything taken is put back.
    if (consume_items_of_type_in_storage(&workshop->item_slots, row.item_type, row.amount, &changes) < row.amount) {
      rollback_consumption(changes);
      return false;
    }
  }
  for (const ItemConsumptionChange& change : changes) {
    ItemStack* stack = get_item_raw(change.id);
    quorls_assert(stack && record_item_committed_change(stack, change.operation),
                  "workshop input commit publication failed stack=% operation=%", change.id, change.operation);
  }
  record_block_committed_change(&workshop->block, CommittedWorldOperation::UPDATE);
  return true;
}
