// The work leaves at their sites: progress kept in the block, the harvests' stacks and events,
// the two halves of a craft cycle, the blows of cutting and mining, and every refusal.
#include <functional>

#include "game/block/block_getters.h"
#include "game/object/recipes.h"
#include "game/simulation/authoritative_host.h"
#include "game/simulation/simulation_ports.h"
#include "game/simulation/tasks/workshop_craft.h"
#include "game/simulation/quorl_leaf_fixture.h"

namespace {

using R = BehaviourReturnType;
using K = BehaviourNodeKind;
using Op = CommittedWorldOperation;

// Runs one work leaf at a time against a site block and checks what it leaves behind. A test
// places a block, adds a task holding that block's id, ticks the leaf through run or
// run_until_done, then reads the block, the change journal, the ground stacks and the production
// events. Recipes are a global table, so it is emptied on both sides of a test. The two table
// tests call TearDown and SetUp themselves after a row, which lets rows reuse block ids and start
// from a fresh world.
class Behaviour_Work_Test : public Quorl_Leaf_Test {
 public:  // the rows' set-ups reach the helpers through a reference
  void SetUp() override {
    Quorl_Leaf_Test::SetUp();
    reset_recipes();
  }
  void TearDown() override {
    reset_recipes();
    Quorl_Leaf_Test::TearDown();
  }
  // One tick of a fresh leaf of the kind under the task.
  R run(K kind, Task* task, f32 dt = TICK) {
    // A new node per call means nothing kept in the node survives to the next call. Progress seen
    // across two calls must therefore live in the block.
    BehaviourNode* node = make_behaviour_node_kind(kind);
    R result = update_behaviour_work_node(quorl, node, task, dt);
    destroy_behaviour(node);
    return result;
  }
  // Ticks until the leaf stops running (at most `limit` ticks); the tick count and result.
  std::pair<int, R> run_until_done(K kind, Task* task, int limit) {
    // One node serves the whole loop, unlike repeated calls to run. A leaf that ends on its first
    // tick gives a count of 1, and one that hits the limit comes back as RUNNING with the count
    // equal to the limit.
    BehaviourNode* node = make_behaviour_node_kind(kind);
    int ticks = 0;
    R result = R::RUNNING;
    while (result == R::RUNNING && ticks < limit) {
      result = update_behaviour_work_node(quorl, node, task, TICK);
      ticks++;
    }
    destroy_behaviour(node);
    return {ticks, result};
  }
  // The block's state and the wheat's own state are set separately, because the leaves look at
  // both. BUILDING with NONE is a field to sow, NONE with GROWN is ripe, and a refusal row
  // combines BUILDING with GROWN.
  static Wheat wheat_in(BLOCK_STATE state, WHEAT_STATE wheatstate) {
    Wheat wheat{};
    wheat.block.state = state;
    wheat.wheatstate = wheatstate;
    return wheat;
  }
  // The BUILDING flag makes it a site. Its progress starts at 0, which block_kept relies on to
  // show that no work was done.
  static Wall site_wall() {
    Wall wall{};
    wall.block.state = BLOCK_STATE::BUILDING;
    return wall;
  }
  static Bush bush_in(BUSH_STATE bushstate) {
    Bush bush{};
    bush.bushstate = bushstate;
    return bush;
  }
  // The type is WOODWORK, the same one add_flour_recipe gives its recipes, so the two helpers have
  // to change together.
  static Workshop workshop_in(WORKSHOP_STATE state) {
    Workshop workshop{};
    workshop.type = WORKSHOP_TYPE::WOODWORK;
    workshop.workshopstate = state;
    return workshop;
  }
  // Flour from logs (any data will do), the recipe the craft rows use.
  static void add_flour_recipe(s32 logs, s32 sacks) {
    Recipe recipe{};
    recipe.inputs[0] = RecipeItemRow{&type_info_Log, logs};
    recipe.input_count = 1;
    recipe.outputs[0] = RecipeItemRow{&type_info_Flour, sacks};
    recipe.output_count = 1;
    recipe.primary_output = &type_info_Flour;
    recipe.workshop_type = WORKSHOP_TYPE::WOODWORK;
    array_add(recipes, recipe);
  }
  // Puts a stack into the workshop's keeping and returns the stack's id. The workshop must already
  // have been placed with add_block, since its id and position are read from the block here.
  u64 deliver(Workshop* workshop, const Type_Info* kind, s64 count) {
    return held(kind, count, PLAYER, make_workshop_owner(workshop->block.id), world_tile{workshop->block.pos});
  }
};

}  // namespace

