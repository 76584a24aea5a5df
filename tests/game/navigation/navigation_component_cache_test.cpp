// A chunk's component labels travel with its navigation cache entry: every way an entry is made
// leaves them equal to a fresh labelling of its mask, and routes follow a changed chunk whether
// the change is not yet published, published, beyond a chunk border, or a chunk made anew.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "game/navigation/navigation_cache.h"
#include "game/navigation/navigation_mask.h"
#include "game/navigation/navigation_portals.h"
#include "game/navigation/path_search.h"
#include "game/navigation_world.h"

namespace {

world_tile T(s64 x, s64 y) { return make_world_tile(x, y); }

// What the tick's refresh pass does: store what changed, and the chunk is clean again.
void publish_all() {
  for (Chunk& chunk : tilemap.chunk_storage) {
    if (refresh_chunk_navigation_summary(&chunk).ok) chunk.navigation_dirty = false;
  }
}

// Blocks about a third of chunk (0, 0)'s tiles, so the mask falls into many components.
void scatter_walls(Navigation_World& world, std::mt19937_64& random) {
  for (s64 i = 0; i < CHUNK_TILE_COUNT; i++) {
    u64 roll = random() % 6;
    world.draw(T(i & 31, i >> 5), {roll < 1 ? "~" : roll < 2 ? "#" : roll < 3 ? "T" : "."});
  }
}

ChunkNavigationSummary random_summary(u64 revision, std::mt19937_64& random) {
  ChunkNavigationSummary s{};
  s.revision = revision;
  for (s64 i = 0; i < CHUNK_TILE_COUNT; i++) {
    if (random() % 3 != 0) navigation_mask_set(s, make_local_tile(i & 31, i >> 5));
  }
  return s;
}

// The components a route may start or end in at tile i, from one labelling of the whole mask: the
// tile's own, or for a blocked origin that may start, its walkable neighbours' in step order, each
// once.
std::vector<u16> component_cache_expected_endpoints(const u16* labels, s64 i, bool allow_blocked) {
  if (labels[i]) return {labels[i]};
  std::vector<u16> found;
  if (!allow_blocked) return found;
  const s64 x = i & 31, y = i >> 5;
  for (s64 d = 0; d < 8; d++) {
    const s64 nx = x + NAVIGATION_STEP_DX[d], ny = y + NAVIGATION_STEP_DY[d];
    if (nx < 0 || ny < 0 || nx >= CHUNK_SIDE_TILES || ny >= CHUNK_SIDE_TILES) continue;
    const u16 label = labels[ny * CHUNK_SIDE_TILES + nx];
    if (label && std::find(found.begin(), found.end(), label) == found.end()) found.push_back(label);
  }
  return found;
}

struct Writer_Case {
  const char* name;
  // Makes an entry for chunk (0, 0) of a one-chunk world of unit 'A' and returns a copy of it.
  std::function<ChunkNavigationCacheEntry(Navigation_World&, std::mt19937_64&)> make;
};

TEST(Navigation_Component_Cache, EveryEntryHoldsTheLabelsOfItsOwnMask) {
  const chunk_key key = make_chunk_key(0, 0);
  const Writer_Case cases[] = {
      {"received summary", [&](Navigation_World&, std::mt19937_64& r) {
         EXPECT_TRUE(apply_chunk_navigation_summary(make_chunk_key(4, 4), 9, 1, random_summary(1, r), "node-b", true));
         return *chunk_navigation_cache.find(make_chunk_key(4, 4));
       }},
      {"received summary replacing an older revision", [&](Navigation_World&, std::mt19937_64& r) {
         EXPECT_TRUE(apply_chunk_navigation_summary(make_chunk_key(4, 4), 9, 1, random_summary(1, r), "node-b", true));
         EXPECT_TRUE(apply_chunk_navigation_summary(make_chunk_key(4, 4), 9, 1, random_summary(2, r), "node-b", true));
         return *chunk_navigation_cache.find(make_chunk_key(4, 4));
       }},
      {"first refresh of a local chunk", [&](Navigation_World& w, std::mt19937_64& r) {
         scatter_walls(w, r);
         EXPECT_TRUE(refresh_chunk_navigation_summary(w.chunk(0, 0)).changed);
         return *chunk_navigation_cache.find(key);
       }},
      {"refresh after the mask changed", [&](Navigation_World& w, std::mt19937_64& r) {
         scatter_walls(w, r);
         publish_all();
         scatter_walls(w, r);
         EXPECT_TRUE(refresh_chunk_navigation_summary(w.chunk(0, 0)).changed);
         return *chunk_navigation_cache.find(key);
       }},
      {"refresh under a new epoch", [&](Navigation_World& w, std::mt19937_64& r) {
         scatter_walls(w, r);
         publish_all();
         scatter_walls(w, r);
         w.unit('A').authority_epoch = 2;
         EXPECT_TRUE(refresh_chunk_navigation_summary(w.chunk(0, 0)).changed);
         return *chunk_navigation_cache.find(key);
       }},
      {"copy read of a dirty local chunk", [&](Navigation_World& w, std::mt19937_64& r) {
         scatter_walls(w, r);
         publish_all();
         scatter_walls(w, r);
         Navigation_Entry_Lookup got = get_chunk_navigation_cache_entry(key);
         EXPECT_TRUE(got.ok);
         return got.entry;
       }},
      {"view of a dirty local chunk", [&](Navigation_World& w, std::mt19937_64& r) {
         scatter_walls(w, r);
         publish_all();
         scatter_walls(w, r);
         static ChunkNavigationCacheEntry spare;
         Navigation_Entry_View got = view_chunk_navigation_cache_entry(key, &spare);
         EXPECT_TRUE(got.ok);
         EXPECT_EQ(got.entry, &spare) << "a dirty chunk with a new mask is rebuilt, not read from the cache";
         return got.entry ? *got.entry : ChunkNavigationCacheEntry{};
       }},
  };
  for (const Writer_Case& c : cases) {
    for (u64 seed = 1; seed <= 12; seed++) {
      SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
      Navigation_World world({"A"});
      std::mt19937_64 random(seed);
      ChunkNavigationCacheEntry entry = c.make(world, random);
      u16 fresh[CHUNK_TILE_COUNT];
      u16 count = derive_navigation_components(entry.summary, fresh);
      EXPECT_GT(count, 1) << "the mask should fall into several components";
      ASSERT_EQ(std::memcmp(entry.component_labels, fresh, sizeof(fresh)), 0);
      for (s64 i = 0; i < CHUNK_SIDE_TILES; i++) {
        ASSERT_EQ(entry.boundary_components[NAVIGATION_EDGE_POSITIVE_X][i], fresh[i * 32 + 31]) << i;
        ASSERT_EQ(entry.boundary_components[NAVIGATION_EDGE_NEGATIVE_Y][i], fresh[i]) << i;
      }
      // The endpoint components read from the entry are those of its mask, blocked origins too;
      // the mask's own reading, which labels the whole chunk on every call, is asked at a spread
      // of tiles.
      for (s64 i = 0; i < CHUNK_TILE_COUNT; i++) {
        for (bool allow_blocked : {false, true}) {
          const std::vector<u16> expected = component_cache_expected_endpoints(fresh, i, allow_blocked);
          u16 from_entry[8];
          local_tile local = make_local_tile(i & 31, i >> 5);
          s64 n = navigation_endpoint_components(entry, local, allow_blocked, from_entry);
          ASSERT_EQ(std::vector<u16>(from_entry, from_entry + n), expected) << i << " allow_blocked " << allow_blocked;
          if (i % 263 == 0) {
            u16 from_mask[8];
            n = navigation_endpoint_components(entry.summary, local, allow_blocked, from_mask);
            ASSERT_EQ(std::vector<u16>(from_mask, from_mask + n), expected) << i << " allow_blocked " << allow_blocked;
          }
        }
      }
    }
  }
}

struct Change_Case {
  const char* name;
  std::vector<std::string> layout;
  std::function<void(Navigation_World&)> before;  // drawn and published first
  std::function<void(Navigation_World&)> change;  // then this, on the published world
  bool publish_change;
  char ticking;  // the unit whose worker searches, 0 for the frame thread
  world_tile start, end;
  bool found_before, found;
  std::vector<ChunkPortal> portals;  // after the change, nearest the end first
};

void nothing(Navigation_World&) {}

std::function<void(Navigation_World&)> fill(world_tile min, world_tile max, char c) {
  return [=](Navigation_World& w) { w.fill(min, max, c); };
}

TEST(Navigation_Component_Cache, RoutesFollowChangedChunks) {
  const auto wall_at_10 = fill(T(10, 0), T(10, 31), '~');
  const Change_Case cases[] = {
      {"wall across the start chunk, not yet published", {"AA"}, nothing, wall_at_10, false, 0, T(5, 5), T(40, 5),
       true, false, {}},
      {"wall across the start chunk, published", {"AA"}, nothing, wall_at_10, true, 0, T(5, 5), T(40, 5), true,
       false, {}},
      {"wall removed, not yet published", {"AA"}, wall_at_10, fill(T(10, 0), T(10, 31), '.'), false, 0, T(5, 5),
       T(40, 5), false, true, {{T(31, 0), T(32, 0)}}},
      {"tree felled in a wall, not yet published", {"AA"}, fill(T(10, 0), T(10, 31), 'T'),
       fill(T(10, 7), T(10, 7), '.'), false, 0, T(5, 5), T(40, 5), false, true, {{T(31, 0), T(32, 0)}}},
      {"wall across a middle chunk, not yet published", {"AAA"}, nothing, fill(T(40, 0), T(40, 31), '#'), false, 0,
       T(5, 5), T(70, 5), true, false, {}},
      {"the far side of the border flooded, not yet published", {"AA"}, nothing, fill(T(32, 0), T(32, 31), '~'), false,
       0, T(5, 5), T(40, 5), true, false, {}},
      {"the opening through the border moved on both sides", {"AA"},
       [](Navigation_World& w) {
         w.fill(T(31, 0), T(32, 31), '#');
         w.fill(T(31, 3), T(32, 3), '.');
       },
       [](Navigation_World& w) {
         w.fill(T(31, 3), T(32, 3), '#');
         w.fill(T(31, 9), T(32, 9), '.');
       },
       false, 0, T(5, 5), T(40, 5), true, true, {{T(31, 9), T(32, 9)}}},
      {"a blocked start loses the side that led on", {"AA"}, fill(T(10, 0), T(10, 31), '#'),
       fill(T(20, 0), T(20, 31), '~'), false, 0, T(10, 5), T(40, 5), true, false, {}},
      {"chunk made anew without the wall that blocked the end", {"AA"}, fill(T(40, 0), T(40, 31), '~'),
       [](Navigation_World& w) { w.regenerate(1, 0); }, false, 0, T(5, 5), T(50, 5), false, true,
       {{T(31, 0), T(32, 0)}}},
      {"chunk made anew with a wall the old one lacked", {"AA"}, nothing,
       [](Navigation_World& w) {
         w.regenerate(1, 0);
         w.fill(T(40, 0), T(40, 31), '~');
       },
       false, 0, T(5, 5), T(50, 5), true, false, {}},
      {"another unit's worker keeps the published copy until the refresh", {"AB"}, nothing,
       fill(T(40, 0), T(40, 31), '~'), false, 'A', T(5, 5), T(50, 5), true, true, {{T(31, 0), T(32, 0)}}},
      {"another unit's worker sees the refreshed copy", {"AB"}, nothing, fill(T(40, 0), T(40, 31), '~'), true, 'A',
       T(5, 5), T(50, 5), true, false, {}},
  };
  for (const Change_Case& c : cases) {
    SCOPED_TRACE(c.name);
    Navigation_World world(c.layout);
    c.before(world);
    publish_all();
    if (c.ticking) world.ticking = Navigation_World::as_unit(&world.unit(c.ticking));
    ASSERT_EQ(generated_tile_route_exists(c.start, c.end), c.found_before) << "before the change";
    world.ticking = nullptr;

    c.change(world);
    if (c.publish_change) publish_all();
    if (c.ticking) world.ticking = Navigation_World::as_unit(&world.unit(c.ticking));
    Navigation_Portal_Route route = find_navigation_portal_route(c.start, c.end);
    EXPECT_EQ(route.found, c.found);
    ASSERT_EQ(route.portals.count, s64(c.portals.size()));
    for (s64 i = 0; i < route.portals.count; i++) {
      EXPECT_TRUE(world_tile_equal(route.portals[i].exit_tile, c.portals[i].exit_tile)) << i;
      EXPECT_TRUE(world_tile_equal(route.portals[i].entry_tile, c.portals[i].entry_tile)) << i;
    }
    array_free(route.portals);
    if (!c.ticking) {
      Path_Result path = find_path(c.start, c.end);
      EXPECT_EQ(path.found, c.found) << "the tile path agrees with the route";
      array_free(path.path);
    }
    world.ticking = nullptr;
  }
}

}  // namespace

