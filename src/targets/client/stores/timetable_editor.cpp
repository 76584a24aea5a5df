// The timetable editor state (see timetable_editor.h).
#include "targets/client/stores/timetable_editor.h"

#include "game/domain/player_timetable.h"
#include "generated/rpc_client_send.h"
#include "targets/client/calls/command_sink.h"
#include "targets/client/network/client_network.h"
#include "targets/client/client_time.h"

// Keeps the timetable being edited apart from the last one accepted from the server. Painting
// changes the edited copy and works out dirty against the presented one; an accepted snapshot
// replaces the presented copy, and the edited one too unless dirty is set. Sending and requesting
// leave this state alone.
TimetableEditorState timetable_editor_state{};

void player_timetable_mark_slot(s32 hour, u8 activity) {
  const QUORL_TIMETABLE_ACTIVITY painted = static_cast<QUORL_TIMETABLE_ACTIVITY>(activity);
  if (hour < 0 || hour >= QUORL_TIMETABLE_SLOT_COUNT || !player_timetable_activity_valid(painted)) return;
  TimetableEditorState& state = timetable_editor_state;
  if (!player_timetable_valid(state.edited)) state.edited = player_timetable_default();
  // Repainting an hour with the activity it already has ends here, so the last result and the
  // refusal flag stay.
  if (state.edited.slots[hour] == painted) return;
  state.edited.slots[hour] = painted;
  // Compared afresh on each change, so painting an hour back to its presented activity can clear
  // dirty again.
  state.dirty = !player_timetable_equal(state.edited, state.presented.timetable);
  state.last_result = PLAYER_TIMETABLE_UPDATE_RESULT::NONE;
  state.send_refused = false;
}

void player_timetable_apply_presented_snapshot(const PlayerTimetableSnapshot& snapshot) {
  if (!player_timetable_valid(snapshot.timetable)) return;
  TimetableEditorState& state = timetable_editor_state;
  state.presented = snapshot;
  state.presented_valid = true;
  state.presented_at = client_time;
  if (!state.dirty) state.edited = snapshot.timetable;
}

bool submit_player_timetable_for_ui(const PlayerTimetable& timetable) {
  const GameCommand command = make_set_player_timetable_command(timetable);
  return submit_game_command(&command);
}

void request_player_timetable_for_ui() { send_rpc_get_player_timetable(client_session.server_peer); }
