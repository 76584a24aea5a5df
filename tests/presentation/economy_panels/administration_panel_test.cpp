// The Administration window's timetable editor on the UI toolkit with a fixed-advance text
// measure, logged in to a stand-in server: the loading and status lines, the palette, the hour
// bands and their highlighted column, the enable rules of Reset / Save / Discard, what Save puts
// on the wire, and the result line for every way a save ends.
#include "presentation/economy_panels/administration_panel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../targets/client/calls/call_capture.h"
#include "engine/ui/ui_fixture.h"
#include "game/domain/player_timetable.h"
#include "presentation/exchange/panel_style.h"
#include "targets/client/calls/call_results.h"
#include "targets/client/client_time.h"
#include "targets/client/stores/timetable_editor.h"

namespace administration_panel_test {
namespace {

using namespace ui_testing;
using client_calls_testing::args_image;
using client_calls_testing::dispatch_captured;
using client_calls_testing::recorded_calls;
using client_calls_testing::rpc_head;

using Activity = QUORL_TIMETABLE_ACTIVITY;
using Result = PLAYER_TIMETABLE_UPDATE_RESULT;

// Shown when Save cannot hand its message to a server at all. The next text is for a server that
// did answer, with PERSISTENCE_FAILED; one test checks that neither is shown in place of the
// other.
constexpr const char* CONNECTION_TEXT = "The timetable could not be sent; check the connection.";
constexpr const char* PERSISTENCE_TEXT = "The timetable changed, but saving failed; it will be retried.";

// As a vector, a colour is compared and printed by EXPECT_EQ as a whole, and an empty vector can
// stand for a missing node.
std::vector<f32> rgba(vec4 c) { return {c.x, c.y, c.z, c.w}; }

// The tests work on the global timetable_editor_state and client_time: they present a snapshot,
// run frames or clicks, then read the nodes, the editor's fields and the messages sent.
class Administration_Panel : public client_calls_testing::Client_Calls_Test {
 protected:
  // A fatal assertion in the base set-up leaves only that function, so the failure has to be
  // checked here before the toolkit is started on top of it.
  void SetUp() override {
    Client_Calls_Test::SetUp();
    if (HasFatalFailure()) return;
    start_test_toolkit();
    timetable_editor_state = TimetableEditorState{};
    client_time = 0;
  }
  // The globals outlive the test and are put back to their starting values; the toolkit, started
  // last, is stopped before the base class tears down.
  void TearDown() override {
    timetable_editor_state = TimetableEditorState{};
    client_time = 0;
    stop_test_toolkit();
    Client_Calls_Test::TearDown();
  }

  // Accepts a snapshot of `timetable` at `hour` of day 3, received at client_time `at`.
  static void present(const PlayerTimetable& timetable, s32 hour, f64 at = 0) {
    // The hour indexes the slots, so it must be 0..23. The time is set before the snapshot is
    // applied, because the age shown by the status line counts from that moment. The revision is
    // fixed at 5, which lets a test see a later one arrive.
    PlayerTimetableSnapshot snapshot{};
    snapshot.timetable = timetable;
    snapshot.game_day = 3;
    snapshot.hour = hour;
    snapshot.current_activity = timetable.slots[hour];
    snapshot.revision = 5;
    client_time = at;
    player_timetable_apply_presented_snapshot(snapshot);
  }
  static PlayerTimetable edited_default(s32 hour, Activity activity) {
    PlayerTimetable t = player_timetable_default();
    t.slots[hour] = activity;
    return t;
  }

