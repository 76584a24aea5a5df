// Replicated players and stockpile zones: a player upsert replaces the player whole and reports
// whether the local player is known yet; a cut record is dropped with a warning. Stockpiles
// are set and removed by id.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "replication_fixture.h"
#include "engine/strings.h"
#include "game/domain/players.h"
#include "targets/client/network/client_network.h"
#include "targets/client/replication/replicated_stores.h"

namespace replication_testing {
namespace player_cases {

// Feeds player and stockpile records through deliver and reads back the client's stores, the local
// player lookup and the log. player_message fills a Player whose name and list are views into the
// caller's data, and writes it into the packet while those views still hold; stockpile_message
// writes its fields one at a time. The session's localplayer_id decides which stored player can
// count as the local one, so the first test sets it before delivering. A cut player record logs a
// warning, while cut stockpile messages are dropped silently.
Packet player_message(u64 id, const char* username, bool logged_in, std::vector<entity_id> selected = {}) {
  Player player;
  player.id = player_id{id};
  player.username = string_view_of(username);
  player.colour = {0.5f, 0.25f, 1.0f};
  player.logged_in = logged_in;
  player.selected_quorls = array_view(selected.data(), s64(selected.size()));
  player.timetable_revision = 9;  // does not travel
  Packet packet = replication_message(REPLICATION_TYPE::UPSERT, OBJECT_TYPE::PLAYER);
  packet_write(packet, player);
  return packet;
}

// The order of these writes is the layout: id, a second u64 that is the same in each message, then
// the start and end tiles.
Packet stockpile_message(u64 id, vec2l start, vec2l end) {
  Packet packet = replication_message(REPLICATION_TYPE::UPSERT, OBJECT_TYPE::STOCKPILE);
  packet_write(packet, id);
  packet_write(packet, u64(3));
  write_tile(packet, start);
  write_tile(packet, end);
  return packet;
}

using Replicated_Players = Replication_Test;

TEST_F(Replicated_Players, TheLogShowsTheLocalPlayerReadyOnlyAfterItsOwnRecord) {
  // Before the login names the local player, the world's own player (id 0) is not it.
  client_session.localplayer_id = 0;
  // Id 0 matches localplayer_id, yet this record must not count as the local player. Clearing the
  // log afterwards keeps its line out of the two counted below.
  deliver(player_message(0, "gaia", false));
  ASSERT_EQ(log_lines("localplayer_id=0 localplayer_ready=false").size(), 1u);
  EXPECT_EQ(get_localplayer(), nullptr);
  log_.clear();

  client_session.localplayer_id = 7;
  // Player 0 is already stored, so this record makes players_loaded 2 with the local player still
  // missing. The record for id 7 makes it 3 and turns localplayer_ready to true.
  deliver(player_message(8, "bert", true));
  deliver(player_message(7, "alma", false));
  const std::vector<std::string> lines = log_lines("PLAYER upsert: ");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[Network] PLAYER upsert: id=8 username='bert' colour=(0.5, 0.25, 1) logged_in=true "
                          "players_loaded=2 localplayer_id=7 localplayer_ready=false"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("PLAYER upsert: id=7 username='alma' colour=(0.5, 0.25, 1) logged_in=false "
                          "players_loaded=3 localplayer_id=7 localplayer_ready=true"),
            std::string::npos)
      << lines[1];
  EXPECT_EQ(get_localplayer(), get_player(u64(7)));
}

TEST_F(Replicated_Players, AnUpsertReplacesThePlayerWholeWithItsOwnCopies) {
  deliver(player_message(7, "alma", false, {entity_id{1}, entity_id{2}}));
  // The second list is shorter, so a count of 1 shows that it replaced the first; appending would
  // give 3.
  deliver(player_message(7, "alma-renamed", true, {entity_id{3}}));
  ASSERT_EQ(authoritative_players.count(), 1);
  const Player* player = get_player(u64(7));
  ASSERT_NE(player, nullptr);
  // The message storage is gone: the texts and lists are the store's own.
  EXPECT_EQ(player->username.view(), "alma-renamed");
  ASSERT_EQ(player->selected_quorls.count, 1);
  EXPECT_EQ(player->selected_quorls[0], entity_id{3});
  EXPECT_TRUE(player->logged_in);
  // The sender had 9 here, so the stored 1 is the client's own value and not one from the message.
  EXPECT_EQ(player->timetable_revision, 1u);

  reset_client_players();
  EXPECT_EQ(authoritative_players.count(), 0);
}

TEST_F(Replicated_Players, ACutPlayerRecordIsDroppedWithAWarning) {
  const Packet message = player_message(7, "alma", true);
  deliver(message, message.writehead - 2);
  EXPECT_EQ(authoritative_players.count(), 0);
  EXPECT_EQ(log_lines("[Network] Dropping malformed PLAYER upsert.").size(), 1u);
  // The warning ends in a full stop where the success line has a colon, so this search does not
  // match it, and zero means that no upsert was reported.
  EXPECT_EQ(log_lines("PLAYER upsert: ").size(), 0u);
}

TEST_F(Replicated_Players, StockpilesAreSetAndRemovedById) {
  deliver(stockpile_message(4, {1, 1}, {3, 3}));
  deliver(stockpile_message(4, {2, 2}, {5, 6}));
  deliver(stockpile_message(5, {8, 8}, {9, 9}));
  ASSERT_EQ(client_stockpiles.count(), 2);
  EXPECT_EQ(client_stockpiles.find(4)->start.x, 2);
  EXPECT_EQ(client_stockpiles.find(4)->end.y, 6);

  const Packet cut = stockpile_message(6, {0, 0}, {1, 1});
  deliver(cut, cut.writehead - 1);
  EXPECT_FALSE(client_stockpiles.contains(6));

  Packet destroy = replication_message(REPLICATION_TYPE::DESTROY, OBJECT_TYPE::STOCKPILE);
  packet_write(destroy, u64(4));
  deliver(destroy);
  EXPECT_FALSE(client_stockpiles.contains(4));
  EXPECT_TRUE(client_stockpiles.contains(5));

  Packet cut_destroy = replication_message(REPLICATION_TYPE::DESTROY, OBJECT_TYPE::STOCKPILE);
  packet_write(cut_destroy, u64(5));
  // One byte short of the eight-byte id: a partial id must remove nothing, so stockpile 5 stays.
  deliver(cut_destroy, cut_destroy.writehead - 1);
  EXPECT_TRUE(client_stockpiles.contains(5));

  reset_client_stockpiles();
  EXPECT_EQ(client_stockpiles.count(), 0);
  EXPECT_EQ(log_total(), 0);
}

}  // namespace player_cases
}  // namespace replication_testing
