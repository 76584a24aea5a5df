// The quorl's per-tick update: taking a task up, the end of a behaviour tree and what it does to
// the task, the quorl and a crafting workshop.
#include <functional>
#include <vector>

#include "game/model/behaviour_nodes.h"
#include "game/navigation/navigation_cache.h"
#include "game/navigation/navigation_ports.h"
#include "game/simulation/creatures/quorl_hunger.h"
#include "game/simulation/world/simulation_units.h"
#include "game/simulation/creatures/quorl_update.h"
#include "game/simulation/tasks/task_assignment_retry.h"
#include "game/simulation/tasks/task_completion.h"
#include "game/simulation/task_fixture.h"

namespace {

using Ret = BehaviourReturnType;

// The fixture's unit and quorl 900; trees are real and freed by destroy_behaviour.
class Quorl_Update_Test : public Task_World_Test {
 protected:
  void SetUp() override {
    Task_World_Test::SetUp();
    set_behaviour_tree_release(nullptr);
  }
  void TearDown() override {
    // The tree is freed while the quorl still exists, since the base tear-down takes the quorl's
    // world away. Tests may leave a tree behind, or none: null is accepted.
    destroy_behaviour(quorl->behaviour);
    quorl->behaviour = nullptr;
    Task_World_Test::TearDown();
  }

  // The quorl works on a running root task of the kind, with a tree of its own.
  template <typename Kind>
  Kind* working_on(QUORL_STATE state, vec2l location = {5, 5}) {
    // Sets both ends of the assignment, the task's assigned_quorl_id and the quorl's taskid and
    // flag. The tree is a bare root, enough for tests that hand a result straight to
    // quorl_finish_behaviour(). It overwrites quorl->behaviour without freeing it, so the quorl
    // must have no tree when this is called.
    Kind* task = add_root<Kind>(1, location);
    task->task.assigned_quorl_id = entity_id{QUORL};
    task->task.state = TASK_STATE::RUNNING;
    quorl->taskid = task->task.id;
    quorl->assigned = true;
    quorl->state = state;
    quorl->behaviour = make_behaviour_node_kind(BehaviourNodeKind::ROOT);
    return task;
  }

  // An assigned task the quorl has not taken up yet.
  template <typename Kind>
  Kind* assigned(vec2l location = {5, 5}) {
    // The record is filled in before it is stored, and the returned pointer is the stored task
    // found by id; changes to the local record after the add would be lost. ASSIGNED on the task
    // together with IDLE on the quorl is what makes the update take the task up.
    Kind record{};
    init_task(&record.task, &task_manager, 1, 0);
    record.task.location = world_tile{location};
    record.task.assigned_quorl_id = entity_id{QUORL};
    record.task.state = TASK_STATE::ASSIGNED;
    EXPECT_TRUE(task_storage_add(*task_manager.tasks, record));
    quorl->taskid = record.task.id;
    quorl->assigned = true;
    quorl->state = QUORL_STATE::IDLE;
    return reinterpret_cast<Kind*>(find_task_in_storage(*task_manager.tasks, task_id_of(record.task)));
  }

