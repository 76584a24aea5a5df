// Two players trade at an exchange, as the server runs it: each one's quorl carries its goods
// (berries, gold) into the exchange's custody, an ask and a bid match at the resting ask's price,
// custody moves gold and berries between them, and withdrawals bring the goods back out onto
// the ground beside the exchange.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "engine/format.h"
#include "game/simulation/market/exchange_custody.h"
#include "game/simulation/market/exchange_market.h"
#include "game/domain/game_commands.h"
#include "game/block/block_getters.h"
#include "scenarios/harness/scenario_harness.h"

namespace exchange_trade_scenario_test {

namespace {

constexpr u64 SELLER = 7;
constexpr u64 BUYER = 8;
constexpr vec2l UNIT_MIN{-1, -1};
constexpr s64 UNIT_CHUNKS = 2;
constexpr vec2l SELLER_FLAG{2, 2};
constexpr vec2l BUYER_FLAG{2, 12};
constexpr vec2l EXCHANGE_TILE{10, 7};
constexpr vec2l BERRIES_TILE{4, 2};
constexpr vec2l GOLD_TILE{4, 12};
constexpr s64 BERRIES = 10;
constexpr s64 GOLD = 100;
// The ask rests first; the bid arrives above it and trades at the ask's price.
constexpr s64 ASK_PRICE = 5, BID_PRICE = 8, VOLUME = 6;
// A carry over a dozen tiles and back takes seconds; two game minutes of ticks are plenty.
constexpr u64 CARRY_TICKS = 240 * 120;

class Exchange_Trade_Scenario : public Scenario_Test {
 protected:
  s64 held(u64 owner, const Type_Info* kind, bool reserved) {
    return exchange_asset_amount(exchange(), owner, kind, reserved);
  }
  Exchange* exchange() { return get_exchange_from_chunk(EXCHANGE_TILE, exchange_id); }
  s64 on_ground(const Type_Info* kind, u64 owner) {
    s64 total = 0;
    for (const Scenario_World_Stack& s : world_stacks(kind, owner)) total += s.stack->count;
    return total;
  }
  // The command drained and succeeded (OK or TASK_CREATED).
  void expect_ok(u64 actor, GameCommandType type, EXCHANGE_ACTION_RESULT expected) {
    const Scenario_Command_Outcome* outcome = outcome_of(actor, type);
    ASSERT_NE(outcome, nullptr) << "command " << static_cast<int>(type) << " of " << actor << " never drained";
    EXPECT_TRUE(outcome->result.ok) << "command " << static_cast<int>(type) << " of " << actor << ": "
                                    << static_cast<int>(outcome->result.exchange_result);
    EXPECT_EQ(outcome->result.exchange_result, expected) << "command " << static_cast<int>(type) << " of " << actor;
  }

