#pragma once
// Routes between chunks over their walkable components: a breadth-first search whose vertices
// are (chunk, component) pairs, joined where two facing edge tiles are both walkable.
// State: each thread's search tables, emptied by every search, and its labelled regions, kept
// from one span of route checks to the next while the chunks they were read from read the
// same; reads the navigation cache (see navigation_cache.h for threads).
#include "engine/array.h"
#include "game/navigation/navigation_cache.h"

struct NavigationVertex {
  chunk_key key;
  u16 component;
};
u32 hash_navigation_vertex(NavigationVertex v);
bool navigation_vertex_equal(NavigationVertex a, NavigationVertex b);

struct NavigationPredecessor {
  NavigationVertex previous;
  ChunkPortal portal;
  bool has_previous;
};

struct Navigation_Portal_Route {
  Array<ChunkPortal> portals;  // nearest the end first; the caller owns it
  bool found = false;
};
// The fewest-border-crossings route from the start's component(s) to the end's. A blocked start
// may leave through any adjacent component; a blocked end has no route.
Navigation_Portal_Route find_navigation_portal_route(world_tile start, world_tile end);
bool generated_tile_route_exists(world_tile start, world_tile end);

// Many route checks over one navigation state: between begin and end on one thread (the pairs
// nest), generated_tile_route_exists and generated_interaction_route_exists answer as always,
// but from the connected regions of the chunks' components, each labelled once on its first
// check instead of searched again for every start and end. The chunks and the navigation cache
// must not change in between. The regions outlive the span: the next outermost begin reads
// every chunk entry they were drawn from again and keeps them only when each one is as ok as
// before and, when ok, has the same mask (a map edit, a unit's readiness or an owner's
// liveness that changes any of them makes it label afresh).
void begin_navigation_route_regions();
void end_navigation_route_regions();
// Regions the current span knows, kept from the last one or labelled in it (each labelling is
// one whole search); 0 outside a span.
u32 navigation_route_regions_labelled();
// An interaction target's neighbours in the order every interaction check and path tries them:
// the four straight ones, then the diagonals; earlier ones win ties.
inline constexpr s64 INTERACTION_NEIGHBOUR_DX[8] = {-1, 0, 1, 0, -1, 1, 1, -1};
inline constexpr s64 INTERACTION_NEIGHBOUR_DY[8] = {0, -1, 0, 1, -1, -1, 1, 1};
// A route to the target or, in order, to one of its neighbours: (-1, 0), (0, -1), (1, 0),
// (0, 1), then with include_diagonal_neighbours (-1, -1), (1, -1), (1, 1), (-1, 1).
bool generated_interaction_route_exists(world_tile start, world_tile target, bool include_diagonal_neighbours);
