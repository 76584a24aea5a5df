// Gameplay actions: each submit queues the command it names; the quorl spawn picks its tile.
#include "game/simulation/gameplay_actions.h"

#include "game/domain/players.h"
#include "world_command_fixture.h"

namespace {
// Adds one reader for the command queue to the world fixture, so each test can check what the
// submit just before it queued.
class Gameplay_Actions_Test : public World_Command_Test {
 protected:
  // Reads index count - 1, so at least one command must already be queued. Call it right after a
  // submit that succeeded, otherwise it shows an older command.
  static const AuthenticatedGameCommand& last_queued() {
    const Array<AuthenticatedGameCommand>& queue = game_simulation.authoritative_host.pending_commands;
    return queue[queue.count - 1];
  }
};
}  // namespace

TEST_F(Gameplay_Actions_Test, SubmitsBuildTheirCommands) {
  ASSERT_TRUE(submit_spawn_wheats(PLAYER, {1, 1}, {3, 3}));
  EXPECT_EQ(last_queued().command.type, GameCommandType::SOW_WHEAT_AREA);
  EXPECT_EQ(last_queued().actor_id, PLAYER);
  ASSERT_TRUE(submit_gather(PLAYER, {1, 1}, {3, 3}));
  EXPECT_EQ(last_queued().command.type, GameCommandType::GATHER_BERRY_AREA);
  ASSERT_TRUE(submit_craft_order(PLAYER, 44, {6, 7}, CRAFT_ORDER_TYPE::MANY, &type_info_Bread, 3));
  EXPECT_EQ(last_queued().command.add_craft_order.workshop_id, 44u);
  EXPECT_EQ(last_queued().command.add_craft_order.workshop_pos, (vec2l{6, 7}));
  EXPECT_FALSE(submit_spawn_wheats(PLAYER, {900, 1}, {901, 3})) << "an area held nowhere here is refused";
}

TEST_F(Gameplay_Actions_Test, QuorlSpawnFallsBackToTheSpiralTile) {
  Quorl_Spawn_Submission direct = submit_spawn_quorl(PLAYER, {9, 9});
  EXPECT_TRUE(direct.submitted);
  EXPECT_EQ(direct.tile, (vec2l{9, 9}));
  EXPECT_EQ(last_queued().command.spawn_entity.entity_type, ENTITY_TYPE::QUORL);

  // Same player and same tile as the direct case, so the water is the only reason for the spawn to
  // move.
  set_tile({9, 9}, TILE_TYPE::WATER);
  Quorl_Spawn_Submission moved = submit_spawn_quorl(PLAYER, {9, 9});
  EXPECT_TRUE(moved.submitted);
  // Asserted first because the next expectation is derived from it: the walkable tile nearest to
  // (-1, 0) is (0, 0), one step along x.
  ASSERT_EQ(player_spawn_tile(PLAYER), (vec2l{-1, 0}));
  EXPECT_EQ(moved.tile, (vec2l{0, 0})) << "the spiral tile lies in no unit; the nearest walkable tile to it";

  // With water on every stored tile the fallback search finds nothing either, and the result then
  // carries the requested tile back.
  for (Chunk& chunk : tilemap.chunk_storage) {
    for (TILE_TYPE& tile : chunk.tiles) tile = TILE_TYPE::WATER;
  }
  s64 queued = game_simulation.authoritative_host.pending_commands.count;
  Quorl_Spawn_Submission none = submit_spawn_quorl(PLAYER, {9, 9});
  EXPECT_FALSE(none.submitted);
  EXPECT_EQ(none.tile, (vec2l{9, 9}));
  EXPECT_EQ(game_simulation.authoritative_host.pending_commands.count, queued) << "nothing queued";
}
