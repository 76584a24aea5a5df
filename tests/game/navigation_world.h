#pragma once
// A small world for navigation tests: chunks laid out as a letter map (one letter per chunk:
// its unit; upper case ready, lower case not ready; '.' no chunk), all grass, with tiles drawn
// over it as ASCII ('.' grass, '~' water, '#' reserved occupant, 'T' tree, 'W' wheat). Installs
// the world and navigation ports over in-memory units for its lifetime (one world at a time).
// Unit ids: 'A' is 1, 'B' 2, ...; 'a' is 101, 'b' 102, ...
#include <map>
#include <string>
#include <vector>

#include "game/world/chunk.h"

struct Navigation_Test_Unit {
  u64 id = 0;
  u64 authority_epoch = 1;
  bool authoritative = true;
  bool ready = true;
};

class Navigation_World {
 public:
  explicit Navigation_World(const std::vector<std::string>& layout);
  ~Navigation_World();
  Navigation_World(const Navigation_World&) = delete;
  Navigation_World& operator=(const Navigation_World&) = delete;

  // Paints rows starting at the world tile `origin` (row r at origin.y + r).
  void draw(world_tile origin, const std::vector<std::string>& rows);
  // Fills an inclusive rectangle of tiles with one drawing character.
  void fill(world_tile min, world_tile max, char c);
  // Removes the chunk and makes it again under the same unit, all grass and READY: a new chunk
  // at the same key, as after a reload, while the navigation cache still holds the old entry.
  void regenerate(s64 x, s64 y);
  Navigation_Test_Unit& unit(char letter) { return units_[letter]; }
  static const SimulationUnit* as_unit(const Navigation_Test_Unit* u) { return reinterpret_cast<const SimulationUnit*>(u); }
  Chunk* chunk(s64 x, s64 y) { return get_chunk(make_chunk_key(x, y)); }

  const SimulationUnit* ticking = nullptr;  // the unit the test thread pretends to tick
  std::string node_id = "node-a";
  bool node_may_simulate = true;
  std::vector<std::string> live_peers;

 private:
  void paint(world_tile tile, char c);
  std::map<char, Navigation_Test_Unit> units_;
  u64 next_block_id_ = 1000;
};
