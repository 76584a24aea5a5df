// The flush's per-kind sends and the silent defaults of the record senders (see
// replication_inbox.h). State: main thread only.
#include "game/item/item_pool.h"
#include "game/model/task_manager.h"
#include "game/world/chunk.h"
#include "networking/messages.h"
#include "networking/packet/packet.h"
#include "targets/server/adapters/replication/replication_inbox.h"

namespace replication_inbox_send {

// Null covers both a task table that does not exist yet and an id it does not hold, so callers
// need one check.
const Task* sender_stored_task(u64 id) {
  return task_manager.tasks ? find_task_in_storage(*task_manager.tasks, id) : nullptr;
}

// Matches the storage search's callback shape: `id` must point to a u64 that stays alive for the
// whole search, as the caller's by-value parameter does.
bool live_block_with_id(const Block& block, const void* id) {
  return block.id == *static_cast<const u64*>(id) && !has_flag(block.state, BLOCK_STATE::DESTROYED);
}

bool task_kind_known(const Task* task) { return task_type_to_index(task->task_type) != TASK_TYPE::NONE; }

// Post-order recursion: for a root A with children B and C, where B has child D, `send` sees D, B,
// C, A. The stack grows with the tree's depth, and a cycle among the children would never end.
// `send` must not change the children lists being walked.
template <typename Send>
void walk_tree_children_first(const Task* task, Send send) {
  for (s64 i = 0; i < task->children.count; i++) {
    // A child that cannot be found is passed over with its subtree.
    if (const Task* child = sender_stored_task(static_cast<u64>(task->children[i]))) {
      walk_tree_children_first(child, send);
    }
  }
  send(task);
}

}  // namespace replication_inbox_send

// Fills every slot with a captureless function, because the senders below call through the port
// without testing for null.
Replication_Send_Port default_replication_send_port() {
  Replication_Send_Port port;
  port.init_block_by_id = [](u64, Socket_Peer*) { return false; };
  port.init_item_by_id = [](u64, Socket_Peer*) { return false; };
  port.init_entity_by_id = [](u64, Socket_Peer*) { return false; };
  port.init_item = [](const ItemStack*, Socket_Peer*) { return false; };
  port.init_stockpile = [](const Stockpile*, Socket_Peer*) { return false; };
  port.update_block = [](const Block*) {};
  port.update_item = [](const ItemStack*) {};
  port.update_task = [](const Task*) {};
  port.init_task_with_children = [](const Task*) {};
  port.destroy_task = [](u64, const Type_Info*, u64) {};
  port.init_craftorder = [](u64, vec2l, const CraftOrder*) {};
  port.update_craftorder = [](u64, vec2l, const CraftOrder*) {};
  port.destroy_craftorder = [](u64, vec2l, u64) {};
  // Without replication nobody is told, and a destroy must still leave the world.
  port.destroy_block_by_id = [](u64) { return true; };
  port.destroy_item = [](const ItemStack*) {};
  port.destroy_entity = [](const Entity*) {};
  port.queue_entity_update = [](u64, Replication_Entity_Update_Stats*) { return false; };
  port.flush_entity_updates = [](Replication_Entity_Update_Stats*) {};
  port.broadcast = [](const Packet&) {};
  return port;
}

Replication_Send_Port replication_send_port = default_replication_send_port();
QUORLS_REGISTER_PORT(Replication_Send_Port, replication_send_port);

// True means the block was found and handed to the port; `update_block` answers nothing, so a
// delivery is not confirmed.
bool send_committed_block_update(u64 block_id) {
  const chunk_key* key = tilemap.block_to_chunk.find(block_id);
  Chunk* chunk = key ? get_chunk(*key) : nullptr;
  if (!chunk) return false;
  // Kind by kind in BLOCK_TYPE order; a destroyed block still stored is passed over.
  const Block_Slot slot =
      find_block_slot_in_storage(chunk->blocks, replication_inbox_send::live_block_with_id, &block_id);
  if (!slot.block) return false;
  replication_send_port.update_block(slot.block);
  return true;
}

bool send_committed_task_update(const Task* task) {
  if (!task || !replication_inbox_send::task_kind_known(task)) return false;
  replication_send_port.update_task(task);
  return true;
}

void send_committed_task_tree_update(const Task* task) {
  if (!task) return;
  replication_inbox_send::walk_tree_children_first(task, [](const Task* each) {
    // The kind is tested per task, not per subtree: a task of no known kind is left out while its
    // descendants are still sent.
    if (replication_inbox_send::task_kind_known(each)) replication_send_port.update_task(each);
  });
}

void send_committed_task_tree_destroy(const Task* task) {
  if (!task) return;
  replication_inbox_send::walk_tree_children_first(task, [](const Task* each) {
    // No kind test here, unlike the update walk: the type is passed on as it is, so tasks of an
    // unknown kind are destroyed too.
    replication_send_port.destroy_task(static_cast<u64>(each->assigned_quorl_id), each->task_type,
                                       static_cast<u64>(each->id));
  });
}

bool send_committed_item_move(u64 stack_id) {
  const ItemStack* stack = get_item_raw(stack_id);
  if (!stack) return false;
  // Only the id: every client drops the stack wherever it held it.
  Packet packet;
  packet_begin_replication(packet, REPLICATION_TYPE::DESTROY, OBJECT_TYPE::ITEM);
  packet_write(packet, stack->id);
  // Must precede the UPSERT: sent after it, the DESTROY would remove the stack from its new place
  // as well.
  replication_send_port.broadcast(packet);
  // The null peer selects the stack's audience. The answer covers this UPSERT alone, so false can
  // follow a DESTROY that was already broadcast.
  return replication_send_port.init_item(stack, nullptr);
}
