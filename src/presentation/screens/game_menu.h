#pragma once
// The game menu (Resume, Options, Quit) and its options page: audio volumes, UI scale and the
// display settings through the shell's confirm-or-revert flow.
// State: main thread only.
#include "engine/base.h"
#include "engine/math.h"
#include "generated/records.h"

// The options page is shown instead of the main page.
extern bool game_menu_options_open;
// The display settings being edited on the options page, and whether they were ever filled from
// the current ones.
extern Display_Settings edited_display_settings;
extern bool edited_display_settings_valid;
// The display-change state the options page saw in its previous frame: a change that has just
// been kept or reverted refreshes the edited settings.
extern u8 display_change_state_seen;

// Draws the menu for this frame and applies its actions (the shell's UI pass, in GAMEMENU).
void game_menu_ui();
// From PLAYING: releases the held camera keys and opens the menu on its main page.
void open_game_menu();
// The Escape key in PLAYING or GAMEMENU: opens the menu, steps back from the options page,
// reverts a display change under way, or resumes.
void handle_game_menu_escape();
// The Options button: the page opens on the current display settings.
void game_menu_open_options();

// The options page and its sections; `pending_ui_scale` is the scale the menu asks for at the end
// of its frame.
void game_menu_options_ui(vec4 normal_colour, vec4 disabled_colour, f32& pending_ui_scale);
void game_menu_display_confirmation_ui(vec4 normal_colour);
void game_menu_audio_controls(vec4 normal_colour, vec4 disabled_colour);
// The value after this frame's clicks (0..100).
s32 game_menu_audio_volume_control(const char* label, const char* id, s32 value, vec4 normal_colour,
                                   vec4 disabled_colour);
void game_menu_ui_scale_controls(vec4 normal_colour, vec4 disabled_colour, f32& pending_ui_scale);
void game_menu_display_mode_controls(vec4 normal_colour, vec4 disabled_colour);
void game_menu_resolution_controls(vec4 normal_colour, vec4 disabled_colour);
void game_menu_game_resolution_controls(vec4 normal_colour, vec4 disabled_colour);

// The first entry of the offered game resolutions equal to `size`; -1 when none.
s64 game_menu_game_resolution_index(Window_Size size);
// Clamps to 0.25..2.0 and, when that differs from the current UI scale by at least 0.001, leaves
// it for the shell to apply at the end of the frame.
void request_ui_scale(f32 scale);
