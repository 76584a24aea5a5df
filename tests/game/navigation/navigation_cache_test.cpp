// Walkability masks, component labels, received summaries, the refresh of local chunks and how
// the cache is read for local and remote chunks.
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>

#include "game/navigation/navigation_cache.h"
#include "game/navigation/navigation_mask.h"
#include "game/navigation_world.h"

namespace {

// The last value a revision can take. Adding 1 would wrap to 0, which is not a valid revision, so
// the tests expect counting to go on at 1.
constexpr u64 LARGEST = std::numeric_limits<u64>::max();

// Every tile not listed is blocked, so an empty list describes a chunk with nowhere to walk.
ChunkNavigationSummary summary_with(u64 revision, std::initializer_list<local_tile> walkable) {
  ChunkNavigationSummary s{};
  s.revision = revision;
  for (local_tile t : walkable) navigation_mask_set(s, t);
  return s;
}

TEST(Navigation_Mask, BitOrderAndBounds) {
  ChunkNavigationSummary s = summary_with(1, {make_local_tile(9, 2), make_local_tile(0, 31), make_local_tile(31, 31)});
  // A tile's bit is y * 32 + x, lowest bit of each byte first. Tile (9, 2) is bit 73, so byte 9,
  // bit 1, value 2; (0, 31) is bit 992, the lowest bit of byte 124; (31, 31) is bit 1023, the
  // highest bit of byte 127.
  EXPECT_EQ(s.walkability_mask[9], 2);
  EXPECT_EQ(s.walkability_mask[124], 1);
  EXPECT_EQ(s.walkability_mask[127], 0x80);
  EXPECT_FALSE(navigation_mask_contains(s, make_local_tile(-1, 0)));
  // Without a bounds check, x = 32 would land on bit 32, which belongs to tile (0, 1).
  EXPECT_FALSE(navigation_mask_contains(s, make_local_tile(32, 0)));
  EXPECT_TRUE(navigation_mask_contains(s, make_local_tile(9, 2)));
  // The revisions 1 and 7 differ, so equality is about the mask alone.
  EXPECT_TRUE(navigation_masks_equal(s, summary_with(7, {make_local_tile(9, 2), make_local_tile(0, 31), make_local_tile(31, 31)})));
}

TEST(Navigation_Mask, SummaryFollowsTerrainOccupantsAndUnitState) {
  Navigation_World world({"A"});
  // One character per tile, from (0, 0) rightwards, in the order of the names below. Wheat stands
  // on its tile and still leaves it walkable, while a tree does not.
  world.draw(make_world_tile(0, 0), {"~TW#."});
  Navigation_Summary_Result built = chunk_navigation_summary_from_chunk(world.chunk(0, 0), 42);
  ASSERT_TRUE(built.ok);
  EXPECT_EQ(built.summary.revision, 42u);
  const char* names[] = {"water", "tree", "wheat", "reserved occupant", "grass"};
  bool walkable[] = {false, false, true, false, true};
  for (s64 x = 0; x < 5; x++) {
    EXPECT_EQ(navigation_mask_contains(built.summary, make_local_tile(x, 0)), walkable[x]) << names[x];
    // The mask and the tile test must agree as long as the unit is ready; the next block shows
    // where they part.
    EXPECT_EQ(is_traversable(world.chunk(0, 0), make_local_tile(x, 0)), walkable[x]) << names[x];
  }

  world.unit('A').ready = false;  // authoritative but not ready: a summary, but no walking
  built = chunk_navigation_summary_from_chunk(world.chunk(0, 0), 1);
  EXPECT_TRUE(built.ok);
  EXPECT_TRUE(navigation_mask_contains(built.summary, make_local_tile(4, 0)));
  EXPECT_FALSE(is_traversable(world.chunk(0, 0), make_local_tile(4, 0)));

  world.unit('A').authoritative = false;
  built = chunk_navigation_summary_from_chunk(world.chunk(0, 0), 9);
  EXPECT_FALSE(built.ok);
  // A failed build must hand back an empty summary: neither the revision 9 passed in nor the grass
  // tile may show through.
  EXPECT_EQ(built.summary.revision, 0u);
  EXPECT_FALSE(navigation_mask_contains(built.summary, make_local_tile(4, 0)));
}

TEST(Navigation_Components, LabelsInRowMajorOrderWithoutCuttingWallCorners) {
  // The top-left pair; a pair at x = 5; and (2, 1), which touches the first pair only through
  // the corner between two blocked tiles, so it is a component of its own.
  ChunkNavigationSummary s = summary_with(1, {make_local_tile(0, 0), make_local_tile(1, 0), make_local_tile(2, 1),
                                              make_local_tile(5, 0), make_local_tile(5, 1)});
  u16 labels[CHUNK_TILE_COUNT];
  // Labels are given in the order in which a row by row scan first meets a component: the top-left
  // pair is 1, the pair at x = 5 is 2 because it starts in row 0, and (2, 1) in row 1 comes last
  // as 3.
  EXPECT_EQ(derive_navigation_components(s, labels), 3);
  EXPECT_EQ(labels[0], 1);
  EXPECT_EQ(labels[1], 1);
  EXPECT_EQ(labels[5], 2);
  EXPECT_EQ(labels[32 + 5], 2);
  EXPECT_EQ(labels[32 + 2], 3);
  // Blocked tiles carry 0, so real labels start at 1.
  EXPECT_EQ(labels[2], 0);

  navigation_mask_set(s, make_local_tile(1, 1));  // one free straight neighbour joins them
  EXPECT_EQ(derive_navigation_components(s, labels), 2);
  EXPECT_EQ(labels[32 + 2], 1);
}

TEST(Navigation_Components, CacheEntryEdgesOwnerAndEndpointComponents) {
  ChunkNavigationSummary s{};
  s.revision = 3;
  for (s64 y = 0; y < 32; y++) {
    for (s64 x = 0; x < 32; x++) {
      if (x != 10) navigation_mask_set(s, make_local_tile(x, y));  // a wall column splits the chunk
    }
  }
  ChunkNavigationCacheEntry e = chunk_navigation_cache_entry(s, 7, 2, "node-a", true);
  EXPECT_EQ(e.unit_id, 7u);
  EXPECT_EQ(e.authority_epoch, 2u);
  EXPECT_EQ(navigation_owner_id(e), "node-a");
  EXPECT_TRUE(e.available);
  // Each edge array is indexed by the coordinate that runs along the edge: y on the two x edges, x
  // on the two y edges. The wall at x = 10 leaves component 1 to its left and 2 to its right, and
  // shows as 0 at position 10 of the y edge.
  EXPECT_EQ(e.boundary_components[NAVIGATION_EDGE_NEGATIVE_X][5], 1);
  EXPECT_EQ(e.boundary_components[NAVIGATION_EDGE_POSITIVE_X][5], 2);
  EXPECT_EQ(e.boundary_components[NAVIGATION_EDGE_NEGATIVE_Y][10], 0);
  EXPECT_EQ(e.boundary_components[NAVIGATION_EDGE_POSITIVE_Y][3], 1);
  EXPECT_EQ(e.boundary_components[NAVIGATION_EDGE_POSITIVE_Y][30], 2);

  // An owner id of 65 bytes is dropped, not cut to 64, and the entry is unavailable although true
  // was passed. A full 64 bytes still fit.
  ChunkNavigationCacheEntry long_owner = chunk_navigation_cache_entry(s, 7, 2, std::string(65, 'n'), true);
  EXPECT_EQ(long_owner.owner_node_id_count, 0);
  EXPECT_FALSE(long_owner.available);
  EXPECT_EQ(navigation_owner_id(chunk_navigation_cache_entry(s, 7, 2, std::string(64, 'n'), true)).size(), 64u);

  // Eight slots, one for each neighbour a blocked tile can have.
  u16 components[8];
  EXPECT_EQ(navigation_endpoint_components(s, make_local_tile(3, 3), true, components), 1);
  EXPECT_EQ(components[0], 1);
  // The tile lies in the wall, so the answer comes from its neighbours. Three of them on each side
  // are walkable, and each component is still listed once.
  ASSERT_EQ(navigation_endpoint_components(s, make_local_tile(10, 3), true, components), 2);
  EXPECT_EQ(components[0], 1);  // (-1, 0) is checked first
  EXPECT_EQ(components[1], 2);
  // Without leave to start on a blocked tile, the same tile has no components at all.
  EXPECT_EQ(navigation_endpoint_components(s, make_local_tile(10, 3), false, components), 0);
}

// One summary offered to the cache. The expected revision afterwards is 0 when no entry should
// exist.
struct Apply_Case {
  const char* name;
  bool cached;  // an entry of unit 4, epoch 2, owner "node-b", revision 5 is there first
  u64 unit_id, epoch, revision;
  std::string owner;
  bool stored;
  u64 revision_after;
};

TEST(Navigation_Cache, ApplyReceivedSummaries) {
  const std::string too_long(65, 'x');
  const Apply_Case cases[] = {
      {"first summary of a chunk is stored", false, 4, 2, 5, "node-b", true, 5},
      {"same revision of the same owner is refused", true, 4, 2, 5, "node-b", false, 5},
      {"older revision is refused", true, 4, 2, 4, "node-b", false, 5},
      {"newer revision of the same owner is stored", true, 4, 2, 6, "node-b", true, 6},
      {"another node's newer revision is refused", true, 4, 2, 9, "node-c", false, 5},
      {"another unit's summary is refused", true, 8, 2, 9, "node-b", false, 5},
      {"another epoch's summary is refused", true, 4, 3, 9, "node-b", false, 5},
      {"owner id over 64 bytes is refused", false, 4, 2, 5, too_long, false, 0},
      {"zero unit is refused", false, 0, 2, 5, "node-b", false, 0},
      {"zero epoch is refused", false, 4, 0, 5, "node-b", false, 0},
      {"zero revision is refused", false, 4, 2, 0, "node-b", false, 0},
  };
  Navigation_World world({});
  const chunk_key key = make_chunk_key(3, -2);
  for (const Apply_Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cache is shared by the whole process, so an entry left by one case would decide the
    // next.
    reset_chunk_navigation_summaries();
    if (c.cached) {
      ASSERT_TRUE(apply_chunk_navigation_summary(key, 4, 2, summary_with(5, {}), "node-b", true));
    }
    EXPECT_EQ(apply_chunk_navigation_summary(key, c.unit_id, c.epoch, summary_with(c.revision, {make_local_tile(1, 1)}),
                                             c.owner, true),
              c.stored);
    const ChunkNavigationCacheEntry* e = chunk_navigation_cache.find(key);
    // A refusal must also leave the earlier entry alone: after the refused revision 9 of another
    // node, the cache still reads 5.
    EXPECT_EQ(e ? e->summary.revision : 0, c.revision_after);
  }
}

TEST(Navigation_Cache, ReceivedRestartAfterTheLargestRevisionIsAccepted) {
  Navigation_World world({});
  const chunk_key key = make_chunk_key(0, 5);
  ASSERT_TRUE(apply_chunk_navigation_summary(key, 4, 2, summary_with(LARGEST, {}), "node-b", true));
  // Only a revision of exactly 1 counts as a restart after the largest one; 2 is simply older and
  // is refused.
  EXPECT_FALSE(apply_chunk_navigation_summary(key, 4, 2, summary_with(2, {}), "node-b", true));
  EXPECT_TRUE(apply_chunk_navigation_summary(key, 4, 2, summary_with(1, {make_local_tile(0, 0)}), "node-b", true));
  EXPECT_EQ(chunk_navigation_cache.find(key)->summary.revision, 1u);
}

TEST(Navigation_Cache, RefreshStampsRevisionsByOwnerAndEpoch) {
  Navigation_World world({"A"});
  Chunk* chunk = world.chunk(0, 0);
  Navigation_Refresh_Result r = refresh_chunk_navigation_summary(chunk);
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.summary.revision, 1u);
  EXPECT_EQ(navigation_owner_id(*chunk_navigation_cache.find(chunk->key)), "node-a");

