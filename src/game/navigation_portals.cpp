// Portal routes between chunk components. Stateless between calls.
#include "game/navigation_portals.h"

namespace {

struct Vertex_Hash {
  u64 operator()(NavigationVertex v) const { return hash_navigation_vertex(v); }
};
struct Vertex_Equal {
  bool operator()(NavigationVertex a, NavigationVertex b) const { return navigation_vertex_equal(a, b); }
};

// Directions in search order (edges 0..3) and the edge each one enters on the other side.
constexpr s64 STEP_X[NAVIGATION_EDGE_COUNT] = {1, -1, 0, 0};
constexpr s64 STEP_Y[NAVIGATION_EDGE_COUNT] = {0, 0, 1, -1};
// Crossing edge 0 at position i arrives on the neighbour's edge 1 at the same i, so the two sides
// of a border can be compared index by index.
constexpr s64 OPPOSITE_EDGE[NAVIGATION_EDGE_COUNT] = {1, 0, 3, 2};

// The position runs from 0 to 31 along the edge: it is y on the two x edges and x on the two y
// edges. Position 5 on the positive x edge is tile (31, 5).
local_tile edge_tile(s64 edge, s64 position) {
  switch (edge) {
    case NAVIGATION_EDGE_POSITIVE_X: return make_local_tile(31, position);
    case NAVIGATION_EDGE_NEGATIVE_X: return make_local_tile(0, position);
    case NAVIGATION_EDGE_POSITIVE_Y: return make_local_tile(position, 31);
    default: return make_local_tile(position, 0);
  }
}

// A search reads each chunk's entry once: a dirty local chunk is rebuilt on every read.
struct Entry_Memo {
  Hash_Table<chunk_key, Navigation_Entry_Lookup, Chunk_Key_Hash, Chunk_Key_Equal> entries;
  // The returned reference points into the table, and a later get may add an entry and move it.
  // Callers copy an entry that they need across another get.
  const Navigation_Entry_Lookup& get(chunk_key key) {
    if (const Navigation_Entry_Lookup* known = entries.find(key)) return *known;
    return *entries.set(key, get_chunk_navigation_cache_entry(key));
  }
};

}  // namespace

u32 hash_navigation_vertex(NavigationVertex v) {
  s64 xy[2] = {v.key.x, v.key.y};
  u64 h = hash_fnv1a_64(xy, sizeof(xy));
  // Multiplying by an odd number maps different components to different 32-bit values, so two
  // components of one chunk never share a hash. The chunk's 64-bit hash is folded so that both
  // halves count.
  return (u32(v.component) * 2654435769u) ^ u32(h ^ (h >> 32));
}

bool navigation_vertex_equal(NavigationVertex a, NavigationVertex b) {
  return chunk_key_equal(a.key, b.key) && a.component == b.component;
}

