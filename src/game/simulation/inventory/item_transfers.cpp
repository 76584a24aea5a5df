// Transactional owner transfers: capture, move, publish, and undo when publishing fails.
#include "engine/assert.h"
#include "game/simulation/changes/change_recorders.h"
#include "game/simulation/inventory/item_storage_target.h"

// Moves a stack to another owner so that the move is either committed or undone. The transaction
// saves the slot and revision, moves the stack, advances its revision and calls the commit
// function; if that returns false, the saved state is put back. The capture has to come before the
// move, which changes the slot being saved.
bool capture_item_owner_transfer(u64 id, ItemOwner, world_tile, ItemOwnerTransferSnapshot* out) {
  *out = ItemOwnerTransferSnapshot{};
  const ItemStack* stack = get_item_raw(id);
  const ItemSlot* slot = get_item_slot_raw(id);
  if (!stack || !slot) return false;
  out->source_slot = *slot;
  out->source_revision = stack->revision;
  return true;
}

// Moves the stack back, then overwrites the slot and revision fields the move may have touched.
// The final comparison reads the owner afresh, so true means the old state was confirmed.
bool restore_item_owner_transfer(u64 id, const ItemOwnerTransferSnapshot& snapshot) {
  if (!get_item_raw(id)) return false;
  const ItemSlot& old = snapshot.source_slot;
  if (!move_item_between_owners(id, old.owner, old.pos)) return false;
  ItemStack* stack = get_item_raw(id);
  ItemSlot* slot = get_item_slot_raw(id);
  if (!stack || !slot) return false;
  // The move reads (0, 0) as "keep the tile", but (0, 0) is a real tile: set it explicitly.
  slot->pos = old.pos;
  stack->revision = snapshot.source_revision;
  slot->index = old.index;
  slot->state = old.state;
  ItemOwner owner;
  return get_item_owner(id, &owner) && owner == old.owner && slot->pos == old.pos &&
         stack->revision == snapshot.source_revision;
}

bool publish_committed_item_move(ItemStack* stack) {
  return record_item_committed_change(stack, CommittedWorldOperation::MOVE);
}

// False covers a null commit, an unknown id, a refused move and a refused commit.
bool transfer_item_between_owners_transactional(u64 id, ItemOwner to, world_tile pos, bool (*commit)(ItemStack*)) {
  if (!commit) return false;
  ItemOwnerTransferSnapshot snapshot;
  if (!capture_item_owner_transfer(id, to, pos, &snapshot)) return false;
  if (!move_item_between_owners(id, to, pos)) return false;
  // Looked up only after the move, since the stack may then sit in another pool.
  ItemStack* stack = get_item_raw(id);
  if (!stack) {
    quorls_assert(restore_item_owner_transfer(id, snapshot), "item transfer rollback lost stack=%", id);
    return false;
  }
  // Advanced before the commit, so the commit function sees the stack with its new revision.
  advance_item_revision(stack);
  if (commit(stack)) return true;
  quorls_assert(restore_item_owner_transfer(id, snapshot), "item transfer publication rollback failed stack=%", id);
  return false;
}

bool transfer_item_between_owners_for_target(u64 id, ItemOwner to, world_tile pos) {
  return transfer_item_between_owners_transactional(id, to, pos, publish_committed_item_move);
}
