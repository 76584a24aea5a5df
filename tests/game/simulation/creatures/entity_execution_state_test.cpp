// A creature's saved run state blob: the layout of each kind, the round trip with a quorl's
// behaviour tree, and every blob that must be refused.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "game/model/behaviour_builders.h"
#include "game/model/behaviour_execution_state.h"
#include "game/simulation/creatures/entity_execution_state.h"
#include "game/simulation/task_fixture.h"

namespace {

// Fixture for saving a creature's run state into a byte blob and restoring it. Every save in a
// test goes into the one blob member, and a new save replaces the old content, so a test that
// needs an earlier blob has to copy it. The blob is freed once, in TearDown.
class Entity_Execution_State_Test : public Task_World_Test {
 protected:
  void SetUp() override {
    Task_World_Test::SetUp();
    set_behaviour_tree_release(nullptr);  // these trees are real
  }
  void TearDown() override {
    array_free(blob);
    Task_World_Test::TearDown();
  }
  // Appends tiles {0, 0}, {1, -1}, {2, -2} and so on; the negative y shows whether signs survive.
  // The heap allocator is pushed so that the path outlives this call and can be released later by
  // its owner.
  static void add_path(Array<world_tile>& path, s64 tiles) {
    Push_Allocator heap(heap_allocator());
    for (s64 i = 0; i < tiles; i++) array_add(path, world_tile{{i, -i}});
  }
  Array<u8> blob{};
};

TEST_F(Entity_Execution_State_Test, SizesOfEachKind) {
  Cart* cart = add_cart(901, {10, 10});
  Cow cow{};
  init(cow, 902, 1, {20, 20});
  struct Row {
    const char* name;
    const Entity* entity;
    s64 bytes;
  };
  // The sizes pin the saved layout: a changed number here means that blobs written earlier no
  // longer match what restore expects.
  const Row rows[] = {
      {"a cart: header, four fields, zero path, zero flag", &cart->entity, 45},
      {"a cow standing still", &cow.entity, 49},
      {"a quorl without path or tree", &quorl->entity, 100},
  };
  for (const Row& row : rows) {
    ASSERT_TRUE(serialize_entity_execution_state(row.entity, &blob)) << row.name;
    EXPECT_EQ(blob.count, row.bytes) << row.name;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(blob.data), 4), "CEXE") << row.name;
  }
}

TEST_F(Entity_Execution_State_Test, QuorlRoundTripWithTreeAndPath) {
  // The quorl needs a real build task, because restoring a behaviour tree depends on the task
  // whose id was saved with it.
  BuildTask* task = add_root<BuildTask>();
  quorl->taskid = task->task.id;
  quorl->assigned = true;
  quorl->state = QUORL_STATE::BUILDING;
  // The fractions used here are exact in binary, so the restored values can be compared with
  // EXPECT_EQ. Nearly all the values differ from each other, which makes two swapped fields show
  // up.
  quorl->entity.v = vec2{1.5f, -2.25f};
  quorl->entity.a = vec2{0.125f, 3.0f};
  quorl->target_p = vec2{99.5f, 100.5f};
  quorl->active_timetable_activity = QUORL_TIMETABLE_ACTIVITY::WORK;
  quorl->pending_timetable_activity = QUORL_TIMETABLE_ACTIVITY::EAT;
  quorl->timetable_retry_at = 1234.5;
  quorl->next_task_seek_at = 99.25;
  quorl->towed_cart_id = entity_id{77};
  quorl->starvation_accum = 3.5f;
  quorl->published_hunger = 60.0f;
  quorl->hunger = 58.75f;
  quorl->target_item_for_building = item_id{4444};
  quorl->equipped_tool_id = item_id{5555};
  add_path(quorl->path, 3);
  quorl->behaviour = make_buildbehaviour(false);
  // Marks a node two levels down, so the check after the restore can tell a tree with its saved
  // progress from one merely built afresh.
  quorl->behaviour->children[0]->children[0]->hasresolved = true;
  quorl->entity.handoff_pending = true;
  ASSERT_TRUE(serialize_entity_execution_state(&quorl->entity, &blob));
  EXPECT_EQ(blob.data[6], 2) << "kind byte of a quorl";

  Quorl restored;
  init_entity(restored.entity, 950, 1, {48, 48});
  // init_entity is not told a kind, so the type is set by hand. It has to match the kind saved in
  // the blob, or the restore is refused.
  restored.entity.entity_type = &type_info_Quorl;
  // Set on the receiving side too, because a successful restore has to clear it. Were it false
  // from the start, the check at the end would prove nothing.
  restored.entity.handoff_pending = true;
  ASSERT_TRUE(restore_entity_execution_state(&restored.entity, blob));
  EXPECT_EQ(restored.entity.v.x, 1.5f);
  EXPECT_EQ(restored.entity.a.y, 3.0f);
  EXPECT_EQ(restored.taskid, quorl->taskid);
  EXPECT_TRUE(restored.assigned);
  EXPECT_EQ(restored.state, QUORL_STATE::BUILDING);
  EXPECT_EQ(restored.active_timetable_activity, QUORL_TIMETABLE_ACTIVITY::WORK);
  EXPECT_EQ(restored.pending_timetable_activity, QUORL_TIMETABLE_ACTIVITY::EAT);
  EXPECT_EQ(restored.timetable_retry_at, 1234.5);
  EXPECT_EQ(restored.next_task_seek_at, 99.25);
  EXPECT_EQ(restored.towed_cart_id, entity_id{77});
  EXPECT_EQ(restored.starvation_accum, 3.5f);
  EXPECT_EQ(restored.published_hunger, 60.0f);
  EXPECT_EQ(restored.hunger, 58.75f);
  EXPECT_EQ(restored.target_item_for_building, item_id{4444});
  EXPECT_EQ(restored.equipped_tool_id, item_id{5555});
  EXPECT_EQ(restored.target_p.x, 99.5f) << "a quorl with a path keeps its target";
  ASSERT_EQ(restored.path.count, 3);
  EXPECT_EQ(restored.path[2].x, 2);
  EXPECT_EQ(restored.path[2].y, -2);
  ASSERT_NE(restored.behaviour, nullptr);
  EXPECT_TRUE(restored.behaviour->children[0]->children[0]->hasresolved);
  EXPECT_FALSE(restored.entity.handoff_pending);
  // This quorl is local to the test, so the path and tree that the restore allocated for it have
  // to be released here.
  release_quorl_behaviour_and_path(&restored);
}

