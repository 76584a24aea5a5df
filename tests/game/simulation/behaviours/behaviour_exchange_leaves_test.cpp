// The quorls' leaves at an exchange over real custody: a deposit (whole or split), a withdrawal
// (including one whose goods cannot be set down) and a trade run's cart unload.
#include <gtest/gtest.h>

#include "game/simulation/market/exchange_fixture.h"
#include "game/simulation/market/exchange_custody.h"
#include "game/entity/creatures.h"
#include "game/entity/entity_storage.h"
#include "game/simulation/behaviours/behaviour_runtime.h"
#include "game/simulation/world/entity_lookup.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/tasks/task_release.h"

namespace {

using Op = CommittedWorldOperation;
using Kind = CommittedWorldObjectKind;
using Result = BehaviourReturnType;
constexpr u64 QUORL = 900;
constexpr u64 CART = 950;
constexpr u64 PLAYER = 1;

// The exchange stands on tile (5, 5); quorl 900 of player 1 next to it on (4, 5).
class Exchange_Leaf_Test : public Exchange_Test {
 protected:
  void SetUp() override {
    Exchange_Test::SetUp();
    for_each_unit_chunk(unit, [](Chunk* chunk) {
      for (TILE_TYPE& t : chunk->tiles) t = TILE_TYPE::GRASS;
    });
    Quorl record;  // no generated name: the fixture frees no strings
    init_entity(record.entity, QUORL, PLAYER, v2(4 * 32 + 16, 5 * 32 + 16));
    entity_storage_add(unit->entities, record);
    register_entity_in_simulation_unit(QUORL, unit);
    quorl = reinterpret_cast<Quorl*>(find_entity_in_storage(unit->entities, QUORL));
  }
  void TearDown() override {
    // Carried stacks leave the pool before their holders' slot lists are freed.
    for_each_entity_in_storage(unit->entities, [](Entity& e) {
      clear_item_slot_storage(&e.item_slots);
      destroy_entity_execution_runtime(&e);
    });
    Exchange_Test::TearDown();
  }

  template <typename Task_Kind>
  Task_Kind* add_task() {
    Task_Kind record{};
    init_task(&record.task, &task_manager, PLAYER, 0);
    record.task.location = world_tile{exchange->block.pos};
    record.task.assigned_quorl_id = entity_id{QUORL};
    Task_Kind* task = task_add_to_storage(&task_manager, record);
    quorl->taskid = task->task.id;
    return task;
  }
  // A stack of the player's in the holder's slots.
  u64 give(ItemOwner holder, const Type_Info* kind, s64 count, ITEM_STATE state = ITEM_STATE::NONE) {
    ItemStack stack;
    init_stack(&stack, next_stack_id++, kind, count, PLAYER);
    stack.state = state;
    EXPECT_TRUE(attach_item_stack_mutation(&stack, holder, make_world_tile(4, 5), 0, true).ok);
    return stack.id;
  }
  Result drop(Task* task) {
    ItemDropNode node{};
    return update_item_drop_node(quorl, &node.base, task, 1.0f / 240);
  }
  static ItemOwner owner_of(u64 stack) {
    ItemOwner owner{};
    get_item_owner(stack, &owner);
    return owner;
  }
  ExchangeDepositTask* deposit(u64 stack, s64 amount) {
    auto* task = add_task<ExchangeDepositTask>();
    task->exchangeid = block_id{exchange->block.id};
    task->item_type_name = string_view_of("Log");
    task->itemid = item_id{stack};
    task->amount = amount;
    return task;
  }
  ExchangeWithdrawTask* withdrawal(s64 amount) {
    auto* task = add_task<ExchangeWithdrawTask>();
    task->exchangeid = block_id{exchange->block.id};
    task->item_type_name = string_view_of("Log");
    task->amount = amount;
    return task;
  }
  // The player's live ground stacks of logs on a tile.
  s64 logs_on_ground(world_tile tile) const {
    s64 sum = 0;
    for (const ItemSlot& slot : unit->world_item_slots.slots) {
      const ItemStack* stack = slot_get_stack(&slot);
      if (slot.pos == tile && stack && stack->item_type == &type_info_Log && stack->owner_id == PLAYER &&
          !has_flag(stack->state, ITEM_STATE::DESTROYED)) {
        sum += stack->count;
      }
    }
    return sum;
  }

