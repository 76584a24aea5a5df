// The editing engine on a bare text-input node: keys, the terminating line break, word moves,
// the undo history's limits and the UTF-8 conversion.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/renderer/renderer.h"
#include "engine/stb_textedit/textedit.h"
#include "engine/ui/ui_node.h"
#include "engine/ui/ui_ports.h"

namespace {

// Width depends only on the byte count, so no font is needed: "abcd" at 12 pixels is 4 * 0.5 * 12
// = 24 wide.
GpuTextMetrics fixed_measure(std::string_view text, f32 pixel_size) {
  GpuTextMetrics m;
  m.line_height = pixel_size;
  m.width = 0.5f * pixel_size * static_cast<f32>(text.size());
  return m;
}

// The measuring port is global state, so it is installed before each test and reset to its default
// afterwards. UI state is reset on both sides, which keeps one test's edit state out of the next.
class Textedit_Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ui_reset();
    ui_text_port().measure_pixels = fixed_measure;
    renderer_set_viewport(800, 600, 1, 1);
  }
  void TearDown() override {
    ui_reset();
    ui_text_port() = {};
  }
  // Reuses the one node_, so a second call replaces the text and starts its edit state and undo
  // history afresh. References taken to that state earlier still refer to the live one. Each byte
  // becomes one code point, so pass ASCII only.
  Rect* make(std::string_view text, bool single_line = true) {
    node_.type = UI_TYPE::TEXTINPUT;
    node_.font = 12;
    node_.input_text.assign(text.begin(), text.end());
    textedit_initialize_state(&ui_textedit_state(&node_), single_line);
    return &node_;
  }
  // Narrows each code point to one char, so it is only faithful for values that fit in a byte.
  std::string text() const { return std::string(node_.input_text.begin(), node_.input_text.end()); }
  Rect node_;
};

constexpr s32 SHIFT = TEXTEDIT_KEY_SHIFT;

// One row: the starting text, caret and selection, the keys pressed in order, and the state
// expected after the last of them. Offsets count code points, and the terminating line break
// counts as one.
struct Key_Case {
  const char* name;
  const char* text;
  bool single_line;
  // Equal start and end mean no selection. The end may lie before the start: shift+left from 2
  // anchors the start at 2 and moves the end to 1, then 0, where the third press changes nothing.
  s32 cursor, select_start, select_end;
  std::vector<s32> keys;
  const char* expected_text;
  s32 expected_cursor, expected_start, expected_end;
};

