// PLACE_BLOCK (flags and the player start, refusals), CREATE_STOCKPILE and SPAWN_ENTITY.
#include "engine/format.h"
#include "game/block/block_world.h"
#include "game/domain/game_commands.h"
#include "game/simulation/commands/player_start.h"
#include "game/simulation/simulation_ports.h"
#include "game/simulation/tasks/stockpiles.h"
#include "game/simulation/world_command_fixture.h"

namespace {

// Adds nothing to the shared world fixture; it only gives these tests a suite name of their own.
class Placement_Command_Test : public World_Command_Test {};

GameCommand place(vec2l pos, BLOCK_TYPE type, WORKSHOP_TYPE workshop = WORKSHOP_TYPE::NONE) {
  return make_place_block_command(pos, type, workshop);
}

}  // namespace

TEST_F(Placement_Command_Test, PlaceBlockRefusalsCreateNothing) {
  // Serves the last two rows: the flag is placed on this tile itself, and the bed placed at {6, 4}
  // reaches it with its footprint.
  set_tile({7, 4}, TILE_TYPE::WATER);
  struct Row {
    const char* name;
    u64 actor;
    GameCommand command;
    AuthoritativeCommandError error;
  };
  // Some rows fix the order of the checks. A workshop without a type at {900, 3} has two faults
  // and must report the type, so that check comes before the chunk lookup; the wall at the same
  // tile reports the missing chunk.
  const Row rows[] = {
      {"actor 0", 0, place({3, 3}, BLOCK_TYPE::WALL), AuthoritativeCommandError::INVALID_ACTOR},
      {"unknown player", 9, place({3, 3}, BLOCK_TYPE::WALL), AuthoritativeCommandError::MISSING_PLAYER},
      {"workshop without a type", PLAYER, place({3, 3}, BLOCK_TYPE::WORKSHOP), AuthoritativeCommandError::INVALID_WORKSHOP_TYPE},
      {"workshop type past the last kind", PLAYER, place({3, 3}, BLOCK_TYPE::WORKSHOP, static_cast<WORKSHOP_TYPE>(4)),
       AuthoritativeCommandError::INVALID_WORKSHOP_TYPE},
      {"workshop without a type, unloaded chunk", PLAYER, place({900, 3}, BLOCK_TYPE::WORKSHOP),
       AuthoritativeCommandError::INVALID_WORKSHOP_TYPE},
      {"door", PLAYER, place({3, 3}, BLOCK_TYPE::DOOR), AuthoritativeCommandError::INVALID_COMMAND},
      {"tree", PLAYER, place({3, 3}, BLOCK_TYPE::TREE), AuthoritativeCommandError::INVALID_COMMAND},
      {"bush", PLAYER, place({3, 3}, BLOCK_TYPE::BUSH), AuthoritativeCommandError::INVALID_COMMAND},
      {"wheat", PLAYER, place({3, 3}, BLOCK_TYPE::WHEAT), AuthoritativeCommandError::INVALID_COMMAND},
      {"ore", PLAYER, place({3, 3}, BLOCK_TYPE::IRONORE), AuthoritativeCommandError::INVALID_COMMAND},
      {"block type 0", PLAYER, place({3, 3}, BLOCK_TYPE::NONE), AuthoritativeCommandError::INVALID_COMMAND},
      {"block type 11", PLAYER, place({3, 3}, static_cast<BLOCK_TYPE>(11)), AuthoritativeCommandError::INVALID_COMMAND},
      {"chunk not loaded", PLAYER, place({900, 3}, BLOCK_TYPE::WALL), AuthoritativeCommandError::MISSING_CHUNK},
      {"bed footprint reaching water", PLAYER, place({6, 4}, BLOCK_TYPE::BED), AuthoritativeCommandError::POSITION_OCCUPIED},
      {"flag on water", PLAYER, place({7, 4}, BLOCK_TYPE::FLAG), AuthoritativeCommandError::POSITION_OCCUPIED},
  };
  // Calls the dispatcher directly, so a position in an unloaded chunk reaches the executor instead
  // of being stopped at the enqueue.
  for (const Row& row : rows) {
    AuthoritativeCommandResult result = execute(row.actor, row.command);
    EXPECT_FALSE(result.ok) << row.name;
    EXPECT_EQ(result.error, row.error) << row.name;
    EXPECT_EQ(result.object_id, 0u) << row.name;
    EXPECT_EQ(result.type, GameCommandType::PLACE_BLOCK) << row.name;
  }
  // Counts the blocks of each loaded chunk, not just the target tiles, so a partly placed
  // footprint would show up as well.
  s64 blocks = 0;
  for (Chunk& chunk : tilemap.chunk_storage) blocks += chunk.blocks.count;
  EXPECT_EQ(blocks, 0) << "no refusal left a block behind";
  EXPECT_FALSE(get_player(PLAYER)->starting_bundle_issued);
}

