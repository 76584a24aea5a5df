#pragma once
// The developer window "Editors": one tab per asset editor. The debug UI draws it while its
// check item is on, passing that flag as the window's open flag.
// State: none of its own; main thread, inside a Dear ImGui frame.

// Draws the window and, inside the open tab, that editor for this frame.
void debug_editors_window(bool* open);
