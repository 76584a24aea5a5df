#pragma once
// The bounded tile search inside one chunk (multi-goal A*) and each thread's search scratch.
// State: the scratch is per thread (allocated on first use, kept for the thread's life); the
// searches keep nothing else between calls and are safe from any thread that owns its inputs.
#include "engine/array.h"
#include "engine/base.h"
#include "engine/math.h"
#include "generated/records.h"

constexpr s64 PATH_TILES_PER_CHUNK = 1024;
constexpr s64 MAX_PATH_GOALS = 32;
constexpr f32 PATH_NO_DISTANCE = 3.4028235e38f;  // the largest float32

struct PathNode {
  f32 g = 0;           // cost from the start
  u16 came_from = 0;   // local index of the predecessor
  u32 stamp = 0;       // part of the current search when equal to the scratch's generation
  bool closed = false;
};

// One open-list entry; an entry is stale once its node was closed or got a smaller g. The key
// orders entries by (f, local index) as one integer: f's bits made order-preserving above, the
// index below.
struct Path_Open_Entry {
  u64 key;
  f32 g;
};

struct PathScratch {
  PathNode nodes[PATH_TILES_PER_CHUNK];  // indexed y * 32 + x
  u32 generation = 0;
  f32 heuristic[PATH_TILES_PER_CHUNK];   // valid where the node's stamp is the generation
  Array<Path_Open_Entry> open;           // four-ary heap by (f, index); heap storage
};

// The calling thread's scratch, allocated zero-filled from the heap on first use.
PathScratch* get_path_scratch();
// Starts a new search in the scratch: the next generation, never 0. When the counter wraps,
// every stamp is cleared first so no node of an old search looks current.
u32 advance_path_generation(PathScratch* scratch);

// Minimum over the goals of distance(node, goal) + the goal's bias (0 with no biases); the
// largest float32 without goals.
f32 nearest_goal_distance(vec2l node, const world_tile* goals, s64 goal_count, const f32* biases, s64 bias_count);

struct Local_Path_Result {
  Array<world_tile> path;  // reached goal first, start last; the caller owns it
  world_tile reached_goal{};
  bool found = false;
};

// Multi-goal A* over one chunk's 1024-bit walkability mask (bit (i & 7) of byte (i >> 3) for
// local index i). The chunk is the start's; goals elsewhere or on blocked tiles are dropped,
// at most MAX_PATH_GOALS are kept. Ties go to the lowest local index, closed nodes reopen, and
// the search stops once the best goal cost is not above the smallest open f, so it returns
// exactly the path a full scan of the 1024 nodes per step would.
Local_Path_Result a_star_multi_goal_over_mask(const u8* walkability_mask, world_tile start, const world_tile* goals,
                                              s64 goal_count, const f32* goal_biases, s64 bias_count);

// The same search on a live chunk: the start's chunk must be READY with an authoritative, ready
// unit and the start traversable; goals are judged by is_traversable. goal_biases is empty or
// one per goal (asserted).
Local_Path_Result a_star_multi_goal(world_tile start, const world_tile* goals, s64 goal_count, const f32* goal_biases,
                                    s64 bias_count);
