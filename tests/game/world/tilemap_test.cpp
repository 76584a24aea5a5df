/*
 * Pins the life of a chunk: init_chunk creates it empty, get_chunk finds it again, and
 * remove_chunk or a storage reset drops it. The tests share the global tilemap and the world
 * ports, which the fixture resets around each test. Serials tie the steps together: a chunk
 * rebuilt under an old key gets a new serial, and chunk_generation_matches uses it to tell the two
 * apart. Removal and readiness also depend on generation_state and on answers from the ports.
 */
#include <gtest/gtest.h>

#include "engine/format.h"
#include "game/world/chunk.h"
#include "game/world_fixture.h"

using Tilemap_Test = World_Test;

TEST_F(Tilemap_Test, FreshChunkIsEmptyWithKeySerialAndRevision) {
  Chunk* chunk = init_chunk(make_chunk_key(-3, 7));
  ASSERT_NE(chunk, nullptr);
  EXPECT_EQ(chunk->key, make_chunk_key(-3, 7));
  EXPECT_EQ(chunk->generation_state, ChunkGenerationState::EMPTY);
  EXPECT_TRUE(chunk->navigation_dirty);
  EXPECT_EQ(chunk->terrain_revision, 1u);
  EXPECT_NE(chunk->generation_serial, 0u);
  EXPECT_EQ(chunk->unit, nullptr);
  EXPECT_EQ(chunk->blocks.count, 0);
  // ASSERT stops at the first wrong tile, where EXPECT could report a failure for every tile.
  for (s64 i = 0; i < CHUNK_TILE_COUNT; i++) {
    ASSERT_EQ(chunk->tiles[i], TILE_TYPE::NONE);
    ASSERT_EQ(chunk->block_occupants[i], 0u);
  }
}

TEST_F(Tilemap_Test, InitChunkOnAnExistingKeyDrawsNoSerial) {
  Chunk* first = init_chunk(make_chunk_key(0, 0));
  // READY differs from the EMPTY of a new chunk, so a second init_chunk that rebuilt the chunk
  // would show.
  first->generation_state = ChunkGenerationState::READY;
  u64 next = tilemap.next_chunk_generation_serial;
  EXPECT_EQ(init_chunk(make_chunk_key(0, 0)), first);
  EXPECT_EQ(first->generation_state, ChunkGenerationState::READY);
  EXPECT_EQ(tilemap.next_chunk_generation_serial, next);
}

TEST_F(Tilemap_Test, SerialsNeverRepeatAcrossRemovalResetAndWrap) {
  Chunk* chunk = init_chunk(make_chunk_key(1, 1));
  u64 first = chunk->generation_serial;
  ASSERT_TRUE(remove_chunk(make_chunk_key(1, 1)));
  chunk = init_chunk(make_chunk_key(1, 1));
  EXPECT_NE(chunk->generation_serial, first);
  // A match needs a chunk, the same key and the same serial; each false case here breaks just one
  // of the three.
  EXPECT_FALSE(chunk_generation_matches(chunk, make_chunk_key(1, 1), first));
  EXPECT_TRUE(chunk_generation_matches(chunk, make_chunk_key(1, 1), chunk->generation_serial));
  EXPECT_FALSE(chunk_generation_matches(chunk, make_chunk_key(1, 2), chunk->generation_serial));
  EXPECT_FALSE(chunk_generation_matches(nullptr, make_chunk_key(1, 1), chunk->generation_serial));

  // The counter holds the serial to be given next. A reset drops the chunks but keeps the counter,
  // so the next chunk gets exactly this value.
  u64 before_reset = tilemap.next_chunk_generation_serial;
  reset_tilemap_chunk_storage();
  EXPECT_EQ(get_chunk(make_chunk_key(1, 1)), nullptr);
  EXPECT_EQ(init_chunk(make_chunk_key(1, 1))->generation_serial, before_reset);

  // The largest serial is followed by 1, never by 0.
  tilemap.next_chunk_generation_serial = ~0ull;
  EXPECT_EQ(init_chunk(make_chunk_key(5, 5))->generation_serial, ~0ull);
  EXPECT_EQ(tilemap.next_chunk_generation_serial, 1u);
  EXPECT_EQ(init_chunk(make_chunk_key(6, 5))->generation_serial, 1u);
}

