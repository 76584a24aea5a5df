#pragma once
// A clean tilemap per test, with in-memory stand-ins for the simulation's units and the block
// defaults, installed through the world ports.
#include <gtest/gtest.h>

#include <map>

#include "game/chunk.h"
#include "game/world_ports.h"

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
  // The default footprint of a kind, as its default object would give it.
  void set_default_footprint(const Type_Info* kind, vec2l footprint);

  Fake_Unit ready_unit;

 public:
  static std::map<const Type_Info*, Block> defaults;  // the default objects the tests installed
};
