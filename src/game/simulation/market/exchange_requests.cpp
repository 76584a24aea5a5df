// Deposit and withdrawal requests and the tasks they queue (see exchange_operations.h).
#include <vector>

#include "game/simulation/market/exchange_custody.h"
#include "game/simulation/market/exchange_market.h"
#include "game/simulation/market/exchange_operations.h"
#include "game/simulation/changes/change_recorders.h"
#include "game/simulation/tasks/task_repository.h"
#include "game/simulation/world/simulation_units.h"

namespace {

using Result = EXCHANGE_ACTION_RESULT;

// Turns a player's deposit or withdrawal request into queued root tasks at the exchange's tile. A
// deposit picks enough of the player's stacks lying in the world and stores one task per stack; a
// withdrawal reserves the amount at the exchange first and stores a single task. Tasks are stored
// unrecorded, and their CREATE is recorded only once all of them exist, so a deposit that fails
// halfway is undone without having entered the journal.
struct Deposit_Source {
  u64 stack_id = 0;
  s64 share = 0;
};

// Gold passes although it is not among the tradeable kinds: bids are backed by it, so it moves in
// and out like goods.
bool request_valid(Exchange* exchange, const Player* player, const Type_Info* item_type, s64 amount) {
  return amount > 0 && player && exchange && (item_type == &type_info_Gold || exchange_item_is_tradeable(item_type));
}

u64 player_id_of(const Player* player) { return static_cast<u64>(player->id); }

// The player's free stacks of the kind lying in the world, units in storage order and stacks in
// pool order, each giving what is still missing; empty when the world holds too little.
std::vector<Deposit_Source> pick_deposit_sources(u64 owner_id, const Type_Info* item_type, s64 amount) {
  std::vector<Deposit_Source> picked;
  s64 missing = amount;
  for_each_simulation_unit([&](SimulationUnit& unit) {
    const ItemPool& pool = unit.item_pool;
    for (s64 i = 0; i < pool.stacks.count && missing > 0; i++) {
      const ItemStack& stack = pool.stacks[i];
      if (stack.owner_id != owner_id || stack.item_type != item_type || stack.count <= 0) continue;
      if (stack.state != ITEM_STATE::NONE) continue;
      // The same index addresses a stack and its placement. A stack without a placement, or one
      // whose owner is not a unit, is passed over.
      if (i >= pool.placements.count || pool.placements[i].owner.kind != OWNER_KIND::SIMULATION_UNIT) continue;
      // Wanting 10 from stacks of 6 and 7 gives shares of 6 and 4; 3 stay behind in the second
      // stack.
      const s64 share = stack.count < missing ? stack.count : missing;
      picked.push_back({stack.id, share});
      missing -= share;
    }
  });
  // A partial pick is dropped, so an empty result means too little was found. It cannot mean that
  // nothing was wanted, since callers have checked that amount is positive.
  if (missing > 0) picked.clear();
  return picked;
}

// The fields every exchange task shares: a queued root task at the exchange's tile.
void init_exchange_task(Task* task, u64 owner_id, const Exchange* exchange) {
  init_task(task, &task_manager, owner_id, 0);
  task->location = world_tile{exchange->block.pos};
}

// Refuses a task whose id is 0. Callers fill in a local task and must go on with the returned
// pointer, which is the stored one.
template <typename Kind>
Kind* store_task(const Kind& task) {
  if (task_id_of(task.task) == 0) return nullptr;
  return task_add_root(&task_manager, task);
}

// Takes back tasks stored earlier in the same request. No DESTROY is recorded because their CREATE
// has not been recorded yet.
void remove_created_tasks(const std::vector<u64>& ids) {
  if (!task_manager.tasks) return;
  for (u64 id : ids) remove_task_from_storage(*task_manager.tasks, id);
}

}  // namespace

// Ties one task to one source stack. Neither the stack nor the amount is checked here; the caller
// must pass a share the stack can cover.
ExchangeDepositTask* create_exchange_deposit_task_unpublished(Exchange* exchange, u64 source_stack_id,
                                                              const Type_Info* item_type, s64 amount, u64 owner_id) {
  if (!exchange) return nullptr;
  ExchangeDepositTask task;
  init_exchange_task(&task.task, owner_id, exchange);
  task.haul_state = HAUL_STATE::START;
  task.itemid = item_id{source_stack_id};
  task.exchangeid = block_id{exchange->block.id};
  task.item_type_name = item_type_name(item_type_to_index(item_type));
  task.amount = amount;
  return store_task(task);
}

