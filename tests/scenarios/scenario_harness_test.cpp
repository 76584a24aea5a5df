// What the scenario harness promises: commands wait for the next tick and each gets the result
// the server replies with, ticks run the server's clocks, and a generated unit holds its blocks
// and creatures under their generated ids.
#include <gtest/gtest.h>

#include <vector>

#include "engine/format.h"
#include "game/block/block_getters.h"
#include "game/world/chunk.h"
#include "game/domain/game_commands.h"
#include "game/simulation/world/entity_lookup.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/world/simulation_units.h"
#include "scenarios/harness/scenario_harness.h"
#include "targets/server/runtime_state.h"

namespace scenario_harness_test {

namespace {

constexpr u64 PLAYER = 7;
constexpr vec2l UNIT_MIN{-1, -1};
constexpr s64 UNIT_CHUNKS = 2;

using E = AuthoritativeCommandError;

class Scenario_Harness_Test : public Scenario_Test {};

// Submitted in this order within one frame; the server drains the queued ones in that order.
struct Command_Row {
  const char* name;
  u64 actor;
  vec2l flag;
  bool queued;  // a lone node refuses at once a command that no unit of its holds
  E expected;
};

TEST_F(Scenario_Harness_Test, CommandsRunInTheNextTickAndEachGetsTheServersResult) {
  ASSERT_NE(add_unit(UNIT_MIN, UNIT_CHUNKS), nullptr);
  ASSERT_NE(add_player(PLAYER), nullptr);
  const Command_Row rows[] = {
      {"a flag outside every unit", PLAYER, {500, 500}, false, E::NONE},
      {"an actor who is no player", 99, {3, 3}, true, E::MISSING_PLAYER},
      {"the player's first flag", PLAYER, {3, 3}, true, E::NONE},
      {"a second flag", PLAYER, {8, 8}, true, E::INVALID_COMMAND},
  };
  std::vector<const Command_Row*> queued;
  for (const Command_Row& row : rows) {
    EXPECT_EQ(submit(row.actor, make_place_block_command(row.flag, BLOCK_TYPE::FLAG, WORKSHOP_TYPE::NONE)), row.queued)
        << row.name;
    if (row.queued) queued.push_back(&row);
  }
  EXPECT_TRUE(outcomes().empty()) << "nothing runs before the tick";
  run_ticks(1);
  ASSERT_EQ(outcomes().size(), queued.size());
  for (size_t i = 0; i < queued.size(); i++) {
    const Scenario_Command_Outcome& outcome = outcomes()[i];
    EXPECT_EQ(outcome.command.actor_id, queued[i]->actor) << queued[i]->name;
    EXPECT_EQ(outcome.result.ok, queued[i]->expected == E::NONE) << queued[i]->name;
    EXPECT_EQ(outcome.result.error, queued[i]->expected) << queued[i]->name << ": " << tprint("%", outcome.result.error);
  }
  EXPECT_EQ(quorls_of(PLAYER).size(), 1u) << "the accepted flag alone brought a quorl";
  EXPECT_EQ(outcome_of(PLAYER, GameCommandType::PLACE_BLOCK), &outcomes().back()) << "the latest of the player's";
}

TEST_F(Scenario_Harness_Test, TicksRunTheServersClocks) {
  ASSERT_NE(add_unit(UNIT_MIN, UNIT_CHUNKS), nullptr);
  const u64 start = tick();
  const f64 game_start = game_simulation.world_clock.elapsed_game_seconds;
  const f64 scheduling_start = authoritative_scheduling_now();
  run_ticks(240);
  EXPECT_EQ(tick(), start + 240);
  // One real second: 60 game seconds at the default rate, one second of the scheduling clock.
  EXPECT_NEAR(game_simulation.world_clock.elapsed_game_seconds - game_start, 60.0, 1e-3);
  EXPECT_NEAR(authoritative_scheduling_now() - scheduling_start, 1.0, 1e-6);

  const u64 until = tick() + 5;
  EXPECT_TRUE(run_until([&] { return tick() >= until; }, 100));
  EXPECT_EQ(tick(), until) << "run_until stops at the first tick the condition holds";
  EXPECT_FALSE(run_until([] { return false; }, 3));
  EXPECT_EQ(tick(), until + 3);
}

TEST_F(Scenario_Harness_Test, AGeneratedUnitHoldsItsTreesAndAnimalsUnderGeneratedIds) {
  SimulationUnit* unit = add_unit(UNIT_MIN, UNIT_CHUNKS);
  ASSERT_NE(unit, nullptr);
  EXPECT_EQ(sql(tprint("SELECT owner_node_id || ' ' || size || ' ' || ready FROM simulation_units WHERE id = %", unit->id)),
            tprint("% 2 true", NODE_ID));
  s64 trees = 0;
  for_each_unit_chunk(unit, [&](Chunk* chunk) {
    EXPECT_EQ(chunk->generation_state, ChunkGenerationState::READY);
    for (Tree& tree : chunk->blocks._tree) {
      trees++;
      EXPECT_NE(tree.block.id, 0u);
      EXPECT_EQ(get_tree_from_chunk(tree.block.pos, tree.block.id), &tree) << "tree " << tree.block.id << " is found by id";
    }
  });
  EXPECT_GT(trees, 0) << "population put trees on the grass";
  for_each_entity_in_storage(unit->entities, [&](Entity& entity) {
    EXPECT_NE(static_cast<u64>(entity.id), 0u);
    EXPECT_EQ(get_entity_raw(static_cast<u64>(entity.id)), &entity) << "indexed to its unit";
  });
}

}  // namespace

}  // namespace scenario_harness_test
