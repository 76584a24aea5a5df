// The engine's callbacks on the TEXTINPUT node and the few keys where the engine's own rules
// differ from the header's.
//
// The header clamps the caret to the length it is told; this engine clamps it before a
// terminating line break. So the header is told the caret limit (the length less that line
// break), and the keys that act on the full length (DELETE without a selection, TEXTEND,
// single-line LINEEND) are handled here before the header sees them.
// State: main thread only.
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "engine/stb_textedit/textedit.h"
#include "engine/ui/ui_layout.h"
#include "engine/ui/ui_node.h"
#include "engine/ui/ui_text_input.h"

// Edits a node's UTF-32 text through stb_textedit. Small helpers read, measure, insert and delete
// code points; the macros hand them to the header, whose implementation is compiled here. A key
// goes through textedit_key to key(), which acts on it directly or passes it to the header, and
// the header calls back into the helpers. The text lives in the node's input_text, while caret,
// selection and undo records live in the state from ui_textedit_state. The entry points that edit
// text finish by wiping a masked node's history.
const Allocator* ui_text_input_backing = nullptr;

namespace {

constexpr u32 LINE_BREAK = 0x0A;

s32 text_length(const Rect* node) { return static_cast<s32>(node->input_text.size()); }

// For "abc" plus a line break the length is 4 and the limit 3; a lone line break and an empty text
// both give 0.
s32 caret_limit(const Rect* node) {
  const s32 n = text_length(node);
  return n >= 1 && node->input_text[size_t(n - 1)] == LINE_BREAK ? n - 1 : n;
}

u32 char_at(const Rect* node, s32 i) { return i >= 0 && i < text_length(node) ? node->input_text[size_t(i)] : 0; }

// Width of `count` code points from `start`: a masked node measures bullets, never its text.
f32 measure_run(const Rect* node, s32 start, s32 count) {
  if (count <= 0) return ui_text_size(node->font, "").x;
  if (node->mask) return ui_text_size(node->font, ui_mask_string(count)).x;
  // Reads straight from the buffer, so the caller must have checked that start and count lie
  // inside the text.
  return ui_text_size(node->font, ui_utf32_to_utf8({node->input_text.data() + start, size_t(count)})).x;
}

// Describes one row, with no wrapping: a row ends at a line break or at the end of the text. From
// start 0 in "abc\nde" it measures 3 characters but reports 4, so the next row starts at index 4,
// after the break.
void layout_row(StbTexteditRow* row, Rect* node, s32 start) {
  const s32 n = text_length(node);
  s32 count = 0, chars = 0;
  // A start at or past the end leaves num_chars at 0, which the header takes as no further row.
  if (start < n) {
    while (start + count < n && node->input_text[size_t(start + count)] != LINE_BREAK) count++;
    chars = count + (start + count < n ? 1 : 0);
  }
  const f32 height = ui_text_size(node->font, "").y;
  row->x0 = 0;
  row->x1 = count > 0 ? measure_run(node, start, count) : 0.0f;
  row->baseline_y_delta = height;
  row->ymin = 0;
  row->ymax = height;
  row->num_chars = chars;
}

f32 char_width(Rect* node, s32 row_start, s32 i) {
  const s32 at = row_start + i;
  if (at < 0 || at >= text_length(node)) return 0;
  // -1 is the header's mark for a newline, which has no width of its own.
  if (node->input_text[size_t(at)] == LINE_BREAK) return -1;
  return measure_run(node, at, 1);
}

// The nonzero result tells the header that the insertion succeeded; only then does it record the
// undo step and move the caret.
int insert_chars(Rect* node, s32 position, const u32* chars, s32 n) {
  const s32 at = std::clamp(position, 0, text_length(node));
  node->input_text.insert(node->input_text.begin() + at, chars, chars + n);
  node->input_text_version++;
  return 1;
}

void delete_chars(Rect* node, s32 position, s32 n) {
  const s32 length = text_length(node);
  if (position < 0 || position >= length || n <= 0) return;
  // The clamped count is also the size of the tail wiped below: deleting 10 from position 3 of 5
  // characters becomes 2.
  n = std::min(n, length - position);
  node->input_text.erase(node->input_text.begin() + position, node->input_text.begin() + position + n);
  node->input_text_version++;
  // The vacated tail still holds code points inside the block's capacity.
  sodium_memzero(node->input_text.data() + node->input_text.size(), size_t(n) * sizeof(u32));
}

}  // namespace

