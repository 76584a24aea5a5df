// The block kinds' `data` column: what each kind writes, in what form, and how a stored text
// comes back onto a block, the workshop's own form with its orders and recipe included.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "game/object/recipes.h"
#include "game/simulation/changes/block_kind_data.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/simulation_fixture.h"
#include "support/log_capture.h"

namespace {

// Turns blocks into their stored text and texts back into blocks, comparing the result member by
// member. SetUp leaves exactly one recipe, flour from wheat, so a text naming flour can be
// resolved and one naming bread cannot. Workshops with orders are handed to track, and TearDown
// frees them. The workshop reads also touch shared simulation state, namely the count of craft
// orders and the persistent id allocator, so tests set that count to match the orders they add by
// hand.
class Block_Specialization : public Simulation_Test {
 protected:
  void SetUp() override {
    Simulation_Test::SetUp();
    reset_recipes();
    Recipe flour{};
    flour.inputs[0] = {type_of<ItemWheat>(), 2};
    flour.input_count = 1;
    flour.outputs[0] = {type_of<Flour>(), 1};
    flour.output_count = 1;
    flour.primary_output = type_of<Flour>();
    flour.workshop_type = WORKSHOP_TYPE::MILL;
    // Makes the heap the current allocator until SetUp returns, for the array_add that follows.
    Push_Allocator heap(heap_allocator());
    array_add(recipes, flour);
  }
  // The orders are freed before the delete because they are reached through the workshop. Doing it
  // here also covers a test that an ASSERT ends early.
  void TearDown() override {
    for (Workshop* w : workshops_) {
      array_free(w->orders);
      delete w;
    }
    reset_recipes();
    Simulation_Test::TearDown();
  }
  // Takes ownership and returns the same pointer, so a new workshop can be wrapped where it is
  // created. It must come from new, and the test must not delete it.
  Workshop* track(Workshop* w) {
    workshops_.push_back(w);
    return w;
  }
  static CraftOrder order(u64 id, const Type_Info* kind, s32 amount) {
    CraftOrder o;
    o.id = id;
    o.state = CRAFT_ORDER_STATE::INPROGRESS;
    o.type = CRAFT_ORDER_TYPE::MANY;
    o.item_type = kind;
    o.amount = amount;
    return o;
  }
  // Owned workshops, deleted in TearDown together with their orders.
  std::vector<Workshop*> workshops_;
};

TEST_F(Block_Specialization, EachKindWritesOnlyItsStoredMembers) {
  Bed bed{};
  bed.sleeping_quorl_id = 99;
  Exchange exchange{};
  Door door{};
  Wall wall{};
  Flag flag{};
  Bush bush{};
  bush.bushstate = BUSH_STATE::GROWN;
  bush.growthprogress = 0.5f;
  Tree tree{};
  tree.block.owner_id = 7;  // base members stay in their columns
  // This is 9223372036854775811, just above the largest signed 64-bit number. Written as a signed
  // value it would come out negative.
  tree.economic_producer_id = (u64(1) << 63) + 3;
  Wheat wheat{};
  wheat.wheatstate = WHEAT_STATE::GROWING;
  // JSON has no way to write NaN, so the expected text holds null.
  wheat.growthprogress = std::numeric_limits<f32>::quiet_NaN();
  IronOre ore{};
  Block unknown{};
  // Empty is a type but no block kind. It yields "{}" without a line break, the same as a null
  // block, while a known kind with nothing to store yields "{\n}".
  unknown.block_type = type_of<Empty>();
  struct Row {
    const char* name;
    const Block* block;
    std::string expected;
  };
  const Row rows[] = {
      {"a bed keeps nothing, not even who sleeps in it", &bed.block, "{\n}"},
      {"an exchange keeps nothing here", &exchange.block, "{\n}"},
      {"a door", &door.block, "{\n}"},
      {"a wall", &wall.block, "{\n}"},
      {"a flag", &flag.block, "{\n}"},
      {"a bush: state by name, growth as a number", &bush.block,
       "{\n\t\"bushstate\": \"GROWN\",\n\t\"growthprogress\": 0.5,\n\t\"material\": 64\n}"},
      {"a tree: material and producer as an unsigned id", &tree.block,
       "{\n\t\"material\": 64,\n\t\"economic_producer_id\": 9223372036854775811\n}"},
      {"a wheat whose growth is NaN stores null", &wheat.block,
       "{\n\t\"wheatstate\": \"GROWING\",\n\t\"growthprogress\": null\n}"},
      {"an iron ore", &ore.block, "{\n\t\"material\": 4,\n\t\"economic_producer_id\": 0\n}"},
      {"a kind outside the blocks", &unknown, "{}"},
      {"no block", nullptr, "{}"},
  };
  for (const Row& row : rows) EXPECT_EQ(block_specialization_to_json(row.block), row.expected) << row.name;
}

// What a kind writes comes back onto a block of its kind; the base is never taken from the text.
TEST_F(Block_Specialization, GenericKindsReadBackWhatTheyWrote) {
  Bush bush{};
  bush.bushstate = BUSH_STATE::IDLE;
  bush.growthprogress = 0.123456789f;
  bush.material = -5;
  Bush read{};
  // The id is set only on the block that is read into, so finding 44 afterwards shows that the
  // text did not reach the base.
  read.block.id = 44;
  ASSERT_TRUE(block_read_specialization_json(&read.block, block_specialization_to_json(&bush.block)));
  EXPECT_EQ(read.bushstate, BUSH_STATE::IDLE);
  EXPECT_EQ(read.growthprogress, 0.123456789f) << "floats keep every digit";
  EXPECT_EQ(read.material, -5);
  EXPECT_EQ(read.block.id, 44u);

  Wheat nan_wheat{};
  // Infinity is stored as null just like NaN, so it does not come back as infinity: the reader can
  // only give NaN for it.
  nan_wheat.growthprogress = std::numeric_limits<f32>::infinity();
  Wheat wheat_read{};
  ASSERT_TRUE(block_read_specialization_json(&wheat_read.block, block_specialization_to_json(&nan_wheat.block)));
  EXPECT_TRUE(std::isnan(wheat_read.growthprogress)) << "null reads back as NaN";

  Bed bed{};
  bed.sleeping_quorl_id = 12;
  EXPECT_TRUE(block_read_specialization_json(&bed.block, "{\n}"));
  EXPECT_EQ(bed.sleeping_quorl_id, 12u) << "a member that is not stored is not touched";
}

TEST_F(Block_Specialization, TextsThatAreNotTheKindsForm) {
  struct Row {
    const char* name;
    std::string text;
    bool ok;
    u64 producer;  // the tree's producer afterwards (3 before; a read text that lacks it gives the default)
    s64 material;  // the tree's material afterwards (9 before)
  };
  // A successful read replaces the stored members as a whole, so a text with only a material of 11
  // also turns the producer from 3 into 0. The bad texts change neither, even where a complete
  // object stands before the trailing characters: nothing is applied until the whole text has been
  // accepted.
  const Row rows[] = {
      {"empty text changes nothing", "", true, 3, 9},
      {"an extra key is ignored", R"({"material": 11, "colour": "green"})", true, 0, 11},
      {"the base cannot be set through the text", R"({"id": 5, "owner_id": 6, "material": 10})", true, 0, 10},
      {"trailing text fails and changes nothing", R"({"material": 11} x)", false, 3, 9},
      {"a value of the wrong type fails and changes nothing", R"({"material": "oak"})", false, 3, 9},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Tree tree{};
    tree.block.id = 1;
    tree.block.owner_id = 2;
    tree.economic_producer_id = 3;
    tree.material = 9;
    Captured_Log log;
    EXPECT_EQ(block_read_specialization_json(&tree.block, row.text), row.ok);
    EXPECT_EQ(tree.economic_producer_id, row.producer);
    EXPECT_EQ(tree.material, row.material);
    EXPECT_EQ(tree.block.id, 1u);
    EXPECT_EQ(tree.block.owner_id, 2u);
  }
  Block unknown{};
  // The text is valid, and reading still fails because the block's type is no block kind.
  unknown.block_type = type_of<Empty>();
  EXPECT_FALSE(block_read_specialization_json(&unknown, "{}"));
}

TEST_F(Block_Specialization, WorkshopFormNamesItsRecipeAndOrders) {
  Workshop* w = track(new Workshop{});
  w->type = WORKSHOP_TYPE::MILL;
  w->workshopstate = WORKSHOP_STATE::CRAFTING;
  w->has_active_recipe = true;
  w->active_recipe = *get_recipe(type_of<Flour>()).recipe;
  w->craft_progress = 0.75f;
  // Set before the first array_add, so that the orders come from the heap and can be freed there
  // in TearDown.
  w->orders.allocator = heap_allocator();
  array_add(w->orders, order(501, type_of<Flour>(), 3));
  array_add(w->orders, order(502, nullptr, 4));  // names no item kind: left out
  // The recipe is stored as the name of its primary output and not as its contents, so reading it
  // back depends on the recipe table at that time. An order's type goes under the key order_type.
  EXPECT_EQ(workshop_specialization_to_json(w),
            "{\n\t\"type\": \"MILL\",\n\t\"workshopstate\": \"CRAFTING\",\n\t\"orders\": [\n\t\t{\n\t\t\t\"id\": 501,\n"
            "\t\t\t\"state\": \"INPROGRESS\",\n\t\t\t\"order_type\": \"MANY\",\n\t\t\t\"item_type\": \"Flour\",\n"
            "\t\t\t\"amount\": 3\n\t\t}\n\t],\n\t\"active_recipe\": \"Flour\",\n\t\"has_active_recipe\": true,\n"
            "\t\"craft_progress\": 0.75\n}");
  EXPECT_EQ(block_specialization_to_json(&w->block), workshop_specialization_to_json(w)) << "the block writer dispatches";

  // Not tracked, since it never gets orders that would need freeing. A missing recipe is written
  // as an empty name.
  Workshop idle{};
  EXPECT_EQ(workshop_specialization_to_json(&idle),
            "{\n\t\"type\": \"NONE\",\n\t\"workshopstate\": \"NONE\",\n\t\"orders\": [\n\t],\n\t\"active_recipe\": \"\",\n"
            "\t\"has_active_recipe\": false,\n\t\"craft_progress\": 0\n}");
}

// A stored workshop replaces what the workshop held: its orders (and the world's count of
// them), its recipe by its output's name; reading the same text twice counts the orders once.
TEST_F(Block_Specialization, WorkshopReadReplacesOrdersAndRecipe) {
  // The first part is the node and the second the running number. Number 9000 belongs to node 0,
  // and the other order below gets 9500 from node 3.
  u64 own_order = persistent_id_from_parts(0, 9000);
  std::string text = tprint(
      R"({"type": "MILL", "workshopstate": "CRAFTING", "orders": [)"
      R"({"id": %, "state": "INPROGRESS", "order_type": "INFINITE", "item_type": "Flour", "amount": 2},)"
      R"({"id": 77, "state": "NONE", "order_type": "MANY", "item_type": "Mithril", "amount": 1},)"
      R"({"id": %, "state": "NONE", "order_type": "MANY", "item_type": "Bread", "amount": 5}],)"
      R"("active_recipe": "Flour", "has_active_recipe": true, "craft_progress": 0.5, "colour": 1})",
      own_order, persistent_id_from_parts(3, 9500));
  Workshop* w = track(new Workshop{});
  w->orders.allocator = heap_allocator();
  array_add(w->orders, order(1, type_of<Log>(), 1));
  // Has to match the one order added by hand, because reading takes the old orders off the count
  // before adding the new ones. The first pass gives 1 - 1 + 2 = 2 and the second 2 - 2 + 2 = 2.
  game_simulation.runtime.craftorder_count = 1;
  for (int pass = 0; pass < 2; pass++) {
    SCOPED_TRACE(pass == 0 ? "first read" : "second read");
    ASSERT_TRUE(workshop_apply_specialization_from_json(w, text));
    EXPECT_EQ(w->type, WORKSHOP_TYPE::MILL);
    EXPECT_EQ(w->workshopstate, WORKSHOP_STATE::CRAFTING);
    EXPECT_EQ(w->craft_progress, 0.5f);
    EXPECT_TRUE(w->has_active_recipe);
    EXPECT_EQ(w->active_recipe.primary_output, type_of<Flour>());
    // The text holds only the name Flour, so the wheat input must have come from the recipe table.
    EXPECT_EQ(w->active_recipe.inputs[0].item_type, type_of<ItemWheat>());
    ASSERT_EQ(w->orders.count, 2) << "the row naming no item kind is dropped";
    EXPECT_EQ(w->orders[0].id, own_order);
    EXPECT_EQ(w->orders[0].type, CRAFT_ORDER_TYPE::INFINITE);
    EXPECT_EQ(w->orders[0].state, CRAFT_ORDER_STATE::INPROGRESS);
    EXPECT_EQ(w->orders[0].item_type, type_of<Flour>());
    EXPECT_EQ(w->orders[0].amount, 2);
    // The text carries no revision, so a restored order starts at 1.
    EXPECT_EQ(w->orders[0].revision, 1u);
    EXPECT_EQ(w->orders[1].item_type, type_of<Bread>());
    EXPECT_EQ(game_simulation.runtime.craftorder_count, 2u);
  }
  // Reading order 9000 moved the allocator past it, so 9001 comes next. Had the order from node 3
  // counted too, the next number would be 9501.
  u64 next = allocate_persistent_id(game_simulation.runtime.persistent_id_allocator);
  EXPECT_EQ(next, persistent_id_from_parts(0, 9001)) << "this node's order id is never handed out again; "
                                                        "another node's is not this node's concern";
}

TEST_F(Block_Specialization, WorkshopTextsThatChangeNothing) {
  struct Row {
    const char* name;
    std::string text;
    bool ok;
  };
  // Empty text counts as success with nothing to apply. The unknown state name is well-formed
  // JSON, yet it fails the read as a whole.
  const Row rows[] = {
      {"empty text", "", true},
      {"trailing text", R"({"type": "BAKERY"} x)", false},
      {"an unknown state name", R"({"workshopstate": "SLEEPING"})", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Workshop* w = track(new Workshop{});
    w->type = WORKSHOP_TYPE::WOODWORK;
    w->orders.allocator = heap_allocator();
    array_add(w->orders, order(3, type_of<Axe>(), 1));
    game_simulation.runtime.craftorder_count = 1;
    Captured_Log log;
    EXPECT_EQ(workshop_apply_specialization_from_json(w, row.text), row.ok);
    EXPECT_EQ(w->type, WORKSHOP_TYPE::WOODWORK);
    ASSERT_EQ(w->orders.count, 1);
    EXPECT_EQ(w->orders[0].item_type, type_of<Axe>());
    EXPECT_EQ(game_simulation.runtime.craftorder_count, 1u);
  }
}

TEST_F(Block_Specialization, UnknownRecipeNameLeavesTheFlagWithAClearedRecipe) {
  Workshop* w = track(new Workshop{});
  // Starting with the flour recipe makes the clearing visible: the old recipe must not survive
  // under a flag that now speaks of another one.
  w->active_recipe = *get_recipe(type_of<Flour>()).recipe;
  ASSERT_TRUE(workshop_apply_specialization_from_json(w, R"({"active_recipe": "Bread", "has_active_recipe": true})"))
      << "bread has no recipe here";
  // The flag is taken from the text as it stands, while the recipe depends on the lookup. Code
  // that uses active_recipe therefore cannot conclude from the flag alone that it is filled in.
  EXPECT_TRUE(w->has_active_recipe);
  EXPECT_EQ(w->active_recipe.primary_output, nullptr);
  EXPECT_EQ(w->active_recipe.input_count, 0);
}

}  // namespace
