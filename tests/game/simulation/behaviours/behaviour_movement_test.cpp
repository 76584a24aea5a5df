// The walk leaf: target choice per task kind, planning and its failure, steering along a
// corridor, waypoints, settling, arrival and the hand-off tile of a border leg.
#include <cmath>
#include <functional>
#include <vector>

#include "engine/metrics.h"
#include "game/model/behaviour_nodes.h"
#include "game/world/coordinates.h"
#include "game/navigation/navigation_cache.h"
#include "game/navigation/navigation_ports.h"
#include "game/simulation/behaviours/behaviour_movement.h"
#include "game/simulation/behaviours/behaviour_runtime.h"
#include "game/simulation/world/simulation_units.h"
#include "game/simulation/task_fixture.h"

namespace {

constexpr f32 TICK = 1.0f / 240.0f;
using Ret = BehaviourReturnType;

void paint(world_tile tile, TILE_TYPE type) {
  Chunk* chunk = get_chunk(world_tile_chunk(tile));
  ASSERT_NE(chunk, nullptr);
  chunk->tiles[local_tile_index(world_tile_to_chunk_tile(tile, 0))] = type;
  chunk->navigation_dirty = true;
}

void all_grass(SimulationUnit* unit) {
  for_each_unit_chunk(unit, [](Chunk* chunk) {
    for (TILE_TYPE& t : chunk->tiles) t = TILE_TYPE::GRASS;
    chunk->navigation_dirty = true;
  });
}

vec2 centre(s64 x, s64 y) { return v2(static_cast<f32>(x * 32 + 16), static_cast<f32>(y * 32 + 16)); }

// The fixture's 2x2-chunk unit (tiles 0..63) all grass, quorl 900 standing at the centre of
// tile (1, 1), and a fresh walk node per test.
class Walk_Test : public Task_World_Test {
 protected:
  void SetUp() override {
    Task_World_Test::SetUp();
    set_behaviour_tree_release(nullptr);
    install_simulation_unit_navigation_ports();
    reset_chunk_navigation_summaries();
    all_grass(unit);
  }
  void TearDown() override {
    array_free(quorl->path);
    reset_chunk_navigation_summaries();
    navigation_ports() = {};
    Task_World_Test::TearDown();
  }

  // A running task of the kind held by the quorl (any kind, the walk's own included).
  template <typename Kind>
  Kind* task_at(vec2l location) {
    Kind record{};
    init_task(&record.task, &task_manager, 1, 0);
    record.task.location = world_tile{location};
    record.task.assigned_quorl_id = entity_id{QUORL};
    record.task.state = TASK_STATE::RUNNING;
    EXPECT_TRUE(task_storage_add(*task_manager.tasks, record));
    quorl->taskid = record.task.id;
    quorl->assigned = true;
    return reinterpret_cast<Kind*>(find_task_in_storage(*task_manager.tasks, task_id_of(record.task)));
  }

  Ret tick(Task* task) { return update_behaviour_movement_node(quorl, &walk.base, task, TICK); }

