// Task lifecycle: start, the cancel cascade, clearing a quorl, pause and its refusals.
#include "game/simulation/tasks/task_lifecycle.h"

#include "game/block/block_getters.h"
#include "game/simulation/creatures/quorl_hunger.h"
#include "game/simulation/tasks/task_failure_counters.h"
#include "game/simulation/tasks/task_release.h"
#include "game/simulation/tasks/workshop_craft.h"
#include "game/simulation/task_fixture.h"

namespace {

using Task_Lifecycle_Test = Task_World_Test;

// Returns the matching lines in the order the log holds them, so a test can check the order of
// events by index, which a plain count cannot show. The strings are copies and stay valid if the
// log is cleared later.
std::vector<std::string> lines_with(const Captured_Log& log, std::string_view needle) {
  std::vector<std::string> found;
  for (const std::string& text : log.texts()) {
    if (text.find(needle) != std::string::npos) found.push_back(text);
  }
  return found;
}

// The tree is three deep and only the leaf has a quorl. The cancel goes up first, from leaf to
// middle to root, and the root's cancel then works down, so the cancel lines come out leaf,
// middle, root.
TEST_F(Task_Lifecycle_Test, CancellingALeafClimbsToTheRootThenCancelsChildrenFirstAndPublishesTheQuorlOnce) {
  Task* root = &add_root<BuildTask>()->task;
  Task* middle = &add_child<BuildsiteHaulTask>(task_id_of(*root))->task;
  Task* leaf = &add_child<CraftHaulTask>(task_id_of(*middle))->task;
  give_task(quorl, leaf);
  // Read after give_task, so a revision change made by handing over the task cannot be mistaken
  // for the one publish expected below.
  u64 revision_before = quorl->entity.revision;

  Task_Log log;
  task_cancel(leaf, "behaviour failed", 0);

  // Three tasks have two parent links, and each link climbed logs one dependency line. The root
  // has no parent and adds none.
  EXPECT_EQ(lines_with(log, "task.cancel dependency").size(), 2u);
  EXPECT_EQ(log.count_containing(tprint("task.cancel dependency id=% parent=% reason=behaviour failed",
                                        task_id_of(*leaf), task_id_of(*middle))),
            1u);
  std::vector<std::string> cancels = lines_with(log, "task.cancel id=");
  // An ASSERT, because the next checks index the first three entries and would read past the end
  // of a shorter list.
  ASSERT_EQ(cancels.size(), 3u);
  EXPECT_NE(cancels[0].find(tprint("id=% type=CraftHaulTask", task_id_of(*leaf))), std::string::npos);
  EXPECT_NE(cancels[1].find(tprint("id=% type=BuildsiteHaulTask", task_id_of(*middle))), std::string::npos);
  EXPECT_NE(cancels[2].find(tprint("id=% type=BuildTask", task_id_of(*root))), std::string::npos);
  // The pointers are still read after the cancel, so cancelling has to mark these records as
  // destroyed and leave them readable in storage.
  for (Task* task : {root, middle, leaf}) {
    EXPECT_EQ(task->state, TASK_STATE::CANCELLED) << task_kind_name(task);
    EXPECT_TRUE(destroyed(task)) << task_kind_name(task);
    EXPECT_EQ(static_cast<u64>(task->executor_unit_id), 0u);
  }
  EXPECT_EQ(root->children.count, 0);
  EXPECT_EQ(quorl->entity.revision, revision_before + 1) << "the quorl is published exactly once";
  EXPECT_FALSE(quorl->assigned);
  EXPECT_EQ(static_cast<u64>(quorl->taskid), 0u);
  EXPECT_EQ(quorl->state, QUORL_STATE::IDLE);
  // Without this the tree outlives the task and a checkpoint saves a tree for task 0.
  EXPECT_EQ(quorl->behaviour, nullptr);
  // One tree was held, by the leaf's quorl. The three cancels must not release it a second time,
  // which would make this 2.
  EXPECT_EQ(released_trees, 1);
  EXPECT_EQ(quorl->path.count, 0);
  EXPECT_TRUE(Collected_Asserts::take().empty());
}

TEST_F(Task_Lifecycle_Test, CascadeFromParentKeepsParentAndSiblingsWhileAPlainRootCancelTakesEveryDescendant) {
  Task* root = &add_root<TradeRunTask>()->task;
  Task* first = &add_child<CartLoadTask>(task_id_of(*root))->task;
  Task* second = &add_child<CartLoadTask>(task_id_of(*root))->task;
  u64 root_revision = root->revision;

  // Cancels the child as the parent's own cascade would, so the cancel does not climb. A plain
  // task_cancel on this child would go up to the root and take the second child with it.
  task_cancel_internal(first, "redundant", 0, true, 0, false);
  EXPECT_EQ(first->state, TASK_STATE::CANCELLED);
  EXPECT_EQ(static_cast<u64>(first->parent_id), 0u);
  EXPECT_EQ(root->state, TASK_STATE::QUEUED);
  EXPECT_EQ(second->state, TASK_STATE::QUEUED);
  ASSERT_EQ(root->children.count, 1);
  // The entry that is left must be the second child: the cancelled id is taken out of the list of
  // two, not merely the last one dropped.
  EXPECT_EQ(root->children[0], second->id);
  EXPECT_EQ(root->revision, root_revision + 1) << "the parent's new list is journalled";

  task_cancel(root, "craft order removed", 0);
  EXPECT_EQ(root->state, TASK_STATE::CANCELLED);
  EXPECT_EQ(second->state, TASK_STATE::CANCELLED);
  EXPECT_TRUE(destroyed(second));
}

TEST_F(Task_Lifecycle_Test, MissingParentOrChildIsSkippedAndTheMissingChildIdIsDropped) {
  Task_Log log;
  // No task has the id 424242, so the climb ends at the orphan itself. The unrelated root made
  // next shows that a failed parent lookup does not fall back on some other tree.
  Task* orphan = &add_child<BuildsiteHaulTask>(424242)->task;
  Task* other = &add_root<BuildTask>()->task;
  task_cancel(orphan, "behaviour failed", 0);
  EXPECT_EQ(orphan->state, TASK_STATE::CANCELLED);
  EXPECT_EQ(other->state, TASK_STATE::QUEUED);
  EXPECT_EQ(log.count_containing("task.cancel dependency"), 0u);

  Task* parent = &add_root<CraftTask>()->task;
  Task* kept = &add_child<CraftHaulTask>(task_id_of(*parent))->task;
  {
    // The children list belongs to a stored task and outlives this block, so the memory for its
    // growth is taken from the heap allocator. The scope puts the former allocator back before the
    // cancel runs.
    Push_Allocator heap(heap_allocator());
    // The list now holds a real child followed by an id that no task has. The cascade must cancel
    // the first, log the second and still finish the parent.
    array_add(parent->children, task_id{31337});
  }
  task_cancel(parent, "timetable", 0);
  EXPECT_EQ(log.count_containing(tprint("task.cancel missing child id=31337 parent=% reason=timetable",
                                        task_id_of(*parent))),
            1u);
  // Zero means both ids are gone: the real child was unlinked and the missing id was dropped.
  // Leaving the missing one in would make this 1.
  EXPECT_EQ(parent->children.count, 0);
  EXPECT_EQ(kept->state, TASK_STATE::CANCELLED);
  EXPECT_EQ(parent->state, TASK_STATE::CANCELLED);
}

TEST_F(Task_Lifecycle_Test, StartMovesOnlyAnAssignedTask) {
  struct Row {
    TASK_STATE from;
    TASK_STATE to;
    // Serves as two expectations: the number of task.start lines and the step in the task's
    // revision. A real start gives 1 for both, a refused one gives 0 for both, so a refusal writes
    // nothing to the journal.
    size_t lines;
  } rows[] = {{TASK_STATE::ASSIGNED, TASK_STATE::RUNNING, 1},
              {TASK_STATE::QUEUED, TASK_STATE::QUEUED, 0},
              {TASK_STATE::RUNNING, TASK_STATE::RUNNING, 0}};
  for (const Row& row : rows) {
    Task* task = &add_root<GatherTask>()->task;
    give_task(quorl, task, row.from);
    u64 revision = task->revision;
    // Made anew for each row and after give_task, so the count covers only what this row's
    // task_start logs.
    Task_Log log;
    task_start(task);
    EXPECT_EQ(task->state, row.to);
    EXPECT_EQ(log.count_containing(tprint("task.start id=% type=GatherTask owner=1 quorl=900", task_id_of(*task))),
              row.lines);
    EXPECT_EQ(task->revision, revision + row.lines);
  }
  // A null task must be accepted quietly; the check is that the call returns.
  task_start(nullptr);
}

TEST_F(Task_Lifecycle_Test, ClearingAQuorlDropsItsCargoButNeverItsEquippedTool) {
  put_stack(71, &type_info_Axe, {{1, 1}}, QUORL);
  quorl->equipped_tool_id = item_id{71};
  // With no task given, the clearing works from the quorl's id alone. The axe is the only thing
  // held, so this pass would show a tool wrongly treated as cargo.
  task_clear_quorl_assignment(nullptr, QUORL, true);
  EXPECT_FALSE(on_ground(71));

  put_stack(72, &type_info_Log, {{1, 1}}, QUORL);
  put_stack(73, &type_info_Berry, {{1, 1}}, QUORL);
  task_clear_quorl_assignment(nullptr, QUORL, true);
  EXPECT_TRUE(on_ground(72));
  EXPECT_TRUE(on_ground(73));
  world_tile tile{};
  ASSERT_TRUE(get_item_pos_raw(73, &tile));
  EXPECT_EQ(tile, (world_tile{{1, 1}})) << "dropped on the quorl's tile";
  // The second pass dropped two other stacks from the same quorl, and the tool still has to be
  // left out.
  EXPECT_FALSE(on_ground(71));

  // A refused drop (the quorl stands outside every unit) stops the dropping; the quorl is freed
  // all the same.
  put_stack(74, &type_info_Log, {{1, 1}}, QUORL);
  quorl->entity.p = world_pos{v2(-100000.0f, -100000.0f)};
  quorl->assigned = true;
  task_clear_quorl_assignment(nullptr, QUORL, false);
  EXPECT_FALSE(on_ground(74));
  EXPECT_FALSE(quorl->assigned);
}

// One kind of task and whether it may be paused. The maker is a plain function pointer, so its
// lambda cannot capture anything and gets the unit as an argument. It runs inside the loop, which
// lets a row name a block that is added after the table is written.
struct Pause_Row {
  const char* name;
  Task* (*make)(SimulationUnit*);
  bool paused;
};

// Stores a root task of owner 1 and returns the pointer the store hands back, not the local
// record, so that later edits such as setting workshopid reach the stored task.
template <typename Kind>
Kind* make_root() {
  Kind record{};
  init_task(&record.task, &task_manager, 1, 0);
  record.task.location = world_tile{{5, 5}};
  return task_add_root(&task_manager, record);
}

TEST_F(Task_Lifecycle_Test, PauseRefusalsChangeNothing) {
  Pause_Row rows[] = {
      {"trade run", [](SimulationUnit*) { return &make_root<TradeRunTask>()->task; }, false},
      {"exchange deposit", [](SimulationUnit*) { return &make_root<ExchangeDepositTask>()->task; }, false},
      {"exchange withdraw", [](SimulationUnit*) { return &make_root<ExchangeWithdrawTask>()->task; }, false},
      {"stockpile haul hauling",
       [](SimulationUnit*) {
         StockpileHaulTask record{};
         init_task(&record.task, &task_manager, 1, 0);
         record.haul_state = HAUL_STATE::HAULING;
         return &task_add_to_storage(&task_manager, record)->task;
       },
       false},
      {"stockpile haul with its goods already in hand",
       [](SimulationUnit* unit) {
         ItemStack goods{};
         goods.id = 90;
         goods.owner_id = 1;
         goods.item_type = &type_info_Log;
         goods.count = 5;
         ItemSlot slot{};
         // This slot is what puts the goods in the quorl's hands. The haul's stage below is still
         // GRABBING, so the refusal has to come from where the item is and not from the stage.
         slot.owner = ItemOwner{OWNER_KIND::ENTITY, QUORL};
         // The cast is needed because a lambda with a deduced return type must return the same
         // type everywhere; a bare nullptr would clash with the Task* below. A null result stops
         // the test at the ASSERT in the loop.
         if (!item_pool_add(unit->id, goods, slot)) return static_cast<Task*>(nullptr);
         StockpileHaulTask record{};
         init_task(&record.task, &task_manager, 1, 0);
         record.haul_state = HAUL_STATE::GRABBING;
         record.itemid = item_id{90};
         return &task_add_to_storage(&task_manager, record)->task;
       },
       false},
      {"craft haul hauling",
       [](SimulationUnit*) {
         CraftHaulTask record{};
         init_task(&record.task, &task_manager, 1, 0);
         record.haul_state = HAUL_STATE::HAULING;
         return &task_add_child(&task_manager, 0, record)->task;
       },
       false},
      {"craft at a crafting workshop",
       [](SimulationUnit*) {
         CraftTask* craft = make_root<CraftTask>();
         // Only the id is stored here. The workshop with id 600 is added and set to CRAFTING
         // before the loop runs this maker.
         craft->workshopid = block_id{600};
         return &craft->task;
       },
       false},
      {"craft at a missing workshop",
       [](SimulationUnit*) {
         CraftTask* craft = make_root<CraftTask>();
         // No block 601 is added, so the lookup finds nothing. A workshop that is gone cannot be
         // in the middle of a craft and does not hold up the pause.
         craft->workshopid = block_id{601};
         return &craft->task;
       },
       true},
      {"build-site haul grabbing",
       [](SimulationUnit*) {
         BuildsiteHaulTask record{};
         init_task(&record.task, &task_manager, 1, 0);
         record.haul_state = HAUL_STATE::GRABBING;
         return &task_add_child(&task_manager, 0, record)->task;
       },
       true},
      {"woodcut", [](SimulationUnit*) { return &make_root<WoodCutTask>()->task; }, true},
  };
  Workshop* workshop = add_block<Workshop>(600, {5, 5});
  ASSERT_NE(workshop, nullptr);
  workshop->workshopstate = WORKSHOP_STATE::CRAFTING;
  // The two functions differ on null: the check says nothing stands in the way, while the pause
  // reports false because there was no task to pause. A true from the check is therefore no
  // promise that a pause took place.
  EXPECT_TRUE(task_can_pause_for_schedule_transition(nullptr));
  EXPECT_FALSE(task_pause_for_schedule_transition(nullptr, QUORL));
  for (const Pause_Row& row : rows) {
    Task* task = row.make(unit);
    ASSERT_NE(task, nullptr) << row.name;
    give_task(quorl, task);
    // Read before both calls, so the comparison further down also shows that asking whether a task
    // can pause does not change it.
    u64 revision = task->revision;
    EXPECT_EQ(task_can_pause_for_schedule_transition(task), row.paused) << row.name;
    EXPECT_EQ(task_pause_for_schedule_transition(task, QUORL), row.paused) << row.name;
    if (!row.paused) {
      EXPECT_EQ(task->state, TASK_STATE::RUNNING) << row.name;
      EXPECT_EQ(task->revision, revision) << row.name;
      EXPECT_TRUE(quorl->assigned) << row.name;
      // A refused pause must leave the behaviour tree in place, or the quorl would hold a running
      // task with nothing to carry it out.
      EXPECT_NE(quorl->behaviour, nullptr) << row.name;
    } else {
      EXPECT_EQ(task->state, TASK_STATE::QUEUED) << row.name;
    }
  }
  // The same workshop, now idle, lets its craft task pause: what counts is the workshop's state,
  // not that it exists.
  workshop->workshopstate = WORKSHOP_STATE::IDLE;
  Task* idle_craft = &make_root<CraftTask>()->task;
  task_as<CraftTask>(idle_craft)->workshopid = block_id{600};
  EXPECT_TRUE(task_can_pause_for_schedule_transition(idle_craft));
  // Empties the list of collected asserts without checking it, unlike the tests here that require
  // it to be empty.
  Collected_Asserts::take();
}

TEST_F(Task_Lifecycle_Test, APausedHaulIsQueuedWithNothingHeldAndItsQuorlIsIdleWithoutATree) {
  // The goods and the tool are reserved but lie on the ground. Goods already in the quorl's hands
  // would get a stockpile haul refused, as the test above shows.
  put_stack(81, &type_info_Log, {{3, 3}}, 0, ITEM_STATE::RESERVED);
  put_stack(82, &type_info_Axe, {{3, 3}}, 0, ITEM_STATE::RESERVED);
  CraftHaulTask record{};
  // A fixed id, so the journal entry can be looked up by 5000 at the end.
  record.task.id = task_id{5000};
  CraftHaulTask* haul = task_add_child(&task_manager, 0, record);
  haul->haul_state = HAUL_STATE::GRABBING;
  // This field and those set after it get values other than the ones expected after the pause. A
  // field the pause forgot to reset would then fail its check instead of passing by default.
  haul->has_found_item = true;
  haul->itemid = item_id{81};
  haul->task.claimed_tool_id = item_id{82};
  haul->task.next_assignment_attempt_time = 99;
  haul->task.walk_failed = true;
  give_task(quorl, &haul->task);

  ASSERT_TRUE(task_pause_for_schedule_transition(&haul->task, QUORL));
  const Task& t = haul->task;
  EXPECT_EQ(t.state, TASK_STATE::QUEUED);
  EXPECT_EQ(static_cast<u64>(t.assigned_quorl_id), 0u);
  EXPECT_EQ(static_cast<u64>(t.executor_unit_id), 0u);
  EXPECT_EQ(t.executor_unit_epoch, 0u);
  EXPECT_EQ(t.next_assignment_attempt_time, 0.0);
  EXPECT_FALSE(t.walk_failed);
  EXPECT_EQ(static_cast<u64>(t.claimed_tool_id), 0u);
  // The task has let go of both item ids, so a reservation left on either stack would have no task
  // to release it.
  EXPECT_FALSE(has_flag(get_item_raw(82)->state, ITEM_STATE::RESERVED));
  EXPECT_FALSE(has_flag(get_item_raw(81)->state, ITEM_STATE::RESERVED));
  EXPECT_EQ(static_cast<u64>(haul->itemid), 0u);
  EXPECT_EQ(haul->haul_state, HAUL_STATE::START);
  EXPECT_FALSE(haul->has_found_item);
  EXPECT_EQ(quorl->behaviour, nullptr);
  EXPECT_EQ(quorl->path.count, 0);
  EXPECT_FALSE(quorl->assigned);
  EXPECT_EQ(static_cast<u64>(quorl->taskid), 0u);
  EXPECT_EQ(quorl->state, QUORL_STATE::IDLE);
  const CommittedWorldChange* change = change_of(CommittedWorldObjectKind::TASK, 5000);
  ASSERT_NE(change, nullptr);
  // An UPDATE and not a removal: the paused task lives on as a queued row that can be assigned
  // again.
  EXPECT_EQ(change->operation, CommittedWorldOperation::UPDATE);
}

TEST_F(Task_Lifecycle_Test, CancellingACraftTaskPutsItsOrderBackToWaitingAndJournalsIt) {
  Workshop* workshop = add_block<Workshop>(600, {5, 5});
  ASSERT_NE(workshop, nullptr);
  {
    Push_Allocator heap(heap_allocator());
    array_add(workshop->orders, make_craftorder(CRAFT_ORDER_TYPE::MANY, &type_info_Axe, 2));
  }
  // A reference into the orders array, valid as long as the array does not grow. The only order is
  // added before this, so it can be read after the cancel.
  CraftOrder& order = workshop->orders[0];
  order.state = CRAFT_ORDER_STATE::INPROGRESS;
  CraftTask* craft = make_root<CraftTask>();
  craft->workshopid = block_id{600};
  // The craft task finds its order through two ids, the workshop's and the order's. Both must
  // match for the cancel to set the order back.
  craft->craftorderid = craftorder_id{order.id};
  Task* haul = &add_child<CraftHaulTask>(task_id_of(craft->task))->task;
  give_task(quorl, haul);

  // A failed haul takes its craft task with it; the order must not stay INPROGRESS forever.
  task_cancel(haul, "behaviour failed", QUORL);
  EXPECT_EQ(craft->task.state, TASK_STATE::CANCELLED);
  EXPECT_EQ(order.state, CRAFT_ORDER_STATE::NONE);
  const CommittedWorldChange* change = change_of(CommittedWorldObjectKind::CRAFT_ORDER, order.id);
  ASSERT_NE(change, nullptr);
  EXPECT_EQ(change->operation, CommittedWorldOperation::UPDATE);
  EXPECT_TRUE(Collected_Asserts::take().empty());
  // The counter sits in the global game_simulation and outlives this test, so it is set back to
  // zero for the tests that follow.
  game_simulation.runtime.craftorder_count = 0;
}

TEST_F(Task_Lifecycle_Test, TreeQuorlRemovalAndPersonalActivity) {
  Task* root = &add_root<BuildTask>()->task;
  Task* a = &add_child<BuildsiteHaulTask>(task_id_of(*root))->task;
  Task* b = &add_child<BuildsiteHaulTask>(task_id_of(*root))->task;
  EXPECT_EQ(task_tree_assigned_quorl(root), 0u);
  // Only the second child has a quorl, so the search must go on past the root and the first child,
  // which have none.
  b->assigned_quorl_id = entity_id{77};
  EXPECT_EQ(task_tree_assigned_quorl(root), 77u);
  a->assigned_quorl_id = entity_id{66};
  // With both children assigned, the answer changes from 77 to 66, the quorl of the child that was
  // added first.
  EXPECT_EQ(task_tree_assigned_quorl(root), 66u);
  EXPECT_EQ(task_tree_assigned_quorl(nullptr), 0u);

  // Read before the removal, because the record behind root may not be used once it has left
  // storage.
  u64 id = task_id_of(*root);
  EXPECT_TRUE(task_remove_from_storage(root));
  EXPECT_EQ(get_task(id), nullptr);
  EXPECT_FALSE(task_remove_from_storage(nullptr));

  EXPECT_TRUE(task_is_personal_activity(&make_root<EatTask>()->task));
  EXPECT_TRUE(task_is_personal_activity(&make_root<SleepTask>()->task));
  EXPECT_FALSE(task_is_personal_activity(&make_root<HuntTask>()->task));
  EXPECT_FALSE(task_is_personal_activity(nullptr));
}

TEST_F(Task_Lifecycle_Test, BlockCheckpointJournalsALiveBlockAndLogsAGoneOne) {
  Wheat* wheat = add_block<Wheat>(610, {6, 6});
  ASSERT_NE(wheat, nullptr);
  SowTask* sow = make_root<SowTask>();
  sow->task.location = world_tile{{6, 6}};
  sow->wheatid = block_id{610};
  u64 revision = wheat->block.revision;
  task_checkpoint_completed_block(&sow->task);
  // One step in the revision shows that the finished block was written to the journal once.
  EXPECT_EQ(wheat->block.revision, revision + 1);

  Task_Log log;
  BuildTask* build = make_root<BuildTask>();
  build->blockid = block_id{611};
  task_checkpoint_completed_block(&build->task);
  // The text searched for ends at the location label, so the tile that follows it is not part of
  // the check.
  EXPECT_EQ(log.count_containing(tprint("task.block_checkpoint missing block task=% block=611 location=",
                                        task_id_of(build->task))),
            1u);
}

// A task that cannot succeed fails and is made again for as long as the world stays as it is:
// its cancels are warnings for the first three and then at powers of two, and counted; a cancel
// for any other reason is always a warning.
TEST_F(Task_Lifecycle_Test, CancelsAfterAFailedBehaviourAreWarnedAtPowersOfTwo) {
  Task_Log log;
  const struct {
    std::string_view reason;
    s64 cancels;
    size_t warnings;
    // A running total over all the rows, as the counter is not reset between them: 20 after the
    // first, still 20 after the starved row, then 20 + 12 = 32. The rows therefore depend on their
    // order.
    u64 counted;
  } rows[] = {{TASK_CANCEL_REASON_BEHAVIOUR_FAILED, 20, 6, 20},  // 1, 2, 3, 4, 8, 16
              {"quorl starved", 5, 5, 20},
              {TASK_CANCEL_REASON_BEHAVIOUR_FAILED, 12, 1, 32}};  // 32
  for (const auto& row : rows) {
    // Warnings are counted per row while the failure counter runs on. The last row covers failures
    // 21 to 32, and of these only 32 is a power of two, which gives its single warning.
    log.clear();
    // Each cancel gets a new task, so the thinning of warnings is shown to work across tasks and
    // not for each one alone.
    for (s64 i = 0; i < row.cancels; i++) task_cancel(&add_root<WoodCutTask>()->task, row.reason, 0);
    EXPECT_EQ(lines_with(log, "task.cancel id=").size(), row.warnings) << row.reason;
    EXPECT_EQ(task_failure_counters.cancelled_after_failure.load(), row.counted) << row.reason;
  }
}

TEST_F(Task_Lifecycle_Test, StarvationCancelsTheQuorlsTree) {
  Task_Log log;
  Task* task = &add_root<WoodCutTask>()->task;
  give_task(quorl, task);
  // With hunger at zero and one point of health left, starvation kills the quorl within a short
  // simulated time.
  quorl->hunger = 0.0f;
  quorl->entity.health = 1;
  // The limit is 240 * 60 = 14400 steps of 1/240 second, or 60 simulated seconds. It keeps the
  // test from running forever if the quorl does not die, and the ASSERT after the loop tells that
  // case apart.
  for (int i = 0; i < 240 * 60 && !has_flag(quorl->entity.lifecycle_state, ENTITY_STATE::DESTROYED); i++) {
    update_quorl_hunger(*quorl, 1.0f / 240.0f);
  }
  ASSERT_TRUE(has_flag(quorl->entity.lifecycle_state, ENTITY_STATE::DESTROYED));
  EXPECT_EQ(task->state, TASK_STATE::CANCELLED);
  // The space after the id matters: without it, id 12 would also match a line for id 123.
  EXPECT_EQ(log.count_containing(tprint("task.cancel id=% ", task_id_of(*task))), 1u);
  EXPECT_EQ(log.count_containing("reason=quorl starved"), 1u);
}

}  // namespace

