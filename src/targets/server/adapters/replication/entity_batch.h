#pragma once
// Entity UPDATE batching: at each replication flush every updated creature is written once as an
// UPDATE ENTITY entry and copied into one packet per receiving player, which is sent whenever
// the next entry would take it past 1200 bytes; subscribers on other nodes get one message per
// creature through the relay. Batches live for one flush and are indexed by player.
// State: main thread only.
#include <unordered_map>
#include <vector>

#include "engine/base.h"
#include "networking/packet/packet.h"

struct Socket_Peer;

// The largest batch packet (header included) that holds more than one entry.
constexpr s64 ENTITY_UPDATE_BATCH_TARGET_BYTES = 1200;

struct Entity_Update_Batch {
  u64 player = 0;
  Socket_Peer* peer = nullptr;  // the player's session peer when the batch was made
  Packet packet;                // header UPDATE ENTITY, then the entries appended so far
  s64 record_count = 0;
  u64 last_entity_id = 0;  // kept across the packet's sends
};

struct Entity_Update_Batch_Stats {
  s64 entities = 0;  // creatures whose update reached someone
  s64 records = 0;   // deliveries: batch entries plus relayed messages
  s64 packets = 0;
  s64 bytes = 0;
  s64 max_packet_bytes = 0;
  s64 subscriber_fanout = 0;
  s64 size_flushes = 0;
  s64 oversized_records = 0;
};

// One flush's batches in creation order, with the index by player.
struct Entity_Update_Batches {
  std::vector<Entity_Update_Batch> list;
  std::unordered_map<u64, size_t> by_player;
};

// Queues the live (neither DESTROYED nor FROZEN) creature with the id; false when none is found.
bool queue_committed_entity_update(u64 entity_id, Entity_Update_Batches& batches, Entity_Update_Batch_Stats& stats);
// One member per creature kind.
template <typename Kind>
void queue_entity_update(Entity_Update_Batches& batches, Entity_Update_Batch_Stats& stats, const Kind& creature);
// The player's batch, made on first use; none for a player not logged in here.
Entity_Update_Batch* find_entity_update_batch(Entity_Update_Batches& batches, u64 player_id);
// False, with nothing changed, when the batch holds an entry and the entry would take it past
// the target; otherwise the entry is appended and counted.
bool try_append_entity_update_record(Packet& batch, s64& record_count, const Packet& entry);
// Sends a batch holding entries, counts it and opens a fresh packet.
void flush_entity_update_batch(Entity_Update_Batch* batch, Entity_Update_Batch_Stats& stats);
// Every batch sent in creation order, then the batches dropped.
void send_entity_update_batches(Entity_Update_Batches& batches, Entity_Update_Batch_Stats& stats);
// The flush's statistics line (verbose), when any creature reached anyone.
void log_entity_update_batch_stats(const Entity_Update_Batch_Stats& stats);
// The end of a flush: the batches sent and dropped, the statistics logged.
void finish_entity_update_batches(Entity_Update_Batches& batches, Entity_Update_Batch_Stats& stats);
