// The timetable editor state: which snapshots are accepted, painting from the default and the
// dirty rule; and the ports that send a timetable and ask for snapshots and reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "game/domain/player_timetable.h"
#include "targets/client/network/fake_game_server.h"
#include "targets/client/client_time.h"
#include "targets/client/stores/presented_snapshots.h"
#include "targets/client/stores/timetable_editor.h"

namespace timetable_editor_test {
namespace {

// Kept as raw bytes because player_timetable_mark_slot takes a byte, which lets the tests also
// pass values that are no activity.
constexpr u8 SLEEP = u8(QUORL_TIMETABLE_ACTIVITY::SLEEP);
constexpr u8 EAT = u8(QUORL_TIMETABLE_ACTIVITY::EAT);
constexpr u8 WORK = u8(QUORL_TIMETABLE_ACTIVITY::WORK);

// Version 1 is the one the store accepts; the invalid rows below use 0 and 2.
PlayerTimetable every_hour(QUORL_TIMETABLE_ACTIVITY activity) {
  PlayerTimetable timetable{};
  timetable.schema_version = 1;
  for (auto& slot : timetable.slots) slot = activity;
  return timetable;
}

// current_activity is read from slot 5 to agree with the hour. The invalid rows put their bad
// activity at hours 7 and 23, so this field stays valid and only the slot can cause the refusal.
PlayerTimetableSnapshot snapshot_of(const PlayerTimetable& timetable, u64 revision) {
  PlayerTimetableSnapshot snapshot{};
  snapshot.timetable = timetable;
  snapshot.game_day = 3;
  snapshot.hour = 5;
  snapshot.current_activity = timetable.slots[5];
  snapshot.revision = revision;
  return snapshot;
}

class Timetable_Editor : public ::testing::Test {
 protected:
  // The editor state is a global, so it is replaced whole with a fresh one.
  void SetUp() override {
    timetable_editor_state = TimetableEditorState{};
    client_time = 0;
  }
  // Runs the same reset again, so tests in other suites don't inherit a painted timetable.
  void TearDown() override { SetUp(); }
};

TEST_F(Timetable_Editor, StartsEmptyAndInvalid) {
  const TimetableEditorState& state = timetable_editor_state;
  EXPECT_FALSE(player_timetable_valid(state.edited));
  EXPECT_EQ(state.edited.schema_version, 0);
  EXPECT_FALSE(state.presented_valid);
  // client_time is 0 here, so -1 can't be mistaken for a snapshot received at time zero.
  EXPECT_EQ(state.presented_at, -1.0);
  EXPECT_EQ(state.last_result, PLAYER_TIMETABLE_UPDATE_RESULT::NONE);
  EXPECT_EQ(state.paint_activity, QUORL_TIMETABLE_ACTIVITY::WORK);
}

// Each row breaks one rule, either the version or a single slot, and keeps the other valid, so a
// failure points at the check that is missing.
struct Invalid_Row {
  // Becomes part of the test's name, so it must be unique among the rows and contain only letters,
  // digits and underscores.
  const char* name;
  u8 schema_version;
  s32 hour;
  u8 activity;
};

class Invalid_Snapshot : public Timetable_Editor, public ::testing::WithParamInterface<Invalid_Row> {};

TEST_P(Invalid_Snapshot, IsIgnoredAndThePresentedOneStays) {
  client_time = 5.0;
  // The accepted snapshot has revision 4 at time 5.0, the bad one revision 9 at time 6.0, so any
  // field taken from the bad one would show.
  player_timetable_apply_presented_snapshot(snapshot_of(every_hour(QUORL_TIMETABLE_ACTIVITY::WORK), 4));
  ASSERT_TRUE(timetable_editor_state.presented_valid);

  PlayerTimetable bad = every_hour(QUORL_TIMETABLE_ACTIVITY::SLEEP);
  bad.schema_version = GetParam().schema_version;
  bad.slots[GetParam().hour] = static_cast<QUORL_TIMETABLE_ACTIVITY>(GetParam().activity);
  client_time = 6.0;
  player_timetable_apply_presented_snapshot(snapshot_of(bad, 9));

  const TimetableEditorState& state = timetable_editor_state;
  EXPECT_EQ(state.presented.revision, 4u);
  EXPECT_EQ(state.presented_at, 5.0);
  // The edited timetable is protected as well: it still has WORK in every hour, with none of the
  // bad snapshot's SLEEP.
  EXPECT_TRUE(player_timetable_equal(state.edited, every_hour(QUORL_TIMETABLE_ACTIVITY::WORK)));
}

TEST_P(Invalid_Snapshot, BeforeAnyIsNotAccepted) {
  PlayerTimetable bad = every_hour(QUORL_TIMETABLE_ACTIVITY::EAT);
  bad.schema_version = GetParam().schema_version;
  bad.slots[GetParam().hour] = static_cast<QUORL_TIMETABLE_ACTIVITY>(GetParam().activity);
  player_timetable_apply_presented_snapshot(snapshot_of(bad, 2));
  EXPECT_FALSE(timetable_editor_state.presented_valid);
  EXPECT_EQ(timetable_editor_state.presented.revision, 0u);
  // A refused snapshot doesn't make the editor fall back to the default either; the edited
  // timetable stays unset.
  EXPECT_FALSE(player_timetable_valid(timetable_editor_state.edited));
}

// The schema rows write EAT, a valid activity, so only their version is wrong. The slot rows keep
// version 1 and use 5 and 0 as activities.
INSTANTIATE_TEST_SUITE_P(Rows, Invalid_Snapshot,
                         ::testing::Values(Invalid_Row{"Schema2", 2, 0, EAT}, Invalid_Row{"Schema0", 0, 0, EAT},
                                           Invalid_Row{"Slot5", 1, 7, 5}, Invalid_Row{"Slot0", 1, 23, 0}),
                         [](const ::testing::TestParamInfo<Invalid_Row>& info) { return std::string(info.param.name); });

TEST_F(Timetable_Editor, PaintingBeforeAnySnapshotStartsFromTheDefault) {
  // The unset timetable can't be painted on, so the first paint loads the default and then changes
  // one slot. Hour 23 is the last one allowed.
  player_timetable_mark_slot(23, EAT);
  PlayerTimetable expected = player_timetable_default();
  expected.slots[23] = QUORL_TIMETABLE_ACTIVITY::EAT;
  EXPECT_TRUE(player_timetable_equal(timetable_editor_state.edited, expected));
  EXPECT_TRUE(timetable_editor_state.dirty);
}

TEST_F(Timetable_Editor, PaintingOutsideTheHoursOrActivitiesDoesNothing) {
  // Each pair has one bad half: -1 and 24 lie just outside hours 0 to 23 with a valid activity,
  // and the rest use a valid hour with 0, 5 or 255.
  const std::pair<s32, u8> refused[] = {{-1, WORK}, {24, WORK}, {3, 0}, {3, 5}, {3, 255}};
  for (auto [hour, activity] : refused) {
    player_timetable_mark_slot(hour, activity);
    // Version 0 shows that a refused paint stops before the default is loaded, not just before the
    // slot is written.
    EXPECT_EQ(timetable_editor_state.edited.schema_version, 0) << hour << " " << int(activity);
    EXPECT_FALSE(timetable_editor_state.dirty);
  }
}

TEST_F(Timetable_Editor, DirtyFollowsTheDifferenceFromThePresentedTimetable) {
  const PlayerTimetable server = every_hour(QUORL_TIMETABLE_ACTIVITY::WORK);
  // Nothing has been painted yet, so this snapshot fills the edited timetable as well as the
  // presented one.
  player_timetable_apply_presented_snapshot(snapshot_of(server, 1));
  TimetableEditorState& state = timetable_editor_state;
  ASSERT_TRUE(player_timetable_equal(state.edited, server));

  player_timetable_mark_slot(2, SLEEP);
  EXPECT_TRUE(state.dirty);
  EXPECT_EQ(state.last_result, PLAYER_TIMETABLE_UPDATE_RESULT::NONE);

  // The same activity again changes nothing, not even the last result.
  state.last_result = PLAYER_TIMETABLE_UPDATE_RESULT::PERSISTENCE_FAILED;
  // The failed result was set by hand as a marker. Painting SLEEP over SLEEP has to leave it,
  // since a repeat is not a new edit.
  player_timetable_mark_slot(2, SLEEP);
  EXPECT_TRUE(state.dirty);
  EXPECT_EQ(state.last_result, PLAYER_TIMETABLE_UPDATE_RESULT::PERSISTENCE_FAILED);

  // A snapshot while dirty moves only what is presented.
  PlayerTimetable newer = server;
  // The server's change is at hour 10 and the local one at hour 2, so the test can tell which side
  // each slot came from.
  newer.slots[10] = QUORL_TIMETABLE_ACTIVITY::EAT;
  client_time = 8.0;
  player_timetable_apply_presented_snapshot(snapshot_of(newer, 2));
  EXPECT_EQ(state.presented.revision, 2u);
  EXPECT_EQ(state.presented_at, 8.0);
  // The unsaved edit survives the snapshot, and hour 10 keeps WORK: the server's change is not
  // merged into the edited timetable.
  EXPECT_EQ(state.edited.slots[2], QUORL_TIMETABLE_ACTIVITY::SLEEP);
  EXPECT_EQ(state.edited.slots[10], QUORL_TIMETABLE_ACTIVITY::WORK);

  // Painting back to what is presented clears dirty.
  player_timetable_mark_slot(2, WORK);
  EXPECT_TRUE(state.dirty);  // hour 10 still differs from the newer snapshot
  player_timetable_mark_slot(10, EAT);
  // Dirty is measured against the latest presented snapshot, not the one the edit began from, so
  // it clears only once hour 10 matches too.
  EXPECT_FALSE(state.dirty);
  // Painting a slot to a different activity resets the result of the last save, so the failure
  // marked above is gone.
  EXPECT_EQ(state.last_result, PLAYER_TIMETABLE_UPDATE_RESULT::NONE);
}

TEST_F(Timetable_Editor, SubmittingWithoutAConnectionSendsNothing) {
  // Asserted first because the case depends on it: with a connection left open, the call below
  // could really send.
  ASSERT_EQ(client_session.server_peer, nullptr);
  EXPECT_FALSE(submit_player_timetable_for_ui(player_timetable_default()));
  // The port changes no state.
  EXPECT_FALSE(timetable_editor_state.saving);
  EXPECT_EQ(timetable_editor_state.edited.schema_version, 0);
}

using namespace client_network_testing;

// Runs the ports against a fake server, so what is checked is the bytes that arrive, not only the
// return values.
class Store_Ports : public Client_Session_Test {
 protected:
  // Whether the server receives a message with exactly these bytes (other messages of the
  // session pass by); bounded by next_message's wait and a count.
  bool server_receives(Fake_Game_Server& server, const Packet& expected) {
    const std::string bytes = bytes_of(expected);
    // Messages that don't match are consumed, so expectations must follow the order of sending;
    // one skipped while looking for another can't be found later.
    for (s64 seen = 0; seen < 64; seen++) {
      std::optional<std::string> next = next_message(server);
      if (!next) return false;
      if (*next == bytes) return true;
    }
    return false;
  }
};

TEST_F(Store_Ports, EachPortSendsItsRemoteCall) {
  Fake_Game_Server& server = add_server();
  // The ports need a connected session: without a server peer the submit sends nothing and returns
  // false.
  ASSERT_TRUE(start_client({server.address()}));
  ASSERT_TRUE(log_in(server));

  PlayerTimetable timetable = player_timetable_default();
  timetable.slots[23] = QUORL_TIMETABLE_ACTIVITY::EAT;
  // True means the call was sent, not that the server stored the timetable. The port also leaves
  // the saving flag alone, as the check below shows.
  EXPECT_TRUE(submit_player_timetable_for_ui(timetable));
  EXPECT_TRUE(server_receives(server, pack_rpc_set_player_timetable(timetable)));
  EXPECT_FALSE(timetable_editor_state.saving);

  // Each request is checked before the next is sent, so a port that sent the wrong call fails at
  // its own line.
  request_player_timetable_for_ui();
  EXPECT_TRUE(server_receives(server, pack_rpc_get_player_timetable()));
  request_economy_snapshot_for_ui();
  EXPECT_TRUE(server_receives(server, pack_rpc_get_economy_snapshot()));
  request_player_trades_for_ui();
  EXPECT_TRUE(server_receives(server, pack_rpc_get_player_trades()));
}

}  // namespace
}  // namespace timetable_editor_test
