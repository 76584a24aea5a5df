// A new player's first minutes, as the server runs them: the flag brings the first quorl and an
// axe, a tree is cut on the player's order and its logs are hauled into the player's stockpile.
#include <gtest/gtest.h>

#include "game/block/block_getters.h"
#include "engine/format.h"
#include "game/domain/game_commands.h"
#include "game/simulation/tasks/stockpiles.h"
#include "scenarios/harness/scenario_harness.h"

namespace first_flag_scenario_test {

namespace {

constexpr u64 PLAYER = 7;
// Two by two chunks around the origin: tiles -32 .. 31 on both axes.
constexpr vec2l UNIT_MIN{-1, -1};
constexpr s64 UNIT_CHUNKS = 2;
constexpr vec2l FLAG{2, 2};
// A 4 x 4 stockpile a few tiles off the flag, inside chunk (0, 0).
constexpr vec2l STOCKPILE_START{6, 2};
constexpr vec2l STOCKPILE_END{9, 5};
// A cut takes the quorl to the tree, the tree's 64 logs take several carry loads: two game
// hours (28,800 ticks) is far more than either needs.
constexpr u64 CUT_AND_HAUL_TICKS = 240 * 120;

class First_Flag_Scenario : public Scenario_Test {};

s64 count_of(const std::vector<Scenario_World_Stack>& stacks) {
  s64 total = 0;
  for (const Scenario_World_Stack& s : stacks) total += s.stack->count;
  return total;
}

TEST_F(First_Flag_Scenario, TheFirstQuorlCutsATreeAndItsLogsEndInTheStockpile) {
  ASSERT_NE(add_unit(UNIT_MIN, UNIT_CHUNKS), nullptr);
  ASSERT_NE(add_player(PLAYER), nullptr);

  // The flag: executed in the next tick, it brings the quorl and the axe beside it.
  ASSERT_TRUE(submit(PLAYER, make_place_block_command(FLAG, BLOCK_TYPE::FLAG, WORKSHOP_TYPE::NONE)));
  run_ticks(1);
  const Scenario_Command_Outcome* flag = outcome_of(PLAYER, GameCommandType::PLACE_BLOCK);
  ASSERT_NE(flag, nullptr);
  ASSERT_TRUE(flag->result.ok) << "flag refused: " << tprint("%", flag->result.error);
  std::vector<Quorl*> quorls = quorls_of(PLAYER);
  ASSERT_EQ(quorls.size(), 1u) << "one quorl for a new player";
  ASSERT_EQ(count_of(world_stacks(&type_info_Axe, PLAYER)), 1) << "one axe on the ground for the player";
  const u64 quorl_id = static_cast<u64>(quorls[0]->entity.id);

  // The stockpile, then the order to cut the tree nearest the flag.
  ASSERT_TRUE(submit(PLAYER, make_create_stockpile_command(STOCKPILE_START, STOCKPILE_END)));
  Tree* tree = nearest_tree(world_tile{FLAG});
  ASSERT_NE(tree, nullptr) << "the generated world has trees";
  const u64 tree_id = tree->block.id;
  const vec2l tree_pos = tree->block.pos;
  ASSERT_TRUE(submit(PLAYER, make_cut_tree_target_command(tree_pos, tree_id)));
  run_ticks(1);
  const Scenario_Command_Outcome* stockpile = outcome_of(PLAYER, GameCommandType::CREATE_STOCKPILE);
  const Scenario_Command_Outcome* cut = outcome_of(PLAYER, GameCommandType::CUT_TREE_TARGET);
  ASSERT_TRUE(stockpile && stockpile->result.ok) << "stockpile refused";
  ASSERT_TRUE(cut && cut->result.ok) << "cut order refused";
  const u64 stockpile_id = stockpile->result.object_id;

  // Done when the tree's logs all lie on the stockpile's tiles.
  auto logs_stockpiled = [&] {
    std::vector<Scenario_World_Stack> logs = world_stacks(&type_info_Log, PLAYER);
    if (logs.empty()) return false;
    const Stockpile* pile = get_stockpile(stockpile_id);
    for (const Scenario_World_Stack& s : logs) {
      if (!pile || !stockpile_contains(*pile, s.pos)) return false;
    }
    return true;
  };
  bool cut_seen = false;
  auto watch = [&] {
    if (!cut_seen && world_stacks(&type_info_Log, PLAYER).size() > 0) cut_seen = true;
    return logs_stockpiled();
  };
  EXPECT_TRUE(run_until(watch, CUT_AND_HAUL_TICKS))
      << (cut_seen ? "the tree was cut but its logs never all reached the stockpile" : "the tree was never cut");
  ASSERT_FALSE(HasFatalFailure());

  EXPECT_EQ(count_of(world_stacks(&type_info_Log, PLAYER)), 64) << "every log of the tree, none lost or doubled";
  EXPECT_EQ(get_tree_from_chunk(tree_pos, tree_id), nullptr) << "the cut tree is gone";
  std::vector<Quorl*> after = quorls_of(PLAYER);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(static_cast<u64>(after[0]->taskid), 0u) << "the quorl is free again once the haul is done";

  // The store holds what the world holds: the quorl's row, the logs' rows on stockpile tiles,
  // the flag's row, the felled tree's tombstone (generation would grow it again on the next
  // load), and no task rows left behind.
  run_ticks(240 * 11);  // past the 10 s entity checkpoint
  EXPECT_EQ(sql(tprint("SELECT count(*) FROM entities WHERE id = % AND NOT deleted", quorl_id)), "1");
  EXPECT_EQ(sql(tprint("SELECT COALESCE(sum(s.count), 0) FROM item_stacks s JOIN item_slots slot ON slot.stack_id = s.id "
                       "WHERE s.owner_id = % AND s.item_type = (SELECT id FROM item_types WHERE name = 'Log') "
                       "AND slot.x BETWEEN % AND % AND slot.y BETWEEN % AND %",
                       PLAYER, STOCKPILE_START.x, STOCKPILE_END.x, STOCKPILE_START.y, STOCKPILE_END.y)),
            "64");
  EXPECT_EQ(sql(tprint("SELECT string_agg(t.name || ':' || b.generated || ':' || b.deleted, ',' ORDER BY t.name) "
                       "FROM blocks b JOIN block_types t ON t.id = b.block_type WHERE b.owner_id = %",
                       PLAYER)),
            "Flag:false:false");
  EXPECT_EQ(sql(tprint("SELECT generated || ':' || deleted || ':' || (owner_id IS NULL) FROM blocks WHERE id = %", tree_id)),
            "true:true:true");
  EXPECT_EQ(sql("SELECT count(*) FROM tasks"), "0");
}

}  // namespace

}  // namespace first_flag_scenario_test
