// The server's persistence path inside its own frames: a task marked dirty reaches its row
// through the frame's flush, and only a change after the write is written again; a player's
// block reaches its row from the committed change, and the shutdown flush writes every player's
// block whatever was marked.
#include <gtest/gtest.h>

#include <string>

#include "engine/format.h"
#include "game/block/block_world.h"
#include "game/domain/game_commands.h"
#include "game/simulation/tasks/task_repository.h"
#include "game/simulation/commands/world_commands.h"
#include "game/model/task_manager.h"
#include "scenarios/harness/scenario_harness.h"
#include "targets/server/database/database_persistence_marks.h"
#include "targets/server/runtime_state.h"
#include "targets/server/adapters/persistence/server_persistence.h"

namespace frame_flush_scenario_test {

namespace {

constexpr u64 PLAYER = 7;

class Frame_Flush_Scenario : public Scenario_Test {
 protected:
  std::string row(u64 task_id) {
    return sql(tprint("SELECT state || ':' || revision || ':' || location_x FROM tasks WHERE id = %", task_id));
  }
};

TEST_F(Frame_Flush_Scenario, AMarkedTaskReachesItsRowInTheNextFrame) {
  ASSERT_NE(add_unit({-1, -1}, 2), nullptr);
  ASSERT_NE(add_player(PLAYER), nullptr);
  GatherTask record{};
  init_task(&record.task, &task_manager, PLAYER, 0);
  record.task.location = world_tile{3, 4};
  Task* task = &task_add_root(&task_manager, record)->task;
  const u64 id = task_id_of(*task);

  task_mark_db_dirty(server_database, task);
  EXPECT_EQ(row(id), "") << "nothing is written outside a frame";
  run_ticks(1);
  EXPECT_EQ(row(id), "1:1:3");
  EXPECT_TRUE(task_persistence_holds_revision(task));

  task->location = world_tile{5, 4};
  run_ticks(1);
  EXPECT_EQ(row(id), "1:1:3") << "an unmarked change is not written";
  task->revision = 2;
  task_mark_db_dirty(server_database, task);
  run_ticks(1);
  EXPECT_EQ(row(id), "1:2:5");
  EXPECT_TRUE(server_database.dirty_tasks.empty());
}

TEST_F(Frame_Flush_Scenario, ATaskTheTickCreatesReachesItsRowThroughTheFlush) {
  ASSERT_NE(add_unit({-1, -1}, 2), nullptr);
  ASSERT_NE(add_player(PLAYER), nullptr);
  Tree* tree = nearest_tree(world_tile{2, 2});
  ASSERT_NE(tree, nullptr) << "the generated world has trees";
  const u64 tree_id = tree->block.id;
  ASSERT_TRUE(submit(PLAYER, make_cut_tree_target_command(tree->block.pos, tree_id)));
  run_ticks(1);
  const Scenario_Command_Outcome* cut = outcome_of(PLAYER, GameCommandType::CUT_TREE_TARGET);
  ASSERT_TRUE(cut && cut->result.ok) << "cut order refused";
  WoodCutTask* task = find_active_woodcut_task_for_tree(tree_id);
  ASSERT_NE(task, nullptr);
  const u64 id = task_id_of(task->task);

  // Nobody can take it (the player has no quorl): it stays queued, written once at its revision.
  EXPECT_EQ(row(id), tprint("%:%:%", static_cast<u32>(TASK_STATE::QUEUED), task->task.revision,
                            task->task.location.x));
  EXPECT_TRUE(task_persistence_holds_revision(&task->task));
  EXPECT_FALSE(task_persistence_is_dirty(&task->task));
  run_ticks(3);
  EXPECT_EQ(row(id), tprint("%:%:%", static_cast<u32>(TASK_STATE::QUEUED), task->task.revision,
                            task->task.location.x));
  EXPECT_TRUE(server_database.dirty_tasks.empty());
}

TEST_F(Frame_Flush_Scenario, APlayersBlockReachesItsRowAndTheShutdownFlushWritesItWhateverWasMarked) {
  ASSERT_NE(add_unit({-1, -1}, 2), nullptr);
  ASSERT_NE(add_player(PLAYER), nullptr);
  ASSERT_TRUE(submit(PLAYER, make_place_block_command({3, 3}, BLOCK_TYPE::WALL, WORKSHOP_TYPE::NONE)));
  run_ticks(1);
  const Scenario_Command_Outcome* placed = outcome_of(PLAYER, GameCommandType::PLACE_BLOCK);
  ASSERT_TRUE(placed && placed->result.ok) << "wall refused";
  const u64 id = placed->result.object_id;
  Block* wall = get_block_raw(id);
  ASSERT_NE(wall, nullptr);
  auto stored = [&] { return sql(tprint("SELECT owner_id || ':' || health FROM blocks WHERE id = % AND NOT generated", id)); };
  EXPECT_EQ(stored(), tprint("%:%", PLAYER, wall->health)) << "the placement's change is written by the next frame";

  // A change nobody committed is not written by the frames, but the shutdown's forced sweep
  // hands every player's block to its last flush.
  const s32 before = wall->health;
  wall->health = before + 5;
  run_ticks(2);
  EXPECT_EQ(stored(), tprint("%:%", PLAYER, before));
  server_shutdown_flush_persistent_state();
  run_ticks(1);
  EXPECT_EQ(stored(), tprint("%:%", PLAYER, before + 5));
}

}  // namespace

}  // namespace frame_flush_scenario_test
