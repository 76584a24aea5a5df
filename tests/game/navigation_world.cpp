/*
 * Builds a small chunk world in memory and points the global world and navigation ports at it, so
 * navigation code can run against plain test units. The constructor resets the tilemap and
 * summaries, installs the ports, then makes one chunk for each letter in the layout. Drawing and
 * filling both end in paint, which changes one tile and marks its chunk dirty. The port lambdas
 * capture nothing and find the current world through one file-level pointer, so two worlds cannot
 * be alive together. The destructor clears the chunks, the summaries, the ports and that pointer.
 */
#include "navigation_world.h"

#include <algorithm>

#include "game/navigation/navigation_cache.h"
#include "game/navigation/navigation_ports.h"
#include "game/world/world_ports.h"

namespace {

Navigation_World* active = nullptr;

// Undoes as_unit: these pointers address a Navigation_Test_Unit, so code that reads SimulationUnit
// members through one would read the wrong memory.
const Navigation_Test_Unit* fake(const SimulationUnit* unit) { return reinterpret_cast<const Navigation_Test_Unit*>(unit); }

}  // namespace

Navigation_World::Navigation_World(const std::vector<std::string>& layout) {
  active = this;
  init_tilemap();
  reset_chunk_navigation_summaries();
  world_ports().unit_is_authoritative_and_ready = [](const SimulationUnit* u) {
    return fake(u)->authoritative && fake(u)->ready;
  };
  Navigation_Ports& ports = navigation_ports();
  ports.unit_facts = [](const SimulationUnit* u) {
    return Navigation_Unit_Facts{fake(u)->id, fake(u)->authority_epoch, fake(u)->authoritative};
  };
  ports.find_ready_unit_containing = [](chunk_key key) -> const SimulationUnit* {
    Chunk* c = get_chunk(key);
    if (!c || !c->unit || !unit_is_authoritative_and_ready(c->unit)) return nullptr;
    return c->unit;
  };
  ports.current_thread_unit = [] { return active->ticking; };
  ports.this_node_id = []() -> std::string_view { return active->node_id; };
  ports.this_node_may_simulate = [] { return active->node_may_simulate; };
  ports.peer_node_is_live = [](std::string_view id) {
    return std::find(active->live_peers.begin(), active->live_peers.end(), id) != active->live_peers.end();
  };

  for (s64 y = 0; y < s64(layout.size()); y++) {
    for (s64 x = 0; x < s64(layout[y].size()); x++) {
      char letter = layout[y][x];
      if (letter == '.') continue;
      // The first use of a letter creates its unit, and a repeated letter shares it between
      // chunks. Map nodes do not move on insertion, so the pointers stored in chunks stay good.
      Navigation_Test_Unit& u = unit(letter);
      bool ready = letter < 'a';
      u.id = ready ? u64(letter - 'A' + 1) : u64(letter - 'a' + 101);
      u.ready = ready;
      Chunk* c = init_chunk(make_chunk_key(x, y));
      std::fill(std::begin(c->tiles), std::end(c->tiles), TILE_TYPE::GRASS);
      c->generation_state = ChunkGenerationState::READY;
      c->unit = const_cast<SimulationUnit*>(as_unit(&u));
    }
  }
}

Navigation_World::~Navigation_World() {
  // Chunks hold pointers into units_, which is destroyed after this body, so they go first.
  reset_tilemap_chunk_storage();
  reset_chunk_navigation_summaries();
  navigation_ports() = {};
  world_ports() = {};
  active = nullptr;
}

void Navigation_World::regenerate(s64 x, s64 y) {
  Chunk* old = chunk(x, y);
  if (!old) return;
  // The owner is read before the removal, after which old must not be used.
  SimulationUnit* owner = old->unit;
  if (!remove_chunk(make_chunk_key(x, y))) return;
  Chunk* c = init_chunk(make_chunk_key(x, y));
  std::fill(std::begin(c->tiles), std::end(c->tiles), TILE_TYPE::GRASS);
  c->generation_state = ChunkGenerationState::READY;
  c->unit = owner;
}

void Navigation_World::paint(world_tile tile, char c) {
  Chunk* chunk = get_chunk(tile);
  // Tiles that fall where the layout has no chunk are skipped silently.
  if (!chunk) return;
  s64 i = local_tile_index(world_tile_to_chunk_tile(tile, 0));
  chunk->tiles[i] = c == '~' ? TILE_TYPE::WATER : TILE_TYPE::GRASS;
  // Clearing the occupant first lets a later '.' free a tile that was reserved.
  chunk->block_occupants[i] = 0;
  if (c == '#') chunk->block_occupants[i] = BLOCK_OCCUPANCY_PENDING_ID;
  if (c == 'T') {
    Tree tree;
    tree.block.id = next_block_id_++;
    tree.block.pos = tile;
    block_storage_add(chunk->blocks, tree);
    chunk->block_occupants[i] = tree.block.id;
  }
  if (c == 'W') {
    Wheat wheat;
    wheat.block.id = next_block_id_++;
    wheat.block.pos = tile;
    block_storage_add(chunk->blocks, wheat);
    chunk->block_occupants[i] = wheat.block.id;
  }
  chunk->navigation_dirty = true;
}

void Navigation_World::draw(world_tile origin, const std::vector<std::string>& rows) {
  for (s64 y = 0; y < s64(rows.size()); y++) {
    for (s64 x = 0; x < s64(rows[y].size()); x++) paint(make_world_tile(origin.x + x, origin.y + y), rows[y][x]);
  }
}

void Navigation_World::fill(world_tile min, world_tile max, char c) {
  for (s64 y = min.y; y <= max.y; y++) {
    for (s64 x = min.x; x <= max.x; x++) paint(make_world_tile(x, y), c);
  }
}
