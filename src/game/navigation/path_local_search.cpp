// Multi-goal A* inside one chunk. State: each thread's PathScratch (thread_local); nothing else.
#include "game/navigation/path_local_search.h"

#include <cstring>

#include "engine/assert.h"
#include "game/world/coordinates.h"
#include "game/navigation/navigation_cache.h"
#include "game/navigation/navigation_mask.h"
#include "game/navigation/navigation_ports.h"

namespace {

// Owns the thread's scratch and releases it when the thread ends.
struct Thread_Path_Scratch {
  PathScratch* scratch = nullptr;
  ~Thread_Path_Scratch() {
    if (!scratch) return;
    array_free(scratch->open);
    heap_allocator().free(scratch, sizeof(PathScratch));
  }
};
thread_local Thread_Path_Scratch thread_path_scratch;

bool mask_bit(const u8* mask, s64 index) { return navigation_mask_bit(mask, index); }

// Heap order: smaller f first, then the lower local index (the full scan's tie rule).
bool open_before(const Path_Open_Entry& a, const Path_Open_Entry& b) {
  return a.f < b.f || (a.f == b.f && a.index < b.index);
}

void open_push(Array<Path_Open_Entry>& heap, Path_Open_Entry entry) {
  array_add(heap, entry);
  s64 i = heap.count - 1;
  while (i > 0) {
    s64 parent = (i - 1) / 2;
    if (!open_before(heap[i], heap[parent])) break;
    Path_Open_Entry t = heap[i];
    heap[i] = heap[parent];
    heap[parent] = t;
    i = parent;
  }
}

void open_pop(Array<Path_Open_Entry>& heap) {
  heap[0] = heap[heap.count - 1];
  heap.count--;
  s64 i = 0;
  for (;;) {
    s64 l = 2 * i + 1, r = l + 1, m = i;
    if (l < heap.count && open_before(heap[l], heap[m])) m = l;
    if (r < heap.count && open_before(heap[r], heap[m])) m = r;
    if (m == i) return;
    Path_Open_Entry t = heap[i];
    heap[i] = heap[m];
    heap[m] = t;
    i = m;
  }
}

// True while the entry still describes an open node (its latest, smallest g).
bool open_entry_live(const PathScratch* scratch, const Path_Open_Entry& e) {
  const PathNode& n = scratch->nodes[e.index];
  return n.stamp == scratch->generation && !n.closed && n.g == e.g;
}

}  // namespace

PathScratch* get_path_scratch() {
  PathScratch*& scratch = thread_path_scratch.scratch;
  if (!scratch) {
    Allocator heap = heap_allocator();
    void* memory = heap.alloc(sizeof(PathScratch), alignof(PathScratch));
    std::memset(memory, 0, sizeof(PathScratch));
    scratch = static_cast<PathScratch*>(memory);
    scratch->open.allocator = heap;
  }
  return scratch;
}

u32 advance_path_generation(PathScratch* scratch) {
  scratch->generation++;
  if (scratch->generation == 0) {
    for (PathNode& n : scratch->nodes) n.stamp = 0;
    scratch->generation = 1;
  }
  return scratch->generation;
}

f32 nearest_goal_distance(vec2l node, const world_tile* goals, s64 goal_count, const f32* biases, s64 bias_count) {
  f32 best = PATH_NO_DISTANCE;
  world_tile from{node};
  for (s64 i = 0; i < goal_count; i++) {
    f32 d = distance(from, goals[i]) + (bias_count ? biases[i] : 0.0f);
    if (d < best) best = d;
  }
  return best;
}

