// Text inputs: declaration, focus, the frame's key and character messages, clipboard, the caret
// area and sizing.
// State: main thread only.
#include "engine/ui/ui_text_input.h"

#include <SDL.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "engine/input/input_events.h"
#include "engine/ui/ui_input.h"
#include "engine/ui/ui_layout.h"

// Runs a text field as an immediate-mode widget: a call finds or creates the node, settles focus,
// feeds unconsumed events to the edit engine, then sizes the node from the laid-out text. The text
// lives on the node as code points and becomes UTF-8 for measuring, copying and reading out.
// Events come before the layout, so the caret area and the size already reflect this frame's
// edits. The layout is cached on the node, and a caret move alone recomputes just the caret's
// place. ui_focused_text_input and the node's active flag change together.
f32 ui_frame_delta_seconds = 0;

namespace {

constexpr u32 TEXT_LINE_BREAK = 0x0A;
constexpr u32 REPLACEMENT_CHARACTER = 0xFFFD;
constexpr f32 DEFAULT_TEXT_INPUT_FONT = 26;
// Unscaled; used times the UI scale when measuring gives no height, so lines and caret keep one.
constexpr f32 FALLBACK_LINE_HEIGHT = 16;
// Unscaled, for the area reported to the system's text input; the drawn caret has its own constant
// in ui_text_input_draw.cpp.
constexpr f32 CARET_WIDTH = 2;

void sdl_clipboard_get(UI_Secure_Bytes* out) {
  out->clear();
  if (!SDL_HasClipboardText()) return;
  char* text = SDL_GetClipboardText();
  if (!text) return;
  const size_t size = std::strlen(text);
  out->assign(text, text + size);
  // SDL's copy may hold a pasted password.
  sodium_memzero(text, size);
  // SDL allocated the copy, so SDL frees it, and only after the wipe, which needs the memory still
  // owned.
  SDL_free(text);
}

void sdl_clipboard_set(std::string_view text) {
  // A string_view promises no terminator and SDL needs one, so it is appended to a copy.
  UI_Secure_Bytes copy(text.begin(), text.end());
  copy.push_back('\0');
  SDL_SetClipboardText(copy.data());
}

// Counts code points, not bytes, and includes a terminating line break.
s32 input_length(const Rect* node) { return static_cast<s32>(node->input_text.size()); }

// The text's length without its terminating line break.
s32 input_text_end(const Rect* node) {
  // Takes off one break at most: 'a', LF, LF ends at 2, and an empty text at 0.
  const s32 n = input_length(node);
  return n >= 1 && node->input_text[size_t(n - 1)] == TEXT_LINE_BREAK ? n - 1 : n;
}

void take_focus(Rect* node) {
  if (ui_focused_text_input && ui_focused_text_input != node) ui_focused_text_input->active = false;
  ui_focused_text_input = node;
  node->active = true;
}

// UTF-8 to code points; a sequence cut short by the end of the text, or a byte that starts none,
// becomes U+FFFD. Nothing is filtered.
void decode_utf8(const UI_Secure_Bytes& bytes, UI_Code_Points* out) {
  const size_t n = bytes.size();
  for (size_t i = 0; i < n;) {
    const u8 lead = static_cast<u8>(bytes[i]);
    size_t extra = 0;
    u32 c = 0;
    if (lead < 0x80) {
      c = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1, c = lead & 0x1Fu;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, c = lead & 0x0Fu;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3, c = lead & 0x07u;
    } else {
      out->push_back(REPLACEMENT_CHARACTER);
      i++;
      continue;
    }
    // i + extra is the index of the sequence's last byte. For 61 E2 80, n is 3 and at i = 1 that
    // byte would be at 3, so one U+FFFD is written and decoding ends.
    if (i + extra >= n && extra > 0) {
      out->push_back(REPLACEMENT_CHARACTER);
      return;
    }
    // Each further byte adds six bits: E2 82 AC starts as 2, becomes 0x82, then 0x20AC.
    for (size_t k = 1; k <= extra; k++) c = (c << 6) | (static_cast<u8>(bytes[i + k]) & 0x3Fu);
    out->push_back(c);
    i += 1 + extra;
  }
}

void paste_clipboard(Rect* node) {
  UI_Secure_Bytes bytes;
  if (ui_clipboard_port().get_text) ui_clipboard_port().get_text(&bytes);
  UI_Code_Points decoded;
  decode_utf8(bytes, &decoded);
  // Without this an empty clipboard would still go to the engine as a paste; the text and
  // selection stay as they are.
  if (decoded.empty()) return;
  textedit_paste(node, decoded);
  // Restarts the blink in its visible half: the drawing shows the caret while the fraction of
  // cursor_time is below 0.5.
  node->cursor_time = 0;
}

// Copy and cut; a masked input never lets its text out.
void copy_selection(Rect* node, bool cut) {
  if (node->mask) return;
  const STB_TexteditState& state = ui_textedit_state(node);
  // The ends come in either order, so they are sorted and clamped before indexing: start 7 and end
  // 2 in a text of 5 give 2 to 5.
  const s32 lo = std::clamp(std::min(state.select_start, state.select_end), 0, input_length(node));
  const s32 hi = std::clamp(std::max(state.select_start, state.select_end), 0, input_length(node));
  if (lo >= hi) return;
  const std::string_view text = ui_utf32_to_utf8({node->input_text.data() + lo, size_t(hi - lo)});
  if (ui_clipboard_port().set_text) ui_clipboard_port().set_text(text);
  if (cut) {
    textedit_cut(node);
    node->cursor_time = 0;
  }
}

// The engine key of an action code, shift added where the key takes it; 0 for none.
s32 engine_key(const InputEvent& event) {
  s32 key = 0;
  // Backspace and Delete clear this so that a held shift leaves their key code unchanged; on
  // movement keys the flag extends the selection.
  bool takes_shift = true;
  switch (event.key) {
    case GAME_KEY::BACKSPACE: key = TEXTEDIT_KEY_BACKSPACE, takes_shift = false; break;
    case GAME_KEY::DELETE: key = TEXTEDIT_KEY_DELETE, takes_shift = false; break;
    case GAME_KEY::ARROW_LEFT: key = TEXTEDIT_KEY_LEFT; break;
    case GAME_KEY::ARROW_RIGHT: key = TEXTEDIT_KEY_RIGHT; break;
    case GAME_KEY::ARROW_UP: key = TEXTEDIT_KEY_UP; break;
    case GAME_KEY::ARROW_DOWN: key = TEXTEDIT_KEY_DOWN; break;
    case GAME_KEY::HOME: key = TEXTEDIT_KEY_LINESTART; break;
    case GAME_KEY::END: key = TEXTEDIT_KEY_LINEEND; break;
    case GAME_KEY::CTRL_LEFT: key = TEXTEDIT_KEY_WORDLEFT; break;
    case GAME_KEY::CTRL_RIGHT: key = TEXTEDIT_KEY_WORDRIGHT; break;
    case GAME_KEY::CTRL_UP: key = TEXTEDIT_KEY_TEXTSTART; break;
    case GAME_KEY::CTRL_DOWN: key = TEXTEDIT_KEY_TEXTEND; break;
    default: return 0;
  }
  return takes_shift && event.shift ? key | TEXTEDIT_KEY_SHIFT : key;
}

// Walks the frame's messages; true when Return submitted a single-line input.
bool handle_messages(Rect* node) {
  bool submitted = false;
  for (InputEvent& event : input_events) {
    // Events already taken elsewhere are skipped, and those handled here are marked in turn.
    if (event.consumed) continue;
    if (event.kind == INPUT_EVENT_KIND::TEXT) {
      if (event.codepoint == 0) continue;
      textedit_key(node, static_cast<s32>(event.codepoint));
      node->cursor_time = 0;
      event.consumed = true;
      continue;
    }
    if (event.kind != INPUT_EVENT_KIND::KEY_DOWN) continue;
    switch (event.key) {
      case GAME_KEY::PASTE: paste_clipboard(node); break;
      case GAME_KEY::RETURN:
        // A repeated Return in a single-line field does nothing but is still consumed, since the
        // mark after the switch is reached either way.
        if (node->multiline) {
          textedit_key(node, s32(TEXT_LINE_BREAK));
        } else if (!event.repeat) {
          // Submitting is one press: the repeats of the Enter that opened a window must not
          // submit (and close) it.
          submitted = true;
        }
        node->cursor_time = 0;
        break;
      case GAME_KEY::COPY: copy_selection(node, false); break;
      case GAME_KEY::CUT: copy_selection(node, true); break;
      default: {
        const s32 key = engine_key(event);
        // Skips the mark after the switch, so a key the field has no use for stays available to
        // other readers.
        if (key == 0) continue;
        textedit_key(node, key);
        node->cursor_time = 0;
        break;
      }
    }
    event.consumed = true;
  }
  return submitted;
}

}  // namespace

