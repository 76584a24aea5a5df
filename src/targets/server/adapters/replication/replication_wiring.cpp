// The replication parts joined (see replication_wiring.h). State: main thread only.
#include "targets/server/adapters/replication/replication_wiring.h"

#include <vector>

#include "targets/server/adapters/replication/chunk_snapshot.h"
#include "targets/server/adapters/replication/chunk_subscription.h"
#include "targets/server/adapters/replication/entity_batch.h"
#include "targets/server/adapters/replication/replication_audience.h"
#include "targets/server/adapters/replication/replication_inbox.h"
#include "targets/server/adapters/replication/replication_send.h"

namespace replication_wiring {

// One flush's entity batches, from the first queued update to the flush's end.
Entity_Update_Batches flush_batches;

// The players whose subscriptions of the chunk are ACTIVE and served here, in subscription
// order; reused from call to call, as the audiences read it before sending anything.
const std::vector<u64>* active_local_subscribers(chunk_key key) {
  static std::vector<u64> players;
  // Empties the list left by the previous call but keeps its memory. A pointer returned earlier
  // now shows the new chunk's players, so callers must not hold on to it.
  players.clear();
  // A chunk without records yields null here and leaves the list empty.
  if (const std::vector<Chunk_Subscription>* records = chunk_subscriptions_of(key)) {
    for (const Chunk_Subscription& record : *records)
      if (record.state == Chunk_Subscription_State::ACTIVE && record.served_here) players.push_back(record.player);
  }
  // Null stands for nobody, so a returned list has at least one player. With player 3 ACTIVE and
  // served here, and player 5 ACTIVE but served elsewhere, the list is just 3.
  return players.empty() ? nullptr : &players;
}

}  // namespace replication_wiring

// Fills three tables of callbacks: the audience port, the send port and the snapshot senders.
// Functions whose signature already fits are assigned directly. The lambdas adapt the rest, mostly
// turning a pointer into the reference a sender takes, and they capture nothing.
void install_replication_wiring() {
  using namespace replication_wiring;
  replication_audience_port.active_local_subscribers = active_local_subscribers;

  Replication_Send_Port& port = replication_send_port;
  port.init_block_by_id = send_replication_init_block_by_id;
  port.init_item_by_id = send_replication_init_item_by_id;
  port.init_entity_by_id = send_replication_init_entity_by_id;
  port.init_item = send_replication_init_item;
  // A null stockpile gives false without calling the sender, so the dereference is reached only
  // with a real one.
  port.init_stockpile = [](const Stockpile* stockpile, Socket_Peer* peer) {
    return stockpile && send_replication_init_stockpile(*stockpile, peer);
  };
  // Null is ignored, and the sender's bool is dropped because this entry returns nothing; the task
  // entries below work the same way.
  port.update_block = [](const Block* block) {
    if (block) send_replication_update_block_of_kind(*block);
  };
  port.update_item = send_replication_update_item;
  port.update_task = [](const Task* task) {
    if (task) send_replication_update_task_of_kind(*task);
  };
  port.init_task_with_children = [](const Task* root) {
    if (root) send_replication_init_task_with_children_of_kind(*root);
  };
  port.destroy_task = send_replication_destroy_task;
  port.init_craftorder = [](u64 workshop_id, vec2l tile, const CraftOrder* order) {
    if (order) send_replication_init_craftorder(workshop_id, tile, *order);
  };
  port.update_craftorder = [](u64 workshop_id, vec2l tile, const CraftOrder* order) {
    if (order) send_replication_update_craftorder(workshop_id, tile, *order);
  };
  port.destroy_craftorder = send_replication_destroy_craftorder;
  port.destroy_block_by_id = send_replication_destroy_block_by_id;
  port.destroy_item = send_replication_destroy_item;
  port.destroy_entity = send_replication_destroy_entity;
  // Queues into flush_batches, which the flush entry below sends, so an update queued here waits
  // for that call. stats is dereferenced unchecked and must not be null.
  port.queue_entity_update = [](u64 entity_id, Replication_Entity_Update_Stats* stats) {
    return queue_committed_entity_update(entity_id, flush_batches, *stats);
  };
  // Works on the same flush_batches as the queue entry. Here too stats must point to a real
  // object.
  port.flush_entity_updates = [](Replication_Entity_Update_Stats* stats) {
    send_entity_update_batches(flush_batches, *stats);
  };
  port.broadcast = packet_broadcast;

  Chunk_Snapshot_Senders& snapshot = chunk_snapshot_senders;
  // The snapshot passes packets by reference while server_send_packet takes a pointer, hence the
  // wrapper.
  snapshot.send_packet = [](Socket_Peer* peer, const Packet& packet) { return server_send_packet(peer, &packet, 0); };
  snapshot.send_init_entity = send_replication_init_entity_of_kind;
  snapshot.send_init_item = [](const ItemStack& stack, Socket_Peer* peer) { return send_replication_init_item(&stack, peer); };
  snapshot.send_init_stockpile = send_replication_init_stockpile;
  // Drops the bool, so a block of no listed kind adds no bytes to the batch and the snapshot is
  // not told.
  snapshot.write_init_block_entry = [](Packet& batch, const Block& block) { write_init_block_entry_of_kind(batch, block); };
  snapshot.send_init_block = send_replication_init_block_of_kind;
  snapshot.send_init_task = send_replication_init_task_of_kind;
  snapshot.send_chunk_snapshot_end = [](const Chunk& chunk, Socket_Peer* peer) { return send_chunk_snapshot_end(&chunk, peer); };
}
