#pragma once
// The game menu (Resume, Options, Quit) and its options page: audio volumes, UI scale and the
// display settings through the shell's confirm-or-revert flow.
// State: main thread only.

// Draws the menu for this frame and applies its actions (the shell's UI pass, in GAMEMENU).
void game_menu_ui();
// From PLAYING: releases the held camera keys and opens the menu on its main page.
void open_game_menu();
// The Escape key in PLAYING or GAMEMENU: opens the menu, steps back from the options page,
// reverts a display change under way, or resumes.
void handle_game_menu_escape();
