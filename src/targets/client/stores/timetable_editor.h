#pragma once
// The model behind the Administration window's timetable editor: the timetable being edited,
// the last snapshot accepted from the server, and the ports that ask for a snapshot and send a
// timetable. The call handlers write its result fields; the login and logout of the local
// player put it back to TimetableEditorState{}.
// State: main thread only.
#include "engine/base.h"
#include "generated/records.h"

extern TimetableEditorState timetable_editor_state;

// Paints one hour (0..23) of `edited` with an activity (SLEEP..WORK); anything else does
// nothing. An invalid `edited` starts from the default timetable.
void player_timetable_mark_slot(s32 hour, u8 activity);

// Accepts a snapshot whose timetable is valid (schema 1, every slot 1..4) and drops any other.
// Unsaved edits stay; only the presented copy moves under them.
void player_timetable_apply_presented_snapshot(const PlayerTimetableSnapshot& snapshot);

// Sends the timetable as a SET_PLAYER_TIMETABLE game command; whether it was sent. Validates
// nothing and changes no state.
bool submit_player_timetable_for_ui(const PlayerTimetable& timetable);

// Asks the server for a snapshot (get_player_timetable).
void request_player_timetable_for_ui();

