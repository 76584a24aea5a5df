// Portal routes between chunk components. State: each thread's search tables (thread_local),
// emptied by every search, and its labelled regions (thread_local), emptied by the outermost
// begin and end of a span of checks.
#include "game/navigation/navigation_portals.h"

#include <cstring>

namespace {

// The search's own tables hash with a multiply-mix: hash_navigation_vertex is the record's
// published hash, and its byte-wise FNV pass cost more than the whole probe here.
u64 mix_key(chunk_key key, u64 extra) {
  u64 h = (u64(key.x) * 0x9E3779B97F4A7C15ull) ^ (u64(key.y) * 0xC2B2AE3D27D4EB4Full) ^ (extra * 0x165667B19E3779F9ull);
  return h ^ (h >> 29);
}
struct Vertex_Hash {
  u64 operator()(NavigationVertex v) const { return mix_key(v.key, v.component); }
};
struct Vertex_Equal {
  bool operator()(NavigationVertex a, NavigationVertex b) const { return navigation_vertex_equal(a, b); }
};
struct Key_Hash {
  u64 operator()(chunk_key key) const { return mix_key(key, 0); }
};

// Directions in search order (edges 0..3) and the edge each one enters on the other side.
constexpr s64 STEP_X[NAVIGATION_EDGE_COUNT] = {1, -1, 0, 0};
constexpr s64 STEP_Y[NAVIGATION_EDGE_COUNT] = {0, 0, 1, -1};
constexpr s64 OPPOSITE_EDGE[NAVIGATION_EDGE_COUNT] = {1, 0, 3, 2};

local_tile edge_tile(s64 edge, s64 position) {
  switch (edge) {
    case NAVIGATION_EDGE_POSITIVE_X: return make_local_tile(31, position);
    case NAVIGATION_EDGE_NEGATIVE_X: return make_local_tile(0, position);
    case NAVIGATION_EDGE_POSITIVE_Y: return make_local_tile(position, 31);
    default: return make_local_tile(position, 0);
  }
}

// One chunk's entry as read, and what every answer drawn from it depends on: whether it was ok
// and, if so, its mask (the components and edge labels are the mask's own labelling).
struct Entry_Read {
  Navigation_Entry_View view;
  u8 mask[NAVIGATION_MASK_BYTES];
};

bool reads_alike(const Navigation_Entry_View& view, const Entry_Read& read) {
  if (view.ok != read.view.ok) return false;
  return !view.ok || std::memcmp(view.entry->summary.walkability_mask, read.mask, NAVIGATION_MASK_BYTES) == 0;
}

// The chunk entries one search (or one span of searches over an unchanging navigation state)
// reads: each chunk's entry is read once, since a dirty local chunk is rebuilt on every read.
// Kept with its storage for the thread's life, so a search allocates nothing once it has grown.
struct Entry_Reads {
  Hash_Table<chunk_key, Entry_Read, Key_Hash, Chunk_Key_Equal> entries;
  Array<ChunkNavigationCacheEntry*> rebuilt;  // storage for rebuilt entries, reused
  s64 rebuilt_used = 0;

  // Kept across searches, so never in the storage of whichever allocator a caller pushed.
  Entry_Reads() { rebuilt.allocator = heap_allocator(); }
  ~Entry_Reads() {
    for (ChunkNavigationCacheEntry* e : rebuilt) heap_allocator().free(e, sizeof(ChunkNavigationCacheEntry));
    array_free(rebuilt);
  }
  void begin() {
    entries.clear();
    rebuilt_used = 0;
  }
  const Navigation_Entry_View& get(chunk_key key) {
    if (const Entry_Read* known = entries.find(key)) return known->view;
    Table_Find_Or_Add<Entry_Read> read = entries.find_or_add(key);
    read.value->view = read_again(key);
    if (read.value->view.ok) {
      std::memcpy(read.value->mask, read.value->view.entry->summary.walkability_mask, NAVIGATION_MASK_BYTES);
    }
    return read.value->view;
  }
  // Reads every chunk read so far again: true, with the fresh reads kept, when each one reads
  // as before, so that whatever was drawn from them still holds; false (forget them all) when
  // any one does not.
  bool still_alike() {
    rebuilt_used = 0;
    for (auto& entry : entries) {
      const Navigation_Entry_View fresh = read_again(entry.key);
      if (!reads_alike(fresh, entry.value)) return false;
      entry.value.view = fresh;
    }
    return true;
  }