  // Refreshing an unchanged chunk succeeds without reporting a change, so ok and changed have to
  // be read separately.
  r = refresh_chunk_navigation_summary(chunk);
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.changed) << "nothing changed";

  world.draw(make_world_tile(4, 4), {"~"});
  r = refresh_chunk_navigation_summary(chunk);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.summary.revision, 2u) << "a mask change advances the revision";

  // Readiness is kept beside the mask. Losing it changes the entry but not the revision, which
  // stays at 2.
  world.unit('A').ready = false;
  r = refresh_chunk_navigation_summary(chunk);
  EXPECT_TRUE(r.changed) << "availability changed";
  EXPECT_EQ(r.summary.revision, 2u);
  EXPECT_FALSE(chunk_navigation_cache.find(chunk->key)->available);
  world.unit('A').ready = true;

  // The unit is ready again as well, so this refresh sees two differences, and the new epoch
  // decides the revision.
  world.unit('A').authority_epoch = 2;
  r = refresh_chunk_navigation_summary(chunk);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.summary.revision, 1u) << "a new epoch restarts at 1";
  EXPECT_EQ(chunk_navigation_cache.find(chunk->key)->authority_epoch, 2u);

  world.unit('A').id = 77;  // another unit took the chunk with the same mask: same revision
  r = refresh_chunk_navigation_summary(chunk);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.summary.revision, 1u);
  EXPECT_EQ(chunk_navigation_cache.find(chunk->key)->unit_id, 77u);

  // In this state the chunk yields no summary, so the refresh fails even though an entry from
  // before is cached.
  chunk->generation_state = ChunkGenerationState::TILES_READY;
  r = refresh_chunk_navigation_summary(chunk);
  EXPECT_FALSE(r.ok);
}