  // True for an UPDATE only. A quorl whose journalled change is a DESTROY counts as not published,
  // which the starving row of the tick test relies on.
  bool quorl_published() const {
    const CommittedWorldChange* change = change_of(CommittedWorldObjectKind::ENTITY, QUORL);
    return change && change->operation == CommittedWorldOperation::UPDATE;
  }
};

// The node kinds of a tree in depth-first order.
void collect_kinds(const BehaviourNode* node, std::vector<BehaviourNodeKind>* out) {
  // A null tree leaves the list empty, so a row with an empty tree also checks that none was
  // built.
  if (!node) return;
  out->push_back(behaviour_node_kind(node));
  for (const BehaviourNode* child : node->children) collect_kinds(child, out);
}

TEST_F(Quorl_Update_Test, PickUpBuildsTheKindsTreeSetsItsStateAndStartsTheTask) {
  using K = BehaviourNodeKind;
  struct Row {
    const char* name;
    std::function<Task*()> make;
    std::vector<K> tree;  // empty: no tree
    QUORL_STATE state;
    const char* line;  // the Info line, "%" standing for the task id; null for none
  };
  auto with_tool = [](Task* task) {
    // Only the id is set and this test creates no item 61: the shape of the tree follows from the
    // claim alone.
    task->claimed_tool_id = item_id{61};
    return task;
  };
  const Row rows[] = {
      {"wood cut with a claimed tool fetches it first",
       [&] {
         // The claimed tool puts WALK and EQUIP_TOOL in front of the job's own WALK and WOOD_CUT.
         // The next row has no claim and keeps only the last two.
         WoodCutTask* cut = assigned<WoodCutTask>();
         cut->treeid = block_id{77};
         return with_tool(&cut->task);
       },
       {K::ROOT, K::SEQUENCE, K::WALK, K::EQUIP_TOOL, K::WALK, K::WOOD_CUT}, QUORL_STATE::WOODCUTTING,
       "quorl id=900 picked up WoodCutTask id=% (treeid=77, location=(5, 5)) -> WOODCUTTING"},
      {"wood cut without a tool",
       [&] {
         WoodCutTask* cut = assigned<WoodCutTask>();
         cut->treeid = block_id{77};
         return &cut->task;
       },
       {K::ROOT, K::SEQUENCE, K::WALK, K::WOOD_CUT}, QUORL_STATE::WOODCUTTING,
       "quorl id=900 picked up WoodCutTask id=% (treeid=77, location=(5, 5)) -> WOODCUTTING"},
      {"mine ore names its ore",
       [&] {
         // A location other than the default (5, 5) shows that the log line takes it from the
         // task.
         MineOreTask* mine = assigned<MineOreTask>({6, 7});
         mine->oreid = block_id{78};
         return &mine->task;
       },
       {K::ROOT, K::SEQUENCE, K::WALK, K::MINE_ORE}, QUORL_STATE::MINING,
       "quorl id=900 picked up MineOreTask id=% (oreid=78, location=(6, 7)) -> MINING"},
      {"a trade run names its cart and exchange",
       [&] {
         // Three legs, each a walk with its action: hitch the cart, unload it, unhitch it. The log
         // line names the cart and exchange in place of a location.
         TradeRunTask* run = assigned<TradeRunTask>();
         run->cartid = entity_id{950};
         run->exchangeid = block_id{79};
         return &run->task;
       },
       {K::ROOT, K::SEQUENCE, K::WALK, K::HITCH_CART, K::WALK, K::CART_UNLOAD, K::WALK, K::UNHITCH_CART},
       QUORL_STATE::HAULING, "quorl id=900 picked up TradeRunTask id=% (cart=950, exchange=79) -> HAULING"},
      {"sleep never fetches a tool", [&] { return with_tool(&assigned<SleepTask>()->task); },
       {K::ROOT, K::SEQUENCE, K::WALK, K::SLEEP}, QUORL_STATE::SLEEPING, nullptr},
      {"a craft with a tool", [&] { return with_tool(&assigned<CraftTask>()->task); },
       {K::ROOT, K::SEQUENCE, K::WALK, K::EQUIP_TOOL, K::WALK, K::SET_RECIPE, K::CRAFT}, QUORL_STATE::CRAFTING,
       nullptr},
      {"a craft haul", [&] { return &assigned<CraftHaulTask>()->task; },
       {K::ROOT, K::SEQUENCE, K::WALK, K::ITEM_PICKUP, K::WALK, K::ITEM_DROP}, QUORL_STATE::HAULING, nullptr},
      {"a hunt with a tool has no walk of its own", [&] { return with_tool(&assigned<HuntTask>()->task); },
       {K::ROOT, K::SEQUENCE, K::WALK, K::EQUIP_TOOL, K::ATTACK}, QUORL_STATE::HUNTING, nullptr},
      {"a walk task gets no tree", [&] { return &assigned<WalkTask>()->task; }, {}, QUORL_STATE::WALKING, nullptr},
  };
  for (const Row& row : rows) {
    // A change can land in the unit's journal or in the host's, so both are emptied; otherwise the
    // update of an earlier row would satisfy quorl_published().
    free_committed_change_journal(&unit->committed_changes);
    free_committed_change_journal(&game_simulation.authoritative_host.committed_changes);
    destroy_behaviour(quorl->behaviour);
    // A tree left over from an earlier task is replaced (the sanitizer build sees it freed).
    quorl->behaviour = row.tree.empty() ? nullptr : make_behaviour_node_kind(BehaviourNodeKind::ROOT);
    // The task is made before the log capture starts, so only lines written by the pick-up are
    // counted.
    Task* task = row.make();
    Task_Log log;

    quorl_pick_up_task(*quorl);
    std::vector<K> kinds;
    collect_kinds(quorl->behaviour, &kinds);
    EXPECT_EQ(kinds, row.tree) << row.name;
    EXPECT_EQ(quorl->state, row.state) << row.name;
    // Holds for the walk task too: it is started although it has no tree, and the next update
    // deals with that.
    EXPECT_EQ(task->state, TASK_STATE::RUNNING) << row.name;
    EXPECT_TRUE(quorl->assigned) << row.name;
    EXPECT_EQ(quorl->taskid, task->id) << row.name;
    EXPECT_TRUE(quorl_published()) << row.name;
    // The id is known only once the task exists, so the expected line is completed here. Rows
    // without a line check that no pick-up was logged at all.
    if (row.line) {
      EXPECT_EQ(log.count_containing(tprint(row.line, task_id_of(*task))), 1u) << row.name;
    } else {
      EXPECT_EQ(log.count_containing("picked up"), 0u) << row.name;
    }
  }
  EXPECT_TRUE(Collected_Asserts::take().empty());
}

TEST_F(Quorl_Update_Test, AnAssignedTaskThatIsGoneClearsTheAssignment) {
  // No task has this id, so the lookup fails. Had the assignment stayed, the quorl would look busy
  // and meet the same missing task on each update.
  quorl->taskid = task_id{4242};
  quorl->assigned = true;
  quorl->state = QUORL_STATE::IDLE;
  Task_Log log;
  quorl_pick_up_task(*quorl);
  EXPECT_EQ(log.count_containing("quorl id=900 has invalid assigned task id=4242; clearing assignment"), 1u);
  EXPECT_EQ(static_cast<u64>(quorl->taskid), 0u);
  EXPECT_FALSE(quorl->assigned);
  EXPECT_EQ(quorl->state, QUORL_STATE::IDLE);
  EXPECT_EQ(quorl->behaviour, nullptr);
  // Dropping the assignment is itself a change to the quorl, so it is published although no task
  // was started.
  EXPECT_TRUE(quorl_published());
  EXPECT_TRUE(Collected_Asserts::take().empty());
}

TEST_F(Quorl_Update_Test, TheTreesResultEndsTheTask) {
  struct Row {
    const char* name;
    std::function<Task*()> make;
    Ret result;
    // Decides what FAILURE means: with it the task goes back to QUEUED, without it the task is
    // CANCELLED.
    bool walk_failed;
    TASK_STATE task_after;
  };
  const Row rows[] = {
      {"success completes", [&] { return &working_on<BuildTask>(QUORL_STATE::BUILDING)->task; }, Ret::SUCCESS, false,
       TASK_STATE::COMPLETED},
      {"a failed walk queues the task again", [&] { return &working_on<WoodCutTask>(QUORL_STATE::WALKING)->task; },
       Ret::FAILURE, true, TASK_STATE::QUEUED},
      {"any other failure cancels", [&] { return &working_on<WoodCutTask>(QUORL_STATE::WOODCUTTING)->task; },
       Ret::FAILURE, false, TASK_STATE::CANCELLED},
  };
  for (const Row& row : rows) {
    free_committed_change_journal(&unit->committed_changes);
    free_committed_change_journal(&game_simulation.authoritative_host.committed_changes);
    Task* task = row.make();
    task->walk_failed = row.walk_failed;

    // Called directly, without a tick. Every outcome frees the tree and detaches the quorl, which
    // is also what lets the next row call working_on() again.
    quorl_finish_behaviour(*quorl, task, row.result);
    EXPECT_EQ(task->state, row.task_after) << row.name;
    EXPECT_EQ(quorl->behaviour, nullptr) << row.name;
    EXPECT_EQ(quorl->state, QUORL_STATE::IDLE) << row.name;
    EXPECT_EQ(static_cast<u64>(quorl->taskid), 0u) << row.name;
    EXPECT_FALSE(quorl->assigned) << row.name;
    EXPECT_TRUE(quorl_published()) << row.name;
    bool requeued = row.task_after == TASK_STATE::QUEUED;
    // The last argument is the time asked about. A block set at 0 for ten seconds still holds at
    // 9.9 and has ended at 10.1. The completed and cancelled tasks get no block, so both answers
    // are false for them.
    EXPECT_EQ(task_assignment_retry_blocked(task, QUORL, 9.9), requeued) << row.name << ": blocked for 10 s";
    EXPECT_FALSE(task_assignment_retry_blocked(task, QUORL, 10.1)) << row.name;
    // If the flag outlived the requeue, a later failure of another sort would be taken for a
    // failed walk and queue the task again instead of cancelling it.
    EXPECT_FALSE(task->walk_failed && requeued) << row.name << ": the retry starts afresh";
  }
  EXPECT_TRUE(Collected_Asserts::take().empty());
}

// A failed craft tree resets its workshop's cycle only when the quorl was crafting, and fails
// the task whether or not the workshop is still there.
TEST_F(Quorl_Update_Test, AFailedCraftResetsTheWorkshopCycleFirst) {
  struct Row {
    const char* name;
    QUORL_STATE state;
    bool workshop_exists;
    // NONE in the last row is only a filler: with no workshop there is nothing to compare.
    WORKSHOP_STATE workshop_after;
  };
  const Row rows[] = {
      {"crafting: the cycle is reset", QUORL_STATE::CRAFTING, true, WORKSHOP_STATE::IDLE},
      {"still walking: the workshop is left alone", QUORL_STATE::WALKING, true, WORKSHOP_STATE::CRAFTING},
      {"the workshop is gone", QUORL_STATE::CRAFTING, false, WORKSHOP_STATE::NONE},
  };
  u64 next_block = 700;
  for (const Row& row : rows) {
    u64 workshop_id = next_block++;
    Workshop* workshop = nullptr;
    if (row.workshop_exists) {
      // Workshops stand three tiles apart, at y = 8 for id 700 and y = 11 for id 701, so the
      // second does not land on the first.
      workshop = add_block<Workshop>(workshop_id, {8, 8 + static_cast<s64>(workshop_id - 700) * 3});
      ASSERT_NE(workshop, nullptr) << row.name;
      // Puts the workshop in the middle of a cycle: crafting, with an active recipe and order 55
      // in progress. Each of these can then be seen to change or stay.
      workshop->workshopstate = WORKSHOP_STATE::CRAFTING;
      workshop->has_active_recipe = true;
      CraftOrder order{};
      order.id = 55;
      order.state = CRAFT_ORDER_STATE::INPROGRESS;
      // The orders array stays in the workshop after this block ends, so its memory must come from
      // the heap and not from whatever allocator is current.
      Push_Allocator heap(heap_allocator());
      array_add(workshop->orders, order);
    }
    CraftTask* craft = working_on<CraftTask>(row.state, workshop ? static_cast<vec2l>(workshop->block.pos) : vec2l{8, 30});
    // The ids are the only link between task, workshop and order. In the last row this one names
    // no block, and the task must still be cancelled.
    craft->workshopid = block_id{workshop_id};
    craft->craftorderid = craftorder_id{55};

    quorl_finish_behaviour(*quorl, &craft->task, Ret::FAILURE);
    EXPECT_EQ(craft->task.state, TASK_STATE::CANCELLED) << row.name;
    if (workshop) {
      EXPECT_EQ(workshop->workshopstate, row.workshop_after) << row.name;
      // The recipe flag follows the cycle: cleared when the workshop went back to IDLE, kept when
      // the quorl was still walking.
      EXPECT_EQ(workshop->has_active_recipe, row.workshop_after != WORKSHOP_STATE::IDLE) << row.name;
      // The order is released in both rows with a workshop. For the walking quorl the workshop
      // stays CRAFTING with its recipe, while order 55 still goes from INPROGRESS to NONE.
      EXPECT_EQ(workshop->orders[0].state, CRAFT_ORDER_STATE::NONE) << row.name << ": the order waits again";
    }
    EXPECT_EQ(quorl->behaviour, nullptr) << row.name;
  }
  EXPECT_TRUE(Collected_Asserts::take().empty());
}

// The whole tick of a quorl, through the tree runtime: one row per branch of the update.
class Quorl_Tick_Test : public Quorl_Update_Test {
 protected:
  void SetUp() override {
    Quorl_Update_Test::SetUp();
    // The walks in these tests look for real paths, so the ports are installed and the chunk
    // summaries reset; a summary kept from another test would describe other ground. With every
    // tile grass, the only obstacles are those a test paints.
    install_simulation_unit_navigation_ports();
    reset_chunk_navigation_summaries();
    for_each_unit_chunk(unit, [](Chunk* chunk) {
      for (TILE_TYPE& t : chunk->tiles) t = TILE_TYPE::GRASS;
    });
    // Equal values mean no drift, so a hunger publication cannot pass for one made by the task or
    // the tree.
    quorl->published_hunger = quorl->hunger;
  }
  void TearDown() override {
    // The path array belongs to the quorl and is freed while the quorl still exists. The summaries
    // and ports are global and are cleared so that the next test starts without them.
    array_free(quorl->path);
    reset_chunk_navigation_summaries();
    navigation_ports() = {};
    Quorl_Update_Test::TearDown();
  }
  static void paint(vec2l tile, TILE_TYPE type) {
    // Writes the tile straight into the chunk, so it has to mark the navigation data dirty itself;
    // without that a path could still be planned over the old ground.
    Chunk* chunk = get_chunk(world_tile_chunk(world_tile{tile}));
    chunk->tiles[local_tile_index(world_tile_to_chunk_tile(world_tile{tile}, 0))] = type;
    chunk->navigation_dirty = true;
  }
  // Root, sequence, one walk: a tree whose only leaf is the walk.
  static BehaviourNode* walk_tree() {
    // The child arrays live as long as the tree, well past this function, so they are taken from
    // the heap. The caller owns the root and gives it to the quorl, whose tree destroy_behaviour()
    // frees.
    Push_Allocator heap(heap_allocator());
    BehaviourNode* root = make_behaviour_node_kind(BehaviourNodeKind::ROOT);
    BehaviourNode* sequence = make_behaviour_node_kind(BehaviourNodeKind::SEQUENCE);
    array_add(sequence->children, make_behaviour_node_kind(BehaviourNodeKind::WALK));
    array_add(root->children, sequence);
    return root;
  }
  void clear_journals() {
    free_committed_change_journal(&unit->committed_changes);
    free_committed_change_journal(&game_simulation.authoritative_host.committed_changes);
  }
};

TEST_F(Quorl_Tick_Test, EachBranchOfTheTick) {
  struct Row {
    const char* name;
    std::function<void()> arrange;
    std::function<void()> check;
    bool published;
  };
  // Shared by the rows: arrange sets it and the check of the same row reads it. A row that makes
  // no task must not read it, as it would still point at an earlier row's task.
  Task* task = nullptr;
  const Row rows[] = {
      {"no task and no hunger change: nothing is journalled", [] {}, [] {}, false},
      {"no task, hunger drifted: one update", [&] { quorl->published_hunger = quorl->hunger + 1.0f; }, [] {}, true},
      {"an assigned idle quorl takes its task up",
       [&] { task = &assigned<BuildTask>()->task; },
       [&] {
         EXPECT_EQ(quorl->state, QUORL_STATE::BUILDING);
         EXPECT_NE(quorl->behaviour, nullptr);
         EXPECT_EQ(task->state, TASK_STATE::RUNNING);
       },
       true},
      {"free time ticks no tree",
       [&] {
         // The quorl has a running task and a tree that could walk, so the free-time state alone
         // holds the tick back. The bare root from working_on() is freed before it is replaced.
         task = &working_on<BuildTask>(QUORL_STATE::FREE_TIME)->task;
         destroy_behaviour(quorl->behaviour);
         quorl->behaviour = walk_tree();
       },
       [&] {
         // Goes root, sequence, walk, the shape walk_tree() builds. A walk that had been ticked
         // would have set its target.
         const auto* walk = reinterpret_cast<const WalkNode*>(quorl->behaviour->children[0]->children[0]);
         EXPECT_FALSE(walk->hastargetpos);
         EXPECT_EQ(quorl->state, QUORL_STATE::FREE_TIME);
       },
       false},
      {"a running tree publishes the quorl",
       [&] {
         // The site is far enough away that one tick finds a path but does not arrive, so the tree
         // is still running afterwards. The walk itself turns BUILDING into WALKING.
         task = &working_on<BuildTask>(QUORL_STATE::BUILDING, {20, 20})->task;
         destroy_behaviour(quorl->behaviour);
         quorl->behaviour = walk_tree();
       },
       [&] {
         EXPECT_EQ(quorl->state, QUORL_STATE::WALKING);
         EXPECT_GT(quorl->path.count, 0);
         EXPECT_EQ(task->state, TASK_STATE::RUNNING);
       },
       true},
      {"a quorl starving to death has its task cancelled and does nothing further",
       [&] {
         task = &assigned<BuildTask>()->task;
         // Starvation takes a health point every 48 updates, so one tick adds about 0.021 and
         // lifts 0.999 past 1, which costs the last point. Both hunger values are 0, so no drift
         // is published along the way.
         quorl->hunger = 0.0f;
         quorl->published_hunger = 0.0f;
         quorl->starvation_accum = 0.999f;
         quorl->entity.health = 1;
       },
       [&] {
         EXPECT_TRUE(has_flag(quorl->entity.lifecycle_state, ENTITY_STATE::DESTROYED));
         EXPECT_EQ(quorl->behaviour, nullptr);
         EXPECT_EQ(quorl->state, QUORL_STATE::IDLE);
         // Hunger is dealt with before the task is taken up: the assigned task goes straight to
         // CANCELLED and no tree is ever built.
         EXPECT_EQ(task->state, TASK_STATE::CANCELLED) << "cancelled, never started";
       },
       false},
  };
  for (const Row& row : rows) {
    // Undoes what an earlier row left on the quorl. Health and starvation_accum are not put back,
    // so a row that starves the quorl belongs at the end of the table.
    destroy_behaviour(quorl->behaviour);
    quorl->behaviour = nullptr;
    array_free(quorl->path);
    quorl->taskid = task_id{0};
    quorl->assigned = false;
    quorl->state = QUORL_STATE::IDLE;
    quorl->entity.lifecycle_state = ENTITY_STATE::NONE;
    quorl->hunger = 80.0f;
    quorl->published_hunger = 80.0f;
    row.arrange();
    // Comes after arrange(), because making a task may journal changes of its own; what is found
    // later was written by the update.
    clear_journals();

    update(*quorl, 1.0f / 240.0f);
    row.check();
    EXPECT_EQ(quorl_published(), row.published) << row.name;
  }
  EXPECT_TRUE(Collected_Asserts::take().empty());
}

TEST_F(Quorl_Tick_Test, ATreeThatSucceedsCompletesTheTaskAndIsFreedInTheSameTick) {
  paint({2, 1}, TILE_TYPE::WATER);  // the site: the quorl already stands next to it
  BuildTask* build = working_on<BuildTask>(QUORL_STATE::BUILDING, {2, 1});
  destroy_behaviour(quorl->behaviour);
  // With the quorl already beside the site the walk has nothing to do and succeeds at once. The
  // success passes up through sequence and root, and the update ends the task without waiting for
  // another tick.
  quorl->behaviour = walk_tree();
  update(*quorl, 1.0f / 240.0f);
  EXPECT_EQ(build->task.state, TASK_STATE::COMPLETED);
  EXPECT_EQ(quorl->behaviour, nullptr);
  EXPECT_EQ(quorl->state, QUORL_STATE::IDLE);
  EXPECT_EQ(static_cast<u64>(quorl->taskid), 0u);
  EXPECT_TRUE(quorl_published());
}

TEST_F(Quorl_Tick_Test, AWalkWithNoPathQueuesTheTaskAgainBehindTheTenSecondBlock) {
  // A column of water at x = 10, from y = 0 to 63, parts the quorl from the site at x = 20. One
  // open tile in it would give the walk a way through and the test would fail.
  for (s64 y = 0; y < 64; y++) paint({10, y}, TILE_TYPE::WATER);
  WoodCutTask* cut = working_on<WoodCutTask>(QUORL_STATE::WOODCUTTING, {20, 1});
  destroy_behaviour(quorl->behaviour);
  quorl->behaviour = walk_tree();
  Task_Log log;
  update(*quorl, 1.0f / 240.0f);
  EXPECT_EQ(log.count_containing("walk path failed: quorl=900"), 1u);
  EXPECT_EQ(cut->task.state, TASK_STATE::QUEUED);
  // The walk marks the task and the end of the tree uses the mark up within this one update, so it
  // is already clear when the task waits in the queue.
  EXPECT_FALSE(cut->task.walk_failed);
  EXPECT_TRUE(task_assignment_retry_blocked(&cut->task, QUORL, 9.9));
  EXPECT_FALSE(task_assignment_retry_blocked(&cut->task, QUORL, 10.1));
  // Asked at 0.0, when the block on quorl 900 is in full force: another quorl may be given the
  // task at once.
  EXPECT_FALSE(task_assignment_retry_blocked(&cut->task, 901, 0.0)) << "only this quorl waits";
  EXPECT_EQ(quorl->behaviour, nullptr);
  EXPECT_EQ(quorl->state, QUORL_STATE::IDLE);
  EXPECT_FALSE(quorl->assigned);
}

// A stored walk task has no tree: its quorl takes it up walking and fails it on the next tick
// instead of standing in a working state for ever.
TEST_F(Quorl_Tick_Test, AWalkTaskWithoutATreeFailsOnTheNextTick) {
  WalkTask* walk = assigned<WalkTask>();
  update(*quorl, 1.0f / 240.0f);
  EXPECT_EQ(quorl->state, QUORL_STATE::WALKING);
  EXPECT_EQ(walk->task.state, TASK_STATE::RUNNING);
  // The first update only took the task up. This one finds a running task with no tree and treats
  // that as a failure; no walk has marked the task, so it is cancelled and not queued again.
  update(*quorl, 1.0f / 240.0f);
  EXPECT_EQ(walk->task.state, TASK_STATE::CANCELLED);
  EXPECT_EQ(quorl->state, QUORL_STATE::IDLE);
  EXPECT_EQ(static_cast<u64>(quorl->taskid), 0u);
}

// The unit phase runs the quorl's update on the unit's worker.
TEST_F(Quorl_Tick_Test, TheUnitTickRunsTheQuorlUpdate) {
  BuildTask* build = assigned<BuildTask>();
  // One worker is enough, as there is one unit to run. The quorl and its task are read only after
  // the tick call has returned, and must look as they do after a direct update().
  init_simulation_units_with_workers(1);
  run_simulation_units_tick(1.0f / 240.0f);
  EXPECT_EQ(quorl->state, QUORL_STATE::BUILDING);
  EXPECT_NE(quorl->behaviour, nullptr);
  EXPECT_EQ(build->task.state, TASK_STATE::RUNNING);
  EXPECT_TRUE(Collected_Asserts::take().empty());
}

}  // namespace
