// The per-kind recorders (see change_recorders.h).
#include "game/simulation/changes/change_recorders.h"

#include "engine/assert.h"
#include "game/item/item_storage_port.h"
#include "game/simulation/authoritative_host.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/simulation_unit_lookup.h"

// Turns a change to a live object into one journal entry. Each recorder checks its input, picks a
// journal, settles the revision and hands the parts to `record`, so the entry carries the number
// the object has after the change. Which journal is used depends on `simulation_unit_worker`:
// inside a unit job it is the unit's own or none, otherwise the unit found for the object, with
// the host journal as fallback. An entity UPDATE or MOVE goes on into the item recorder through
// the position synchronisation at the end.
u64 player_contract_revision_next = 1;

namespace {

using Op = CommittedWorldOperation;

// The host is initialised lazily; never from a worker, which may not touch host state.
CommittedChangeJournal* host_journal() {
  // The null is passed on to `record`, so a host-only recorder called inside a unit job returns
  // false instead of touching the host.
  if (simulation_unit_worker) return nullptr;
  ensure_authoritative_host();
  return &game_simulation.authoritative_host.committed_changes;
}

// A null journal is allowed here: `record_committed_world_change` refuses it and the false travels
// back to the caller, which is why most recorders don't test the journal themselves.
bool record(CommittedChangeJournal* journal, CommittedWorldObjectKind kind, Op op, u64 id, u64 revision, u64 scope) {
  CommittedWorldChange change;
  change.kind = kind;
  change.operation = op;
  change.id = id;
  change.revision = revision;
  change.scope_id = scope;
  return record_committed_world_change(journal, change);
}

// 0 becomes 1; an UPDATE then adds 1 (skipping 0).
void stamp_revision(u64* revision, Op op) {
  // Both steps can apply in one call: an UPDATE on revision 0 gives 2, a CREATE on 0 gives 1, and
  // a CREATE on 5 leaves 5.
  if (*revision == 0) *revision = 1;
  if (op == Op::UPDATE) *revision = next_committed_revision(*revision);
}

// The journal of the unit owning the chunk of the tile, else the host journal.
CommittedChangeJournal* journal_for_tile(vec2l tile) {
  Chunk* chunk = get_chunk(world_tile{tile});
  if (chunk && chunk->unit) return &chunk->unit->committed_changes;
  return host_journal();
}

// The slot's pool index is only a remembered position, so it is range-checked and then the stack
// found there must still carry the slot's stack id. A position since reused by another stack gives
// null, not the wrong stack.
ItemStack* pool_stack_of_slot(const ItemSlot& slot) {
  SimulationUnit* unit = get_simulation_unit(slot.pool_id);
  if (!unit || slot.pool_index < 0 || slot.pool_index >= unit->item_pool.stacks.count) return nullptr;
  ItemStack* stack = &unit->item_pool.stacks[slot.pool_index];
  return stack->id == slot.stack_id ? stack : nullptr;
}

}  // namespace

bool record_block_committed_change(Block* block, Op operation) {
  if (!block || operation == Op::NONE) return false;
  stamp_revision(&block->revision, operation);
  return record(journal_for_tile(block->pos), CommittedWorldObjectKind::BLOCK, operation, block->id, block->revision, 0);
}

bool record_item_committed_change(ItemStack* stack, Op operation) {
  if (!stack || operation == Op::NONE) return false;
  const ItemLocator* locator = unit_tables.item_locators.find(stack->id);
  CommittedChangeJournal* journal = nullptr;
  if (SimulationUnit* worker = simulation_unit_worker) {
    // A stack the job made is not in the table yet; the port finds it in the worker's own pool.
    ItemLocator found;
    // Inside a job the stack must lie in the worker's own pool; a stack of another unit is refused
    // before anything is written.
    if (!get_item_locator(stack->id, &found) || found.pool_id != worker->id) return false;
    journal = &worker->committed_changes;
  } else {
    // A stack without a locator, or whose pool id names no unit, is recorded in the host journal.
    SimulationUnit* unit = locator ? get_simulation_unit(locator->pool_id) : nullptr;
    journal = unit ? &unit->committed_changes : host_journal();
  }
  // Unlike blocks and entities, an item's revision is not advanced on UPDATE. The caller must do
  // that first, as the position synchronisation does; otherwise the entry repeats the old number.
  if (stack->revision == 0) stack->revision = 1;
  return record(journal, CommittedWorldObjectKind::ITEM, operation, stack->id, stack->revision, 0);
}

bool record_entity_committed_change(Entity* entity, Op operation) {
  if (!entity || operation == Op::NONE) return false;
  const u64 id = static_cast<u64>(entity->id);
  CommittedChangeJournal* journal = nullptr;
  u64 scope = 0;
  if (SimulationUnit* worker = simulation_unit_worker) {
    // Compares addresses, not just ids: a copy of the entity, or one stored in another unit, is
    // refused.
    if (find_entity_in_storage(worker->entities, id) != entity) return false;
    journal = &worker->committed_changes;
    scope = worker->id;
  } else if (const u64* indexed = tilemap.entity_to_simulation_unit.find(id)) {
    // The scope keeps the indexed unit id even when no such unit is found and the entry goes to
    // the host journal. An entity missing from the index has scope 0.
    scope = *indexed;
    SimulationUnit* unit = get_simulation_unit(scope);
    journal = unit ? &unit->committed_changes : host_journal();
  } else {
    journal = host_journal();
  }
  // Tested before stamping, so a change with nowhere to go leaves the entity's revision as it was.
  if (!journal) return false;
  stamp_revision(&entity->revision, operation);
  // A refused entry ends the call here, before the slots and revisions of the carried stacks are
  // changed.
  if (!record(journal, CommittedWorldObjectKind::ENTITY, operation, id, entity->revision, scope)) return false;
  // Carried stacks sit on their holder's tile; boundary checks read their slots' positions.
  if (operation == Op::UPDATE || operation == Op::MOVE) synchronize_authoritative_entity_item_positions(entity);
  return true;
}

