#pragma once
// The asset editors' tabs of the developer window "Editors": one tab per asset editor, drawn
// into the window's tab bar by the debug UI, which owns the window and its other tabs.
// State: none of its own; main thread, inside a Dear ImGui frame.

// Inside an open tab bar: the tabs "TextureSheet", "Animation" and "Animation Set" and, inside
// the selected one, that editor for this frame.
void asset_editor_tab_items();
