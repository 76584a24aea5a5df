// Beds: which bed a quorl chooses, the claim on it, and the start of sleep with its task.
#include <functional>
#include <string>
#include <vector>

#include "game/simulation/assignment_fixture.h"
#include "game/block/block_getters.h"
#include "game/block/block_world.h"
#include "game/simulation/creatures/quorl_sleep.h"
#include "game/simulation/tasks/task_creation.h"

namespace {

constexpr u64 SLEEPER = 901;
constexpr u64 OTHER = 950;

// The quorl under test stands at v2(320, 320), which with 32 units to a tile is the corner of tile
// (10, 10), so the tile positions given to the beds can be compared with it directly.
class Quorl_Sleep_Test : public Assignment_Test {
 protected:
  // Returns the bed looked up again by id, not the local record, so callers can change the stored
  // state or claim in place. The result is null when the world refuses the block, and the rows
  // that use it at once rely on the position being free.
  Bed* add_bed(u64 id, vec2l pos, u64 owner = OWNER) {
    Bed bed{};
    bed.block.id = id;
    bed.block.pos = pos;
    bed.block.owner_id = owner;
    if (!insert_block_into_world_storage(get_chunk(world_tile{pos}), bed)) return nullptr;
    return get_bed_globally_raw(id);
  }
  // The other quorl sleeps in the bed: it runs a SleepTask for it and holds its claim.
  void sleeps_in(Quorl* quorl, Bed* bed) {
    // A live claim needs both ends: the quorl's taskid names a sleep task and the bed names the
    // quorl. Clear taskid alone and the same claim counts as stale.
    SleepTask* task = create_authoritative_sleep_task(get_player(OWNER), quorl, bed);
    task->task.state = TASK_STATE::RUNNING;
    quorl->taskid = task->task.id;
    bed->sleeping_quorl_id = static_cast<u64>(quorl->entity.id);
  }
  // Draws the outline of a square with 2 * radius + 1 tiles to a side; the corners are set twice,
  // which changes nothing. Radius 2 around (40, 40) wets tiles 38 and 42 on each axis and leaves
  // the bed's own four sides free, so the row that uses it tests the path and not the blocked
  // sides.
  void ring_of_water(vec2l centre, s64 radius) {
    for (s64 d = -radius; d <= radius; d++) {
      set_tile({centre.x + d, centre.y - radius}, TILE_TYPE::WATER);
      set_tile({centre.x + d, centre.y + radius}, TILE_TYPE::WATER);
      set_tile({centre.x - radius, centre.y + d}, TILE_TYPE::WATER);
      set_tile({centre.x + radius, centre.y + d}, TILE_TYPE::WATER);
    }
  }
};

// One row per situation: the beds around a quorl standing on the corner of tile (10, 10), and
// the bed it chooses (0: none).
TEST_F(Quorl_Sleep_Test, BedChoice) {
  struct Row {
    const char* name;
    std::function<void()> setup;
    u64 chosen;
  };
  const std::vector<Row> rows = {
      {"the nearest bed", [&] {
         // Bed 11 has the smaller id and is added first, yet it is six tiles away against three
         // for bed 12, so distance decides before either.
         add_bed(11, {16, 10});
         add_bed(12, {13, 10});
       }, 12},
      {"equal distance: the smaller id, whatever the storage order", [&] {
         // Both beds are three tiles from x = 10, and the larger id goes in first, so taking the
         // first one found would give 22.
         add_bed(22, {13, 10});
         add_bed(21, {7, 10});
       }, 21},
      {"another player's bed never", [&] { add_bed(31, {12, 10}, 2); }, 0},
      {"a bed under construction never", [&] { add_bed(41, {12, 10})->block.state = BLOCK_STATE::BUILDING; }, 0},
      {"a destroyed bed never", [&] { add_bed(51, {12, 10})->block.state = BLOCK_STATE::DESTROYED; }, 0},
      {"all four sides blocked, a diagonal free: never", [&] {
         // Bed 61 is two tiles away and bed 62 twenty. Choosing 62 shows that a bed with no free
         // side is passed over and the search goes on.
         add_bed(61, {12, 10});
         for (vec2l side : {vec2l{13, 10}, vec2l{11, 10}, vec2l{12, 11}, vec2l{12, 9}}) set_tile(side, TILE_TYPE::WATER);
         add_bed(62, {30, 10});
       }, 62},
      {"one side free is enough", [&] {
         add_bed(71, {12, 10});
         // The side left open is (11, 10), the one facing the quorl.
         for (vec2l side : {vec2l{13, 10}, vec2l{12, 11}, vec2l{12, 9}}) set_tile(side, TILE_TYPE::WATER);
       }, 71},
      {"a bed a live sleeper holds is skipped", [&] {
         sleeps_in(add_quorl(OTHER, v2(16, 16)), add_bed(81, {12, 10}));
         add_bed(82, {20, 10});
       }, 82},
      {"a claim whose quorl is gone is stale", [&] { add_bed(91, {12, 10})->sleeping_quorl_id = 4242; }, 91},
      {"a claim whose quorl runs other work is stale", [&] {
         // The claim names a quorl that exists, but its task is a SowTask, so the existence of the
         // claimant alone does not keep the bed.
         Quorl* other = add_quorl(OTHER, v2(16, 16));
         other->taskid = add_root<SowTask>(OWNER, {3, 3})->task.id;
         add_bed(101, {12, 10})->sleeping_quorl_id = OTHER;
       }, 101},
      {"no path to the bed: never", [&] {
         add_bed(111, {40, 40});
         ring_of_water({40, 40}, 2);
       }, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // SetUp has already run for the first row. For later rows the pointers of the row before die
    // here, so the quorl is added anew before row.setup() runs.
    if (&row != &rows.front()) {  // a fresh world: tiles, beds, quorls and tasks
      TearDown();
      SetUp();
    }
    Quorl* quorl = add_quorl(SLEEPER, v2(320, 320));
    row.setup();
    Bed* bed = find_available_sleep_bed(quorl);
    EXPECT_EQ(bed ? bed->block.id : 0, row.chosen);
    if (bed) {
      EXPECT_EQ(bed->sleeping_quorl_id, 0u) << "choosing claims nothing and clears a stale claim";
    }
  }
  EXPECT_EQ(find_available_sleep_bed(nullptr), nullptr);
}

TEST_F(Quorl_Sleep_Test, StartingToSleepClaimsTheBedAndAssignsTheSleepTask) {
  Quorl* quorl = add_quorl(SLEEPER, v2(320, 320));
  Bed* bed = add_bed(11, {12, 10});
  EXPECT_TRUE(quorl_start_sleep(quorl));
  EXPECT_EQ(bed->sleeping_quorl_id, SLEEPER);
  auto* task = task_as<SleepTask>(get_task(static_cast<u64>(quorl->taskid)));
  ASSERT_NE(task, nullptr);
  // Starting to sleep leaves the task ASSIGNED; it becomes RUNNING when the quorl takes it up in
  // its own update.
  EXPECT_EQ(task->task.state, TASK_STATE::ASSIGNED);
  EXPECT_EQ(task->bedid, block_id{11});
  EXPECT_TRUE(quorl->assigned);
  EXPECT_TRUE(sleep_bed_claim_is_live(bed));
  const CommittedWorldChange* tree = change_of(CommittedWorldObjectKind::TASK_TREE, task_id_of(task->task));
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(tree->operation, CommittedWorldOperation::CREATE);
  EXPECT_FALSE(quorl_start_sleep(quorl)) << "a quorl with a task does not start again";
}

TEST_F(Quorl_Sleep_Test, NothingStaysBehindWhenSleepCannotStart) {
  struct Row {
    const char* name;
    std::function<Quorl*()> setup;
  };
  const std::vector<Row> rows = {
      {"the store refuses the claim", [&] {
         Scripted_Store::answer = Store_Answer::REFUSE;
         return add_quorl(SLEEPER, v2(320, 320));
       }},
      {"an ownerless quorl", [&] { return add_quorl(SLEEPER, v2(320, 320), 0); }},
      {"an owner that is not a player", [&] { return add_quorl(SLEEPER, v2(320, 320), 77); }},
      {"no bed of its own", [&] { return add_quorl(SLEEPER, v2(320, 320), 2); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Tasks, the quorl and the bed are cleared by hand so that the same ids can be added again and
    // a task count of 0 means this row left none. The store's answer is static and must go back to
    // ACCEPT before row.setup(), or the first row's refusal would decide the later ones.
    deinit_task_manager(&task_manager);
    init_task_manager(&task_manager);
    Scripted_Store::answer = Store_Answer::ACCEPT;
    remove_entity_from_storage(unit->entities, SLEEPER);
    tilemap.entity_to_simulation_unit.remove(SLEEPER);
    remove_block_from_world({12, 10}, 11);
    Bed* bed = add_bed(11, {12, 10});
    Quorl* quorl = row.setup();
    EXPECT_FALSE(quorl_start_sleep(quorl));
    EXPECT_EQ(bed->sleeping_quorl_id, 0u);
    EXPECT_EQ(task_manager.tasks->count, 0) << "the sleep task is gone again";
    EXPECT_EQ(quorl->taskid, task_id{0});
    EXPECT_FALSE(quorl->assigned);
  }
}

TEST_F(Quorl_Sleep_Test, ASleeperTakesBackItsClearedClaimUnlessAnotherSleepsThere) {
  Quorl* quorl = add_quorl(SLEEPER, v2(320, 320));
  Bed* bed = add_bed(11, {12, 10});
  ASSERT_TRUE(quorl_start_sleep(quorl));
  SleepTask* task = task_as<SleepTask>(get_task(static_cast<u64>(quorl->taskid)));
  // The task still names the bed, and that is enough for the claim to be written back.
  bed->sleeping_quorl_id = 0;
  EXPECT_TRUE(sleep_task_ensure_bed_claim(task, quorl));
  EXPECT_EQ(bed->sleeping_quorl_id, SLEEPER);

  Quorl* other = add_quorl(OTHER, v2(320, 320));
  bed->sleeping_quorl_id = 0;
  // The other quorl now has a running sleep task for this bed, so its claim is live and must be
  // left as it is.
  sleeps_in(other, bed);
  EXPECT_FALSE(sleep_task_ensure_bed_claim(task, quorl));
  EXPECT_EQ(bed->sleeping_quorl_id, OTHER);

  other->taskid = task_id{0};  // the other quorl woke up: its claim is stale now
  EXPECT_TRUE(sleep_task_ensure_bed_claim(task, quorl));
  EXPECT_EQ(bed->sleeping_quorl_id, SLEEPER);

  bed->block.state = BLOCK_STATE::BUILDING;
  EXPECT_FALSE(sleep_task_ensure_bed_claim(task, quorl)) << "a bed being rebuilt is not slept in";
  EXPECT_FALSE(sleep_task_ensure_bed_claim(task, other)) << "not the task's quorl";
}

}  // namespace
