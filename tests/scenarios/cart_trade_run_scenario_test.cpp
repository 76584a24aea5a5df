// A cart trade run as the server runs it: the player's quorl deploys a cart from a cart item
// lying in the world, then, sent on a trade run, loads the player's berries into it, drives it to
// an exchange, hands the berries into the exchange's custody and brings the cart home to park.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/format.h"
#include "game/block/block_getters.h"
#include "game/world/coordinates.h"
#include "game/entity/creatures.h"
#include "game/simulation/market/exchange_custody.h"
#include "game/domain/game_commands.h"
#include "game/simulation/world/simulation_units.h"
#include "scenarios/harness/scenario_harness.h"

namespace cart_trade_run_scenario_test {

namespace {

constexpr u64 PLAYER = 7;
constexpr vec2l UNIT_MIN{-1, -1};
constexpr s64 UNIT_CHUNKS = 2;
constexpr vec2l FLAG{2, 2};
constexpr vec2l CART_ITEM_TILE{4, 4};
constexpr vec2l HOME{6, 6};
constexpr vec2l BERRIES_TILE{9, 6};
constexpr vec2l EXCHANGE_TILE{20, 12};
constexpr s64 BERRIES = 5;
// A deploy, a load and a drive of some twenty tiles each way: two game minutes are plenty.
constexpr u64 RUN_TICKS = 240 * 120;
// The tow keeps the cart this close behind the quorl (pixels).
constexpr f32 TOW_REACH = 24.5f;

class Cart_Trade_Run_Scenario : public Scenario_Test {
 protected:
  std::vector<Cart*> carts_of(u64 owner) {
    std::vector<Cart*> found;
    for_each_simulation_unit([&](SimulationUnit& unit) {
      for (Cart& cart : unit.entities._cart) {
        if (static_cast<u64>(cart.entity.owner_id) == owner) found.push_back(&cart);
      }
    });
    return found;
  }
  // The player's one cart, parked and unhitched; null while there is none such.
  Cart* parked_cart() {
    std::vector<Cart*> carts = carts_of(PLAYER);
    if (carts.size() != 1 || carts[0]->state != CART_STATE::PARKED || static_cast<u64>(carts[0]->hitched_quorl_id) != 0) {
      return nullptr;
    }
    return carts[0];
  }
  s64 on_ground(const Type_Info* kind, u64 owner) {
    s64 total = 0;
    for (const Scenario_World_Stack& s : world_stacks(kind, owner)) total += s.stack->count;
    return total;
  }
};

TEST_F(Cart_Trade_Run_Scenario, TheBerriesReachTheExchangeAndTheCartParksAtHome) {
  ASSERT_NE(add_unit(UNIT_MIN, UNIT_CHUNKS), nullptr);
  clear_ground({0, 0}, {24, 16});  // open ground for the cart's drive to the exchange and back
  ASSERT_NE(add_player(PLAYER), nullptr);
  ASSERT_TRUE(submit(PLAYER, make_place_block_command(FLAG, BLOCK_TYPE::FLAG, WORKSHOP_TYPE::NONE)));
  ASSERT_TRUE(submit(PLAYER, make_place_block_command(EXCHANGE_TILE, BLOCK_TYPE::EXCHANGE, WORKSHOP_TYPE::NONE)));
  // Cart items belong to no player; the deploy takes the nearest one.
  ASSERT_NE(lay_down(&type_info_ItemCart, 1, 0, CART_ITEM_TILE), 0u);
  ASSERT_NE(lay_down(&type_info_Berry, BERRIES, PLAYER, BERRIES_TILE), 0u);
  run_ticks(1);
  const Scenario_Command_Outcome* placed = outcome_of(PLAYER, GameCommandType::PLACE_BLOCK);
  ASSERT_TRUE(placed && placed->result.ok && placed->command.command.place_block.block_type == BLOCK_TYPE::EXCHANGE)
      << "exchange refused";
  const u64 exchange_id = placed->result.object_id;
  ASSERT_NE(get_exchange_from_chunk(EXCHANGE_TILE, exchange_id), nullptr);

  // The deploy: the quorl carries the cart item home and sets the cart down there.
  ASSERT_TRUE(submit(PLAYER, make_deploy_cart_command(HOME)));
  run_ticks(1);
  const Scenario_Command_Outcome* deploy = outcome_of(PLAYER, GameCommandType::DEPLOY_CART);
  ASSERT_TRUE(deploy && deploy->result.ok) << "deploy refused: " << (deploy ? static_cast<int>(deploy->result.error) : -1);
  ASSERT_TRUE(run_until([&] { return parked_cart() != nullptr; }, RUN_TICKS)) << "no cart was deployed";
  const u64 cart_id = static_cast<u64>(parked_cart()->entity.id);
  EXPECT_EQ(world_to_tile(parked_cart()->entity.p, 0), world_tile{HOME});

  // The run: loads, the drive out, the hand-over into custody, the drive home.
  ASSERT_TRUE(submit(PLAYER, make_send_trade_run_command(cart_id, EXCHANGE_TILE, exchange_id, &type_info_Berry)));
  run_ticks(1);
  const Scenario_Command_Outcome* run = outcome_of(PLAYER, GameCommandType::SEND_TRADE_RUN);
  ASSERT_TRUE(run && run->result.ok) << "trade run refused: " << (run ? static_cast<int>(run->result.error) : -1);
  const u64 run_id = run->result.object_id;
  bool left_home = false, reached_exchange = false;
  const vec2 exchange_centre = scenario_tile_centre(world_tile{EXCHANGE_TILE});
  auto home_again = [&] {
    std::vector<Cart*> carts = carts_of(PLAYER);
    if (carts.size() != 1) return false;
    const Cart* cart = carts[0];
    if (world_to_tile(cart->entity.p, 0) != world_tile{HOME}) left_home = true;
    if (distance(cart->entity.p, exchange_centre) <= 3 * 32.0f) reached_exchange = true;
    return reached_exchange && parked_cart() != nullptr;
  };
  ASSERT_TRUE(run_until(home_again, RUN_TICKS))
      << (!left_home ? "the cart never left home" : !reached_exchange ? "the cart never reached the exchange" : "the cart never parked at home");

  Cart* cart = parked_cart();
  const Exchange* exchange = get_exchange_from_chunk(EXCHANGE_TILE, exchange_id);
  ASSERT_NE(exchange, nullptr);
  EXPECT_EQ(exchange_asset_amount(exchange, PLAYER, &type_info_Berry, false), BERRIES) << "the berries are in custody";
  EXPECT_EQ(exchange_asset_amount(exchange, PLAYER, &type_info_Berry, true), 0);
  EXPECT_EQ(on_ground(&type_info_Berry, PLAYER), 0);
  EXPECT_EQ(cart_cargo_count(cart), 0);
  EXPECT_LE(distance(cart->entity.p, scenario_tile_centre(world_tile{HOME})), TOW_REACH) << "the cart is parked at home";
  for (Quorl* quorl : quorls_of(PLAYER)) EXPECT_EQ(static_cast<u64>(quorl->towed_cart_id), 0u);

  // The store: the run's rows are gone, and the cart's row stands at home after the checkpoint.
  run_ticks(240 * 11);
  EXPECT_EQ(sql(tprint("SELECT count(*) FROM tasks WHERE id = %", run_id)), "0");
  // Only the exchange's own construction, still waiting for logs, keeps rows.
  EXPECT_EQ(sql("SELECT string_agg(k.name, ',' ORDER BY k.name) FROM tasks t JOIN task_types k ON k.id = t.task_type"),
            "BuildTask,BuildsiteHaulTask");
  const std::string at_home =
      sql(tprint("SELECT sqrt(power(x - %, 2) + power(y - %, 2)) <= % FROM entities WHERE id = % AND NOT deleted",
                 scenario_tile_centre(world_tile{HOME}).x, scenario_tile_centre(world_tile{HOME}).y, TOW_REACH, cart_id));
  EXPECT_EQ(at_home, "t") << "the cart's row";
}

}  // namespace

}  // namespace cart_trade_run_scenario_test
