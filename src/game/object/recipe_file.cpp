// data/recipes.json: the built-in defaults, writing them, and loading the table at start-up.
// State: the main thread at start-up (see recipes.h); the file's records live in the calling
// thread's temporary storage.
#include <sys/stat.h>
#include <unistd.h>

#include "engine/file_io.h"
#include "engine/json/json.h"
#include "engine/log/log.h"
#include "engine/paths.h"
#include "game/object/recipes.h"

namespace {

struct Default_Recipe {
  std::string_view primary_output;
  WORKSHOP_TYPE workshop_type;
  std::string_view input;
  s32 input_amount;
  std::string_view output;
  s32 output_amount;
};

constexpr Default_Recipe DEFAULT_RECIPES[] = {
    {"ItemBed", WORKSHOP_TYPE::WOODWORK, "Log", 16, "ItemBed", 1},
    {"Axe", WORKSHOP_TYPE::WOODWORK, "Log", 2, "Axe", 1},
    {"ItemCart", WORKSHOP_TYPE::WOODWORK, "Log", 24, "ItemCart", 1},
    {"Flour", WORKSHOP_TYPE::MILL, "ItemWheat", 4, "Flour", 1},
    {"Bread", WORKSHOP_TYPE::BAKERY, "Flour", 2, "Bread", 1},
};

RecipeItemDefinition item_row(std::string_view item, s32 amount) {
  return RecipeItemDefinition{string_view_of(item), amount};
}

void add_definitions(const RecipeFile& file) {
  for (const RecipeDefinition& definition : file.recipes) add_recipe_definition(definition);
}

}  // namespace

RecipeFile make_default_recipe_file() {
  Push_Allocator temporary(temporary_allocator());
  RecipeFile file{};
  for (const Default_Recipe& row : DEFAULT_RECIPES) {
    RecipeDefinition definition{};
    definition.primary_output = string_view_of(row.primary_output);
    definition.workshop_type = row.workshop_type;
    array_add(definition.inputs, item_row(row.input, row.input_amount));
    array_add(definition.outputs, item_row(row.output, row.output_amount));
    array_add(file.recipes, definition);
  }
  return file;
}

void write_default_recipes() {
  // Only the last component is created; a missing root shows as the write failing.
  mkdir(game_path("data").c_str(), 0777);
  RecipeFile file = make_default_recipe_file();
  std::string text;
  json_write_value(text, &file, type_of<RecipeFile>());
  write_entire_file(data_path(RECIPE_FILE_PATH), text);
}

void init_recipes() {
  reset_recipes();
  std::string path = data_path(RECIPE_FILE_PATH);
  if (access(path.c_str(), F_OK) != 0) {
    log_warning(Log_Subsystem::CONTENT, "Missing recipe file %, writing defaults.", RECIPE_FILE_PATH);
    write_default_recipes();
  }
  RecipeFile file{};
  Json_Read_Options options;
  options.source = RECIPE_FILE_PATH;
  options.allocator = temporary_allocator();
  if (!json_read_file(path, &file, type_of<RecipeFile>(), options)) {
    log_warning(Log_Subsystem::CONTENT, "Invalid recipe file %, using defaults.", RECIPE_FILE_PATH);
    // The operator's version stays beside the regenerated file instead of being lost.
    if (keep_file_aside(path, ".invalid")) {
      log_info(Log_Subsystem::CONTENT, "Kept the invalid recipe file as %.invalid.", RECIPE_FILE_PATH);
    }
    write_default_recipes();
    file = make_default_recipe_file();
  }
  add_definitions(file);
  if (recipes.count == 0) {
    log_warning(Log_Subsystem::CONTENT, "No valid recipes loaded from %, using defaults.", RECIPE_FILE_PATH);
    add_definitions(make_default_recipe_file());
  }
}
