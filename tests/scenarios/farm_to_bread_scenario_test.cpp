// From a field to a meal, as the server runs it: a player's quorls fell a tree for timber, build
// a mill and a bakery, sow wheat, reap it once it has grown, grind it into flour and bake bread,
// and eat that bread when the player's timetable reaches an eating hour, not before.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "engine/format.h"
#include "game/block/block_footprint.h"
#include "game/block/block_getters.h"
#include "game/world/coordinates.h"
#include "game/domain/game_commands.h"
#include "game/item/item_pool.h"
#include "game/domain/player_timetable.h"
#include "game/simulation/authoritative_host.h"
#include "game/world/world_tiles.h"
#include "scenarios/harness/scenario_harness.h"

namespace {

constexpr u64 PLAYER = 11;
// Two by two chunks around the origin: tiles -32 .. 31 on both axes.
constexpr vec2l UNIT_MIN{-1, -1};
constexpr s64 UNIT_CHUNKS = 2;
constexpr vec2l FLAG{2, 2};
// One wheat tile reaps 16 wheat: four flour of 4 wheat each, then two loaves of 2 flour each.
constexpr s32 FLOUR_ORDERED = 4;
constexpr s32 BREAD_ORDERED = 2;
constexpr s64 REAPED_WHEAT = 16;
// Felling, hauling 32 logs, building (10 s each), sowing and walking take well under two game
// hours (120 s, 28,800 ticks); so do reaping, the six crafts and their hauls. Growth takes 10 s.
constexpr u64 BUILD_TICKS = 240 * 120;
constexpr u64 GROW_TICKS = 240 * 60;
constexpr u64 BAKE_TICKS = 240 * 120;
// The eating hour is at most one game hour (60 s) away.
constexpr u64 HOUR_TICKS = 240 * 61;

class Farm_To_Bread_Scenario : public Scenario_Test {
 protected:
  // Sites near the flag, nearest ring first, two tiles apart from each other and from any site
  // already chosen, so that no block stands on another's output tile.
  vec2l free_site(bool workshop) {
    for (s64 ring = 2; ring <= 10; ring++) {
      for (s64 dy = -ring; dy <= ring; dy++) {
        for (s64 dx = -ring; dx <= ring; dx++) {
          if (std::max(std::abs(dx), std::abs(dy)) != ring) continue;
          const vec2l pos{FLAG.x + dx, FLAG.y + dy};
          if (!site_is_clear(pos, workshop)) continue;
          taken_.push_back(pos);
          return pos;
        }
      }
    }
    ADD_FAILURE() << "no free " << (workshop ? "workshop" : "field") << " site near the flag";
    return FLAG;
  }

  s64 stacked(const Type_Info* kind) {
    s64 total = 0;
    for (const Scenario_World_Stack& s : world_stacks(kind, PLAYER)) total += s.stack->count;
    return total;
  }

  Workshop* workshop_at(vec2l pos) { return get_workshop_from_pos(pos); }
  bool built(vec2l pos) {
    Workshop* w = workshop_at(pos);
    return w && !has_flag(w->block.state, BLOCK_STATE::BUILDING) && w->workshopstate == WORKSHOP_STATE::IDLE;
  }

  const AuthoritativeCommandResult* accepted(GameCommandType type) {
    const Scenario_Command_Outcome* outcome = outcome_of(PLAYER, type);
    EXPECT_NE(outcome, nullptr) << tprint("command % never drained", type);
    if (!outcome) return nullptr;
    EXPECT_TRUE(outcome->result.ok) << tprint("command % refused: %", type, outcome->result.error);
    return outcome->result.ok ? &outcome->result : nullptr;
  }

  // Work in every hour but `eating_hour` (none for -1).
  static PlayerTimetable timetable_with_eating_hour(s32 eating_hour) {
    PlayerTimetable timetable = player_timetable_default();
    for (QUORL_TIMETABLE_ACTIVITY& slot : timetable.slots) slot = QUORL_TIMETABLE_ACTIVITY::WORK;
    if (eating_hour >= 0) timetable.slots[eating_hour] = QUORL_TIMETABLE_ACTIVITY::EAT;
    return timetable;
  }

