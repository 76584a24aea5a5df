// Text inputs over frames: focus, the frame's key and character messages, clipboard, sizing,
// the caret area; their drawing as command lists; and the masked input's hardening, seen through
// a recording allocator.
#include <cstring>
#include <map>
#include <string>

#include "engine/format.h"
#include "engine/ui/ui_text_input.h"
#include "ui_fixture.h"

namespace {

using namespace ui_testing;
using Lines = std::vector<std::string>;

std::string fake_clipboard;
void fake_clipboard_get(UI_Secure_Bytes* out) { out->assign(fake_clipboard.begin(), fake_clipboard.end()); }
void fake_clipboard_set(std::string_view text) { fake_clipboard = std::string(text); }


class UI_Text_Input_Test : public UI_Draw_Test {
 protected:
  void SetUp() override {
    UI_Draw_Test::SetUp();
    fake_clipboard.clear();
    saved_clipboard_ = ui_clipboard_port();
    ui_clipboard_port() = {fake_clipboard_get, fake_clipboard_set};
    ui_frame_delta_seconds = 0.016f;
  }
  void TearDown() override {
    ui_clipboard_port() = saved_clipboard_;
    UI_Draw_Test::TearDown();
  }
  // One frame with the input alone in a root at (x, 0); returns what the call returned.
  bool input_frame(std::string_view id, bool multiline = false, bool mask = false, f32 min_w = 0, f32 max_w = 0,
                   bool focus = false) {
    bool submitted = false;
    frame([&] {
      ui_begin("root", {0, 0});
      submitted = ui_text_input(id, multiline, mask, min_w, max_w, focus);
      ui_end();
    });
    return submitted;
  }
  // Looked up under the root, as a panel does while it declares its inputs.
  template <typename F>
  auto under_root(F f) -> decltype(f()) {
    ui_parent_stack.push_back(node("root"));
    auto out = f();
    ui_parent_stack.pop_back();
    return out;
  }
  std::string value(std::string_view id) { return std::string(under_root([&] { return ui_text_input_value(id); })); }
  void clear(std::string_view id) {
    under_root([&] {
      ui_text_input_clear(id);
      return 0;
    });
  }
  UI_Clipboard_Port saved_clipboard_;
};

TEST_F(UI_Text_Input_Test, ReturnSubmitsASingleLineInputAndBreaksAMultiLineOne) {
  input_frame("name", false, false, 0, 0, true);
  key(GAME_KEY::RETURN);
  key(GAME_KEY::RETURN);
  bool submitted = false;
  frame([&] {
    ui_begin("root", {0, 0});
    submitted = ui_text_input("name", false, false, 0, 0, false);
    EXPECT_TRUE(input_events[0].consumed && input_events[1].consumed);
    ui_end();
  });
  EXPECT_TRUE(submitted);
  EXPECT_EQ(value("name"), "");

  input_frame("notes", true, false, 0, 0, true);
  type("a");
  key(GAME_KEY::RETURN);
  type("b");
  EXPECT_FALSE(input_frame("notes", true));
  EXPECT_EQ(value("notes"), "a\nb");
  EXPECT_EQ(node("notes-root")->size.y, 2 * 16.0f);
}

TEST_F(UI_Text_Input_Test, AClickFocusesAndTheFocusedInputTakesOnlyItsKeys) {
  input_frame("name", false, false, 100, 100);
  EXPECT_FALSE(node("name-root")->active);
  test_world.mouse = {4, 4};
  press(MOUSE_BUTTON::LEFT);
  type("hi");
  input_frame("name", false, false, 100, 100);
  EXPECT_TRUE(node("name-root")->active);
  EXPECT_EQ(ui_focused_text_input, node("name-root"));
  EXPECT_TRUE(ui_text_input_wanted);
  EXPECT_EQ(value("name"), "hi");

  key(GAME_KEY::ARROW_LEFT);
  key(GAME_KEY::ARROW_RIGHT);
  key(GAME_KEY::UP);
  frame([&] {
    ui_begin("root", {0, 0});
    ui_text_input("name", false, false, 0, 0, false);
    EXPECT_TRUE(input_events[0].consumed);
    EXPECT_TRUE(input_events[1].consumed);
    EXPECT_FALSE(input_events[2].consumed);
    ui_end();
  });
}

TEST_F(UI_Text_Input_Test, PasteKeepsLineBreaksAndEndsACutShortSequenceWithAReplacement) {
  input_frame("name", false, false, 0, 0, true);
  fake_clipboard = "ab\ncd";
  key(GAME_KEY::PASTE);
  input_frame("name");
  EXPECT_EQ(value("name"), "ab\ncd");  // pasted only: no terminator to drop
  EXPECT_EQ(node("name-root")->size.y, 2 * 16.0f);
  EXPECT_EQ(node("name-root")->size.x, 2 * 8.0f);

  clear("name");
  fake_clipboard = "x\xE2\x82";
  key(GAME_KEY::PASTE);
  input_frame("name");
  const UI_Code_Points& text = node("name-root")->input_text;
  ASSERT_EQ(text.size(), 2u);
  EXPECT_EQ(text[0], u32('x'));
  EXPECT_EQ(text[1], 0xFFFDu);
}

TEST_F(UI_Text_Input_Test, CopyAndCutPutTheSelectionOnTheClipboard) {
  input_frame("name", false, false, 0, 0, true);
  type("hello");
  key(GAME_KEY::ARROW_LEFT, true);
  key(GAME_KEY::ARROW_LEFT, true);
  key(GAME_KEY::COPY);
  input_frame("name");
  EXPECT_EQ(fake_clipboard, "lo");
  key(GAME_KEY::ARROW_LEFT, true);
  key(GAME_KEY::CUT);
  input_frame("name");
  EXPECT_EQ(fake_clipboard, "llo");
  EXPECT_EQ(value("name"), "he");
}

TEST_F(UI_Text_Input_Test, WidthFollowsTheLimitsAndCreationArgumentsWin) {
  input_frame("fixed", false, false, 260, 260, true);
  type(std::string(60, 'w'));
  input_frame("fixed", false, false, 260, 260);
  EXPECT_EQ(node("fixed-root")->size.x, 260.0f);
  clear("fixed");
  input_frame("fixed", false, false, 260, 260);
  EXPECT_EQ(node("fixed-root")->size.x, 260.0f);
  EXPECT_EQ(value("fixed"), "");
  EXPECT_EQ(ui_textedit_state(node("fixed-root")).cursor, 0);

  input_frame("free", false, false, 0, 0, true);
  type("abcd");
  input_frame("free", false, true);  // mask asked for later: still unmasked
  EXPECT_FALSE(node("free-root")->mask);
  EXPECT_EQ(node("free-root")->size.x, 4 * 8.0f);

  set_scale(2, 1);
  ui_style_margin = 1;
  ui_style_padding = 2;
  ui_style_nine_patch_inset = 3;
  input_frame("scaled", false, false, 260, 260);
  // 260 × scale plus the borders: 2 × (margin 2 + edge 6 + padding 4).
  EXPECT_EQ(node("scaled-root")->size.x, 520.0f + 24.0f);
}

TEST_F(UI_Text_Input_Test, TheCaretAreaFollowsTheCaretLessTheScroll) {
  input_frame("name", false, false, 100, 100, true);
  type("abc");
  input_frame("name", false, false, 100, 100);
  draw();
  EXPECT_TRUE(ui_text_input_area.valid);
  EXPECT_EQ(ui_text_input_area.pos.x, 3 * 8.0f);
  EXPECT_EQ(ui_text_input_area.size.y, 16.0f);
  type(std::string(20, 'x'));
  input_frame("name", false, false, 100, 100);
  draw();
  const f32 scroll = node("name-root")->text_scroll_x;
  EXPECT_EQ(scroll, 23 * 8.0f - 100 + 2);
  input_frame("name", false, false, 100, 100);
  EXPECT_EQ(ui_text_input_area.pos.x, 23 * 8.0f - scroll);
  ui_text_input_drop_focus();
  input_frame("name", false, false, 100, 100);
  EXPECT_FALSE(ui_text_input_area.valid);
  EXPECT_FALSE(ui_text_input_wanted);
}

// Drawing with a frame around the text: margin 1, edge 2, padding 3, so the inner area starts 6
// in from the node's corner; 100 wide fields are 112 × 28.
class UI_Text_Input_Draw : public UI_Text_Input_Test {
 protected:
  void SetUp() override {
    UI_Text_Input_Test::SetUp();
    ui_style_margin = 1;
    ui_style_nine_patch_inset = 2;
    ui_style_padding = 3;
  }
  bool field_frame(std::string_view id, bool mask = false, bool focus = false) {
    return input_frame(id, false, mask, 100, 100, focus);
  }
};

const std::string PANEL = "panel panel-border-000 1,1 110x26 inset 2 edge 2";
const std::string INNER_CLIP = " clip 6,6 100x16";
std::string caret_at(f32 x, f32 y = 6) { return tprint("quad %,% 2x16 [1,1,1,1]", x, y) + INNER_CLIP; }
std::string text_at(std::string_view text, f32 x, f32 y = 6) {
  return tprint("text '%' %,% 12pt", text, x, y) + INNER_CLIP;
}

TEST_F(UI_Text_Input_Draw, AnUnfocusedLongTextStartsAtTheLeftEdge) {
  const std::string text(30, 'a');
  field_frame("name", false, true);
  type(text);
  field_frame("name");
  draw();  // focused: scrolled to the caret
  ASSERT_GT(node("name-root")->text_scroll_x, 0.0f);
  ui_text_input_drop_focus();
  field_frame("name");
  EXPECT_EQ(golden(draw()), (Lines{PANEL, text_at(text, 6)}));
  EXPECT_EQ(node("name-root")->text_scroll_x, 0.0f);
}

TEST_F(UI_Text_Input_Draw, TypingPastTheRightEdgeKeepsTheCaretOnItAndHomeScrollsBack) {
  field_frame("name", false, true);
  // 8 per character: 12 characters and the caret fit in 100; the 13th scrolls by 6, the 14th
  // by 8 more, and the caret's right side stays on the inner right edge (106).
  struct Step {
    std::string_view typed;
    Lines want;
  };
  const Step steps[] = {
      {"aaaaaaaaaaaa", {PANEL, text_at("aaaaaaaaaaaa", 6), caret_at(6 + 96)}},
      {"b", {PANEL, text_at("aaaaaaaaaaaab", 0), caret_at(104)}},
      {"c", {PANEL, text_at("aaaaaaaaaaaabc", -8), caret_at(104)}},
  };
  for (const Step& step : steps) {
    type(step.typed);
    field_frame("name");
    EXPECT_EQ(golden(draw()), step.want) << step.typed;
  }
  key(GAME_KEY::HOME);
  field_frame("name");
  EXPECT_EQ(golden(draw()), (Lines{PANEL, text_at("aaaaaaaaaaaabc", 6), caret_at(6)}));
  EXPECT_EQ(node("name-root")->text_scroll_x, 0.0f);
  // Back to the end: the caret sits after the last character, on the text's one line.
  key(GAME_KEY::END);
  field_frame("name");
  EXPECT_EQ(golden(draw()), (Lines{PANEL, text_at("aaaaaaaaaaaabc", -8), caret_at(104)}));
}

TEST_F(UI_Text_Input_Draw, TheCaretAfterEndStaysOnTheLastLine) {
  // End and Ctrl+Down put the caret past the terminating line break until the next edit clamps
  // it; it is drawn, and reported to the input method, after the last character, not on a line
  // below the field.
  for (GAME_KEY end : {GAME_KEY::END, GAME_KEY::CTRL_DOWN}) {
    const std::string id = tprint("field%", static_cast<int>(end));
    field_frame(id, false, true);
    type("abc");
    key(GAME_KEY::HOME);
    field_frame(id);
    key(end);
    field_frame(id);
    ASSERT_EQ(ui_textedit_state(node(id + "-root")).cursor, 4) << "past the line break";
    EXPECT_EQ(golden(draw()), (Lines{PANEL, text_at("abc", 6), caret_at(6 + 24)})) << static_cast<int>(end);
    EXPECT_EQ(ui_text_input_area.pos, (vec2{6 + 24, 6})) << static_cast<int>(end);
  }
}

TEST_F(UI_Text_Input_Draw, AMaskedInputDrawsBulletsAndPlacesSelectionAndCaretByThem) {
  field_frame("password", true, true);
  type("abc");
  key(GAME_KEY::ARROW_LEFT, true);
  field_frame("password", true);
  // A bullet is three bytes: 24 wide here.
  EXPECT_EQ(golden(draw()), (Lines{
                                PANEL,
                                "quad 54,6 24x16 [0.25,0.45,0.85,0.45]" + INNER_CLIP,
                                text_at("\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2", 6),
                                caret_at(6 + 48),
                            }));
}

TEST_F(UI_Text_Input_Draw, AFocusedEmptyInputDrawsOnlyThePanelAndTheCaretAtTheInnerOrigin) {
  field_frame("name");
  EXPECT_EQ(golden(draw()), (Lines{PANEL}));
  field_frame("name", false, true);
  EXPECT_EQ(golden(draw()), (Lines{PANEL, caret_at(6)}));
}

TEST_F(UI_Text_Input_Draw, ASelectionOverTwoLinesDrawsTwoRectanglesAndNeverTheLineBreak) {
  input_frame("notes", true, false, 100, 100, true);
  type("ab");
  key(GAME_KEY::RETURN);
  type("cd");
  for (int i = 0; i < 4; i++) key(GAME_KEY::ARROW_LEFT, true);
  input_frame("notes", true, false, 100, 100);
  // Two lines: 112 × 44, the inner area 100 × 32.
  const std::string clip = " clip 6,6 100x32";
  const std::string selection = " [0.25,0.45,0.85,0.45]" + clip;
  EXPECT_EQ(golden(draw()), (Lines{
                                "panel panel-border-000 1,1 110x42 inset 2 edge 2",
                                "quad 14,6 8x16" + selection,  // "b", not the line break after it
                                "text 'ab' 6,6 12pt" + clip,
                                "quad 6,22 16x16" + selection,
                                "text 'cd' 6,22 12pt" + clip,
                                "quad 14,6 2x16 [1,1,1,1]" + clip,  // the caret, after "a"
                            }));
}

TEST_F(UI_Text_Input_Draw, TheClipIsTheInnerAreaWithinTheCurrentOneAndIsRestored) {
  field_frame("name", false, true);
  type("abc");
  field_frame("name");
  Rect* input = node("name-root");
  struct Case {
    const char* name;
    ClipRect before;
    std::string want;  // the clip of every command after the panel
  };
  const Case cases[] = {
      {"no clip before: the inner area", {}, INNER_CLIP},
      {"a clip around it: the inner area", {0, 0, 500, 500, 1}, INNER_CLIP},
      {"a clip cutting it: the intersection", {50, 0, 20, 10, 1}, " clip 50,6 20x4"},
      {"a clip beside it: empty", {200, 0, 20, 20, 1}, " clip 200,6 0x14"},
  };
  for (const Case& c : cases) {
    begin_frame();
    render_clip = c.before;
    ui_draw_text_input(input);
    EXPECT_EQ(render_clip.x, c.before.x) << c.name;
    EXPECT_EQ(render_clip.y, c.before.y) << c.name;
    EXPECT_EQ(render_clip.width, c.before.width) << c.name;
    EXPECT_EQ(render_clip.height, c.before.height) << c.name;
    EXPECT_EQ(render_clip.enabled, c.before.enabled) << c.name;
    const Lines lines = golden(render_commands);
    ASSERT_EQ(lines.size(), 3u) << c.name;
    for (size_t i = 1; i < lines.size(); i++) {
      EXPECT_TRUE(lines[i].ends_with(c.want)) << c.name << ": " << lines[i];
    }
  }
}

TEST_F(UI_Text_Input_Draw, InsideAClippedContainerTheTextClipIsTheIntersection) {
  // A scroll container 30 high, without a frame of its own, holding a label 16 high and the
  // field: the field's inner area (y 22 to 38) is cut at the container's bottom (30).
  const auto declare = [](bool focus) {
    ui_style_margin = ui_style_nine_patch_inset = ui_style_padding = 0;
    ui_style_layout = UILayout::TTB;  // the container fits its children
    ui_begin("root", {0, 0});
    ui_begin_container("box", SCROLL | FIXED_HEIGHT, 30);
    ui_label("head", WHITE, 0, UITextAlignment::LEFT, false);
    ui_style_margin = 1;
    ui_style_nine_patch_inset = 2;
    ui_style_padding = 3;
    ui_text_input("name", false, false, 100, 100, focus);
    ui_end_container();
    ui_end();
  };
  frame([&] { declare(true); });
  type("ab");
  frame([&] { declare(false); });
  const Lines lines = golden(draw());
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "text 'head' 0,0 12pt clip 0,0 112x30");
  EXPECT_EQ(lines[1], "panel panel-border-000 1,17 110x26 inset 2 edge 2 clip 0,0 112x30");
  EXPECT_EQ(lines[2], "text 'ab' 6,22 12pt clip 6,22 100x8");
}

