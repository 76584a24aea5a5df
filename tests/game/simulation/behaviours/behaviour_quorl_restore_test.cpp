// A quorl's saved tree restored onto the tree of its current task, found by its task id.
#include <gtest/gtest.h>

#include "game/model/behaviour_builders.h"
#include "game/model/behaviour_execution_state.h"
#include "game/simulation/task_fixture.h"

namespace {

// Saves a behaviour tree into a blob, then restores it onto the quorl, whose taskid decides which
// tree the saved state has to fit. Each test calls save() first; that also frees the saved tree,
// so the blob is the sole carrier of its state.
class Behaviour_Quorl_Restore_Test : public Task_World_Test {
 protected:
  void SetUp() override {
    Task_World_Test::SetUp();
    set_behaviour_tree_release(nullptr);  // these trees are real
  }
  void TearDown() override {
    array_free(blob);
    Task_World_Test::TearDown();
  }
  void save(BehaviourNode* tree) {
    u32 counter = 0;
    ASSERT_TRUE(serialize_behaviour_execution(tree, &blob, &counter));
    destroy_behaviour(tree);
  }
  Array<u8> blob{};
};

TEST_F(Behaviour_Quorl_Restore_Test, TreeOfTheCurrentTaskTakesTheSavedState) {
  BuildTask* task = add_root<BuildTask>();
  quorl->taskid = task->task.id;
  BehaviourNode* tree = make_buildbehaviour(false);
  // The one change from a freshly built tree, so finding it set after the restore shows that it
  // came from the blob.
  tree->children[0]->children[0]->hasresolved = true;
  save(tree);
  quorl->behaviour = make_haulbehaviour();  // a stale tree is replaced, not leaked

  s64 cursor = 0;
  ASSERT_TRUE(restore_quorl_behaviour_execution(quorl, &blob, &cursor));
  ASSERT_NE(quorl->behaviour, nullptr);
  EXPECT_EQ(cursor, blob.count);
  BehaviourNode* sequence = quorl->behaviour->children[0];
  EXPECT_TRUE(sequence->children[0]->hasresolved);
  EXPECT_EQ(behaviour_node_kind(sequence->children[1]), BehaviourNodeKind::BUILD);
}

TEST_F(Behaviour_Quorl_Restore_Test, RefusedRestoreLeavesTheQuorlWithoutATree) {
  SowTask* sow = add_root<SowTask>();
  // The same blob serves both cases below: it holds a build tree, which cannot fit the sow task's.
  save(make_buildbehaviour(false));
  struct Case {
    const char* name;
    task_id task;
  };
  const Case cases[] = {
      {"the task is gone", task_id{987654}},
      {"the task's tree has another leaf", sow->task.id},
  };
  for (const Case& c : cases) {
    quorl->taskid = c.task;
    quorl->behaviour = make_eatbehaviour();
    // Each case reads the blob again from its start.
    s64 cursor = 0;
    EXPECT_FALSE(restore_quorl_behaviour_execution(quorl, &blob, &cursor)) << c.name;
    EXPECT_EQ(quorl->behaviour, nullptr) << c.name;
  }
  EXPECT_FALSE(restore_quorl_behaviour_execution(nullptr, &blob, nullptr));
}

}  // namespace
