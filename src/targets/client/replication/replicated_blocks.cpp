// The client's replicated blocks (see replicated_blocks.h).
#include "targets/client/replication/replicated_blocks.h"

#include <type_traits>

#include "engine/log/log.h"
#include "engine/renderer/sprite/sizing/sprite_sizing.h"
#include "game/block/block_getters.h"
#include "game/block/block_world.h"
#include "game/item/item_pool.h"
#include "game/object/default_objects.h"
#include "game/presentation/object_presentation.h"
#include "game/world/chunk.h"
#include "networking/packet/packet.h"
#include "targets/client/network/client_network.h"
#include "targets/client/replication/replicated_members.h"
#include "targets/client/stores/exchange_order_store.h"
#include "targets/client/replication/replication_reads.h"

namespace {

bool has_destroyed(const Block& block) { return has_flag(block.state, BLOCK_STATE::DESTROYED); }

// Updates never move a block: its footprint and the index stay where they are.
template <typename Kind>
bool overwrite_stored_block(Kind& stored, const Kind& record) {
  if (stored.block.pos.x != record.block.pos.x || stored.block.pos.y != record.block.pos.y) return false;
  assign_replicated_members(replicated_members_of<Kind>(), &stored, &record);
  return true;
}

// The local player's own flag arriving means its starting bundle has been handed out; no message
// of its own says so.
void mark_starting_bundle_issued(const Block& flag) {
  if (flag.owner_id != client_session.localplayer_id) return;
  if (Player* player = get_localplayer()) player->starting_bundle_issued = true;
}

template <typename Kind>
bool read_and_materialize(Packet& packet) {
  Kind record{};  // its strings and arrays in the message's temporary storage
  return read_replicated_record(packet, &record) && !packet.failed && materialize_block(record);
}

template <typename Kind>
void read_and_apply_update(Packet& packet) {
  Kind record{};
  if (read_replicated_record(packet, &record) && !packet.failed && !apply_replicated_block_update(record)) {
    log_warning(Log_Subsystem::NETWORK, "Trying to update an uninitialized block.");
  }
}

// Indexed by BLOCK_TYPE - 1, in the kinds' declared order.
constexpr bool (*const materializers[])(Packet&) = {
#define QUORLS_MATERIALIZER(Kind, name) &read_and_materialize<Kind>,
    QUORLS_KINDS_BLOCK(QUORLS_MATERIALIZER)
#undef QUORLS_MATERIALIZER
};
constexpr void (*const updaters[])(Packet&) = {
#define QUORLS_UPDATER(Kind, name) &read_and_apply_update<Kind>,
    QUORLS_KINDS_BLOCK(QUORLS_UPDATER)
#undef QUORLS_UPDATER
};
constexpr s64 BLOCK_KIND_COUNT = s64(sizeof(materializers) / sizeof(materializers[0]));

bool known_block_kind(u8 block_type) { return block_type >= 1 && block_type <= BLOCK_KIND_COUNT; }

}  // namespace

void release_exchange_client_storage(Exchange& exchange) {
  clear_exchange_orders(&exchange);
  array_free(exchange.recent_fills);
  array_free(exchange.item_slots.slots);
}

void release_chunk_client_storage(Chunk* chunk) {
  if (!chunk) return;
  for (Exchange& exchange : chunk->blocks._exchange) release_exchange_client_storage(exchange);
}

template <typename Kind>
bool apply_replicated_block_update(const Kind& record) {
  Block* stored = get_block_raw(record.block.id);
  if (!stored || has_destroyed(*stored) || stored->block_type != type_of<Kind>()) return false;
  return overwrite_stored_block(*reinterpret_cast<Kind*>(stored), record);
}