TEST_F(UI_Text_Input_Draw, TheCaretShowsAtOnceAfterTypingAndBlinksWithAOneSecondPeriod) {
  field_frame("name", false, true);
  // The blink clock advances by the frame's time in each draw; visible in the first half second.
  struct Step {
    f32 delta;
    bool shown;
  };
  const Step steps[] = {{0.0f, true}, {0.25f, true}, {0.3f, false}, {0.4f, false}, {0.1f, true}, {0.4f, true},
                        {0.1f, false}};
  f32 clock = 0;
  for (const Step& step : steps) {
    clock += step.delta;
    ui_frame_delta_seconds = step.delta;
    EXPECT_EQ(golden(draw()).size(), step.shown ? 2u : 1u) << "at " << clock << " s";
  }
  ui_frame_delta_seconds = 0.016f;
  type("a");
  field_frame("name");
  EXPECT_EQ(golden(draw()), (Lines{PANEL, text_at("a", 6), caret_at(6 + 8)}));
}

// Every block the recording allocator gets back must be zero; the live ones are tracked so the
// test can look for the typed characters anywhere.
struct Recording {
  std::map<void*, size_t> live;
  int released = 0, released_dirty = 0;
};
Recording recording;
void* recording_allocate(void*, size_t size, size_t alignment) {
  void* p = heap_allocator().alloc(size, alignment);
  recording.live[p] = size;
  return p;
}
void recording_release(void*, void* memory, size_t size) {
  recording.released++;
  const auto* bytes = static_cast<const unsigned char*>(memory);
  for (size_t i = 0; i < size; i++) {
    if (bytes[i] != 0) {
      recording.released_dirty++;
      break;
    }
  }
  recording.live.erase(memory);
  heap_allocator().free(memory, size);
}