TEST(Navigation_Cache, RefreshAtTheLargestRevisionRestartsInsteadOfStayingDirty) {
  Navigation_World world({"A"});
  Chunk* chunk = world.chunk(0, 0);
  ASSERT_TRUE(refresh_chunk_navigation_summary(chunk).ok);
  // Written straight into the cached entry, since no test could count up to this value by
  // refreshing.
  chunk_navigation_cache.find(chunk->key)->summary.revision = LARGEST;
  world.draw(make_world_tile(1, 1), {"#"});
  Navigation_Refresh_Result r = refresh_chunk_navigation_summary(chunk);
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.summary.revision, 1u);
  EXPECT_FALSE(navigation_mask_contains(chunk_navigation_cache.find(chunk->key)->summary, make_local_tile(1, 1)));
  // A receiver holding the largest revision of this owner takes the restart.
  const chunk_key elsewhere = make_chunk_key(9, 9);
  ASSERT_TRUE(apply_chunk_navigation_summary(elsewhere, 1, 1, summary_with(LARGEST, {}), "node-a", true));
  // Ties both ends together: the revision a sender restarts with has to be one that a receiver at
  // the largest revision accepts.
  EXPECT_TRUE(apply_chunk_navigation_summary(elsewhere, 1, 1, r.summary, "node-a", true));
}