TEST_F(Entity_Execution_State_Test, QuorlWithoutPathStandsStill) {
  quorl->target_p = vec2{5, 5};
  ASSERT_TRUE(serialize_entity_execution_state(&quorl->entity, &blob));
  // Moves the quorl after the save. With no path to follow, the restore takes the target from the
  // present position, {300, 400}, and not from the saved {5, 5}, so the quorl does not set off in
  // a straight line.
  quorl->entity.p = world_pos{{300, 400}};
  ASSERT_TRUE(restore_entity_execution_state(&quorl->entity, blob));
  EXPECT_EQ(quorl->target_p.x, 300);
  EXPECT_EQ(quorl->target_p.y, 400);
}

// A quorl that never walked comes back from its saved state as it was made: a unit handed to
// another node before its quorls moved shows the same quorls there.
TEST_F(Entity_Execution_State_Test, ANewQuorlComesBackUnchanged) {
  Quorl fresh;
  init(fresh, 906, 1, {300, 400});
  fresh.entity.entity_type = &type_info_Quorl;
  // Copied before the round trip, since the restore writes into the same quorl and would otherwise
  // be compared with itself.
  const vec2 made = fresh.target_p;
  ASSERT_TRUE(serialize_entity_execution_state(&fresh.entity, &blob));
  ASSERT_TRUE(restore_entity_execution_state(&fresh.entity, blob));
  EXPECT_EQ(fresh.target_p.x, made.x);
  EXPECT_EQ(fresh.target_p.y, made.y);
  EXPECT_EQ(made.x, 300);
  EXPECT_EQ(made.y, 400);
  release_quorl_behaviour_and_path(&fresh);
  // The release call above covers only behaviour and path; the name has its own heap memory.
  heap_allocator().free(fresh.name.data, size_t(fresh.name.count));
}

TEST_F(Entity_Execution_State_Test, PathLimit) {
  add_path(quorl->path, EXECUTION_STATE_MAX_PATH_TILES);
  EXPECT_TRUE(serialize_entity_execution_state(&quorl->entity, &blob)) << "65536 tiles are allowed";
  // One tile more makes 65537. The blob still holds the full write from before, so a count of 0
  // also shows that a refused write clears old content.
  add_path(quorl->path, 1);
  EXPECT_FALSE(serialize_entity_execution_state(&quorl->entity, &blob));
  EXPECT_EQ(blob.count, 0) << "a refused write leaves no partial blob";
}

