// libFuzzer target: arbitrary bytes as data/recipes.json, read by the start-up loader from a
// scratch game root. The loader must always end with a usable table (every recipe with one to
// sixteen inputs and outputs of real item kinds, positive amounts, a workshop), keep a file it
// cannot parse beside as recipes.json.invalid byte for byte, and never crash or leak.
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "engine/memory.h"
#include "game/object/recipes.h"
#include "game_data_files.h"

namespace {

bool item_kind(const Type_Info* kind) { return kind && kind != &type_info_Empty; }

bool rows_usable(const RecipeItemRow* rows, s32 count, s32 most) {
  if (count < 1 || count > most) return false;
  for (s32 i = 0; i < count; i++) {
    if (!item_kind(rows[i].item_type) || rows[i].amount <= 0) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size > (1 << 16)) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string invalid = fuzz_game_root() + "/data/recipes.json.invalid";
  std::filesystem::remove(invalid);
  fuzz_write_data_file("recipes.json", bytes);
  init_recipes();
  if (recipes.count == 0) std::abort();
  for (const Recipe& recipe : recipes) {
    if (!item_kind(recipe.primary_output) || recipe.workshop_type == WORKSHOP_TYPE::NONE) std::abort();
    if (!rows_usable(recipe.inputs, recipe.input_count, MAX_RECIPE_INPUTS) ||
        !rows_usable(recipe.outputs, recipe.output_count, MAX_RECIPE_OUTPUTS)) {
      std::abort();
    }
  }
  if (std::filesystem::exists(invalid) && fuzz_read_data_file("recipes.json.invalid") != bytes) std::abort();
  reset_temporary_storage();
  return 0;
}
