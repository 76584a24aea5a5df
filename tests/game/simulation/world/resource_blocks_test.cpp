// Trees and ore deplete into one stack, one production event and DESTROY in the same tick;
// wheat and bushes grow to exactly 1.0. Items and events go through an in-memory item runtime.
#include "game/simulation/world/resource_blocks.h"

#include "game/block/block_kinds.h"
#include "game/block/block_storage.h"
#include "game/simulation/world/simulation_unit_workers.h"
#include "game/simulation/item_runtime_watch.h"
#include "game/simulation/simulation_fixture.h"
#include "support/log_capture.h"

namespace {

// Runs block updates one tick at a time and checks the places where their effects land: the block
// itself, the unit's committed change journal, and the item runtime that holds stacks and
// production events. A tree or ore with no health left, a producer and some material turns into a
// stack, an event and a DESTROY entry, while plants add growth until they are grown. Several tests
// update a local block that no chunk stores; the chunk test goes through stored ones. A tick is
// 1/240 second, so 240 updates make one second of growth.
constexpr f32 TICK = 1.0f / 240.0f;

// The tests place their blocks in one unit of a single chunk, which covers tiles 0 to 31 on both
// axes. The unit is made after the base setup, and its journal starts empty for each test.
class Resource_Blocks_Test : public Simulation_Test {
 protected:
  void SetUp() override {
    Simulation_Test::SetUp();
    unit = make_unit_with_chunks({0, 0}, 1);
  }
  // The journal entry of the object, or null.
  const CommittedWorldChange* change_of(CommittedWorldObjectKind kind, u64 id) const {
    // Gives the first match as a pointer into the journal, so it has to be read before the journal
    // is reset or grows.
    for (const CommittedWorldChange& change : unit->committed_changes.changes) {
      if (change.kind == kind && change.id == id) return &change;
    }
    return nullptr;
  }
  SimulationUnit* unit = nullptr;
  Item_Runtime_Watch items;
};

// Builds a tree that depletes on its next update: no health, but a producer and material to yield.
// The block's owner is 3 and the producer is passed separately, so a stack owned by 7 shows that
// the producer gets the wood. With producer 0 or material 0 the same tree does not deplete.
Tree felled_tree(u64 id, vec2l pos, u64 producer, s64 material) {
  Tree tree;
  init(tree, id, 3, pos);
  tree.block.health = 0;
  tree.economic_producer_id = producer;
  tree.material = material;
  return tree;
}

}  // namespace

TEST_F(Resource_Blocks_Test, InitLeavesTheBlockCompleteWithItsDefaults) {
  Tree tree;
  IronOre ore;
  Bush bush;
  init(tree, 11, 3, {4, 5});
  init(ore, 12, 3, {6, 5});
  init(bush, 13, 3, {8, 5});
  // The common part is checked through the embedded Block, so one loop serves three separate
  // types.
  for (const Block* block : {&tree.block, &ore.block, &bush.block}) {
    EXPECT_FALSE(has_flag(block->state, BLOCK_STATE::BUILDING)) << block->id;
    EXPECT_EQ(block->owner_id, 3u);
    EXPECT_EQ(block->health, 100);
  }
  EXPECT_EQ(tree.material, 64);
  EXPECT_EQ(bush.bushstate, BUSH_STATE::GROWING);
}