TEST_F(Behaviour_Work_Test, BuildAdvancesByBuildingAbilityAndFinishesWithoutAJournalEntry) {
  Workshop plan = workshop_in(WORKSHOP_STATE::NONE);
  // A workshop under construction carries the BUILDING flag while its own state is still NONE.
  // Finishing has to clear the first and move the second to IDLE.
  plan.block.state = BLOCK_STATE::BUILDING;
  Workshop* site = add_block(plan, 300, {10, 10});
  ASSERT_NE(site, nullptr);
  BuildTask* build = add_task<BuildTask>({10, 10});
  build->blockid = block_id{300};
  // Ability 10 gives a progress of 1 per second, so one tick adds exactly TICK and the site is
  // full after about 240 ticks.
  quorl->abilities.building = 10;

  ASSERT_EQ(run(K::BUILD, &build->task), R::RUNNING);
  EXPECT_EQ(quorl->state, QUORL_STATE::BUILDING);
  EXPECT_FLOAT_EQ(site->block.build_progress, TICK);
  EXPECT_EQ(block_journalled(300), Op::UPDATE) << "progress is published while it runs";
  reset_committed_change_journal(&unit->committed_changes);

  // The tick already done by run is not in this count, hence the +1 below. The node is new as
  // well, so the work goes on from the progress stored in the block.
  auto [ticks, result] = run_until_done(K::BUILD, &build->task, 1000);
  EXPECT_EQ(result, R::SUCCESS);
  EXPECT_NEAR(ticks + 1, 240, 1) << "building 10 takes one second of ticks";
  // Compared exactly, although adding up ticks in floating point need not land on 1: the finished
  // progress is set or capped to 1.
  EXPECT_EQ(site->block.build_progress, 1.0f);
  EXPECT_FALSE(has_flag(site->block.state, BLOCK_STATE::BUILDING));
  EXPECT_EQ(site->workshopstate, WORKSHOP_STATE::IDLE) << "a finished workshop is ready for orders";

  Wall* wall = add_block(site_wall(), 301, {12, 10});
  // The same task is pointed at another block. The leaf has to follow the id in the task, not the
  // site it worked on before.
  build->blockid = block_id{301};
  quorl->abilities.building = 0;
  // The limit of 2000 ticks is over eight times what ability 10 needs. Reaching it while RUNNING,
  // with progress still exactly 0, shows that no minimum rate is applied, unlike the blows of
  // cutting and mining.
  auto [idle_ticks, idle_result] = run_until_done(K::BUILD, &build->task, 2000);
  EXPECT_EQ(idle_result, R::RUNNING) << "building 0 never finishes";
  EXPECT_EQ(idle_ticks, 2000);
  EXPECT_EQ(wall->block.build_progress, 0.0f);
}

TEST_F(Behaviour_Work_Test, SowTakesTwoSecondsAndLeavesTheWheatGrowing) {
  Wheat* wheat = add_block(wheat_in(BLOCK_STATE::BUILDING, WHEAT_STATE::NONE), 310, {6, 6});
  SowTask* sow = add_task<SowTask>({6, 6});
  sow->wheatid = block_id{310};
  auto [ticks, result] = run_until_done(K::SOW, &sow->task, 1000);
  EXPECT_EQ(result, R::SUCCESS);
  // 480 ticks at 240 a second are the two seconds. No ability is set here, in contrast to the
  // build test.
  EXPECT_NEAR(ticks, 480, 1);
  EXPECT_EQ(quorl->state, QUORL_STATE::SOWING);
  EXPECT_EQ(wheat->block.build_progress, 1.0f);
  EXPECT_FALSE(has_flag(wheat->block.state, BLOCK_STATE::BUILDING));
  EXPECT_EQ(wheat->wheatstate, WHEAT_STATE::GROWING);
  // The task still names the same wheat, but its BUILDING flag is gone and it is GROWING, so the
  // leaf refuses it at once.
  EXPECT_EQ(run(K::SOW, &sow->task), R::FAILURE) << "sown wheat cannot be sown again";
}

TEST_F(Behaviour_Work_Test, ReapDestroysGrownWheatForSixteenWheatAndAHarvestEvent) {
  Wheat* wheat = add_block(wheat_in(BLOCK_STATE::NONE, WHEAT_STATE::GROWN), 320, {6, 6});
  // Owner 9 is passed explicitly so that it can be followed: the same 9 must appear as the stack's
  // owner and as the event's producer.
  ReapTask* reap = add_task<ReapTask>({6, 6}, 9);
  reap->wheatid = block_id{320};

  // Reaping is done in a single tick, with no progress to build up.
  ASSERT_EQ(run(K::REAP, &reap->task), R::SUCCESS);
  EXPECT_EQ(quorl->state, QUORL_STATE::REAPING);
  // The block is only flagged by the leaf, so the wheat pointer can still be read here.
  EXPECT_TRUE(has_flag(wheat->block.state, BLOCK_STATE::DESTROYED));
  EXPECT_EQ(block_journalled(320), Op::DESTROY);
  std::vector<u64> stacks = ground_stacks(&type_info_ItemWheat);
  ASSERT_EQ(stacks.size(), 1u);
  const ItemStack* stack = get_item_raw(stacks[0]);
  EXPECT_EQ(stack->count, 16);
  EXPECT_EQ(stack->owner_id, 9u) << "the harvest belongs to the task's owner";
  world_tile at{};
  ASSERT_TRUE(get_item_pos(stack->id, &at));
  EXPECT_EQ(at, tile(6, 6));
  EXPECT_EQ(journalled(CommittedWorldObjectKind::ITEM, stack->id), Op::CREATE);
  // The event has to agree with the stack on the ground: the same item type and the same 16, as
  // one OUTPUT line.
  ASSERT_EQ(events().size(), 1u);
  const EconomicProductionEvent event = events()[0];
  EXPECT_EQ(event.kind, ECONOMIC_PRODUCTION_KIND::HARVEST);
  EXPECT_EQ(event.producer_id, 9u);
  EXPECT_EQ(event.source_id, 320u);
  EXPECT_EQ(event.location, (vec2l{6, 6}));
  EXPECT_EQ(event.game_created, authoritative_game_created()) << "left for the recorder to stamp";
  ASSERT_EQ(event.line_count, 1);
  EXPECT_EQ(event.lines[0].item_type, &type_info_ItemWheat);
  EXPECT_EQ(event.lines[0].quantity, 16);
  EXPECT_EQ(event.lines[0].direction, ECONOMIC_FLOW_DIRECTION::OUTPUT);
  EXPECT_TRUE(Collected_Asserts::take().empty());
}

