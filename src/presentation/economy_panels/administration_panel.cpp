// The Administration window's timetable editor (see administration_panel.h).
#include "presentation/economy_panels/administration_panel.h"

#include "engine/ui/ui_buttons.h"
#include "engine/ui/ui_table.h"
#include "engine/ui/ui_widgets.h"
#include "game/domain/player_timetable.h"
#include "presentation/exchange/panel_style.h"
#include "targets/client/client_time.h"
#include "targets/client/stores/timetable_editor.h"

namespace {

// Draws the timetable editor anew each frame from timetable_editor_state and applies presses
// straight to it. The palette sets the paint activity, the hour cells paint it into the edited
// timetable, and the action buttons reset, submit or revert that copy. The presented snapshot is
// what the edits are compared with and reverted to, so nothing can be edited until one is there.
// The saving flag locks the action buttons, while the result fields choose the closing line.
constexpr s32 TIMETABLE_BAND_HOURS = 8;
// The division drops a remainder, so the slot count must be a multiple of eight for each hour to
// get a cell; 24 slots give 3 bands.
constexpr s32 TIMETABLE_BAND_COUNT = QUORL_TIMETABLE_SLOT_COUNT / TIMETABLE_BAND_HOURS;

// Also the order of the palette buttons; an activity left out here cannot be picked for painting.
constexpr QUORL_TIMETABLE_ACTIVITY TIMETABLE_PALETTE[] = {
    QUORL_TIMETABLE_ACTIVITY::SLEEP, QUORL_TIMETABLE_ACTIVITY::FREE_TIME, QUORL_TIMETABLE_ACTIVITY::EAT,
    QUORL_TIMETABLE_ACTIVITY::WORK};

// A value outside the four gives "?", and timetable_activity_colour gives grey for it, so an
// unexpected slot still shows as a cell.
std::string_view timetable_activity_letter(QUORL_TIMETABLE_ACTIVITY activity) {
  switch (activity) {
    case QUORL_TIMETABLE_ACTIVITY::SLEEP: return "S";
    case QUORL_TIMETABLE_ACTIVITY::FREE_TIME: return "F";
    case QUORL_TIMETABLE_ACTIVITY::EAT: return "E";
    case QUORL_TIMETABLE_ACTIVITY::WORK: return "W";
    default: return "?";
  }
}

vec4 timetable_activity_colour(QUORL_TIMETABLE_ACTIVITY activity) {
  switch (activity) {
    case QUORL_TIMETABLE_ACTIVITY::SLEEP: return {0.48f, 0.68f, 0.98f, 1};
    case QUORL_TIMETABLE_ACTIVITY::FREE_TIME: return {0.78f, 0.56f, 0.94f, 1};
    case QUORL_TIMETABLE_ACTIVITY::EAT: return {0.98f, 0.68f, 0.30f, 1};
    case QUORL_TIMETABLE_ACTIVITY::WORK: return {0.48f, 0.88f, 0.56f, 1};
    default: return HUD_GREY;
  }
}

std::string_view timetable_result_text(const TimetableEditorState& state) {
  // A send the connection refused is not the server's persistence failure: nothing changed there
  // and nothing will retry it.
  if (state.send_refused) return "The timetable could not be sent; check the connection.";
  // The Save button stores PERSISTENCE_FAILED for a refused send too, so this switch is right only
  // after the send_refused test above.
  switch (state.last_result) {
    case PLAYER_TIMETABLE_UPDATE_RESULT::OK: return "Timetable saved.";
    case PLAYER_TIMETABLE_UPDATE_RESULT::INVALID_TIMETABLE: return "The timetable is invalid.";
    case PLAYER_TIMETABLE_UPDATE_RESULT::MISSING_PLAYER: return "The player session is unavailable.";
    case PLAYER_TIMETABLE_UPDATE_RESULT::PERSISTENCE_FAILED:
      return "The timetable changed, but saving failed; it will be retried.";
    default: return "";
  }
}

void timetable_palette(TimetableEditorState& state) {
  ui_style_layout = UILayout::LTR;
  ui_begin_container("timetable-palette", 0, 0);
  for (QUORL_TIMETABLE_ACTIVITY activity : TIMETABLE_PALETTE) {
    if (ui_button(hud_text("%###timetable-palette-%", player_timetable_activity_name(activity), u8(activity)), {}, true,
                  true, timetable_activity_colour(activity), activity == state.paint_activity, false, false)) {
      state.paint_activity = activity;
    }
  }
  ui_end_container();
}

void timetable_hour_bands(TimetableEditorState& state) {
  ui_style_layout = UILayout::TTB;
  const s32 presented_hour = state.presented.hour;
  for (s32 band = 0; band < TIMETABLE_BAND_COUNT; band++) {
    const s32 first = band * TIMETABLE_BAND_HOURS;
    ui_begin_table(hud_text("timetable-hours-band-%", band));
    ui_table_set_cell_padding(3, 2);
    for (s32 h = first; h < first + TIMETABLE_BAND_HOURS; h++) ui_table_column(hud_text("%", h), 18, UITableAlignment::CENTER);
    const bool in_band = presented_hour >= first && presented_hour < first + TIMETABLE_BAND_HOURS;
    // The column is relative to the band: hour 13 lies in the band from 8 to 15 and highlights
    // column 5, while the other bands pass -1.
    ui_table_highlight_column(in_band ? presented_hour - first : -1);
    ui_table_next_row();
    // Margin and padding are shared style globals. They are saved here and put back after the row,
    // or whatever is drawn next would inherit the tight cell spacing.
    const f32 margin = ui_style_margin;
    const f32 padding = ui_style_padding;
    ui_style_margin = 0;
    ui_style_padding = 1;
    for (s32 h = first; h < first + TIMETABLE_BAND_HOURS; h++) {
      // Read each frame: a press earlier in this row may have repainted the slot.
      const QUORL_TIMETABLE_ACTIVITY activity = state.edited.slots[h];
      ui_table_begin_widget_cell();
      // Tight and repeating, so a held press paints the hour under the mouse in every frame.
      const bool pressed = ui_button(hud_text("%###timetable-hour-%", timetable_activity_letter(activity), h), {}, true,
                                     true, timetable_activity_colour(activity), h == presented_hour, true, true);
      ui_table_end_widget_cell();
      // This cell was drawn from the old activity, so the new paint shows from the next frame.
      if (pressed) player_timetable_mark_slot(h, u8(state.paint_activity));
    }
    ui_style_margin = margin;
    ui_style_padding = padding;
    ui_end_table();
  }
}

void timetable_actions(TimetableEditorState& state) {
  ui_style_layout = UILayout::TTB;
  ui_begin_container("timetable-actions-vertical", 0, 0);
  // Changes only the local copy; nothing is sent until Save. dirty is recomputed instead of set,
  // because the default may equal the presented timetable and then nothing is left to save.
  if (ui_button("Reset to default###timetable-reset", {}, true, !state.saving, HUD_WHITE, false, false, false)) {
    state.edited = player_timetable_default();
    state.dirty = !player_timetable_equal(state.edited, state.presented.timetable);
    state.last_result = PLAYER_TIMETABLE_UPDATE_RESULT::NONE;
    state.send_refused = false;
  }
  if (ui_button("Save changes###timetable-save", {}, true, !state.saving && state.dirty, HUD_WHITE, false, false,
                false)) {
    state.send_refused = false;
    // An invalid timetable is reported here and never submitted.
    if (!player_timetable_valid(state.edited)) {
      state.last_result = PLAYER_TIMETABLE_UPDATE_RESULT::INVALID_TIMETABLE;
    } else if (submit_player_timetable_for_ui(state.edited)) {
      // Locks all three action buttons from the next frame; none of them clears the flag again.
      state.saving = true;
      state.last_result = PLAYER_TIMETABLE_UPDATE_RESULT::NONE;
    } else {
      // The result makes the panel's last line red, and send_refused replaces its text. dirty is
      // left alone here, so the save can be pressed again.
      state.last_result = PLAYER_TIMETABLE_UPDATE_RESULT::PERSISTENCE_FAILED;
      state.send_refused = true;
    }
  }
  if (ui_button("Discard changes###timetable-discard", {}, true, !state.saving && state.dirty, HUD_WHITE, false, false,
                false)) {
    state.edited = state.presented.timetable;
    // Needs no comparison, as the edited copy has just been made equal to the presented one.
    state.dirty = false;
    state.last_result = PLAYER_TIMETABLE_UPDATE_RESULT::NONE;
    state.send_refused = false;
  }
  ui_end_container();
}

}  // namespace