TEST(Navigation_Cache, ReadsComputeLocalChunksAndTrustRemoteOnesWhileTheirOwnerLives) {
  // Two chunks side by side, (0, 0) of unit A and (1, 0) of unit B.
  Navigation_World world({"AB"});
  Chunk* a = world.chunk(0, 0);
  // Local, never refreshed: computed from the tiles, revision 1, not stored.
  Navigation_Entry_Lookup got = get_chunk_navigation_cache_entry(a->key);
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.entry.summary.revision, 1u);
  // A read computes the entry for its caller only; storing it is left to the refresh.
  EXPECT_EQ(chunk_navigation_cache.find(a->key), nullptr);

  ASSERT_TRUE(refresh_chunk_navigation_summary(a).ok);
  // The flag is cleared by hand here, so whoever calls the refresh has to mark the chunk clean.
  a->navigation_dirty = false;
  world.draw(make_world_tile(2, 2), {"~"});
  a->navigation_dirty = false;  // a clean chunk answers from the cache, stale or not
  EXPECT_TRUE(navigation_tile_is_walkable(make_world_tile(2, 2)));
  a->navigation_dirty = true;  // a dirty one is recomputed
  EXPECT_FALSE(navigation_tile_is_walkable(make_world_tile(2, 2)));

  // The worker of unit B reads A's chunk from the cache, under A's owner's liveness.
  world.ticking = Navigation_World::as_unit(&world.unit('B'));
  EXPECT_TRUE(navigation_tile_is_walkable(make_world_tile(2, 2))) << "the cached copy";
  // This stays false to the end of the test, and the lookups of the remote chunk below still
  // succeed, as they depend on the live peers.
  world.node_may_simulate = false;
  EXPECT_FALSE(get_chunk_navigation_cache_entry(a->key).ok);
  world.ticking = nullptr;

  // A chunk of another node.
  const chunk_key remote = make_chunk_key(5, 0);
  EXPECT_FALSE(get_chunk_navigation_cache_entry(remote).ok) << "nothing cached";
  ASSERT_TRUE(apply_chunk_navigation_summary(remote, 9, 1, summary_with(1, {make_local_tile(0, 0)}), "node-b", true));
  EXPECT_FALSE(get_chunk_navigation_cache_entry(remote).ok) << "owner not a live peer";
  world.live_peers = {"node-b"};
  // Chunk (5, 0) starts at x = 5 * 32 = 160, so this is its one walkable tile and 161 is blocked.
  EXPECT_TRUE(navigation_tile_is_walkable(make_world_tile(160, 0)));
  EXPECT_FALSE(navigation_tile_is_walkable(make_world_tile(161, 0)));
  // The peer still lives and the newer summary is stored, but it says the unit is not ready, and
  // that alone makes the lookup fail.
  ASSERT_TRUE(apply_chunk_navigation_summary(remote, 9, 1, summary_with(2, {make_local_tile(0, 0)}), "node-b", false));
  EXPECT_FALSE(get_chunk_navigation_cache_entry(remote).ok) << "owner's unit not ready";
}

}  // namespace

