#pragma once
// The in-game heads-up display: the top-right corner, the tool menus and panel toggles of the
// bottom-left bar, the chat above it, the game-time box, the resource column and the windows of
// what the player selected. It fills the shell's HUD slot once, before the shell starts.
// State: main thread only.

// Declares the whole HUD for this frame (the shell's UI pass, in PLAYING).
void game_ui();

void install_hud();