TEST_F(Behaviour_Work_Test, GatherLeavesTheBushIdleWithSixteenBerriesAtItsTile) {
  Bush* bush = add_block(bush_in(BUSH_STATE::GROWN), 330, {8, 9});
  // The task's location is {8, 8} while the bush stands on {8, 9}. Berries found at {8, 9}
  // therefore prove that the drop tile comes from the bush and not from the task.
  GatherTask* gather = add_task<GatherTask>({8, 8});
  gather->bushid = block_id{330};

  ASSERT_EQ(run(K::GATHER, &gather->task), R::SUCCESS);
  EXPECT_EQ(quorl->state, QUORL_STATE::GATHERING);
  // A gathered bush goes back to IDLE and stays in the world, so the journal gets an UPDATE where
  // reaped wheat gets a DESTROY.
  EXPECT_EQ(bush->bushstate, BUSH_STATE::IDLE);
  EXPECT_FALSE(has_flag(bush->block.state, BLOCK_STATE::DESTROYED));
  EXPECT_EQ(block_journalled(330), Op::UPDATE);
  std::vector<u64> stacks = ground_stacks(&type_info_Berry);
  ASSERT_EQ(stacks.size(), 1u);
  EXPECT_EQ(get_item_raw(stacks[0])->count, 16);
  world_tile at{};
  ASSERT_TRUE(get_item_pos(stacks[0], &at));
  EXPECT_EQ(at, tile(8, 9)) << "berries fall at the bush";
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].kind, ECONOMIC_PRODUCTION_KIND::GATHER);
  EXPECT_EQ(events()[0].source_id, 330u);
  EXPECT_EQ(events()[0].lines[0].item_type, &type_info_Berry);
  EXPECT_TRUE(Collected_Asserts::take().empty());
}

TEST_F(Behaviour_Work_Test, SetRecipeThenCraftRunsOneCycleAndPlacesTheOutputs) {
  add_flour_recipe(2, 4);
  add_flour_recipe(1, 1);  // same product: never chosen while the first exists
  Workshop* workshop = add_block(workshop_in(WORKSHOP_STATE::IDLE), 340, {10, 10});
  array_add(workshop->orders, make_craftorder(CRAFT_ORDER_TYPE::NONE, &type_info_Flour, 1));
  const u64 order = workshop->orders[0].id;
  // Three logs tell the two recipes apart: the first takes 2 and leaves 1, the second would take 1
  // and leave 2.
  const u64 logs = deliver(workshop, &type_info_Log, 3);
  CraftTask* craft = add_task<CraftTask>({10, 10});
  craft->workshopid = block_id{340};
  // The task names the order as well as the product. Finishing the cycle has to take that order
  // off the workshop's list, which is checked at the end.
  craft->craftorderid = craftorder_id{order};
  craft->item_type = &type_info_Flour;
  const QUORL_STATE before = quorl->state;

  // First half of the cycle: the leaf picks the recipe, takes the inputs and switches the workshop
  // to CRAFTING. The craft leaf below depends on that state and on the active recipe.
  ASSERT_EQ(run(K::SET_RECIPE, &craft->task), R::SUCCESS);
  EXPECT_EQ(quorl->state, before) << "choosing a recipe is no crafting yet";
  EXPECT_EQ(workshop->workshopstate, WORKSHOP_STATE::CRAFTING);
  EXPECT_TRUE(workshop->has_active_recipe);
  EXPECT_EQ(workshop->active_recipe.inputs[0].amount, 2) << "the first recipe for flour";
  EXPECT_EQ(get_item_raw(logs)->count, 1) << "inputs are taken when the cycle starts";
  EXPECT_EQ(block_journalled(340), Op::UPDATE);

  // The loop is written out instead of using run_until_done because the journal must be emptied
  // before each tick. Otherwise one early UPDATE would hide later ticks that published nothing.
  BehaviourNode* node = make_behaviour_node_kind(K::CRAFT);
  int ticks = 0;
  R result = R::RUNNING;
  bool journalled_every_tick = true;
  while (result == R::RUNNING && ticks < 1000) {
    reset_committed_change_journal(&unit->committed_changes);
    result = update_behaviour_work_node(quorl, node, &craft->task, TICK);
    // Once a tick misses its entry the flag stays false, so a single gap anywhere in the cycle
    // fails the test.
    journalled_every_tick = journalled_every_tick && block_journalled(340) == Op::UPDATE;
    ticks++;
  }
  destroy_behaviour(node);
  EXPECT_EQ(result, R::SUCCESS);
  EXPECT_NEAR(ticks, 240, 1) << "crafting 1 takes a second";
  EXPECT_TRUE(journalled_every_tick) << "the last tick included";
  EXPECT_EQ(quorl->state, QUORL_STATE::CRAFTING);
  EXPECT_EQ(workshop->workshopstate, WORKSHOP_STATE::IDLE);
  EXPECT_FALSE(workshop->has_active_recipe) << "the finished cycle clears the recipe";
  EXPECT_EQ(workshop->orders.count, 0) << "a single order is done";
  std::vector<u64> flour = ground_stacks(&type_info_Flour);
  ASSERT_EQ(flour.size(), 1u);
  // Four sacks are the first recipe's output, so the cycle paid out the recipe whose inputs were
  // taken.
  EXPECT_EQ(get_item_raw(flour[0])->count, 4);
  world_tile at{};
  ASSERT_TRUE(get_item_pos(flour[0], &at));
  EXPECT_EQ(at, tile(11, 10)) << "the first free neighbour of the workshop";
}

