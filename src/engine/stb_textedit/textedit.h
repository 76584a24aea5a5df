#pragma once
// The editing engine of the toolkit's text inputs: the system's stb_textedit.h over a TEXTINPUT
// node's code points (UTF-32). A typed text keeps one U+000A as its last character; the caret
// and the selection stay before it. Single-line and multi-line texts; 99 undo records sharing 999
// stored characters.
//
// A text input's code points live in blocks that are zeroed before they are freed or replaced
// (UI_Code_Points). For a masked node the engine keeps no history: after every edit the undo
// records and their characters are zeroed, so a password never lingers there.
// State: main thread only, inside the UI pass.
#include <span>
#include <string_view>
#include <vector>

#include "engine/base.h"
#include "engine/imguiui/secure_allocator.h"
#include "engine/memory.h"

// The header's state types, sized as the engine needs them; every includer sees the same layout.
// Dear ImGui's internal header carries its own copy of this header, with the same include guard
// and settings macros, inside its namespace: both must be able to follow each other in one
// translation unit (unity builds), so the guard and the settings are restored around ours.
#pragma push_macro("INCLUDE_STB_TEXTEDIT_H")
#pragma push_macro("STB_TEXTEDIT_CHARTYPE")
#pragma push_macro("STB_TEXTEDIT_POSITIONTYPE")
#pragma push_macro("STB_TEXTEDIT_UNDOSTATECOUNT")
#pragma push_macro("STB_TEXTEDIT_UNDOCHARCOUNT")
#undef INCLUDE_STB_TEXTEDIT_H
#undef STB_TEXTEDIT_CHARTYPE
#undef STB_TEXTEDIT_POSITIONTYPE
#undef STB_TEXTEDIT_UNDOSTATECOUNT
#undef STB_TEXTEDIT_UNDOCHARCOUNT
#define STB_TEXTEDIT_CHARTYPE u32
#define STB_TEXTEDIT_POSITIONTYPE s32
#define STB_TEXTEDIT_UNDOSTATECOUNT 99
#define STB_TEXTEDIT_UNDOCHARCOUNT 999
#include <stb/stb_textedit.h>
#pragma pop_macro("STB_TEXTEDIT_UNDOCHARCOUNT")
#pragma pop_macro("STB_TEXTEDIT_UNDOSTATECOUNT")
#pragma pop_macro("STB_TEXTEDIT_POSITIONTYPE")
#pragma pop_macro("STB_TEXTEDIT_CHARTYPE")
#pragma pop_macro("INCLUDE_STB_TEXTEDIT_H")

// The history's capacity: records and stored characters, shared by undo and redo.
inline constexpr s32 TEXTEDIT_UNDO_RECORDS = 99;
inline constexpr s32 TEXTEDIT_UNDO_CHARS = 999;

// Editing keys; any other value above 0 is a code point to insert.
inline constexpr s32 TEXTEDIT_KEY_LEFT = 0x200000;
inline constexpr s32 TEXTEDIT_KEY_RIGHT = 0x200001;
inline constexpr s32 TEXTEDIT_KEY_UP = 0x200002;
inline constexpr s32 TEXTEDIT_KEY_DOWN = 0x200003;
inline constexpr s32 TEXTEDIT_KEY_LINESTART = 0x200004;
inline constexpr s32 TEXTEDIT_KEY_LINEEND = 0x200005;
inline constexpr s32 TEXTEDIT_KEY_TEXTSTART = 0x200006;
inline constexpr s32 TEXTEDIT_KEY_TEXTEND = 0x200007;
inline constexpr s32 TEXTEDIT_KEY_DELETE = 0x200008;
inline constexpr s32 TEXTEDIT_KEY_BACKSPACE = 0x200009;
inline constexpr s32 TEXTEDIT_KEY_UNDO = 0x20000A;
inline constexpr s32 TEXTEDIT_KEY_REDO = 0x20000B;
inline constexpr s32 TEXTEDIT_KEY_WORDLEFT = 0x20000C;
inline constexpr s32 TEXTEDIT_KEY_WORDRIGHT = 0x20000D;
inline constexpr s32 TEXTEDIT_KEY_PGUP = 0x20000E;
inline constexpr s32 TEXTEDIT_KEY_PGDOWN = 0x20000F;
inline constexpr s32 TEXTEDIT_KEY_SHIFT = 0x400000;

// Where the blocks of text-input code points come from (null: the heap). Tests install a
// recording allocator to see every block zeroed before it goes back.
extern const Allocator* ui_text_input_backing;

template <typename T>
struct Secure_Text_Allocator {
  using value_type = T;
  Secure_Text_Allocator() = default;
  template <typename U>
  Secure_Text_Allocator(const Secure_Text_Allocator<U>&) {}
  T* allocate(size_t n) {
    return static_cast<T*>(secure_allocator_alloc(n * sizeof(T), const_cast<Allocator*>(ui_text_input_backing)));
  }
  void deallocate(T* p, size_t) { secure_allocator_free(p, const_cast<Allocator*>(ui_text_input_backing)); }
  template <typename U>
  bool operator==(const Secure_Text_Allocator<U>&) const {
    return true;
  }
};
using UI_Code_Points = std::vector<u32, Secure_Text_Allocator<u32>>;
using UI_Secure_Bytes = std::vector<char, Secure_Text_Allocator<char>>;

struct Rect;

// Fresh state: caret and selection at 0, no history.
void textedit_initialize_state(STB_TexteditState* state, bool single_line);
// One key or code point on the node's text and state.
void textedit_key(Rect* node, s32 key);
// Replaces the selection with the code points; pasting never adds the terminating line break.
bool textedit_paste(Rect* node, std::span<const u32> text);
// Deletes the selection; false when there is none.
bool textedit_cut(Rect* node);
void textedit_delete_selection(Rect* node);
// Limits the caret and the selection ends to the caret limit (before a terminating line break).
void textedit_clamp(Rect* node);

// The code points as UTF-8 in the UI frame's text storage (valid until the next frame), without
// validation; empty for none.
std::string_view ui_utf32_to_utf8(std::span<const u32> code_points);
