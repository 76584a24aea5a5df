// Chunk snapshots, the sends by id and the login task sends. State: main thread only.
#include "targets/server/adapters/replication/chunk_snapshot.h"

#include "engine/log/log.h"
#include "engine/socket/socket.h"
#include "engine/type_info.h"
#include "game/domain/players.h"
#include "game/item/item_pool.h"
#include "game/model/task_manager.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/world/simulation_units.h"
#include "game/world/chunk.h"
#include "targets/server/adapters/replication/replication_audience.h"
#include "generated/rpc_server_send.h"
#include "networking/messages.h"
#include "networking/packet/packet.h"
#include "targets/server/runtime_state.h"

namespace chunk_snapshot {

bool creature_live(const Entity& e) {
  return !has_flag(e.lifecycle_state, ENTITY_STATE::DESTROYED) && !has_flag(e.lifecycle_state, ENTITY_STATE::FROZEN);
}
bool block_live(const Block& b) { return !has_flag(b.state, BLOCK_STATE::DESTROYED); }
bool stack_live(const ItemStack& s) { return !has_flag(s.state, ITEM_STATE::DESTROYED); }

const char* item_type_name(const ItemStack& stack) { return stack.item_type ? stack.item_type->name : "none"; }

// A stack must still be found in its slot, or the client could not place it: such a stack is
// skipped aloud. Answers whether it went out; `failed` is set only by a send that failed.
bool send_item(const ItemStack& stack, Socket_Peer* peer, bool& failed) {
  if (!get_item_slot(stack.id)) {
    log_warning(Log_Subsystem::ITEMS, "item.replication init failed: missing slot stack=% type=%", stack.id,
                item_type_name(stack));
    return false;
  }
  const bool sent = chunk_snapshot_senders.send_init_item(stack, peer);
  if (!sent) failed = true;
  return sent;
}

// The creature, then each live stack it carries (a DESTROYED one is left out silently).
void send_entity_snapshot(const Entity& creature, Socket_Peer* peer, bool& failed) {
  if (!chunk_snapshot_senders.send_init_entity(creature, peer)) failed = true;
  for (const ItemSlot& slot : creature.item_slots.slots) {
    const ItemStack* stack = slot_get_stack(&slot);
    if (stack && stack_live(*stack)) send_item(*stack, peer, failed);
  }
}

// The batch in hand goes out when it holds any entry bytes.
bool send_block_batch(Packet& batch, s64& count, Socket_Peer* peer) {
  bool ok = true;
  if (batch.writehead > REPLICATION_HEADER_BYTES) ok = chunk_snapshot_senders.send_packet(peer, batch);
  batch = Packet{};
  count = 0;
  return ok;
}

bool append_block(Packet& batch, s64& count, Socket_Peer* peer, const Block& block) {
  bool ok = true;
  if (count >= CHUNK_SNAPSHOT_BLOCK_BATCH) ok = send_block_batch(batch, count, peer);
  if (count == 0) {
    batch = Packet{};
    packet_begin_replication(batch, REPLICATION_TYPE::UPSERT, OBJECT_TYPE::BLOCK);
  }
  chunk_snapshot_senders.write_init_block_entry(batch, block);
  count++;
  return ok;
}

bool send_blocks(chunk_key key, Socket_Peer* peer) {
  Chunk* chunk = get_chunk(key);
  if (!chunk || chunk->blocks.count <= 0) return true;
  Packet batch;
  s64 count = 0;
  bool ok = true;
  for_each_stored_block(chunk->blocks, [&](const Block& block) {
    if (block_live(block)) ok = append_block(batch, count, peer, block) && ok;
  });
  return send_block_batch(batch, count, peer) && ok;
}

bool send_task_subtree(const Task& task, Socket_Peer* peer) {
  bool ok = true;
  for (task_id child_id : task.children) {
    // Trees are acyclic by construction; a child that went away is skipped with its subtree.
    if (const Task* child = get_task(u64(child_id))) ok = send_task_subtree(*child, peer) && ok;
  }
  return chunk_snapshot_senders.send_init_task(task, peer) && ok;
}

}  // namespace chunk_snapshot

Chunk_Snapshot_Senders default_chunk_snapshot_senders() {
  Chunk_Snapshot_Senders senders;
  senders.send_packet = [](Socket_Peer* peer, const Packet& packet) {
    if (!peer) return false;
    rpc_server_send_packet(peer, packet);
    return true;
  };
  senders.send_init_entity = [](const Entity&, Socket_Peer*) { return true; };
  senders.send_init_item = [](const ItemStack&, Socket_Peer*) { return true; };
  senders.send_init_stockpile = [](const Stockpile&, Socket_Peer*) { return true; };
  senders.write_init_block_entry = [](Packet&, const Block&) {};
  senders.send_init_block = [](const Block&, Socket_Peer*) { return true; };
  senders.send_init_task = [](const Task&, Socket_Peer*) { return true; };
  senders.send_chunk_snapshot_end = [](const Chunk&, Socket_Peer*) { return true; };
  senders.flush_client_host = [] {
    if (server_client_host) socket_host_flush(server_client_host);
  };
  return senders;
}
Chunk_Snapshot_Senders chunk_snapshot_senders = default_chunk_snapshot_senders();
QUORLS_REGISTER_PORT(Chunk_Snapshot_Senders, chunk_snapshot_senders);