namespace {

// A thread's route tables live on after its first search; growing them while a caller has the
// temporary allocator pushed must not leave them in storage the next reset hands out again.
TEST(Navigation_Component_Cache, SearchTablesOutliveTheTemporaryStorageOfTheirFirstSearch) {
  Navigation_World world({"AAAA"});  // never published: every chunk's entry is rebuilt
  world.fill(T(40, 0), T(40, 30), '~');
  const world_tile start = T(5, 5), end = T(120, 5);
  const std::vector<ChunkPortal> expected = {
      {T(95, 0), T(96, 0)}, {T(63, 0), T(64, 0)}, {T(31, 0), T(32, 0)}};
  auto route_matches = [&] {
    Navigation_Portal_Route route = find_navigation_portal_route(start, end);
    bool same = route.found && route.portals.count == s64(expected.size());
    for (s64 i = 0; same && i < route.portals.count; i++) {
      same = world_tile_equal(route.portals[i].exit_tile, expected[i].exit_tile) &&
             world_tile_equal(route.portals[i].entry_tile, expected[i].entry_tile);
    }
    array_free(route.portals);
    return same;
  };
  bool first = false, later = false;
  std::thread searcher([&] {
    {
      Push_Allocator temporary(temporary_allocator());
      first = route_matches();
    }
    reset_temporary_storage();
    for (s64 i = 0; i < 64; i++) std::memset(temporary_alloc(1024), 0xAB, 1024);
    later = route_matches() && route_matches();
    reset_temporary_storage();
  });
  searcher.join();
  EXPECT_TRUE(first);
  EXPECT_TRUE(later);
}

}  // namespace