  void grow_bake_and_eat();

  static f64 game_seconds() { return authoritative_game_created(); }

 private:
  bool site_is_clear(vec2l pos, bool workshop) {
    for (vec2l other : taken_) {
      if (std::max(std::abs(other.x - pos.x), std::abs(other.y - pos.y)) < 3) return false;
    }
    if (!workshop) return can_place_block_at(pos);
    // The workshop's first output tile (east of it) must stay walkable.
    return can_place_block_at(pos, &type_info_Workshop) && is_traversable(world_tile{vec2l{pos.x + 1, pos.y}});
  }

  std::vector<vec2l> taken_{FLAG};
};

// The whole story from a bare player to the eaten bread, with its assertions on the world.
void Farm_To_Bread_Scenario::grow_bake_and_eat() {
  ASSERT_NE(add_unit(UNIT_MIN, UNIT_CHUNKS), nullptr);
  ASSERT_NE(add_player(PLAYER), nullptr);

  // Work around the clock until the bread is baked, whatever hour the world starts at. The flag
  // brings the first quorl; a second one joins it.
  ASSERT_TRUE(submit(PLAYER, make_set_player_timetable_command(timetable_with_eating_hour(-1))));
  ASSERT_TRUE(submit(PLAYER, make_place_block_command(FLAG, BLOCK_TYPE::FLAG, WORKSHOP_TYPE::NONE)));
  run_ticks(1);
  ASSERT_NE(accepted(GameCommandType::PLACE_BLOCK), nullptr);
  ASSERT_EQ(quorls_of(PLAYER).size(), 1u);
  const world_tile first_quorl_tile = world_to_tile(quorls_of(PLAYER)[0]->entity.p, 0);
  ASSERT_TRUE(submit(PLAYER, make_spawn_entity_command(ENTITY_TYPE::QUORL, vec2l(first_quorl_tile))));

  // Timber from the nearest tree, the two workshops and the field, all ordered at once.
  Tree* tree = nearest_tree(world_tile{FLAG});
  ASSERT_NE(tree, nullptr) << "the generated world has trees";
  const vec2l field = free_site(false), mill_pos = free_site(true), bakery_pos = free_site(true);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(submit(PLAYER, make_cut_tree_target_command(tree->block.pos, tree->block.id)));
  ASSERT_TRUE(submit(PLAYER, make_place_block_command(mill_pos, BLOCK_TYPE::WORKSHOP, WORKSHOP_TYPE::MILL)));
  ASSERT_TRUE(submit(PLAYER, make_place_block_command(bakery_pos, BLOCK_TYPE::WORKSHOP, WORKSHOP_TYPE::BAKERY)));
  ASSERT_TRUE(submit(PLAYER, make_sow_wheat_area_command(field, field)));
  run_ticks(1);
  ASSERT_EQ(quorls_of(PLAYER).size(), 2u) << "the second quorl joined";
  for (GameCommandType type : {GameCommandType::SPAWN_ENTITY, GameCommandType::CUT_TREE_TARGET,
                               GameCommandType::PLACE_BLOCK, GameCommandType::SOW_WHEAT_AREA}) {
    ASSERT_NE(accepted(type), nullptr);
  }
  ASSERT_NE(workshop_at(mill_pos), nullptr);
  ASSERT_NE(workshop_at(bakery_pos), nullptr);
  const u64 wheat_id = accepted(GameCommandType::SOW_WHEAT_AREA)->object_id;

  // Sown and growing; both workshops built from the felled tree's logs.
  auto wheat = [&] { return get_wheat_from_chunk(field, wheat_id); };
  auto built_and_sown = [&] {
    return built(mill_pos) && built(bakery_pos) && wheat() && wheat()->wheatstate != WHEAT_STATE::NONE;
  };
  ASSERT_TRUE(run_until(built_and_sown, BUILD_TICKS))
      << "mill built " << built(mill_pos) << ", bakery built " << built(bakery_pos) << ", wheat state "
      << (wheat() ? static_cast<int>(wheat()->wheatstate) : -1) << ", logs on the ground " << stacked(&type_info_Log)
      << ", tasks assigned " << log_lines_containing("task.assign ").size();
  EXPECT_EQ(stacked(&type_info_Log), 64 - 12 - 20) << "the mill took 12 logs and the bakery 20";

  // The crop ripens by itself at 0.1 a second; the reap order is only taken for ripe wheat.
  ASSERT_TRUE(run_until([&] { return wheat() && wheat()->wheatstate == WHEAT_STATE::GROWN; }, GROW_TICKS))
      << "the wheat never ripened, progress " << (wheat() ? wheat()->growthprogress : -1.0f);
  EXPECT_EQ(wheat()->growthprogress, 1.0f);
  ASSERT_TRUE(submit(PLAYER, make_reap_wheat_area_command(field, field)));
  const Workshop* mill = workshop_at(mill_pos);
  const Workshop* bakery = workshop_at(bakery_pos);
  ASSERT_TRUE(submit(PLAYER, make_add_craft_order_command(mill_pos, mill->block.id, CRAFT_ORDER_TYPE::MANY,
                                                          &type_info_Flour, FLOUR_ORDERED)));
  ASSERT_TRUE(submit(PLAYER, make_add_craft_order_command(bakery_pos, bakery->block.id, CRAFT_ORDER_TYPE::MANY,
                                                          &type_info_Bread, BREAD_ORDERED)));
  run_ticks(1);
  ASSERT_NE(accepted(GameCommandType::REAP_WHEAT_AREA), nullptr);
  ASSERT_NE(accepted(GameCommandType::ADD_CRAFT_ORDER), nullptr);
  size_t orders_accepted = 0;
  for (const Scenario_Command_Outcome& o : outcomes()) {
    if (o.command.command.type == GameCommandType::ADD_CRAFT_ORDER && o.result.ok) orders_accepted++;
  }
  ASSERT_EQ(orders_accepted, 2u) << "both craft orders taken";

  // Reaped, ground and baked: every grain and every flour ends in the two loaves.
  bool reaped = false;
  s64 most_flour = 0;
  auto baked = [&] {
    if (stacked(&type_info_ItemWheat) == REAPED_WHEAT) reaped = true;
    most_flour = std::max(most_flour, stacked(&type_info_Flour));
    return stacked(&type_info_Bread) == BREAD_ORDERED && workshop_at(mill_pos)->orders.count == 0 &&
           workshop_at(bakery_pos)->orders.count == 0;
  };
  ASSERT_TRUE(run_until(baked, BAKE_TICKS)) << "reaped " << reaped << ", flour seen at most " << most_flour
                                            << ", bread " << stacked(&type_info_Bread);
  EXPECT_TRUE(reaped) << "the harvest lay on the field as 16 wheat";
  EXPECT_EQ(get_wheat_from_chunk(field, wheat_id), nullptr) << "the reaped wheat is gone";
  // Four grindings of 4 and two bakings of 2 leave nothing behind, on the ground or inside.
  EXPECT_EQ(stacked(&type_info_ItemWheat), 0) << "all wheat went into the mill";
  EXPECT_EQ(stacked(&type_info_Flour), 0) << "all flour went into the bakery";
  EXPECT_EQ(sum_items_of_type_in_storage(&workshop_at(mill_pos)->item_slots, &type_info_ItemWheat), 0);
  EXPECT_EQ(sum_items_of_type_in_storage(&workshop_at(bakery_pos)->item_slots, &type_info_Flour), 0);

  // The timetable (through the player's command) makes the next hour an eating hour and every
  // other hour work: until it strikes, the loaves stay where they are.
  auto eat_assignments = [&] {
    size_t n = 0;
    for (const std::string& line : log_lines_containing("task.assign ")) {
      n += line.find("type=EatTask") != std::string::npos;
    }
    return n;
  };
  ASSERT_EQ(eat_assignments(), 0u);
  // Hunger only falls by itself: a quorl whose hunger rose from one tick to the next has eaten.
  std::map<u64, f32> last_hunger;
  std::map<u64, bool> ate;
  auto watch_hunger = [&] {
    for (Quorl* q : quorls_of(PLAYER)) {
      const u64 id = static_cast<u64>(q->entity.id);
      if (last_hunger.count(id) && q->hunger > last_hunger[id]) ate[id] = true;
      last_hunger[id] = q->hunger;
    }
  };
  watch_hunger();
  const s32 eating_hour = (player_timetable_hour(game_seconds()) + 1) % QUORL_TIMETABLE_SLOT_COUNT;
  ASSERT_TRUE(submit(PLAYER, make_set_player_timetable_command(timetable_with_eating_hour(eating_hour))));
  auto hour_or_eaten = [&] {
    watch_hunger();
    return player_timetable_hour(game_seconds()) == eating_hour || stacked(&type_info_Bread) < BREAD_ORDERED;
  };
  ASSERT_TRUE(run_until(hour_or_eaten, HOUR_TICKS));
  ASSERT_NE(accepted(GameCommandType::SET_PLAYER_TIMETABLE), nullptr);
  ASSERT_EQ(player_timetable_hour(game_seconds()), eating_hour) << "bread eaten during working hours";


  // At the eating hour the loaves are eaten: a quorl that a loaf fills eats no more that hour, so
  // the other quorl walks over for the second.
  auto eaten = [&] {
    watch_hunger();
    return stacked(&type_info_Bread) == 0 || player_timetable_hour(game_seconds()) != eating_hour;
  };
  EXPECT_TRUE(run_until(eaten, HOUR_TICKS));
  EXPECT_EQ(stacked(&type_info_Bread), 0) << "bread left";
  EXPECT_EQ(player_timetable_hour(game_seconds()), eating_hour) << "eaten within the eating hour";
  EXPECT_FALSE(ate.empty()) << "the eater's hunger rose";
  EXPECT_EQ(eat_assignments(), static_cast<size_t>(BREAD_ORDERED)) << "one eat task per loaf";
}

TEST_F(Farm_To_Bread_Scenario, WheatBecomesBreadAndIsEatenAtTheEatingHour) {
  ASSERT_NO_FATAL_FAILURE(grow_bake_and_eat());
  // The store agrees once the frames flushed: both quorls' rows, no task rows left, no row of
  // the eaten bread, the flag's and the two built workshops' rows (the reaped wheat's went with
  // it), and the felled tree's tombstone.
  run_ticks(240 * 11);  // past the 10 s entity checkpoint
  EXPECT_EQ(sql(tprint("SELECT count(*) FROM entities e JOIN entity_types t ON t.id = e.entity_type "
                       "WHERE t.name = 'Quorl' AND e.owner_id = % AND NOT e.deleted",
                       PLAYER)),
            "2");
  EXPECT_EQ(sql("SELECT count(*) FROM tasks"), "0");
  EXPECT_EQ(sql("SELECT count(*) FROM item_stacks s JOIN item_types t ON t.id = s.item_type "
                "WHERE t.name = 'Bread' AND s.count > 0 AND (s.state & 1) = 0"),
            "0");
  EXPECT_EQ(sql(tprint("SELECT string_agg(t.name || ':' || b.state, ',' ORDER BY t.name) FROM blocks b "
                       "JOIN block_types t ON t.id = b.block_type WHERE b.owner_id = % AND NOT b.generated",
                       PLAYER)),
            "Flag:0,Workshop:0,Workshop:0");
  EXPECT_EQ(sql("SELECT string_agg(b.deleted::text, ',') FROM blocks b JOIN block_types t ON t.id = b.block_type "
                "WHERE b.generated AND t.name = 'Tree'"),
            "true");
}

}  // namespace