// Each row spoils a valid cow blob (or restores it into another creature) and must be refused
// before the refused one-byte fields reach the creature.
TEST_F(Entity_Execution_State_Test, RefusedBlobs) {
  Cow cow{};
  init(cow, 902, 1, {20, 20});
  // A fresh cow is IDLE, so EATING in the blob makes it visible whether a refused restore has
  // already stored the state.
  cow.state = COW_STATE::EATING;
  add_path(cow.path, 2);
  ASSERT_TRUE(serialize_entity_execution_state(&cow.entity, &blob));
  std::vector<u8> valid(blob.data, blob.data + blob.count);
  array_free(cow.path);
  Cart* cart = add_cart(903, {10, 10});
  struct Row {
    const char* name;
    std::function<void(std::vector<u8>&)> spoil;
    Entity* target;        // null: a fresh cow
    bool state_untouched;  // refused before the one-byte fields are stored
  };
  // The flag follows the order of the checks. Magic, version, kind and state range are refused
  // before the state is stored; a wrong length, path count or behaviour flag is found only later,
  // when the state may already have changed. Read low byte first, the spoiled path count is 65535,
  // just inside the limit of 65536, so it is the missing bytes that refuse it.
  const Row rows[] = {
      {"one byte cut off", [](std::vector<u8>& b) { b.pop_back(); }, nullptr, false},
      {"one byte too many", [](std::vector<u8>& b) { b.push_back(0); }, nullptr, false},
      {"another magic", [](std::vector<u8>& b) { b[0] ^= 1; }, nullptr, true},
      {"version 2", [](std::vector<u8>& b) { b[4] = 2; }, nullptr, true},
      {"a cow's blob into a cart", [](std::vector<u8>&) {}, &cart->entity, true},
      {"state out of range", [](std::vector<u8>& b) { b[31] = 4; }, nullptr, true},
      {"behaviour flag on a cow", [](std::vector<u8>& b) { b.back() = 1; }, nullptr, false},
      {"behaviour flag of 2", [](std::vector<u8>& b) { b.back() = 2; }, nullptr, false},
      {"a path count beyond the bytes", [](std::vector<u8>& b) { b[44] = 0xFF; b[45] = 0xFF; }, nullptr, false},
      {"empty", [](std::vector<u8>& b) { b.clear(); }, nullptr, true},
  };
  for (const Row& row : rows) {
    std::vector<u8> bytes = valid;
    row.spoil(bytes);
    Array<u8> spoiled{};
    // The array only borrows the vector's memory, so it must not be passed to array_free.
    spoiled.data = bytes.data();
    spoiled.count = s64(bytes.size());
    // A new cow for each row, because a late refusal can leave the target partly changed.
    Cow target{};
    init(target, 904, 1, {20, 20});
    Entity* entity = row.target ? row.target : &target.entity;
    EXPECT_FALSE(restore_entity_execution_state(entity, spoiled)) << row.name;
    if (!row.target && row.state_untouched) {
      EXPECT_EQ(target.state, COW_STATE::IDLE) << row.name;
    }
    // A refusal that comes after the path was read can leave an allocated path behind.
    array_free(target.path);
  }
  // The control: the same bytes unspoiled must restore, otherwise the refusals above could all
  // stem from a bad starting blob.
  Array<u8> whole{};
  whole.data = valid.data();
  whole.count = s64(valid.size());
  Cow target{};
  init(target, 905, 1, {20, 20});
  ASSERT_TRUE(restore_entity_execution_state(&target.entity, whole)) << "the unspoiled blob restores";
  EXPECT_EQ(target.state, COW_STATE::EATING);
  EXPECT_EQ(target.path.count, 2);
  array_free(target.path);
}

TEST_F(Entity_Execution_State_Test, SavedTreeNeedsTheSameTaskShape) {
  BuildTask* build = add_root<BuildTask>();
  SowTask* sow = add_root<SowTask>();
  struct Row {
    const char* name;
    task_id task;
    bool ok;
  };
  const Row rows[] = {
      {"the task still yields the saved tree", build->task.id, true},
      {"the task is of another kind now", sow->task.id, false},
      {"the task is gone", task_id{987654}, false},
  };
  // Each row saves the same build tree and changes only the task id, so the result depends on what
  // that id leads to at restore time.
  for (const Row& row : rows) {
    quorl->taskid = row.task;
    quorl->behaviour = make_buildbehaviour(false);
    ASSERT_TRUE(serialize_entity_execution_state(&quorl->entity, &blob)) << row.name;
    EXPECT_EQ(restore_entity_execution_state(&quorl->entity, blob), row.ok) << row.name;
    // The quorl still has its old tree when the restore begins. A refusal must leave it with none,
    // not with the old one.
    EXPECT_EQ(quorl->behaviour != nullptr, row.ok) << row.name;
    release_quorl_behaviour_and_path(quorl);
  }
}

}  // namespace
