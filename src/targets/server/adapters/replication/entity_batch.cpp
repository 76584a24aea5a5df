// Entity UPDATE batching (see entity_batch.h). Main thread only.
#include "targets/server/adapters/replication/entity_batch.h"

#include <algorithm>

#include "engine/log/log.h"
#include "game/entity/entity_storage.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/world/simulation_units.h"
#include "game/world/chunk.h"
#include "networking/messages.h"
#include "targets/server/adapters/replication/replication_audience.h"
#include "targets/server/adapters/replication/replication_send.h"

namespace entity_batch {

// This must equal what packet_begin_replication writes, because a flush rewinds the packet to this
// offset and keeps the old header. A smaller value would let entries overwrite the header, and a
// larger one would leave stale bytes ahead of them.
constexpr s64 HEADER_BYTES = 3;
// A creature's entry (kind byte, record) of any kind with a short name fits at once.
constexpr s64 ENTRY_RESERVE_BYTES = 256;

// Sized for a full batch at once: the frame's temporary storage is small, so a flush's packets
// live in overflow pages, and growing one by doubling costs an allocation per step.
Packet fresh_batch_packet() {
  Packet packet;
  realloc_packet(packet, ENTITY_UPDATE_BATCH_TARGET_BYTES);
  packet_begin_replication(packet, REPLICATION_TYPE::UPDATE, OBJECT_TYPE::ENTITY);
  return packet;
}

// Copies the encoded entry behind whatever the packet holds and checks no size: the callers decide
// beforehand whether it may go in.
void append_entry(Packet& batch, s64& record_count, const Packet& entry) {
  pw_bytes(batch, entry.buffer, entry.writehead);
  record_count++;
}

}  // namespace entity_batch

// An empty batch takes an entry of any size, so true does not mean the packet is within the
// target. With the 3 header bytes and entries of 200, five fit (1003); the sixth would make 1203
// and is refused. Exactly 1200 is still accepted.
bool try_append_entity_update_record(Packet& batch, s64& record_count, const Packet& entry) {
  if (record_count > 0 && batch.writehead + entry.writehead > ENTITY_UPDATE_BATCH_TARGET_BYTES) return false;
  entity_batch::append_entry(batch, record_count, entry);
  return true;
}

// The returned pointer leads into the list, which may move when another player's batch is added,
// so use it only until the next call. The map holds list positions instead of pointers for the
// same reason. A player without a peer is not remembered and is looked up again for the next
// creature.
Entity_Update_Batch* find_entity_update_batch(Entity_Update_Batches& batches, u64 player_id) {
  auto found = batches.by_player.find(player_id);
  if (found != batches.by_player.end()) return &batches.list[found->second];
  Socket_Peer* peer = replication_audience_port.player_session_peer(player_id);
  if (!peer) return nullptr;
  Entity_Update_Batch batch;
  batch.player = player_id;
  batch.peer = peer;
  batch.packet = entity_batch::fresh_batch_packet();
  // The size before the push is the position the new batch is about to take, so this has to come
  // first.
  batches.by_player.emplace(player_id, batches.list.size());
  batches.list.push_back(batch);
  return &batches.list.back();
}

// A null or empty batch is left alone, so no packet is sent with just a header. The entries are
// dropped and the packet counted even when the send fails; nothing here tries again.
void flush_entity_update_batch(Entity_Update_Batch* batch, Entity_Update_Batch_Stats& stats) {
  if (!batch || batch->record_count == 0) return;
  server_send_packet(batch->peer, &batch->packet, 0);  // a failed send is logged there
  // Read before the rewind below, which would reduce it to the header size.
  const s64 size = batch->packet.writehead;
  stats.packets++;
  stats.bytes += size;
  stats.max_packet_bytes = std::max(stats.max_packet_bytes, size);
  // The transport copied the bytes: the buffer starts over after its header.
  batch->packet.writehead = entity_batch::HEADER_BYTES;
  batch->record_count = 0;
}

