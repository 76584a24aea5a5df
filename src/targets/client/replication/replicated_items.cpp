// Replicated item stacks (see replicated_items.h). Main thread only.
#include "targets/client/replication/replicated_items.h"

#include "engine/log/log.h"
#include "game/item/item_pool.h"
#include "generated/records_wire.h"
#include "networking/packet/packet.h"
#include "targets/client/replication/client_world.h"

namespace {

const char* item_type_label(const Type_Info* type) { return type ? type->name : "none"; }

// The stack's index in client_item_pool, or -1.
s64 client_stack_index(u64 id) {
  ItemLocator locator;
  if (!get_item_locator(id, &locator) || get_item_pool(locator.pool_id) != &client_item_pool) return -1;
  const s64 j = locator.stack_index;
  return j >= 0 && j < client_item_pool.stacks.count && client_item_pool.stacks[j].id == id ? j : -1;
}

s64 first_slot_of(const ItemSlotStorage& storage, u64 stack_id) {
  for (s64 i = 0; i < storage.slots.count; i++) {
    if (storage.slots[i].stack_id == stack_id) return i;
  }
  return -1;
}

bool same_owner(ItemOwner a, ItemOwner b) { return a.kind == b.kind && a.key == b.key; }

// The slot the placement names still holds this stack at this pool index.
bool placement_holds(const ItemSlotStorage* storage, s64 k, u64 stack_id, s64 j) {
  if (!storage || k < 0 || k >= storage->slots.count) return false;
  const ItemSlot& slot = storage->slots[k];
  return slot.stack_id == stack_id && slot.pool_id == 0 && slot.pool_index == j;
}

bool read_item_record(Packet& packet, ItemStack* stack, ItemSlot* slot) {
  wire_read(packet, stack);
  wire_read(packet, slot);
  return !packet.failed;
}

}  // namespace

bool materialize_item(const ItemStack& stack, const ItemSlot& slot) {
  const s64 j = client_stack_index(stack.id);
  if (j < 0) {
    const bool added = item_pool_add(0, stack, slot);
    if (!added) {
      log_warning(Log_Subsystem::NETWORK, "item replication materialize failed stack=% type=% owner=% pos=%", stack.id,
                  item_type_label(stack.item_type), slot.owner, slot.pos);
    }
    return added;
  }
  if (j >= client_item_pool.placements.count) return false;
  ItemSlotStorage* target = resolve_item_slot_storage_for_target(slot.owner);
  if (!target) return false;
  ItemPlacement& placement = client_item_pool.placements[j];
  const ItemOwner old_owner = placement.owner;
  const s64 k = placement.slot_index;
  ItemSlotStorage* old_storage = resolve_item_slot_storage_for_target(old_owner);
  // While the placement holds, slot k is the stack's one slot (every slot filed here names its
  // own stack), so the first slot of the target holding the stack is k when the target is that
  // storage and there is none otherwise: no scan of a large owner, such as the world's slots.
  // A stale placement is searched for as it is.
  const bool placement_valid = placement_holds(old_storage, k, stack.id, j);
  s64 m = placement_valid ? (old_storage == target ? k : -1) : first_slot_of(*target, stack.id);
  if (placement_valid && !(same_owner(old_owner, slot.owner) && k == m)) {
    if (!item_slot_storage_remove(old_owner, old_storage, k)) return false;
    m = -1;  // its one slot is gone
  }
  if (m < 0) {
    ItemSlot added = slot;
    added.stack_id = stack.id;
    added.state = ITEM_SLOT_STATE::OCCUPIED;
    added.pool_id = 0;
    added.pool_index = j;
    m = item_slot_storage_add(target, added);
    if (m < 0) {
      // Refused (a full cart) after the old slot may have gone: the placement must not name a
      // slot that another stack took over, or removing this stack would take that one's slot.
      placement.slot_index = -1;
      return false;
    }
  }
  placement = ItemPlacement{slot.owner, m};
  ItemSlot& filed = target->slots[m];
  filed = slot;
  filed.stack_id = stack.id;
  filed.pool_id = 0;
  filed.pool_index = j;
  client_item_pool.stacks[j] = stack;
  return true;
}

void handle_replication_init_item(Packet& packet) {
  ItemStack stack;
  ItemSlot slot;
  if (read_item_record(packet, &stack, &slot)) materialize_item(stack, slot);
}

void handle_replication_update_item(Packet& packet) {
  ItemStack stack;
  ItemSlot slot;
  if (!read_item_record(packet, &stack, &slot)) return;
  if (!materialize_item(stack, slot)) {
    log_warning(Log_Subsystem::NETWORK, "Trying to update an uninitialized item stack id=% type=%.", stack.id,
                item_type_label(stack.item_type));
  }
}

void handle_replication_destroy_item(Packet& packet) {
  u64 id = 0;
  if (!pr_plain(packet, &id)) return;
  if (client_stack_index(id) >= 0) {
    remove_item_from_owner(id);
  } else {
    log_warning(Log_Subsystem::NETWORK, "Trying to destroy an uninitialized item stack id=%.", id);
  }
}