TEST_F(Resource_Blocks_Test, FelledTreeYieldsOneStackAHarvestEventAndIsDestroyedInTheSameTick) {
  Tree tree = felled_tree(21, {3, 4}, 7, 64);
  // The tree is a local that no chunk stores, yet its effects arrive in the unit that covers tile
  // (3, 4).
  update_block(&tree, TICK);

  ASSERT_EQ(items.ids().size(), 1u);
  const ItemStack& stack = items.stack(0);
  EXPECT_EQ(stack.item_type, &type_info_Log);
  EXPECT_EQ(stack.count, 64);
  EXPECT_EQ(stack.owner_id, 7u);
  EXPECT_EQ(items.slot(0).pos.x, 3);
  EXPECT_EQ(items.slot(0).pos.y, 4);

  ASSERT_EQ(items.events().size(), 1u);
  const EconomicProductionEvent event = items.events()[0];
  EXPECT_EQ(event.kind, ECONOMIC_PRODUCTION_KIND::HARVEST);
  EXPECT_EQ(event.producer_id, 7u);
  EXPECT_EQ(event.source_id, 21u);
  EXPECT_EQ(event.location.x, 3);
  ASSERT_EQ(event.line_count, 1);
  EXPECT_EQ(event.lines[0].item_type, &type_info_Log);
  EXPECT_EQ(event.lines[0].quantity, 64);
  EXPECT_EQ(event.lines[0].direction, ECONOMIC_FLOW_DIRECTION::OUTPUT);

  EXPECT_TRUE(has_flag(tree.block.state, BLOCK_STATE::DESTROYED));
  // One update has to journal both sides, the tree's DESTROY and the stack's CREATE. Either one
  // alone would lose the wood or leave the tree standing beside it.
  const CommittedWorldChange* destroy = change_of(CommittedWorldObjectKind::BLOCK, 21);
  ASSERT_NE(destroy, nullptr);
  EXPECT_EQ(destroy->operation, CommittedWorldOperation::DESTROY);
  const CommittedWorldChange* created = change_of(CommittedWorldObjectKind::ITEM, stack.id);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->operation, CommittedWorldOperation::CREATE);
  EXPECT_EQ(tree.material, 64) << "a felled tree keeps its last values";
  EXPECT_TRUE(Collected_Asserts::take().empty());
}

TEST_F(Resource_Blocks_Test, FelledTreeMergesIntoTheProducersStackOnItsTile) {
  // Has to lie there before the update. With the same type, owner and tile, the 64 logs join it,
  // 10 + 64 = 74, and the journal gets UPDATE where a new stack gets CREATE.
  ItemStack* existing = items.put(&type_info_Log, 10, 7, world_tile{{3, 4}});
  Tree tree = felled_tree(22, {3, 4}, 7, 64);
  update_block(&tree, TICK);
  ASSERT_EQ(items.ids().size(), 1u);
  EXPECT_EQ(existing->count, 74);
  const CommittedWorldChange* merged = change_of(CommittedWorldObjectKind::ITEM, existing->id);
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(merged->operation, CommittedWorldOperation::UPDATE);
  EXPECT_TRUE(has_flag(tree.block.state, BLOCK_STATE::DESTROYED));
  EXPECT_TRUE(Collected_Asserts::take().empty());
}

TEST_F(Resource_Blocks_Test, BlocksThatMayNotDepleteStayAsTheyAre) {
  struct Case {
    const char* name;
    s32 health;
    u64 producer;
    s64 material;
    size_t warnings_per_tick;
  };
  // Each row breaks one condition for depletion: a producer, no health left, or material to yield.
  // The third gets as far as the spawn, fails with INVALID_COUNT and is not destroyed, so it tries
  // again on each tick.
  const Case cases[] = {
      {"producer_0_never_depletes", 0, 0, 64, 0},
      {"standing_tree", 40, 7, 64, 0},
      {"no_material_fails_spawn_every_tick", 0, 7, 0, 1},
  };
  for (const Case& c : cases) {
    // Made anew for each row, so the warnings of one row do not count for the next.
    Captured_Log log;
    Tree tree = felled_tree(30, {5, 5}, c.producer, c.material);
    tree.block.health = c.health;
    for (s32 tick = 0; tick < 3; tick++) update_block(&tree, TICK);
    EXPECT_FALSE(has_flag(tree.block.state, BLOCK_STATE::DESTROYED)) << c.name;
    EXPECT_EQ(tree.block.health, c.health) << c.name;
    EXPECT_TRUE(items.ids().empty()) << c.name;
    EXPECT_TRUE(items.events().empty()) << c.name;
    EXPECT_EQ(change_of(CommittedWorldObjectKind::BLOCK, 30), nullptr) << c.name;
    // The last row expects 3 ticks * 1 warning = 3, the other two expect 0.
    EXPECT_EQ(log.count_containing("item.spawn_from_tree failed tree=30 pos=(5, 5) material=0 error=INVALID_COUNT"),
              3 * c.warnings_per_tick)
        << c.name;
  }
}

