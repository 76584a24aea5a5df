#pragma once
// The clickable widgets: buttons (optionally with an icon), radio buttons, tab bars, dropdowns,
// toggles and integer sliders, and the graph widget that reserves room for a plot. Each is
// declared anew every frame and answers its click or change in the same declaration, tested
// against last frame's rectangles (ui_input.h). Dropdowns, toggles and tab bars are containers:
// the caller declares their contents between the opening and the closing call, and the two calls
// must pair. Lengths from callers are unscaled.
// State: main thread only; the widgets keep their state in their nodes.
#include <span>
#include <string_view>

#include "engine/base.h"
#include "engine/math.h"
#include "engine/plot/plot.h"
#include "engine/renderer/frame/primitives.h"
#include "engine/ui/ui_node.h"

// A button's icon is followed by at least this gap (times the scale) before its label.
inline constexpr f32 UI_BUTTON_ICON_MIN_GAP = 6;

// An empty sheet or cell in `icon` means no icon. A frame is chosen at creation; `tight` without a
// frame drops the frame's spacing. With `repeat` the result is also true in every frame the
// button is held with the mouse over it. A non-interactive button never clicks but still takes the
// clicks over it.
bool ui_button(std::string_view name, sheet_cell_id icon, bool draw_frame, bool interactive, vec4 colour,
               bool selected, bool tight, bool repeat);
// A framed, interactive button without repeat.
bool ui_radio_button(std::string_view name, sheet_cell_id icon, bool selected, vec4 colour);

// A framed bar of one button per label (a new bar selects tab 0); returns the selected index,
// already updated by a click in this frame. The caller declares the selected tab's body, then
// calls ui_end_tabs.
s32 ui_begin_tabs(std::string_view name, std::span<const std::string_view> labels);
void ui_end_tabs();

// Whether the dropdown is open; its contents are declared (normally only while open) before
// ui_end_dropdown. A release over it flips it; a press outside it in a frame in which nothing
// directly inside it was used closes it.
bool ui_begin_dropdown(std::string_view name);
void ui_end_dropdown();
// The same for a toggle, which is drawn hot while on.
bool ui_begin_toggle(std::string_view name);
void ui_end_toggle();

// Dragging sets `value` within [minimum, maximum]; true in the frames in which a drag changed it.
// An empty range (maximum − minimum < 1) never changes the value.
bool ui_slider(std::string_view name, s64& value, s64 minimum, s64 maximum, f32 width, f32 height);

// Keeps a copy of the plot (not of the arrays it refers to, which must live until the UI is drawn
// this frame) and a rectangle of width × height for it.
void ui_graph(std::string_view name, const Plot& plot, f32 width, f32 height);

// The draw procedures render_ui calls for these kinds.
void ui_draw_button(const Rect* node);
void ui_draw_dropdown(const Rect* node);
void ui_draw_toggle(const Rect* node);
void ui_draw_slider(const Rect* node);
// Draws the plot only when the graph was declared in the current frame: its arrays are gone after.
void ui_draw_graph(const Rect* node);