TEST_F(Behaviour_Work_Test, CuttingAndMiningStrikeOncePerTickAtLeastOne) {
  // One blow on one block. A null tool means nothing is equipped, and tool_rate is then ignored.
  struct Row {
    const char* name;
    K node;
    s32 ability;
    const Type_Info* tool;  // equipped, or none
    f32 tool_rate;
    s32 health;
    R result;
    s32 health_after;
  };
  // Damage is ability times the fitting tool's rate, cut down to a whole number, and at least 1.
  // Ability 3 with an axe of 1.5 gives 4.5, which counts as 4, so 100 becomes 96. A pickaxe on a
  // tree leaves the 3 as it is, giving 97. Health stops at 0: a blow of 5 on 3 ends at 0, not -2.
  const Row rows[] = {
      {"cut with ability 1 and no tool", K::WOOD_CUT, 1, nullptr, 0, 100, R::RUNNING, 99},
      {"cut with ability 0 still removes 1", K::WOOD_CUT, 0, nullptr, 0, 100, R::RUNNING, 99},
      {"cut with ability 3 and an axe of 1.5", K::WOOD_CUT, 3, &type_info_Axe, 1.5f, 100, R::RUNNING, 96},
      {"a pickaxe does not help cutting", K::WOOD_CUT, 3, &type_info_Pickaxe, 2.0f, 100, R::RUNNING, 97},
      {"the felling blow", K::WOOD_CUT, 5, nullptr, 0, 3, R::SUCCESS, 0},
      {"mine with ability 2 and a pickaxe of 2", K::MINE_ORE, 2, &type_info_Pickaxe, 2.0f, 100, R::RUNNING, 96},
      {"the last blow on ore", K::MINE_ORE, 1, nullptr, 0, 1, R::SUCCESS, 0},
      {"a huge ability does not overflow", K::MINE_ORE, 2147483647, &type_info_Pickaxe, 2.0f, 5, R::SUCCESS, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Looked up again by id for each row, because the row before ended by tearing the world down
    // and setting it up anew.
    quorl = get_quorl_raw(QUORL);
    quorl->entity.owner_id = player_id{PLAYER};
    if (row.tool) {
      // The work rate belongs to the tool kind's default object, so the row publishes a changed
      // default before it creates the tool. Both kinds are prepared, but only the one the row
      // names is published.
      Axe axe;
      axe.item.tool.capabilities[0].work_rate_multiplier = row.tool_rate;
      Pickaxe pickaxe;
      pickaxe.item.tool.capabilities[0].work_rate_multiplier = row.tool_rate;
      // The cast gives both arms of the conditional a common type. Pointers to Axe and to Pickaxe
      // have none of their own, so the line would not compile without it.
      ASSERT_TRUE(publish_reloaded_cdo(row.tool, row.tool == &type_info_Axe ? static_cast<const void*>(&axe) : &pickaxe));
      quorl->equipped_tool_id = item_id{held(row.tool, 1, PLAYER, make_entity_owner(QUORL), tile(4, 4))};
    }
    // These pointers let one set of checks serve both trees and ores, whose tasks, blocks and
    // abilities are different types and members.
    Block* block = nullptr;
    u64* producer = nullptr;
    Task* task = nullptr;
    QUORL_STATE state = QUORL_STATE::WOODCUTTING;
    if (row.node == K::WOOD_CUT) {
      Tree* tree = add_block(Tree{}, 350, {20, 20});
      WoodCutTask* cut = add_task<WoodCutTask>({20, 20}, 11);
      cut->treeid = block_id{350};
      block = &tree->block, producer = &tree->economic_producer_id, task = &cut->task;
      quorl->abilities.woodcutting = row.ability;
    } else {
      IronOre* ore = add_block(IronOre{}, 350, {20, 20});
      MineOreTask* mine = add_task<MineOreTask>({20, 20}, 11);
      mine->oreid = block_id{350};
      block = &ore->block, producer = &ore->economic_producer_id, task = &mine->task;
      quorl->abilities.mining = row.ability;
      state = QUORL_STATE::MINING;
    }
    // Health is set on the stored block, after add_block, so the row's number replaces the kind's
    // default.
    block->health = row.health;
    // Emptied after the setup so that the UPDATE expected below can only come from the blow.
    reset_committed_change_journal(&unit->committed_changes);
    // A dt of 10 seconds is 2400 ticks long. If damage grew with time, the first row would not end
    // at 99.
    EXPECT_EQ(run(row.node, task, 10.0f), row.result) << "damage does not scale with dt";
    EXPECT_EQ(block->health, row.health_after);
    EXPECT_EQ(quorl->state, state);
    EXPECT_EQ(block_journalled(350), Op::UPDATE);
    // Owner 11 comes from the task. The producer stays 0 while the block still has health and is
    // filled in by the blow that brings it to 0.
    EXPECT_EQ(*producer, row.result == R::SUCCESS ? 11u : 0u) << "the felling player is credited";
    EXPECT_FALSE(has_flag(block->state, BLOCK_STATE::DESTROYED)) << "the block's own update turns it into goods";
    // Plain default objects are published again, whether or not the row used a tool, so that its
    // rate does not carry over into the next row or a later test.
    Axe plain_axe;
    Pickaxe plain_pickaxe;
    publish_reloaded_cdo(&type_info_Axe, &plain_axe);
    publish_reloaded_cdo(&type_info_Pickaxe, &plain_pickaxe);
    // The pair keeps the calls balanced: the framework's own TearDown after the test then meets
    // the world made by the last SetUp.
    TearDown();
    SetUp();
  }
}

TEST_F(Behaviour_Work_Test, RefusalsFailAndLeaveTheSiteAsItWas) {
  // The setup builds the world and returns the task to run, which may be null. The check is
  // optional, and a null warning means that nothing containing "failed" may be logged.
  struct Row {
    const char* name;
    K node;
    std::function<Task*(Behaviour_Work_Test&)> setup;
    std::function<void(Behaviour_Work_Test&)> check;  // what must still hold afterwards
    const char* warning = nullptr;                    // a Tasks warning the refusal logs
  };
  // Builds a check for one block. The id and the state are captured by value because the returned
  // function runs long after this call has ended.
  auto block_kept = [](u64 id, u8 state) {
    return [id, state](Behaviour_Work_Test&) {
      Block* block = get_block_raw(id);
      ASSERT_NE(block, nullptr);
      EXPECT_EQ(static_cast<u8>(block->state), state);
      // Even one tick of work would have moved the progress off 0, so this catches a leaf that
      // works first and refuses afterwards.
      EXPECT_EQ(block->build_progress, 0.0f);
    };
  };
  auto nothing_spawned = [](Behaviour_Work_Test& t) {
    EXPECT_TRUE(t.ground_stacks(&type_info_ItemWheat).empty());
    EXPECT_TRUE(t.ground_stacks(&type_info_Berry).empty());
    EXPECT_TRUE(events().empty());
  };
  // States are compared as raw bits, so a flag that was added or lost shows up as well as a
  // changed one.
  const u8 BUILDING = static_cast<u8>(BLOCK_STATE::BUILDING);
  const u8 DESTROYED_BUILDING = static_cast<u8>(BLOCK_STATE::BUILDING | BLOCK_STATE::DESTROYED);
  const Row rows[] = {
      {"build without a task", K::BUILD,
       [](Behaviour_Work_Test& t) { t.add_block(site_wall(), 400, {10, 10}); return nullptr; }, block_kept(400, BUILDING)},
      {"build under a sow task", K::BUILD,
       [](Behaviour_Work_Test& t) {
         t.add_block(site_wall(), 400, {10, 10});
         SowTask* sow = add_task<SowTask>({10, 10});
         // The sow task points at a real wall that could be built. The kind of task is the only
         // thing wrong, so the leaf must check it before using the id.
         sow->wheatid = block_id{400};
         return &sow->task;
       },
       block_kept(400, BUILDING)},
      {"build of a missing block", K::BUILD,
       [](Behaviour_Work_Test&) {
         BuildTask* build = add_task<BuildTask>({10, 10});
         // No block 401 is ever placed, so there is nothing to check afterwards but the FAILURE
         // itself.
         build->blockid = block_id{401};
         return &build->task;
       },
       nullptr},
      {"build of a destroyed block", K::BUILD,
       [](Behaviour_Work_Test& t) {
         Wall wall = site_wall();
         // DESTROYED is added to BUILDING. The site still looks unfinished, and the refusal must
         // come from the DESTROYED flag.
         wall.block.state = wall.block.state | BLOCK_STATE::DESTROYED;
         t.add_block(wall, 400, {10, 10});
         BuildTask* build = add_task<BuildTask>({10, 10});
         build->blockid = block_id{400};
         return &build->task;
       },
       block_kept(400, DESTROYED_BUILDING)},
      {"reap of growing wheat", K::REAP,
       [](Behaviour_Work_Test& t) {
         t.add_block(wheat_in(BLOCK_STATE::NONE, WHEAT_STATE::GROWING), 410, {6, 6});
         ReapTask* reap = add_task<ReapTask>({6, 6});
         reap->wheatid = block_id{410};
         return &reap->task;
       },
       [](Behaviour_Work_Test& t) {
         EXPECT_EQ(get_wheat_from_chunk_raw({6, 6}, 410)->wheatstate, WHEAT_STATE::GROWING);
         EXPECT_EQ(static_cast<u8>(get_block_raw(410)->state), 0);
         // A refused reap must leave no journal entry either, not just an unchanged block.
         EXPECT_EQ(t.block_journalled(410), Op::NONE);
       }},
      {"reap of grown wheat still being sown", K::REAP,
       [](Behaviour_Work_Test& t) {
         // GROWN alone is not enough: while the BUILDING flag is set, the wheat cannot be reaped.
         t.add_block(wheat_in(BLOCK_STATE::BUILDING, WHEAT_STATE::GROWN), 410, {6, 6});
         ReapTask* reap = add_task<ReapTask>({6, 6});
         reap->wheatid = block_id{410};
         return &reap->task;
       },
       nothing_spawned},
      {"reap where no running unit takes the harvest", K::REAP,
       [](Behaviour_Work_Test& t) {
         // A second unit is made but not running, and the wheat stands on its ground at x 130. The
         // harvest has nowhere to go, so the leaf must not destroy the wheat and lose it.
         make_unit_with_chunks({4, 0}, 1, false);
         t.add_block(wheat_in(BLOCK_STATE::NONE, WHEAT_STATE::GROWN), 410, {130, 6});
         ReapTask* reap = add_task<ReapTask>({130, 6});
         reap->wheatid = block_id{410};
         return &reap->task;
       },
       [](Behaviour_Work_Test&) {
         EXPECT_EQ(static_cast<u8>(get_block_raw(410)->state), 0) << "the wheat stays";
         EXPECT_EQ(get_wheat_from_chunk_raw({130, 6}, 410)->wheatstate, WHEAT_STATE::GROWN);
         EXPECT_TRUE(events().empty());
       }},
      {"gather of a growing bush", K::GATHER,
       [](Behaviour_Work_Test& t) {
         t.add_block(bush_in(BUSH_STATE::GROWING), 420, {8, 8});
         GatherTask* gather = add_task<GatherTask>({8, 8});
         gather->bushid = block_id{420};
         return &gather->task;
       },
       [nothing_spawned](Behaviour_Work_Test& t) {
         EXPECT_EQ(get_bush_from_chunk_raw({8, 8}, 420)->bushstate, BUSH_STATE::GROWING);
         nothing_spawned(t);
       }},
      {"gather whose berries find no unit gives the bush back", K::GATHER,
       [](Behaviour_Work_Test& t) {
         // The same idle unit as in the reap row. Here the bush must end as GROWN again, so that
         // the berries can still be gathered later.
         make_unit_with_chunks({4, 0}, 1, false);
         t.add_block(bush_in(BUSH_STATE::GROWN), 420, {130, 8});
         GatherTask* gather = add_task<GatherTask>({130, 8});
         gather->bushid = block_id{420};
         return &gather->task;
       },
       [nothing_spawned](Behaviour_Work_Test& t) {
         EXPECT_EQ(get_bush_from_chunk_raw({130, 8}, 420)->bushstate, BUSH_STATE::GROWN);
         nothing_spawned(t);
       }},
      {"set recipe on a busy workshop", K::SET_RECIPE,
       [](Behaviour_Work_Test& t) {
         // Recipe and logs are both in place, so the workshop's CRAFTING state is the only reason
         // left to refuse.
         add_flour_recipe(2, 4);
         Workshop* w = t.add_block(workshop_in(WORKSHOP_STATE::CRAFTING), 430, {10, 10});
         t.deliver(w, &type_info_Log, 2);
         CraftTask* craft = add_task<CraftTask>({10, 10});
         craft->workshopid = block_id{430};
         craft->item_type = &type_info_Flour;
         return &craft->task;
       },
       [](Behaviour_Work_Test&) { EXPECT_FALSE(get_workshop_from_chunk_raw({10, 10}, 430)->has_active_recipe); }},
      {"set recipe for a product without a recipe", K::SET_RECIPE,
       [](Behaviour_Work_Test& t) {
         add_flour_recipe(2, 4);
         t.add_block(workshop_in(WORKSHOP_STATE::IDLE), 430, {10, 10});
         CraftTask* craft = add_task<CraftTask>({10, 10});
         craft->workshopid = block_id{430};
         // The table holds a flour recipe only, and the task asks for bread. The flour recipe must
         // not be taken in its place.
         craft->item_type = &type_info_Bread;
         return &craft->task;
       },
       [](Behaviour_Work_Test&) { EXPECT_FALSE(get_workshop_from_chunk_raw({10, 10}, 430)->has_active_recipe); }},
      {"set recipe without the inputs keeps the recipe but stays idle", K::SET_RECIPE,
       [](Behaviour_Work_Test& t) {
         add_flour_recipe(2, 4);
         Workshop* w = t.add_block(workshop_in(WORKSHOP_STATE::IDLE), 430, {10, 10});
         // One log against the two the recipe needs. The leaf fails but keeps its choice of
         // recipe, and the single log must stay in storage: inputs are taken in full or not at
         // all.
         t.deliver(w, &type_info_Log, 1);
         CraftTask* craft = add_task<CraftTask>({10, 10});
         craft->workshopid = block_id{430};
         craft->item_type = &type_info_Flour;
         return &craft->task;
       },
       [](Behaviour_Work_Test&) {
         Workshop* w = get_workshop_from_chunk_raw({10, 10}, 430);
         EXPECT_TRUE(w->has_active_recipe);
         EXPECT_EQ(w->workshopstate, WORKSHOP_STATE::IDLE);
         EXPECT_EQ(sum_items_of_type_in_storage(&w->item_slots, &type_info_Log), 1);
       }},
      {"craft on an idle workshop", K::CRAFT,
       [](Behaviour_Work_Test& t) {
         Workshop* w = t.add_block(workshop_in(WORKSHOP_STATE::IDLE), 430, {10, 10});
         // The recipe flag is set but the workshop is IDLE. The next row turns this round,
         // CRAFTING without a recipe, so each condition is tested alone.
         w->has_active_recipe = true;
         CraftTask* craft = add_task<CraftTask>({10, 10});
         craft->workshopid = block_id{430};
         return &craft->task;
       },
       [](Behaviour_Work_Test&) { EXPECT_EQ(get_workshop_from_chunk_raw({10, 10}, 430)->craft_progress, 0.0f); }},
      {"craft without an active recipe", K::CRAFT,
       [](Behaviour_Work_Test& t) {
         t.add_block(workshop_in(WORKSHOP_STATE::CRAFTING), 430, {10, 10});
         CraftTask* craft = add_task<CraftTask>({10, 10});
         craft->workshopid = block_id{430};
         return &craft->task;
       },
       [](Behaviour_Work_Test&) { EXPECT_EQ(get_workshop_from_chunk_raw({10, 10}, 430)->craft_progress, 0.0f); }},
      {"craft with every neighbour under water ends idle", K::CRAFT,
       [](Behaviour_Work_Test& t) {
         add_flour_recipe(2, 4);
         Workshop* w = t.add_block(workshop_in(WORKSHOP_STATE::CRAFTING), 430, {10, 10});
         // The craft leaf is tested without SET_RECIPE before it, so the row fills in by hand the
         // state and recipe which that leaf would have left.
         w->active_recipe = recipes[0];
         w->has_active_recipe = true;
         // One tick adds about 0.0042, so 0.999 passes 1 on the very first tick. The cycle thus
         // completes inside the single run, and the check finds the progress held at exactly 1.
         w->craft_progress = 0.999f;
         wall_in(tile(10, 10));
         CraftTask* craft = add_task<CraftTask>({10, 10});
         craft->workshopid = block_id{430};
         return &craft->task;
       },
       [](Behaviour_Work_Test& t) {
         Workshop* w = get_workshop_from_chunk_raw({10, 10}, 430);
         // The leaf reports FAILURE, yet the workshop is set to IDLE, so it does not stay busy
         // with a cycle whose outputs found no place.
         EXPECT_EQ(w->workshopstate, WORKSHOP_STATE::IDLE);
         EXPECT_EQ(w->craft_progress, 1.0f);
         EXPECT_TRUE(t.ground_stacks(&type_info_Flour).empty());
       }},
      {"cut a missing tree", K::WOOD_CUT,
       [](Behaviour_Work_Test&) {
         WoodCutTask* cut = add_task<WoodCutTask>({20, 20});
         cut->treeid = block_id{440};
         return &cut->task;
       },
       nullptr, "woodcut failed: missing tree task="},
      {"cut a destroyed tree", K::WOOD_CUT,
       [](Behaviour_Work_Test& t) {
         Tree tree{};
         tree.block.state = BLOCK_STATE::DESTROYED;
         t.add_block(tree, 440, {20, 20});
         WoodCutTask* cut = add_task<WoodCutTask>({20, 20});
         // The tree is in storage but flagged DESTROYED. The leaf treats it as missing, logs the
         // same warning and takes no health from it.
         cut->treeid = block_id{440};
         return &cut->task;
       },
       [](Behaviour_Work_Test&) { EXPECT_EQ(get_block_raw(440)->health, 100); }, "woodcut failed: missing tree task="},
      {"mine a missing ore", K::MINE_ORE,
       [](Behaviour_Work_Test&) {
         MineOreTask* mine = add_task<MineOreTask>({20, 20});
         mine->oreid = block_id{450};
         return &mine->task;
       },
       nullptr, "mine failed: missing ore task="},
      {"a walk node is no work", K::WALK,
       [](Behaviour_Work_Test& t) {
         // Site and task would suit a BUILD node, so the refusal comes from the kind of node
         // alone.
         t.add_block(site_wall(), 400, {10, 10});
         BuildTask* build = add_task<BuildTask>({10, 10});
         build->blockid = block_id{400};
         return &build->task;
       },
       block_kept(400, BUILDING)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Created before the setup and anew for each row, so the counts below belong to this row only.
    Task_Log_Capture log;
    Task* task = row.setup(*this);
    EXPECT_EQ(run(row.node, task), R::FAILURE);
    if (row.check) row.check(*this);
    // Counts any line with "failed" in it, so a warning logged twice, or one from a row that
    // should stay silent, fails the test.
    EXPECT_EQ(log.count_containing("failed"), row.warning ? 1u : 0u);
    if (row.warning) {
      EXPECT_EQ(log.count_containing(row.warning), 1u);
    }
    EXPECT_TRUE(Collected_Asserts::take().empty());
    TearDown();
    SetUp();
  }
}

TEST_F(Behaviour_Work_Test, AMissingTreeListsThePlayersTasksAtVerboseLevel) {
  WoodCutTask* cut = add_task<WoodCutTask>({20, 20});
  cut->treeid = block_id{440};
  add_task<BuildTask>({3, 3});
  add_task<SowTask>({5, 5}, 99);  // another player's
  // The context lines contain "failed" too, yet the refusal table counts just one such line per
  // row. They appear only because this capture asks for VERBOSE.
  Task_Log_Capture log(VERBOSE);
  EXPECT_EQ(run(K::WOOD_CUT, &cut->task), R::FAILURE);
  // The expected text stops at "location=", which leaves the way a location is printed out of the
  // test.
  EXPECT_EQ(log.count_containing(tprint("woodcut failed: missing tree task=% tree=440 location=", task_id_of(cut->task))), 1u);
  EXPECT_EQ(log.count_containing("woodcut failed context task id="), 2u) << "the cut and the build, not the other player's";
  EXPECT_EQ(log.count_containing("type=SowTask"), 0u);
}

// Tearing a chunk's contents down releases what the workshop holds: its input stacks leave the
// unit's pool, its slots and orders are freed and the cycle in progress is forgotten, with no
// journal entry (the sanitizer build checks that nothing is left allocated).
TEST_F(Behaviour_Work_Test, ReleasingAWorkshopFreesItsStacksSlotsAndOrders) {
  add_flour_recipe(2, 4);
  Workshop* workshop = add_block(workshop_in(WORKSHOP_STATE::CRAFTING), 350, {10, 10});
  array_add(workshop->orders, make_craftorder(CRAFT_ORDER_TYPE::INFINITE, &type_info_Flour, 0));
  const u64 logs = deliver(workshop, &type_info_Log, 3);
  // Berries are no input of the flour recipe. They show that releasing goes through whatever the
  // workshop holds, not just what the recipe uses.
  const u64 berries = deliver(workshop, &type_info_Berry, 2);
  workshop->has_active_recipe = true;
  workshop->active_recipe.input_count = 1;
  workshop->craft_progress = 0.5f;
  ASSERT_NE(get_item_raw(logs), nullptr);
  // Counted after the deliveries, so the comparison at the end covers the release alone.
  const s64 journalled = static_cast<s64>(unit->committed_changes.changes.count);

  deinit_workshop_authoritative_runtime(workshop);

  EXPECT_EQ(get_item_raw(logs), nullptr);
  EXPECT_EQ(get_item_raw(berries), nullptr);
  EXPECT_EQ(workshop->item_slots.slots.count, 0);
  // A null pointer as well as a count of 0: the storage itself is given back, not merely emptied.
  EXPECT_EQ(workshop->item_slots.slots.data, nullptr);
  EXPECT_EQ(workshop->orders.count, 0);
  EXPECT_EQ(workshop->orders.data, nullptr);
  EXPECT_EQ(workshop->workshopstate, WORKSHOP_STATE::NONE);
  EXPECT_FALSE(workshop->has_active_recipe);
  EXPECT_EQ(workshop->craft_progress, 0.0f);
  EXPECT_EQ(static_cast<s64>(unit->committed_changes.changes.count), journalled);
  EXPECT_TRUE(Collected_Asserts::take().empty());
}