TEST_F(Placement_Command_Test, FirstFlagStartsThePlayerAndASecondFlagIsRefused) {
  AuthoritativeCommandResult first = run(PLAYER, place({10, 12}, BLOCK_TYPE::FLAG));
  ASSERT_TRUE(first.ok) << tprint("%", first.error);
  EXPECT_EQ(first.object_count, 1);
  // For a placement the result's object id is the id of the new block.
  Block* flag = get_block_raw(first.object_id);
  ASSERT_NE(flag, nullptr);
  EXPECT_EQ(flag->block_type, &type_info_Flag);
  EXPECT_EQ(flag->owner_id, PLAYER);
  EXPECT_FALSE(has_flag(flag->state, BLOCK_STATE::BUILDING)) << "a flag is finished when placed";
  EXPECT_TRUE(get_player(PLAYER)->starting_bundle_issued);

  // The first quorl stands on the nearest free tile; the axe lies on that same tile.
  Quorl* quorl = nullptr;
  for_each_entity_in_storage(unit->entities, [&](Entity& entity) {
    // The entity type is compared before the cast, because the storage can hold other kinds of
    // entity.
    if (entity.entity_type == &type_info_Quorl) quorl = reinterpret_cast<Quorl*>(&entity);
  });
  ASSERT_NE(quorl, nullptr);
  EXPECT_EQ(static_cast<u64>(quorl->entity.owner_id), PLAYER);
  EXPECT_GT(quorl->name.count, 0) << "the quorl has a name";
  // Must hold before index 0 is read below; it also shows that the bundle is a single item stack.
  ASSERT_EQ(items->ids().size(), 1u);
  const ItemStack& axe = items->stack(0);
  EXPECT_EQ(axe.item_type, &type_info_Axe);
  EXPECT_EQ(axe.count, 1);
  EXPECT_EQ(axe.owner_id, PLAYER);
  // Positions are 32 units to a tile. The cast and the division both round towards zero, which
  // gives the right tile here because positions near {10, 12} are positive.
  vec2l quorl_tile{static_cast<s64>(quorl->entity.p.x) / 32, static_cast<s64>(quorl->entity.p.y) / 32};
  EXPECT_EQ(items->slot(0).pos, world_tile{quorl_tile});
  // One entry each for the flag, the quorl and the axe: a start that created something twice or
  // left it out of the journal fails here.
  EXPECT_EQ(journal_count(CommittedWorldObjectKind::BLOCK, CommittedWorldOperation::CREATE), 1);
  EXPECT_EQ(journal_count(CommittedWorldObjectKind::ENTITY, CommittedWorldOperation::CREATE), 1);
  EXPECT_EQ(journal_count(CommittedWorldObjectKind::ITEM, CommittedWorldOperation::CREATE), 1);

  // The tile is away from the first flag and its quorl, and the error is not POSITION_OCCUPIED:
  // the player is refused, not the place.
  AuthoritativeCommandResult second = run(PLAYER, place({20, 12}, BLOCK_TYPE::FLAG));
  EXPECT_EQ(second.error, AuthoritativeCommandError::INVALID_COMMAND);
  EXPECT_EQ(items->ids().size(), 1u) << "no second axe";
}