 private:
  Navigation_Entry_View read_again(chunk_key key) {
    if (rebuilt_used == rebuilt.count) {
      void* memory = heap_allocator().alloc(sizeof(ChunkNavigationCacheEntry), alignof(ChunkNavigationCacheEntry));
      array_add(rebuilt, static_cast<ChunkNavigationCacheEntry*>(memory));
    }
    ChunkNavigationCacheEntry* spare = rebuilt[rebuilt_used];
    Navigation_Entry_View view = view_chunk_navigation_cache_entry(key, spare);
    if (view.entry == spare) rebuilt_used++;
    return view;
  }
};

// Each thread's search tables, emptied at the start of every search.
struct Route_Scratch {
  Entry_Reads reads;
  Hash_Table<NavigationVertex, NavigationPredecessor, Vertex_Hash, Vertex_Equal> predecessors;
  Array<NavigationVertex> queue;

  Route_Scratch() { queue.allocator = heap_allocator(); }
  ~Route_Scratch() { array_free(queue); }
  void begin() {
    reads.begin();
    predecessors.clear();
    queue.count = 0;
  }
  const Navigation_Entry_View& get(chunk_key key) { return reads.get(key); }
};
thread_local Route_Scratch route_scratch;

// The tiles an interaction check tries, in order: the target (0), then its neighbours.
world_tile interaction_try(world_tile target, s64 i) {
  if (i == 0) return target;
  return target + make_world_tile(INTERACTION_NEIGHBOUR_DX[i - 1], INTERACTION_NEIGHBOUR_DY[i - 1]);
}

// A start tile's vertices (its component, or for a blocked tile the adjacent ones), none when
// its chunk's entry is not ok; each one's region once it has been asked for (0: not yet).
struct Route_Start {
  world_tile tile{};
  bool known = false;
  s64 count = 0;
  NavigationVertex vertices[8];
  u32 regions[8];
};

// The end vertices of one target's tries, in try order, leaving out the tiles without a route
// end (a chunk entry that is not ok, or a blocked tile); each one's region once it is labelled
// (0: not yet).
struct Route_Targets {
  s64 count = 0;
  NavigationVertex vertices[9];
  u32 regions[9];
};
struct Target_Key {
  world_tile tile;
  bool diagonal;
};
struct Target_Key_Hash {
  u64 operator()(const Target_Key& k) const {
    return mix_key(make_chunk_key(k.tile.x, k.tile.y), k.diagonal ? 1 : 0);
  }
};
struct Target_Key_Equal {
  bool operator()(const Target_Key& a, const Target_Key& b) const {
    return a.tile.x == b.tile.x && a.tile.y == b.tile.y && a.diagonal == b.diagonal;
  }
};

// The connected regions of (chunk, component) vertices one thread has labelled, active from
// its begin_navigation_route_regions to the matching end. Vertices join where the portal search
// would step between them, and that relation is symmetric, so a route exists exactly when some
// start vertex shares the end vertex's region. The start and target vertices depend only on the
// entries read, so each is worked out once: the assignment phase checks every idle quorl's one
// start against the same few targets. Everything here is drawn from the chunk entries read,
// so it outlives its span: the next span's begin reads those chunks again and keeps it all
// when each reads as before (the map of a busy world stays still for many ticks at a time),
// and forgets it all otherwise.
struct Route_Regions {
  s64 depth = 0;
  Entry_Reads reads;
  Hash_Table<NavigationVertex, u32, Vertex_Hash, Vertex_Equal> labels;
  Array<NavigationVertex> queue;
  u32 labelled = 0;
  Route_Start start;
  Hash_Table<Target_Key, Route_Targets, Target_Key_Hash, Target_Key_Equal> targets;