  u64 exchange_id = 0;
};

TEST_F(Exchange_Trade_Scenario, GoodsAndGoldChangeHandsAndComeBackOutIntoTheWorld) {
  ASSERT_NE(add_unit(UNIT_MIN, UNIT_CHUNKS), nullptr);
  clear_ground({0, 0}, {14, 14});  // open ground for the walks between flags, goods and exchange
  ASSERT_NE(add_player(SELLER), nullptr);
  ASSERT_NE(add_player(BUYER), nullptr);
  // Each player's flag brings its quorl; the seller puts the exchange down.
  ASSERT_TRUE(submit(SELLER, make_place_block_command(SELLER_FLAG, BLOCK_TYPE::FLAG, WORKSHOP_TYPE::NONE)));
  ASSERT_TRUE(submit(BUYER, make_place_block_command(BUYER_FLAG, BLOCK_TYPE::FLAG, WORKSHOP_TYPE::NONE)));
  ASSERT_TRUE(submit(SELLER, make_place_block_command(EXCHANGE_TILE, BLOCK_TYPE::EXCHANGE, WORKSHOP_TYPE::NONE)));
  ASSERT_NE(lay_down(&type_info_Berry, BERRIES, SELLER, BERRIES_TILE), 0u);
  ASSERT_NE(lay_down(&type_info_Gold, GOLD, BUYER, GOLD_TILE), 0u);
  run_ticks(1);
  const Scenario_Command_Outcome* placed = outcome_of(SELLER, GameCommandType::PLACE_BLOCK);
  ASSERT_TRUE(placed && placed->result.ok) << "exchange refused";
  exchange_id = placed->result.object_id;
  ASSERT_NE(exchange(), nullptr);

  // Deposits: each quorl carries its owner's goods into custody.
  ASSERT_TRUE(submit(SELLER, make_exchange_deposit_command(EXCHANGE_TILE, exchange_id, &type_info_Berry, BERRIES)));
  ASSERT_TRUE(submit(BUYER, make_exchange_deposit_command(EXCHANGE_TILE, exchange_id, &type_info_Gold, GOLD)));
  run_ticks(1);
  expect_ok(SELLER, GameCommandType::EXCHANGE_DEPOSIT, EXCHANGE_ACTION_RESULT::TASK_CREATED);
  expect_ok(BUYER, GameCommandType::EXCHANGE_DEPOSIT, EXCHANGE_ACTION_RESULT::TASK_CREATED);
  auto deposited = [&] { return held(SELLER, &type_info_Berry, false) == BERRIES && held(BUYER, &type_info_Gold, false) == GOLD; };
  ASSERT_TRUE(run_until(deposited, CARRY_TICKS)) << "seller's berries in custody " << held(SELLER, &type_info_Berry, false)
                                                 << ", buyer's gold " << held(BUYER, &type_info_Gold, false);
  EXPECT_EQ(on_ground(&type_info_Berry, SELLER), 0);
  EXPECT_EQ(on_ground(&type_info_Gold, BUYER), 0);

  // The ask rests, the bid crosses it in the same tick: one fill of 6 at 5.
  ASSERT_TRUE(submit(SELLER, make_exchange_place_ask_command(EXCHANGE_TILE, exchange_id, &type_info_Berry, ASK_PRICE, VOLUME)));
  ASSERT_TRUE(submit(BUYER, make_exchange_place_bid_command(EXCHANGE_TILE, exchange_id, &type_info_Berry, BID_PRICE, VOLUME)));
  run_ticks(1);
  expect_ok(SELLER, GameCommandType::EXCHANGE_PLACE_ASK, EXCHANGE_ACTION_RESULT::OK);
  expect_ok(BUYER, GameCommandType::EXCHANGE_PLACE_BID, EXCHANGE_ACTION_RESULT::OK);
  const OrderBook* book = get_orderbook(exchange(), ITEM_TYPE::BERRY);
  ASSERT_NE(book, nullptr);
  ASSERT_EQ(book->fillbook.count, 1) << "one trade";
  const Transaction& fill = book->fillbook[0];
  EXPECT_EQ(fill.buyer_id, BUYER);
  EXPECT_EQ(fill.seller_id, SELLER);
  EXPECT_EQ(fill.price, ASK_PRICE);
  EXPECT_EQ(fill.volume, VOLUME);
  EXPECT_TRUE(book->bidbook->heap.tree.empty() && book->askbook->heap.tree.empty()) << "both orders filled";
  // Custody as settlement leaves it: the buyer paid 6 x 5 (the rest of the 6 x 8 it reserved came
  // back), the seller got 30 and keeps 4 berries, nothing stays reserved.
  const s64 paid = ASK_PRICE * VOLUME;
  const struct {
    const char* name;
    u64 owner;
    const Type_Info* kind;
    s64 free;
  } after_trade[] = {
      {"buyer's gold", BUYER, &type_info_Gold, GOLD - paid},
      {"buyer's berries", BUYER, &type_info_Berry, VOLUME},
      {"seller's gold", SELLER, &type_info_Gold, paid},
      {"seller's berries", SELLER, &type_info_Berry, BERRIES - VOLUME},
  };
  for (const auto& row : after_trade) {
    EXPECT_EQ(held(row.owner, row.kind, false), row.free) << row.name << " free";
    EXPECT_EQ(held(row.owner, row.kind, true), 0) << row.name << " reserved";
  }

  // Withdrawals: the quorls bring the bought berries and the proceeds out beside the exchange.
  ASSERT_TRUE(submit(BUYER, make_exchange_withdraw_command(EXCHANGE_TILE, exchange_id, &type_info_Berry, VOLUME)));
  ASSERT_TRUE(submit(SELLER, make_exchange_withdraw_command(EXCHANGE_TILE, exchange_id, &type_info_Gold, paid)));
  run_ticks(1);
  expect_ok(BUYER, GameCommandType::EXCHANGE_WITHDRAW, EXCHANGE_ACTION_RESULT::TASK_CREATED);
  expect_ok(SELLER, GameCommandType::EXCHANGE_WITHDRAW, EXCHANGE_ACTION_RESULT::TASK_CREATED);
  auto withdrawn = [&] { return on_ground(&type_info_Berry, BUYER) == VOLUME && on_ground(&type_info_Gold, SELLER) == paid; };
  ASSERT_TRUE(run_until(withdrawn, CARRY_TICKS)) << "buyer's berries out " << on_ground(&type_info_Berry, BUYER)
                                                 << ", seller's gold out " << on_ground(&type_info_Gold, SELLER);
  for (const Scenario_World_Stack& s : world_stacks(&type_info_Berry, BUYER)) {
    EXPECT_LE(std::max(std::abs(s.pos.x - EXCHANGE_TILE.x), std::abs(s.pos.y - EXCHANGE_TILE.y)), 1)
        << "the berries lie beside the exchange";
  }
  EXPECT_EQ(held(BUYER, &type_info_Berry, false) + held(BUYER, &type_info_Berry, true), 0);
  EXPECT_EQ(held(SELLER, &type_info_Gold, false) + held(SELLER, &type_info_Gold, true), 0);
  EXPECT_EQ(held(SELLER, &type_info_Berry, false), BERRIES - VOLUME) << "what was not sold stays in custody";
  EXPECT_EQ(held(BUYER, &type_info_Gold, false), GOLD - paid);

  // The store: no deposit or withdrawal row left behind (the exchange's own construction, still
  // waiting for logs, keeps its two), the withdrawn goods' rows lie in the world, and the
  // exchange's row (the custody's and the orders' rows name it) stands as the seller's, still
  // under construction.
  run_ticks(2);
  EXPECT_EQ(sql("SELECT string_agg(k.name, ',' ORDER BY k.name) FROM tasks t JOIN task_types k ON k.id = t.task_type"),
            "BuildTask,BuildsiteHaulTask");
  EXPECT_EQ(sql(tprint("SELECT COALESCE(sum(s.count), 0) FROM item_stacks s JOIN item_slots slot ON slot.stack_id = s.id "
                       "WHERE s.owner_id = % AND s.item_type = (SELECT id FROM item_types WHERE name = 'Berry') "
                       "AND slot.owner_kind = 1",
                       BUYER)),
            std::to_string(VOLUME));
  EXPECT_EQ(sql(tprint("SELECT COALESCE(sum(s.count), 0) FROM item_stacks s JOIN item_slots slot ON slot.stack_id = s.id "
                       "WHERE s.owner_id = % AND s.item_type = (SELECT id FROM item_types WHERE name = 'Berry') "
                       "AND slot.owner_kind = 4 AND slot.owner_key = %",
                       SELLER, exchange_id)),
            std::to_string(BERRIES - VOLUME));
  EXPECT_EQ(sql(tprint("SELECT t.name || ':' || b.owner_id || ':' || b.state || ':' || b.generated FROM blocks b "
                       "JOIN block_types t ON t.id = b.block_type WHERE b.id = %",
                       exchange_id)),
            tprint("Exchange:%:%:false", SELLER, static_cast<u32>(BLOCK_STATE::BUILDING)));
}

}  // namespace

}  // namespace exchange_trade_scenario_test