  Quorl* quorl = nullptr;
};

TEST_F(Exchange_Leaf_Test, DepositHandsOverWhatTheTaskStillAsksFor) {
  struct Row {
    const char* name;
    s64 carried;
    s64 amount;
    Result result;
    s64 deposited;
    s64 left_on_ground;
    s64 amount_after;
  };
  const Row rows[] = {
      {"30 of a carried 50", 50, 30, Result::SUCCESS, 30, 20, 0},
      {"a whole stack of 20 toward 50", 20, 50, Result::SUCCESS, 20, 0, 30},
      {"nothing left to deposit", 20, 0, Result::FAILURE, 0, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    const u64 stack = give(make_entity_owner(QUORL), &type_info_Log, row.carried, ITEM_STATE::RESERVED);
    ExchangeDepositTask* task = deposit(stack, row.amount);
    clear_journal();
    EXPECT_EQ(drop(&task->task), row.result);
    EXPECT_EQ(free_of(PLAYER, &type_info_Log), row.deposited);
    EXPECT_EQ(logs_on_ground(make_world_tile(4, 5)), row.left_on_ground);
    EXPECT_EQ(task->amount, row.amount_after);
    if (row.result == Result::FAILURE) {
      EXPECT_EQ(owner_of(stack), make_entity_owner(QUORL));
      EXPECT_TRUE(changes_of(Kind::ITEM).empty());
      continue;
    }
    EXPECT_EQ(static_cast<u64>(task->itemid), 0u) << "delivered: the haul starts over";
    ASSERT_NE(change_for(Kind::EXCHANGE_ASSETS, PLAYER), nullptr);
    // Every stack the exchange now holds is journalled, so it is stored and replicated.
    for (const ItemStack& held : stacks_of(PLAYER, &type_info_Log)) {
      const CommittedWorldChange* change = change_for(Kind::ITEM, held.id);
      ASSERT_NE(change, nullptr) << "stack " << held.id;
      EXPECT_EQ(change->operation, held.id == stack ? Op::MOVE : Op::CREATE);
      EXPECT_FALSE(has_flag(held.state, ITEM_STATE::RESERVED));
    }
    if (row.left_on_ground > 0) {
      EXPECT_EQ(owner_of(stack).kind, OWNER_KIND::SIMULATION_UNIT) << "the rest is left at the quorl's tile";
      EXPECT_FALSE(has_flag(get_item_raw(stack)->state, ITEM_STATE::RESERVED));
      EXPECT_EQ(change_for(Kind::ITEM, stack)->operation, Op::MOVE);
    }
  }
}

TEST_F(Exchange_Leaf_Test, WithdrawalSetsReservedGoodsDownNextToTheExchange) {
  put(PLAYER, &type_info_Log, 12, ITEM_STATE::RESERVED);
  ExchangeWithdrawTask* task = withdrawal(12);
  ASSERT_EQ(drop(&task->task), Result::SUCCESS);
  EXPECT_EQ(reserved_of(PLAYER, &type_info_Log), 0);
  EXPECT_EQ(logs_on_ground(make_world_tile(6, 5)), 12) << "the first free neighbour, (x+1, y)";
  ASSERT_EQ(unit->world_item_slots.slots.count, 1);
  const u64 goods = unit->world_item_slots.slots[0].stack_id;
  ASSERT_NE(change_for(Kind::ITEM, goods), nullptr);
  EXPECT_EQ(change_for(Kind::ITEM, goods)->operation, Op::CREATE);
  EXPECT_NE(change_for(Kind::EXCHANGE_ASSETS, PLAYER), nullptr);
}

// A withdrawal's task keeps nothing to take once the goods are out, journaled with the custody
// change, so the store never holds a finished withdrawal that would take them again. Run again
// (its end was lost to a stop), it takes nothing; restored from a store that wrote the task but
// not yet the custody (a stop between the frame's task rows and its item rows), the mend frees
// the goods and the task still takes nothing, however much the owner holds.
TEST_F(Exchange_Leaf_Test, AFinishedWithdrawalNeverTakesTheGoodsASecondTime) {
  put(PLAYER, &type_info_Log, 12, ITEM_STATE::RESERVED);
  put(PLAYER, &type_info_Log, 30);
  ExchangeWithdrawTask* task = withdrawal(12);
  const u64 revision = task->task.revision;
  const world_tile beside = make_world_tile(6, 5);
  ASSERT_EQ(drop(&task->task), Result::SUCCESS);
  EXPECT_EQ(logs_on_ground(beside), 12);
  EXPECT_EQ(task->amount, 0) << "nothing left to take";
  const CommittedWorldChange* journaled = change_for(Kind::TASK, task_id_of(task->task));
  ASSERT_NE(journaled, nullptr) << "in the custody change's journal";
  EXPECT_EQ(journaled->operation, Op::UPDATE);
  EXPECT_GT(task->task.revision, revision);
  EXPECT_EQ(journaled->revision, task->task.revision);

  ASSERT_EQ(drop(&task->task), Result::SUCCESS);
  EXPECT_EQ(logs_on_ground(beside), 12);
  EXPECT_EQ(free_of(PLAYER, &type_info_Log), 30);

  put(PLAYER, &type_info_Log, 12, ITEM_STATE::RESERVED);  // the custody as the store still held it
  EXPECT_EQ(mend_exchange_custody(exchange), 1);
  EXPECT_EQ(reserved_of(PLAYER, &type_info_Log), 0) << "the reservation backs nothing";
  EXPECT_EQ(free_of(PLAYER, &type_info_Log), 42);
  ASSERT_EQ(drop(&task->task), Result::SUCCESS);
  EXPECT_EQ(free_of(PLAYER, &type_info_Log), 42);
  EXPECT_EQ(logs_on_ground(beside), 12);
}

TEST_F(Exchange_Leaf_Test, WithdrawalBeyondTheReservedHoldingsChangesNothing) {
  put(PLAYER, &type_info_Log, 5, ITEM_STATE::RESERVED);
  put(PLAYER, &type_info_Log, 40);
  ExchangeWithdrawTask* task = withdrawal(12);
  EXPECT_EQ(drop(&task->task), Result::FAILURE);
  EXPECT_EQ(reserved_of(PLAYER, &type_info_Log), 5);
  EXPECT_EQ(free_of(PLAYER, &type_info_Log), 40);
  EXPECT_TRUE(unit->committed_changes.changes.count == 0);
}

// The goods cannot be set down: the ground next to the exchange already holds as many of the
// player's logs as a stack can count. The failure leaves them reserved for the task, so the
// cancel that follows gives them back once and leaves the holdings that back an order alone.
TEST_F(Exchange_Leaf_Test, FailedWithdrawalGivesTheGoodsBackOnlyOnce) {
  put(PLAYER, &type_info_Log, 12, ITEM_STATE::RESERVED);  // for the withdrawal
  put(PLAYER, &type_info_Log, 20, ITEM_STATE::RESERVED);  // backing an ask order
  ItemStack full;
  init_stack(&full, next_stack_id++, &type_info_Log, INT64_MAX - 5, PLAYER);
  ASSERT_TRUE(attach_item_stack_mutation(&full, make_simulation_unit_owner(unit->id), make_world_tile(6, 5), 0, true).ok);
  ExchangeWithdrawTask* task = withdrawal(12);

  EXPECT_EQ(drop(&task->task), Result::FAILURE);
  EXPECT_EQ(reserved_of(PLAYER, &type_info_Log), 32);
  EXPECT_EQ(free_of(PLAYER, &type_info_Log), 0);
  EXPECT_EQ(get_item_raw(full.id)->count, INT64_MAX - 5);

  task_cancel_payload(&task->task);
  EXPECT_EQ(free_of(PLAYER, &type_info_Log), 12);
  EXPECT_EQ(reserved_of(PLAYER, &type_info_Log), 20) << "the order's holdings stay reserved";
}

TEST_F(Exchange_Leaf_Test, CartUnloadMovesTheTradeableGoodsIntoTheExchange) {
  struct Row {
    const char* name;
    bool with_logs;
    f32 cart_behind;
    bool exchange_exists;
    Result result;
    s64 logs_deposited;
  };
  const Row rows[] = {
      {"logs go in, gold and the axe stay", true, 20, true, Result::SUCCESS, 7},
      {"a cart holding only an axe", false, 20, true, Result::SUCCESS, 0},
      {"a cart 60 px behind is pulled and waited for", true, 60, true, Result::RUNNING, 0},
      {"an exchange that is gone", true, 20, false, Result::FAILURE, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    Cart record;
    init(record, CART, PLAYER, v2(quorl->entity.p.x - row.cart_behind, quorl->entity.p.y));
    record.state = CART_STATE::HITCHED;
    record.hitched_quorl_id = entity_id{QUORL};
    entity_storage_add(unit->entities, record);
    register_entity_in_simulation_unit(CART, unit);
    Cart* cart = reinterpret_cast<Cart*>(find_entity_in_storage(unit->entities, CART));
    quorl->towed_cart_id = entity_id{CART};
    const u64 axe = give(make_entity_owner(CART), &type_info_Axe, 1);
    const u64 gold = give(make_entity_owner(CART), &type_info_Gold, 3);
    const u64 logs = row.with_logs ? give(make_entity_owner(CART), &type_info_Log, 7, ITEM_STATE::RESERVED) : 0;
    auto* run = add_task<TradeRunTask>();
    run->cartid = entity_id{CART};
    run->exchangeid = block_id{row.exchange_exists ? exchange->block.id : exchange->block.id + 1};
    run->exchange_pos = world_tile{exchange->block.pos};
    run->trade_state = TRADE_RUN_STATE::OUTBOUND;
    clear_journal();
    const vec2 cart_before = cart->entity.p;

    CartUnloadNode node{};
    EXPECT_EQ(update_behaviour_combat_needs_node(quorl, &node.base, &run->task, 1.0f / 240), row.result);
    EXPECT_EQ(free_of(PLAYER, &type_info_Log), row.logs_deposited);
    EXPECT_EQ(owner_of(axe), make_entity_owner(CART));
    EXPECT_EQ(owner_of(gold), make_entity_owner(CART));
    const bool unloaded = row.result == Result::SUCCESS;
    EXPECT_EQ(run->trade_state, unloaded ? TRADE_RUN_STATE::RETURNING : TRADE_RUN_STATE::OUTBOUND);
    EXPECT_EQ(change_for(Kind::TASK, task_id_of(run->task)) != nullptr, unloaded);
    EXPECT_EQ(change_for(Kind::EXCHANGE_ASSETS, PLAYER) != nullptr, row.logs_deposited > 0);
    if (row.logs_deposited > 0) {
      EXPECT_EQ(owner_of(logs), make_exchange_owner(exchange->block.id));
      EXPECT_EQ(change_for(Kind::ITEM, logs)->operation, Op::MOVE);
    }
    if (row.result == Result::RUNNING) {
      EXPECT_GT(cart->entity.p.x, cart_before.x) << "pulled toward the quorl";
      EXPECT_EQ(owner_of(logs), make_entity_owner(CART));
    }
  }
}

}  // namespace