TEST_F(Textedit_Test, KeysEditTheTextAndMoveTheCaretAsTheTableSays) {
  const Key_Case cases[] = {
      {"typing into an empty text adds the terminator", "", true, 0, 0, 0, {'a'}, "a\n", 1, 0, 0},
      {"right stops before the terminator", "", true, 0, 0, 0, {'a', TEXTEDIT_KEY_RIGHT}, "a\n", 1, 0, 0},
      {"backspace", "ab\n", true, 2, 0, 0, {TEXTEDIT_KEY_BACKSPACE}, "a\n", 1, 0, 0},
      {"delete removes the terminator", "ab\n", true, 2, 0, 0, {TEXTEDIT_KEY_DELETE}, "ab", 2, 0, 0},
      {"delete the second character", "abcd", true, 1, 0, 0, {TEXTEDIT_KEY_DELETE}, "acd", 1, 0, 0},
      {"shift+left three times", "abcd", true, 2, 0, 0,
       {TEXTEDIT_KEY_LEFT | SHIFT, TEXTEDIT_KEY_LEFT | SHIFT, TEXTEDIT_KEY_LEFT | SHIFT}, "abcd", 0, 2, 0},
      {"left collapses at the start", "abcd", true, 0, 2, 0, {TEXTEDIT_KEY_LEFT}, "abcd", 0, 0, 0},
      {"textend goes past the terminator", "ab\n", true, 0, 0, 0, {TEXTEDIT_KEY_TEXTEND}, "ab\n", 3, 0, 0},
      {"a character after textend goes before the terminator", "ab\n", true, 0, 0, 0,
       {TEXTEDIT_KEY_TEXTEND, 'x'}, "abx\n", 3, 0, 0},
      {"up in a single line is left", "abc", true, 2, 0, 0, {TEXTEDIT_KEY_UP}, "abc", 1, 0, 0},
      {"shift+down in a single line is shift+right", "abc", true, 1, 0, 0, {TEXTEDIT_KEY_DOWN | SHIFT}, "abc", 2, 1,
       2},
      {"wordright stops at the next word", "one two", true, 0, 0, 0, {TEXTEDIT_KEY_WORDRIGHT}, "one two", 4, 0, 0},
      {"wordleft returns to the word before", "one two", true, 4, 0, 0, {TEXTEDIT_KEY_WORDLEFT}, "one two", 0, 0, 0},
      {"a tab joins words", "one\ttwo", true, 0, 0, 0, {TEXTEDIT_KEY_WORDRIGHT}, "one\ttwo", 7, 0, 0},
      {"a line break key in a single line does nothing", "ab", true, 1, 0, 0, {'\n'}, "ab", 1, 0, 0},
      {"a line break key into an empty single line adds no terminator", "", true, 0, 0, 0, {'\n'}, "", 0, 0, 0},
      {"a line break in a multi-line text", "ab\n", false, 1, 0, 0, {'\n'}, "a\nb\n", 2, 0, 0},
      {"single-line end goes to the full length", "ab\n", true, 0, 0, 0, {TEXTEDIT_KEY_LINEEND}, "ab\n", 3, 0, 0},
      {"typing over a selection keeps the terminator", "ab\n", true, 0, 0, 0,
       {TEXTEDIT_KEY_TEXTEND | SHIFT, 'x'}, "x\n", 1, 0, 0},
      {"shifted undo is a character", "", true, 0, 0, 0, {TEXTEDIT_KEY_UNDO | SHIFT}, "\n", 1, 0, 0},
  };
  for (const Key_Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rect* node = make(c.text, c.single_line);
    // Set after make(), which initializes the edit state, and before the first key.
    ui_textedit_state(node).cursor = c.cursor;
    ui_textedit_state(node).select_start = c.select_start;
    ui_textedit_state(node).select_end = c.select_end;
    for (s32 key : c.keys) textedit_key(node, key);
    // This key is stored whole as a code point, shift bit included, and text() would cut it down
    // to a byte. The code points are therefore compared directly, and the row's expected_text is
    // not used.
    if (std::string_view(c.name) == "shifted undo is a character") {
      ASSERT_EQ(node->input_text.size(), 2u);
      EXPECT_EQ(node->input_text[0], u32(TEXTEDIT_KEY_UNDO | SHIFT));
      EXPECT_EQ(node->input_text[1], 0x0Au);
    } else {
      EXPECT_EQ(text(), c.expected_text);
    }
    EXPECT_EQ(ui_textedit_state(node).cursor, c.expected_cursor);
    EXPECT_EQ(ui_textedit_state(node).select_start, c.expected_start);
    EXPECT_EQ(ui_textedit_state(node).select_end, c.expected_end);
  }
}

