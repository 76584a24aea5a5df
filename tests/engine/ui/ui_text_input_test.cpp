// Text inputs over frames: focus, the frame's key and character messages, clipboard, sizing,
// the caret area; their drawing as command lists; and the masked input's hardening, seen through
// a recording allocator.
#include <cstring>
#include <map>
#include <string>

#include "engine/ui/ui_text_input.h"
#include "ui_fixture.h"

namespace {

using namespace ui_testing;

std::string fake_clipboard;
void fake_clipboard_get(UI_Secure_Bytes* out) { out->assign(fake_clipboard.begin(), fake_clipboard.end()); }
void fake_clipboard_set(std::string_view text) { fake_clipboard = std::string(text); }

void key(INPUT_KEY k, bool shift = false) {
  Input_Event event;
  event.kind = INPUT_EVENT_KIND::KEY_DOWN;
  event.key = k;
  event.shift = shift;
  input_events.push_back(event);
}
void type(std::string_view text) {
  for (char c : text) {
    Input_Event event;
    event.kind = INPUT_EVENT_KIND::TEXT;
    event.codepoint = static_cast<u8>(c);
    input_events.push_back(event);
  }
}

std::vector<RenderCommand> of_kind(const std::vector<RenderCommand>& commands, RenderCommandKind kind) {
  std::vector<RenderCommand> out;
  for (const RenderCommand& c : commands) {
    if (c.kind == static_cast<u8>(kind)) out.push_back(c);
  }
  return out;
}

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
  key(KEY_ENTER);
  key(KEY_ENTER);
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
  key(KEY_ENTER);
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

  key(KEY_LEFT);
  key(KEY_RIGHT);
  key(KEY_W);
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
  key(KEY_PASTE);
  input_frame("name");
  EXPECT_EQ(value("name"), "ab\ncd");  // pasted only: no terminator to drop
  EXPECT_EQ(node("name-root")->size.y, 2 * 16.0f);
  EXPECT_EQ(node("name-root")->size.x, 2 * 8.0f);

  clear("name");
  fake_clipboard = "x\xE2\x82";
  key(KEY_PASTE);
  input_frame("name");
  const UI_Code_Points& text = node("name-root")->input_text;
  ASSERT_EQ(text.size(), 2u);
  EXPECT_EQ(text[0], u32('x'));
  EXPECT_EQ(text[1], 0xFFFDu);
}

TEST_F(UI_Text_Input_Test, CopyAndCutPutTheSelectionOnTheClipboard) {
  input_frame("name", false, false, 0, 0, true);
  type("hello");
  key(KEY_LEFT, true);
  key(KEY_LEFT, true);
  key(KEY_COPY);
  input_frame("name");
  EXPECT_EQ(fake_clipboard, "lo");
  key(KEY_LEFT, true);
  key(KEY_CUT);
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
  EXPECT_EQ(node("fixed-root")->textedit_state.cursor, 0);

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

TEST_F(UI_Text_Input_Test, DrawingScrollsToTheCaretAndDrawsSelectionTextAndCaret) {
  // Unfocused: a long text starts at the left edge.
  input_frame("name", false, false, 100, 100, true);
  type(std::string(30, 'a'));
  input_frame("name", false, false, 100, 100);
  ui_text_input_drop_focus();
  input_frame("name", false, false, 100, 100);
  std::vector<RenderCommand> commands = draw();
  ASSERT_EQ(of_kind(commands, RenderCommandKind::GpuText).size(), 1u);
  EXPECT_EQ(of_kind(commands, RenderCommandKind::GpuText)[0].gpu_text.position.x, 0.0f);
  EXPECT_EQ(of_kind(commands, RenderCommandKind::ColoredQuad).size(), 0u);

  // Focused at the end: the caret's right side on the inner right edge; Home scrolls back.
  input_frame("name", false, false, 100, 100, true);
  commands = draw();
  std::vector<RenderCommand> quads = of_kind(commands, RenderCommandKind::ColoredQuad);
  ASSERT_EQ(quads.size(), 1u);
  EXPECT_EQ(quads[0].colored_quad.position.x + quads[0].colored_quad.size.x, 100.0f);
  EXPECT_EQ(commands[0].kind, static_cast<u8>(RenderCommandKind::Panel));
  EXPECT_EQ(quads[0].clip.width, 100.0f);
  key(KEY_HOME);
  input_frame("name", false, false, 100, 100);
  draw();
  EXPECT_EQ(node("name-root")->text_scroll_x, 0.0f);
  EXPECT_FALSE(render_clip.enabled);  // the disabled clip came back
}

TEST_F(UI_Text_Input_Test, SelectionsAreDrawnPerLineAndMaskedInputsAsBullets) {
  input_frame("notes", true, false, 0, 0, true);
  type("ab");
  key(KEY_ENTER);
  type("cd");
  key(KEY_LEFT, true);
  key(KEY_LEFT, true);
  key(KEY_LEFT, true);
  key(KEY_LEFT, true);
  input_frame("notes", true);
  std::vector<RenderCommand> quads = of_kind(draw(), RenderCommandKind::ColoredQuad);
  ASSERT_EQ(quads.size(), 3u);  // two selection rectangles, the caret
  EXPECT_EQ(quads[0].colored_quad.position, (vec2{8, 0}));
  EXPECT_EQ(quads[0].colored_quad.size, (vec2{8, 16}));  // "b", never the line break
  EXPECT_EQ(quads[1].colored_quad.position, (vec2{0, 16}));
  EXPECT_EQ(quads[1].colored_quad.size, (vec2{16, 16}));
  EXPECT_EQ(quads[2].colored_quad.position, (vec2{8, 0}));  // the caret

  input_frame("password", false, true, 0, 0, true);
  type("abc");
  key(KEY_LEFT, true);
  input_frame("password", false, true);
  const std::vector<RenderCommand> commands = draw();
  const std::vector<RenderCommand> texts = of_kind(commands, RenderCommandKind::GpuText);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].gpu_text.text, "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2");
  quads = of_kind(commands, RenderCommandKind::ColoredQuad);
  ASSERT_EQ(quads.size(), 2u);
  EXPECT_EQ(quads[0].colored_quad.position.x, 2 * 24.0f);  // selection at bullet widths
  EXPECT_EQ(quads[0].colored_quad.size.x, 24.0f);
  EXPECT_EQ(quads[1].colored_quad.position.x, 2 * 24.0f);  // the caret
}

