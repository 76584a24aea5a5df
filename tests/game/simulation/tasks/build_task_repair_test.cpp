// Repair of build-task trees for blocks read back from the store: the outcome per block
// situation, with its log lines and journal records, and the chunk-wide pass.
#include <functional>
#include <string>
#include <vector>

#include "game/domain/players.h"
#include "game/simulation/tasks/construction_tasks.h"
#include "game/simulation/task_fixture.h"

namespace build_task_repair_test {

namespace {

// Checks how build tasks and their material hauls are repaired for a block that is still marked as
// being built. The repair compares the block's missing materials and progress with the active
// tasks found for it, then creates, relinks or cancels tasks, or marks the block finished. The
// tests place a wall, give it a whole or broken task tree, run the repair and read three results:
// the active tasks, the change journals and the log. Block, task manager, players and journals are
// shared state, so set-up records are cleared before a test counts what the repair published.
constexpr u64 OWNER = 1;
constexpr u64 BLOCK = 700;
constexpr vec2l SITE{5, 5};

// Adds a player table that holds only OWNER. Any other owner id, such as 99, therefore counts as
// no player.
class Build_Task_Repair_Test : public Task_World_Test {
 protected:
  void SetUp() override {
    Task_World_Test::SetUp();
    deinit_authoritative_players();
    authoritative_players.set(OWNER, make_default_player(OWNER));
  }
  void TearDown() override {
    deinit_authoritative_players();
    Task_World_Test::TearDown();
  }

  // Missing materials and progress are set separately because the repair treats them separately:
  // missing materials call for a haul, while progress below 1 alone calls only for a build task.
  // The returned pointer is the stored block, so changes made through it are what the repair sees.
  Block* site(bool needs_materials, f32 progress, u64 id = BLOCK, vec2l pos = SITE) {
    Block* block = &add_block<Wall>(id, pos)->block;
    block->owner_id = OWNER;
    block->state = BLOCK_STATE::BUILDING;
    block->build_progress = progress;
    if (needs_materials) block->needed_materials[0] = NeededMaterial{&type_info_Log, 3};
    return block;
  }
  BuildTask* build_for(const Block* block, bool with_haul) {
    return add_build_task(&task_manager, world_tile{block->pos}, block->id, block->owner_id, with_haul);
  }
  // A haul of the build task's block whose parent names the build task but is not its child.
  BuildsiteHaulTask* orphan_of(BuildTask* build, vec2l location) {
    // Storing the task directly, instead of through task_add_child, is what makes it an orphan: it
    // names its parent, but the parent's child list does not name it.
    BuildsiteHaulTask haul{};
    init_task(&haul.task, &task_manager, OWNER, task_id_of(build->task));
    haul.task.location = world_tile{location};
    haul.blockid = build->blockid;
    return task_add_to_storage(&task_manager, haul);
  }

