// Recipe rows and definitions (one table row per way a definition is judged), the lookup by
// primary output, and data/recipes.json at start-up: missing, unparsable, nothing valid.
#include "game/object/recipes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/json/json.h"
#include "support/game_root_fixture.h"
#include "support/log_capture.h"

namespace recipes_test {

namespace {

// A file that cannot be opened gives an empty string rather than an error, so a missing file shows
// up as a failed comparison in the caller.
std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_bytes(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Returns count equal rows without the enclosing brackets, so results can be joined with ", " to
// mix items. rows_json("Log", 2, 1) gives {"item": "Log", "amount": 2}, and a count of 0 gives an
// empty string. Names are inserted without escaping.
std::string rows_json(const std::string& item, s32 amount, s32 count) {
  std::string text;
  for (s32 i = 0; i < count; i++) {
    if (i) text += ", ";
    text += "{\"item\": \"" + item + "\", \"amount\": " + std::to_string(amount) + "}";
  }
  return text;
}

// Takes inputs and outputs as bare row lists and adds the brackets itself; an empty string
// therefore becomes an empty array.
std::string definition_json(const std::string& primary, const std::string& workshop, const std::string& inputs,
                            const std::string& outputs) {
  return "{\"primary_output\": \"" + primary + "\", \"workshop_type\": \"" + workshop + "\", \"inputs\": [" + inputs +
         "], \"outputs\": [" + outputs + "]}";
}

// The definition starts zeroed, so members absent from the text are zero or empty. EXPECT is used
// because ASSERT cannot return from a function with a result; after a failed parse the caller
// still receives whatever was filled in.
RecipeDefinition parse_definition(const std::string& text) {
  RecipeDefinition definition{};
  Json_Read_Options options;
  options.allocator = temporary_allocator();
  EXPECT_TRUE(json_read_value(text, &definition, type_of<RecipeDefinition>(), options)) << text;
  return definition;
}

// The recipe table is global. Resetting in the destructor too clears it even when an ASSERT leaves
// the test early.
struct Recipes_Scope {
  Recipes_Scope() { reset_recipes(); }
  ~Recipes_Scope() { reset_recipes(); }
};

struct Definition_Case {
  const char* name;
  std::string json;
  bool accepted;
  const char* warning;  // the one warning expected, or null
};

}  // namespace

TEST(RecipeDefinitions, EachDefinitionIsJudgedWithItsOwnWarning) {
  const std::string log_row = rows_json("Log", 2, 1);
  // Several rows break two rules at once to fix the order of the checks. Stone is unknown and has
  // amount 0, yet the amount is reported, so amounts come before names. Sword comes with that same
  // bad row and no outputs, yet the primary output is reported first. The case without inputs
  // names Flour although its primary is empty, so the first output has been substituted by then.
  // The "axe" case shows that item names are case-sensitive.
  const Definition_Case cases[] = {
      {"valid", definition_json("Axe", "WOODWORK", log_row, rows_json("Axe", 1, 1)), true, nullptr},
      {"sixteen_inputs_load", definition_json("Axe", "WOODWORK", rows_json("Log", 1, 16), rows_json("Axe", 1, 1)), true,
       nullptr},
      {"seventeen_inputs", definition_json("Axe", "WOODWORK", rows_json("Log", 1, 17), rows_json("Axe", 1, 1)), false,
       "Recipe for Axe has too many inputs. Max is 16."},
      {"seventeen_outputs", definition_json("Axe", "WOODWORK", log_row, rows_json("Axe", 1, 17)), false,
       "Recipe for Axe has too many outputs. Max is 16."},
      {"zero_amount_before_name", definition_json("Axe", "WOODWORK", rows_json("Stone", 0, 1), rows_json("Axe", 1, 1)),
       false, "Recipe row for Stone has invalid amount 0."},
      {"unknown_input_item", definition_json("Axe", "WOODWORK", rows_json("Stone", 3, 1), rows_json("Axe", 1, 1)), false,
       "Recipe row references unknown item type \"Stone\"."},
      {"unknown_output_item", definition_json("Axe", "WOODWORK", log_row, rows_json("axe", 1, 1)), false,
       "Recipe row references unknown item type \"axe\"."},
      {"unknown_primary_before_rows", definition_json("Sword", "WOODWORK", rows_json("Stone", 0, 1), ""), false,
       "Recipe references unknown primary output \"Sword\"."},
      {"no_outputs", definition_json("Axe", "WOODWORK", log_row, ""), false, "Recipe has no outputs."},
      {"no_inputs", definition_json("", "MILL", "", rows_json("Flour", 1, 1)), false, "Recipe for Flour has no inputs."},
      {"no_workshop_type", definition_json("Axe", "NONE", log_row, rows_json("Axe", 1, 1)), false,
       "Recipe for Axe has no workshop type."},
  };
  for (const Definition_Case& c : cases) {
    // A scope for each case starts the table empty, so the count below is 0 or 1 whatever earlier
    // cases added.
    Recipes_Scope scope;
    Captured_Log log;
    RecipeDefinition definition = parse_definition(c.json);
    EXPECT_EQ(add_recipe_definition(definition), c.accepted) << c.name;
    EXPECT_EQ(recipes.count, c.accepted ? 1 : 0) << c.name;
    std::vector<std::string> lines = log.texts();
    if (c.warning) {
      // Exactly one line: judging stops at the first broken rule. The check also guards the
      // lines[0] that follows.
      ASSERT_EQ(lines.size(), 1u) << c.name;
      EXPECT_NE(lines[0].find(c.warning), std::string::npos) << c.name << ": " << lines[0];
    } else {
      // The message is built only when the check fails, and then there is at least one line, so
      // lines[0] is in range.
      EXPECT_TRUE(lines.empty()) << c.name << ": " << lines[0];
    }
  }
}

TEST(RecipeDefinitions, RowsKeepOrderAndUnusedRowsStayZero) {
  Recipes_Scope scope;
  RecipeDefinition definition = parse_definition(definition_json(
      "Bread", "BAKERY", rows_json("Flour", 2, 1) + ", " + rows_json("Berry", 5, 1), rows_json("Bread", 3, 1)));
  ASSERT_TRUE(add_recipe_definition(definition));
  // Refers into the table itself, so nothing may be added or reset while it is in use.
  const Recipe& recipe = recipes[0];
  EXPECT_EQ(recipe.input_count, 2);
  EXPECT_EQ(recipe.inputs[0].item_type, &type_info_Flour);
  EXPECT_EQ(recipe.inputs[1].item_type, &type_info_Berry);
  EXPECT_EQ(recipe.inputs[1].amount, 5);
  // The row just past input_count must be cleared, not left holding data from parsing.
  EXPECT_EQ(recipe.inputs[2].item_type, nullptr);
  EXPECT_EQ(recipe.inputs[2].amount, 0);
  EXPECT_EQ(recipe.output_count, 1);
  EXPECT_EQ(recipe.outputs[0].amount, 3);
  EXPECT_EQ(recipe.workshop_type, WORKSHOP_TYPE::BAKERY);
}

TEST(RecipeLookup, ByPrimaryOutputFirstWinsAndEmptyPrimaryTakesFirstOutput) {
  Recipes_Scope scope;
  // The empty primary output is filled from the first output when the recipe is added, which is
  // why the lookup by Flour below succeeds.
  ASSERT_TRUE(add_recipe_definition(parse_definition(definition_json("", "MILL", rows_json("ItemWheat", 4, 1),
                                                                     rows_json("Flour", 1, 1)))));
  ASSERT_TRUE(add_recipe_definition(
      parse_definition(definition_json("Axe", "WOODWORK", rows_json("Log", 2, 1), rows_json("Axe", 1, 1)))));
  // A second recipe for Axe is accepted and stored; duplicates are settled at lookup, not on
  // adding. Its 9 logs tell it apart from the first, which takes 2.
  ASSERT_TRUE(add_recipe_definition(
      parse_definition(definition_json("Axe", "WOODWORK", rows_json("Log", 9, 1), rows_json("Axe", 1, 1)))));

  Recipe_Lookup flour = get_recipe(&type_info_Flour);
  // ASSERT rather than EXPECT, because the next line dereferences the recipe.
  ASSERT_TRUE(flour.found);
  EXPECT_EQ(flour.recipe->primary_output, &type_info_Flour);

  Recipe_Lookup axe = get_recipe(&type_info_Axe);
  ASSERT_TRUE(axe.found);
  EXPECT_EQ(axe.recipe, &recipes[1]) << "the earlier of two recipes with one primary output wins";
  EXPECT_EQ(axe.recipe->inputs[0].amount, 2);

  Recipe_Lookup bread = get_recipe(&type_info_Bread);
  EXPECT_FALSE(bread.found);
  // A failed lookup leaves the pointer null, so callers must test found before using it.
  EXPECT_EQ(bread.recipe, nullptr);
}

namespace {

// The five built-in recipes, in order, as loaded into the table.
void expect_default_table() {
  const Type_Info* outputs[] = {&type_info_ItemBed, &type_info_Axe, &type_info_ItemCart, &type_info_Flour,
                                &type_info_Bread};
  // Parallel to outputs: entry i is the amount of the single input of recipe i, so the bed takes
  // 16 and the cart 24.
  const s32 input_amounts[] = {16, 2, 24, 4, 2};
  // ASSERT here returns from this helper only; the calling test goes on with its later checks.
  ASSERT_EQ(recipes.count, 5);
  for (s64 i = 0; i < 5; i++) {
    EXPECT_EQ(recipes[i].primary_output, outputs[i]) << i;
    EXPECT_EQ(recipes[i].input_count, 1) << i;
    EXPECT_EQ(recipes[i].inputs[0].amount, input_amounts[i]) << i;
    EXPECT_EQ(recipes[i].output_count, 1) << i;
    EXPECT_EQ(recipes[i].outputs[0].amount, 1) << i;
  }
  EXPECT_EQ(recipes[3].workshop_type, WORKSHOP_TYPE::MILL);
  EXPECT_EQ(recipes[3].inputs[0].item_type, &type_info_ItemWheat);
}

}  // namespace

TEST(RecipeFile, MissingFileIsWrittenWithDefaultsAndReadBack) {
  Recipes_Scope scope;
  Temporary_Game_Root root;
  // Removes the directory as well as any file in it, so writing the defaults has to create data
  // again.
  std::filesystem::remove_all(root.path("data"));
  Captured_Log log;
  init_recipes();
  EXPECT_EQ(log.count_containing("Missing recipe file data/recipes.json, writing defaults."), 1u);
  EXPECT_EQ(log.texts().size(), 1u);
  expect_default_table();
  std::string text = read_bytes(root.path("data/recipes.json"));
  // rfind with position 0 matches only at the very start, so this is a prefix test. It fixes the
  // tab indentation, the member order and the first recipe's input of 16 logs.
  EXPECT_EQ(text.rfind("{\n\t\"recipes\": [\n\t\t{\n\t\t\t\"primary_output\": \"ItemBed\",\n\t\t\t\"workshop_type\": "
                       "\"WOODWORK\",\n\t\t\t\"inputs\": [\n\t\t\t\t{\n\t\t\t\t\t\"item\": \"Log\",\n\t\t\t\t\t\"amount\": 16",
                       0),
            0u)
      << text;

  // A second start reads the written file without a word.
  log.clear();
  // The table is not reset before this call, so a start that appended would leave ten recipes and
  // fail the count of five.
  init_recipes();
  EXPECT_TRUE(log.texts().empty());
  expect_default_table();
}

TEST(RecipeFile, UnparsableFileIsKeptAsideAndReplacedByDefaults) {
  Recipes_Scope scope;
  Temporary_Game_Root root;
  // The text is cut off inside the first definition, as a half-written file would be.
  const std::string broken = "{\"recipes\": [ {\"primary_output\": \"Axe\", ";
  write_bytes(root.path("data/recipes.json"), broken);
  Captured_Log log;
  init_recipes();
  EXPECT_EQ(log.count_containing("Invalid recipe file data/recipes.json, using defaults."), 1u);
  expect_default_table();
  // The original bytes must survive unchanged in the .invalid file, since recipes.json itself is
  // overwritten with defaults.
  EXPECT_EQ(read_bytes(root.path("data/recipes.json.invalid")), broken) << "the operator's version is kept";
  std::string rewritten = read_bytes(root.path("data/recipes.json"));
  EXPECT_EQ(rewritten.rfind("{\n\t\"recipes\": [", 0), 0u) << rewritten;

  log.clear();
  // Clears the defaults left by the first start, so the five recipes checked below must have been
  // loaded again.
  reset_recipes();
  init_recipes();
  EXPECT_EQ(log.count_containing("Invalid recipe file"), 0u) << "the rewritten file parses";
  expect_default_table();
}

TEST(RecipeFile, WrongValueTypeCountsAsUnparsable) {
  Recipes_Scope scope;
  Temporary_Game_Root root;
  // This is well-formed JSON, but "many" stands where amount needs a number. One such value
  // rejects the whole file, not just its own definition.
  write_bytes(root.path("data/recipes.json"), "{\"recipes\": [{\"inputs\": [{\"item\": \"Log\", \"amount\": \"many\"}]}]}");
  Captured_Log log;
  init_recipes();
  EXPECT_EQ(log.count_containing("Invalid recipe file data/recipes.json, using defaults."), 1u);
  expect_default_table();
}

TEST(RecipeFile, NoValidDefinitionUsesDefaultsAndLeavesTheFile) {
  Recipes_Scope scope;
  Temporary_Game_Root root;
  // Both definitions parse and then fail on an amount of 0, one in an input and the other in an
  // output. That separates a file that cannot be read from one with nothing usable in it.
  const std::string text = "{\"recipes\": [" +
                           definition_json("Axe", "WOODWORK", rows_json("Log", 0, 1), rows_json("Axe", 1, 1)) + ", " +
                           definition_json("Bread", "BAKERY", rows_json("Flour", 2, 1), rows_json("Bread", 0, 1)) +
                           "]}";
  write_bytes(root.path("data/recipes.json"), text);
  Captured_Log log;
  init_recipes();
  std::vector<std::string> lines = log.texts();
  // One warning per rejected definition, in file order, then the line saying that defaults are
  // used.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("Recipe row for Log has invalid amount 0."), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("Recipe row for Bread has invalid amount 0."), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("No valid recipes loaded from data/recipes.json, using defaults."), std::string::npos)
      << lines[2];
  expect_default_table();
  // Since the file parsed, it is neither rewritten nor set aside; the defaults go into the table
  // only.
  EXPECT_EQ(read_bytes(root.path("data/recipes.json")), text);
  EXPECT_FALSE(std::filesystem::exists(root.path("data/recipes.json.invalid")));
}

TEST(RecipeFile, ValidDefinitionsLoadBesideInvalidOnes) {
  Recipes_Scope scope;
  Temporary_Game_Root root;
  write_bytes(root.path("data/recipes.json"),
              "{\"recipes\": [" +
                  definition_json("Axe", "WOODWORK", rows_json("Stone", 1, 1), rows_json("Axe", 1, 1)) + ", " +
                  definition_json("Pickaxe", "WOODWORK", rows_json("Log", 3, 1) + ", " + rows_json("IronOreItem", 2, 1),
                                  rows_json("Pickaxe", 1, 1)) +
                  "]}");
  Captured_Log log;
  init_recipes();
  // The single line is the warning for Stone. One valid definition is enough to keep the message
  // about defaults away.
  EXPECT_EQ(log.texts().size(), 1u);
  ASSERT_EQ(recipes.count, 1);
  EXPECT_EQ(recipes[0].primary_output, &type_info_Pickaxe);
  EXPECT_EQ(recipes[0].input_count, 2);
  // Axe is among the built-in recipes, so not finding it proves that defaults are not merged in
  // beside the loaded ones.
  EXPECT_FALSE(get_recipe(&type_info_Axe).found);
}

}  // namespace recipes_test
