#pragma once
// One exchange in a one-chunk authoritative unit, its custody in the unit's real item pool,
// and the unit journal read back as the recorder of every change. Players 1..9 exist and the
// node's task manager has storage.
#include <vector>

#include "game/block/block_getters.h"
#include "game/simulation/market/exchange_custody.h"
#include "game/simulation/market/exchange_market.h"
#include "game/simulation/market/exchange_matching.h"
#include "game/simulation/market/exchange_operations.h"
#include "game/item/item_pool.h"
#include "game/domain/players.h"
#include "game/simulation/tasks/task_repository.h"
#include "game/simulation/world/block_spawn.h"
#include "game/simulation/simulation_fixture.h"
#include "game/world/world_ports.h"

class Exchange_Test : public Simulation_Test {
 protected:
  void SetUp() override {
    Simulation_Test::SetUp();
    for (u64 id = 1; id <= 9; id++) authoritative_players.set(id, make_default_player(id));
    init_task_manager(&task_manager);
    // The exchange's default object comes from here, not from files in the working directory.
    world_ports().block_cdo = [](const Type_Info* kind) -> const Block* {
      static const Exchange exchange_default{};
      return kind == &type_info_Exchange ? &exchange_default.block : nullptr;
    };
    unit = make_unit_with_chunks({0, 0}, 1);
    BlockSpawnResult spawned = spawn_block_in_world<Exchange>(1, {5, 5});
    ASSERT_TRUE(spawned.ok);
    exchange = get_exchange_globally_raw(spawned.id);
    ASSERT_NE(exchange, nullptr);
    clear_journal();
  }
  void TearDown() override {
    EXPECT_TRUE(Collected_Asserts::take().empty()) << "an invariant broke";
    deinit_exchange_authoritative_runtime(exchange);
    deinit_task_manager(&task_manager);
    deinit_authoritative_players();
    world_ports().block_cdo = nullptr;
    Simulation_Test::TearDown();
  }

  void clear_journal() { reset_committed_change_journal(&unit->committed_changes); }

  // A stack attached to the exchange as it is, without journaling it (test set-up).
  u64 put(u64 owner, const Type_Info* kind, s64 count, ITEM_STATE state = ITEM_STATE::NONE) {
    ItemStack stack;
    init_stack(&stack, next_stack_id++, kind, count, owner);
    stack.state = state;
    ItemSpawnResult r = attach_item_stack_mutation(&stack, make_exchange_owner(exchange->block.id),
                                                   world_tile{exchange->block.pos}, 0, true);
    EXPECT_TRUE(r.ok);
    return stack.id;
  }

  s64 free_of(u64 owner, const Type_Info* kind) const { return exchange_asset_amount(exchange, owner, kind, false); }
  s64 reserved_of(u64 owner, const Type_Info* kind) const { return exchange_asset_amount(exchange, owner, kind, true); }

  // The exchange's stacks of an owner and kind in slot order, DESTROYED ones included.
  std::vector<ItemStack> stacks_of(u64 owner, const Type_Info* kind) const {
    std::vector<ItemStack> out;
    for (const ItemSlot& slot : exchange->item_slots.slots) {
      const ItemStack* stack = slot_get_stack(&slot);
      if (stack && stack->owner_id == owner && stack->item_type == kind) out.push_back(*stack);
    }
    return out;
  }

  std::vector<CommittedWorldChange> changes_of(CommittedWorldObjectKind kind) const {
    std::vector<CommittedWorldChange> out;
    for (const CommittedWorldChange& change : unit->committed_changes.changes) {
      if (change.kind == kind) out.push_back(change);
    }
    return out;
  }
  const CommittedWorldChange* change_for(CommittedWorldObjectKind kind, u64 id) const {
    for (const CommittedWorldChange& change : unit->committed_changes.changes) {
      if (change.kind == kind && change.id == id) return &change;
    }
    return nullptr;
  }

  OrderBook* book(ITEM_TYPE kind = ITEM_TYPE::LOG) { return get_orderbook(exchange, kind); }

  SimulationUnit* unit = nullptr;
  Exchange* exchange = nullptr;
  u64 next_stack_id = 900'000;
};