TEST_F(Resource_Blocks_Test, MinedOreYieldsIronOreAndAMiningEventOnce) {
  IronOre ore;
  init(ore, 40, 3, {6, 6});
  // Material stays at the value init gave it, 4, which the stack count and the log line repeat.
  ore.block.health = 0;
  ore.economic_producer_id = 9;
  Captured_Log log;
  update_block(&ore, TICK);
  update_block(&ore, TICK);  // DESTROYED already: nothing more
  ASSERT_EQ(items.ids().size(), 1u);
  EXPECT_EQ(items.stack(0).item_type, &type_info_IronOreItem);
  EXPECT_EQ(items.stack(0).count, 4);
  ASSERT_EQ(items.events().size(), 1u);
  EXPECT_EQ(items.events()[0].kind, ECONOMIC_PRODUCTION_KIND::MINING);
  EXPECT_EQ(change_of(CommittedWorldObjectKind::BLOCK, 40)->operation, CommittedWorldOperation::DESTROY);
  EXPECT_EQ(log.count_containing("item.spawn_from_ore ore=40 pos=(6, 6) material=4 stack="), 1u);
  EXPECT_TRUE(Collected_Asserts::take().empty());
}

TEST_F(Resource_Blocks_Test, DepletionWithoutAnEventIsAReportedInvariantBreak) {
  // The node's id range ends with the stack's id, so the event gets none.
  Persistent_Id_Allocator& ids = game_simulation.runtime.persistent_id_allocator;
  const s64 saved_end = ids.range_end;
  // The end is inclusive: set to the counter's current value, it leaves one id and not none.
  ids.range_end = ids.next_counter_raw.load();
  Tree tree = felled_tree(50, {2, 2}, 7, 64);
  update_block(&tree, TICK);
  // Restored before the checks, because a failing ASSERT leaves the test at once and would leave
  // the range shortened.
  ids.range_end = saved_end;
  // The stack already exists when the event fails, and it is not taken back. The break is
  // therefore reported twice, first by the allocator and then by the tree.
  EXPECT_EQ(items.ids().size(), 1u);
  EXPECT_TRUE(items.events().empty());
  std::vector<std::string> reports = Collected_Asserts::take();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_NE(reports[0].find("persistent ID session range exhausted"), std::string::npos) << reports[0];
  EXPECT_NE(reports[1].find("Tree depletion commit publication failed tree=50 stack="), std::string::npos) << reports[1];
}

TEST_F(Resource_Blocks_Test, WheatGrowsToExactlyOneIn2400Ticks) {
  Wheat wheat;
  wheat.block.id = 60;
  wheat.block.pos = {1, 1};
  wheat.wheatstate = WHEAT_STATE::GROWING;
  s32 ticks = 0;
  // Growth is 0.1 per second, so 1.0 takes 10 seconds or 10 * 240 = 2400 ticks. The cap of 5000
  // ends the loop if the wheat never gets there.
  while (wheat.wheatstate == WHEAT_STATE::GROWING && ticks < 5000) {
    update_block(&wheat, TICK);
    ticks++;
  }
  EXPECT_EQ(ticks, 2400);
  // Compared exactly: repeated f32 steps of about 1/2400 can drift slightly off 1.0, so the final
  // value has to be the full 1.0 and not merely close to it.
  EXPECT_EQ(wheat.growthprogress, 1.0f);
  EXPECT_EQ(change_of(CommittedWorldObjectKind::BLOCK, 60)->operation, CommittedWorldOperation::UPDATE);

  // Drops the entries made while growing, so a match below could come only from the next update.
  reset_committed_change_journal(&unit->committed_changes);
  update_block(&wheat, TICK);
  EXPECT_EQ(wheat.growthprogress, 1.0f);
  EXPECT_EQ(change_of(CommittedWorldObjectKind::BLOCK, 60), nullptr) << "GROWN records nothing";
}

TEST_F(Resource_Blocks_Test, PlantStatesThatDoNotGrowRecordNothing) {
  // Idle wheat stays idle, unlike an idle bush, which starts growing on its first update in the
  // next test.
  Wheat idle_wheat;
  idle_wheat.block.id = 61;
  idle_wheat.wheatstate = WHEAT_STATE::IDLE;
  Bush grown_bush;
  grown_bush.block.id = 62;
  grown_bush.bushstate = BUSH_STATE::GROWN;
  grown_bush.growthprogress = 1.0f;
  Bush none_bush;
  none_bush.block.id = 63;
  none_bush.bushstate = BUSH_STATE::NONE;
  update_block(&idle_wheat, TICK);
  update_block(&grown_bush, TICK);
  update_block(&none_bush, TICK);
  EXPECT_EQ(idle_wheat.growthprogress, 0.0f);
  EXPECT_EQ(none_bush.growthprogress, 0.0f);
  // Checks the total and not single ids, so an entry for any object would fail here.
  EXPECT_EQ(unit->committed_changes.changes.count, 0);
}

