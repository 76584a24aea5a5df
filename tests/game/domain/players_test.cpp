/*
 * Exercises the player helpers in two groups. The spawn tile, directory order, default player and
 * colour conversion are checked on values built in the tests, without the shared player table. The
 * last test fills the global authoritative_players table and reads it back by id and by name, then
 * empties it. Because that table outlives a test, whatever uses it has to run under the fixture
 * that clears it.
 */
#include "game/domain/players.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "engine/array.h"

namespace {

// The fields not set here keep their zero values, which is enough for the comparison cases because
// they differ only in online state, name and id.
PlayerDirectoryEntry entry(u64 id, const char* name, bool online) {
  PlayerDirectoryEntry e{};
  e.id = static_cast<player_id>(id);
  e.username = string_view_of(name);
  e.online = online;
  return e;
}

// TearDown also runs after a failed ASSERT, so players left in the global table cannot reach a
// later test. The test below has already emptied the table by then, so the teardown must cope with
// being called twice.
struct Players : ::testing::Test {
  void TearDown() override { deinit_authoritative_players(); }
};

}  // namespace

// The legs grow as 1, 1, 2, 2, 3, 3 and so on, turning from +x to +y to -x to -y. After 56 steps
// the walk is at (4, 4), and seven more steps in -x put id 63 at (-3, 4). Id 64 starts again at
// the origin.
TEST(PlayerSpawn, WalksASquareSpiralOfSixtyFourTiles) {
  struct Case {
    u64 id;
    vec2l tile;
  };
  const Case cases[] = {
      {0, {0, 0}},  {1, {1, 0}},   {2, {1, 1}},   {3, {0, 1}},  {4, {-1, 1}},  {5, {-1, 0}},
      {6, {-1, -1}}, {7, {0, -1}}, {8, {1, -1}},  {9, {2, -1}}, {10, {2, 0}},  {63, {-3, 4}},
      {65, {1, 0}},  {64, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n=" << c.id);
    vec2l tile = player_spawn_tile(c.id);
    EXPECT_EQ(tile.x, c.tile.x);
    EXPECT_EQ(tile.y, c.tile.y);
  }
  // An id that reads as negative leaves a negative remainder: the origin.
  vec2l negative = player_spawn_tile(static_cast<u64>(-5));
  // The remainder is taken as signed. An unsigned one would be 59 for this id and lead to tile (1,
  // 4).
  EXPECT_EQ(negative.x, 0);
  EXPECT_EQ(negative.y, 0);
}

// Each key is tested against the ones below it: "zed" with id 9 comes before "ann" with id 1 just
// by being online. The byte 0xC3 is 195 and sorts after 'z' at 122, which a signed char would
// reverse. "Player #42" precedes "Player #5" because the digits compare as characters, not as
// numbers.
TEST(PlayerDirectory, OrdersOnlineFirstThenNameBytesThenId) {
  struct Case {
    const char* name;
    PlayerDirectoryEntry a, b;
    int sign;
  };
  const Case cases[] = {
      {"online before offline", entry(9, "zed", true), entry(1, "ann", false), -1},
      {"offline after online", entry(1, "ann", false), entry(9, "zed", true), 1},
      {"a prefix comes first", entry(5, "ann", false), entry(1, "ann2", false), -1},
      {"upper case before lower case", entry(5, "Bob", false), entry(1, "ann", false), -1},
      {"bytes compare unsigned", entry(1, "\xC3\xA9", false), entry(2, "z", false), 1},
      {"same name orders by id", entry(3, "ann", false), entry(7, "ann", false), -1},
      {"ids compare unsigned", entry(~0ull, "ann", false), entry(7, "ann", false), 1},
      {"identical entries are equal", entry(7, "ann", true), entry(7, "ann", true), 0},
      {"an empty name sorts as Player #42", entry(42, "", false), entry(1, "Player #5", false), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s64 result = player_directory_entry_compare(c.a, c.b);
    // Reduced to -1, 0 or 1 because the comparison promises a sign, not a fixed size.
    EXPECT_EQ((result > 0) - (result < 0), c.sign);
  }
  EXPECT_EQ(player_directory_entry_name(entry(42, "", false)), "Player #42");
  EXPECT_EQ(player_directory_entry_compare(entry(1, "b", false), entry(2, "a", false)), 1) << "byte difference";
}

TEST(PlayerDefaults, DefaultPlayerColourAndTimetable) {
  Player player = make_default_player(17);
  EXPECT_EQ(static_cast<u64>(player.id), 17u);
  EXPECT_EQ(player.colour.x, 1.0f);
  EXPECT_EQ(player.timetable_revision, 1u);
  using A = QUORL_TIMETABLE_ACTIVITY;
  const A expected[24] = {A::SLEEP, A::SLEEP, A::SLEEP, A::SLEEP, A::SLEEP, A::SLEEP, A::WORK, A::WORK,
                          A::WORK,  A::WORK,  A::WORK,  A::WORK,  A::EAT,   A::WORK,  A::WORK, A::WORK,
                          A::WORK,  A::WORK,  A::EAT,   A::FREE_TIME, A::FREE_TIME, A::FREE_TIME, A::SLEEP, A::SLEEP};
  EXPECT_EQ(player.timetable.schema_version, 1);
  for (int hour = 0; hour < 24; hour++) EXPECT_EQ(player.timetable.slots[hour], expected[hour]) << "hour " << hour;
  EXPECT_TRUE(player_timetable_usable(player.timetable));
  // A single bad hour makes the whole timetable unusable.
  player.timetable.slots[3] = A::NONE;
  EXPECT_FALSE(player_timetable_usable(player.timetable)) << "NONE is not a usable hour";

  player.timetable_revision = 7;
  initialize_player_timetable(&player);
  EXPECT_EQ(player.timetable_revision, 7u);
  // Revision 0 means not yet initialised and becomes 1, while the 7 above had to survive the same
  // call.
  player.timetable_revision = 0;
  initialize_player_timetable(&player);
  EXPECT_EQ(player.timetable_revision, 1u);
  // Nothing to compare: the call passes if it returns.
  initialize_player_timetable(nullptr);

  // The channels come from the top byte down: 0x80 is 128 for x, 0xFF for y and 0x00 for z. The
  // lowest byte, 0x37, affects none of them.
  vec3 colour = player_colour_from_u32(0x80FF0037u);
  EXPECT_EQ(colour.x, 128.0f / 255.0f);
  EXPECT_EQ(colour.y, 1.0f);
  EXPECT_EQ(colour.z, 0.0f);
  vec3 white = player_colour_from_u32(0xFFFFFFFFu);
  EXPECT_EQ(white.x + white.y + white.z, 3.0f);
}

TEST_F(Players, TableLookupsCameraAndTeardown) {
  Player ann = make_default_player(4);
  ann.username = string_view_of("ann");
  array_add(ann.selected_quorls, static_cast<entity_id>(99));
  authoritative_players.set(4, ann);
  Player nobody = make_default_player(0);
  // Player 0 is stored as a real record, so the refusal below is due to its id and not to a failed
  // lookup.
  authoritative_players.set(0, nobody);

  // Asserted because later lines dereference this pointer.
  ASSERT_NE(get_player(4), nullptr);
  EXPECT_EQ(get_player(std::string_view("ann")), get_player(4));
  // A name has to match in full; a prefix finds nobody.
  EXPECT_EQ(get_player(std::string_view("an")), nullptr);
  EXPECT_EQ(get_player(5), nullptr);

  EXPECT_TRUE(player_can_receive_contracts(get_player(4)));
  EXPECT_FALSE(player_can_receive_contracts(get_player(0)));
  EXPECT_FALSE(player_can_receive_contracts(nullptr));
  PlayerDirectoryEntry row = make_player_directory_entry(*get_player(4));
  EXPECT_TRUE(row.can_receive_contracts);
  EXPECT_EQ(row.username.view(), "ann");

  set_player_saved_camera_position(get_player(4), {12.5f, -3.0f});
  EXPECT_TRUE(get_player(4)->saved_camera_pos_set);
  EXPECT_EQ(get_player(4)->saved_camera_pos.x, 12.5f);
  set_player_saved_camera_position(nullptr, {1, 1});

  deinit_authoritative_players();
  EXPECT_EQ(authoritative_players.count(), 0);
  EXPECT_EQ(get_player(4), nullptr);
}
