// Recipe validation and the recipe table. State: see recipes.h (filled on the main thread at
// start-up, read-only afterwards).
#include "game/object/recipes.h"

#include "engine/log/log.h"

// Turns recipe definitions, which refer to items by name, into table entries that hold resolved
// kinds, then finds them by primary output. A definition is assembled in a local Recipe, one row
// at a time, and joins the table only after the last check passes, so a rejected one leaves no
// trace there.
Array<Recipe> recipes{nullptr, 0, 0, heap_allocator()};

namespace {

// A null kind and Empty both count as no item.
bool is_item_kind(const Type_Info* kind) { return kind && kind != &type_info_Empty; }

// A kind in a message prints as its type name.
const char* recipe_kind_name(const Type_Info* kind) { return kind ? kind->name : "Empty"; }

}  // namespace

// All checks come before the write, so a refused row leaves the recipe unchanged. An item listed
// twice takes two rows; the amounts are not merged.
bool add_recipe_row(Recipe& recipe, const RecipeItemDefinition& row, bool output) {
  std::string_view name = row.item.view();
  if (row.amount <= 0) {
    log_warning(Log_Subsystem::CONTENT, "Recipe row for % has invalid amount %.", name, row.amount);
    return false;
  }
  const Type_Info* kind = item_name_to_type(name);
  if (!is_item_kind(kind)) {
    log_warning(Log_Subsystem::CONTENT, "Recipe row references unknown item type \"%\".", name);
    return false;
  }
  RecipeItemRow* rows = output ? recipe.outputs : recipe.inputs;
  // A reference, so that the increment below reaches the recipe's own count.
  s32& count = output ? recipe.output_count : recipe.input_count;
  if (count >= (output ? MAX_RECIPE_OUTPUTS : MAX_RECIPE_INPUTS)) {
    if (output) {
      log_warning(Log_Subsystem::CONTENT, "Recipe for % has too many outputs. Max is %.",
                  recipe_kind_name(recipe.primary_output), MAX_RECIPE_OUTPUTS);
    } else {
      log_warning(Log_Subsystem::CONTENT, "Recipe for % has too many inputs. Max is %.",
                  recipe_kind_name(recipe.primary_output), MAX_RECIPE_INPUTS);
    }
    return false;
  }
  rows[count] = RecipeItemRow{kind, row.amount};
  count++;
  return true;
}

bool add_recipe_definition(const RecipeDefinition& definition) {
  Recipe recipe{};
  // Empty marks an unnamed primary output until the outputs are known.
  recipe.primary_output = &type_info_Empty;
  recipe.workshop_type = definition.workshop_type;
  std::string_view primary = definition.primary_output.view();
  if (!primary.empty()) {
    recipe.primary_output = item_name_to_type(primary);
    if (!is_item_kind(recipe.primary_output)) {
      log_warning(Log_Subsystem::CONTENT, "Recipe references unknown primary output \"%\".", primary);
      return false;
    }
  }
  for (const RecipeItemDefinition& row : definition.inputs) {
    if (!add_recipe_row(recipe, row, false)) return false;
  }
  for (const RecipeItemDefinition& row : definition.outputs) {
    if (!add_recipe_row(recipe, row, true)) return false;
  }
  if (recipe.output_count == 0) {
    log_warning(Log_Subsystem::CONTENT, "Recipe has no outputs.");
    return false;
  }
  // Must follow the check for no outputs, since outputs[0] is filled only then. With no primary
  // named and outputs Flour, Bread, the recipe is filed under Flour.
  if (!is_item_kind(recipe.primary_output)) recipe.primary_output = recipe.outputs[0].item_type;
  if (recipe.input_count == 0) {
    log_warning(Log_Subsystem::CONTENT, "Recipe for % has no inputs.", recipe_kind_name(recipe.primary_output));
    return false;
  }
  if (recipe.workshop_type == WORKSHOP_TYPE::NONE) {
    log_warning(Log_Subsystem::CONTENT, "Recipe for % has no workshop type.", recipe_kind_name(recipe.primary_output));
    return false;
  }
  array_add(recipes, recipe);
  return true;
}

// The result points into the table, so don't hold it across reset_recipes and a refill.
Recipe_Lookup get_recipe(const Type_Info* item_type) {
  for (const Recipe& recipe : recipes) {
    if (recipe.primary_output == item_type) return {&recipe, true};
  }
  return {};
}

// Drops the count but keeps the storage for the next fill.
void reset_recipes() { recipes.count = 0; }
