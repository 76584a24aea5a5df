// Multi-goal A* inside one chunk. State: each thread's PathScratch (thread_local); nothing else.
#include "game/navigation/path_local_search.h"

#include <bit>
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

// f as an unsigned integer with the float's order, for the heap key. f is never NaN (a NaN bias
// never wins the nearest-goal minimum) and never -0 (g + h rounds an exact zero to +0), so
// integer order is float order with equal floats equal.
u32 path_order_bits(f32 f) {
  u32 bits;
  std::memcpy(&bits, &f, 4);
  return bits & 0x80000000u ? ~bits : bits | 0x80000000u;
}

u64 path_open_key(f32 f, s64 index) { return u64(path_order_bits(f)) << 32 | u64(index); }
u16 path_open_index(const Path_Open_Entry& e) { return u16(e.key); }

// A four-ary heap: half the levels of a binary one, and a search pops about half as often as it
// pushes, so the shallower sift-down pays for the wider compare.
void open_push(Array<Path_Open_Entry>& heap, Path_Open_Entry entry) {
  if (heap.count == heap.allocated) array_reserve_exact(heap, heap.allocated < 64 ? 64 : heap.allocated * 2);
  Path_Open_Entry* h = heap.data;
  s64 i = heap.count++;
  while (i > 0) {
    s64 parent = (i - 1) / 4;
    if (h[parent].key <= entry.key) break;
    h[i] = h[parent];
    i = parent;
  }
  h[i] = entry;
}

void open_pop(Array<Path_Open_Entry>& heap) {
  Path_Open_Entry* h = heap.data;
  Path_Open_Entry last = h[--heap.count];
  s64 count = heap.count, i = 0;
  for (;;) {
    s64 first = 4 * i + 1;
    if (first >= count) break;
    s64 best = first;
    s64 end = first + 4 < count ? first + 4 : count;
    for (s64 c = first + 1; c < end; c++) best = h[c].key < h[best].key ? c : best;
    if (last.key <= h[best].key) break;
    h[i] = h[best];
    i = best;
  }
  h[i] = last;
}

// True while the entry still describes an open node (its latest, smallest g).
bool open_entry_live(const PathScratch* scratch, const Path_Open_Entry& e) {
  const PathNode& n = scratch->nodes[path_open_index(e)];
  return n.stamp == scratch->generation && !n.closed && n.g == e.g;
}

// distance() of every offset inside a chunk, by its squared length (dx² + dy² is exact in the
// float that distance() takes the root of), so a heuristic needs no square root per goal.
constexpr s64 PATH_MAX_SQUARED_OFFSET = 2 * 31 * 31;
struct Path_Distance_Table {
  f32 by_squared_length[PATH_MAX_SQUARED_OFFSET + 1] = {};
  Path_Distance_Table() {
    for (s64 dy = 0; dy < 32; dy++) {
      for (s64 dx = 0; dx < 32; dx++) {
        by_squared_length[dx * dx + dy * dy] = distance(make_world_tile(0, 0), make_world_tile(dx, dy));
      }
    }
  }
};
const Path_Distance_Table path_distance_table;

// The local index offset of each step, in NAVIGATION_STEP order.
constexpr s64 PATH_STEP_OFFSET[8] = {-1, -32, 1, 32, 33, -31, 31, -33};

// The live goals in local coordinates. Padded to a multiple of 4 with copies of the first goal
// (which cannot change a minimum) so the unbiased nearest-goal loop runs in whole vectors.
struct Live_Goals {
  s32 x[MAX_PATH_GOALS + 4];
  s32 y[MAX_PATH_GOALS + 4];
  s16 index[MAX_PATH_GOALS];
  f32 bias[MAX_PATH_GOALS];
  s64 count = 0;
  s64 padded = 0;
  bool biased = false;
  u64 at[PATH_TILES_PER_CHUNK / 64] = {};  // a bit per local index holding a live goal

  void add(s64 local, f32 goal_bias) {
    x[count] = s32(local & 31);
    y[count] = s32(local >> 5);
    index[count] = s16(local);
    bias[count] = goal_bias;
    // 0 and -0 add the same to any distance, so both count as no bias.
    if (goal_bias != 0.0f) biased = true;
    at[local >> 6] |= u64(1) << (local & 63);
    count++;
  }
  void finish() {
    padded = (count + 3) & ~s64(3);
    for (s64 k = count; k < padded; k++) x[k] = x[0], y[k] = y[0];
  }
  // The first live goal on this tile in live-goal order, or -1.
  s64 first_at(s64 local) const {
    if (!((at[local >> 6] >> (local & 63)) & 1)) return -1;
    for (s64 k = 0; k < count; k++) {
      if (index[k] == local) return k;
    }
    return -1;
  }
  // nearest_goal_distance() of the tile, to the bit: the same minimum over the same floats.
  f32 nearest(s64 local) const {
    s32 nx = s32(local & 31), ny = s32(local >> 5);
    if (!biased) {
      // The root grows with the squared length, so the nearest goal has the least square.
      s32 least = PATH_MAX_SQUARED_OFFSET;
      for (s64 k = 0; k < padded; k++) {
        s32 dx = x[k] - nx, dy = y[k] - ny;
        s32 square = dx * dx + dy * dy;
        least = square < least ? square : least;
      }
      return path_distance_table.by_squared_length[least];
    }
    f32 best = PATH_NO_DISTANCE;
    for (s64 k = 0; k < count; k++) {
      s32 dx = x[k] - nx, dy = y[k] - ny;
      f32 d = path_distance_table.by_squared_length[dx * dx + dy * dy] + bias[k];
      if (d < best) best = d;
    }
    return best;
  }
};

