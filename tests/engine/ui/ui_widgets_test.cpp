// The structural widgets: container heights and their contract checks, wheel scrolling,
// windows (stable sizes, dragging, resizing, the viewport), labels and headings, the
// interaction roll-up.
#include <gtest/gtest.h>

#include "ui_fixture.h"

namespace ui_widgets_test {

using namespace ui_testing;

// Nothing but the size is set, so an icon made from it serves as content of exactly known
// dimensions.
Sprite block(f32 width, f32 height) {
  Sprite sprite;
  sprite.size = {width, height};
  return sprite;
}

// Works from last-frame geometry, so the node must have been through a finished frame before the
// result is a useful mouse position.
vec2 centre_of(const Rect* node) { return node->last_frame_pos + node->last_frame_size * 0.5f; }

class UI_Widgets : public UI_Test {
 protected:
  // The layout is chosen after the base SetUp, so that top-to-bottom is what stands when a test
  // body starts.
  void SetUp() override {
    UI_Test::SetUp();
    ui_style_layout = UILayout::TTB;
  }
};

TEST_F(UI_Widgets, ScrollContainerHeightsFollowTheirMaximumAndFlags) {
  // The name is both the trace label and the container's key, so each case needs its own name to
  // get its own node.
  struct Case {
    const char* name;
    u8 flags;
    f32 max_height, content;
    f32 height, content_height;  // size y, min_size y
  };
  // The container's margin 2: 4 of spacing.
  const Case cases[] = {
      {"content over the maximum: the maximum", SCROLL, 200, 500, 200, 504},
      {"fixed height over short content: the maximum", SCROLL | FIXED_HEIGHT, 200, 50, 200, 54},
      {"short content without fixed height: the content", SCROLL, 200, 50, 54, 54},
      {"no maximum: the content", SCROLL, 0, 500, 504, 504},
      {"not scrolling: the content", CONTAINER_NONE, 200, 500, 504, 504},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    frame([&] {
      ui_begin("root", {0, 0});
      // The margin applies to the container alone and is back at 0 before the icon, so the icon
      // adds exactly its own height. Content of 500 gives 500 + 2 × 2 = 504, which a maximum of
      // 200 cuts to 200, while content of 50 gives 54 and stays below it.
      ui_style_margin = 2;
      ui_begin_container(c.name, c.flags, c.max_height);
      ui_style_margin = 0;
      ui_icon("content", block(10, c.content));
      ui_end_container();
      ui_end();
    });
    // A node's key is its own name followed by the names of the nodes around it, innermost first.
    const Rect* box = node(std::string(c.name) + "-root");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->size.y, c.height);
    EXPECT_EQ(box->min_size.y, c.content_height);
    // The maximum follows the resolved height, not the argument: without scrolling, a max_height
    // of 200 still ends as 504.
    EXPECT_EQ(box->max_size.y, c.height);
  }
}

// A GROW scroll container without a maximum is 0 high until growth gives it its parent's free
// height.
TEST_F(UI_Widgets, AGrowScrollContainerWithoutMaximumTakesItsHeightFromGrowth) {
  // Starts at a value the layout is not expected to give, so the 0 checked below must have been
  // read inside the frame.
  f32 declared = -1;
  // In force while both root and list are opened, so root grows to 600 as well and has that height
  // to pass on.
  ui_style_sizing_y = UISizing::GROW;
  frame([&] {
    ui_begin("root", {0, 0});
    ui_begin_container("list", SCROLL, 0);
    // Switched off before the icon so that only the containers grow and the item keeps its 1000.
    ui_style_sizing_y = UISizing::NONE;
    ui_icon("item", block(10, 1000));
    ui_end_container();
    // Read after the list closes but before root does, when growth has not yet been handed out.
    // The 1000 of content does not show in the height at this point.
    declared = node("list-root")->size.y;
    ui_end();
  });
  EXPECT_EQ(declared, 0);
  EXPECT_EQ(node("root")->size.y, 600);
  EXPECT_EQ(node("list-root")->size.y, 600);
}

