/*
 * Gives each test a fresh global tilemap and world ports answered from memory. SetUp clears the
 * ports before it installs the fakes, and TearDown clears them again so nothing leaks into the
 * next test. Block defaults live in one static map that set_default_footprint fills and the
 * block_cdo port reads.
 */
#include "world_fixture.h"

#include <map>

namespace {

bool fake_unit_ready(const SimulationUnit* unit) {
  // Undoes the cast made by unit(), so only pointers to a Fake_Unit may reach this port.
  const Fake_Unit* fake = reinterpret_cast<const Fake_Unit*>(unit);
  return fake->authoritative && fake->ready;
}

// Default objects by kind; a reload replaces the entry, as the registry publishes a new object.
std::map<const Type_Info*, Block>& fake_defaults() {
  static std::map<const Type_Info*, Block> defaults;
  return defaults;
}

const Block* fake_block_cdo(const Type_Info* kind) {
  auto it = fake_defaults().find(kind);
  return it == fake_defaults().end() ? nullptr : &it->second;
}

}  // namespace

void World_Test::SetUp() {
  world_ports() = World_Ports{};
  world_ports().unit_is_authoritative_and_ready = fake_unit_ready;
  world_ports().block_cdo = fake_block_cdo;
  fake_defaults().clear();
  init_tilemap();
  tilemap.block_to_chunk.clear();
}

void World_Test::TearDown() {
  reset_tilemap_chunk_storage();
  tilemap.block_to_chunk.clear();
  world_ports() = World_Ports{};
  fake_defaults().clear();
}

Chunk* World_Test::ready_chunk(chunk_key key) {
  Chunk* chunk = init_chunk(key);
  chunk->generation_state = ChunkGenerationState::READY;
  chunk->unit = unit(ready_unit);
  for (TILE_TYPE& tile : chunk->tiles) tile = TILE_TYPE::GRASS;
  return chunk;
}

void World_Test::set_default_footprint(const Type_Info* kind, vec2l footprint) {
  Block block;
  block.block_type = kind;
  block.footprint = footprint;
  // Assigning to an existing entry keeps its address, so a pointer handed out earlier sees the new
  // footprint.
  fake_defaults()[kind] = block;
}
