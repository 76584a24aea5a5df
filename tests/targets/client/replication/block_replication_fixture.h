#pragma once
// The fixture of the block replication tests: a fresh tilemap with chunks loaded on demand, the
// block default objects from an empty temporary game root with the client's presentation, an empty client session and players table,
// and a one-pool item store bound to the item storage port whose holders are the stored
// exchanges and workshops and one ground slot list. Messages are written with the generated
// codecs, as the server writes them, and handed to the dispatcher as the pump hands them over.
#include <gtest/gtest.h>

#include "game/world/chunk.h"
#include "generated/records.h"
#include "networking/messages.h"
#include "networking/packet/packet.h"
#include "support/game_root_fixture.h"
#include "support/log_capture.h"

namespace block_replication_testing {

constexpr u64 TEST_POOL_ID = 1;

// A block of the kind with its id and tile; everything else the kind's declared defaults.
template <typename Kind>
Kind make_block(u64 id, vec2l pos) {
  Kind record{};
  record.block.id = id;
  record.block.pos = pos;
  return record;
}

// One (kind byte, record) entry, as the server's senders write it.
template <typename Kind>
void write_block_entry(Packet& message, const Kind& record) {
  packet_write(message, u8(block_type_to_index(type_of<Kind>())));
  packet_write(message, record);
}

// A whole REPLICATION message for blocks with one entry.
template <typename Kind>
Packet block_message(REPLICATION_TYPE operation, const Kind& record) {
  Packet message;
  packet_begin_replication(message, operation, OBJECT_TYPE::BLOCK);
  write_block_entry(message, record);
  return message;
}

class Block_Replication_Test : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // An empty chunk for the key, as the chunk lifecycle creates it.
  Chunk* load_chunk(chunk_key key) { return init_chunk(key); }
  // Hands the message's first `cut_to` bytes (all when negative) to the replication dispatcher
  // as the session's receive path does: read head after the type byte, from an exact-size copy
  // in temporary storage. Returns the read view as the handler left it.
  Packet deliver(const Packet& message, s64 cut_to = -1);
  Player* add_player(u64 id);
  // Stores a new stack in the test pool, in a fresh slot of the holder.
  bool add_stack(u64 id, ItemOwner owner, s64 count);
  s64 pool_stack_count() const;

  Temporary_Game_Root root_;
  Captured_Log log_;
};

}  // namespace block_replication_testing