TEST_F(Placement_Command_Test, AFlagWhoseStartFailsIsRemovedAgain) {
  // Every tile near the flag is water except the flag's own, which the flag then covers.
  for (Chunk& chunk : tilemap.chunk_storage) {
    for (TILE_TYPE& tile : chunk.tiles) tile = TILE_TYPE::WATER;
  }
  set_tile({10, 12}, TILE_TYPE::GRASS);
  // The flag itself fits on the only grass tile, so the failure comes later, when no free tile is
  // found for the quorl. The executor then has to undo the block it already placed.
  AuthoritativeCommandResult result = execute(PLAYER, place({10, 12}, BLOCK_TYPE::FLAG));
  EXPECT_EQ(result.error, AuthoritativeCommandError::BLOCK_SPAWN_FAILED);
  EXPECT_EQ(get_block_from_pos_raw({10, 12}), nullptr) << "the flag was removed";
  EXPECT_FALSE(get_player(PLAYER)->starting_bundle_issued);
}

TEST_F(Placement_Command_Test, PlayerStartAndBundleAreIssuedOnce) {
  // The bundle is only the axe; the player start also brings the quorl. Calling the bundle first
  // marks the player as served, which the start further down must respect.
  EXPECT_TRUE(issue_authoritative_starting_bundle(PLAYER, {4, 4}));
  EXPECT_TRUE(issue_authoritative_starting_bundle(PLAYER, {4, 4})) << "a second request is answered, not repeated";
  EXPECT_EQ(items->ids().size(), 1u);
  EXPECT_TRUE(issue_authoritative_player_start(PLAYER, {4, 4})) << "bundle already issued: nothing more";
  EXPECT_EQ(unit->entities.count, 0) << "no quorl for a player who has the bundle";
  EXPECT_FALSE(issue_authoritative_player_start(77, {4, 4})) << "unknown player";

  // A second player is needed since PLAYER already has the bundle, and the start would return true
  // before looking for a tile.
  Player* other = add_player(6);
  for (Chunk& chunk : tilemap.chunk_storage) {
    for (TILE_TYPE& tile : chunk.tiles) tile = TILE_TYPE::WATER;
  }
  EXPECT_FALSE(issue_authoritative_player_start(6, {4, 4})) << "no traversable tile within 32";
  EXPECT_EQ(unit->entities.count, 0);
  EXPECT_FALSE(other->starting_bundle_issued);
}

TEST_F(Placement_Command_Test, SpawnEntity) {
  AuthoritativeCommandResult cow = run(PLAYER, make_spawn_entity_command(ENTITY_TYPE::COW, {2, 3}));
  ASSERT_TRUE(cow.ok) << tprint("%", cow.error);
  Entity* entity = get_entity(cow.object_id);
  ASSERT_NE(entity, nullptr);
  // The entity stands in the centre of tile {2, 3}: 2 * 32 + 16 = 80 and 3 * 32 + 16 = 112.
  EXPECT_EQ(entity->p.x, 80.0f);
  EXPECT_EQ(entity->p.y, 112.0f);
  EXPECT_EQ(static_cast<u64>(entity->owner_id), PLAYER);

  set_tile({9, 9}, TILE_TYPE::WATER);
  struct Row {
    const char* name;
    GameCommand command;
    AuthoritativeCommandError error;
  };
  // NONE is refused as a command, whereas an unknown type such as 5 passes that check and fails
  // only when the spawn is tried, hence the different errors.
  const Row rows[] = {
      {"type NONE", make_spawn_entity_command(ENTITY_TYPE::NONE, {2, 3}), AuthoritativeCommandError::INVALID_COMMAND},
      {"chunk not loaded", make_spawn_entity_command(ENTITY_TYPE::COW, {900, 3}), AuthoritativeCommandError::MISSING_CHUNK},
      {"water", make_spawn_entity_command(ENTITY_TYPE::COW, {9, 9}), AuthoritativeCommandError::POSITION_OCCUPIED},
      {"type 5", make_spawn_entity_command(static_cast<ENTITY_TYPE>(5), {2, 3}), AuthoritativeCommandError::ENTITY_SPAWN_FAILED},
  };
  for (const Row& row : rows) EXPECT_EQ(execute(PLAYER, row.command).error, row.error) << row.name;
  // Only the cow from the start of the test is left; none of the refused spawns added an entity.
  EXPECT_EQ(unit->entities.count, 1);
}

