// The dispatcher: each (operation, kind) pair reaches its handler, and every pair the client
// has no handler for, an unknown operation or kind, and a message too short to name them are
// dropped without reading the body, changing a store or logging.
#include <gtest/gtest.h>

#include "replication_fixture.h"
#include "engine/strings.h"
#include "game/domain/players.h"
#include "game/model/task_manager.h"
#include "targets/client/network/client_network.h"
#include "targets/client/replication/replicated_stores.h"
#include "targets/client/replication/replication.h"

namespace replication_testing {
namespace dispatch_cases {

constexpr u64 PLAYER_ID = 42;
constexpr u64 STOCKPILE_ID = 9;

// A whole player record: enough bytes for any of the dropped pairs' bodies, were they read.
void write_player_body(Packet& packet) {
  Player player;
  player.id = player_id{PLAYER_ID};
  player.username = string_view_of("someone");
  packet_write(packet, player);
}

void write_stockpile_body(Packet& packet) {
  packet_write(packet, STOCKPILE_ID);
  packet_write(packet, u64(7));
  write_tile(packet, {1, 2});
  write_tile(packet, {4, 5});
}

struct Dropped_Case {
  const char* name;
  std::vector<u8> head;  // type byte, operation, kind (as far as present)
  bool with_body;
  s64 readhead;  // where reading stops: after the operation when it is unknown
  bool failed;
};

class Replication_Dispatch : public Replication_Test {
 protected:
  bool stores_empty() const {
    return authoritative_players.count() == 0 && client_stockpiles.count() == 0 && client_task_storage()->count == 0;
  }
};

TEST_F(Replication_Dispatch, DroppedPairsReadNothingChangeNothingAndLogNothing) {
  const u8 R = u8(PACKET_TYPE::REPLICATION);
  const std::vector<Dropped_Case> cases = {
      {"only the type byte", {R}, false, 1, true},
      {"operation byte only", {R, 1}, false, 2, true},
      {"operation NONE", {R, 0, u8(OBJECT_TYPE::PLAYER)}, true, 2, false},
      {"operation 4", {R, 4, u8(OBJECT_TYPE::PLAYER)}, true, 2, false},
      {"operation 255", {R, 255, u8(OBJECT_TYPE::STOCKPILE)}, true, 2, false},
      {"UPDATE PLAYER", {R, 2, u8(OBJECT_TYPE::PLAYER)}, true, 3, false},
      {"UPDATE STOCKPILE", {R, 2, u8(OBJECT_TYPE::STOCKPILE)}, true, 3, false},
      {"UPDATE TRANSACTION", {R, 2, u8(OBJECT_TYPE::TRANSACTION)}, true, 3, false},
      {"DESTROY PLAYER", {R, 3, u8(OBJECT_TYPE::PLAYER)}, true, 3, false},
      {"DESTROY TRANSACTION", {R, 3, u8(OBJECT_TYPE::TRANSACTION)}, true, 3, false},
      {"UPSERT ITEMSTACK", {R, 1, u8(OBJECT_TYPE::ITEMSTACK)}, true, 3, false},
      {"UPDATE ITEMSTACK", {R, 2, u8(OBJECT_TYPE::ITEMSTACK)}, true, 3, false},
      {"DESTROY ITEMSTACK", {R, 3, u8(OBJECT_TYPE::ITEMSTACK)}, true, 3, false},
      {"UPSERT kind NONE", {R, 1, 0}, true, 3, false},
      {"UPSERT kind 11", {R, 1, 11}, true, 3, false},
      {"DESTROY kind 255", {R, 3, 255}, true, 3, false},
  };
  for (const Dropped_Case& c : cases) {
    SCOPED_TRACE(c.name);
    Packet message = raw_message(c.head);
    if (c.with_body) write_player_body(message);
    const Delivered delivered = deliver(message);
    // Nothing past the operation and kind bytes was read; a missing byte fails the read, and
    // a pair without a handler leaves the flag alone.
    EXPECT_EQ(delivered.readhead, c.readhead);
    EXPECT_EQ(delivered.failed, c.failed);
    EXPECT_TRUE(stores_empty());
    EXPECT_EQ(log_total(), 0);
  }
}

TEST_F(Replication_Dispatch, EachHandledPairReachesItsHandler) {
  Packet player = replication_message(REPLICATION_TYPE::UPSERT, OBJECT_TYPE::PLAYER);
  write_player_body(player);
  deliver(player);
  ASSERT_NE(get_player(PLAYER_ID), nullptr);
  EXPECT_EQ(get_player(PLAYER_ID)->username.view(), "someone");

  Packet stockpile = replication_message(REPLICATION_TYPE::UPSERT, OBJECT_TYPE::STOCKPILE);
  write_stockpile_body(stockpile);
  const Delivered delivered = deliver(stockpile);
  EXPECT_EQ(delivered.readhead, stockpile.writehead);
  EXPECT_TRUE(client_stockpiles.contains(STOCKPILE_ID));

  Packet destroy = replication_message(REPLICATION_TYPE::DESTROY, OBJECT_TYPE::STOCKPILE);
  packet_write(destroy, STOCKPILE_ID);
  deliver(destroy);
  EXPECT_FALSE(client_stockpiles.contains(STOCKPILE_ID));
}

TEST_F(Replication_Dispatch, TheSessionHandsReplicationMessagesToTheInstalledDispatcher) {
  client_session_port = Client_Session_Port{};
  install_client_replication();
  Packet message = replication_message(REPLICATION_TYPE::UPSERT, OBJECT_TYPE::STOCKPILE);
  write_stockpile_body(message);
  Packet packet;
  init_packet_to_read(packet, message.buffer, message.writehead);
  packet.readhead = 1;
  Client_Message from;
  handle_replication(packet, from);
  EXPECT_TRUE(client_stockpiles.contains(STOCKPILE_ID));
  client_session_port = Client_Session_Port{};
}

// The last record received wins; nothing compares versions.
TEST_F(Replication_Dispatch, ALaterRecordForTheSameObjectReplacesTheEarlier) {
  Packet first = replication_message(REPLICATION_TYPE::UPSERT, OBJECT_TYPE::STOCKPILE);
  write_stockpile_body(first);
  deliver(first);
  Packet second = replication_message(REPLICATION_TYPE::UPSERT, OBJECT_TYPE::STOCKPILE);
  packet_write(second, STOCKPILE_ID);
  packet_write(second, u64(8));
  write_tile(second, {10, 11});
  write_tile(second, {12, 13});
  deliver(second);
  ASSERT_EQ(client_stockpiles.count(), 1);
  const Stockpile* stored = client_stockpiles.find(STOCKPILE_ID);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->owner_id, 8u);
  EXPECT_EQ(stored->start.x, 10);
  EXPECT_EQ(stored->start.y, 11);
  EXPECT_EQ(stored->end.x, 12);
  EXPECT_EQ(stored->end.y, 13);
}

}  // namespace dispatch_cases
}  // namespace replication_testing