void administration_panel_ui() {
  TimetableEditorState& state = timetable_editor_state;
  ui_style_layout = UILayout::TTB;
  ui_style_font = 12;
  ui_heading("Timetable###administration-timetable-heading", HUD_WHITE, 0, UITextAlignment::LEFT, false);
  // The early return also hides the palette, hours and actions, which need a snapshot to compare
  // with.
  if (!state.presented_valid) {
    ui_label("Loading timetable...###timetable-loading", HUD_WHITE, 0, UITextAlignment::LEFT, false);
    return;
  }
  const PlayerTimetableSnapshot& presented = state.presented;
  ui_label(hud_text("Day %, %:00 — %%###timetable-status", presented.game_day, presented.hour,
                    player_timetable_activity_name(presented.current_activity),
                    hud_stale_suffix(state.presented_at, client_time)),
           HUD_WHITE, 0, UITextAlignment::LEFT, false);
  ui_heading("Paint activity###timetable-palette-heading", HUD_WHITE, 0, UITextAlignment::LEFT, false);
  // The order counts within a frame: an activity picked in the palette is already the one the hour
  // cells paint with. The unsaved label is drawn before the actions, so it outlasts a Discard
  // press by one frame.
  timetable_palette(state);
  timetable_hour_bands(state);
  if (state.dirty) ui_label("Unsaved changes###timetable-dirty", HUD_AMBER, 0, UITextAlignment::LEFT, false);
  timetable_actions(state);
  // Saving outranks a result. It is read after the actions, so a save accepted in this frame shows
  // at once.
  if (state.saving) {
    ui_label("Saving...###timetable-saving", HUD_WHITE, 0, UITextAlignment::LEFT, false);
  } else if (state.last_result != PLAYER_TIMETABLE_UPDATE_RESULT::NONE) {
    ui_label(hud_text("%###timetable-result", timetable_result_text(state)),
             state.last_result == PLAYER_TIMETABLE_UPDATE_RESULT::OK ? HUD_GREEN : HUD_RED, 0, UITextAlignment::LEFT,
             false);
  }
}