TEST_F(Resource_Blocks_Test, IdleBushStartsFromZeroAndWheatNearlyGrownNeedsHalfASecond) {
  Bush bush;
  bush.block.id = 70;
  bush.bushstate = BUSH_STATE::IDLE;
  bush.growthprogress = 0.7f;  // left over from before gathering: not used
  update_block(&bush, TICK);
  EXPECT_EQ(bush.bushstate, BUSH_STATE::GROWING);
  // The tick that starts growth already counts as growth: the value is one step, about 0.000417,
  // and neither 0 nor 0.7 plus a step.
  EXPECT_EQ(bush.growthprogress, 0.1f * TICK);
  EXPECT_EQ(change_of(CommittedWorldObjectKind::BLOCK, 70)->operation, CommittedWorldOperation::UPDATE);

  Wheat wheat;
  wheat.block.id = 71;
  wheat.wheatstate = WHEAT_STATE::GROWING;
  wheat.growthprogress = 0.95f;
  s32 ticks = 0;
  // From 0.95 the remaining 0.05 takes 0.05 / 0.1 = 0.5 seconds, which is 120 ticks.
  while (wheat.wheatstate == WHEAT_STATE::GROWING) {
    update_block(&wheat, TICK);
    ticks++;
  }
  EXPECT_EQ(ticks, 120);
  EXPECT_EQ(wheat.growthprogress, 1.0f);
}

// The chunk update reaches every live resource block through the default update, and leaves
// destroyed blocks and other kinds alone.
TEST_F(Resource_Blocks_Test, TheChunkUpdateRunsEveryLiveResourceBlock) {
  Chunk* chunk = get_chunk(make_chunk_key(0, 0));
  ASSERT_NE(chunk, nullptr);
  block_storage_add(chunk->blocks, felled_tree(50, {3, 4}, 9, 5));
  Wheat growing;
  init_block(growing.block, 60, 3, {1, 1});
  growing.wheatstate = WHEAT_STATE::GROWING;
  block_storage_add(chunk->blocks, growing);
  // Copied from the growing wheat, state included, so the DESTROYED flag is what keeps it at 0
  // growth.
  Wheat destroyed = growing;
  destroyed.block.id = 61;
  destroyed.block.pos = {2, 1};
  destroyed.block.state = destroyed.block.state | BLOCK_STATE::DESTROYED;
  block_storage_add(chunk->blocks, destroyed);
  Door door;
  init_block(door.block, 62, 3, {5, 5});
  block_storage_add(chunk->blocks, door);

  update_chunk(chunk, TICK);

  // Looked up again by id, since the storage holds its own copies and the locals above do not
  // change.
  EXPECT_TRUE(has_flag(find_block_in_storage(chunk->blocks, 50)->state, BLOCK_STATE::DESTROYED));
  ASSERT_EQ(items.ids().size(), 1u);
  EXPECT_EQ(items.stack(0).count, 5);
  EXPECT_EQ(find_block_in_storage_by_id_typed<Wheat>(chunk->blocks, 60)->growthprogress, PLANT_GROWTH_PER_SECOND * TICK);
  EXPECT_EQ(find_block_in_storage_by_id_typed<Wheat>(chunk->blocks, 61)->growthprogress, 0.0f);
  EXPECT_EQ(change_of(CommittedWorldObjectKind::BLOCK, 61), nullptr);
  EXPECT_EQ(change_of(CommittedWorldObjectKind::BLOCK, 62), nullptr);
}

TEST_F(Resource_Blocks_Test, SpawnWheatMakesAnOwnedWheatWithAFreshIdAndRecordsNothing) {
  // Uses up one id to learn where the counter stands, so the wheat must get the next one.
  const u64 before = allocate_persistent_id(game_simulation.runtime.persistent_id_allocator);
  BlockSpawnResult sown = spawn_wheat(7, {6, 2});
  ASSERT_TRUE(sown.ok);
  EXPECT_EQ(sown.id, before + 1);
  Wheat* wheat = find_block_in_storage_by_id_typed<Wheat>(get_chunk(make_chunk_key(0, 0))->blocks, sown.id);
  ASSERT_NE(wheat, nullptr);
  EXPECT_EQ(wheat->block.owner_id, 7u);
  // Sowing leaves the journal empty, in contrast to growth, which records an UPDATE.
  EXPECT_EQ(unit->committed_changes.changes.count, 0);
  EXPECT_EQ(spawn_wheat(7, {6, 2}).error, BlockSpawnError::POSITION_OCCUPIED);
}