// Shared with the drawing (ui_text_input_draw.cpp).
f32 ui_text_input_run_width(const Rect* node, s32 start, s32 count) {
  // The caller keeps start and count within input_text; only an empty or negative count is caught
  // here.
  if (count <= 0) return 0;
  if (node->mask) return ui_text_size(node->font, ui_mask_string(count)).x;
  return ui_text_size(node->font, ui_utf32_to_utf8({node->input_text.data() + start, size_t(count)})).x;
}

namespace {

// Must agree with the encoding lay_out_text stores, because place_caret adds these lengths to cut
// a prefix out of that text.
u32 utf8_length(u32 c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// The text as the layout keeps it (bullets for a masked input), split into lines and measured.
void lay_out_text(Rect* node, UI_Text_Input_Layout* layout) {
  static constexpr char BULLET[] = "\xE2\x80\xA2";
  const s32 e = input_text_end(node);
  layout->text.clear();
  layout->lines.clear();
  layout->widest = 0;
  UI_Text_Input_Line line;
  for (s32 i = 0; i <= e; i++) {
    if (i == e || node->input_text[size_t(i)] == TEXT_LINE_BREAK) {
      line.b = i;
      line.byte_b = static_cast<u32>(layout->text.size());
      // Used before the next insertion, which may move the storage; the lines keep byte offsets,
      // not pointers, for the same reason.
      const std::string_view bytes(layout->text.data() + line.byte_a, line.byte_b - line.byte_a);
      line.width = bytes.empty() ? 0 : ui_text_size(node->font, bytes).x;
      layout->widest = std::max(layout->widest, line.width);
      layout->lines.push_back(line);
      if (i == e) break;
      // The break is stored between two lines but belongs to neither: byte_b was taken before it
      // and byte_a is taken after it.
      layout->text.push_back('\n');
      line.a = i + 1;
      line.byte_a = static_cast<u32>(layout->text.size());
      continue;
    }
    const u32 c = node->input_text[size_t(i)];
    if (node->mask) {
      layout->text.insert(layout->text.end(), BULLET, BULLET + 3);
    } else if (c < 0x80) {
      layout->text.push_back(char(c));
    } else {
      const std::string_view encoded = ui_utf32_to_utf8({&c, 1});
      layout->text.insert(layout->text.end(), encoded.begin(), encoded.end());
    }
  }
}

void place_caret(Rect* node, UI_Text_Input_Layout* layout) {
  // A caret past a terminating line break (after TEXTEND or End, until the next edit clamps
  // it) still belongs to the last line.
  const s32 c = std::clamp(ui_textedit_state(node).cursor, 0, input_text_end(node));
  size_t k = 0;
  while (k + 1 < layout->lines.size() && c > layout->lines[k].b) k++;
  const UI_Text_Input_Line& line = layout->lines[k];
  layout->caret_line = static_cast<s32>(k);
  layout->caret_line_start = line.a;
  // Bytes of the line ahead of the caret: after 'é' and 'a' that is 2 + 1 = 3, or 6 when masked.
  // They index the stored text, so nothing is encoded again.
  u32 bytes = 0;
  for (s32 i = line.a; i < c; i++) bytes += node->mask ? 3 : utf8_length(node->input_text[size_t(i)]);
  layout->caret_prefix =
      bytes == 0 ? 0 : ui_text_size(node->font, std::string_view(layout->text.data() + line.byte_a, bytes)).x;
}

}  // namespace

// The reference points into the node, and a later call may rewrite what it shows.
const UI_Text_Input_Layout& ui_text_input_layout(Rect* node) {
  UI_Text_Input_Layout& layout = node->text_input_layout;
  const u64 generation = ui_text_measure_generation();
  const f32 scale = ui_effective_scale();
  // Staleness widens in steps: a new generation or scale also counts as changed text, and changed
  // text also places the caret again.
  const bool measures_changed = !layout.valid || layout.measure_generation != generation || layout.scale != scale;
  const bool text_changed = measures_changed || layout.text_version != node->input_text_version;
  if (measures_changed) {
    const f32 h = ui_text_size(node->font, "").y;
    layout.line_height = h > 0 ? h : FALLBACK_LINE_HEIGHT * scale;
  }
  if (text_changed) lay_out_text(node, &layout);
  // Comes after lay_out_text because it searches the new lines and measures the new bytes.
  if (text_changed || layout.cursor != ui_textedit_state(node).cursor) place_caret(node, &layout);
  layout.valid = true;
  layout.measure_generation = generation;
  layout.scale = scale;
  layout.text_version = node->input_text_version;
  layout.cursor = ui_textedit_state(node).cursor;
  return layout;
}

// Created on the first call with the SDL functions; handed out by reference so that its slots can
// be replaced.
UI_Clipboard_Port& ui_clipboard_port() {
  static UI_Clipboard_Port port{sdl_clipboard_get, sdl_clipboard_set};
  return port;
}
QUORLS_REGISTER_PORT(UI_Clipboard_Port, ui_clipboard_port());

bool ui_text_input(std::string_view id, bool multiline, bool mask, f32 min_width, f32 max_width, bool focus) {
  const UI_Node_Lookup found = ui_get_or_create(id, UI_TYPE::TEXTINPUT);
  Rect* node = found.node;
  const f32 s = ui_effective_scale();
  if (found.created) {
    node->margin = ui_style_margin * s;
    node->nine_patch_inset = ui_style_nine_patch_inset;
    node->nine_patch_edge_size = ui_style_nine_patch_inset * s;
    node->padding = ui_style_padding * s;
    node->panel_frame = UI_SKIN_PANEL_BORDER;
    node->font = ui_style_font > 0 ? ui_style_font : DEFAULT_TEXT_INPUT_FONT;
    node->multiline = multiline;
    node->mask = mask;
    textedit_initialize_state(&ui_textedit_state(node), !multiline);
  }
  node->last_frame = ui_frame_number;
  node->interacted = false;
  if (focus) {
    take_focus(node);
    node->cursor_time = 0;
  }
  const UIMouseAction action = ui_get_action(node, true);
  node->hot = action.hovered;
  if (action.hovered || action.left_pressed) node->interacted = true;
  // Before the messages are read, so a field clicked in this frame also gets this frame's keys.
  if (action.left_pressed) take_focus(node);

  bool submitted = false;
  const f32 inset = node->margin + node->nine_patch_edge_size + node->padding;
  if (node->active) {
    ui_text_input_wanted = true;
    submitted = handle_messages(node);
  }
  const UI_Text_Input_Layout& layout = ui_text_input_layout(node);
  const f32 h = layout.line_height;
  if (node->active) {
    // Uses last_frame_pos because the field is still being declared; the scroll is adjusted in
    // ui_draw_text_input, not here.
    ui_text_input_area.pos = {inset + node->last_frame_pos.x + layout.caret_prefix - node->text_scroll_x,
                              inset + node->last_frame_pos.y + h * static_cast<f32>(layout.caret_line)};
    ui_text_input_area.size = {CARET_WIDTH * s, h};
    ui_text_input_area.cursor = 0;
    ui_text_input_area.valid = true;
  }

  f32 w = layout.widest;
  const s32 lines = static_cast<s32>(layout.lines.size());
  const f32 borders = 2 * inset;
  // The cap follows the minimum and wins over it: at scale 2, min 100, max 80 and a text 500 wide
  // give 500, then 160.
  w = std::max(min_width * s, w);
  if (max_width > 0) w = std::min(w, max_width * s);
  if (max_width < 0) {
    // Here the minimum wins: with room 150 and a scaled minimum of 200 the width is 200. Without
    // any room the width stays uncapped.
    const f32 room = ui_viewport_size().x - node->last_frame_pos.x - borders;
    if (room > 0) w = std::max(min_width * s, std::min(w, room));
  }
  node->min_size = {w + borders, h * static_cast<f32>(lines) + borders};
  node->size = node->max_size = node->min_size;
  ui_append_to_parent(node);
  return submitted;
}

std::string_view ui_text_input_value(std::string_view id) {
  const UI_Node_Lookup found = ui_get_or_create(id, UI_TYPE::TEXTINPUT);
  // The lookup itself creates a node for an unknown id, which has no text to return.
  if (found.created) return {};
  const Rect* node = found.node;
  const std::string_view value = ui_utf32_to_utf8({node->input_text.data(), size_t(input_text_end(node))});
  // The UTF-8 copy lies outside the node, so it has to be marked to be zeroed with the frame's
  // storage.
  if (node->mask) ui_frame_text_mark_secret(value);
  return value;
}

void ui_text_input_clear(std::string_view id) {
  const UI_Node_Lookup found = ui_get_or_create(id, UI_TYPE::TEXTINPUT);
  if (found.created) return;
  Rect* node = found.node;
  // Swapping releases the old block at once, where clear() would keep it allocated.
  UI_Code_Points().swap(node->input_text);
  // The cached layout is keyed on this version; without the step it would keep showing the old
  // lines.
  node->input_text_version++;
  ui_textedit_state(node).cursor = ui_textedit_state(node).select_start = ui_textedit_state(node).select_end = 0;
  node->text_scroll_x = 0;
}

std::string_view ui_mask_string(s32 count) {
  if (count <= 0) return {};
  static constexpr char BULLET[] = "\xE2\x80\xA2";
  char* out = ui_frame_text_alloc(size_t(count) * 3);
  for (s32 i = 0; i < count; i++) std::memcpy(out + size_t(i) * 3, BULLET, 3);
  return {out, size_t(count) * 3};
}

void ui_text_input_drop_focus() {
  if (ui_focused_text_input) ui_focused_text_input->active = false;
  ui_focused_text_input = nullptr;
}
