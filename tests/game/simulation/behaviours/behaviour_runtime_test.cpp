// Ticking behaviour trees with real leaves: the root passes its child's result along, the
// sequence runs leaves in order, several in one tick, and stops for good at the first failure.
#include "game/model/behaviour_builders.h"
#include "game/model/behaviour_execution_state.h"
#include "game/world/coordinates.h"
#include "game/navigation/navigation_cache.h"
#include "game/navigation/navigation_ports.h"
#include "game/simulation/behaviours/behaviour_runtime.h"
#include "game/simulation/world/simulation_units.h"
#include "game/simulation/task_fixture.h"

namespace behaviour_runtime_test {

namespace {

// Every update in these tests uses this one step. A test that calls update_node once therefore
// sees exactly what a single tick does, which is how "in the same tick" is checked.
constexpr f32 TICK = 1.0f / 240.0f;
using Ret = BehaviourReturnType;
using K = BehaviourNodeKind;

// The fixture's 2x2-chunk unit all grass, quorl 900 on tile (1, 1) holding a running walk task
// to its own tile: a walk leaf under it finishes at once.
class Behaviour_Runtime_Test : public Task_World_Test {
 protected:
  // The base SetUp has to come first, since the unit, quorl and task_manager used below belong to
  // that fixture.
  void SetUp() override {
    Task_World_Test::SetUp();
    set_behaviour_tree_release(nullptr);
    install_simulation_unit_navigation_ports();
    reset_chunk_navigation_summaries();
    for_each_unit_chunk(unit, [](Chunk* chunk) {
      for (TILE_TYPE& t : chunk->tiles) t = TILE_TYPE::GRASS;
      // The tiles were written directly into the chunk, so the flag that its navigation is out of
      // date has to be raised by hand.
      chunk->navigation_dirty = true;
    });
    WalkTask record{};
    init_task(&record.task, &task_manager, 1, 0);
    // The task's location is the tile under the quorl. A walk leaf that has no target of its own
    // takes this one and has already arrived.
    record.task.location = world_to_tile(quorl->entity.p, 0);
    record.task.assigned_quorl_id = entity_id{QUORL};
    record.task.state = TASK_STATE::RUNNING;
    ASSERT_TRUE(task_storage_add(*task_manager.tasks, record));
    quorl->taskid = record.task.id;
    quorl->assigned = true;
  }
  void TearDown() override {
    // The tree is still null in a test that never called build(), so this relies on
    // destroy_behaviour accepting null.
    destroy_behaviour(tree);
    // A walk that plans leaves its path on the quorl. It is freed here, while the base fixture
    // still holds the quorl.
    array_free(quorl->path);
    reset_chunk_navigation_summaries();
    // The ports are global, so the ones installed in SetUp are cleared rather than left for the
    // next test.
    navigation_ports() = {};
    Task_World_Test::TearDown();
  }

  // Root, sequence and the leaves; kept in `tree` and freed after the test.
  BehaviourNode* build(std::initializer_list<K> leaves) {
    // Overwrites the pointer without freeing an earlier tree, so call build() at most once per
    // test.
    tree = make_behaviour_node_kind(K::ROOT);
    Push_Allocator heap(heap_allocator());
    array_add(tree->children, make_behaviour_node_kind(K::SEQUENCE));
    for (K leaf : leaves) array_add(tree->children[0]->children, make_behaviour_node_kind(leaf));
    return tree;
  }
  BehaviourNode* sequence() const { return tree->children[0]; }
  // The cast holds only if leaf i is a walk. That is true of the lists given to build() here and
  // of the first leaf of make_buildbehaviour.
  WalkNode* walk(s64 i) const { return reinterpret_cast<WalkNode*>(sequence()->children[i]); }

