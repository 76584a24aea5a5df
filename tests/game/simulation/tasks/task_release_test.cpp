// What each task kind gives back on cancel, on success and after a delivered item.
#include "game/simulation/tasks/task_release.h"

#include <limits>

#include "game/block/block_getters.h"
#include "game/simulation/behaviours/behaviour_inventory.h"
#include "game/simulation/market/exchange_custody.h"
#include "game/simulation/market/exchange_operations.h"
#include "game/simulation/task_fixture.h"

namespace {

using Task_Release_Test = Task_World_Test;

// Releasing a tool claim has two sides: the task's id is cleared, and a stack that still exists
// loses RESERVED, gains one revision and is recorded as changed. The first side must not depend on
// the second, or a task would keep naming a tool that is gone.
TEST_F(Task_Release_Test, ToolClaimIsReleasedAndClearedEvenWhenTheStackIsGone) {
  ItemStack* tool = put_stack(20, &type_info_Axe, {{2, 2}}, 0, ITEM_STATE::RESERVED);
  u64 revision = tool->revision;
  Task task{};
  task.claimed_tool_id = item_id{20};
  task_release_tool_claim(&task);
  EXPECT_EQ(static_cast<u64>(task.claimed_tool_id), 0u);
  EXPECT_FALSE(has_flag(tool->state, ITEM_STATE::RESERVED));
  EXPECT_EQ(tool->revision, revision + 1);
  ASSERT_NE(change_of(CommittedWorldObjectKind::ITEM, 20), nullptr);

  // No stack 21 was placed, so only the task's side of the claim can change.
  task.claimed_tool_id = item_id{21};
  task_release_tool_claim(&task);
  EXPECT_EQ(static_cast<u64>(task.claimed_tool_id), 0u);
  task_release_tool_claim(nullptr);
}

// The step after the largest u64 would be 0 by plain unsigned wrap; publishing skips that value
// and lands on 1.
TEST_F(Task_Release_Test, ItemRevisionWrapsPastZeroToOne) {
  ItemStack* stack = put_stack(22, &type_info_Log, {{2, 2}});
  stack->revision = std::numeric_limits<u64>::max();
  publish_item_state_update(stack);
  EXPECT_EQ(stack->revision, 1u);
}

TEST_F(Task_Release_Test, CarriedItemsAreDroppedOnTheCarriersTileAndReservedOnesUnreserved) {
  put_stack(30, &type_info_Log, {{1, 1}}, QUORL, ITEM_STATE::RESERVED);
  quorl->entity.p = world_pos{{100, 70}};  // tile (3, 2)
  StockpileHaulTask haul{};
  // Differs from the carrier's tile, so the drop at (3, 2) shows that a live carrier's position
  // wins over the task's location.
  haul.task.location = world_tile{{9, 9}};
  haul.itemid = item_id{30};
  haul.haul_state = HAUL_STATE::HAULING;
  task_cancel_payload(&haul.task);
  world_tile tile{};
  ASSERT_TRUE(get_item_pos_raw(30, &tile));
  EXPECT_TRUE(on_ground(30));
  EXPECT_EQ(tile, (world_tile{{3, 2}}));
  EXPECT_EQ(static_cast<u64>(haul.itemid), 0u);
  EXPECT_EQ(haul.haul_state, HAUL_STATE::START);

  // The carrier is no longer live: the task's tile.
  put_stack(31, &type_info_Log, {{1, 1}}, QUORL);
  // Once the carrier is destroyed its position no longer counts, and the stack falls on the tile
  // passed by the caller, (9, 9).
  quorl->entity.lifecycle_state = ENTITY_STATE::DESTROYED;
  task_release_carried_or_reserved_item(31, {9, 9});
  ASSERT_TRUE(get_item_pos_raw(31, &tile));
  EXPECT_EQ(tile, (world_tile{{9, 9}}));
  quorl->entity.lifecycle_state = ENTITY_STATE{};

  ItemStack* lying = put_stack(32, &type_info_Log, {{4, 4}}, 0, ITEM_STATE::RESERVED);
  EatTask eat{};
  eat.itemid = item_id{32};
  task_cancel_payload(&eat.task);
  EXPECT_FALSE(has_flag(lying->state, ITEM_STATE::RESERVED));
  EXPECT_EQ(static_cast<u64>(eat.itemid), 0u);
  task_release_carried_or_reserved_item(33, {0, 0});  // missing: nothing happens
}

// A bed records the quorl that claimed it, and the release compares that record with the task's
// target quorl before clearing it. Without the comparison, a sleep task that ends could free a bed
// held by another quorl.
TEST_F(Task_Release_Test, SleepReleasesOnlyItsOwnBedClaim) {
  Bed* bed = add_block<Bed>(40, {6, 6});
  ASSERT_NE(bed, nullptr);
  bed->sleeping_quorl_id = 777;
  SleepTask sleep{};
  sleep.bedid = block_id{40};
  sleep.target_quorl_id = entity_id{QUORL};
  task_finalize_success_payload(&sleep.task);
  EXPECT_EQ(bed->sleeping_quorl_id, 777u) << "another quorl's claim stays";
  // The task forgets the bed although the claim was not its own, so the id has to be set again
  // before the cancel below.
  EXPECT_EQ(static_cast<u64>(sleep.bedid), 0u);

  bed->sleeping_quorl_id = QUORL;
  sleep.bedid = block_id{40};
  task_cancel_payload(&sleep.task);
  EXPECT_EQ(bed->sleeping_quorl_id, 0u);
}

// Cancelling a run treats cart and task separately. A cart that is found is unhitched, parked and
// recorded as changed; the task's trade state goes back to TO_CART in either case, so it is not
// left in the middle of a trip.
TEST_F(Task_Release_Test, CancelledTradeRunParksItsLiveCartAndReturnsToTheCartEvenWithoutOne) {
  Cart* cart = add_cart(950, {100, 100});
  cart->state = CART_STATE::HITCHED;
  cart->hitched_quorl_id = entity_id{QUORL};
  TradeRunTask run{};
  run.cartid = entity_id{950};
  run.trade_state = TRADE_RUN_STATE::OUTBOUND;
  task_cancel_payload(&run.task);
  EXPECT_EQ(cart->state, CART_STATE::PARKED);
  EXPECT_EQ(static_cast<u64>(cart->hitched_quorl_id), 0u);
  EXPECT_EQ(run.trade_state, TRADE_RUN_STATE::TO_CART);
  ASSERT_NE(change_of(CommittedWorldObjectKind::ENTITY, 950), nullptr);

  run.cartid = entity_id{951};
  run.trade_state = TRADE_RUN_STATE::RETURNING;
  task_cancel_payload(&run.task);
  EXPECT_EQ(run.trade_state, TRADE_RUN_STATE::TO_CART);
}

TEST_F(Task_Release_Test, WithdrawalGivesItsReservedHoldingsBackThroughTheExchange) {
  Exchange* exchange = add_block<Exchange>(45, {12, 12});
  ASSERT_NE(exchange, nullptr);
  // Player 8 holds 20 logs there, 12 of them reserved for the withdrawal.
  ASSERT_TRUE(credit_exchange_asset(exchange, 8, &type_info_Log, 20));
  ASSERT_TRUE(reserve_exchange_asset(exchange, 8, &type_info_Log, 12));
  ExchangeWithdrawTask withdraw{};
  withdraw.task.owner_id = player_id{8};
  withdraw.exchangeid = block_id{45};
  withdraw.item_type_name = string_view_of("Log");
  withdraw.amount = 12;
  task_finalize_success_payload(&withdraw.task);
  // The last argument picks the figure: true reads the reserved part. Success leaves all 12
  // reserved, and cancel is what returns them, taking the reserved part from 12 to 0 while the
  // player still has the 20 logs.
  EXPECT_EQ(exchange_asset_amount(exchange, 8, &type_info_Log, true), 12) << "success keeps the reservation";
  task_cancel_payload(&withdraw.task);
  EXPECT_EQ(exchange_asset_amount(exchange, 8, &type_info_Log, true), 0);
  EXPECT_EQ(exchange_asset_amount(exchange, 8, &type_info_Log, false), 20);
  // Reserved afresh because the cancel above emptied the reservation. Block 46 does not exist, so
  // the 12 must stay reserved at exchange 45.
  ASSERT_TRUE(reserve_exchange_asset(exchange, 8, &type_info_Log, 12));
  withdraw.exchangeid = block_id{46};
  task_cancel_payload(&withdraw.task);
  EXPECT_EQ(exchange_asset_amount(exchange, 8, &type_info_Log, true), 12) << "a missing exchange releases nothing";
  deinit_exchange_authoritative_runtime(exchange);
}

// Success treats the two hauls differently. The build site haul unreserves its stack and resets
// its item id, found flag and haul state, while the craft haul leaves the stack's reservation and
// its own item id alone.
TEST_F(Task_Release_Test, BuildSiteHaulGivesItsStackBackOnSuccessOtherHaulsOnlyTheirTool) {
  ItemStack* stack = put_stack(50, &type_info_Log, {{4, 4}}, 0, ITEM_STATE::RESERVED);
  BuildsiteHaulTask site{};
  site.itemid = item_id{50};
  site.has_found_item = true;
  site.haul_state = HAUL_STATE::HAULING;
  task_finalize_success_payload(&site.task);
  EXPECT_FALSE(has_flag(stack->state, ITEM_STATE::RESERVED));
  EXPECT_EQ(static_cast<u64>(site.itemid), 0u);
  EXPECT_FALSE(site.has_found_item);
  EXPECT_EQ(site.haul_state, HAUL_STATE::START);

  stack->state = ITEM_STATE::RESERVED;
  CraftHaulTask craft{};
  craft.itemid = item_id{50};
  craft.haul_state = HAUL_STATE::HAULING;
  task_finalize_success_payload(&craft.task);
  EXPECT_TRUE(has_flag(stack->state, ITEM_STATE::RESERVED));
  EXPECT_EQ(static_cast<u64>(craft.itemid), 50u);
}

TEST_F(Task_Release_Test, DeliveredItemResetsHaulsAndAssertsForEveryOtherKind) {
  CartLoadTask load{};
  load.itemid = item_id{5};
  load.has_found_item = true;
  load.haul_state = HAUL_STATE::HAULING;
  task_mark_delivered_item(&load.task);
  EXPECT_EQ(static_cast<u64>(load.itemid), 0u);
  EXPECT_FALSE(load.has_found_item);
  EXPECT_EQ(load.haul_state, HAUL_STATE::START);
  // Empties the collected reports, so that the exact count of one per row below covers only the
  // calls made in the loop.
  Collected_Asserts::take();

  struct Row {
    Task* task;
    const char* kind;
  };
  BuildsiteHaulTask site{};
  site.task.id = task_id{61};
  site.itemid = item_id{5};
  TradeRunTask run{};
  run.task.id = task_id{62};
  SleepTask sleep{};
  sleep.task.id = task_id{63};
  Row rows[] = {{&site.task, "BuildsiteHaulTask"}, {&run.task, "TradeRunTask"}, {&sleep.task, "SleepTask"}};
  for (const Row& row : rows) {
    task_mark_delivered_item(row.task);
    std::vector<std::string> reports = Collected_Asserts::take();
    ASSERT_EQ(reports.size(), 1u) << row.kind;
    EXPECT_NE(reports[0].find(tprint("task % type % cannot commit a delivered item", task_id_of(*row.task), row.kind)),
              std::string::npos)
        << reports[0];
  }
  EXPECT_EQ(static_cast<u64>(site.itemid), 5u) << "an assertion changes nothing";
}

// A task may hold a stack of any unit (the claim reserves it on the main thread), but a unit job
// writes only its own unit: what lies in another unit's pool is released after the unit phase.
TEST_F(Task_Release_Test, AJobLeavesStacksOfOtherUnitsToTheMainThreadAndReleasesItsOwnAtOnce) {
  SimulationUnit* other = make_unit_with_chunks({4, 4}, 1);
  ASSERT_NE(other, nullptr);
  // Puts a reserved stack straight into the given unit's pool, with a tile to match: (130, 130)
  // for the far unit and (3, 3) for the fixture's own. The pool that holds the stack decides below
  // whether a job may release it at once.
  auto put_in = [&](SimulationUnit* holder, u64 id, const Type_Info* kind) {
    ItemStack stack{};
    stack.id = id;
    stack.owner_id = 1;
    stack.item_type = kind;
    stack.count = 1;
    stack.state = ITEM_STATE::RESERVED;
    ItemSlot slot{};
    slot.owner = ItemOwner{OWNER_KIND::SIMULATION_UNIT, holder->id};
    slot.pos = holder == other ? world_tile{{130, 130}} : world_tile{{3, 3}};
    EXPECT_TRUE(item_pool_add(holder->id, stack, slot));
  };
  // Searches one unit's committed changes, so the test can tell which unit recorded a release and
  // not just that it happened.
  auto journalled = [](const SimulationUnit* holder, u64 id) {
    for (const CommittedWorldChange& change : holder->committed_changes.changes) {
      if (change.kind == CommittedWorldObjectKind::ITEM && change.id == id) return true;
    }
    return false;
  };
  put_in(other, 60, &type_info_Log);  // the haul's goods, far away
  put_in(other, 61, &type_info_Axe);  // its tool, far away
  put_in(unit, 62, &type_info_Log);   // another haul's goods, at home
  const u64 revision_60 = get_item_raw(60)->revision;

  CraftHaulTask far{};
  far.task.location = world_tile{{3, 3}};
  far.itemid = item_id{60};
  far.has_found_item = true;
  far.task.claimed_tool_id = item_id{61};
  far.haul_state = HAUL_STATE::GRABBING;
  StockpileHaulTask near{};
  near.itemid = item_id{62};
  // While this pointer is set, the calls act as the unit's job and leave other units' pools alone;
  // with it null they act as the main thread. It is cleared again before the deferred releases
  // run.
  simulation_unit_worker = unit;
  task_cancel_payload(&far.task);
  task_cancel_payload(&near.task);
  simulation_unit_worker = nullptr;

  // The task lets go at once; the far stacks are untouched until the main thread's turn.
  EXPECT_EQ(static_cast<u64>(far.itemid), 0u);
  EXPECT_EQ(static_cast<u64>(far.task.claimed_tool_id), 0u);
  EXPECT_FALSE(far.has_found_item);
  EXPECT_EQ(far.haul_state, HAUL_STATE::START);
  for (u64 id : {60u, 61u}) {
    EXPECT_TRUE(has_flag(get_item_raw(id)->state, ITEM_STATE::RESERVED)) << id;
    EXPECT_FALSE(journalled(other, id) || journalled(unit, id)) << id;
  }
  EXPECT_EQ(get_item_raw(60)->revision, revision_60);
  EXPECT_FALSE(has_flag(get_item_raw(62)->state, ITEM_STATE::RESERVED)) << "the job's own stack goes at once";
  EXPECT_TRUE(journalled(unit, 62));
  // Two entries, the goods 60 and the tool 61; stack 62 lay in the job's own pool and needed no
  // later turn.
  ASSERT_EQ(unit->deferred_item_releases.size(), 2u);

  run_deferred_item_releases();
  EXPECT_TRUE(unit->deferred_item_releases.empty());
  for (u64 id : {60u, 61u}) {
    EXPECT_FALSE(has_flag(get_item_raw(id)->state, ITEM_STATE::RESERVED)) << id;
    EXPECT_TRUE(journalled(other, id)) << "journalled by the unit holding stack " << id;
  }
  EXPECT_EQ(get_item_raw(60)->revision, revision_60 + 1);

  // Equipping a far tool: the job does not take it. A quorl standing on the other unit's tile
  // waits for the crossing; one on its own unit's tile fails, and the tool stays reserved.
  get_item_raw(61)->state = ITEM_STATE::RESERVED;
  WoodCutTask cut{};
  cut.task.claimed_tool_id = item_id{61};
  cut.task.tool.action = TOOL_ACTION::WOODCUTTING;
  struct Row {
    vec2 quorl_at;
    BehaviourReturnType expected;
  };
  // Tiles are 32 units wide, so (48, 48) is tile (1, 1) in the quorl's own unit and gives FAILURE,
  // while 4170 / 32 rounds down to 130 and puts the quorl on the axe's tile in the other unit,
  // giving RUNNING. Nothing is equipped in either case.
  for (const Row& row : {Row{{48, 48}, BehaviourReturnType::FAILURE}, Row{{4170, 4170}, BehaviourReturnType::RUNNING}}) {
    quorl->entity.p = world_pos{row.quorl_at};
    simulation_unit_worker = unit;
    EXPECT_EQ(update_equip_tool_node(quorl, &cut.task), row.expected);
    simulation_unit_worker = nullptr;
    EXPECT_TRUE(has_flag(get_item_raw(61)->state, ITEM_STATE::RESERVED));
    EXPECT_EQ(static_cast<u64>(quorl->equipped_tool_id), 0u);
  }
}

}  // namespace
