#pragma once
// The recipe table: validated recipes from data/recipes.json (or the built-in defaults), looked
// up by primary output. State: filled on the main thread at start-up before any simulation runs,
// read-only afterwards (any thread may read it then).
#include <string_view>

#include "engine/array.h"
#include "generated/records.h"

constexpr s32 MAX_RECIPE_INPUTS = 16;
constexpr s32 MAX_RECIPE_OUTPUTS = 16;
constexpr std::string_view RECIPE_FILE_PATH = "data/recipes.json";

// Accepted recipes in the order they were added.
extern Array<Recipe> recipes;

// Adds one row to the recipe's inputs (output false) or outputs; false with a Content warning
// when the amount is not positive, the item names no item kind or the rows are full.
bool add_recipe_row(Recipe& recipe, const RecipeItemDefinition& row, bool output);
// Validates the definition and appends it to `recipes`; false with a Content warning otherwise.
bool add_recipe_definition(const RecipeDefinition& definition);

struct Recipe_Lookup {
  const Recipe* recipe = nullptr;
  bool found = false;
};
// The first recipe whose primary output is the kind; the earlier of two with one output wins.
Recipe_Lookup get_recipe(const Type_Info* item_type);

// Empties the table (start-up and tests).
void reset_recipes();

// The built-in table, built in per-frame temporary storage.
RecipeFile make_default_recipe_file();
// Writes the built-in table to data/recipes.json under the game root, creating data/ first.
void write_default_recipes();
// (Re)builds the table from data/recipes.json: missing file -> defaults written and read; a file
// that does not parse -> kept beside as recipes.json.invalid, replaced by the defaults, which are
// used; no valid definition -> the defaults are used and the file is left alone.
void init_recipes();