  BehaviourNode* tree = nullptr;
};

TEST_F(Behaviour_Runtime_Test, EmptyCompositesAndForeignNodes) {
  BehaviourNode* lone_root = make_behaviour_node_kind(K::ROOT);
  BehaviourNode* lone_sequence = make_behaviour_node_kind(K::SEQUENCE);
  BehaviourNode* leaf = make_behaviour_node_kind(K::WALK);
  // Lives on the stack and carries the type of a quorl, which is no behaviour node, so no node
  // record can be found for it. It is left out of the destroy loop at the end.
  BehaviourNode stranger;
  stranger.type = &type_info_Quorl;
  struct Case {
    const char* name;
    Ret (*run)(Quorl*, BehaviourNode*);
    BehaviourNode* node;
    Ret expected;
  };
  // Two ways in: update_node takes a node of whatever kind, while the composite update is meant
  // for roots and sequences and has to refuse the rest itself. The lambdas capture nothing, so
  // they convert to the plain function pointer in Case.
  auto via_update = [](Quorl* q, BehaviourNode* n) { return update_node(q, n, TICK); };
  auto via_composite = [](Quorl* q, BehaviourNode* n) { return update_behaviour_composite_node(q, n, nullptr, TICK); };
  // The empty composites differ on purpose: a sequence with no leaf has had no failure and
  // succeeds, while a root has no child whose result it could pass on and fails.
  const Case cases[] = {
      {"a root without children fails", via_update, lone_root, Ret::FAILURE},
      {"a sequence without children succeeds", via_update, lone_sequence, Ret::SUCCESS},
      {"a node of no record fails", via_update, &stranger, Ret::FAILURE},
      {"no node fails", via_update, nullptr, Ret::FAILURE},
      {"the composite update given a leaf fails", via_composite, leaf, Ret::FAILURE},
      {"the composite update given no record fails", via_composite, &stranger, Ret::FAILURE},
  };
  for (const Case& c : cases) EXPECT_EQ(c.run(quorl, c.node), c.expected) << c.name;
  EXPECT_FALSE(reinterpret_cast<WalkNode*>(leaf)->hastargetpos) << "the leaf was not run";
  for (BehaviourNode* n : {lone_root, lone_sequence, leaf}) destroy_behaviour(n);
}

TEST_F(Behaviour_Runtime_Test, WalkOnItsTargetFinishesAndTheNextLeafRunsInTheSameTick) {
  build({K::WALK, K::WALK});
  walk(1)->hastargetpos = true;
  walk(1)->target_tile = {20, 1};  // far: the second walk plans and is under way

  // The second leaf's RUNNING travels up through the sequence and the root, although the first
  // leaf has already succeeded.
  EXPECT_EQ(update_node(quorl, tree, TICK), Ret::RUNNING);
  EXPECT_TRUE(walk(0)->base.hasresolved);
  EXPECT_EQ(walk(0)->base.result, Ret::SUCCESS);
  EXPECT_FALSE(walk(1)->base.hasresolved) << "RUNNING marks nothing";
  EXPECT_TRUE(walk(1)->hascalculatedpath) << "the second leaf ran in the same tick";
  EXPECT_FALSE(sequence()->hasresolved);
  EXPECT_FALSE(tree->hasresolved);
}

TEST_F(Behaviour_Runtime_Test, SeveralLeavesFinishInOneTickAndTheTreeSucceeds) {
  build({K::WALK, K::WALK, K::WALK});
  // One update runs all three walks: each takes the task's tile as its target, is there already,
  // and lets the sequence move on to the next.
  EXPECT_EQ(update_node(quorl, tree, TICK), Ret::SUCCESS);
  for (s64 i = 0; i < 3; i++) {
    EXPECT_TRUE(walk(i)->base.hasresolved) << i;
    EXPECT_EQ(walk(i)->base.result, Ret::SUCCESS) << i;
  }
  // The sequence hands its result upwards without storing it. On a later tick it is entered again
  // and goes by the marks on its leaves.
  EXPECT_FALSE(sequence()->hasresolved) << "the sequence is never marked";
}

TEST_F(Behaviour_Runtime_Test, FailingLeafIsMarkedAndTheTreeFailsWithoutRunningLaterLeaves) {
  build({K::WALK, K::WALK});
  quorl->taskid = task_id{0};  // a walk without a task has nowhere to go
  EXPECT_EQ(update_node(quorl, tree, TICK), Ret::FAILURE);
  EXPECT_TRUE(walk(0)->base.hasresolved);
  EXPECT_EQ(walk(0)->base.result, Ret::FAILURE);
  EXPECT_FALSE(walk(1)->base.hasresolved);
  EXPECT_FALSE(walk(1)->hastargetpos);
}

TEST_F(Behaviour_Runtime_Test, ResolvedFailureShortCircuitsWithoutRunningAnything) {
  build({K::WALK, K::WALK});
  walk(0)->base.hasresolved = true;
  walk(0)->base.result = Ret::FAILURE;
  // A known state that a running walk would change, so it still being IDLE afterwards shows that
  // neither leaf was run.
  quorl->state = QUORL_STATE::IDLE;
  EXPECT_EQ(update_behaviour_composite_node(quorl, sequence(), nullptr, TICK), Ret::FAILURE);
  EXPECT_FALSE(walk(1)->hastargetpos) << "the second walk never ran";
  EXPECT_EQ(quorl->state, QUORL_STATE::IDLE) << "no walk set the quorl walking";
}

TEST_F(Behaviour_Runtime_Test, RootReturnsItsResolvedChildsResultAndNeverMarksIt) {
  build({K::WALK});
  // A far target keeps the walk busy, so the first update returns RUNNING and leaves the sequence
  // unmarked.
  walk(0)->hastargetpos = true;
  walk(0)->target_tile = {20, 1};
  EXPECT_EQ(update_behaviour_composite_node(quorl, tree, nullptr, TICK), Ret::RUNNING);
  EXPECT_FALSE(sequence()->hasresolved);

  // The mark is set by hand, since the update does not set it. Trying both results shows that the
  // root returns the stored value and not a fixed one.
  for (Ret result : {Ret::SUCCESS, Ret::FAILURE}) {
    sequence()->hasresolved = true;
    sequence()->result = result;
    // The update above planned a path and set this flag. Clearing it lets the check below notice
    // if the walk runs again.
    walk(0)->hascalculatedpath = false;
    EXPECT_EQ(update_node(quorl, tree, TICK), result);
    EXPECT_FALSE(walk(0)->hascalculatedpath) << "a resolved child is not run again";
  }
}

// A wall under construction east of the quorl, and the quorl's task switched to building it;
// the quorl stands beside it, so its walk finishes at once.
TEST_F(Behaviour_Runtime_Test, WalkBesideTheSiteFinishesAndTheBuildRunsInTheSameTick) {
  // Tile (2, 1) is directly east of the quorl's tile (1, 1), so the walk has no distance to cover.
  Wall* wall = add_block<Wall>(5001, {2, 1});
  ASSERT_NE(wall, nullptr);
  BuildTask record{};
  init_task(&record.task, &task_manager, 1, 0);
  record.task.location = world_tile{{2, 1}};
  record.task.assigned_quorl_id = entity_id{QUORL};
  record.task.state = TASK_STATE::RUNNING;
  record.blockid = block_id{5001};
  ASSERT_TRUE(task_storage_add(*task_manager.tasks, record));
  quorl->taskid = record.task.id;

  // The first pass ticks a fresh tree, the second a tree restored with its walk already resolved.
  // Both have to end in the same state after one update.
  for (bool restored : {false, true}) {
    // Back to zero in each pass, so that progress above zero can only come from this pass's build
    // leaf.
    wall->block.build_progress = 0.0f;
    destroy_behaviour(tree);
    tree = make_buildbehaviour(false);
    if (restored) {
      // Saved once the walk had finished: the restored tree goes straight to the build.
      walk(0)->base.hasresolved = true;
      Array<u8> blob{};
      u32 counter = 0;
      ASSERT_TRUE(serialize_behaviour_execution(tree, &blob, &counter));
      destroy_behaviour(tree);
      tree = make_buildbehaviour(false);
      s64 cursor = 0;
      // Restoring counts from zero again, just as saving did.
      counter = 0;
      // The saved state is laid over a newly built tree of the same shape, so the tree must exist
      // before the call.
      ASSERT_TRUE(restore_behaviour_execution(&blob, &cursor, &tree, &counter, true));
      array_free(blob);
    }
    EXPECT_EQ(update_node(quorl, tree, TICK), Ret::RUNNING) << restored;
    EXPECT_TRUE(walk(0)->base.hasresolved) << restored;
    EXPECT_EQ(walk(0)->hastargetpos, false) << restored;  // arrived, or never run again
    EXPECT_FALSE(sequence()->children[1]->hasresolved) << restored;
    EXPECT_GT(wall->block.build_progress, 0.0f) << restored;
    EXPECT_EQ(quorl->state, QUORL_STATE::BUILDING) << restored;
  }
}

}  // namespace

}  // namespace behaviour_runtime_test