TEST_F(UI_Text_Input_Test, AnEmptyFocusedInputDrawsPanelAndCaretAndTheCaretBlinks) {
  input_frame("name", false, false, 0, 0, true);
  std::vector<RenderCommand> commands = draw();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].kind, static_cast<u8>(RenderCommandKind::Panel));
  EXPECT_EQ(commands[1].colored_quad.position, (vec2{0, 0}));
  EXPECT_EQ(commands[1].colored_quad.size, (vec2{2, 16}));

  ui_frame_delta_seconds = 0.5f;
  EXPECT_EQ(of_kind(draw(), RenderCommandKind::ColoredQuad).size(), 0u);  // 0.516 s: hidden
  EXPECT_EQ(of_kind(draw(), RenderCommandKind::ColoredQuad).size(), 1u);  // 1.016 s: shown again
  EXPECT_EQ(of_kind(draw(), RenderCommandKind::ColoredQuad).size(), 0u);
  type("a");
  input_frame("name");
  EXPECT_EQ(of_kind(draw(), RenderCommandKind::ColoredQuad).size(), 1u);  // typing shows it at once
}

TEST_F(UI_Text_Input_Test, InsideAClippedContainerTheTextClipIsTheIntersection) {
  frame([&] {
    ui_begin("root", {0, 0});
    ui_begin_container("box", SCROLL | FIXED_HEIGHT, 10);
    ui_text_input("name", false, false, 100, 100, false);
    ui_end_container();
    ui_end();
  });
  frame([&] {
    ui_begin("root", {0, 0});
    ui_begin_container("box", SCROLL | FIXED_HEIGHT, 10);
    ui_text_input("name", false, false, 100, 100, true);
    ui_end_container();
    ui_end();
  });
  const std::vector<RenderCommand> quads = of_kind(draw(), RenderCommandKind::ColoredQuad);
  ASSERT_FALSE(quads.empty());
  const RenderCommand& caret = quads.back();
  EXPECT_EQ(caret.clip.height, 10.0f);
  EXPECT_EQ(caret.clip.width, 100.0f);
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
  key(KEY_BACKSPACE);
  key(KEY_LEFT, true);
  key(KEY_LEFT, true);
  key(KEY_DELETE);  // a deleted selection: the engine would have kept it for undo
  key(KEY_LEFT, true);
  fake_clipboard = "clip";
  key(KEY_COPY);
  key(KEY_CUT);
  frame([&] {
    ui_begin("root", {0, 0});
    ui_text_input("password", false, true, 0, 0, false);
    for (const Input_Event& event : input_events) EXPECT_TRUE(event.consumed);
    ui_end();
  });
  EXPECT_EQ(fake_clipboard, "clip");
  EXPECT_EQ(value("password"), "secret-password-typed-one-by-");
  EXPECT_GT(recording.released, 2);
  EXPECT_EQ(recording.released_dirty, 0);

  const StbUndoState& undo = node("password-root")->textedit_state.undostate;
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
