#pragma once
// Drawing the laid-out tree as render commands: every command in SCREEN space at the order
// {5, 0} (text and sprites pass the y-sorted marker, which becomes {5, 0} in screen space), so
// parents paint under their children and later surfaces over earlier ones; the debug outlines
// lie under all of it at {3, 0}. Windows and scrolling containers clip what they hold to their
// rectangle, intersected with every clip above them.
// State: main thread only; the nodes are only read, the current clip is left as it was found.
#include "engine/base.h"
#include "engine/renderer/clip_rect.h"
#include "engine/ui/ui_node.h"

// The colours of the drawing (linear RGBA).
inline constexpr vec4 UI_WHITE{1, 1, 1, 1};
inline constexpr vec4 UI_SCROLLBAR_TRACK{0.03f, 0.04f, 0.06f, 0.72f};
inline constexpr vec4 UI_SCROLLBAR_THUMB{0.72f, 0.74f, 0.78f, 0.88f};

// The node and its subtree; `clip` is the clip in force for its parent.
void render_ui(const Rect* node, ClipRect clip);
// Every root, then every window, then every tooltip of this frame, each with the clip disabled.
void render_ui_roots();

void ui_draw_panel_background(const Rect* node);
void ui_draw_container(const Rect* node);
void ui_draw_container_scrollbar(const Rect* node);
void ui_draw_window(const Rect* node);
void ui_draw_label(const Rect* node);
void ui_draw_icon(const Rect* node);
// With the debug switch on: the node's rectangle and the boxes inside its margin, its frame edge
// and its padding.
void ui_draw_debug_frames(const Rect* node);
// `rect` intersected with `clip` when that is enabled, enabled.
ClipRect ui_clip_to(vec2 pos, vec2 size, ClipRect clip);

// The sprite of the world tool chosen in the HUD (`mouse_sprite`, engine/renderer/sprite), at the
// mouse; nothing without a tool. The sprite keeps the sheet and cell the tools set from frame to
// frame.
void render_mouse_sprite();