Navigation_Portal_Route find_navigation_portal_route(world_tile start, world_tile end) {
  Navigation_Portal_Route route;
  chunk_key start_key = world_tile_chunk(start), end_key = world_tile_chunk(end);
  Entry_Memo memo;
  // Copied because the lookup of the end chunk on the next line may move the table's entries. The
  // end entry can stay a reference, as it is last used before the next lookup.
  const Navigation_Entry_Lookup start_entry = memo.get(start_key);
  const Navigation_Entry_Lookup& end_entry = memo.get(end_key);
  if (!start_entry.ok || !end_entry.ok) return route;

  u16 start_components[8];
  s64 start_count = navigation_endpoint_components(start_entry.entry.summary, world_tile_to_chunk_tile(start, 0), true,
                                                   start_components);
  u16 end_component = 0;
  navigation_endpoint_components(end_entry.entry.summary, world_tile_to_chunk_tile(end, 0), false, &end_component);
  // Component 0 means that the tile belongs to no component. The start may match several
  // components, and all of them seed the search; the end must resolve to one.
  if (end_component == 0 || start_count == 0) return route;
  NavigationVertex goal{end_key, end_component};

  Hash_Table<NavigationVertex, NavigationPredecessor, Vertex_Hash, Vertex_Equal> predecessors;
  Array<NavigationVertex> queue;
  queue.allocator = temporary_allocator();
  for (s64 i = 0; i < start_count; i++) {
    NavigationVertex v{start_key, start_components[i]};
    if (predecessors.find_or_add(v).added) array_add(queue, v);
  }

  bool reached = false;
  // Breadth-first search over pairs of chunk and component. The first arrival at the goal crosses
  // the fewest chunk borders, which need not be the fewest tiles. If start and end share a
  // component, the route is found with no portals.
  for (s64 head = 0; head < queue.count && !reached; head++) {
    NavigationVertex v = queue[head];
    if (navigation_vertex_equal(v, goal)) {
      reached = true;
      break;
    }
    // Copied because the neighbour lookups in the loop below can add entries to the memo and move
    // this one.
    const Navigation_Entry_Lookup here = memo.get(v.key);
    if (!here.ok) continue;
    world_tile origin = chunk_extent(v.key).min;
    for (s64 edge = 0; edge < NAVIGATION_EDGE_COUNT; edge++) {
      chunk_key next_key = v.key + make_chunk_key(STEP_X[edge], STEP_Y[edge]);
      const Navigation_Entry_Lookup& next = memo.get(next_key);
      if (!next.ok) continue;
      for (s64 i = 0; i < CHUNK_SIDE_TILES; i++) {
        if (here.entry.boundary_components[edge][i] != v.component) continue;
        u16 c = next.entry.boundary_components[OPPOSITE_EDGE[edge]][i];
        if (c == 0) continue;
        // The first crossing into a component is the one that is kept. If positions 3 to 9 all
        // join the same two components, the portal is placed at 3 and the others are skipped.
        Table_Find_Or_Add<NavigationPredecessor> slot = predecessors.find_or_add({next_key, c});
        if (!slot.added) continue;
        local_tile exit_local = edge_tile(edge, i);
        // For a chunk with its origin at (32, 0), edge 0 and position 5 give exit tile (63, 5) and
        // entry tile (64, 5).
        world_tile exit = make_world_tile(origin.x + exit_local.x, origin.y + exit_local.y);
        *slot.value = {v, {exit, exit + make_world_tile(STEP_X[edge], STEP_Y[edge])}, true};
        array_add(queue, NavigationVertex{next_key, c});
      }
    }
  }
  array_free(queue);
  if (!reached) return route;

  // Follows predecessors from the goal until a seed vertex, which has no previous one. The portals
  // therefore come out goal first, and find_path reads them from the back.
  for (NavigationVertex at = goal;;) {
    const NavigationPredecessor* p = predecessors.find(at);
    if (!p) {
      array_free(route.portals);
      return route;
    }
    if (!p->has_previous) break;
    array_add(route.portals, p->portal);
    at = p->previous;
  }
  route.found = true;
  return route;
}

// Only the answer is wanted, so the portal list is freed here. Each call runs a full search with
// its own memo.
bool generated_tile_route_exists(world_tile start, world_tile end) {
  Navigation_Portal_Route route = find_navigation_portal_route(start, end);
  array_free(route.portals);
  return route.found;
}

bool generated_interaction_route_exists(world_tile start, world_tile target, bool include_diagonal_neighbours) {
  if (generated_tile_route_exists(start, target)) return true;
  // The four straight neighbours come first and the diagonals last, so a count of 4 leaves the
  // diagonals out. If nothing is reachable, this costs up to nine searches, counting the one for
  // the target itself.
  constexpr s64 DX[8] = {-1, 0, 1, 0, -1, 1, 1, -1};
  constexpr s64 DY[8] = {0, -1, 0, 1, -1, -1, 1, 1};
  s64 count = include_diagonal_neighbours ? 8 : 4;
  for (s64 i = 0; i < count; i++) {
    if (generated_tile_route_exists(start, target + make_world_tile(DX[i], DY[i]))) return true;
  }
  return false;
}