Local_Path_Result a_star_multi_goal_over_mask(const u8* walkability_mask, world_tile start, const world_tile* goals,
                                              s64 goal_count, const f32* goal_biases, s64 bias_count) {
  Local_Path_Result result;
  chunk_key chunk = world_tile_chunk(start);
  world_tile origin = chunk_extent(chunk).min;
  s64 start_index = local_tile_index(world_tile_to_chunk_tile(start, 0));
  if (!mask_bit(walkability_mask, start_index)) return result;

  world_tile live_goals[MAX_PATH_GOALS];
  f32 live_biases[MAX_PATH_GOALS];
  s64 live_count = 0;
  for (s64 i = 0; i < goal_count && live_count < MAX_PATH_GOALS; i++) {
    if (!chunk_key_equal(world_tile_chunk(goals[i]), chunk)) continue;
    if (!mask_bit(walkability_mask, local_tile_index(world_tile_to_chunk_tile(goals[i], 0)))) continue;
    live_goals[live_count] = goals[i];
    live_biases[live_count] = bias_count ? goal_biases[i] : 0.0f;
    live_count++;
  }
  if (live_count == 0) return result;

  PathScratch* scratch = get_path_scratch();
  u32 generation = advance_path_generation(scratch);
  Array<Path_Open_Entry>& open = scratch->open;
  open.count = 0;

  auto tile_of = [&](s64 index) { return make_world_tile(origin.x + (index & 31), origin.y + (index >> 5)); };
  auto heuristic = [&](s64 index) { return nearest_goal_distance(tile_of(index), live_goals, live_count, live_biases, live_count); };

  PathNode& first = scratch->nodes[start_index];
  first = PathNode{0.0f, u16(start_index), generation, false};
  scratch->heuristic[start_index] = heuristic(start_index);
  open_push(open, {0.0f + scratch->heuristic[start_index], 0.0f, u16(start_index)});

  // The step costs are distance() of the two step shapes, the same floats a per-step call gives.
  const f32 straight = distance(make_world_tile(0, 0), make_world_tile(1, 0));
  const f32 diagonal = distance(make_world_tile(0, 0), make_world_tile(1, 1));
  f32 best_goal_cost = PATH_NO_DISTANCE;
  s64 reached = -1;
  for (;;) {
    while (open.count > 0 && !open_entry_live(scratch, open[0])) open_pop(open);
    if (open.count == 0 || best_goal_cost <= open[0].f) break;
    s64 index = open[0].index;
    open_pop(open);
    PathNode& node = scratch->nodes[index];
    node.closed = true;

    world_tile tile = tile_of(index);
    for (s64 k = 0; k < live_count; k++) {
      if (!world_tile_equal(tile, live_goals[k])) continue;
      f32 cost = node.g + live_biases[k];
      if (cost < best_goal_cost) {
        best_goal_cost = cost;
        reached = index;
      }
      break;
    }

    s64 x = index & 31, y = index >> 5;
    for (s64 d = 0; d < 8; d++) {
      if (!navigation_step_allowed(walkability_mask, x, y, NAVIGATION_STEP_DX[d], NAVIGATION_STEP_DY[d])) continue;
      s64 n_index = (y + NAVIGATION_STEP_DY[d]) * 32 + x + NAVIGATION_STEP_DX[d];
      f32 candidate = node.g + (d < 4 ? straight : diagonal);
      PathNode& next = scratch->nodes[n_index];
      bool fresh = next.stamp != generation;
      if (!fresh && !(next.g > candidate)) continue;
      if (fresh) scratch->heuristic[n_index] = heuristic(n_index);
      next = PathNode{candidate, u16(index), generation, false};
      open_push(open, {candidate + scratch->heuristic[n_index], candidate, u16(n_index)});
    }
  }
  if (reached < 0) return result;

  // g falls strictly along came_from, so the walk ends at the start within 1024 steps.
  for (s64 at = reached, steps = 0; at != start_index && steps < PATH_TILES_PER_CHUNK; steps++) {
    array_add(result.path, tile_of(at));
    at = scratch->nodes[at].came_from;
  }
  array_add(result.path, start);
  result.reached_goal = tile_of(reached);
  result.found = true;
  return result;
}

Local_Path_Result a_star_multi_goal(world_tile start, const world_tile* goals, s64 goal_count, const f32* goal_biases,
                                    s64 bias_count) {
  const Chunk* chunk = get_generated_chunk_for_pathfinding(world_tile_chunk(start));
  if (!chunk || !is_traversable(chunk, world_tile_to_chunk_tile(start, 0))) return {};
  quorls_assert(bias_count == 0 || bias_count == goal_count,
                "a_star_multi_goal: goal_biases must be empty or match goals (goals=% biases=%)", goal_count, bias_count);
  if (bias_count != 0 && bias_count != goal_count) return {};
  // The chunk cannot change during the search, so its traversability is taken once as a mask:
  // the published one while the chunk is clean (every occupancy change marks it dirty), else
  // rebuilt from the tiles.
  const ChunkNavigationCacheEntry* cached = chunk_navigation_cache.find(chunk->key);
  Navigation_Unit_Facts unit = navigation_unit_facts(chunk->unit);
  if (cached && !chunk->navigation_dirty && cached->unit_id == unit.id && cached->authority_epoch == unit.authority_epoch) {
    return a_star_multi_goal_over_mask(cached->summary.walkability_mask, start, goals, goal_count, goal_biases, bias_count);
  }
  Navigation_Summary_Result walkable = chunk_navigation_summary_from_chunk(chunk, 0);
  if (!walkable.ok) return {};
  return a_star_multi_goal_over_mask(walkable.summary.walkability_mask, start, goals, goal_count, goal_biases, bias_count);
}
