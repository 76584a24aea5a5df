#pragma once
// A clean tilemap per test, with in-memory stand-ins for the simulation's units and the block
// default objects, installed through the world ports.
#include <gtest/gtest.h>

#include <vector>

#include "game/world/chunk.h"
#include "game/world/world_ports.h"

// Stands in for a simulation unit; the ports read it back from the SimulationUnit pointer.
struct Fake_Unit {
  bool authoritative = true;
  bool ready = true;
};

class World_Test : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  SimulationUnit* unit(Fake_Unit& fake) { return reinterpret_cast<SimulationUnit*>(&fake); }
  // A READY chunk owned by the authoritative, ready unit, every tile GRASS.
  Chunk* ready_chunk(chunk_key key);
  // Replaces the kind's default object by one with this footprint, as a hot reload does.
  void set_default_footprint(const Type_Info* kind, vec2l footprint);

  Fake_Unit ready_unit;
};

// A block of a kind with its id and corner tile; everything else as the kind's initialiser.
template <typename Kind>
Kind make_block(u64 id, vec2l pos) {
  Kind record{};
  record.block.id = id;
  record.block.pos = pos;
  return record;
}

// The occupant values of a rectangle of level-0 tiles of one chunk, for compact comparisons.
inline std::vector<u64> occupants(const Chunk* chunk, vec2l from, vec2l size) {
  std::vector<u64> out;
  for (s64 y = from.y; y < from.y + size.y; y++) {
    for (s64 x = from.x; x < from.x + size.x; x++) out.push_back(chunk->block_occupants[(y & 31) * 32 + (x & 31)]);
  }
  return out;
}