TEST_F(Tilemap_Test, GetChunkByKeyPositionAndTile) {
  Chunk* chunk = init_chunk(make_chunk_key(-1, -2));
  EXPECT_EQ(get_chunk(make_chunk_key(-1, -2)), chunk);
  // Chunk coordinates round down, not toward zero: floor(-1 / 32) = -1 and floor(-33 / 32) = -2.
  // The chunk spans x -32 to -1 and y -64 to -33, so this tile and the next are its opposite
  // corners.
  EXPECT_EQ(get_chunk(make_world_tile(-1, -33)), chunk);
  EXPECT_EQ(get_chunk(make_world_tile(-32, -64)), chunk);
  EXPECT_EQ(get_chunk(v2(-0.5f, -1024.5f)), chunk);
  // Column 0 belongs to chunk (0, -2), which was never created; a lookup returns null and does not
  // create it.
  EXPECT_EQ(get_chunk(make_world_tile(0, -33)), nullptr);
  EXPECT_EQ(get_chunk(v2(0, -1024.5f)), nullptr);
}

TEST_F(Tilemap_Test, ChunksKeepTheirAddressesWhileOthersComeAndGo) {
  std::vector<std::pair<chunk_key, Chunk*>> kept;
  for (s64 i = 0; i < 40; i++) kept.push_back({make_chunk_key(i, -i), init_chunk(make_chunk_key(i, -i))});
  // Removing the 20 even entries and then adding 40 new chunks invites storage to move or reuse
  // slots; the 20 odd ones must keep both address and key.
  for (s64 i = 0; i < 40; i += 2) ASSERT_TRUE(remove_chunk(make_chunk_key(i, -i)));
  for (s64 i = 100; i < 140; i++) init_chunk(make_chunk_key(i, i));
  for (s64 i = 1; i < 40; i += 2) {
    EXPECT_EQ(get_chunk(kept[i].first), kept[i].second);
    EXPECT_EQ(kept[i].second->key, kept[i].first);
  }
}

TEST_F(Tilemap_Test, RemoveChunkRefusesWhileGeneratingAndAbsentKeys) {
  EXPECT_FALSE(remove_chunk(make_chunk_key(9, 9)));
  Chunk* chunk = init_chunk(make_chunk_key(9, 9));
  for (ChunkGenerationState state : {ChunkGenerationState::GENERATING_TILES, ChunkGenerationState::TILES_READY,
                                     ChunkGenerationState::FINALIZING}) {
    SCOPED_TRACE(tprint("%", state));
    chunk->generation_state = state;
    EXPECT_TRUE(chunk_is_generating(chunk));
    EXPECT_FALSE(remove_chunk(make_chunk_key(9, 9)));
    EXPECT_EQ(get_chunk(make_chunk_key(9, 9)), chunk);
  }
  chunk->generation_state = ChunkGenerationState::READY;
  EXPECT_FALSE(chunk_is_generating(chunk));
  EXPECT_TRUE(remove_chunk(make_chunk_key(9, 9)));
  EXPECT_EQ(get_chunk(make_chunk_key(9, 9)), nullptr);
}

namespace {
bool refuse_every_removal(Chunk*) { return false; }
}  // namespace

TEST_F(Tilemap_Test, RemoveChunkAsksTheTarget) {
  init_chunk(make_chunk_key(2, 2));
  world_ports().chunk_removal_allowed = refuse_every_removal;
  EXPECT_FALSE(remove_chunk(make_chunk_key(2, 2)));
  EXPECT_NE(get_chunk(make_chunk_key(2, 2)), nullptr);
  // With no port installed nothing objects, so the same removal now succeeds.
  world_ports().chunk_removal_allowed = nullptr;
  EXPECT_TRUE(remove_chunk(make_chunk_key(2, 2)));
}

TEST_F(Tilemap_Test, ChunkIsReadyNeedsReadyStateAndAnAuthoritativeReadyUnit) {
  Fake_Unit not_authoritative{false, true};
  Fake_Unit not_ready{true, false};
  struct Case {
    const char* name;
    ChunkGenerationState state;
    Fake_Unit* fake;
    bool ready;
  };
  // Each false row changes one condition of the first row, so a failure points at the check that
  // was lost.
  const Case cases[] = {
      {"ready chunk, ready unit", ChunkGenerationState::READY, &ready_unit, true},
      {"no unit", ChunkGenerationState::READY, nullptr, false},
      {"unit not authoritative", ChunkGenerationState::READY, &not_authoritative, false},
      {"unit not ready", ChunkGenerationState::READY, &not_ready, false},
      {"chunk still finalizing", ChunkGenerationState::FINALIZING, &ready_unit, false},
  };
  Chunk* chunk = init_chunk(make_chunk_key(0, 0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chunk->generation_state = c.state;
    // The fixture's port dereferences the unit, so chunk_is_ready has to rule out null before it
    // asks.
    chunk->unit = c.fake ? unit(*c.fake) : nullptr;
    EXPECT_EQ(chunk_is_ready(chunk), c.ready);
  }
  EXPECT_FALSE(chunk_is_ready(nullptr));
  mark_chunk_navigation_dirty(nullptr);  // an absent chunk is ignored
}
