// The client stores' canonical dump against the generic decoder of the same messages, for the
// stores the golden replay does not reach: a workshop with its craft orders (the orders filed
// into the block and the block's own list as the server updates it) and a stockpile zone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block_replication_fixture.h"
#include "engine/array.h"
#include "game/world/chunk.h"
#include "networking/replication_objects.h"
#include "replication_fixture.h"
#include "targets/client/replication/client_store_dump.h"

namespace replication_testing {
namespace client_store_dump_cases {

using block_replication_testing::block_message;
using block_replication_testing::make_block;
using block_replication_testing::write_block_entry;

Packet stockpile_message(u64 id, u64 owner, vec2l start, vec2l end) {
  Packet packet = replication_message(REPLICATION_TYPE::UPSERT, OBJECT_TYPE::STOCKPILE);
  packet_write(packet, id);
  packet_write(packet, owner);
  write_tile(packet, start);
  write_tile(packet, end);
  return packet;
}

class Client_Store_Dump : public Replication_Test {
 protected:
  // To the client's handlers and to the decoder alike.
  void both(const Packet& message) {
    deliver(message);
    EXPECT_TRUE(apply_replication_message(decoded_, message.buffer, message.writehead));
  }
  Replicated_Objects decoded_;
};

TEST_F(Client_Store_Dump, ReadsAsTheDecoderOfTheSameMessages) {
  ASSERT_NE(init_chunk(make_chunk_key(0, 0)), nullptr);
  Workshop workshop = make_block<Workshop>(WORKSHOP_ID, WORKSHOP_POS);
  workshop.type = WORKSHOP_TYPE::BAKERY;
  Flag flag = make_block<Flag>(13, {5, 5});
  flag.block.owner_id = 7;
  Packet blocks;
  packet_begin_replication(blocks, REPLICATION_TYPE::UPSERT, OBJECT_TYPE::BLOCK);
  write_block_entry(blocks, flag);
  write_block_entry(blocks, workshop);
  both(blocks);
  std::vector<CraftOrder> orders = {craft_order(2, 5), craft_order(1, 3)};
  for (const CraftOrder& order : orders) both(craft_message(REPLICATION_TYPE::UPSERT, order));
  // The server's update of the workshop carries its list of orders too.
  workshop.orders = array_view(orders.data(), s64(orders.size()));
  both(block_message(REPLICATION_TYPE::UPDATE, workshop));
  both(stockpile_message(21, 7, {1, 1}, {2, 3}));

  const std::vector<std::string> client = client_store_lines();
  const std::vector<std::string> expected = replicated_object_lines(decoded_);
  EXPECT_EQ(client, expected);
  // Sorted by object type, then id: both blocks, both craft orders, the stockpile.
  ASSERT_EQ(client.size(), 5u);
  EXPECT_EQ(client[0].rfind("Block 12 Workshop {", 0), 0u) << client[0];
  EXPECT_EQ(client[1].rfind("Block 13 Flag {", 0), 0u) << client[1];
  EXPECT_EQ(client[2].rfind("CraftOrder 1 workshop_id=12 workshop_tile=(3,9) CraftOrder {", 0), 0u) << client[2];
  EXPECT_EQ(client[4], "Stockpile 21 Stockpile {id=21 owner_id=7 start=(1,1) end=(2,3)}");
}

}  // namespace client_store_dump_cases
}  // namespace replication_testing