TEST_F(Textedit_Test, UndoHistoryDropsItsOldestRecordsAtItsLimits) {
  // 100 typed characters: the first adds the terminator without a record; the 100th edit drops
  // the oldest record.
  Rect* node = make("");
  for (int i = 0; i < 100; i++) textedit_key(node, 'a');
  const StbUndoState& undo = ui_textedit_state(node).undostate;
  // Typing at the end records positions 0 to 99, one more than the 99 slots. Dropping position 0
  // moves the others down, so slot n holds position n + 1.
  EXPECT_EQ(undo.undo_point, 99);
  EXPECT_EQ(undo.undo_rec[0].where, 1);  // the record of the second character is now the oldest
  EXPECT_EQ(undo.undo_rec[98].where, 99);

  // Characters beyond 999: the oldest records go until the new ones fit.
  node = make(std::string(1200, 'b'));
  // The paste only inserts, so its record has no removed text to keep. It takes a record slot but
  // none of the character storage.
  textedit_paste(node, std::vector<u32>(1, 'c'));  // a record without characters
  ui_textedit_state(node).select_start = 0;
  ui_textedit_state(node).select_end = 600;
  // Stores the 600 removed characters beside the paste's record, giving two records and 600
  // characters.
  textedit_delete_selection(node);
  EXPECT_EQ(undo.undo_point, 2);
  EXPECT_EQ(undo.undo_char_point, 600);
  ui_textedit_state(node).select_start = 0;
  ui_textedit_state(node).select_end = 500;
  // 600 + 500 = 1100 exceeds 999. Dropping the paste's record frees no characters, so the
  // 600-character record has to go too. Only the new record remains, with its 500 characters moved
  // to the front of the storage.
  textedit_delete_selection(node);
  EXPECT_EQ(undo.undo_point, 1);
  EXPECT_EQ(undo.undo_char_point, 500);
  // For a deletion, insert_length is the number of characters an undo puts back.
  EXPECT_EQ(undo.undo_rec[0].insert_length, 500);
  EXPECT_EQ(undo.undo_rec[0].char_storage, 0);

  // Deleting a 1000-character selection empties the history.
  node = make(std::string(1000, 'd'));
  textedit_key(node, TEXTEDIT_KEY_LEFT);
  textedit_paste(node, std::vector<u32>(1, 'e'));
  // Shows that there is a record to lose, so the zero checked below comes from the large deletion.
  EXPECT_EQ(undo.undo_point, 1);
  // The text is now 1001 characters long, so this selection leaves one. Its 1000 characters can't
  // fit in the storage even when that is empty, so the deletion gets no record, and the older ones
  // go as well because they describe positions in a text that undo can no longer restore.
  ui_textedit_state(node).select_start = 0;
  ui_textedit_state(node).select_end = 1000;
  textedit_key(node, TEXTEDIT_KEY_BACKSPACE);
  EXPECT_EQ(text(), "d");
  EXPECT_EQ(undo.undo_point, 0);
  EXPECT_EQ(undo.undo_char_point, 0);
}

TEST_F(Textedit_Test, UndoRestoresAndAnEditAfterItDropsEveryRedoRecord) {
  Rect* node = make("");
  for (s32 c : {'a', 'b', 'c'}) textedit_key(node, c);
  textedit_key(node, TEXTEDIT_KEY_BACKSPACE);
  EXPECT_EQ(text(), "ab\n");
  textedit_key(node, TEXTEDIT_KEY_UNDO);
  EXPECT_EQ(text(), "abc\n");
  textedit_key(node, TEXTEDIT_KEY_UNDO);
  EXPECT_EQ(text(), "ab\n");
  const StbUndoState& undo = ui_textedit_state(node).undostate;
  // Redo records fill the array from its end downwards: two undos move the point from 99 to 97.
  EXPECT_EQ(undo.redo_point, 97);
  textedit_key(node, TEXTEDIT_KEY_REDO);
  EXPECT_EQ(text(), "abc\n");
  // The redo above used one of the two records; the other, for the backspace, is still waiting.
  // Typing must discard it, or a later redo would delete from a text it was not recorded for.
  textedit_key(node, 'x');
  EXPECT_EQ(undo.redo_point, TEXTEDIT_UNDO_RECORDS);
  EXPECT_EQ(undo.redo_char_point, TEXTEDIT_UNDO_CHARS);
  // With no redo record left, the key changes nothing.
  textedit_key(node, TEXTEDIT_KEY_REDO);
  EXPECT_EQ(text(), "abcx\n");
}

TEST_F(Textedit_Test, Utf32ToUtf8EncodesEachLengthClass) {
  // Covers the edges between lengths: 0x7FF is the last code point of two bytes, 0x800 the first
  // of three and 0xFFFF the last of three. For example 0xE9 splits into 00011 and 101001, giving
  // 0xC0 | 0x03 = 0xC3 and 0x80 | 0x29 = 0xA9.
  const std::pair<std::vector<u32>, std::string> cases[] = {
      {{}, ""},
      {{'A'}, "A"},
      {{0xE9}, "\xC3\xA9"},
      {{0x7FF, 0x800}, "\xDF\xBF\xE0\xA0\x80"},
      {{0x20AC, 0xFFFF}, "\xE2\x82\xAC\xEF\xBF\xBF"},
      {{0x1F600}, "\xF0\x9F\x98\x80"},
  };
  for (const auto& [code_points, expected] : cases) {
    EXPECT_EQ(ui_utf32_to_utf8(code_points), expected);
  }
}

}  // namespace
