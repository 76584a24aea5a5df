#pragma once
// Text inputs: immediate-mode text fields holding UTF-32 code points between frames, edited by
// the engine of engine/stb_textedit. One input at a time has keyboard focus (ui_focused_text_input)
// and consumes the frame's key and character messages; the shell turns the system's text input
// on while one is focused and places the input-method window at ui_text_input_area.
//
// A masked input (passwords) is measured and drawn as bullets, and keeps no copy of its text
// anywhere but its node: copy and cut do nothing, the engine keeps no history, every block that
// held the text is zeroed before it is freed or replaced, and a value handed out is zeroed when
// the UI frame's text storage is next emptied.
// State: main thread only, inside the UI pass.
#include <string_view>
#include <vector>

#include "engine/base.h"
#include "engine/ports/port_tables.h"
#include "engine/stb_textedit/textedit.h"
#include "engine/ui/ui_node.h"

// The system clipboard; defaults go through SDL. Tests set and read their own.
struct UI_Clipboard_Port {
  // Fills `out` with the clipboard's UTF-8 text (empty: none).
  void (*get_text)(UI_Secure_Bytes* out) = nullptr;
  void (*set_text)(std::string_view text) = nullptr;
};
QUORLS_PORT_SLOTS(UI_Clipboard_Port, get_text, set_text);
UI_Clipboard_Port& ui_clipboard_port();

// Seconds since the last UI frame; the shell sets it before the UI pass. Drives the caret blink.
extern f32 ui_frame_delta_seconds;

// The field `id`; true when Return reached it while focused in this call (single-line). Lengths
// unscaled; `max_width` > 0 caps the width, 0 leaves it free, < 0 caps it at the viewport's right
// edge. `focus` gives it the focus. multiline, mask and the frame geometry keep the values of
// the call that created the node.
bool ui_text_input(std::string_view id, bool multiline, bool mask, f32 min_width, f32 max_width, bool focus);
// The text as UTF-8 without its terminating line break, valid until the next UI frame. Only for
// ids ui_text_input declared: any other id gets a bare node.
std::string_view ui_text_input_value(std::string_view id);
// Empties the text and puts the caret at 0; the history stays.
void ui_text_input_clear(std::string_view id);
// `count` bullets (U+2022) in the UI frame's text storage; empty for count ≤ 0.
std::string_view ui_mask_string(s32 count);
// Drops the focus (closing the chat, the game's Escape handling).
void ui_text_input_drop_focus();

// The lines and measures shared by the widget and its drawing, kept on the node until its text,
// its caret or what measuring depends on changes: a long text is not converted and measured
// again every frame.
const UI_Text_Input_Layout& ui_text_input_layout(Rect* node);
// The width of `count` code points from `start` (bullets when masked).
f32 ui_text_input_run_width(const Rect* node, s32 start, s32 count);

// Draws the node: panel, the lines clipped to the inner area with the selection, the scroll that
// keeps the caret in view, and the blinking caret. Writes text_scroll_x and cursor_time.
void ui_draw_text_input(Rect* node);