class UI_Masked_Input_Test : public UI_Text_Input_Test {
 protected:
  void SetUp() override {
    UI_Text_Input_Test::SetUp();
    recording = {};
    ui_text_input_backing = &allocator_;
  }
  void TearDown() override {
    UI_Text_Input_Test::TearDown();
    ui_text_input_backing = nullptr;
  }
  Allocator allocator_{recording_allocate, nullptr, recording_release, nullptr};
};

TEST_F(UI_Masked_Input_Test, APasswordLeavesNoCopyInFreedBlocksHistoryClipboardOrValues) {
  input_frame("password", false, true, 0, 0, true);
  type("secret-password-typed-one-by-one");  // the text grows its block several times
  key(GAME_KEY::BACKSPACE);
  key(GAME_KEY::ARROW_LEFT, true);
  key(GAME_KEY::ARROW_LEFT, true);
  key(GAME_KEY::DELETE);  // a deleted selection: the engine would have kept it for undo
  key(GAME_KEY::ARROW_LEFT, true);
  fake_clipboard = "clip";
  key(GAME_KEY::COPY);
  key(GAME_KEY::CUT);
  frame([&] {
    ui_begin("root", {0, 0});
    ui_text_input("password", false, true, 0, 0, false);
    for (const InputEvent& event : input_events) EXPECT_TRUE(event.consumed);
    ui_end();
  });
  EXPECT_EQ(fake_clipboard, "clip");
  EXPECT_EQ(value("password"), "secret-password-typed-one-by-");
  EXPECT_GT(recording.released, 2);
  EXPECT_EQ(recording.released_dirty, 0);

  // What the widget keeps to measure and draw it is bullets, one per character.
  const UI_Text_Input_Layout& layout = node("password-root")->text_input_layout;
  std::string bullets;
  for (int i = 0; i < 29; i++) bullets += "\xE2\x80\xA2";
  EXPECT_EQ(std::string(layout.text.begin(), layout.text.end()), bullets);

  const StbUndoState& undo = ui_textedit_state(node("password-root")).undostate;
  EXPECT_EQ(undo.undo_point, 0);
  for (u32 c : undo.undo_char) ASSERT_EQ(c, 0u);

  // A value handed out is zeroed when the frame's text storage is emptied.
  const std::string_view handed = under_root([] { return ui_text_input_value("password"); });
  ASSERT_EQ(handed, "secret-password-typed-one-by-");
  input_frame("password", false, true);
  for (char c : handed) ASSERT_EQ(c, 0);

  // Clearing and freeing the node give back zeroed blocks only.
  clear("password");
  EXPECT_EQ(value("password"), "");
  input_frame("password", false, true, 0, 0, true);
  type("again");
  input_frame("password", false, true);
  frame([] {});  // not declared: the node is freed
  EXPECT_EQ(node("password-root"), nullptr);
  EXPECT_TRUE(recording.live.empty());
  EXPECT_EQ(recording.released_dirty, 0);
}

}  // namespace
