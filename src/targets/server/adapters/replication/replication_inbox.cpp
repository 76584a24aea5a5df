// The replication inbox and its flush (see replication_inbox.h). State: main thread only.
#include "targets/server/adapters/replication/replication_inbox.h"

#include "engine/log/log.h"
#include "engine/memory.h"
#include "game/block/block_getters.h"
#include "game/domain/players.h"
#include "game/item/item_pool.h"
#include "game/model/task_manager.h"
#include "game/simulation/players/player_contracts.h"
#include "game/simulation/players/player_loans.h"
#include "game/simulation/tasks/stockpiles.h"
#include "game/simulation/world/entity_lookup.h"
#include "targets/server/adapters/finance/finance_ports.h"
#include "targets/server/adapters/players/player_store.h"
#include "targets/server/server_ports.h"

namespace replication_inbox_flush {

using Kind = CommittedWorldObjectKind;
using Op = CommittedWorldOperation;

CommittedChangeJournal inbox;
// One bit per kind of which the inbox may hold an entry under a nonzero scope (set on record,
// cleared with the inbox). Every other entry of an object sits under its scope-0 key, so a
// destroy of such a kind finds what to drop with one probe instead of a walk.
u32 scoped_kinds = 0;

u32 kind_bit(Kind kind) { return 1u << (static_cast<u32>(kind) & 31u); }

bool holds_unscoped(Kind kind, u64 id) {
  CommittedChangeKey key;
  key.kind = kind;
  key.id = id;
  key.scope_id = 0;
  return find_committed_world_change(&inbox, key) != nullptr;
}

// False only when the inbox surely holds nothing the destroy would drop.
bool may_hold_for_destroy(Kind kind, u64 id) {
  const bool task = kind == Kind::TASK;
  if ((scoped_kinds & kind_bit(kind)) != 0 || (task && (scoped_kinds & kind_bit(Kind::TASK_TREE)) != 0)) return true;
  return holds_unscoped(kind, id) || (task && holds_unscoped(Kind::TASK_TREE, id));
}

Task* inbox_stored_task(u64 id) { return task_manager.tasks ? find_task_in_storage(*task_manager.tasks, id) : nullptr; }

bool flush_block(const CommittedWorldChange& change) {
  if (change.operation == Op::CREATE) return replication_send_port.init_block_by_id(change.id, nullptr);
  if (change.operation == Op::UPDATE) return send_committed_block_update(change.id);
  return false;
}

bool flush_item(const CommittedWorldChange& change) {
  ItemStack* stack = get_item_raw(change.id);
  if (!stack) return false;
  switch (change.operation) {
    case Op::CREATE:
      return replication_send_port.init_item_by_id(change.id, nullptr);
    case Op::UPDATE:
      replication_send_port.update_item(stack);
      return true;
    case Op::MOVE:
      return send_committed_item_move(change.id);
    default:
      return false;
  }
}

// A new creature goes to its chunk's subscribers and then to its owner directly, so a player
// sees a creature of its own appear even without a subscription to its chunk (a subscribed owner
// receives it twice; clients upsert by id).
bool flush_entity(const CommittedWorldChange& change, Replication_Entity_Update_Stats* stats) {
  if (change.operation == Op::UPDATE) return replication_send_port.queue_entity_update(change.id, stats);
  if (change.operation != Op::CREATE) return false;
  bool sent = replication_send_port.init_entity_by_id(change.id, nullptr);
  const Entity* entity = get_entity_raw(change.id);
  const u64 owner_id = entity ? static_cast<u64>(entity->owner_id) : 0;
  if (owner_id != 0 && get_player(owner_id)) {
    if (Socket_Peer* peer = server_parts_port.player_session_peer(owner_id)) {
      sent = replication_send_port.init_entity_by_id(change.id, peer) || sent;
    }
  }
  return sent;
}

bool flush_task(const CommittedWorldChange& change) {
  const Task* task = inbox_stored_task(change.id);
  if (!task || change.operation != Op::UPDATE) return false;
  return send_committed_task_update(task);
}

bool flush_task_tree(const CommittedWorldChange& change) {
  const Task* root = inbox_stored_task(change.id);
  if (!root) return false;
  switch (change.operation) {
    case Op::CREATE:
      if (task_type_to_index(root->task_type) == TASK_TYPE::NONE) return false;
      replication_send_port.init_task_with_children(root);
      return true;
    case Op::UPDATE:
      send_committed_task_tree_update(root);
      return true;
    case Op::DESTROY:
      send_committed_task_tree_destroy(root);
      return true;
    default:
      return false;
  }
}

bool flush_stockpile(const CommittedWorldChange& change) {
  const Stockpile* stockpile = get_stockpile(change.id);
  if (!stockpile || change.operation != Op::CREATE) return false;
  return replication_send_port.init_stockpile(stockpile, nullptr);
}

const CraftOrder* find_craft_order(const Workshop& workshop, u64 order_id) {
  for (const CraftOrder& order : workshop.orders) {
    if (order.id == order_id) return &order;
  }
  return nullptr;
}

// The change's scope is the order's workshop: one order moved between workshops is two entries.
bool flush_craft_order(const CommittedWorldChange& change) {
  const Workshop* workshop = get_workshop_globally_raw(change.scope_id);
  if (!workshop) return false;
  const u64 workshop_id = workshop->block.id;
  const vec2l tile = workshop->block.pos;
  if (change.operation == Op::DESTROY) {
    replication_send_port.destroy_craftorder(workshop_id, tile, change.id);
    return true;
  }
  if (change.operation != Op::CREATE && change.operation != Op::UPDATE) return false;
  const CraftOrder* order = find_craft_order(*workshop, change.id);
  if (!order) return false;
  if (change.operation == Op::CREATE) {
    replication_send_port.init_craftorder(workshop_id, tile, order);
  } else {
    replication_send_port.update_craftorder(workshop_id, tile, order);
  }
  return true;
}

// Both parties hear of a contract; a contract with oneself once.
bool flush_player_contract(const CommittedWorldChange& change) {
  const PlayerContract* contract = get_player_contract(change.id);
  if (!contract) return false;
  const u64 liege = static_cast<u64>(contract->liege_id);
  const u64 vassal = static_cast<u64>(contract->vassal_id);
  send_player_contract_to_party(*contract, liege);
  if (vassal != liege) send_player_contract_to_party(*contract, vassal);
  return true;
}

bool flush_player_loan(const CommittedWorldChange& change) {
  const PlayerLoan* loan = get_player_loan(change.id);
  if (!loan) return false;
  send_loan_to_owner(*loan);
  return true;
}

bool flush_change(const CommittedWorldChange& change, Replication_Entity_Update_Stats* stats) {
  switch (change.kind) {
    case Kind::BLOCK:
      return flush_block(change);
    case Kind::ITEM:
      return flush_item(change);
    case Kind::ENTITY:
      return flush_entity(change, stats);
    case Kind::TASK:
      return flush_task(change);
    case Kind::TASK_TREE:
      return flush_task_tree(change);
    case Kind::STOCKPILE:
      return flush_stockpile(change);
    case Kind::CRAFT_ORDER:
      return flush_craft_order(change);
    case Kind::PLAYER_CONTRACT:
      return flush_player_contract(change);
    case Kind::PLAYER_LOAN:
      return flush_player_loan(change);
    default:
      return false;  // timetables, exchanges and production never enter the inbox
  }
}

}  // namespace replication_inbox_flush