  WalkNode walk{};
};

TEST_F(Walk_Test, NoPathLogsTheFailureMarksTheTaskAndKeepsTheTarget) {
  for (s64 y = 0; y < 64; y++) paint(make_world_tile(10, y), TILE_TYPE::WATER);
  WalkTask* task = task_at<WalkTask>({20, 1});
  Task_Log log;
  EXPECT_EQ(tick(&task->task), Ret::FAILURE);
  std::string line = tprint("walk path failed: quorl=900 task=% type=WalkTask start=(1, 1) logical_target=(20, 1)",
                            task_id_of(task->task));
  EXPECT_EQ(log.count_containing(line), 1u);
  EXPECT_TRUE(task->task.walk_failed);
  EXPECT_TRUE(walk.hastargetpos);
  EXPECT_EQ(walk.target_tile, (vec2l{20, 1}));
  EXPECT_FALSE(walk.hascalculatedpath);
  EXPECT_FALSE(walk.path_continues);
  EXPECT_EQ(quorl->path.count, 0);

  // Each attempt logs once and plans to the kept target, not to the task's current location.
  EXPECT_EQ(tick(&task->task), Ret::FAILURE);
  EXPECT_EQ(log.count_containing(line), 2u);
  task->task.location = make_world_tile(30, 30);
  for (s64 y = 0; y < 64; y++) paint(make_world_tile(10, y), TILE_TYPE::GRASS);
  EXPECT_EQ(tick(&task->task), Ret::RUNNING);
  ASSERT_GT(quorl->path.count, 0);
  EXPECT_EQ(quorl->path[0], (vec2l{20, 1})) << "the path ends on the kept target";
}

// A straight corridor from tile (1, 1) to (4, 1): the path, then the quorl's x position at
// chosen ticks and its arrival. The figures were worked out apart from this code, stepping the
// law a = dir * 1000 - v * 15, v += a dt, p += v dt (a waypoint within 0.2 px popped without a
// move, then a glide of v *= 100 dt until within 0.1 px) with every operation rounded to single
// precision.
TEST_F(Walk_Test, GoldenPositionsOnAStraightCorridor) {
  for (s64 x = 0; x < 64; x++) {
    paint(make_world_tile(x, 0), TILE_TYPE::WATER);
    paint(make_world_tile(x, 2), TILE_TYPE::WATER);
  }
  WalkTask* task = task_at<WalkTask>({4, 1});
  ASSERT_EQ(tick(&task->task), Ret::RUNNING);
  ASSERT_EQ(quorl->path.count, 3);
  EXPECT_EQ(quorl->path[0], (vec2l{4, 1}));
  EXPECT_EQ(quorl->path[1], (vec2l{3, 1}));
  EXPECT_EQ(quorl->path[2], (vec2l{2, 1})) << "the start tile is dropped";
  EXPECT_TRUE(walk.hascalculatedpath);
  EXPECT_EQ(quorl->state, QUORL_STATE::WALKING);

  struct Golden {
    int tick;
    f32 x;
  };
  const Golden golden[] = {
      {1, 48.01736f}, {2, 48.05100f}, {10, 48.79636f}, {60, 60.58670f}, {120, 77.16847f}, {200, 99.11116f},
  };
  std::vector<f32> xs{quorl->entity.p.x};
  int arrived_at = 0;
  for (int t = 2; t <= 1000 && arrived_at == 0; t++) {
    Ret r = tick(&task->task);
    xs.push_back(quorl->entity.p.x);
    EXPECT_EQ(quorl->entity.p.y, 48.0f) << "tick " << t;
    if (r == Ret::SUCCESS) {
      arrived_at = t;
    } else {
      ASSERT_EQ(r, Ret::RUNNING) << "tick " << t;
    }
  }
  for (const Golden& g : golden) EXPECT_NEAR(xs[g.tick - 1], g.x, 1e-3f) << "tick " << g.tick;
  EXPECT_EQ(arrived_at, 365);
  EXPECT_NEAR(quorl->entity.p.x, 143.94882f, 1e-3f);
  EXPECT_LT(std::fabs(quorl->entity.p.x - 144.0f), 0.1f) << "stops within 0.1 px of the centre of (4, 1)";
  EXPECT_EQ(quorl->entity.v, v2(0));
  EXPECT_EQ(quorl->entity.a, v2(0));
  EXPECT_FALSE(walk.hastargetpos || walk.hascalculatedpath || walk.path_continues) << "arrival clears the walk";
}

TEST_F(Walk_Test, AWaypointWithinReachIsPoppedWithoutMoving) {
  WalkTask* task = task_at<WalkTask>({3, 1});
  walk.hastargetpos = true;
  walk.target_tile = {3, 1};
  walk.hascalculatedpath = true;
  {
    Push_Allocator heap(heap_allocator());
    array_add(quorl->path, make_world_tile(3, 1));
    array_add(quorl->path, make_world_tile(2, 1));
  }
  quorl->entity.p = world_pos{centre(2, 1) + v2(-0.15f, 0.0f)};
  quorl->entity.v = v2(60.0f, 0.0f);
  quorl->entity.a = v2(80.0f, -40.0f);
  EXPECT_EQ(tick(&task->task), Ret::RUNNING);
  EXPECT_EQ(quorl->path.count, 1);
  EXPECT_EQ(quorl->entity.p.x, 80.0f - 0.15f);
  EXPECT_EQ(quorl->entity.a, v2(2.0f, -1.0f));
  EXPECT_EQ(quorl->entity.v, v2(60.0f, 0.0f));
}

TEST_F(Walk_Test, ABlockedNextWaypointDropsTheKeptPathAndPlansAgain) {
  WalkTask* task = task_at<WalkTask>({6, 1});
  ASSERT_EQ(tick(&task->task), Ret::RUNNING);
  ASSERT_GT(quorl->path.count, 0);
  world_tile next = quorl->path[quorl->path.count - 1];
  paint(next, TILE_TYPE::WATER);
  EXPECT_EQ(tick(&task->task), Ret::RUNNING);
  EXPECT_TRUE(walk.hascalculatedpath);
  ASSERT_GT(quorl->path.count, 0);
  EXPECT_EQ(quorl->path[0], (vec2l{6, 1}));
  for (world_tile tile : quorl->path) EXPECT_FALSE(world_tile_equal(tile, next)) << "the new path avoids the water";
}

// The end of a path: the quorl stands on its last point, the node in the state of each row.
TEST_F(Walk_Test, TheEndOfALegByItsKind) {
  SimulationUnit* east = make_unit_with_chunks({2, 0}, 2);
  ASSERT_NE(east, nullptr);
  all_grass(east);
  struct Row {
    const char* name;
    bool walk_task;
    bool continues;
    bool handoff;
    vec2l target;
    Ret result;
    bool marks_entity;
    bool keeps_path;
  };
  const Row rows[] = {
      {"border leg with a hand-off tile marks the entity", false, true, true, {70, 1}, Ret::RUNNING, true, true},
      {"border leg without one plans the next leg", false, true, false, {70, 1}, Ret::RUNNING, false, false},
      {"a local target arrives", false, false, false, {2, 1}, Ret::SUCCESS, false, false},
      {"a target in another unit waits", false, false, false, {64, 1}, Ret::RUNNING, false, true},
      {"a walk task arrives anywhere", true, false, false, {64, 1}, Ret::SUCCESS, false, false},
  };
  for (const Row& row : rows) {
    Task* task = row.walk_task ? &task_at<WalkTask>(row.target)->task : &task_at<BuildTask>(row.target)->task;
    walk = WalkNode{};
    walk.hastargetpos = true;
    walk.target_tile = row.target;
    walk.hascalculatedpath = true;
    walk.path_continues = row.continues;
    walk.handoff_pending = row.handoff;
    walk.handoff_tile = row.handoff ? vec2l{64, 1} : vec2l{0, 0};
    quorl->entity.p = world_pos{centre(1, 1) + v2(0.05f, 0.0f)};
    quorl->target_p = centre(1, 1);
    quorl->entity.v = v2(3.0f, 0.0f);
    quorl->entity.a = v2(1.0f, 1.0f);
    quorl->entity.handoff_pending = false;
    quorl->entity.handoff_tile = {};

    EXPECT_EQ(tick(task), row.result) << row.name;
    EXPECT_EQ(quorl->entity.v, v2(0)) << row.name;
    EXPECT_EQ(quorl->entity.a, v2(0)) << row.name;
    EXPECT_EQ(quorl->entity.handoff_pending, row.marks_entity) << row.name;
    if (row.marks_entity) {
      EXPECT_EQ(quorl->entity.handoff_tile, (vec2l{64, 1})) << row.name;
    }
    EXPECT_EQ(walk.hascalculatedpath, row.keeps_path) << row.name;
    EXPECT_EQ(walk.path_continues, row.keeps_path && row.continues) << row.name;
    EXPECT_EQ(walk.hastargetpos, row.result != Ret::SUCCESS) << row.name;
    EXPECT_FALSE(task->walk_failed) << row.name;
  }
}

// Searches of the interaction path finder since the registry was last cleared.
s64 walk_interaction_searches() {
  s64 count = 0;
  for (const Metric_Sample& row : metric_registry_rows()) {
    if (row.label.find("find_interaction_path_total") != std::string_view::npos) count += row.count;
  }
  return count;
}

// A quorl that already stands on the border tile, its route going on into another node's unit:
// the first tick marks the hand-off and later ticks keep the leg instead of searching again.
TEST_F(Walk_Test, AQuorlOnTheBorderTileIsMarkedAtOnceAndPlansOneLeg) {
  // The chunks east of the unit belong to a live peer that announced them all walkable.
  ChunkNavigationSummary open{};
  open.revision = 1;
  for (u8& b : open.walkability_mask) b = 0xFF;
  for (s64 y = 0; y < 2; y++) {
    for (s64 x = 2; x < 4; x++) {
      ASSERT_TRUE(apply_chunk_navigation_summary(make_chunk_key(x, y), 9, 1, open, "node-b", true));
    }
  }
  navigation_ports().peer_node_is_live = [](std::string_view id) { return id == "node-b"; };
  Task* task = &task_at<BuildTask>({70, 0})->task;
  quorl->entity.p = world_pos{centre(63, 0)};
  quorl->entity.v = v2(2.0f, 0.0f);
  metric_registry_clear_for_testing();
  for (int t = 0; t < 6; t++) {
    EXPECT_EQ(tick(task), Ret::RUNNING) << "tick " << t;
    EXPECT_TRUE(quorl->entity.handoff_pending) << "tick " << t;
    EXPECT_EQ(quorl->entity.handoff_tile, (vec2l{64, 0})) << "tick " << t;
  }
  EXPECT_EQ(walk_interaction_searches(), 1);
  EXPECT_EQ(quorl->entity.v, v2(0));
  EXPECT_EQ(world_to_tile(quorl->entity.p, 0), make_world_tile(63, 0));
  EXPECT_TRUE(walk.hascalculatedpath && walk.path_continues && walk.handoff_pending);
  metric_registry_clear_for_testing();
}

// An exchange in the chunks east of the unit, which another node owns, right at the border. A
// quorl cannot act on it from this node's tiles, however close they are, so its walk leads over
// the border to a tile next to the exchange (marking the hand-off) or, with none on the far side,
// fails as an unreachable target does; it never stands still searching or waiting for ever.
TEST_F(Walk_Test, AnExchangeOfAnotherNodeAtTheBorderIsReachedFromItsOwnSide) {
  navigation_ports().peer_node_is_live = [](std::string_view id) { return id == "node-b"; };
  struct Row {
    const char* name;
    vec2l start;
    vec2l exchange;
    std::vector<vec2l> near_walls;     // this unit's tiles
    std::vector<vec2l> far_blocked;    // the peer's tiles besides the exchange
    Ret result;
    vec2l handoff;  // the far tile the quorl is handed onto, when it crosses
    vec2l stand;    // where it stands when it is marked
  };
  const Row rows[] = {
      {"diagonal to the quorl's tile, the near side walled", {63, 0}, {64, 1}, {{63, 1}, {63, 2}}, {},
       Ret::RUNNING, {64, 0}, {63, 0}},
      {"straight beside the quorl's tile: one step along the border first", {63, 0}, {64, 0}, {}, {},
       Ret::RUNNING, {64, 1}, {63, 1}},
      {"from inside the unit: no stop on this side next to it", {60, 1}, {64, 1}, {}, {}, Ret::RUNNING, {64, 0},
       {63, 0}},
      {"every far neighbour blocked: the walk fails", {63, 0}, {64, 1}, {},
       {{64, 0}, {65, 0}, {65, 1}, {65, 2}, {64, 2}}, Ret::FAILURE, {0, 0}, {63, 0}},
  };
  for (const Row& row : rows) {
    all_grass(unit);
    for (vec2l wall : row.near_walls) paint(world_tile{wall}, TILE_TYPE::WATER);
    reset_chunk_navigation_summaries();
    for (s64 y = 0; y < 2; y++) {
      for (s64 x = 2; x < 4; x++) {
        ChunkNavigationSummary far{};
        far.revision = 1;
        for (u8& b : far.walkability_mask) b = 0xFF;
        std::vector<vec2l> blocked = row.far_blocked;
        blocked.push_back(row.exchange);
        for (vec2l tile : blocked) {
          if (!chunk_key_equal(world_tile_chunk(world_tile{tile}), make_chunk_key(x, y))) continue;
          s64 index = local_tile_index(world_tile_to_chunk_tile(world_tile{tile}, 0));
          far.walkability_mask[index >> 3] &= u8(~(1u << (index & 7)));
        }
        ASSERT_TRUE(apply_chunk_navigation_summary(make_chunk_key(x, y), 9, 1, far, "node-b", true)) << row.name;
      }
    }
    walk = WalkNode{};
    array_free(quorl->path);
    quorl->entity.p = world_pos{centre(row.start.x, row.start.y)};
    quorl->entity.v = v2(0);
    quorl->entity.a = v2(0);
    quorl->entity.handoff_pending = false;
    quorl->entity.handoff_tile = {};
    TradeRunTask* run = task_at<TradeRunTask>(row.start);
    run->trade_state = TRADE_RUN_STATE::OUTBOUND;
    run->exchange_pos = world_tile{row.exchange};
    Task_Log log;
    metric_registry_clear_for_testing();

    Ret result = Ret::RUNNING;
    int ticks = 0;
    for (; ticks < 2000 && result == Ret::RUNNING && !quorl->entity.handoff_pending; ticks++) {
      result = tick(&run->task);
    }
    // Five more ticks: a marked quorl waits for the hand-off on the leg it has.
    for (int t = 0; t < 5 && result == Ret::RUNNING; t++) result = tick(&run->task);
    EXPECT_EQ(result, row.result) << row.name;
    EXPECT_LT(ticks, 2000) << row.name << ": still walking after 2000 ticks";
    EXPECT_EQ(walk_interaction_searches(), 1) << row.name << ": one leg, planned once";
    EXPECT_EQ(world_to_tile(quorl->entity.p, 0), world_tile{row.stand}) << row.name;
    EXPECT_EQ(run->task.walk_failed, row.result == Ret::FAILURE) << row.name;
    EXPECT_EQ(log.count_containing("walk path failed"), row.result == Ret::FAILURE ? 1u : 0u) << row.name;
    EXPECT_EQ(quorl->entity.handoff_pending, row.result == Ret::RUNNING) << row.name;
    if (row.result != Ret::RUNNING) continue;
    EXPECT_EQ(quorl->entity.handoff_tile, world_tile{row.handoff}) << row.name;
    EXPECT_EQ(quorl->entity.v, v2(0)) << row.name;
    EXPECT_TRUE(walk.hascalculatedpath && walk.path_continues && walk.handoff_pending) << row.name;
  }
  metric_registry_clear_for_testing();
}

// A target in the chunks east of the unit, which another node owns: while their walkability is
// not readable here (not read yet after a move of that unit, or its owner not alive) the walk
// waits where it stands and plans again; it does not fail its task, which for a trade run whose
// exchange lies over there would never be offered again. A target whose walkability is known
// and unreachable still fails at once.
TEST_F(Walk_Test, AWalkIntoChunksOfUnknownWalkabilityWaitsAndGoesOnOnceTheyAreKnown) {
  ChunkNavigationSummary open{};
  open.revision = 1;
  for (u8& b : open.walkability_mask) b = 0xFF;
  ChunkNavigationSummary water = open;  // nothing walkable
  for (u8& b : water.walkability_mask) b = 0;
  enum class Far : u8 { NOT_READ, OWNER_NOT_ALIVE, READ_UNREACHABLE };
  struct Row {
    const char* name;
    Far far;
    Ret result;
  };
  const Row rows[] = {
      {"not read yet: waits", Far::NOT_READ, Ret::RUNNING},
      {"owner not alive: waits", Far::OWNER_NOT_ALIVE, Ret::RUNNING},
      {"known and all water: fails", Far::READ_UNREACHABLE, Ret::FAILURE},
  };
  for (const Row& row : rows) {
    reset_chunk_navigation_summaries();
    walk = WalkNode{};
    quorl->entity.p = world_pos{centre(60, 1)};
    quorl->entity.v = v2(3.0f, 0.0f);
    array_free(quorl->path);
    navigation_ports().peer_node_is_live = [](std::string_view id) { return id == "node-b"; };
    if (row.far != Far::NOT_READ) {
      const bool unreachable = row.far == Far::READ_UNREACHABLE;
      const char* owner = row.far == Far::OWNER_NOT_ALIVE ? "node-gone" : "node-b";
      for (s64 y = 0; y < 2; y++)
        for (s64 x = 2; x < 4; x++)
          ASSERT_TRUE(apply_chunk_navigation_summary(make_chunk_key(x, y), 9, 1, unreachable ? water : open, owner,
                                                     true));
    }
    TradeRunTask* run = task_at<TradeRunTask>({60, 1});
    run->trade_state = TRADE_RUN_STATE::OUTBOUND;
    run->exchange_pos = make_world_tile(80, 1);
    Task_Log log;
    for (int t = 0; t < 3; t++) EXPECT_EQ(tick(&run->task), row.result) << row.name << " tick " << t;
    EXPECT_EQ(run->task.walk_failed, row.result == Ret::FAILURE) << row.name;
    EXPECT_EQ(log.count_containing("walk path failed"), row.result == Ret::FAILURE ? 3u : 0u) << row.name;
    EXPECT_TRUE(walk.hastargetpos) << row.name;
    EXPECT_EQ(walk.target_tile, (vec2l{80, 1})) << row.name;
    EXPECT_FALSE(walk.hascalculatedpath || walk.path_continues || walk.handoff_pending) << row.name;
    if (row.result != Ret::RUNNING) continue;
    EXPECT_EQ(quorl->entity.v, v2(0)) << row.name << ": it stands while it waits";
    EXPECT_EQ(quorl->path.count, 0) << row.name;
    EXPECT_FALSE(quorl->entity.handoff_pending) << row.name;

    // The owner's summaries arrive (or a new owner's): the next tick plans the leg to the border.
    reset_chunk_navigation_summaries();
    for (s64 y = 0; y < 2; y++)
      for (s64 x = 2; x < 4; x++)
        ASSERT_TRUE(apply_chunk_navigation_summary(make_chunk_key(x, y), 9, 2, open, "node-b", true));
    EXPECT_EQ(tick(&run->task), Ret::RUNNING) << row.name;
    EXPECT_TRUE(walk.hascalculatedpath && walk.path_continues && walk.handoff_pending) << row.name;
    EXPECT_EQ(walk.handoff_tile, (vec2l{64, 0})) << row.name;
    ASSERT_GT(quorl->path.count, 0) << row.name;
    EXPECT_EQ(quorl->path[0], (vec2l{63, 0})) << row.name << ": the leg ends on the border's first crossing";
    EXPECT_FALSE(run->task.walk_failed) << row.name;
  }
}

// A border leg whose hand-off tile the far node walls after the leg was planned (its new
// summary arrives): the quorl is never handed onto the wall; it crosses one tile further on. A
// far node that is not live tells nothing new, so the hand-off waits for it as before.
TEST_F(Walk_Test, AHandOffTileWalledOnTheFarSideSendsTheQuorlToAnotherCrossing) {
  struct Row {
    const char* name;
    vec2l start;
    bool marked_before_the_wall;  // the quorl already waits on the border, its hand-off requested
    bool peer_live;
    vec2l handoff_after;  // where the quorl is handed off in the end
  };
  const Row rows[] = {
      {"walled while the quorl waits on the border", {63, 0}, true, true, {64, 1}},
      {"walled while the quorl walks its leg", {58, 0}, false, true, {64, 1}},
      {"a far node that is not live: the request stays", {63, 0}, true, false, {64, 0}},
  };
  static bool peer_live = true;
  navigation_ports().peer_node_is_live = [](std::string_view id) { return peer_live && id == "node-b"; };
  for (const Row& row : rows) {
    // The chunks east of the unit belong to a peer that announced them all walkable.
    reset_chunk_navigation_summaries();
    ChunkNavigationSummary open{};
    open.revision = 1;
    for (u8& b : open.walkability_mask) b = 0xFF;
    for (s64 y = 0; y < 2; y++) {
      for (s64 x = 2; x < 4; x++) {
        ASSERT_TRUE(apply_chunk_navigation_summary(make_chunk_key(x, y), 9, 1, open, "node-b", true)) << row.name;
      }
    }
    peer_live = true;
    walk = WalkNode{};
    Task* task = &task_at<BuildTask>({70, 0})->task;
    quorl->entity.p = world_pos{centre(row.start.x, row.start.y)};
    quorl->entity.v = v2(0);
    quorl->entity.a = v2(0);
    quorl->entity.handoff_pending = false;
    quorl->entity.handoff_tile = {};
    array_free(quorl->path);

    EXPECT_EQ(tick(task), Ret::RUNNING) << row.name;
    ASSERT_TRUE(walk.handoff_pending) << row.name;
    ASSERT_EQ(walk.handoff_tile, (vec2l{64, 0})) << row.name;
    EXPECT_EQ(quorl->entity.handoff_pending, row.marked_before_the_wall) << row.name;

    // The wall on the first crossing's far tile, as the peer's next summary.
    ChunkNavigationSummary walled = open;
    walled.revision = 2;
    walled.walkability_mask[0] &= u8(~1u);  // local tile (0, 0) of chunk (2, 0) is world tile (64, 0)
    ASSERT_TRUE(apply_chunk_navigation_summary(make_chunk_key(2, 0), 9, 1, walled, "node-b", true)) << row.name;
    peer_live = row.peer_live;

    // Until the quorl is marked again (a few ticks of waiting when the peer is not live).
    const int ticks = row.peer_live ? 2000 : 5;
    for (int t = 0; t < ticks; t++) {
      EXPECT_EQ(tick(task), Ret::RUNNING) << row.name << " tick " << t;
      if (row.peer_live && quorl->entity.handoff_pending) break;
    }
    EXPECT_TRUE(quorl->entity.handoff_pending) << row.name;
    EXPECT_EQ(quorl->entity.handoff_tile, row.handoff_after) << row.name;
    EXPECT_EQ(world_to_tile(quorl->entity.p, 0), make_world_tile(63, row.handoff_after.y)) << row.name;
    EXPECT_FALSE(task->walk_failed) << row.name;
  }
}

TEST_F(Walk_Test, AnEndpointOnTheStartTileSucceedsInTheSameTick) {
  paint(make_world_tile(2, 1), TILE_TYPE::WATER);  // a target nobody stands on
  BuildTask* task = task_at<BuildTask>({2, 1});
  quorl->entity.v = v2(5.0f, 0.0f);
  EXPECT_EQ(tick(&task->task), Ret::SUCCESS) << "the quorl already stands next to the site";
  EXPECT_EQ(quorl->entity.v, v2(0));
  EXPECT_EQ(quorl->target_p, static_cast<vec2>(quorl->entity.p));
  EXPECT_EQ(quorl->state, QUORL_STATE::WALKING);
  EXPECT_FALSE(walk.hastargetpos || walk.hascalculatedpath || walk.path_continues);
}

// A haul taken up again with its goods already in the quorl's hands (after a restart) does not
// send the quorl back to the source: the first walk ends where it stands.
TEST_F(Walk_Test, AHaulWhoseGoodsTheQuorlHoldsEndsItsFirstWalkWhereItStands) {
  ASSERT_NE(put_stack(62, &type_info_Log, make_world_tile(9, 9), QUORL), nullptr);
  StockpileHaulTask* haul = task_at<StockpileHaulTask>({20, 20});
  haul->source_location = make_world_tile(3, 4);
  haul->itemid = item_id{62};
  EXPECT_EQ(tick(&haul->task), Ret::SUCCESS);
  EXPECT_EQ(haul->haul_state, HAUL_STATE::GRABBING) << "the next walk goes to the stockpile";
  EXPECT_EQ(quorl->target_p, static_cast<vec2>(quorl->entity.p));
  EXPECT_EQ(world_to_tile(quorl->entity.p, 0), make_world_tile(1, 1));
}

// The target each kind's walk chooses, the haul state it leaves, the quorl state while walking.
TEST_F(Walk_Test, TargetsByTaskKind) {
  Cart* cart = add_cart(950, centre(9, 9));
  ASSERT_NE(cart, nullptr);
  ASSERT_NE(put_stack(60, &type_info_Log, make_world_tile(7, 7)), nullptr);
  ASSERT_NE(put_stack(61, &type_info_Axe, make_world_tile(5, 6)), nullptr);
  struct Row {
    const char* name;
    std::function<Task*()> make;
    bool found;
    vec2l target;
    HAUL_STATE haul_after;
    bool journalled;  // the haul state moved on, so the task was recorded once
    QUORL_STATE walking_as;
  };
  auto stockpile_haul = [&](HAUL_STATE state) {
    StockpileHaulTask* haul = task_at<StockpileHaulTask>({20, 20});
    haul->source_location = make_world_tile(3, 4);
    haul->haul_state = state;
    return &haul->task;
  };
  auto site_haul = [&](HAUL_STATE state, u64 item) {
    BuildsiteHaulTask* haul = task_at<BuildsiteHaulTask>({12, 12});
    haul->itemid = item_id{item};
    haul->haul_state = state;
    return &haul->task;
  };
  auto cart_load = [&](HAUL_STATE state, u64 cart_id) {
    CartLoadTask* load = task_at<CartLoadTask>({12, 12});
    load->itemid = item_id{60};
    load->cartid = entity_id{cart_id};
    load->haul_state = state;
    return &load->task;
  };
  auto trade_run = [&](TRADE_RUN_STATE state, u64 cart_id) {
    TradeRunTask* run = task_at<TradeRunTask>({12, 12});
    run->cartid = entity_id{cart_id};
    run->trade_state = state;
    run->exchange_pos = make_world_tile(30, 3);
    run->home_pos = make_world_tile(4, 30);
    return &run->task;
  };
  auto with_tool = [&](Task* task, u64 tool) {
    task->claimed_tool_id = item_id{tool};
    return task;
  };
  constexpr auto START = HAUL_STATE::START, GRABBING = HAUL_STATE::GRABBING, HAULING = HAUL_STATE::HAULING;
  constexpr auto WALKING = QUORL_STATE::WALKING, HAUL = QUORL_STATE::HAULING;
  const Row rows[] = {
      {"build goes to its location", [&] { return &task_at<BuildTask>({8, 3})->task; }, true, {8, 3}, START, false,
       WALKING},
      {"a claimed tool comes first, whatever the kind",
       [&] { return with_tool(&task_at<WoodCutTask>({8, 3})->task, 61); }, true, {5, 6}, START, false, WALKING},
      {"a claimed tool leads a haul too", [&] { return with_tool(stockpile_haul(START), 61); }, true, {5, 6}, START,
       false, HAUL},
      {"a claimed tool without a slot fails", [&] { return with_tool(&task_at<BuildTask>({8, 3})->task, 999); },
       false, {0, 0}, START, false, WALKING},
      {"withdrawal walks as a haul to its location", [&] { return &task_at<ExchangeWithdrawTask>({6, 2})->task; },
       true, {6, 2}, START, false, HAUL},
      {"stockpile haul START goes to the source", [&] { return stockpile_haul(START); }, true, {3, 4}, GRABBING, true,
       HAUL},
      {"stockpile haul GRABBING goes to the stockpile", [&] { return stockpile_haul(GRABBING); }, true, {20, 20},
       HAULING, true, HAUL},
      {"stockpile haul HAULING has nowhere to go", [&] { return stockpile_haul(HAULING); }, false, {0, 0}, HAULING,
       false, HAUL},
      {"site haul START goes to the goods", [&] { return site_haul(START, 60); }, true, {7, 7}, GRABBING, true, HAUL},
      {"site haul with missing goods fails", [&] { return site_haul(START, 777); }, false, {0, 0}, START, false,
       HAUL},
      {"site haul GRABBING goes to the site", [&] { return site_haul(GRABBING, 60); }, true, {12, 12}, HAULING, true,
       HAUL},
      {"cart load GRABBING goes to the cart", [&] { return cart_load(GRABBING, 950); }, true, {9, 9}, HAULING, true,
       HAUL},
      {"cart load without its cart fails", [&] { return cart_load(GRABBING, 951); }, false, {0, 0}, GRABBING, false,
       HAUL},
      {"trade run TO_CART goes to the cart", [&] { return trade_run(TRADE_RUN_STATE::TO_CART, 950); }, true, {9, 9},
       START, false, WALKING},
      {"trade run OUTBOUND goes to the exchange", [&] { return trade_run(TRADE_RUN_STATE::OUTBOUND, 950); }, true,
       {30, 3}, START, false, WALKING},
      {"trade run RETURNING goes home", [&] { return trade_run(TRADE_RUN_STATE::RETURNING, 950); }, true, {4, 30},
       START, false, WALKING},
      {"a hunt never walks", [&] { return &task_at<HuntTask>({8, 3})->task; }, false, {0, 0}, START, false, WALKING},
  };
  for (const Row& row : rows) {
    walk = WalkNode{};
    array_free(quorl->path);
    quorl->entity.p = world_pos{centre(1, 1)};
    quorl->state = QUORL_STATE::IDLE;
    free_committed_change_journal(&unit->committed_changes);
    free_committed_change_journal(&game_simulation.authoritative_host.committed_changes);
    Task* task = row.make();
    u64 revision = task->revision;
    TradeRunTask* run = task_as<TradeRunTask>(task);
    TRADE_RUN_STATE trade_before = run ? run->trade_state : TRADE_RUN_STATE::TO_CART;

    EXPECT_EQ(tick(task), row.found ? Ret::RUNNING : Ret::FAILURE) << row.name;
    EXPECT_EQ(walk.hastargetpos, row.found) << row.name;
    if (row.found) {
      EXPECT_EQ(walk.target_tile, row.target) << row.name;
    }
    EXPECT_EQ(quorl->state, row.walking_as) << row.name;
    HAUL_STATE haul = START;
    if (auto* h = task_as<StockpileHaulTask>(task)) haul = h->haul_state;
    if (auto* h = task_as<BuildsiteHaulTask>(task)) haul = h->haul_state;
    if (auto* h = task_as<CartLoadTask>(task)) haul = h->haul_state;
    EXPECT_EQ(haul, row.haul_after) << row.name;
    if (run) {
      EXPECT_EQ(run->trade_state, trade_before) << row.name;
    }
    const CommittedWorldChange* change = change_of(CommittedWorldObjectKind::TASK, task_id_of(*task));
    EXPECT_EQ(change != nullptr, row.journalled) << row.name;
    EXPECT_EQ(task->revision, row.journalled ? revision + 1 : revision) << row.name;
    EXPECT_FALSE(task->walk_failed) << row.name;
  }
}

// A border leg's hand-off tile around a 3x3 ring of one-chunk units; the middle unit holds
// tiles 0..31 on both axes.
class Walk_Handoff_Test : public Simulation_Test {
 protected:
  void SetUp() override {
    Simulation_Test::SetUp();
    install_simulation_unit_navigation_ports();
    reset_chunk_navigation_summaries();
    for (s64 y = -1; y <= 1; y++) {
      for (s64 x = -1; x <= 1; x++) {
        SimulationUnit* u = make_unit_with_chunks({x, y}, 1);
        ASSERT_NE(u, nullptr);
        all_grass(u);
      }
    }
  }
  void TearDown() override {
    reset_chunk_navigation_summaries();
    navigation_ports() = {};
    Simulation_Test::TearDown();
  }
};

TEST_F(Walk_Handoff_Test, NeighboursAreTriedWestEastNorthSouthAndTheNearestWins) {
  struct Row {
    const char* name;
    vec2l start, endpoint, target;
    bool water_on_west;  // the endpoint's west neighbour is painted water for the row
    Walk_Handoff outcome;
    vec2l tile;
  };
  const Row rows[] = {
      {"top-left tie: west before north", {5, 5}, {0, 0}, {-5, -5}, false, Walk_Handoff::CHOSEN, {-1, 0}},
      {"top-right tie: east before north", {5, 5}, {31, 0}, {36, -5}, false, Walk_Handoff::CHOSEN, {32, 0}},
      {"bottom-left tie: west before south", {5, 5}, {0, 31}, {-5, 36}, false, Walk_Handoff::CHOSEN, {-1, 31}},
      {"bottom-right tie: east before south", {5, 5}, {31, 31}, {36, 36}, false, Walk_Handoff::CHOSEN, {32, 31}},
      {"the nearer one wins over the order", {5, 5}, {31, 31}, {31, 40}, false, Walk_Handoff::CHOSEN, {31, 32}},
      {"an unwalkable neighbour is skipped", {5, 5}, {0, 0}, {-5, -5}, true, Walk_Handoff::CHOSEN, {0, -1}},
      {"an inner endpoint has no neighbour outside", {5, 5}, {10, 10}, {40, 10}, false, Walk_Handoff::NONE_QUALIFIES,
       {0, 0}},
      {"start and endpoint in two units", {40, 5}, {31, 0}, {50, 0}, false, Walk_Handoff::NOT_APPLICABLE, {0, 0}},
  };
  for (const Row& row : rows) {
    world_tile west = make_world_tile(row.endpoint.x - 1, row.endpoint.y);
    if (row.water_on_west) paint(west, TILE_TYPE::WATER);
    Walk_Handoff_Choice choice =
        choose_walk_handoff_tile(world_tile{row.start}, world_tile{row.endpoint}, world_tile{row.target});
    EXPECT_EQ(choice.outcome, row.outcome) << row.name;
    if (row.outcome == Walk_Handoff::CHOSEN) {
      EXPECT_EQ(choice.tile, row.tile) << row.name;
    }
    if (row.water_on_west) paint(west, TILE_TYPE::GRASS);
  }
}

}  // namespace