bool is_entity_in_chunk(const Entity& creature, chunk_key key) {
  return chunk_key_equal(world_to_chunk(creature.p), key);
}

bool send_chunk_snapshot(Chunk* chunk, Socket_Peer* peer) {
  // Without a peer the snapshot can still go to a client on another node, through the relay.
  if (!peer && !replication_send_context.client_chunk_relay) return false;
  if (!chunk || !chunk->unit || !simulation_unit_runs(*chunk->unit)) return false;
  SimulationUnit& unit = *chunk->unit;
  const chunk_key key = chunk->key;
  // A failed send does not stop the snapshot; it only makes the answer false.
  bool failed = false;
  // Creatures kind by kind in the storage's order (Cow, Quorl, Pig, Cart).
  for_each_entity_in_storage(unit.entities, [&](const Entity& creature) {
    if (chunk_snapshot::creature_live(creature) && is_entity_in_chunk(creature, key))
      chunk_snapshot::send_entity_snapshot(creature, peer, failed);
  });
  for (const ItemSlot& slot : unit.world_item_slots.slots) {
    if (!chunk_key_equal(world_tile_chunk(slot.pos), key)) continue;
    // The stack's state is not looked at here: a DESTROYED stack still in a world slot reaches
    // the slot check, which refuses it aloud.
    if (const ItemStack* stack = slot_get_stack(&slot)) chunk_snapshot::send_item(*stack, peer, failed);
  }
  // A stockpile spanning chunks goes with the chunk of its start tile only.
  for (const auto& entry : unit.stockpiles) {
    const Stockpile& stockpile = entry.value;
    if (chunk_key_equal(world_tile_chunk(stockpile.start), key) &&
        !chunk_snapshot_senders.send_init_stockpile(stockpile, peer))
      failed = true;
  }
  if (!chunk_snapshot::send_blocks(key, peer)) failed = true;
  chunk_snapshot_senders.flush_client_host();
  return !failed;
}

void send_init_blocks(chunk_key key, Socket_Peer* peer) { chunk_snapshot::send_blocks(key, peer); }

void send_init_task_with_children(const Task& task, Socket_Peer* peer) {
  chunk_snapshot::send_task_subtree(task, peer);
}

void send_init_tasks(Socket_Peer* peer) {
  if (!peer || !task_manager.tasks || task_manager.tasks->count <= 0) return;
  // Every owned task starts its own walk, so a child owned by the player goes with its parent's
  // subtree and once more on its own; the client upserts by id.
  for_each_stored_task(*task_manager.tasks, [&](const Task& task) {
    const u64 owner = u64(task.owner_id);
    if (owner != 0 && get_player(owner)) chunk_snapshot::send_task_subtree(task, peer);
  });
}

bool send_replication_init_block_by_id(u64 id, Socket_Peer* peer) {
  if (id == 0) return false;
  const chunk_key* key = tilemap.block_to_chunk.find(id);
  Chunk* chunk = key ? get_chunk(*key) : nullptr;
  if (!chunk) return false;
  const Block* found = nullptr;
  for_each_stored_block(chunk->blocks, [&](const Block& block) {
    if (!found && block.id == id && chunk_snapshot::block_live(block)) found = &block;
  });
  return found && chunk_snapshot_senders.send_init_block(*found, peer);
}

bool send_replication_init_entity_by_id(u64 id, Socket_Peer* peer) {
  if (id == 0) return false;
  const u64* unit_id = tilemap.entity_to_simulation_unit.find(id);
  SimulationUnit* unit = unit_id ? get_simulation_unit(*unit_id) : nullptr;
  if (!unit) return false;
  const Entity* found = nullptr;
  for_each_entity_in_storage(unit->entities, [&](const Entity& creature) {
    if (!found && u64(creature.id) == id && chunk_snapshot::creature_live(creature)) found = &creature;
  });
  return found && chunk_snapshot_senders.send_init_entity(*found, peer);
}

bool send_replication_init_item_by_id(u64 id, Socket_Peer* peer) {
  if (id == 0) return false;
  const ItemStack* stack = get_item_raw(id);
  if (!stack || !chunk_snapshot::stack_live(*stack)) return false;
  bool failed = false;
  return chunk_snapshot::send_item(*stack, peer, failed);
}