#define STB_TEXTEDIT_STRING Rect
// Gives the header the caret limit as its length, so its own moves and clamps stop before the
// terminating line break.
#define STB_TEXTEDIT_STRINGLEN(node) caret_limit(node)
#define STB_TEXTEDIT_LAYOUTROW(row, node, start) layout_row(row, node, start)
#define STB_TEXTEDIT_GETWIDTH(node, row_start, i) char_width(node, row_start, i)
#define STB_TEXTEDIT_KEYTOTEXT(key) (key)
#define STB_TEXTEDIT_GETCHAR(node, i) char_at(node, i)
#define STB_TEXTEDIT_NEWLINE LINE_BREAK
// Word moves stop only after U+0020; a tab or a line break counts as part of a word.
#define STB_TEXTEDIT_IS_SPACE(c) ((c) == 0x20)
#define STB_TEXTEDIT_DELETECHARS(node, position, n) delete_chars(node, position, n)
#define STB_TEXTEDIT_INSERTCHARS(node, position, chars, n) insert_chars(node, position, chars, n)
#define STB_TEXTEDIT_K_SHIFT TEXTEDIT_KEY_SHIFT
#define STB_TEXTEDIT_K_LEFT TEXTEDIT_KEY_LEFT
#define STB_TEXTEDIT_K_RIGHT TEXTEDIT_KEY_RIGHT
#define STB_TEXTEDIT_K_UP TEXTEDIT_KEY_UP
#define STB_TEXTEDIT_K_DOWN TEXTEDIT_KEY_DOWN
#define STB_TEXTEDIT_K_PGUP TEXTEDIT_KEY_PGUP
#define STB_TEXTEDIT_K_PGDOWN TEXTEDIT_KEY_PGDOWN
#define STB_TEXTEDIT_K_LINESTART TEXTEDIT_KEY_LINESTART
#define STB_TEXTEDIT_K_LINEEND TEXTEDIT_KEY_LINEEND
#define STB_TEXTEDIT_K_TEXTSTART TEXTEDIT_KEY_TEXTSTART
#define STB_TEXTEDIT_K_TEXTEND TEXTEDIT_KEY_TEXTEND
#define STB_TEXTEDIT_K_DELETE TEXTEDIT_KEY_DELETE
#define STB_TEXTEDIT_K_BACKSPACE TEXTEDIT_KEY_BACKSPACE
#define STB_TEXTEDIT_K_UNDO TEXTEDIT_KEY_UNDO
#define STB_TEXTEDIT_K_REDO TEXTEDIT_KEY_REDO
#define STB_TEXTEDIT_K_WORDLEFT TEXTEDIT_KEY_WORDLEFT
#define STB_TEXTEDIT_K_WORDRIGHT TEXTEDIT_KEY_WORDRIGHT
// The state types came with textedit.h; this include adds only the implementation.
#define INCLUDE_STB_TEXTEDIT_H
// These four settings must equal the ones textedit.h used, because the implementation indexes the
// undo arrays that the types there were sized for.
#define STB_TEXTEDIT_CHARTYPE u32
#define STB_TEXTEDIT_POSITIONTYPE s32
#define STB_TEXTEDIT_UNDOSTATECOUNT TEXTEDIT_UNDO_RECORDS
#define STB_TEXTEDIT_UNDOCHARCOUNT TEXTEDIT_UNDO_CHARS
#define STB_TEXTEDIT_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-conversion"
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wuseless-cast"
#include <stb/stb_textedit.h>
#pragma GCC diagnostic pop