// The creature is encoded once, and those same bytes go into each local subscriber's batch and
// into one message for the relay. Its chunk comes from its position now, so the subscribers of the
// chunk it stands in get the update.
template <typename Kind>
void queue_entity_update(Entity_Update_Batches& batches, Entity_Update_Batch_Stats& stats, const Kind& creature) {
  const Entity& entity = creature.entity;
  const u64 id = u64(entity.id);
  Packet entry;
  realloc_packet(entry, entity_batch::ENTRY_RESERVE_BYTES);
  write_entity_update_entry(entry, creature);
  const chunk_key key = world_to_chunk(entity.p);
  s64 local = 0;
  if (const std::vector<u64>* players = replication_audience_port.active_local_subscribers(key)) {
    for (u64 player : *players) {
      Entity_Update_Batch* batch = find_entity_update_batch(batches, player);
      // Comparing with just the last id is enough because one creature's recipients are all
      // handled before the next creature starts. The id outlives a flush, so a repeated player is
      // still recognised when the first copy has already been sent.
      if (!batch || batch->last_entity_id == id) continue;  // a second subscription gets it once
      if (!try_append_entity_update_record(batch->packet, batch->record_count, entry)) {
        stats.size_flushes++;
        flush_entity_update_batch(batch, stats);
        // The flush left the batch empty, so the entry goes in without asking again.
        entity_batch::append_entry(batch->packet, batch->record_count, entry);
      }
      batch->last_entity_id = id;
      local++;
      // This can hold only for a single entry, since one that joins others is refused above the
      // target. With the header, that means an entry of more than 1197 bytes.
      if (batch->packet.writehead > ENTITY_UPDATE_BATCH_TARGET_BYTES) {
        // Alone in its packet and still too large: it travels alone, at once.
        stats.oversized_records++;
        log_warning(Log_Subsystem::NETWORK, "entity.replication oversized record id=% type=% bytes=% target=%", id,
                    entity_type_to_index(entity.entity_type), batch->packet.writehead,
                    ENTITY_UPDATE_BATCH_TARGET_BYTES);
        // Sending now leaves the batch empty for the next creature, which would otherwise be
        // refused and counted as a size flush.
        flush_entity_update_batch(batch, stats);
      }
    }
  }
  // The relay takes a complete message, so the entry gets a header of its own, in a packet
  // reserved to the exact size.
  Packet relayed;
  realloc_packet(relayed, entity_batch::HEADER_BYTES + entry.writehead);
  packet_begin_replication(relayed, REPLICATION_TYPE::UPDATE, OBJECT_TYPE::ENTITY);
  pw_bytes(relayed, entry.buffer, entry.writehead);
  const s64 recipients = local + replication_audience_port.forward_to_remote_subscribers(key, relayed);
  // A creature nobody received leaves these counters unchanged. With 3 local and 2 remote
  // recipients, entities grows by 1 and records by 5.
  if (recipients > 0) {
    stats.entities++;
    stats.records += recipients;
    stats.subscriber_fanout += recipients;
  }
}

// The template's body is visible only in this source file, so each creature kind is instantiated
// here for callers elsewhere to link against.
#define QUORLS_INSTANTIATE_QUEUE_ENTITY_UPDATE(Kind, name) \
  template void queue_entity_update<Kind>(Entity_Update_Batches&, Entity_Update_Batch_Stats&, const Kind&);
QUORLS_KINDS_ENTITY(QUORLS_INSTANTIATE_QUEUE_ENTITY_UPDATE)
#undef QUORLS_INSTANTIATE_QUEUE_ENTITY_UPDATE

bool queue_committed_entity_update(u64 entity_id, Entity_Update_Batches& batches, Entity_Update_Batch_Stats& stats) {
  // Goes from the id to its simulation unit and then to the unit's storage, and a miss at either
  // step queues nothing. True means the creature was handed on, not that anyone received it.
  const u64* unit_id = tilemap.entity_to_simulation_unit.find(entity_id);
  if (!unit_id) return false;
  SimulationUnit* unit = get_simulation_unit(*unit_id);
  if (!unit) return false;
  const Entity* entity = find_entity_in_storage(unit->entities, entity_id);
  if (!entity || has_flag(entity->lifecycle_state, ENTITY_STATE::DESTROYED) ||
      has_flag(entity->lifecycle_state, ENTITY_STATE::FROZEN))
    return false;
// The cast relies on the Entity sitting at the very start of its kind's record, and on entity_type
// naming the kind it is really stored as.
#define QUORLS_QUEUE_ENTITY_OF_KIND(Kind, name)                                \
  if (entity->entity_type == type_of<Kind>()) {                                \
    queue_entity_update(batches, stats, reinterpret_cast<const Kind&>(*entity)); \
    return true;                                                               \
  }
  QUORLS_KINDS_ENTITY(QUORLS_QUEUE_ENTITY_OF_KIND)
#undef QUORLS_QUEUE_ENTITY_OF_KIND
  return false;
}

void send_entity_update_batches(Entity_Update_Batches& batches, Entity_Update_Batch_Stats& stats) {
  for (Entity_Update_Batch& batch : batches.list) flush_entity_update_batch(&batch, stats);
  batches.list.clear();
  // The index goes together with the list, or its positions would point at batches that no longer
  // exist.
  batches.by_player.clear();
}

void log_entity_update_batch_stats(const Entity_Update_Batch_Stats& stats) {
  if (stats.entities <= 0) return;
  log_verbose(Log_Subsystem::PERF,
              "entity.replication batches entities=% records=% packets=% bytes=% max_packet_bytes=% fanout=% "
              "size_flushes=% oversized=%",
              stats.entities, stats.records, stats.packets, stats.bytes, stats.max_packet_bytes, stats.subscriber_fanout,
              stats.size_flushes, stats.oversized_records);
}

// Sending comes first so that the last packets are in the logged figures. The statistics are not
// reset here, so the caller provides fresh ones for each flush.
void finish_entity_update_batches(Entity_Update_Batches& batches, Entity_Update_Batch_Stats& stats) {
  send_entity_update_batches(batches, stats);
  log_entity_update_batch_stats(stats);
}
