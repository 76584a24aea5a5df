// The committed-change consumer (see world_change_consumer.h). State: main thread only.
#include "targets/server/adapters/persistence/world_change_consumer.h"

#include "game/block/block_getters.h"
#include "game/block/block_world.h"
#include "game/simulation/market/economy_production.h"
#include "game/simulation/market/economy_runtime.h"
#include "game/item/item_pool.h"
#include "game/simulation/world/entity_lookup.h"
#include "game/simulation/changes/persistence_state.h"
#include "game/simulation/simulation_ports.h"
#include "game/model/task_manager.h"
#include "targets/server/database/database_persistence_marks.h"
#include "targets/server/adapters/exchange/exchange_projection.h"
#include "targets/server/adapters/persistence/pending_destroys.h"
#include "targets/server/adapters/players/creature_deaths.h"
#include "targets/server/adapters/replication/replication_inbox.h"

namespace {

using Kind = CommittedWorldObjectKind;
using Op = CommittedWorldOperation;

DatabaseState* consumer_database = nullptr;

Task* stored_task(u64 id) { return task_manager.tasks ? find_task_in_storage(*task_manager.tasks, id) : nullptr; }

// A change the store already holds (saved at this revision or a later one) is not written again.
void mark_task_unless_saved(const Task* task) {
  if (!task_persistence_holds_revision(task)) task_mark_db_dirty(*consumer_database, task);
}

void mark_task_tree(const Task* task) {
  mark_task_unless_saved(task);
  for (s64 i = 0; i < task->children.count; i++) {
    if (const Task* child = stored_task(static_cast<u64>(task->children[i]))) mark_task_tree(child);
  }
}

void consume_destroy(const CommittedWorldChange& change) {
  if (change.kind == Kind::ITEM) {
    // A destroyed stack leaves the economy's holdings whether or not it is still stored.
    if (const ItemStack* stack = get_item_raw(change.id)) {
      economy_project_holding(stack);
    } else {
      economy_remove_holding(change.id);
    }
  }
  // A creature's journalled DESTROY is its death: moves between units, nodes and views never
  // write one.
  if (change.kind == Kind::ENTITY) {
    if (const Entity* entity = get_entity_raw(change.id)) report_creature_death(*entity);
  }
  // Its buffered changes are never sent: the destroy alone reaches the clients.
  discard_buffered_replication_for_destroy(change.kind, change.id);
  queue_server_pending_destroy(change.kind, change.id);
}

bool entity_already_dirty(u64 id) {
  const ObjectPersistenceState* state = entity_persistence_state(id, false);
  return state && state->dirty;
}

void mark_for_persistence(const CommittedWorldChange& change) {
  // The store is reached only for the kinds it writes: a change of any other kind needs none.
  switch (change.kind) {
    case Kind::BLOCK:
      if (const Block* block = get_block_raw(change.id)) block_mark_persist_dirty(*consumer_database, block);
      return;
    case Kind::ITEM:
      if (const ItemStack* stack = get_item_raw(change.id)) {
        economy_project_holding(stack);
        item_mark_persist_dirty(*consumer_database, stack);
      }
      return;
    case Kind::ENTITY:
      // A creature stays dirty until its next checkpoint, and the mark of a dirty one does
      // nothing: most moves need no lookup at all.
      if (entity_already_dirty(change.id)) return;
      if (const Entity* entity = get_entity_raw(change.id)) entity_mark_persist_dirty(*consumer_database, entity);
      return;
    case Kind::TASK:
      if (const Task* task = stored_task(change.id)) mark_task_unless_saved(task);
      return;
    case Kind::TASK_TREE:
      mark_committed_task_tree_for_persistence(stored_task(change.id));
      return;
    case Kind::CRAFT_ORDER:
      // The order is stored with its workshop's row.
      if (const Workshop* workshop = get_workshop_globally_raw(change.scope_id)) {
        block_mark_persist_dirty(*consumer_database, &workshop->block);
      }
      return;
    default:
      return;  // stockpiles, contracts and loans are written by their own stores
  }
}

void consume_change(const CommittedWorldChange& change) {
  switch (change.kind) {
    case Kind::PLAYER_TIMETABLE:
      return;  // the timetable's own store writes it
    case Kind::ECONOMIC_PRODUCTION:
      consume_economic_production_change(change, true);
      return;
    case Kind::EXCHANGE_ASSETS:
    case Kind::EXCHANGE_BID_ORDER:
    case Kind::EXCHANGE_ASK_ORDER:
    case Kind::EXCHANGE_TRANSACTION:
      project_server_exchange_change(*consumer_database, change);
      return;
    default:
      break;
  }
  const bool destroyable = change.kind == Kind::BLOCK || change.kind == Kind::ITEM || change.kind == Kind::ENTITY ||
                           change.kind == Kind::TASK;
  if (destroyable && change.operation == Op::DESTROY) {
    consume_destroy(change);
    return;
  }
  mark_for_persistence(change);
  replication_inbox_record(change);
}

}  // namespace

void consume_committed_world_changes(const CommittedWorldChange* changes, s64 count) {
  for (s64 i = 0; i < count; i++) {
    // The inbox's index outgrows the nearer caches in a busy frame and nearly every first probe
    // misses: ask for a later change's slot so the misses overlap.
    if (i + COMMITTED_CHANGE_PREFETCH_DISTANCE < count) {
      replication_inbox_prefetch(changes[i + COMMITTED_CHANGE_PREFETCH_DISTANCE]);
    }
    consume_change(changes[i]);
  }
}

void mark_committed_task_tree_for_persistence(const Task* task) {
  if (task) mark_task_tree(task);
}

void reset_server_world_change_consumers() {
  reset_replication_inbox();
  reset_server_pending_destroys();
}

void install_world_change_consumer(DatabaseState* db) {
  consumer_database = db;
  set_pending_destroy_database(db);
  simulation_tick_port.consume_committed_world_changes = consume_committed_world_changes;
}