namespace {

// The header's command keys, with and without the shift bit; UNDO and REDO with it are
// characters.
bool is_command(s32 key) {
  // The test relies on the command keys being consecutive, from LEFT at 0x200000 to PGDOWN at
  // 0x20000F. Shifted DOWN, 0x600003, reduces to 0x200003 and passes.
  const s32 base = key & ~TEXTEDIT_KEY_SHIFT;
  if (base < TEXTEDIT_KEY_LEFT || base > TEXTEDIT_KEY_PGDOWN) return false;
  if (key == base) return true;
  if (key != (base | TEXTEDIT_KEY_SHIFT)) return false;
  return base != TEXTEDIT_KEY_UNDO && base != TEXTEDIT_KEY_REDO;
}

// A masked node keeps no history: its records and stored characters are zeroed after each edit.
void forget_masked_history(Rect* node) {
  if (!node->mask) return;
  StbUndoState& undo = ui_textedit_state(node).undostate;
  sodium_memzero(&undo, sizeof undo);
  // Undo records grow up from 0 and redo records down from the top, so an empty redo side means
  // both points stand at capacity. Left at zero they would look like a full redo history.
  undo.redo_point = TEXTEDIT_UNDO_RECORDS;
  undo.redo_char_point = TEXTEDIT_UNDO_CHARS;
}

void key(Rect* node, STB_TexteditState* state, s32 k) {
  const s32 n = text_length(node);
  const bool shift = (k & TEXTEDIT_KEY_SHIFT) != 0;
  if (!is_command(k)) {
    if (k <= 0) return;
    // Tested before the terminator is added, so Enter in an empty single-line text leaves it
    // empty.
    if (k == s32(LINE_BREAK) && state->single_line) return;
    // The first character typed into an empty text gets a line break placed behind it: "" becomes
    // "\n", then "a\n" with the caret at 1. The break bypasses the header, so undoing the "a" does
    // not remove it.
    if (n == 0) {
      const u32 terminator = LINE_BREAK;
      insert_chars(node, state->cursor, &terminator, 1);
    }
    stb_textedit_key(node, state, k);
    return;
  }
  switch (k & ~TEXTEDIT_KEY_SHIFT) {
    case TEXTEDIT_KEY_DELETE:
      if (STB_TEXT_HAS_SELECTION(state)) break;
      // Compares with the full length, so with the caret at 3 in "abc\n" DELETE removes the line
      // break, which the header would refuse. Going through stb_textedit_delete keeps the step
      // undoable.
      if (state->cursor < n) stb_textedit_delete(node, state, state->cursor, 1);
      state->has_preferred_x = 0;
      return;
    case TEXTEDIT_KEY_TEXTEND:
      if (shift) {
        // Anchors a new selection at the caret, or keeps the existing anchor, before the moving
        // end goes to n.
        stb_textedit_prep_selection_at_cursor(state);
        state->cursor = state->select_end = n;
      } else {
        // For "abc\n" this is 4, past the line break; a later textedit_clamp brings the caret back
        // to 3.
        state->cursor = n;
        // Equal ends mean no selection, whatever their value.
        state->select_start = state->select_end = 0;
      }
      // Drops the remembered column, so the next UP or DOWN starts from the new caret position.
      state->has_preferred_x = 0;
      return;
    case TEXTEDIT_KEY_LINEEND:
      if (!state->single_line) break;
      // Pulls the old caret and selection ends back to the limit first, so a selection started
      // here is not anchored past the line break.
      stb_textedit_clamp(node, state);
      if (shift) {
        stb_textedit_prep_selection_at_cursor(state);
        state->cursor = state->select_end = n;
      } else {
        // Called to collapse the selection; the caret it sets is overwritten by the next line.
        stb_textedit_move_to_first(state);
        state->cursor = n;
      }
      state->has_preferred_x = 0;
      return;
    default: break;
  }
  stb_textedit_key(node, state, k);
}

}  // namespace

void textedit_initialize_state(STB_TexteditState* state, bool single_line) {
  stb_textedit_initialize_state(state, single_line ? 1 : 0);
}

void textedit_key(Rect* node, s32 k) {
  // The header copies deleted characters into the undo store during the edit, so the wipe has to
  // follow it.
  key(node, &ui_textedit_state(node), k);
  forget_masked_history(node);
}

bool textedit_paste(Rect* node, std::span<const u32> text) {
  const bool pasted = stb_textedit_paste(node, &ui_textedit_state(node), text.data(), s32(text.size())) != 0;
  forget_masked_history(node);
  return pasted;
}

bool textedit_cut(Rect* node) {
  const bool cut = stb_textedit_cut(node, &ui_textedit_state(node)) != 0;
  forget_masked_history(node);
  return cut;
}

void textedit_delete_selection(Rect* node) {
  stb_textedit_delete_selection(node, &ui_textedit_state(node));
  forget_masked_history(node);
}

void textedit_clamp(Rect* node) { stb_textedit_clamp(node, &ui_textedit_state(node)); }

std::string_view ui_utf32_to_utf8(std::span<const u32> code_points) {
  size_t size = 0;
  // This pass must use the same thresholds as the writing loop below, since the buffer is
  // allocated to exactly this size.
  for (u32 c : code_points) size += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  if (size == 0) return {};
  char* out = ui_frame_text_alloc(size);
  char* p = out;
  // U+20AC falls in the three-byte range and becomes E2 82 AC. The four-byte form keeps the low 21
  // bits of the value.
  for (u32 c : code_points) {
    if (c < 0x80) {
      *p++ = char(c);
    } else if (c < 0x800) {
      *p++ = char(0xC0 | (c >> 6));
      *p++ = char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      *p++ = char(0xE0 | (c >> 12));
      *p++ = char(0x80 | ((c >> 6) & 0x3F));
      *p++ = char(0x80 | (c & 0x3F));
    } else {
      *p++ = char(0xF0 | ((c >> 18) & 0x07));
      *p++ = char(0x80 | ((c >> 12) & 0x3F));
      *p++ = char(0x80 | ((c >> 6) & 0x3F));
      *p++ = char(0x80 | (c & 0x3F));
    }
  }
  return {out, size};
}