namespace {

// The summary answers occupants from one pass over the stored blocks; it must agree with the
// tile test everywhere, duplicate ids and unknown ids included.
TEST(Navigation_Mask, SummaryAgreesWithTheTileTestOnADenseChunk) {
  Navigation_World world({"A"});
  Chunk* chunk = world.chunk(0, 0);
  // A fixed seed gives the same chunk on every run, so a reported tile index can be looked at
  // again.
  std::mt19937_64 random(3);
  for (s64 i = 0; i < CHUNK_TILE_COUNT; i++) {
    // The index counts tiles row by row: 70 is x = 70 & 31 = 6 and y = 70 >> 5 = 2.
    world_tile tile = make_world_tile(i & 31, i >> 5);
    const char* kinds[] = {".", "~", "#", "T", "W"};
    world.draw(tile, {kinds[random() % 5]});
  }
  // A wheat block whose id a tree already carries: the tree, stored first in kind order, wins.
  Wheat shadow;
  // Takes the id of the occupant at tile 0, or 1 if that tile has none.
  shadow.block.id = chunk->block_occupants[0] ? chunk->block_occupants[0] : 1;
  // Only the stored blocks gain this wheat; no tile is pointed at it, so the shared id is the only
  // way it could affect the mask.
  block_storage_add(chunk->blocks, shadow);
  chunk->block_occupants[5] = 999999;  // an id nothing stores
  Navigation_Summary_Result built = chunk_navigation_summary_from_chunk(chunk, 1);
  ASSERT_TRUE(built.ok);
  for (s64 i = 0; i < CHUNK_TILE_COUNT; i++) {
    local_tile local = make_local_tile(i & 31, i >> 5);
    EXPECT_EQ(navigation_mask_contains(built.summary, local), is_traversable(chunk, local)) << i;
  }
}

}  // namespace