// Names no source stack, unlike the deposit task, and reserves nothing: the amount must already be
// set aside at the exchange.
ExchangeWithdrawTask* create_exchange_withdraw_task_unpublished(Exchange* exchange, const Type_Info* item_type,
                                                                s64 amount, u64 owner_id) {
  if (!exchange) return nullptr;
  ExchangeWithdrawTask task;
  init_exchange_task(&task.task, owner_id, exchange);
  task.exchangeid = block_id{exchange->block.id};
  task.item_type_name = item_type_name(item_type_to_index(item_type));
  task.amount = amount;
  return store_task(task);
}

bool record_exchange_task_tree_created(Exchange* exchange, const Task* task) {
  if (!exchange || !task) return false;
  return record_task_tree_committed_change(static_cast<u64>(task->id), CommittedWorldOperation::CREATE, 1);
}

bool create_exchange_deposit_tasks(Exchange* exchange, const Player* player, const Type_Info* item_type, s64 amount) {
  if (!request_valid(exchange, player, item_type, amount)) return false;
  const u64 owner_id = player_id_of(player);
  const std::vector<Deposit_Source> sources = pick_deposit_sources(owner_id, item_type, amount);
  if (sources.empty()) return false;
  std::vector<u64> created;
  for (const Deposit_Source& source : sources) {
    ExchangeDepositTask* task =
        create_exchange_deposit_task_unpublished(exchange, source.stack_id, item_type, source.share, owner_id);
    if (!task) {
      // All or none: a request never leaves part of its haul behind.
      remove_created_tasks(created);
      return false;
    }
    created.push_back(static_cast<u64>(task->task.id));
  }
  // Starts only after the last task is stored, as nothing can be taken back silently from here on.
  // Tasks are looked up again by id, so no pointer from an earlier store has to outlast the later
  // ones.
  for (u64 id : created) record_exchange_task_tree_created(exchange, get_task(id));
  return true;
}

bool create_exchange_withdraw_task(Exchange* exchange, const Player* player, const Type_Info* item_type, s64 amount) {
  if (!request_valid(exchange, player, item_type, amount)) return false;
  ExchangeWithdrawTask* task = create_exchange_withdraw_task_unpublished(exchange, item_type, amount, player_id_of(player));
  if (!task) return false;
  record_exchange_task_tree_created(exchange, &task->task);
  return true;
}

Result exchange_request_deposit(Exchange* exchange, const Player* player, const Type_Info* item_type, s64 amount) {
  // Checked here although the creation checks it again: that function answers only true or false,
  // and a malformed request would otherwise be reported as INSUFFICIENT_ITEMS.
  if (!request_valid(exchange, player, item_type, amount)) return Result::INVALID_REQUEST;
  return create_exchange_deposit_tasks(exchange, player, item_type, amount) ? Result::TASK_CREATED
                                                                            : Result::INSUFFICIENT_ITEMS;
}

Result exchange_request_withdraw(Exchange* exchange, const Player* player, const Type_Info* item_type, s64 amount) {
  if (!request_valid(exchange, player, item_type, amount)) return Result::INVALID_REQUEST;
  // One refusal, chosen by kind, serves both a failed reservation and a task that could not be
  // created.
  const Result refused = item_type == &type_info_Gold ? Result::INSUFFICIENT_GOLD : Result::INSUFFICIENT_ITEMS;
  const u64 owner_id = player_id_of(player);
  // The reservation keeps the goods from backing new orders until a quorl takes them out.
  if (!reserve_exchange_asset(exchange, owner_id, item_type, amount)) return refused;
  if (!create_exchange_withdraw_task(exchange, player, item_type, amount)) {
    // No task exists to use the reservation up; left in place it would keep the goods from backing
    // the player's orders.
    release_exchange_asset(exchange, owner_id, item_type, amount);
    return refused;
  }
  return Result::TASK_CREATED;
}