template <typename Kind>
bool materialize_block(const Kind& record) {
  const Block& received = record.block;
  Block* found = get_block_raw(received.id);
  if (found && !has_destroyed(*found)) {
    if (found->block_type == type_of<Kind>()) return overwrite_stored_block(*reinterpret_cast<Kind*>(found), record);
    log_warning(Log_Subsystem::CONTENT, "block materialize: id=% changed type from % to %; dropping", received.id,
                block_type_to_index(found->block_type), block_type_to_index(type_of<Kind>()));
    return false;
  }
  Chunk* chunk = get_chunk(make_world_tile(received.pos.x, received.pos.y));
  if (!chunk) {
    log_warning(Log_Subsystem::CONTENT, "block materialize % id=% pos=%: NO CHUNK loaded for that tile; dropping",
                block_type_to_index(type_of<Kind>()), received.id, received.pos);
    return false;
  }
  Kind copy{};
  assign_replicated_members(replicated_members_of<Kind>(), &copy, &record);
  init_block_presentation(copy);
  // A refused copy (id indexed already, also under a DESTROYED block, or footprint taken) is
  // dropped without a word.
  if (!insert_block_into_world_storage(chunk, copy)) {
    release_replicated_strings(replicated_members_of<Kind>(), &copy);
    return false;
  }
  if constexpr (std::is_same_v<Kind, Flag>) mark_starting_bundle_issued(copy.block);
  return true;
}

template <typename Kind>
bool init_block_presentation(Kind& block) {
  init_presentation(block);
  // A kind's default-object file may name another picture; what it leaves unset keeps the
  // built-in value.
  if (const Block* defaults = block_cdo(type_of<Kind>())) apply_sprite_defaults(&block.block.sprite, &defaults->sprite);
  return true;
}

#define QUORLS_INSTANTIATE_REPLICATED_BLOCK(Kind, name)                 \
  template bool materialize_block<Kind>(const Kind&);                   \
  template bool apply_replicated_block_update<Kind>(const Kind&);       \
  template bool init_block_presentation<Kind>(Kind&);
QUORLS_KINDS_BLOCK(QUORLS_INSTANTIATE_REPLICATED_BLOCK)
#undef QUORLS_INSTANTIATE_REPLICATED_BLOCK

bool materialize_replicated_block(u8 block_type, Packet& packet) {
  if (!known_block_kind(block_type)) return false;
  return materializers[block_type - 1](packet);
}

void handle_replication_init_block(Packet& packet) {
  // A record that is not stored drops itself and the rest of the message.
  while (packet_remaining(packet) > 0) {
    u8 block_type = 0;
    packet_read(packet, &block_type);
    if (packet.failed || !materialize_replicated_block(block_type, packet)) return;
  }
}

void handle_replication_update_block(Packet& packet) {
  u8 block_type = 0;
  packet_read(packet, &block_type);
  if (packet.failed || !known_block_kind(block_type)) return;
  updaters[block_type - 1](packet);
}

void handle_replication_destroy_block(Packet& packet) {
  u8 block_type = 0;
  packet_read(packet, &block_type);
  Block record{};  // only the leading Block members of the kind's record
  read_replicated_record(packet, &record);
  // A cut record names no block: its defaults would remove the id-less block at tile (0, 0).
  if (packet.failed) return;
  const vec2l pos = record.pos;
  if (block_type == u8(BLOCK_TYPE::EXCHANGE)) {
    if (Exchange* exchange = get_exchange_from_chunk_raw(pos, record.id)) {
      if (!has_destroyed(exchange->block)) clear_item_slot_storage(&exchange->item_slots);
      if (record.id != 0) release_exchange_client_storage(*exchange);
    }
  } else if (block_type == u8(BLOCK_TYPE::WORKSHOP)) {
    Workshop* workshop = get_workshop_from_chunk_raw(pos, record.id);
    if (workshop && !has_destroyed(workshop->block)) clear_item_slot_storage(&workshop->item_slots);
  }
  // Every kind byte, 0 and unknown ones included: the tile and the id name the block.
  destroy_block_from_chunk(pos, record.id);
}