namespace {

// A unit job leaves the parent's list to the main thread and other units' workshops alone.
TEST_F(Task_Lifecycle_Test, OnAUnitWorkerUnlinkOnlyClearsParentIdAndForeignWorkshopsStayUntouched) {
  Task* parent = &add_root<BuildTask>()->task;
  Task* child = &add_child<BuildsiteHaulTask>(task_id_of(*parent))->task;
  give_task(quorl, child);
  // Setting this global makes the code below act as a job of that unit. It must go back to null
  // before anything that belongs to the main thread, such as making units and adding tasks.
  simulation_unit_worker = unit;
  task_unlink_from_parent(child, QUORL);
  simulation_unit_worker = nullptr;
  EXPECT_EQ(static_cast<u64>(child->parent_id), 0u);
  // The link is now cut on one side only: the child has no parent, yet the parent still lists it.
  // Code that walks children has to cope with this until the main thread tidies the list.
  ASSERT_EQ(parent->children.count, 1);
  EXPECT_EQ(parent->children[0], child->id);

  SimulationUnit* other = make_unit_with_chunks({4, 4}, 1);
  Workshop* workshop = add_block<Workshop>(620, {5, 5});
  ASSERT_TRUE(other && workshop);
  {
    Push_Allocator heap(heap_allocator());
    array_add(workshop->orders, make_craftorder(CRAFT_ORDER_TYPE::MANY, &type_info_Axe, 1));
  }
  workshop->orders[0].state = CRAFT_ORDER_STATE::INPROGRESS;
  CraftTask* craft = make_root<CraftTask>();
  craft->workshopid = block_id{620};
  craft->craftorderid = craftorder_id{workshop->orders[0].id};
  // The workshop stands in the fixture's unit, so a worker of the other unit must not write to it.
  // The call must also leave the craft task's ids alone, because the same task is used again for
  // the unit that owns the workshop.
  simulation_unit_worker = other;
  task_return_craft_order(&craft->task);
  EXPECT_EQ(workshop->orders[0].state, CRAFT_ORDER_STATE::INPROGRESS);
  simulation_unit_worker = unit;
  task_return_craft_order(&craft->task);
  simulation_unit_worker = nullptr;
  EXPECT_EQ(workshop->orders[0].state, CRAFT_ORDER_STATE::NONE);
  game_simulation.runtime.craftorder_count = 0;
}

}  // namespace
