#pragma once
// The Administration window's body: the local player's timetable editor (status line, activity
// palette, the 24 hours in three bands of eight, Reset / Save / Discard and the result line) on
// timetable_editor_state (targets/client/stores/timetable_editor.h).
// State: none of its own; main thread only.

// The body inside the HUD's "Administration" window, drawn after the HUD's refresh rule.
void administration_panel_ui();