// The mask as one word per row with a blocked border around it: bit x + 1 of row y + 1 is local
// (x, y), so a node's 3 x 3 neighbourhood is three shifts with no bounds checks.
struct Walkable_Rows {
  static_assert(std::endian::native == std::endian::little, "a row's four mask bytes are read as one word");
  u64 row[34] = {};
  explicit Walkable_Rows(const u8* mask) {
    for (s64 y = 0; y < 32; y++) {
      u32 bits;
      std::memcpy(&bits, mask + y * 4, 4);
      row[y + 1] = u64(bits) << 1;
    }
  }
  // A bit per step in NAVIGATION_STEP order, set where navigation_step_allowed would allow it.
  u32 allowed_steps(s64 x, s64 y) const {
    u32 up = u32(row[y] >> x) & 7, mid = u32(row[y + 1] >> x) & 7, down = u32(row[y + 2] >> x) & 7;
    u32 west = mid & 1, east = (mid >> 2) & 1, north = (up >> 1) & 1, south = (down >> 1) & 1;
    u32 steps = west | north << 1 | east << 2 | south << 3;
    steps |= ((down >> 2) & (east | south)) << 4;
    steps |= ((up >> 2) & (east | north)) << 5;
    steps |= (down & (west | south)) << 6;
    steps |= (up & (west | north)) << 7;
    return steps;
  }
};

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
  // A tile of this chunk is its offset from the chunk's first tile.
  auto index_of = [&](world_tile t) { return (t.y - origin.y) * 32 + (t.x - origin.x); };
  s64 start_index = index_of(start);
  if (!mask_bit(walkability_mask, start_index)) return result;

  Live_Goals live;
  for (s64 i = 0; i < goal_count && live.count < MAX_PATH_GOALS; i++) {
    if (!chunk_key_equal(world_tile_chunk(goals[i]), chunk)) continue;
    s64 index = index_of(goals[i]);
    if (!mask_bit(walkability_mask, index)) continue;
    live.add(index, bias_count ? goal_biases[i] : 0.0f);
  }
  if (live.count == 0) return result;
  live.finish();

  PathScratch* scratch = get_path_scratch();
  u32 generation = advance_path_generation(scratch);
  Array<Path_Open_Entry>& open = scratch->open;
  open.count = 0;
  if (open.allocated < PATH_TILES_PER_CHUNK) array_reserve_exact(open, PATH_TILES_PER_CHUNK);
  PathNode* nodes = scratch->nodes;
  f32* heuristic = scratch->heuristic;
  Walkable_Rows rows(walkability_mask);

  PathNode& first = nodes[start_index];
  first = PathNode{0.0f, u16(start_index), generation, false};
  heuristic[start_index] = live.nearest(start_index);
  open_push(open, {path_open_key(0.0f + heuristic[start_index], start_index), 0.0f});

  // The step costs are distance() of the two step shapes, the same floats a per-step call gives.
  const f32 straight = distance(make_world_tile(0, 0), make_world_tile(1, 0));
  const f32 diagonal = distance(make_world_tile(0, 0), make_world_tile(1, 1));
  f32 best_goal_cost = PATH_NO_DISTANCE;
  s64 reached = -1;
  for (;;) {
    while (open.count > 0 && !open_entry_live(scratch, open[0])) open_pop(open);
    if (open.count == 0 || path_order_bits(best_goal_cost) <= u32(open[0].key >> 32)) break;
    s64 index = path_open_index(open[0]);
    open_pop(open);
    PathNode& node = nodes[index];
    node.closed = true;

    s64 goal = live.first_at(index);
    if (goal >= 0) {
      f32 cost = node.g + live.bias[goal];
      if (cost < best_goal_cost) {
        best_goal_cost = cost;
        reached = index;
      }
    }

    u32 steps = rows.allowed_steps(index & 31, index >> 5);
    for (s64 d = 0; steps; d++, steps >>= 1) {
      if (!(steps & 1)) continue;
      s64 n_index = index + PATH_STEP_OFFSET[d];
      f32 candidate = node.g + (d < 4 ? straight : diagonal);
      PathNode& next = nodes[n_index];
      bool fresh = next.stamp != generation;
      if (!fresh && !(next.g > candidate)) continue;
      if (fresh) heuristic[n_index] = live.nearest(n_index);
      next = PathNode{candidate, u16(index), generation, false};
      open_push(open, {path_open_key(candidate + heuristic[n_index], n_index), candidate});
    }
  }
  if (reached < 0) return result;

  auto tile_of = [&](s64 index) { return make_world_tile(origin.x + (index & 31), origin.y + (index >> 5)); };
  // g falls strictly along came_from, so the walk ends at the start within 1024 steps. It is
  // walked twice so the path is allocated once.
  s64 tiles = 1;
  for (s64 at = reached; at != start_index && tiles <= PATH_TILES_PER_CHUNK; tiles++) at = nodes[at].came_from;
  array_reserve_exact(result.path, tiles);
  for (s64 at = reached, steps = 0; at != start_index && steps < PATH_TILES_PER_CHUNK; steps++) {
    array_add(result.path, tile_of(at));
    at = nodes[at].came_from;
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
