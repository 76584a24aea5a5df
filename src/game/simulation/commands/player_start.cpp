// A new player's start and starting bundle. Main thread only.
#include "game/simulation/commands/player_start.h"

#include "engine/assert.h"
#include "game/domain/game_commands.h"
#include "game/simulation/authoritative_host.h"
#include "game/domain/players.h"
#include "game/simulation/simulation_ports.h"
#include "game/simulation/inventory/item_runtime.h"
#include "game/world/world_tiles.h"

namespace {
// Limits the search for a tile to stand on around the wanted position; when none is found within
// it, the start fails and creates nothing.
constexpr s64 PLAYER_START_SEARCH_RADIUS = 32;
}

bool issue_authoritative_starting_bundle(u64 owner_id, vec2l pos, Player_Start_Made* made) {
  Player* player = get_player(owner_id);
  if (!player) return false;
  // Calling again is harmless: it reports success, spawns nothing and leaves made as it was.
  if (player->starting_bundle_issued) return true;
  ItemSpawnResult axe = spawn_item_in_world(&type_info_Axe, 1, owner_id, world_tile{pos});
  if (!axe.ok) return false;  // a later call tries again
  bool recorded = record_item_spawn_committed_change(axe);
  quorls_assert(recorded, "starting bundle publication failed player=% axe=%", owner_id, axe.id);
  // Set only after the axe exists. A failed spawn leaves it false, and from here on it keeps a
  // repeated call from making a second axe.
  player->starting_bundle_issued = true;
  if (made) made->axe_id = axe.id;
  return true;
}

bool issue_authoritative_player_start(u64 owner_id, vec2l pos, Player_Start_Made* made) {
  Player* player = get_player(owner_id);
  if (!player) return false;
  if (player->starting_bundle_issued) return true;
  Traversable_Tile tile = find_traversable_tile_near(world_tile{pos}, PLAYER_START_SEARCH_RADIUS);
  if (!tile.found) return false;
  // Runs at once, past the queue and its routing: the spawn executor checks for itself.
  AuthenticatedGameCommand spawn{};
  spawn.actor_id = owner_id;
  spawn.command = make_spawn_entity_command(ENTITY_TYPE::QUORL, tile.tile);
  AuthoritativeCommandResult quorl = execute_authoritative_game_command(spawn);
  if (!quorl.ok) return false;
  // Filled in before the bundle is tried, so the caller has the quorl's id even when the axe then
  // fails and the function returns false.
  if (made) made->quorl_id = quorl.object_id;
  return issue_authoritative_starting_bundle(owner_id, tile.tile, made);
}
