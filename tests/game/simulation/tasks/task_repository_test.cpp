// The task manager, the repository and the root-task makers.
#include "game/simulation/tasks/task_creation.h"

#include <random>
#include <unordered_map>

#include "game/simulation/task_fixture.h"

namespace {

using Task_Repository_Test = Task_Test;

// Works on the global manager without the fixture, so it sets up and tears down the storage
// itself. A second init must leave existing storage in place, or the tasks in it would be lost;
// deinit sets the pointer back to null, and lookups then find nothing.
TEST(Task_Manager, LookupBeforeInitAndAfterDeinitFindsNothingAndInitTwiceKeepsTheTasks) {
  TaskManager manager;
  deinit_task_manager(&manager);  // no storage: nothing happens
  EXPECT_EQ(manager.tasks, nullptr);

  deinit_task_manager(&task_manager);
  EXPECT_EQ(get_task(1), nullptr);
  init_task_manager(&task_manager);
  TaskStorage* first = task_manager.tasks;
  WoodCutTask record{};
  record.task.id = task_id{77};
  ASSERT_NE(task_add_to_storage(&task_manager, record), nullptr);
  init_task_manager(&task_manager);
  EXPECT_EQ(task_manager.tasks, first);
  EXPECT_NE(get_task(77), nullptr);
  deinit_task_manager(&task_manager);
  EXPECT_EQ(get_task(77), nullptr);
  EXPECT_EQ(task_manager.tasks, nullptr);
}

// Active covers the three states between creation and the end of the work. NONE, the two finished
// states and a null task answer false.
TEST(Task_Manager, ActiveOnlyWhileQueuedAssignedOrRunning) {
  EXPECT_FALSE(task_is_active(nullptr));
  struct Row {
    TASK_STATE state;
    bool active;
  } rows[] = {{TASK_STATE::NONE, false},    {TASK_STATE::QUEUED, true},     {TASK_STATE::ASSIGNED, true},
              {TASK_STATE::RUNNING, true},  {TASK_STATE::COMPLETED, false}, {TASK_STATE::CANCELLED, false}};
  for (const Row& row : rows) {
    Task task{};
    task.state = row.state;
    EXPECT_EQ(task_is_active(&task), row.active) << static_cast<int>(row.state);
  }
}

// A stored task must keep its address for as long as it lives, whatever is added or removed around
// it. The map holds the address returned for each id, and lookups are compared with it while about
// a third of the steps remove a task.
TEST_F(Task_Repository_Test, StoredAddressesStayStableAcross10000AddsAndRemovesWithSlotReuse) {
  std::mt19937 random(13);
  std::unordered_map<u64, Task*> live;
  s64 reused = 0;
  for (int i = 0; i < 10000; i++) {
    bool remove = !live.empty() && random() % 3 == 0;
    if (remove) {
      auto it = live.begin();
      std::advance(it, static_cast<long>(random() % live.size()));
      ASSERT_TRUE(remove_task_from_storage(*task_manager.tasks, it->first));
      live.erase(it);
      continue;
    }
    Task* stored = (i % 2) ? &add_root<HuntTask>()->task : &add_root<SowTask>()->task;
    ASSERT_NE(stored, nullptr);
    // Compared before the new task joins the map, since afterwards it would match itself. A match
    // means a slot was handed out while its task was live; a slot freed by a remove may come back,
    // because its old id has left the map.
    for (const auto& [id, pointer] : live) reused += pointer == stored;
    live[task_id_of(*stored)] = stored;
    // Steps that remove have already moved on, so a multiple of 500 that removes is not checked
    // here. The pass after the loop covers the end state.
    if (i % 500 == 0) {
      for (const auto& [id, pointer] : live) {
        ASSERT_EQ(get_task(id), pointer) << "task " << id << " moved";
        ASSERT_EQ(task_id_of(*pointer), id);
      }
    }
  }
  for (const auto& [id, pointer] : live) ASSERT_EQ(get_task(id), pointer);
  EXPECT_EQ(reused, 0) << "a live task shared its slot with a new one";
  EXPECT_EQ(task_manager.tasks->count, static_cast<s64>(live.size()));
  EXPECT_LT(task_manager.tasks->_hunttask.bucket_count() * TASK_STORAGE_BUCKET_SIZE, 10000)
      << "freed slots are reused";
}

TEST_F(Task_Repository_Test, AddRootForcesParentZeroAndQueuedAndLogsTheCreation) {
  Task_Log log;
  BuildTask record{};
  init_task(&record.task, &task_manager, 4, 0);
  // These two values contradict a root waiting for work, and the add has to overwrite them: parent
  // 7 becomes 0 and RUNNING becomes QUEUED.
  record.task.parent_id = task_id{7};
  record.task.state = TASK_STATE::RUNNING;
  // The negative coordinate shows that the log prints the location with its sign.
  record.task.location = world_tile{{-3, 9}};
  BuildTask* stored = task_add_root(&task_manager, record);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(static_cast<u64>(stored->task.parent_id), 0u);
  EXPECT_EQ(stored->task.state, TASK_STATE::QUEUED);
  EXPECT_EQ(stored->task.revision, 1u);
  EXPECT_EQ(get_task(task_id_of(stored->task)), &stored->task);
  EXPECT_EQ(log.count_containing(tprint("task.create root id=% type=BuildTask owner=4 location=",
                                        task_id_of(stored->task))),
            1u);
  EXPECT_EQ(log.count_containing("-3"), 1u);
}

// A child's order index is its place in the parent's children list, which grows in order of
// creation. The answer 0 is shared by the first child, a root, an unlisted child and null, so it
// does not prove by itself that a task comes first.
TEST_F(Task_Repository_Test, ChildrenKeepCreationOrderAndOrderIndex) {
  Task_Log log;
  Task* root = &add_root<CraftTask>()->task;
  Task* first = &add_child<CraftHaulTask>(task_id_of(*root))->task;
  Task* second = &add_child<CraftHaulTask>(task_id_of(*root))->task;
  ASSERT_EQ(root->children.count, 2);
  EXPECT_EQ(root->children[0], first->id);
  EXPECT_EQ(root->children[1], second->id);
  EXPECT_EQ(task_order_index(root), 0u);
  EXPECT_EQ(task_order_index(first), 0u);
  EXPECT_EQ(task_order_index(second), 1u);
  EXPECT_TRUE(task_child_list_contains(root, task_id_of(*second)));
  EXPECT_FALSE(task_child_list_contains(root, task_id_of(*root)));
  EXPECT_EQ(first->state, TASK_STATE::QUEUED);
  EXPECT_EQ(log.count_containing(tprint("task.create child id=% type=CraftHaulTask parent=% owner=1 location=",
                                        task_id_of(*second), task_id_of(*root))),
            1u);

  // A child the parent does not list answers 0, like the first child.
  root->children.count = 1;
  EXPECT_EQ(task_order_index(second), 0u);
  EXPECT_EQ(task_order_index(nullptr), 0u);
}

// A missing parent does not refuse the add. The child can be found by id and keeps the parent id
// it was given, but no list names it, so its order index is 0.
TEST_F(Task_Repository_Test, ChildOfAMissingParentIsStoredUnlinkedWithoutALogLine) {
  Task_Log log;
  Task* other = &add_root<TradeRunTask>()->task;
  CartLoadTask* child = add_child<CartLoadTask>(987654);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(static_cast<u64>(child->task.parent_id), 987654u);
  EXPECT_EQ(get_task(task_id_of(child->task)), &child->task);
  EXPECT_EQ(other->children.count, 0);
  EXPECT_EQ(task_order_index(&child->task), 0u);
  EXPECT_EQ(log.count_containing("task.create child"), 0u);
}

// The haul goes straight into storage, and no creation line is written on that path. Storage takes
// an id once: adding the same record again returns null, so a caller has to check the result.
TEST_F(Task_Repository_Test, StockpileHaulEntersWithoutALogAndADuplicateIdIsNotStored) {
  Task_Log log;
  StockpileHaulTask haul{};
  init_task(&haul.task, &task_manager, 2, 0);
  ASSERT_NE(task_add_to_storage(&task_manager, haul), nullptr);
  EXPECT_EQ(log.count_containing("task.create"), 0u);
  EXPECT_EQ(task_add_to_storage(&task_manager, haul), nullptr);
  Collected_Asserts::take();
}

TEST_F(Task_Repository_Test, ActiveHuntAndGatherFindersSkipFinishedTasksAndTakeTheFirstInStorage) {
  EXPECT_EQ(find_active_hunt_task_for_target(0), nullptr);
  HuntTask* done = add_root<HuntTask>();
  done->target = entity_id{50};
  done->task.state = TASK_STATE::COMPLETED;
  HuntTask* cancelled = add_root<HuntTask>();
  cancelled->target = entity_id{50};
  cancelled->task.state = TASK_STATE::CANCELLED;
  EXPECT_EQ(find_active_hunt_task_for_target(50), nullptr);
  // All four hunts aim at entity 50, so state and order alone decide. The two finished ones are
  // passed over, and of the two active ones the RUNNING one wins because it was stored first.
  HuntTask* first = add_root<HuntTask>();
  first->target = entity_id{50};
  first->task.state = TASK_STATE::RUNNING;
  HuntTask* second = add_root<HuntTask>();
  second->target = entity_id{50};
  EXPECT_EQ(find_active_hunt_task_for_target(50), first);
  EXPECT_EQ(find_active_hunt_task_for_target(51), nullptr);

  GatherTask* gather = add_root<GatherTask>();
  gather->bushid = block_id{8};
  EXPECT_EQ(find_active_gather_task_for_bush(8), gather);
  gather->task.state = TASK_STATE::CANCELLED;
  EXPECT_EQ(find_active_gather_task_for_bush(8), nullptr);
}

TEST_F(Task_Repository_Test, EveryKindStartsWithATaskHeaderAndOnlyWoodcutAndMineWantATool) {
// Expanded for the kinds in the list macro, so a new kind is covered once it joins that list. The
// records are only default-constructed, so the header values must come from the type itself and
// not from init_task. The expected tool is chosen by the kind's name as text; another kind that
// wants a tool has to be added here.
#define QUORLS_CHECK_KIND(Kind, name)                                              \
  {                                                                                \
    Kind record{};                                                                 \
    EXPECT_EQ(record.task.object.object_type, &type_info_Task) << #Kind;           \
    EXPECT_EQ(record.task.task_type, &type_info_##Kind) << #Kind;                  \
    bool woodcut = std::string_view(#Kind) == "WoodCutTask";                       \
    bool mine = std::string_view(#Kind) == "MineOreTask";                          \
    TOOL_ACTION action = woodcut ? TOOL_ACTION::WOODCUTTING                        \
                         : mine  ? TOOL_ACTION::MINING                             \
                                 : TOOL_ACTION::NONE;                              \
    EXPECT_EQ(record.task.tool.action, action) << #Kind;                           \
    EXPECT_EQ(record.task.tool.requirement, (woodcut || mine)                      \
                                                ? TASK_TOOL_REQUIREMENT::OPTIONAL  \
                                                : TASK_TOOL_REQUIREMENT::NONE)     \
        << #Kind;                                                                  \
    EXPECT_EQ(record.task.tool.minimum_power, 0) << #Kind;                         \
  }
  QUORLS_KINDS_TASK(QUORLS_CHECK_KIND)
#undef QUORLS_CHECK_KIND
}

// The makers: one row per helper with a valid target and with its guard failing.
TEST_F(Task_Repository_Test, MakersStoreQueuedRootsAndAFailedGuardTakesNoId) {
  // The targets are local objects with little more than an id and a position, and are not placed
  // in the world, so the makers must work from the object handed in.
  Player player{};
  player.id = player_id{3};
  Wheat wheat{};
  wheat.block.id = 11;
  wheat.block.pos = {4, 5};
  Bush bush{};
  bush.block.id = 12;
  bush.block.pos = {6, 7};
  Tree tree{};
  tree.block.id = 13;
  tree.block.pos = {8, 9};
  IronOre ore{};
  ore.block.id = 14;
  ore.block.pos = {10, 11};
  Bed bed{};
  bed.block.id = 15;
  bed.block.pos = {12, 13};
  Quorl quorl{};
  quorl.entity.id = entity_id{900};
  Entity cow{};
  cow.id = entity_id{901};
  // Divided by the tile width of 32 this is tile (1, 2), the location the hunt row expects.
  cow.p = world_pos{{40, 70}};

  struct Row {
    const char* name;
    // A plain function pointer lets one table hold makers with different signatures. A lambda
    // turned into such a pointer cannot capture, so the sleep row reaches its quorl through the
    // static q.
    Task* (*make)(const Player*, const void* target);
    const void* target;
    vec2l location;
  };
  static Quorl* q = &quorl;
  // The sow maker takes a tile and an id instead of a target object, so the wheat in its row is
  // filler. That is why the check without a target is skipped for it below.
  Row rows[] = {
      {"sow", [](const Player* p, const void*) -> Task* {
         auto* r = create_authoritative_sow_task(p, {1, 2}, 10);
         return r ? &r->task : nullptr;
       }, &wheat, {1, 2}},
      {"reap", [](const Player* p, const void* t) -> Task* {
         auto* r = create_authoritative_reap_task(p, static_cast<const Wheat*>(t));
         return r ? &r->task : nullptr;
       }, &wheat, {4, 5}},
      {"gather", [](const Player* p, const void* t) -> Task* {
         auto* r = create_authoritative_gather_task(p, static_cast<const Bush*>(t));
         return r ? &r->task : nullptr;
       }, &bush, {6, 7}},
      {"woodcut", [](const Player* p, const void* t) -> Task* {
         auto* r = create_authoritative_woodcut_task(p, static_cast<const Tree*>(t));
         return r ? &r->task : nullptr;
       }, &tree, {8, 9}},
      {"mine", [](const Player* p, const void* t) -> Task* {
         auto* r = create_authoritative_mine_ore_task(p, static_cast<const IronOre*>(t));
         return r ? &r->task : nullptr;
       }, &ore, {10, 11}},
      {"hunt", [](const Player* p, const void* t) -> Task* {
         auto* r = create_authoritative_hunt_task(p, static_cast<const Entity*>(t));
         return r ? &r->task : nullptr;
       }, &cow, {1, 2}},
      {"eat", [](const Player* p, const void* t) -> Task* {
         auto* r = create_authoritative_eat_task(p, static_cast<const Quorl*>(t), 44, {3, 3});
         return r ? &r->task : nullptr;
       }, &quorl, {3, 3}},
      {"sleep", [](const Player* p, const void* t) -> Task* {
         auto* r = create_authoritative_sleep_task(p, q, static_cast<const Bed*>(t));
         return r ? &r->task : nullptr;
       }, &bed, {12, 13}},
  };
  for (const Row& row : rows) {
    // Read before the refused calls to prove that the guards run ahead of id allocation; a maker
    // that took the id first would raise the counter even though it returned null.
    s64 before = next_id_counter();
    EXPECT_EQ(row.make(nullptr, row.target), nullptr) << row.name << " without a player";
    if (std::string_view(row.name) != "sow") {
      EXPECT_EQ(row.make(&player, nullptr), nullptr) << row.name << " without a target";
    }
    EXPECT_EQ(next_id_counter(), before) << row.name << ": a refused make took an id";

    // Two makes with the same target give two tasks with different ids: the makers do not hand
    // back an existing task for that target.
    Task* a = row.make(&player, row.target);
    Task* b = row.make(&player, row.target);
    ASSERT_TRUE(a && b) << row.name;
    EXPECT_NE(task_id_of(*a), task_id_of(*b)) << row.name;
    EXPECT_EQ(get_task(task_id_of(*a)), a) << row.name;
    EXPECT_EQ(static_cast<u64>(a->owner_id), 3u) << row.name;
    EXPECT_EQ(static_cast<u64>(a->parent_id), 0u) << row.name;
    EXPECT_EQ(static_cast<u64>(a->assigned_quorl_id), 0u) << row.name;
    EXPECT_EQ(a->state, TASK_STATE::QUEUED) << row.name;
    EXPECT_EQ(a->revision, 1u) << row.name;
    EXPECT_EQ(a->location.x, row.location.x) << row.name;
    EXPECT_EQ(a->location.y, row.location.y) << row.name;
  }
  // An item id of 0 counts as no item, and a bed alone is not enough without the quorl that is to
  // sleep in it.
  EXPECT_EQ(create_authoritative_eat_task(&player, &quorl, 0, {0, 0}), nullptr);
  EXPECT_EQ(create_authoritative_sleep_task(&player, nullptr, &bed), nullptr);

  EatTask* eat = create_authoritative_eat_task(&player, &quorl, 44, {3, 3});
  EXPECT_EQ(static_cast<u64>(eat->itemid), 44u);
  EXPECT_EQ(static_cast<u64>(eat->target_quorl_id), 900u);
  SleepTask* sleep = create_authoritative_sleep_task(&player, &quorl, &bed);
  EXPECT_EQ(static_cast<u64>(sleep->bedid), 15u);
  EXPECT_EQ(static_cast<u64>(sleep->target_quorl_id), 900u);
  WoodCutTask* cut = create_authoritative_woodcut_task(&player, &tree);
  EXPECT_EQ(cut->task.tool.action, TOOL_ACTION::WOODCUTTING);
  EXPECT_EQ(cut->task.tool.requirement, TASK_TOOL_REQUIREMENT::OPTIONAL);
  EXPECT_EQ(static_cast<u64>(cut->treeid), 13u);
  MineOreTask* mine = create_authoritative_mine_ore_task(&player, &ore);
  EXPECT_EQ(mine->task.tool.action, TOOL_ACTION::MINING);
  EXPECT_EQ(static_cast<u64>(mine->oreid), 14u);
  EXPECT_EQ(create_authoritative_reap_task(&player, &wheat)->task.tool.action, TOOL_ACTION::NONE);
  EXPECT_EQ(static_cast<u64>(create_authoritative_sow_task(&player, {0, 0}, 10)->wheatid), 10u);
}

TEST_F(Task_Repository_Test, HuntLocationIsTheTileUnderTheTarget) {
  Player player{};
  player.id = player_id{1};
  // The tile is the position divided by 32 and rounded down, not toward zero. -0.5 / 32 is about
  // -0.016 and gives -1 where truncation would give 0; -32 lies exactly on the lower edge of tile
  // -1, and -32.5 is already in tile -2. On the positive side 31.99 is still tile 0 and 32 is tile
  // 1.
  struct Row {
    f32 x;
    s64 tile;
  } rows[] = {{-0.5f, -1}, {31.99f, 0}, {32.0f, 1}, {-32.0f, -1}, {-32.5f, -2}, {0.0f, 0}};
  for (const Row& row : rows) {
    Entity target{};
    target.id = entity_id{5};
    target.p = world_pos{{row.x, -row.x}};
    HuntTask* hunt = create_authoritative_hunt_task(&player, &target);
    ASSERT_NE(hunt, nullptr);
    EXPECT_EQ(hunt->task.location.x, row.tile) << row.x;
    EXPECT_EQ(static_cast<u64>(hunt->target), 5u);
  }
}

TEST_F(Task_Repository_Test, RememberedTaskIdIsNeverHandedOutAgain) {
  u64 next = allocate_persistent_id(game_simulation.runtime.persistent_id_allocator);
  // Remembering an id moves the allocator past it. If the first id was 1, remembering 101 means
  // the next task must get an id above 101, although 2 to 100 were not handed out here.
  remember_task_id(next + 100);
  Task* task = &add_root<EatTask>()->task;
  EXPECT_GT(task_id_of(*task), next + 100);
}

}  // namespace
