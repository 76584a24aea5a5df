// A craft cycle's inputs and outputs over real pools: all or nothing, the changes recorded per
// stack, the workshop's UPDATE and the production event.
#include "game/block/block_world.h"
#include "game/simulation/authoritative_host.h"
#include "game/simulation/world/block_spawn.h"
#include "game/simulation/tasks/workshop_craft.h"
#include "game/world/world_ports.h"
#include "game/simulation/item_runtime_fixture.h"
#include "support/log_capture.h"

namespace {

using Op = CommittedWorldOperation;

// Backs the block_cdo port for this file. SetUp assigns a fresh Workshop to it, so nothing a test
// changes here reaches the next one.
Workshop workshop_default;
// Kinds are told apart by the address of their type info. Every kind but Workshop gets null, so
// only workshops have a default block in these tests.
const Block* test_block_cdo(const Type_Info* kind) {
  return kind == &type_info_Workshop ? &workshop_default.block : nullptr;
}

// Gives each test a woodwork workshop of player 7 at (10, 10) whose recipe is flagged active. The
// recipe rows are left to the test, which fills them through inputs() and outputs() before it
// calls the code under test.
class Workshop_Recipe_Io_Test : public Item_Runtime_Test {
 protected:
  void SetUp() override {
    Item_Runtime_Test::SetUp();
    workshop_default = Workshop{};
    world_ports().block_cdo = test_block_cdo;
    unit = grass_unit({0, 0}, 2);
    // The neighbour unit exists for the refused drop tile (70, 10): at 32 tiles a chunk, x = 70
    // lies in chunk 2, outside the first unit.
    grass_unit({2, 0}, 2);
    BlockSpawnResult spawned = spawn_workshop(7, {10, 10}, WORKSHOP_TYPE::WOODWORK);
    ASSERT_TRUE(spawned.ok);
    // The cast from Block to Workshop holds only while block is the first member of Workshop.
    workshop = reinterpret_cast<Workshop*>(get_block_raw(spawned.id));
    // Set by hand because no recipe is chosen here; without it create_workshop_outputs refuses
    // with "no active recipe".
    workshop->has_active_recipe = true;
  }
  void TearDown() override {
    world_ports().block_cdo = nullptr;
    Item_Runtime_Test::TearDown();
  }
  static std::vector<EconomicProductionEvent> events() { return recorded_events(); }
  // Resets the count and then appends, so a second call replaces the rows. Entries past the new
  // count are not erased: input_count alone says which rows are valid.
  void inputs(std::initializer_list<RecipeItemRow> rows) {
    workshop->active_recipe.input_count = 0;
    for (const RecipeItemRow& row : rows) workshop->active_recipe.inputs[workshop->active_recipe.input_count++] = row;
  }
  void outputs(std::initializer_list<RecipeItemRow> rows) {
    workshop->active_recipe.output_count = 0;
    for (const RecipeItemRow& row : rows) workshop->active_recipe.outputs[workshop->active_recipe.output_count++] = row;
  }
  // Puts a stack of player 7 into the workshop's own slots by making the workshop its owner, and
  // returns the stack id for later lookups.
  u64 deliver(const Type_Info* kind, s64 count) {
    return held(kind, count, 7, make_workshop_owner(workshop->block.id), world_tile{workshop->block.pos});
  }
  // Looks through the unit's raw change list, because the journal() comparisons in these tests
  // list item stacks only. It matches on the block id and does not look at which operation was
  // recorded.
  bool workshop_updated() const {
    for (const CommittedWorldChange& c : unit->committed_changes.changes) {
      if (c.kind == CommittedWorldObjectKind::BLOCK && c.id == workshop->block.id) return true;
    }
    return false;
  }
  SimulationUnit* unit = nullptr;
  Workshop* workshop = nullptr;
};

// Sixteen logs are taken stack by stack: the first gives all 10 and is destroyed, the second gives
// 6 and keeps 4. The gold is not in the recipe, so it must not show up in the journal.
TEST_F(Workshop_Recipe_Io_Test, ConsumingSixteenFromTwoStacksOfTen) {
  inputs({{&type_info_Log, 16}});
  const u64 a = deliver(&type_info_Log, 10);
  const u64 b = deliver(&type_info_Log, 10);
  deliver(&type_info_Gold, 3);
  // Drops what the deliveries recorded, so that the exact comparison below sees only the
  // consumption.
  clear_journal(unit);
  EXPECT_TRUE(is_recipe_satisfied(workshop));
  ASSERT_TRUE(consume_recipe_inputs(workshop));
  EXPECT_TRUE(has_flag(get_item_raw(a)->state, ITEM_STATE::DESTROYED));
  EXPECT_EQ(get_item_raw(b)->count, 4);
  // Order matters in this comparison. The last number is the stack's revision: 1 when delivered, 2
  // after a single change.
  EXPECT_EQ(journal(unit), (std::vector<Journal_Entry>{{Op::DESTROY, a, 2}, {Op::UPDATE, b, 2}}));
  EXPECT_TRUE(workshop_updated());
  EXPECT_FALSE(is_recipe_satisfied(workshop)) << "4 logs left";
  EXPECT_TRUE(Collected_Asserts::take().empty());
}

// Rows: what the slots hold, what the recipe asks; a refusal must leave every stack untouched.
TEST_F(Workshop_Recipe_Io_Test, InputCases) {
  struct Row {
    const char* name;
    std::vector<RecipeItemRow> held;
    std::vector<RecipeItemRow> asked;
    bool ok;
  };
  // In "second row short" the logs could be met on their own, yet all 5 must remain because the
  // flour is missing. In "same kind twice" the rows need 2 + 2 = 4 logs and only 3 are there.
  const Row rows[] = {
      {"no inputs", {}, {}, true},
      {"exact", {{&type_info_Log, 2}}, {{&type_info_Log, 2}}, true},
      {"one short", {{&type_info_Log, 1}}, {{&type_info_Log, 2}}, false},
      {"second row short", {{&type_info_Log, 5}, {&type_info_Flour, 1}}, {{&type_info_Log, 2}, {&type_info_Flour, 2}}, false},
      // Two rows of one kind: each is satisfied alone, together they need more than is there.
      {"same kind twice", {{&type_info_Log, 3}}, {{&type_info_Log, 2}, {&type_info_Log, 2}}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<u64> ids;
    // ids runs parallel to row.held, which lets the checks below pair each stack with its original
    // amount by index.
    for (const RecipeItemRow& h : row.held) ids.push_back(deliver(h.item_type, h.amount));
    // inputs() takes an initializer_list, which cannot be made from a vector, so the rows are
    // copied here in the same way.
    workshop->active_recipe.input_count = 0;
    for (const RecipeItemRow& a : row.asked) workshop->active_recipe.inputs[workshop->active_recipe.input_count++] = a;
    clear_journal(unit);
    EXPECT_EQ(consume_recipe_inputs(workshop), row.ok);
    if (!row.ok) {
      for (size_t i = 0; i < ids.size(); i++) {
        EXPECT_EQ(get_item_raw(ids[i])->count, row.held[i].amount);
        EXPECT_EQ(get_item_raw(ids[i])->state, ITEM_STATE::NONE);
        EXPECT_EQ(get_item_raw(ids[i])->revision, 1u) << "rolled back to the stored revision";
      }
      EXPECT_TRUE(journal(unit).empty());
      EXPECT_FALSE(workshop_updated());
    }
    EXPECT_TRUE(Collected_Asserts::take().empty());
    // Refused rows leave their stacks behind. Without a new world the 5 logs of "second row short"
    // would join the 3 of "same kind twice" and satisfy its 4.
    restart();
  }
  EXPECT_FALSE(is_recipe_satisfied(nullptr));
  EXPECT_FALSE(consume_recipe_inputs(nullptr));
}

// No logs are delivered: making outputs does not consume anything. The input row is set only
// because the production event lists it.
TEST_F(Workshop_Recipe_Io_Test, TwoRowsMergingIntoOneStackRecordOneCreate) {
  inputs({{&type_info_Log, 16}});
  outputs({{&type_info_ItemBed, 1}, {&type_info_ItemBed, 2}, {&type_info_Axe, 1}});
  clear_journal(unit);
  ASSERT_TRUE(create_workshop_outputs(workshop, {11, 10}));
  // The two bed rows share one stack of 1 + 2 = 3 and the axe gets its own, so three output rows
  // leave two stacks.
  ASSERT_EQ(unit->item_pool.stacks.count, 2);
  const ItemStack& beds = unit->item_pool.stacks[0];
  const ItemStack& axe = unit->item_pool.stacks[1];
  EXPECT_EQ(beds.count, 3);
  EXPECT_EQ(beds.owner_id, 7u);
  // The merge raises the bed stack to revision 2, but it is still recorded as one CREATE and not
  // as a CREATE followed by an UPDATE.
  EXPECT_EQ(journal(unit), (std::vector<Journal_Entry>{{Op::CREATE, beds.id, 2}, {Op::CREATE, axe.id, 1}}));
  ASSERT_EQ(events().size(), 1u);
  const EconomicProductionEvent e = events()[0];
  EXPECT_EQ(e.producer_id, 7u);
  EXPECT_EQ(e.kind, ECONOMIC_PRODUCTION_KIND::CRAFTING);
  EXPECT_EQ(e.source_id, workshop->block.id);
  EXPECT_EQ(e.game_created, authoritative_game_created()) << "left for the recorder to stamp";
  // The event has a line per recipe row, not per stack: one input and three outputs make 4, with
  // inputs first, which puts the axe at index 3.
  ASSERT_EQ(e.line_count, 4);
  EXPECT_EQ(e.lines[0].direction, ECONOMIC_FLOW_DIRECTION::INPUT);
  EXPECT_EQ(e.lines[0].quantity, 16);
  EXPECT_EQ(e.lines[3].item_type, &type_info_Axe);
  EXPECT_EQ(e.lines[3].direction, ECONOMIC_FLOW_DIRECTION::OUTPUT);
}

// The axe finds a stack of the same kind and owner on the drop tile, so 2 + 1 = 3 and the journal
// holds an UPDATE at revision 2 with no CREATE.
TEST_F(Workshop_Recipe_Io_Test, OutputsMergeIntoAStackLyingOnTheDropTile) {
  const u64 lying = ground(&type_info_Axe, 2, 7, tile(11, 10));
  outputs({{&type_info_Axe, 1}});
  clear_journal(unit);
  ASSERT_TRUE(create_workshop_outputs(workshop, {11, 10}));
  EXPECT_EQ(get_item_raw(lying)->count, 3);
  EXPECT_EQ(journal(unit), (std::vector<Journal_Entry>{{Op::UPDATE, lying, 2}}));
}

// A later row fails: what earlier rows made or merged is taken back, and nothing is recorded.
TEST_F(Workshop_Recipe_Io_Test, OutputRefusalsRollBack) {
  Captured_Log log;
  project_logger_data.enabled_user_flags |= Log_Subsystem::TASKS;  // off by default
  struct Row {
    const char* name;
    std::vector<RecipeItemRow> rows;
    vec2l drop;
    bool active;
    std::string message;
  };
  // Read once, before the loop, although the messages are also matched after restart(). The
  // workshop spawned for each later row must therefore get the same id.
  const std::string id = tprint("%", workshop->block.id);
  // Row numbers in the messages count from 0, so the flour in third place is reported as row=2.
  const Row rows[] = {
      {"no active recipe", {{&type_info_Axe, 1}}, {11, 10}, false,
       "workshop.outputs failed: no active recipe workshop=" + id},
      {"drop tile in another unit", {{&type_info_Axe, 1}}, {70, 10}, true,
       "workshop.outputs failed: invalid SimulationUnit workshop=" + id + " drop_pos=(70, 10)"},
      {"zero amount after two good rows", {{&type_info_Axe, 1}, {&type_info_Log, 2}, {&type_info_Flour, 0}}, {11, 10}, true,
       "workshop.outputs rejected invalid row workshop=" + id + " row=2 item=Flour amount=0"},
      {"no kind", {{&type_info_Axe, 1}, {nullptr, 3}}, {11, 10}, true,
       "workshop.outputs rejected invalid row workshop=" + id + " row=1 item=none amount=3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // In the zero amount case the two good rows would leave a new axe stack and 4 + 2 = 6 logs.
    // After the refusal this stack must be alone again, with 4 logs at revision 1.
    const u64 lying = ground(&type_info_Log, 4, 7, tile(11, 10));  // the Log row merges into it
    workshop->has_active_recipe = row.active;
    workshop->active_recipe.output_count = 0;
    for (const RecipeItemRow& r : row.rows) workshop->active_recipe.outputs[workshop->active_recipe.output_count++] = r;
    clear_journal(unit);
    log.clear();
    EXPECT_FALSE(create_workshop_outputs(workshop, row.drop));
    EXPECT_EQ(unit->item_pool.stacks.count, 1) << "only the stack that lay there";
    EXPECT_EQ(get_item_raw(lying)->count, 4);
    EXPECT_EQ(get_item_raw(lying)->revision, 1u);
    EXPECT_TRUE(journal(unit).empty());
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(log.count_containing(row.message), 1u) << testing::PrintToString(log.texts());
    EXPECT_TRUE(Collected_Asserts::take().empty());
    restart();
  }
}

// Calls both rollbacks directly with ids that belong to no stack. Each must report its lost stack
// and return, and the reports are compared in call order.
TEST_F(Workshop_Recipe_Io_Test, RollbacksAssertOnLostStacks) {
  Array<ItemConsumptionChange> consumed;
  array_add(consumed, ItemConsumptionChange{424242, Op::UPDATE, 3, ITEM_STATE::NONE, 1});
  rollback_consumption(consumed);
  Array<WorkshopOutputRollback> created;
  array_add(created, WorkshopOutputRollback{515151, ItemSpawnOperation::UPDATE, 1, 1});
  rollback_outputs(created);
  EXPECT_EQ(Collected_Asserts::take(), (std::vector<std::string>{"workshop input rollback lost stack=424242",
                                                                 "workshop output rollback lost merged stack=515151"}));
  array_free(consumed);
  array_free(created);
}

}  // namespace