  Route_Regions() { queue.allocator = heap_allocator(); }
  ~Route_Regions() { array_free(queue); }
  void clear() {
    reads.begin();
    labels.clear();
    queue.count = 0;
    labelled = 0;
    start = {};
    targets.clear();
  }
};
thread_local Route_Regions route_regions;

// Each chunk's portals to its neighbours, as the portal search steps them: from the vertex's
// component across each edge to every walkable component facing it.
template <typename Visit>
void for_each_portal_neighbour(Entry_Reads& reads, NavigationVertex v, Visit visit) {
  const Navigation_Entry_View here = reads.get(v.key);
  if (!here.ok) return;
  for (s64 edge = 0; edge < NAVIGATION_EDGE_COUNT; edge++) {
    chunk_key next_key = v.key + make_chunk_key(STEP_X[edge], STEP_Y[edge]);
    const Navigation_Entry_View next = reads.get(next_key);
    if (!next.ok) continue;
    const u16* ours = here.entry->boundary_components[edge];
    const u16* theirs = next.entry->boundary_components[OPPOSITE_EDGE[edge]];
    u16 just_entered = 0;
    for (s64 i = 0; i < CHUNK_SIDE_TILES; i++) {
      if (ours[i] != v.component) continue;
      u16 c = theirs[i];
      if (c == 0 || c == just_entered) continue;
      just_entered = c;
      visit(NavigationVertex{next_key, c});
    }
  }
}

// The vertex's region, labelled (the whole region at once) when it has none yet.
u32 region_of(Route_Regions& regions, NavigationVertex start) {
  if (const u32* known = regions.labels.find(start)) return *known;
  const u32 region = ++regions.labelled;
  regions.labels.set(start, region);
  regions.queue.count = 0;
  array_add(regions.queue, start);
  for (s64 head = 0; head < regions.queue.count; head++) {
    for_each_portal_neighbour(regions.reads, regions.queue[head], [&](NavigationVertex next) {
      Table_Find_Or_Add<u32> slot = regions.labels.find_or_add(next);
      if (!slot.added) return;
      *slot.value = region;
      array_add(regions.queue, next);
    });
  }
  return region;
}

local_tile chunk_local(world_tile tile) {
  return make_local_tile(tile.x & (CHUNK_SIDE_TILES - 1), tile.y & (CHUNK_SIDE_TILES - 1));
}

// The start's vertices, kept while the start stays the same.
Route_Start& route_start(Route_Regions& regions, world_tile tile) {
  Route_Start& start = regions.start;
  if (start.known && start.tile.x == tile.x && start.tile.y == tile.y) return start;
  start = {};
  start.tile = tile;
  start.known = true;
  chunk_key key = world_tile_chunk(tile);
  const Navigation_Entry_View entry = regions.reads.get(key);
  if (!entry.ok) return start;
  u16 components[8];
  start.count = navigation_endpoint_components(*entry.entry, chunk_local(tile), true, components);
  for (s64 i = 0; i < start.count; i++) {
    start.vertices[i] = NavigationVertex{key, components[i]};
    start.regions[i] = 0;
  }
  return start;
}

// The vertex a route to the tile ends at; false when there is none.
bool route_end(Route_Regions& regions, world_tile tile, NavigationVertex* end) {
  chunk_key key = world_tile_chunk(tile);
  const Navigation_Entry_View entry = regions.reads.get(key);
  if (!entry.ok) return false;
  u16 component = 0;
  navigation_endpoint_components(*entry.entry, chunk_local(tile), false, &component);
  if (component == 0) return false;
  *end = NavigationVertex{key, component};
  return true;
}

// True when one of the start's regions holds the end vertex (labelling the start's regions, in
// order, as they are first needed). `end_region` keeps the end's region once it is labelled: a
// vertex's region never changes within a span.
bool start_reaches(Route_Regions& regions, Route_Start& start, NavigationVertex end, u32* end_region) {
  for (s64 i = 0; i < start.count; i++) {
    if (start.regions[i] == 0) start.regions[i] = region_of(regions, start.vertices[i]);
    if (*end_region == 0) {
      if (const u32* goal = regions.labels.find(end)) *end_region = *goal;
    }
    if (*end_region == start.regions[i]) return true;
  }
  return false;
}

// generated_tile_route_exists's answer from the regions.
bool region_route_exists(Route_Regions& regions, world_tile start, world_tile end) {
  Route_Start& from = route_start(regions, start);
  NavigationVertex to;
  if (from.count == 0 || !route_end(regions, end, &to)) return false;
  u32 end_region = 0;
  return start_reaches(regions, from, to, &end_region);
}

// generated_interaction_route_exists's answer from the regions: the target's tries are worked
// out once, and a start that has no vertex reaches none of them.
bool region_interaction_route_exists(Route_Regions& regions, world_tile start, world_tile target, bool diagonal) {
  Table_Find_Or_Add<Route_Targets> memo = regions.targets.find_or_add(Target_Key{target, diagonal});
  Route_Targets& targets = *memo.value;
  if (memo.added) {
    targets.count = 0;
    const s64 tries = diagonal ? 9 : 5;
    for (s64 i = 0; i < tries; i++) {
      if (route_end(regions, interaction_try(target, i), &targets.vertices[targets.count])) {
        targets.regions[targets.count++] = 0;
      }
    }
  }
  if (targets.count == 0) return false;
  Route_Start& from = route_start(regions, start);
  for (s64 i = 0; i < targets.count; i++) {
    if (start_reaches(regions, from, targets.vertices[i], &targets.regions[i])) return true;
  }
  return false;
}

}  // namespace