TEST_F(UI_Widgets, ContainerContractChecksNameTheContainer) {
  struct Case {
    const char* name;
    u8 flags;
    f32 max_height;
    UISizing sizing_y;
    const char* message;
  };
  // Each case breaks one rule and keeps the others, so one message is expected per case.
  // FIXED_HEIGHT needs SCROLL, a positive maximum and a sizing other than GROW.
  const Case cases[] = {
      {"fixed without scroll", FIXED_HEIGHT, 100, UISizing::NONE,
       "UI container 'fixed without scroll' uses FIXED_HEIGHT without SCROLL."},
      {"fixed without height", SCROLL | FIXED_HEIGHT, 0, UISizing::NONE,
       "UI container 'fixed without height' uses FIXED_HEIGHT without a positive max_height."},
      {"fixed and growing", SCROLL | FIXED_HEIGHT, 100, UISizing::GROW,
       "UI container 'fixed and growing' combines FIXED_HEIGHT with sizing_y = .GROW."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one iteration, so messages from an earlier case cannot mix with this one's.
    Assert_Capture asserts;
    ui_style_sizing_y = c.sizing_y;
    frame([&] {
      ui_begin_container(c.name, c.flags, c.max_height);
      ui_end_container();
    });
    // Comparing the whole list also fails on a second, unexpected message, not just on a missing
    // one.
    EXPECT_EQ(asserts.all(), std::vector<std::string>{c.message});
  }
  Assert_Capture asserts;
  // The last case left GROW behind; the window check must not depend on it.
  ui_style_sizing_y = UISizing::NONE;
  frame([] {
    // One zero side is enough for the complaint, even though the height of 300 is positive.
    ui_begin_window("Stats", UILayout::NONE, UIWindowSizing::STABLE, {0, 300});
    ui_end_window();
  });
  EXPECT_EQ(asserts.all(),
            std::vector<std::string>{"Stable UI window 'Stats' requires a positive content_size; received (0, 300)."});
}

// Every unconsumed wheel message over a scrolling container moves it 40 × S and is taken.
TEST_F(UI_Widgets, WheelNotchesScrollByFortyTimesTheScale) {
  // The wanted offset is the sum of the notches × 40 × scale: -1 at 1.5 gives -60, and -2 followed
  // by 1 gives -40. Scrolling down makes the offset negative.
  struct Case {
    const char* name;
    f32 scale;
    std::vector<f32> notches;
    f32 want;
  };
  const Case cases[] = {
      {"one notch down", 1, {-1}, -40},
      {"two messages both apply", 1, {-1, -1}, -80},
      {"at scale 1.5", 1.5f, {-1}, -60},
      {"back up towards the top", 1, {-2, 1}, -40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same keys return in each case, so the state is reset to keep an earlier offset from
    // adding to this one. The layout is chosen again afterwards.
    ui_reset();
    ui_style_layout = UILayout::TTB;
    set_scale(c.scale, 1);
    auto declare = [] {
      ui_begin("root", {0, 0});
      ui_begin_container("list", SCROLL, 100);
      // 1000 of content in a list of 100 leaves far more room than the largest scroll here, so the
      // end of the content does not limit the result.
      ui_icon("long", block(50, 1000));
      ui_end_container();
      ui_begin_container("plain", CONTAINER_NONE, 0);
      ui_icon("short", block(50, 50));
      ui_end_container();
      ui_end();
    };
    // The first frame only gives the list its geometry, with the mouse kept off the widgets; the
    // mouse can be aimed at the list only after that.
    test_world.mouse = {-100, -100};
    frame(declare);
    test_world.mouse = centre_of(node("list-root"));
    for (f32 notch : c.notches) wheel(notch);
    // The frame is opened and closed by hand so that the consumed flags can be read after the
    // widgets are declared and before the messages are cleared.
    ui_new_frame();
    declare();
    for (const InputEvent& event : input_events) EXPECT_TRUE(event.consumed);
    ui_end_frame();
    input_events.clear();
    EXPECT_FLOAT_EQ(node("list-root")->offset_y, c.want);
  }
  // Over a plain container nothing scrolls and the world keeps the wheel.
  test_world.mouse = centre_of(node("plain-root"));
  // Asked between frames, so the answer comes from the plain container as the last case's final
  // frame left it.
  EXPECT_FALSE(ui_captures_mouse_wheel(test_world.mouse));
  wheel(-1);
  ui_new_frame();
  ui_begin("root", {0, 0});
  ui_begin_container("plain", CONTAINER_NONE, 0);
  ui_icon("short", block(50, 50));
  ui_end_container();
  ui_end();
  EXPECT_FALSE(input_events[0].consumed);
  ui_end_frame();
}

class UI_Window : public UI_Widgets {
 protected:
  // A content window of one icon, placed at (100, 100) after its first frame.
  void declare() {
    ui_begin_window("Win", UILayout::TTB, UIWindowSizing::CONTENT, {0, 0});
    ui_icon("icon", block(60, 40));
    ui_end_window();
  }
  // The node exists only after a first frame, so the position is written then. The second frame
  // carries it into the last-frame geometry that empty_area and centre_of read.
  void open_at(vec2 pos) {
    frame([&] { declare(); });
    node("Win")->pos = pos;
    frame([&] { declare(); });
  }
  // A frame in which the mouse has moved by `delta`, with the buttons held as given and the
  // messages queued before it.
  void step(vec2 delta, bool left, bool right) {
    test_world.delta = delta;
    test_world.left = left;
    test_world.right = right;
    // The mouse moves before the frame runs, so position and delta agree when the window handles
    // them. The delta is cleared afterwards so that it counts for one frame only.
    test_world.mouse = test_world.mouse + delta;
    frame([&] { declare(); });
    test_world.delta = {0, 0};
  }
  // A point just inside the top left corner, clear of the icon, so a press there reaches the
  // window itself. The window must have been declared before.
  vec2 empty_area() const { return ui_rects.find("Win")[0]->last_frame_pos + vec2{4, 4}; }
};

TEST_F(UI_Window, DraggingTheEmptyAreaMovesTheWindowUntilTheButtonIsReleased) {
  open_at({100, 100});
  test_world.mouse = empty_area();
  press(MOUSE_BUTTON::LEFT);
  // A step without movement lets the press start the drag on its own; the next step then moves the
  // window by exactly its delta, from (100, 100) to (130, 120).
  step({0, 0}, true, false);
  EXPECT_TRUE(node("Win")->dragging);
  step({30, 20}, true, false);
  EXPECT_EQ(node("Win")->pos, (vec2{130, 120}));
  release(MOUSE_BUTTON::LEFT);
  step({0, 0}, false, false);
  EXPECT_FALSE(node("Win")->dragging);
  // Movement after the release must leave the position alone, which shows that the drag is over
  // and not merely paused.
  step({25, 25}, false, false);
  EXPECT_EQ(node("Win")->pos, (vec2{130, 120}));
}

TEST_F(UI_Window, PressingAWidgetInsideDoesNotDrag) {
  open_at({100, 100});
  test_world.mouse = centre_of(node("icon-Win"));
  press(MOUSE_BUTTON::LEFT);
  step({0, 0}, true, false);
  EXPECT_FALSE(node("Win")->dragging);
  EXPECT_TRUE(node("Win")->interacted) << "its icon was hovered";
  // The button is still held and the mouse moves, yet the window stays: a press that began on the
  // icon does not turn into a drag later.
  step({30, 20}, true, false);
  EXPECT_EQ(node("Win")->pos, (vec2{100, 100}));
}

// The viewport clamp lets the mouse leave the window while dragging; its release there reaches
// no widget, yet the drag ends because the button is no longer held.
TEST_F(UI_Window, ADragEndsWhenTheButtonIsUpEvenIfReleasedOutsideTheWindow) {
  open_at({600, 100});
  test_world.mouse = empty_area();
  press(MOUSE_BUTTON::LEFT);
  step({0, 0}, true, false);
  step({300, 0}, true, false);  // the window stops at the right edge, the mouse goes on
  const vec2 stopped = node("Win")->pos;
  // The viewport is 800 wide, so the window's right edge rests at 800 while the mouse, started
  // near 604, is at about 904.
  EXPECT_EQ(stopped.x, 800 - node("Win")->size.x);
  release(MOUSE_BUTTON::LEFT);
  step({0, 0}, false, false);
  EXPECT_FALSE(node("Win")->dragging);
  step({-200, 50}, false, false);
  EXPECT_EQ(node("Win")->pos, stopped) << "the window does not follow a mouse with no button held";
}

TEST_F(UI_Window, TheRightButtonResizesDownToTheMinimumAndTheWindowStaysInTheViewport) {
  open_at({100, 100});
  const vec2 start = node("Win")->size;
  test_world.mouse = empty_area();
  press(MOUSE_BUTTON::RIGHT);
  step({0, 0}, false, true);
  EXPECT_TRUE(node("Win")->resizing);
  // The mouse delta is added to the size one to one on both axes.
  step({50, 30}, false, true);
  EXPECT_EQ(node("Win")->size, (start + vec2{50, 30}));
  step({-500, -500}, false, true);
  EXPECT_EQ(node("Win")->size, node("Win")->min_size) << "never below its content";
  // Resizing is not limited to the viewport's width, unlike the size of a stable window. Only the
  // position is clamped, and it goes to 0 because no position could fit the whole width.
  step({900, 0}, false, true);
  EXPECT_GT(node("Win")->size.x, 800);
  EXPECT_EQ(node("Win")->pos.x, 0) << "wider than the viewport: pinned at 0";
  step({0, 0}, false, false);
  EXPECT_FALSE(node("Win")->resizing);
}

TEST_F(UI_Window, AStableWindowIsSizedFromItsContentSizeAndTheViewport) {
  ui_style_margin = 1;
  ui_style_padding = 2;
  frame([] {
    ui_begin_window("Stable", UILayout::TTB, UIWindowSizing::STABLE, {300, 200});
    ui_end_window();
  });
  // Title "Stable" at 24 points: 96 × 32; spacing 2 × 3.
  EXPECT_EQ(node("Stable")->size, (vec2{306, 238}));
  // The window is centred in the 800 × 600 viewport: (800 - 306) / 2 = 247 and (600 - 238) / 2 =
  // 181, where 306 is 300 + 6 and 238 is 200 + 32 + 6.
  EXPECT_EQ(node("Stable")->pos, (vec2{247, 181}));
  // The same window is declared again with a larger content size, so its size has to be worked out
  // anew and then cut to the viewport, which leaves (0, 0) as its position.
  frame([] {
    ui_begin_window("Stable", UILayout::TTB, UIWindowSizing::STABLE, {2000, 2000});
    ui_end_window();
  });
  EXPECT_EQ(node("Stable")->size, (vec2{800, 600}));
  EXPECT_EQ(node("Stable")->pos, (vec2{0, 0}));
}

TEST_F(UI_Widgets, LabelsTakeTheirSlotTimesTheScaleOrTheirTextPlusSpacing) {
  set_scale(1.5f, 1);
  ui_style_margin = 1;
  ui_style_padding = 1;
  frame([] {
    ui_begin("root", {0, 0});
    // With a slot the width is 120 × 1.5 = 180, whether the text is shorter or, at 32 × 12 = 384,
    // longer. Without one, "free" takes 4 × 12 + 6 = 54. A slot of 1 becomes 1.5 and is raised to
    // the spacing of 6.
    ui_label("short", WHITE, 120, UITextAlignment::LEFT, false);
    ui_label("a much longer text than the slot", WHITE, 120, UITextAlignment::LEFT, false);
    ui_label("free", WHITE, 0, UITextAlignment::LEFT, false);
    ui_label("tiny", WHITE, 1, UITextAlignment::LEFT, false);
    ui_end();
  });
  // At scale 1.5 a byte is 12 wide and a line 24 high; spacing 2 × (1.5 + 1.5).
  EXPECT_EQ(node("short-root")->size, (vec2{180, 30}));
  EXPECT_EQ(node("a much longer text than the slot-root")->size, (vec2{180, 30}));
  EXPECT_EQ(node("free-root")->size, (vec2{54, 30}));
  EXPECT_EQ(node("tiny-root")->size, (vec2{6, 30})) << "a slot is never narrower than its spacing";
  EXPECT_TRUE(node("short-root")->text_has_slot);
  EXPECT_FALSE(node("free-root")->text_has_slot);
}

TEST_F(UI_Widgets, WrappedLabelsGrowDownwardsInTheirSlot) {
  frame([] {
    ui_begin("root", {0, 0});
    ui_label("one two three four", WHITE, 64, UITextAlignment::LEFT, true);
    ui_label("no slot, no wrap", WHITE, 0, UITextAlignment::LEFT, true);
    ui_end();
  });
  // A slot of 64 holds 8 bytes of 8 each, so the text breaks into "one two", "three" and "four": 3
  // lines of 16 make 48. Without a slot the wrap request is dropped, and 16 bytes stay on one line
  // of 128.
  EXPECT_EQ(node("one two three four-root")->size, (vec2{64, 48}));
  EXPECT_TRUE(node("one two three four-root")->text_wrap);
  EXPECT_FALSE(node("no slot, no wrap-root")->text_wrap);
  EXPECT_EQ(node("no slot, no wrap-root")->size, (vec2{128, 16}));
}

TEST_F(UI_Widgets, HeadingsAndTitlesUseTheirSizeAndRestoreTheFont) {
  // Differs from the heading's 16 and the title's 24, so a size left behind by either would show
  // in the label declared after them.
  ui_style_font = 10;
  frame([] {
    ui_begin("root", {0, 0});
    ui_heading("Heading", WHITE, 0, UITextAlignment::LEFT, false);
    ui_title("Title", WHITE, 0, UITextAlignment::LEFT, false);
    ui_label("Body", WHITE, 0, UITextAlignment::LEFT, false);
    ui_end();
  });
  EXPECT_EQ(ui_style_font, 10);
  EXPECT_EQ(node("Heading-root")->font, 16);
  EXPECT_EQ(node("Title-root")->font, 24);
  EXPECT_EQ(node("Body-root")->font, 10);
}

// A hovered label reports it and takes the clicks over it; closing containers carry a hovered
// leaf's flag up to their window, and a window to the node open around it.
TEST_F(UI_Widgets, HoverRollsUpThroughClosingContainers) {
  bool hovered = false;
  auto declare = [&] {
    ui_begin("root", {0, 0});
    ui_begin_container("outer", CONTAINER_NONE, 0);
    ui_begin_container("inner", CONTAINER_NONE, 0);
    hovered = ui_label_hovered("Buy", WHITE, 0, UITextAlignment::LEFT, false);
    ui_end_container();
    ui_end_container();
    ui_end();
  };
  frame(declare);
  // The key lists the containers from the inside out. The point is valid because the frame before
  // has laid the label out.
  test_world.mouse = centre_of(node("Buy-inner-outer-root"));
  press(MOUSE_BUTTON::LEFT);
  // Run by hand because both the hover result and the consumed press are checked before the frame
  // ends.
  ui_new_frame();
  declare();
  EXPECT_TRUE(hovered);
  EXPECT_TRUE(input_events[0].consumed);
  EXPECT_FALSE(node("inner-outer-root")->interacted) << "labels do not set their own flag";
  ui_end_frame();
  input_events.clear();

  auto with_icon = [&] {
    ui_begin("root", {0, 0});
    ui_begin_container("outer", CONTAINER_NONE, 0);
    ui_begin_container("inner", CONTAINER_NONE, 0);
    ui_icon("coin", block(20, 20));
    ui_end_container();
    ui_end_container();
    ui_end();
  };
  frame(with_icon);
  test_world.mouse = centre_of(node("coin-inner-outer-root"));
  // No press is queued for this frame, so hovering the icon alone must set the flag on it and on
  // each container around it.
  frame(with_icon);
  EXPECT_TRUE(node("coin-inner-outer-root")->interacted);
  EXPECT_TRUE(node("inner-outer-root")->interacted);
  EXPECT_TRUE(node("outer-root")->interacted);
}

}  // namespace ui_widgets_test

namespace ui_widgets_test {

s64 measured = 0;
// Passes on the result of fixed_advance_measure unchanged, so sizes stay predictable while the
// calls are counted.
GpuTextMetrics counting_measure(std::string_view text, f32 pixel_size) {
  measured++;
  return fixed_advance_measure(text, pixel_size);
}

// Shaping is what measuring costs: a text shown again at the same size is measured once, and
// gives the same size; a label whose text changes under its key, a new size or a new measurer
// measure again.
TEST_F(UI_Widgets, TextsShownAgainAreNotMeasuredAgainAndKeepTheirSizes) {
  ui_text_port().measure_pixels = counting_measure;
  const char* status = "Playing###status";
  auto declare = [&] {
    ui_begin("root", {0, 0});
    ui_label("Gold: 12", WHITE, 0, UITextAlignment::LEFT, false);
    // The part from ## on separates the key but is not shown, so this label shares the measurement
    // of the one above. That is why three labels cost two calls.
    ui_label("Gold: 12##copy", WHITE, 0, UITextAlignment::LEFT, false);
    ui_label(status, WHITE, 0, UITextAlignment::LEFT, false);
    ui_end();
  };
  frame(declare);
  const s64 first = measured;
  EXPECT_EQ(first, 2) << "one text at one size, and the status";
  for (int i = 0; i < 3; i++) frame(declare);
  EXPECT_EQ(measured, first);
  EXPECT_EQ(node("Gold: 12-root")->size, (vec2{64, 16}));
  EXPECT_EQ(node("status-root")->size, (vec2{56, 16}));

  // The part after ### is the whole key, so the node stays the same while its text shrinks from 7
  // bytes (56) to 6 (48). Only this text is measured again.
  status = "Paused###status";
  frame(declare);
  EXPECT_EQ(measured, first + 1);
  EXPECT_EQ(node("status-root")->size, (vec2{48, 16})) << "the new text's size";

  // A new scale changes the pixel size of both distinct texts, which adds two calls to the one for
  // "Paused".
  set_scale(2, 1);
  frame(declare);
  EXPECT_EQ(measured, first + 3);
  EXPECT_EQ(node("Gold: 12-root")->size, (vec2{128, 32}));

  // Doubles only the width, so 128 becomes 256 while the height stays 32. A kept measurement would
  // still give 128.
  ui_text_port().measure_pixels = [](std::string_view text, f32 pixel_size) {
    GpuTextMetrics m = fixed_advance_measure(text, pixel_size);
    m.width *= 2;
    return m;
  };
  frame(declare);
  EXPECT_EQ(node("Gold: 12-root")->size, (vec2{256, 32})) << "a new measurer: nothing kept";
}

}  // namespace ui_widgets_test
