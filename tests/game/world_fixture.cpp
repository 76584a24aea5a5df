#include "world_fixture.h"

#include <vector>

#include "game/default_objects.h"

namespace {

bool fake_unit_ready(const SimulationUnit* unit) {
  const Fake_Unit* fake = reinterpret_cast<const Fake_Unit*>(unit);
  return fake->authoritative && fake->ready;
}

}  // namespace

void World_Test::SetUp() {
  world_ports() = World_Ports{};
  world_ports().unit_is_authoritative_and_ready = fake_unit_ready;
  reset_cdo_registries_for_testing();
  init_tilemap();
  tilemap.block_to_chunk.clear();
}

void World_Test::TearDown() {
  reset_tilemap_chunk_storage();
  tilemap.block_to_chunk.clear();
  world_ports() = World_Ports{};
  reset_cdo_registries_for_testing();
}

Chunk* World_Test::ready_chunk(chunk_key key) {
  Chunk* chunk = init_chunk(key);
  chunk->generation_state = ChunkGenerationState::READY;
  chunk->unit = unit(ready_unit);
  for (TILE_TYPE& tile : chunk->tiles) tile = TILE_TYPE::GRASS;
  return chunk;
}

void World_Test::set_default_footprint(const Type_Info* kind, vec2l footprint) {
  // A record of the kind from its initialiser, with the footprint changed.
  std::vector<unsigned char> storage(size_t(kind->size));
  kind->initialize(storage.data());
  Block* block = reinterpret_cast<Block*>(storage.data());
  block->footprint = footprint;
  ASSERT_TRUE(publish_reloaded_cdo(kind, storage.data()));
  ASSERT_EQ(block_cdo(kind)->footprint, footprint);
}