// The stockpile is made for real; the store port sees each row it is asked to write.
TEST_F(Placement_Command_Test, StockpileAreaStaysInsideOneChunk) {
  struct Made {
    u64 id;
    u64 owner;
    vec2l start;
    vec2l end;
  };
  // Static so that the store function below can reach them without a capture; both are set again
  // at the start because they outlive a run of the test.
  static std::vector<Made> made;
  static bool store_accepts;
  made.clear();
  store_accepts = true;
  stockpile_store_port.persist_stockpile_create_for_target = [](const Stockpile& stockpile, SimulationUnit*) {
    if (!store_accepts) return false;
    made.push_back({stockpile.id, stockpile.owner_id, vec2l{stockpile.start.x, stockpile.start.y},
                    vec2l{stockpile.end.x, stockpile.end.y}});
    return true;
  };
  // Loads the chunk that covers tiles -32 to -1 on both axes, for the row with negative corners.
  make_unit_with_chunks({-1, -1}, 1);
  struct Row {
    const char* name;
    vec2l start;
    vec2l end;
    AuthoritativeCommandError error;
    vec2l stored_start;
    // The stored end is exclusive while the command's corners are inclusive: corners {0, 0} and
    // {31, 31} are stored as {0, 0} to {32, 32}. Reversed corners are sorted first, so -1 and -32
    // become -32 to 0.
    vec2l stored_end;
  };
  // Tiles MAX - 3 to MAX lie in one chunk, so no border is crossed. The exclusive end would be MAX
  // + 1, which does not fit in s64, so the area must be refused before that sum is made.
  constexpr s64 MAX = INT64_MAX;
  const Row rows[] = {
      {"crosses a chunk border", {30, 0}, {33, 2}, AuthoritativeCommandError::INVALID_AREA, {}, {}},
      {"fills a chunk", {0, 0}, {31, 31}, AuthoritativeCommandError::NONE, {0, 0}, {32, 32}},
      {"negative chunk, corners reversed", {-1, -1}, {-32, -32}, AuthoritativeCommandError::NONE, {-32, -32}, {0, 0}},
      {"end at the largest tile", {MAX - 3, 0}, {MAX, 1}, AuthoritativeCommandError::INVALID_AREA, {}, {}},
      {"chunk not loaded", {900, 0}, {901, 1}, AuthoritativeCommandError::MISSING_CHUNK, {}, {}},
  };
  for (const Row& row : rows) {
    made.clear();
    AuthoritativeCommandResult result = execute(PLAYER, make_create_stockpile_command(row.start, row.end));
    EXPECT_EQ(result.error, row.error) << row.name;
    // A refused area must not reach the store at all, and there is no stockpile to compare.
    if (row.error != AuthoritativeCommandError::NONE) {
      EXPECT_TRUE(made.empty()) << row.name;
      continue;
    }
    ASSERT_EQ(made.size(), 1u) << row.name;
    EXPECT_EQ(made[0].owner, PLAYER) << row.name;
    EXPECT_EQ(made[0].start, row.stored_start) << row.name;
    EXPECT_EQ(made[0].end, row.stored_end) << row.name;
    // The id in the answer, the id in the stored row and the id in the runtime table must be the
    // same one.
    EXPECT_EQ(result.object_id, made[0].id) << row.name;
    EXPECT_NE(get_stockpile(made[0].id), nullptr) << row.name;
  }
  // The area is valid and its chunk is loaded, so the request gets as far as the store, whose
  // refusal is reported as a failed creation.
  store_accepts = false;
  EXPECT_EQ(execute(PLAYER, make_create_stockpile_command({1, 1}, {2, 2})).error,
            AuthoritativeCommandError::STOCKPILE_CREATION_FAILED);
  stockpile_store_port = default_stockpile_store_port();
}
