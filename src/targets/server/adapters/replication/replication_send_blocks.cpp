// Block records to the subscribers of their chunks, and the snapshot's batches of 64 (see
// replication_send.h). Main thread only.
#include "engine/log/log.h"
#include "game/world/chunk.h"
#include "game/world/world_tiles.h"
#include "generated/records_wire.h"
#include "networking/messages.h"
#include "networking/packet/packet.h"
#include "targets/server/adapters/replication/replication_audience.h"
#include "targets/server/adapters/replication/replication_send.h"

namespace replication_send_blocks {

// Builds replication packets for blocks and picks who gets them. A packet is the replication
// header followed by entries, and an entry is a kind byte plus the block's wire record. Typed
// templates do the writing, while the functions that take a plain Block or an id first find the
// concrete kind and then call them. Single records go to one peer, to the relay or to the chunk's
// subscribers; snapshot entries collect in a Packet and count that the caller owns and must send
// at the end.
constexpr s64 INIT_BLOCK_BATCH_ENTRIES = 64;

// The kind byte comes from the template argument, not from the record's block_type, so Kind has to
// be the block's real type. No length or entry count is written; batch entries simply follow one
// another.
template <typename Kind>
void write_block_entry(Packet& packet, const Kind& block) {
  packet_write(packet, u8(block_type_to_index(type_of<Kind>())));
  wire_write(packet, block);
}

// The message goes out either way; a block on water or on an unloaded tile is only reported.
void check_block_tile(const Block& block, const char* missing_chunk_line) {
  const TILE_TYPE tile = get_tile(make_world_tile(block.pos.x, block.pos.y));
  if (tile == TILE_TYPE::WATER) {
    log_error(Log_Subsystem::NETWORK, "Sending a block on a water tile.");
  } else if (tile == TILE_TYPE::NONE) {
    // The line is a format string filled with id, type index and position, so a caller's text
    // needs three % marks in that order.
    log_error(Log_Subsystem::NETWORK, missing_chunk_line, block.id, block_type_to_index(block.block_type), block.pos);
  }
}

}  // namespace replication_send_blocks

// Writes one UPSERT packet with a single entry. The tile check sits between writing and sending
// and cannot stop the send.
template <typename Kind>
bool send_replication_init_block(const Kind& block, Socket_Peer* peer) {
  Packet packet;
  packet_begin_replication(packet, REPLICATION_TYPE::UPSERT, OBJECT_TYPE::BLOCK);
  replication_send_blocks::write_block_entry(packet, block);
  replication_send_blocks::check_block_tile(block.block,
                                            "send_replication_init_block: missing chunk for block id=% type=% pos=%");
  // With client_chunk_relay set the packet takes this branch even when peer is null; the chunk's
  // subscribers are used only when neither is present.
  if (peer || replication_send_context.client_chunk_relay) {
    server_send_packet(peer, &packet, 0);
  } else {
    packet_send_to_chunk_subscribers(packet, replication_tile_chunk(block.block.pos));
  }
  // True means the packet was handed on, not that anyone received it.
  return true;
}

// Sends what the batch holds and makes it ready for reuse. A writehead of 0 marks an empty batch,
// which is not sent, so calling this after the last block is harmless even when nothing is
// pending.
void send_init_block_batch(Packet& batch, Socket_Peer* peer, s64& count) {
  if (batch.writehead > 0) server_send_packet(peer, &batch, 0);
  batch = Packet{};
  count = 0;
}

// Adds one entry, sending the full batch first if needed. For 130 blocks the 65th and the 129th
// call each send 64 entries, and the last 2 stay in the batch until the caller runs
// send_init_block_batch.
template <typename Kind>
void append_init_block_to_batch(Packet& batch, Socket_Peer* peer, s64& count, const Kind& block) {
  if (count >= replication_send_blocks::INIT_BLOCK_BATCH_ENTRIES) send_init_block_batch(batch, peer, count);
  // Tested after the possible send above, since that leaves a fresh packet which needs its own
  // header.
  if (batch.writehead == 0) packet_begin_replication(batch, REPLICATION_TYPE::UPSERT, OBJECT_TYPE::BLOCK);
  replication_send_blocks::write_block_entry(batch, block);
  count++;
  replication_send_blocks::check_block_tile(block.block, "append_init_block: missing chunk for block id=% type=% pos=%");
}