namespace {

// Every route check between begin_navigation_route_regions and its end answers as a search
// would, while each connected region of chunk components is searched once, however many checks
// start in it or how often they repeat.
TEST(Navigation_Component_Cache, RegionsAnswerEveryRouteCheckAsTheSearchAndSearchEachRegionOnce) {
  struct Region_Case {
    const char* name;
    std::vector<std::string> layout;
    std::function<void(Navigation_World&)> draw;
    bool publish;
    s64 regions;  // -1: not counted (scattered walls make many)
  };
  const Region_Case cases[] = {
      {"a wall splits the first chunk, the second one open", {"AA"}, fill(T(10, 0), T(10, 31), '~'), true, 2},
      {"the same wall drawn but not yet published", {"AA"}, fill(T(10, 0), T(10, 31), '~'), false, 2},
      {"a walled pen in the middle of three chunks", {"AAA"},
       [](Navigation_World& w) {
         w.fill(T(40, 4), T(50, 4), '#');
         w.fill(T(40, 14), T(50, 14), '#');
         w.fill(T(40, 4), T(40, 14), '#');
         w.fill(T(50, 4), T(50, 14), '#');
       },
       true, 2},
      {"an unready chunk between two ready ones", {"AaA"}, nothing, true, 2},
      {"a walled cross whose centre only diagonal steps reach", {"A"},
       [](Navigation_World& w) {
         w.fill(T(19, 20), T(21, 20), '#');
         w.fill(T(20, 19), T(20, 21), '#');
       },
       true, 1},
      {"scattered walls over two rows of chunks", {"AB", "AB"},
       [](Navigation_World& w) {
         std::mt19937_64 random(7);
         scatter_walls(w, random);
         w.fill(T(32, 20), T(63, 20), '~');
       },
       true, -1},
  };
  for (const Region_Case& c : cases) {
    SCOPED_TRACE(c.name);
    Navigation_World world(c.layout);
    c.draw(world);
    if (c.publish) publish_all();
    // Eight tiles spread over the whole layout, one on the first case's wall, one in the pen and
    // one at the cross's centre (each failed check is nine searches, so the plain answers are
    // kept few).
    std::vector<world_tile> tiles;
    const s64 width = s64(c.layout[0].size()) * 32, height = s64(c.layout.size()) * 32;
    for (s64 i = 0; i < 8; i++) tiles.push_back(T((i * 37 + 3) % width, (i * 23 + 5) % height));
    tiles.push_back(T(10, 7));
    tiles.push_back(T(45, 9));
    tiles.push_back(T(20, 20));
    std::vector<char> searched;
    for (const world_tile& start : tiles) {
      for (const world_tile& end : tiles) {
        searched.push_back(char(generated_tile_route_exists(start, end)));
        searched.push_back(char(generated_interaction_route_exists(start, end, true)));
        searched.push_back(char(generated_interaction_route_exists(start, end, false)));
      }
    }
    begin_navigation_route_regions();
    std::vector<char> from_regions;
    u32 labelled_once = 0;
    for (int pass = 0; pass < 2; pass++) {
      from_regions.clear();
      for (const world_tile& start : tiles) {
        for (const world_tile& end : tiles) {
          from_regions.push_back(char(generated_tile_route_exists(start, end)));
          from_regions.push_back(char(generated_interaction_route_exists(start, end, true)));
          from_regions.push_back(char(generated_interaction_route_exists(start, end, false)));
        }
      }
      if (pass == 0) labelled_once = navigation_route_regions_labelled();
      EXPECT_EQ(from_regions, searched) << "pass " << pass;
    }
    EXPECT_EQ(navigation_route_regions_labelled(), labelled_once) << "the second pass searched nothing";
    if (c.regions >= 0) {
      EXPECT_EQ(labelled_once, u32(c.regions));
    }
    end_navigation_route_regions();
    EXPECT_EQ(navigation_route_regions_labelled(), 0u);
    EXPECT_EQ(searched.front(), char(generated_tile_route_exists(tiles.front(), tiles.front())));
  }
}

// The regions outlive their span only while the chunk entries they were drawn from read the
// same: a wall (published or not), a unit that stops being ready and a peer that dies each make
// the next span label afresh and answer as a search would; an unchanged map is kept whole.
TEST(Navigation_Component_Cache, RegionsKeptForTheNextSpanOnlyWhileTheirChunksReadTheSame) {
  struct Keep_Case {
    const char* name;
    std::vector<std::string> layout;
    std::function<void(Navigation_World&)> change;
    bool kept;
  };
  const auto wall = [](Navigation_World& w) { w.fill(T(10, 0), T(10, 31), '#'); };
  const Keep_Case cases[] = {
      {"nothing changes", {"AA"}, [](Navigation_World&) {}, true},
      {"a wall drawn and published", {"AA"},
       [&](Navigation_World& w) {
         wall(w);
         publish_all();
       },
       false},
      {"a wall drawn, its chunk still dirty", {"AA"}, wall, false},
      {"the far unit stops being ready", {"AB"},
       [](Navigation_World& w) {
         w.unit('B').ready = false;
         publish_all();  // its entry is now unavailable
       },
       false},
      {"the peer owning the far chunk dies", {"A."}, [](Navigation_World& w) { w.live_peers.clear(); }, false},
  };
  const std::vector<world_tile> tiles = {T(3, 5), T(20, 7), T(40, 9), T(60, 30), T(10, 7)};
  auto answers = [&]() {
    std::vector<char> out;
    for (const world_tile& start : tiles) {
      for (const world_tile& end : tiles) {
        out.push_back(char(generated_tile_route_exists(start, end)));
        out.push_back(char(generated_interaction_route_exists(start, end, true)));
        out.push_back(char(generated_interaction_route_exists(start, end, false)));
      }
    }
    return out;
  };
  for (const Keep_Case& c : cases) {
    SCOPED_TRACE(c.name);
    Navigation_World world(c.layout);
    if (!world.chunk(1, 0)) {
      ChunkNavigationSummary open{};
      open.revision = 1;
      for (s64 i = 0; i < CHUNK_TILE_COUNT; i++) navigation_mask_set(open, make_local_tile(i & 31, i >> 5));
      ASSERT_TRUE(apply_chunk_navigation_summary(make_chunk_key(1, 0), 9, 1, open, "node-b", true));
      world.live_peers = {"node-b"};
    }
    publish_all();
    const std::vector<char> before = answers();
    begin_navigation_route_regions();
    EXPECT_EQ(answers(), before);
    const u32 labelled = navigation_route_regions_labelled();
    ASSERT_GT(labelled, 0u);
    end_navigation_route_regions();

    c.change(world);
    const std::vector<char> after = answers();
    if (!c.kept) {
      EXPECT_NE(after, before) << "the change must change some answer";
    }
    begin_navigation_route_regions();
    EXPECT_EQ(navigation_route_regions_labelled(), c.kept ? labelled : 0u);
    EXPECT_EQ(answers(), after);
    if (c.kept) {
      EXPECT_EQ(navigation_route_regions_labelled(), labelled) << "nothing searched again";
    }
    end_navigation_route_regions();
  }
}

}  // namespace