  // Runs the panel once inside a root window of its own. The input is cleared at the end, so that
  // a click or key acts in one frame and is not seen again by the next.
  static void panel_frame() {
    ui_new_frame();
    // The HUD's window lays its body out top to bottom.
    ui_style_layout = UILayout::TTB;
    ui_begin("administration-test-root", {0, 0});
    administration_panel_ui();
    ui_end();
    ui_end_frame();
    input_events.clear();
  }
  // The click runs the panel's frames itself, so tests read the changed nodes straight afterwards.
  // True does not mean that the action ran: clicking a disabled button also returns true, and the
  // tests check the effect separately.
  static bool click(std::string_view id) { return click_node(id, [] { panel_frame(); }); }
  static Rect* find(std::string_view id) { return find_node(id); }
  // A missing node gives a text naming its id, so a failed comparison says which node was absent
  // instead of dereferencing null.
  static std::string text_of(std::string_view id) {
    const Rect* found = find(id);
    return found ? std::string(found->text) : "<missing " + std::string(id) + ">";
  }
  static std::vector<f32> colour_of(std::string_view id) {
    const Rect* found = find(id);
    return found ? rgba(found->colour) : std::vector<f32>{};
  }
  // The editor's fields that the action buttons change.
  static std::string editor_summary() {
    // One digit per hour: 1 Sleep, 2 Free time, 3 Eat, 4 Work. The default timetable reads
    // 111111444444344444322211: sleep for hours 0-5, work 6-11, eat at 12, work 13-17, eat at 18,
    // free time 19-21 and sleep 22-23.
    const TimetableEditorState& s = timetable_editor_state;
    std::string slots;
    for (Activity a : s.edited.slots) slots += char('0' + u8(a));
    return tprint("% dirty=% saving=% result=%", slots, s.dirty, s.saving, u8(s.last_result));
  }
};

TEST_F(Administration_Panel, ShowsOnlyTheLoadingLineUntilAValidSnapshotThenTheStatusLine) {
  // Edits made before any snapshot do not bring the editor up.
  player_timetable_mark_slot(4, u8(Activity::EAT));
  panel_frame();
  EXPECT_EQ(text_of("administration-timetable-heading"), "Timetable");
  EXPECT_EQ(text_of("timetable-loading"), "Loading timetable...");
  // Nodes from the status line, the palette, the bands and the buttons stand for the whole editor,
  // which must be absent while it loads.
  for (std::string_view id : {"timetable-status", "timetable-palette", "timetable-hour-0", "timetable-reset"})
    EXPECT_EQ(find(id), nullptr) << id;

  // A single slot left at NONE is enough to have the whole snapshot refused.
  PlayerTimetable invalid = player_timetable_default();
  invalid.slots[0] = Activity::NONE;
  present(invalid, 2);
  panel_frame();
  EXPECT_NE(find("timetable-loading"), nullptr) << "an invalid snapshot is not accepted";

  // The snapshot is 5 seconds old when drawn, which is not yet stale. Slot 12 of the default
  // timetable is Eat, hence the activity in the status line; the escaped bytes there are a UTF-8
  // dash.
  present(player_timetable_default(), 12, 50);
  client_time = 55;
  panel_frame();
  EXPECT_EQ(find("timetable-loading"), nullptr);
  EXPECT_EQ(text_of("timetable-status"), "Day 3, 12:00 \xE2\x80\x94 Eat");
  EXPECT_EQ(text_of("timetable-palette-heading"), "Paint activity");
}

TEST_F(Administration_Panel, StatusLineTurnsStaleAfterTenSeconds) {
  struct Case {
    f64 presented_at, now;
    const char* status;
  };
  // The limit itself still counts as fresh: an age of 110 - 100 = 10 seconds leaves the line
  // plain, 10.5 marks it stale.
  const Case cases[] = {
      {100, 110, "Day 3, 7:00 \xE2\x80\x94 Work"},
      {100, 110.5, "Day 3, 7:00 \xE2\x80\x94 Work \xE2\x80\x94 stale"},
  };
  for (const Case& c : cases) {
    present(player_timetable_default(), 7, c.presented_at);
    client_time = c.now;
    panel_frame();
    EXPECT_EQ(text_of("timetable-status"), c.status) << "presented " << c.presented_at << ", now " << c.now;
  }
}

TEST_F(Administration_Panel, PaletteStartsOnWorkAndPaintsTheChosenActivityIntoHours) {
  present(player_timetable_default(), 16);
  panel_frame();
  const char* names[] = {"Sleep", "Free time", "Eat", "Work"};
  // The palette starts at 1 because 0 is NONE, which cannot be painted; the names are therefore
  // read at a - 1.
  for (u8 a = 1; a <= 4; a++) {
    const std::string id = tprint("timetable-palette-%", a);
    EXPECT_EQ(text_of(id), names[a - 1]);
    EXPECT_EQ(find(id)->selected, a == 4) << id;
  }
  EXPECT_EQ(colour_of("timetable-palette-1"), (std::vector<f32>{0.48f, 0.68f, 0.98f, 1}));
  EXPECT_EQ(find("timetable-dirty"), nullptr);

  // Choosing an activity only changes the brush. The timetable changes with the click on an hour
  // below, and the unsaved line is checked after that.
  ASSERT_TRUE(click("timetable-palette-2"));
  EXPECT_EQ(timetable_editor_state.paint_activity, Activity::FREE_TIME);
  EXPECT_TRUE(find("timetable-palette-2")->selected);
  EXPECT_FALSE(find("timetable-palette-4")->selected);

  ASSERT_TRUE(click("timetable-hour-3"));
  EXPECT_EQ(timetable_editor_state.edited.slots[3], Activity::FREE_TIME);
  EXPECT_EQ(text_of("timetable-hour-3"), "F");
  EXPECT_EQ(colour_of("timetable-hour-3"), (std::vector<f32>{0.78f, 0.56f, 0.94f, 1}));
  EXPECT_EQ(text_of("timetable-dirty"), "Unsaved changes");
  EXPECT_EQ(colour_of("timetable-dirty"), rgba(HUD_AMBER));
  // The cells show the letter of each slot.
  EXPECT_EQ(text_of("timetable-hour-0"), "S");
  EXPECT_EQ(text_of("timetable-hour-12"), "E");
  // Hour 20 is free time in the default timetable already; only hour 3 was painted.
  EXPECT_EQ(text_of("timetable-hour-20"), "F");
  EXPECT_EQ(text_of("timetable-hour-16"), "W");
}

TEST_F(Administration_Panel, OnlyThePresentedHoursBandHighlightsItsColumn) {
  struct Case {
    s32 hour;
    s32 columns[3];
  };
  // The band is hour / 8 and the column hour % 8, with -1 for no highlight. Hour 23 gives band 2,
  // column 7; hour 8 gives band 1, column 0.
  const Case cases[] = {{16, {-1, -1, 0}}, {0, {0, -1, -1}}, {7, {7, -1, -1}}, {8, {-1, 0, -1}}, {23, {-1, -1, 7}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hour);
    present(player_timetable_default(), c.hour);
    panel_frame();
    for (s32 band = 0; band < 3; band++) {
      const Rect* table = find(tprint("timetable-hours-band-%", band));
      ASSERT_NE(table, nullptr);
      EXPECT_EQ(table->table_highlighted_column, c.columns[band]) << "band " << band;
      EXPECT_EQ(table->column_names.size(), 8u);
      // Columns are named by the hour of the day, so the three bands start at 0, 8 and 16.
      EXPECT_EQ(table->column_names[0], tprint("%", band * 8));
    }
    // Here the selected cell marks the presented hour, unlike in the palette, where it marks the
    // chosen brush.
    for (s32 h = 0; h < 24; h++) EXPECT_EQ(find(tprint("timetable-hour-%", h))->selected, h == c.hour) << h;
  }
}

TEST_F(Administration_Panel, ResetToTheDefaultWhenThePresentedIsTheDefaultEnablesNeitherSaveNorDiscard) {
  present(player_timetable_default(), 9);
  player_timetable_mark_slot(2, u8(Activity::EAT));
  panel_frame();
  ASSERT_TRUE(timetable_editor_state.dirty);
  // Dirty is the outcome of comparing with the presented timetable, not a record that something
  // was edited: resetting undoes the Eat in slot 2, the two are equal again and nothing is left to
  // save.
  ASSERT_TRUE(click("timetable-reset"));
  EXPECT_EQ(editor_summary(), "111111444444344444322211 dirty=false saving=false result=0");
  EXPECT_EQ(find("timetable-dirty"), nullptr);

  // Both disabled: a click changes nothing and sends nothing.
  ASSERT_TRUE(click("timetable-save"));
  ASSERT_TRUE(click("timetable-discard"));
  EXPECT_EQ(editor_summary(), "111111444444344444322211 dirty=false saving=false result=0");
  EXPECT_TRUE(take_sent(0).empty());

  // Against another presented timetable the default is a change to save.
  present(edited_default(0, Activity::WORK), 9);
  ASSERT_TRUE(click("timetable-reset"));
  EXPECT_TRUE(timetable_editor_state.dirty);
  EXPECT_EQ(text_of("timetable-dirty"), "Unsaved changes");
}

TEST_F(Administration_Panel, AnInvalidSlotShowsAGreyQuestionMarkAndSaveSendsNothing) {
  present(player_timetable_default(), 1);
  // The value 7 is none of the four activities. It is written past player_timetable_mark_slot, so
  // dirty has to be set by hand as well, or Save would be disabled and its check never reached.
  timetable_editor_state.edited.slots[5] = Activity(7);
  timetable_editor_state.dirty = true;
  panel_frame();
  EXPECT_EQ(text_of("timetable-hour-5"), "?");
  EXPECT_EQ(colour_of("timetable-hour-5"), rgba(HUD_GREY));

  // The check comes before the send: no message leaves, and saving stays false because no answer
  // will come to end it.
  ASSERT_TRUE(click("timetable-save"));
  EXPECT_TRUE(take_sent(0).empty());
  EXPECT_FALSE(timetable_editor_state.saving);
  EXPECT_EQ(find("timetable-saving"), nullptr);
  EXPECT_EQ(text_of("timetable-result"), "The timetable is invalid.");
  EXPECT_EQ(colour_of("timetable-result"), rgba(HUD_RED));
}

TEST_F(Administration_Panel, WhileSavingTheActionsAreInertButPaintingStillEdits) {
  present(player_timetable_default(), 1);
  player_timetable_mark_slot(2, u8(Activity::EAT));
  // The flag is set directly, so no message is under way and any that take_sent finds would come
  // from the clicks below.
  timetable_editor_state.saving = true;
  panel_frame();
  EXPECT_EQ(text_of("timetable-saving"), "Saving...");
  EXPECT_EQ(colour_of("timetable-saving"), rgba(HUD_WHITE));
  const std::string before = editor_summary();
  // The slot marked above makes the editor dirty, so it is the saving flag that stops the buttons.
  // Without it, Reset or Discard would take back the Eat in slot 2 and change the summary.
  for (std::string_view id : {"timetable-reset", "timetable-save", "timetable-discard"}) {
    ASSERT_TRUE(click(id));
    EXPECT_EQ(editor_summary(), before) << id;
  }
  EXPECT_TRUE(take_sent(0).empty());

  ASSERT_TRUE(click("timetable-palette-1"));
  ASSERT_TRUE(click("timetable-hour-10"));
  EXPECT_EQ(timetable_editor_state.edited.slots[10], Activity::SLEEP);
  EXPECT_EQ(text_of("timetable-saving"), "Saving...");
}

TEST_F(Administration_Panel, SaveSendsTheEditedTimetableAndAnOkResultShowsSaved) {
  present(player_timetable_default(), 1);
  panel_frame();
  ASSERT_TRUE(click("timetable-palette-3"));
  ASSERT_TRUE(click("timetable-hour-22"));
  ASSERT_TRUE(click("timetable-save"));
  const PlayerTimetable expected = edited_default(22, Activity::EAT);
  const std::vector<std::string> sent = take_sent(1);
  ASSERT_EQ(sent.size(), 1u);
  // The whole message is compared byte for byte: the call's head, then the image of its arguments
  // with the edited timetable.
  EXPECT_EQ(sent[0], rpc_head(RPC_CLIENT_ID::SET_PLAYER_TIMETABLE) + args_image(RpcClientSetPlayerTimetableArgs{expected}));
  recorded_calls.clear();
  // Dispatching the captured bytes shows that they are also accepted on the receiving side as a
  // call.
  EXPECT_EQ(dispatch_captured(sent[0]), Rpc_Call_Outcome::CALLED);
  // Sending does not finish the save. The flag stays up, and the result line hidden, until the
  // server's result is applied.
  EXPECT_TRUE(timetable_editor_state.saving);
  EXPECT_EQ(text_of("timetable-saving"), "Saving...");
  EXPECT_EQ(find("timetable-result"), nullptr);

  client_apply_player_timetable_update_result(Result::OK, 9);
  panel_frame();
  EXPECT_EQ(text_of("timetable-result"), "Timetable saved.");
  EXPECT_EQ(colour_of("timetable-result"), rgba(HUD_GREEN));
  EXPECT_EQ(find("timetable-saving"), nullptr);
  EXPECT_EQ(find("timetable-dirty"), nullptr);
  // An OK result moves the presented revision from 5 to the 9 it carries.
  EXPECT_EQ(timetable_editor_state.presented.revision, 9u);
}

// An offline Save is told apart from the server's persistence failure, both ways round.
TEST_F(Administration_Panel, ResultLinesTellAnOfflineSaveFromTheServersFailures) {
  present(player_timetable_default(), 1);
  player_timetable_mark_slot(6, u8(Activity::SLEEP));
  panel_frame();
  ASSERT_TRUE(click("timetable-save"));
  ASSERT_EQ(take_sent(1).size(), 1u);
  // The failure ends the saving state but keeps dirty set, which is why Save can be clicked again
  // further down without another edit.
  client_apply_player_timetable_update_result(Result::PERSISTENCE_FAILED, 0);
  panel_frame();
  EXPECT_EQ(text_of("timetable-result"), PERSISTENCE_TEXT);
  EXPECT_EQ(colour_of("timetable-result"), rgba(HUD_RED));
  EXPECT_TRUE(timetable_editor_state.dirty) << "the changes stay to be saved again";

  // From here on there is no server to send to, so each Save is refused on the spot and must leave
  // saving false; otherwise the buttons would stay inert waiting for an answer.
  forget_server_peer();
  ASSERT_TRUE(click("timetable-save"));
  EXPECT_TRUE(take_sent(0).empty());
  EXPECT_FALSE(timetable_editor_state.saving);
  EXPECT_EQ(text_of("timetable-result"), CONNECTION_TEXT);
  EXPECT_EQ(colour_of("timetable-result"), rgba(HUD_RED));

  // Whatever sets the result next drops the connection text.
  client_apply_player_timetable_update_result(Result::PERSISTENCE_FAILED, 0);
  panel_frame();
  EXPECT_EQ(text_of("timetable-result"), PERSISTENCE_TEXT);
  client_apply_player_timetable_update_result(Result::MISSING_PLAYER, 0);
  panel_frame();
  EXPECT_EQ(text_of("timetable-result"), "The player session is unavailable.");

  ASSERT_TRUE(click("timetable-save"));
  EXPECT_EQ(text_of("timetable-result"), CONNECTION_TEXT);
  // A new edit clears the result line, so the text does not linger beside changes it does not
  // speak of.
  player_timetable_mark_slot(7, u8(Activity::SLEEP));
  panel_frame();
  EXPECT_EQ(find("timetable-result"), nullptr);
  // A second refused Save brings the refusal back, so that Reset can be seen to clear it along
  // with the result line.
  ASSERT_TRUE(click("timetable-save"));
  ASSERT_TRUE(click("timetable-reset"));
  EXPECT_EQ(find("timetable-result"), nullptr);
  EXPECT_FALSE(timetable_editor_state.send_refused);
}

TEST_F(Administration_Panel, DiscardRestoresThePresentedTimetable) {
  // The presented timetable differs from the default at hour 13, so a Discard that went back to
  // the default instead would be noticed.
  const PlayerTimetable presented = edited_default(13, Activity::FREE_TIME);
  present(presented, 1);
  player_timetable_mark_slot(0, u8(Activity::WORK));
  player_timetable_mark_slot(13, u8(Activity::WORK));
  timetable_editor_state.last_result = Result::INVALID_TIMETABLE;
  panel_frame();
  ASSERT_TRUE(click("timetable-discard"));
  EXPECT_TRUE(player_timetable_equal(timetable_editor_state.edited, presented));
  // The digit for hour 13 is 2, Free time, where the default has 4; hour 0 is back to 1. The
  // result set by hand above is gone too.
  EXPECT_EQ(editor_summary(), "111111444444324444322211 dirty=false saving=false result=0");
  EXPECT_EQ(text_of("timetable-hour-13"), "F");
  EXPECT_EQ(find("timetable-dirty"), nullptr);
  EXPECT_EQ(find("timetable-result"), nullptr);
}

}  // namespace
}  // namespace administration_panel_test
