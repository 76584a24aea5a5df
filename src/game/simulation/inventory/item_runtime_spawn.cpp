// Making stacks, putting them on the ground, splitting and reserving them (see item_runtime.h).
#include "engine/assert.h"
#include "game/simulation/changes/change_recorders.h"
#include "game/simulation/inventory/item_runtime.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/simulation_unit_lookup.h"

namespace {
// The revision a stack had before one advance (which skips 0 after the largest u64).
u64 revision_before_advance(u64 revision) { return revision < 2 ? UINT64_MAX : revision - 1; }

// Takes back what an attach did: a created stack leaves its holder, a merge loses the amount.
// When the attach was already journalled the journal must follow: the created stack's CREATE
// is cancelled by a DESTROY, and the merged stack gets a newer revision and another UPDATE.
void undo_attach(const ItemSpawnResult& result, s64 amount, bool journalled) {
  ItemStack* stack = get_item_raw(result.id);
  quorls_assert(stack != nullptr, "item split rollback lost stack=%", result.id);
  if (!stack) return;
  if (result.operation == ItemSpawnOperation::CREATE) {
    if (journalled) record_item_committed_change(stack, CommittedWorldOperation::DESTROY);
    quorls_assert(remove_item_from_owner(result.id), "item split rollback could not remove stack=%", result.id);
    return;
  }
  stack->count -= amount;
  if (journalled) {
    advance_item_revision(stack);
    record_item_committed_change(stack, CommittedWorldOperation::UPDATE);
  } else {
    stack->revision = revision_before_advance(result.revision);
  }
}
}  // namespace

ItemStack create_item_stack(const Type_Info* item_type, s64 count, u64 id, u64 owner_id) {
  Persistent_Id_Allocator& ids = game_simulation.runtime.persistent_id_allocator;
  if (id == 0) {
    id = allocate_item_id(ids);
  } else {
    remember_item_id(ids, id);
  }
  ItemStack stack;
  init_stack(&stack, id, item_type, count, owner_id);
  stack.state = ITEM_STATE::NONE;
  stack.finance_sequence = 0;
  return stack;
}

ItemSpawnResult spawn_item_in_world(const Type_Info* item_type, s64 count, u64 owner_id, world_tile pos) {
  if (count <= 0) return item_spawn_error(ItemSpawnError::INVALID_COUNT);
  SimulationUnit* unit = get_simulation_unit(pos);
  if (!unit) return item_spawn_error(ItemSpawnError::MISSING_SIMULATION_UNIT);
  // The id is spent even when the items merge into a stack already there.
  return attach_item_to_world(unit, create_item_stack(item_type, count, 0, owner_id), pos);
}

ItemSpawnResult attach_item_to_world(SimulationUnit* unit, ItemStack stack, world_tile pos) {
  if (!unit) return item_spawn_error(ItemSpawnError::MISSING_SIMULATION_UNIT);
  SimulationUnit* holder = get_simulation_unit(pos);
  SimulationUnit* stored = get_simulation_unit(unit->id);
  if (!holder || !stored) return item_spawn_error(ItemSpawnError::MISSING_SIMULATION_UNIT);
  if (stored != unit || holder->id != unit->id) return item_spawn_error(ItemSpawnError::SIMULATION_UNIT_MISMATCH);
  return attach_item_stack_mutation(&stack, make_simulation_unit_owner(unit->id), pos, 0, true);
}

Item_Split_Result split_item_stack_to(u64 id, s64 amount, ItemOwner to, world_tile pos, bool allow_reserved) {
  const ItemStack* source = get_item(id);
  if (!source || amount <= 0 || amount >= source->count) return {};
  if (has_flag(source->state, ITEM_STATE::RESERVED) && !allow_reserved) return {};
  ItemStack part = create_item_stack(source->item_type, amount, 0, source->owner_id);
  const ItemSpawnResult attached = attach_item_stack_mutation(&part, to, pos, 0, true);
  if (!attached.ok) return {};
  // From here a failure takes the attach back, so a failed split never duplicates items.
  if (!record_item_spawn_committed_change(attached)) {
    undo_attach(attached, amount, false);
    return {};
  }
  // The attach may have grown the pool, so the source is looked up again.
  ItemStack* again = get_item_raw(id);
  if (!again) {
    undo_attach(attached, amount, true);
    return {};
  }
  const s64 source_count = again->count;
  const u64 source_revision = again->revision;
  again->count -= amount;
  advance_item_revision(again);
  if (!record_item_committed_change(again, CommittedWorldOperation::UPDATE)) {
    again->count = source_count;
    again->revision = source_revision;
    undo_attach(attached, amount, true);
    return {};
  }
  return {attached.id, true};
}

u64 reserve_item_stack(ItemStack* stack, const char* context_label) {
  stack->state = stack->state | ITEM_STATE::RESERVED;
  advance_item_revision(stack);
  quorls_assert(record_item_committed_change(stack, CommittedWorldOperation::UPDATE), "% publication failed stack=%",
                context_label, stack->id);
  return stack->id;
}

bool record_item_spawn_committed_change(const ItemSpawnResult& result) {
  if (!result.ok) return false;
  if (result.operation != ItemSpawnOperation::CREATE && result.operation != ItemSpawnOperation::UPDATE) return false;
  ItemStack* stack = get_item_raw(result.id);
  if (!stack) return false;
  if (result.revision != 0 && result.revision != stack->revision) return false;
  auto operation = result.operation == ItemSpawnOperation::CREATE ? CommittedWorldOperation::CREATE
                                                                  : CommittedWorldOperation::UPDATE;
  return record_item_committed_change(stack, operation);
}