u32 hash_navigation_vertex(NavigationVertex v) {
  s64 xy[2] = {v.key.x, v.key.y};
  u64 h = hash_fnv1a_64(xy, sizeof(xy));
  return (u32(v.component) * 2654435769u) ^ u32(h ^ (h >> 32));
}

bool navigation_vertex_equal(NavigationVertex a, NavigationVertex b) {
  return chunk_key_equal(a.key, b.key) && a.component == b.component;
}

Navigation_Portal_Route find_navigation_portal_route(world_tile start, world_tile end) {
  Navigation_Portal_Route route;
  chunk_key start_key = world_tile_chunk(start), end_key = world_tile_chunk(end);
  Route_Scratch& scratch = route_scratch;
  scratch.begin();
  const Navigation_Entry_View start_entry = scratch.get(start_key);
  const Navigation_Entry_View end_entry = scratch.get(end_key);
  if (!start_entry.ok || !end_entry.ok) return route;

  u16 start_components[8];
  s64 start_count =
      navigation_endpoint_components(*start_entry.entry, world_tile_to_chunk_tile(start, 0), true, start_components);
  u16 end_component = 0;
  navigation_endpoint_components(*end_entry.entry, world_tile_to_chunk_tile(end, 0), false, &end_component);
  if (end_component == 0 || start_count == 0) return route;
  NavigationVertex goal{end_key, end_component};

  auto& predecessors = scratch.predecessors;
  Array<NavigationVertex>& queue = scratch.queue;
  for (s64 i = 0; i < start_count; i++) {
    NavigationVertex v{start_key, start_components[i]};
    if (predecessors.find_or_add(v).added) array_add(queue, v);
  }

  bool reached = false;
  for (s64 head = 0; head < queue.count && !reached; head++) {
    NavigationVertex v = queue[head];
    if (navigation_vertex_equal(v, goal)) {
      reached = true;
      break;
    }
    const Navigation_Entry_View here = scratch.get(v.key);
    if (!here.ok) continue;
    world_tile origin = chunk_extent(v.key).min;
    for (s64 edge = 0; edge < NAVIGATION_EDGE_COUNT; edge++) {
      chunk_key next_key = v.key + make_chunk_key(STEP_X[edge], STEP_Y[edge]);
      const Navigation_Entry_View next = scratch.get(next_key);
      if (!next.ok) continue;
      const u16* ours = here.entry->boundary_components[edge];
      const u16* theirs = next.entry->boundary_components[OPPOSITE_EDGE[edge]];
      u16 just_entered = 0;  // a run of one component along the edge needs one table probe
      for (s64 i = 0; i < CHUNK_SIDE_TILES; i++) {
        if (ours[i] != v.component) continue;
        u16 c = theirs[i];
        if (c == 0 || c == just_entered) continue;
        just_entered = c;
        Table_Find_Or_Add<NavigationPredecessor> slot = predecessors.find_or_add({next_key, c});
        if (!slot.added) continue;
        local_tile exit_local = edge_tile(edge, i);
        world_tile exit = make_world_tile(origin.x + exit_local.x, origin.y + exit_local.y);
        *slot.value = {v, {exit, exit + make_world_tile(STEP_X[edge], STEP_Y[edge])}, true};
        array_add(queue, NavigationVertex{next_key, c});
      }
    }
  }
  if (!reached) return route;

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

void begin_navigation_route_regions() {
  Route_Regions& regions = route_regions;
  if (regions.depth++ == 0 && !regions.reads.still_alike()) regions.clear();
}

void end_navigation_route_regions() {
  Route_Regions& regions = route_regions;
  if (regions.depth > 0) regions.depth--;
}

u32 navigation_route_regions_labelled() { return route_regions.depth > 0 ? route_regions.labelled : 0; }

bool generated_tile_route_exists(world_tile start, world_tile end) {
  if (route_regions.depth > 0) return region_route_exists(route_regions, start, end);
  Navigation_Portal_Route route = find_navigation_portal_route(start, end);
  array_free(route.portals);
  return route.found;
}

bool generated_interaction_route_exists(world_tile start, world_tile target, bool include_diagonal_neighbours) {
  if (route_regions.depth > 0) {
    return region_interaction_route_exists(route_regions, start, target, include_diagonal_neighbours);
  }
  const s64 tries = include_diagonal_neighbours ? 9 : 5;
  for (s64 i = 0; i < tries; i++) {
    if (generated_tile_route_exists(start, interaction_try(target, i))) return true;
  }
  return false;
}
