#pragma once
// The structural widgets and the two simplest leaves: containers (grouping, optionally framed
// and scrolling), windows (movable, resizable surfaces with a title), tooltips (framed surfaces
// beside the mouse), labels and icons. Each begin call returns true and its body is always
// declared; the matching end call closes it. Lengths from callers are unscaled.
// State: main thread only.
#include <string_view>

#include "engine/base.h"
#include "engine/math.h"
#include "engine/ui/ui_node.h"

// `flags` are ContainerFlags; `max_height` bounds a SCROLL container (FIXED_HEIGHT: exactly).
bool ui_begin_container(std::string_view name, u8 flags, f32 max_height);
void ui_end_container();

// `layout` NONE keeps the window's layout; a STABLE window takes `content_size`, which must be
// positive.
bool ui_begin_window(std::string_view name, UILayout layout, UIWindowSizing sizing, vec2 content_size);
void ui_end_window();

bool ui_begin_tooltip(std::string_view name);
void ui_end_tooltip();

// A label in the style's font; `width` > 0 gives it a fixed slot (clipped, and wrapped with
// `wrap`).
void ui_label(std::string_view name, vec4 colour, f32 width, UITextAlignment alignment, bool wrap);
// The same, and whether it is hovered (it takes the clicks over it).
bool ui_label_hovered(std::string_view name, vec4 colour, f32 width, UITextAlignment alignment, bool wrap);
// A label at 16 points.
void ui_heading(std::string_view name, vec4 colour, f32 width, UITextAlignment alignment, bool wrap);
// A label at 24 points.
void ui_title(std::string_view name, vec4 colour, f32 width, UITextAlignment alignment, bool wrap);

// The sprite's picture, its size scaled; hovered, it takes the clicks over it.
void ui_icon(std::string_view name, const Sprite& sprite);