  // Cancelled tasks can stay in storage, so a plain count of stored records would be too high;
  // only active ones of the kind are counted.
  template <typename Kind>
  static s64 active_count() {
    s64 n = 0;
    for_each_stored_task(*task_manager.tasks, [&](Task& t) {
      if (task_is<Kind>(&t) && task_is_active(&t)) n++;
    });
    return n;
  }
  template <typename Kind>
  static Kind* first_active() {
    // Takes the first match in storage order and ignores later ones.
    Kind* found = nullptr;
    for_each_stored_task(*task_manager.tasks, [&](Task& t) {
      if (!found && task_is<Kind>(&t) && task_is_active(&t)) found = task_as<Kind>(&t);
    });
    return found;
  }
  // A published tree shows up as a TASK_TREE create in the host's journal. Updates of single tasks
  // are not counted, which lets the tests tell a new tree from a relinked one.
  s64 tree_creates() const {
    s64 n = 0;
    for (const CommittedWorldChange& c : game_simulation.authoritative_host.committed_changes.changes) {
      if (c.kind == CommittedWorldObjectKind::TASK_TREE && c.operation == CommittedWorldOperation::CREATE) n++;
    }
    return n;
  }
  // Setting up blocks and tasks can leave records of its own. Both journals are emptied so that
  // what follows comes from the repair.
  void clear_journals() {
    reset_committed_change_journal(&unit->committed_changes);
    reset_committed_change_journal(&game_simulation.authoritative_host.committed_changes);
  }
};

// One row per situation of a block: how it is set up, what the repair answers, which tasks are
// active afterwards, whether the tree was published, and the lines it must log.
TEST_F(Build_Task_Repair_Test, OutcomePerBlockSituation) {
  // The lines are fragments that must each occur in the log. An empty list is a stronger demand:
  // no repair line at all may be logged.
  struct Row {
    const char* name;
    std::function<Block*()> setup;
    bool repaired;
    s64 builds_after;
    s64 hauls_after;
    bool tree_published;
    std::vector<std::string> lines;
  };
  const std::string at = "owner=1 location=(5, 5)";
  const std::vector<Row> rows = {
      {"ownerless block: nothing", [&] {
         Block* b = site(true, 0);
         b->owner_id = 0;
         return b;
       }, false, 0, 0, false, {}},
      {"finished block: nothing", [&] {
         Block* b = site(true, 0);
         // The BUILDING flag decides whether there is anything to repair. Without it, even a block
         // with missing materials gets no tasks.
         b->state = BLOCK_STATE::NONE;
         return b;
       }, false, 0, 0, false, {}},
      {"owner not a player: warning only", [&] {
         Block* b = site(true, 0);
         b->owner_id = 99;
         return b;
       }, false, 0, 0, false, {"task.repair_build missing owner block=700 owner=99 location=(5, 5)"}},
      {"materials missing, no tasks: build task and haul made", [&] { return site(true, 0); }, true, 1, 1, true,
       {"task.repair_build created BuildTask id=", "block=700 " + at + " needs_materials=true",
        "task.create root id=", "task.create child id="}},
      {"materials missing, haul child exists: nothing", [&] {
         Block* b = site(true, 0);
         build_for(b, true);
         return b;
       }, false, 1, 1, false, {}},
      {"materials missing, build task without haul: haul made", [&] {
         // Progress of 0.5 does not matter while materials are missing; the haul is still
         // required.
         Block* b = site(true, 0.5f);
         build_for(b, false);
         return b;
       }, true, 1, 1, true, {"task.repair_build created BuildsiteHaulTask id=", "block=700 " + at}},
      {"materials missing, only a haul at another tile: a second haul beside it", [&] {
         Block* b = site(true, 0);
         // The orphan names the right parent and block but lies at (6, 5), not (5, 5), so it is
         // not relinked. It stays active beside the new haul, which gives two.
         orphan_of(build_for(b, false), {6, 5});
         return b;
       }, true, 1, 2, true, {"task.repair_build created BuildsiteHaulTask id="}},
      {"only progress missing, no tasks: build task without haul", [&] { return site(false, 0.99f); }, true, 1, 0,
       true, {"block=700 " + at + " needs_materials=false"}},
      {"only progress missing, hauls left over: cancelled", [&] {
         Block* b = site(false, 0.99f);
         BuildTask* build = build_for(b, true);
         // One haul is a proper child and one an orphan. Both must go, so the active count falls
         // from 2 to 0 while the build task remains.
         orphan_of(build, SITE);
         return b;
       }, true, 1, 0, true, {"task.repair_build cancelling redundant BuildsiteHaulTask child=", "block=700"}},
      {"only progress missing, no haul: nothing", [&] {
         Block* b = site(false, 0.99f);
         build_for(b, false);
         return b;
       }, false, 1, 0, false, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Tasks of the last row would be found again, since each row uses the same block id. The wall
    // is removed for the same reason: the next one takes the same tile and id.
    deinit_task_manager(&task_manager);
    init_task_manager(&task_manager);
    remove_block_from_world(SITE, BLOCK);
    Block* block = row.setup();
    ASSERT_NE(block, nullptr);
    // Must come after the set-up, which can itself publish a tree, and before the repair whose
    // publishing is counted.
    clear_journals();
    Task_Log log;
    EXPECT_EQ(repair_build_task_for_block(block), row.repaired);
    EXPECT_EQ(active_count<BuildTask>(), row.builds_after);
    EXPECT_EQ(active_count<BuildsiteHaulTask>(), row.hauls_after);
    EXPECT_EQ(tree_creates(), row.tree_published ? 1 : 0);
    for (const std::string& line : row.lines) EXPECT_EQ(log.count_containing(line) > 0, true) << line;
    if (row.lines.empty()) {
      EXPECT_EQ(log.count_containing("task.repair_build"), 0u);
    }
    BuildTask* build = first_active<BuildTask>();
    for (BuildsiteHaulTask& haul : task_manager.tasks->_buildsitehaultask) {
      // Comparing x alone is enough here, because the only haul placed off the site differs in x
      // (6 against 5).
      if (!task_is_active(&haul.task) || haul.task.location.x != SITE.x) continue;
      ASSERT_NE(build, nullptr);
      EXPECT_TRUE(task_child_list_contains(&build->task, task_id_of(haul.task))) << "a haul at the site is a child";
    }
    // The repair must also get through each situation without raising an assert.
    EXPECT_TRUE(Collected_Asserts::take().empty());
  }
}

// With no materials missing and progress at 1.0, only the BUILDING flag is out of date. The repair
// clears it, raises the revision and journals a block update, and reports true although it makes
// no task.
TEST_F(Build_Task_Repair_Test, AFinishedConstructionIsMarkedFinishedWithoutTasks) {
  Block* block = site(false, 1.0f);
  // Read before the repair, which changes this same block in place.
  const u64 revision = block->revision;
  Task_Log log;
  EXPECT_TRUE(repair_build_task_for_block(block));
  EXPECT_FALSE(has_flag(block->state, BLOCK_STATE::BUILDING));
  EXPECT_EQ(block->build_progress, 1.0f);
  const CommittedWorldChange* change = change_of(CommittedWorldObjectKind::BLOCK, BLOCK);
  ASSERT_NE(change, nullptr);
  EXPECT_EQ(change->operation, CommittedWorldOperation::UPDATE);
  EXPECT_GT(change->revision, revision);
  EXPECT_EQ(log.count_containing("task.repair_build completed stale BUILDING block=700 type=Wall owner=1 location=(5, 5)"),
            1u);
  EXPECT_EQ(task_manager.tasks->count, 0);
  EXPECT_EQ(tree_creates(), 0);
}

// Relinking mends the child list and journals the parent as updated, yet the answer is false. A
// caller that counts repaired blocks does not see this case.
TEST_F(Build_Task_Repair_Test, AnOrphanHaulIsRelinkedButTheBlockCountsAsNotRepaired) {
  Block* block = site(true, 0);
  BuildTask* build = build_for(block, false);
  BuildsiteHaulTask* orphan = orphan_of(build, SITE);
  const u64 build_id = task_id_of(build->task);
  const u64 orphan_id = task_id_of(orphan->task);
  clear_journals();
  Task_Log log;
  EXPECT_FALSE(repair_build_task_for_block(block));
  // Exactly one child, and it is the old orphan: the existing haul was reused and no second one
  // was made.
  ASSERT_EQ(build->task.children.count, 1);
  EXPECT_EQ(static_cast<u64>(build->task.children[0]), orphan_id);
  EXPECT_EQ(log.count_containing(tprint("task.repair_build relinked orphan BuildsiteHaulTask child=% parent=% block=700",
                                        orphan_id, build_id)),
            1u);
  const CommittedWorldChange* parent_update = change_of(CommittedWorldObjectKind::TASK, build_id);
  ASSERT_NE(parent_update, nullptr) << "the relinked parent is journalled";
  EXPECT_EQ(parent_update->operation, CommittedWorldOperation::UPDATE);
  EXPECT_EQ(tree_creates(), 0);
  EXPECT_EQ(active_count<BuildsiteHaulTask>(), 1) << "no second haul";
}

// The cancel reaches hauls listed as children and orphans that only name the parent, hence the
// result of 2.
TEST_F(Build_Task_Repair_Test, RedundantHaulsAreCancelledWithTheirReasonAndTheBuildTaskStays) {
  Block* block = site(false, 0.5f);
  BuildTask* build = build_for(block, true);
  // The build task is set running so that a cancel climbing from child to parent would visibly
  // change its state.
  build->task.state = TASK_STATE::RUNNING;
  // Ids are kept instead of pointers, and the tasks are looked up again after the cancel.
  const u64 child = static_cast<u64>(build->task.children[0]);
  const u64 orphan = task_id_of(orphan_of(build, SITE)->task);
  Task_Log log;
  EXPECT_EQ(cancel_redundant_buildsite_haul_tasks(&task_manager, build), 2);
  for (u64 id : {child, orphan}) {
    EXPECT_EQ(get_task(id)->state, TASK_STATE::CANCELLED) << id;
    EXPECT_EQ(log.count_containing(tprint("task.cancel id=% type=BuildsiteHaulTask owner=1 reason=build materials "
                                          "already delivered",
                                          id)),
              1u);
  }
  EXPECT_EQ(build->task.state, TASK_STATE::RUNNING);
  EXPECT_EQ(log.count_containing("task.cancel dependency"), 0u) << "the cancel never climbs to the build task";
}

// The first build task has two hauls and the block has two build tasks, so both kinds of duplicate
// are met. The lookups return the earliest one and name the other in the log.
TEST_F(Build_Task_Repair_Test, DuplicatesAreOnlyLoggedAndTheFirstIsUsed) {
  Block* block = site(true, 0);
  BuildTask* first = build_for(block, true);
  BuildTask* second = build_for(block, false);
  BuildsiteHaulTask* extra = add_buildsite_haul_task(&task_manager, first);
  Task_Log log;
  // Comparing pointers works because adding the second build task does not move the first one in
  // storage.
  EXPECT_EQ(find_active_build_task_for_block(&task_manager, block), first);
  EXPECT_EQ(log.count_containing(tprint("task.repair_build duplicate active BuildTask block=700 first=% duplicate=% "
                                        "owner=1 location=(5, 5)",
                                        task_id_of(first->task), task_id_of(second->task))),
            1u);
  BuildsiteHaulTask* kept = find_or_relink_active_buildsite_haul_task(&task_manager, first);
  ASSERT_NE(kept, nullptr);
  // Among several active hauls the first entry of the child list wins, so repeated calls settle on
  // the same one.
  EXPECT_EQ(static_cast<u64>(first->task.children[0]), task_id_of(kept->task));
  EXPECT_EQ(log.count_containing(tprint("task.repair_build duplicate active child BuildsiteHaulTask block=700 "
                                        "parent=% first=% duplicate=%",
                                        task_id_of(first->task), task_id_of(kept->task), task_id_of(extra->task))),
            1u);
}

TEST_F(Build_Task_Repair_Test, ChunkRepairSkipsDestroyedBlocksAndLogsOnlyWhenItRepaired) {
  Chunk* chunk = get_chunk(world_tile{SITE});
  {
    // A chunk without blocks returns 0 and stays silent. The inner scope ends this log capture
    // before the next one starts.
    Task_Log log;
    EXPECT_EQ(repair_build_tasks_for_chunk(chunk), 0);
    EXPECT_EQ(log.count_containing("task.repair_build chunk="), 0u);
  }
  // The first block lacks materials and the second only progress, so the chunk pass handles both
  // kinds of repair.
  site(true, 0, 700, {5, 5});
  site(false, 0.2f, 701, {7, 5});
  Block* destroyed = site(true, 0, 702, {9, 5});
  // BUILDING stays set beside DESTROYED, so the block is skipped because it is destroyed and not
  // because it looks finished.
  destroyed->state = static_cast<BLOCK_STATE>(static_cast<u8>(BLOCK_STATE::BUILDING) | static_cast<u8>(BLOCK_STATE::DESTROYED));
  Task_Log log;
  // Counts blocks, not tasks: 700 gets a build task and a haul, 701 only a build task, and the
  // answer is 2.
  EXPECT_EQ(repair_build_tasks_for_chunk(chunk), 2);
  EXPECT_EQ(log.count_containing("task.repair_build chunk=(0, 0) repaired=2"), 1u);
  EXPECT_EQ(active_count<BuildTask>(), 2) << "none for the destroyed block";
  // The repair settles after one pass, so running it again over the same chunk adds no duplicates.
  EXPECT_EQ(repair_build_tasks_for_chunk(chunk), 0) << "a second pass finds every tree whole";
  EXPECT_EQ(repair_build_tasks_for_chunk(nullptr), 0);
}

}  // namespace

}  // namespace build_task_repair_test