// Goes to the subscribers of the block's chunk only: there is no peer argument, and neither the
// relay nor the tile is looked at.
template <typename Kind>
void send_replication_update_block(const Kind& block) {
  Packet packet;
  packet_begin_replication(packet, REPLICATION_TYPE::UPDATE, OBJECT_TYPE::BLOCK);
  // The kind byte follows the record's own kind, not the member's.
  packet_write(packet, u8(block_type_to_index(block.block.block_type)));
  wire_write(packet, block);
  packet_send_to_chunk_subscribers(packet, replication_tile_chunk(block.block.pos));
}

// The whole record is sent, not just the id, and its position selects the audience, so the block
// must still be intact when this runs.
template <typename Kind>
bool send_replication_destroy_block(const Kind& block) {
  Packet packet;
  packet_begin_replication(packet, REPLICATION_TYPE::DESTROY, OBJECT_TYPE::BLOCK);
  replication_send_blocks::write_block_entry(packet, block);
  packet_send_to_chunk_subscribers(packet, replication_tile_chunk(block.block.pos));
  return true;
}

#define QUORLS_INSTANTIATE_BLOCK_SENDERS(Kind, name)                                    \
  template bool send_replication_init_block<Kind>(const Kind&, Socket_Peer*);           \
  template void append_init_block_to_batch<Kind>(Packet&, Socket_Peer*, s64&, const Kind&); \
  template void send_replication_update_block<Kind>(const Kind&);                       \
  template bool send_replication_destroy_block<Kind>(const Kind&);
// The template bodies live in this .cpp, so other files can link only against the kinds
// instantiated here.
QUORLS_KINDS_BLOCK(QUORLS_INSTANTIATE_BLOCK_SENDERS)
#undef QUORLS_INSTANTIATE_BLOCK_SENDERS

bool send_replication_destroy_block_by_id(u64 id) {
  // Id 0 stands for no block and is turned away before the lookup.
  if (id == 0) return false;
  // The id leads to the chunk and the chunk to its storage; a gap at either step returns false
  // with nothing sent.
  const chunk_key* key = tilemap.block_to_chunk.find(id);
  if (!key) return false;
  Chunk* chunk = get_chunk(*key);
  if (!chunk) return false;
  // Whatever its state: a block marked DESTROYED and still stored is found.
#define QUORLS_DESTROY_BLOCK_OF_KIND(Kind, name)                                          \
  if (const Kind* block = find_block_in_storage_by_id_typed<Kind>(chunk->blocks, id)) \
    return send_replication_destroy_block(*block);
  QUORLS_KINDS_BLOCK(QUORLS_DESTROY_BLOCK_OF_KIND)
#undef QUORLS_DESTROY_BLOCK_OF_KIND
  return false;
}

bool send_replication_update_block_of_kind(const Block& block) {
#define QUORLS_UPDATE_BLOCK_OF_KIND(Kind, name) \
  if (block.block_type == type_of<Kind>()) {    \
    send_replication_update_block(reinterpret_cast<const Kind&>(block)); \
    return true;                                \
  }
  // Expands to one type test per kind. The cast from Block to Kind holds only while Block is the
  // first member of each kind's record. True means a kind matched, not that a subscriber was
  // reached.
  QUORLS_KINDS_BLOCK(QUORLS_UPDATE_BLOCK_OF_KIND)
#undef QUORLS_UPDATE_BLOCK_OF_KIND
  return false;
}

bool send_replication_init_block_of_kind(const Block& block, Socket_Peer* peer) {
#define QUORLS_INIT_BLOCK_OF_KIND(Kind, name)                                    \
  if (block.block_type == type_of<Kind>())                                       \
    return send_replication_init_block(reinterpret_cast<const Kind&>(block), peer);
  QUORLS_KINDS_BLOCK(QUORLS_INIT_BLOCK_OF_KIND)
#undef QUORLS_INIT_BLOCK_OF_KIND
  return false;
}

// Writes the bare entry: the caller begins the packet, keeps the count and gets no tile check.
// When no kind matches, the batch is left as it was.
bool write_init_block_entry_of_kind(Packet& batch, const Block& block) {
#define QUORLS_WRITE_BLOCK_OF_KIND(Kind, name)                                          \
  if (block.block_type == type_of<Kind>()) {                                            \
    replication_send_blocks::write_block_entry(batch, reinterpret_cast<const Kind&>(block)); \
    return true;                                                                        \
  }
  QUORLS_KINDS_BLOCK(QUORLS_WRITE_BLOCK_OF_KIND)
#undef QUORLS_WRITE_BLOCK_OF_KIND
  return false;
}