void replication_inbox_record(const CommittedWorldChange& change) {
  CommittedChangeJournal& inbox = replication_inbox_flush::inbox;
  if (!inbox.allocator_set) {
    // The inbox lives as long as the process: never in a frame's temporary storage.
    Push_Allocator long_lived(heap_allocator());
    ensure_committed_change_journal(&inbox);
  }
  if (change.scope_id != 0) replication_inbox_flush::scoped_kinds |= replication_inbox_flush::kind_bit(change.kind);
  record_committed_world_change(&inbox, change);
}

void replication_inbox_prefetch(const CommittedWorldChange& change) {
  prefetch_committed_change_slot(&replication_inbox_flush::inbox, change);
}

void discard_buffered_replication_for_destroy(CommittedWorldObjectKind kind, u64 id) {
  using Kind = CommittedWorldObjectKind;
  CommittedChangeJournal& inbox = replication_inbox_flush::inbox;
  if (!replication_inbox_flush::may_hold_for_destroy(kind, id)) return;
  auto drops = [&](const CommittedWorldChange& change) {
    return change.id == id && (change.kind == kind || (kind == Kind::TASK && change.kind == Kind::TASK_TREE));
  };
  // Most destroys find nothing buffered: look before rewriting the array.
  s64 first = 0;
  while (first < inbox.changes.count && !drops(inbox.changes[first])) first++;
  if (first == inbox.changes.count) return;
  s64 kept = first;
  for (s64 i = first + 1; i < inbox.changes.count; i++) {
    if (!drops(inbox.changes[i])) inbox.changes[kept++] = inbox.changes[i];
  }
  inbox.changes.count = kept;
  rebuild_committed_change_index(&inbox);
}

s64 flush_server_committed_replication_changes() {
  CommittedChangeJournal& inbox = replication_inbox_flush::inbox;
  Replication_Entity_Update_Stats stats;
  s64 sent = 0;
  // By position: the array is not held across the senders' calls.
  for (s64 i = 0; i < inbox.changes.count; i++) {
    if (replication_inbox_flush::flush_change(inbox.changes[i], &stats)) sent++;
  }
  replication_send_port.flush_entity_updates(&stats);
  log_entity_update_batch_stats(stats);
  // The storage is kept for the next period.
  reset_committed_change_journal(&inbox);
  replication_inbox_flush::scoped_kinds = 0;
  return sent;
}

void send_replication_update() { flush_server_committed_replication_changes(); }

void reset_replication_inbox() {
  reset_committed_change_journal(&replication_inbox_flush::inbox);
  replication_inbox_flush::scoped_kinds = 0;
}

const CommittedChangeJournal& replication_inbox() { return replication_inbox_flush::inbox; }