bool record_task_committed_change(Task* task, Op operation, u64 journal_quorl_hint, bool revision_already_advanced) {
  if (!task || operation == Op::NONE) return false;
  if (task->revision == 0) task->revision = 1;
  // A caller that has already raised the revision passes true to avoid a second step: revision 4
  // becomes 5 on a plain UPDATE, but stays 4 with the flag set.
  if (operation == Op::UPDATE && !revision_already_advanced) task->revision = next_committed_revision(task->revision);
  u64 quorl = static_cast<u64>(task->assigned_quorl_id);
  // The hint counts only for a task with no assigned quorl; an assigned one decides the journal by
  // itself.
  if (quorl == 0) quorl = journal_quorl_hint;
  CommittedChangeJournal* journal = nullptr;
  if (SimulationUnit* worker = simulation_unit_worker) {
    // A task follows its quorl: inside a job that quorl must be in the worker's storage, and a
    // task with neither assignment nor hint is refused.
    if (quorl == 0 || !find_entity_in_storage(worker->entities, quorl)) return false;
    journal = &worker->committed_changes;
  } else {
    const u64* indexed = quorl ? tilemap.entity_to_simulation_unit.find(quorl) : nullptr;
    SimulationUnit* unit = indexed ? get_simulation_unit(*indexed) : nullptr;
    journal = unit ? &unit->committed_changes : host_journal();
  }
  return record(journal, CommittedWorldObjectKind::TASK, operation, static_cast<u64>(task->id), task->revision, 0);
}

// The revision is the caller's and is stored as given, with no stamping and no replacement of 0.
bool record_task_tree_committed_change(u64 root_task_id, Op operation, u64 revision) {
  if (operation == Op::NONE) return false;
  return record(host_journal(), CommittedWorldObjectKind::TASK_TREE, operation, root_task_id, revision, 0);
}

bool record_stockpile_committed_change(u64 stockpile_id, world_tile start, Op operation) {
  if (operation == Op::NONE) return false;
  SimulationUnit* unit = find_simulation_unit_containing(world_tile_chunk(start), true);
  CommittedChangeJournal* journal = unit ? &unit->committed_changes : host_journal();
  // Every stockpile entry carries revision 1, so revisions cannot tell an older stockpile change
  // from a newer one.
  return record(journal, CommittedWorldObjectKind::STOCKPILE, operation, stockpile_id, 1, 0);
}

bool record_craft_order_committed_change(Workshop* workshop, CraftOrder* order, Op operation) {
  if (!workshop || !order || operation == Op::NONE) return false;
  stamp_revision(&order->revision, operation);
  // The workshop supplies both the tile that selects the journal and the block id stored as scope,
  // which ties the order to its workshop.
  return record(journal_for_tile(workshop->block.pos), CommittedWorldObjectKind::CRAFT_ORDER, operation, order->id,
                order->revision, workshop->block.id);
}

bool record_player_contract_committed_change(const PlayerContract* contract, Op operation) {
  if (!contract || operation == Op::NONE) return false;
  if (player_contract_revision_next == 0) player_contract_revision_next = 1;
  // The contract is const and gets no number written back; all contracts share this counter. With
  // the counter at 7 the entry gets 7 and the next contract change, of whichever contract, gets 8.
  u64 revision = player_contract_revision_next;
  player_contract_revision_next = next_committed_revision(revision);
  return record(host_journal(), CommittedWorldObjectKind::PLAYER_CONTRACT, operation, static_cast<u64>(contract->id),
                revision, 0);
}

bool record_player_loan_committed_change(PlayerLoan* loan, Op operation) {
  if (!loan || operation == Op::NONE) return false;
  // Only a missing revision is filled in; an UPDATE does not advance it, so the caller raises the
  // loan's revision beforehand.
  if (loan->revision == 0) loan->revision = 1;
  return record(host_journal(), CommittedWorldObjectKind::PLAYER_LOAN, operation, static_cast<u64>(loan->id),
                loan->revision, 0);
}

bool record_player_timetable_committed_change(Player* player) {
  // Id 0 is turned away before the timetable revision is touched.
  if (!player || static_cast<u64>(player->id) == 0) return false;
  if (player->timetable_revision == 0) player->timetable_revision = 1;
  return record(host_journal(), CommittedWorldObjectKind::PLAYER_TIMETABLE, Op::UPDATE, static_cast<u64>(player->id),
                player->timetable_revision, 0);
}

s64 synchronize_authoritative_entity_item_positions(Entity* entity) {
  if (!entity) return 0;
  world_tile tile = world_to_tile(entity->p, 0);
  s64 updated = 0;
  for (ItemSlot& slot : entity->item_slots.slots) {
    if (slot.pos.x == tile.x && slot.pos.y == tile.y) continue;
    // Empty slots are moved too, but only slots with a stack go further. With slots holding stacks
    // 11, none and 12, a step from tile (4,7) to (5,7) moves three slots and returns 2.
    slot.pos = tile;
    if (slot.stack_id == 0) continue;
    ItemStack* stack = pool_stack_of_slot(slot);
    if (!stack) continue;
    // Advanced here because the item recorder leaves the revision of an UPDATE unchanged.
    stack->revision = next_committed_revision(stack->revision);
    bool recorded = record_item_committed_change(stack, Op::UPDATE);
    quorls_assert(recorded, "entity-owned item position publication failed entity=% stack=%",
                  static_cast<u64>(entity->id), stack->id);
    updated++;
  }
  return updated;
}
