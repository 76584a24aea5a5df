// Input over two or more frames (hit tests use last frame's rectangles): first frames, the
// surface that owns the mouse, unframed roots that let the world have its clicks, scrolled-out
// widgets, consumed and middle-button messages, and wheel capture.
#include <gtest/gtest.h>

#include "ui_fixture.h"

namespace ui_input_test {

using namespace ui_testing;

Sprite square(f32 side) {
  Sprite sprite;
  sprite.size = {side, side};
  return sprite;
}

vec2 centre_of(const Rect* node) { return node->last_frame_pos + node->last_frame_size * 0.5f; }

bool consumed(size_t i) { return i < input_events.size() && input_events[i].consumed; }

class UI_Input : public UI_Test {
 protected:
  void SetUp() override {
    UI_Test::SetUp();
    ui_style_layout = UILayout::TTB;
  }
};

// The icon is 40 × 30 plus a margin of 5 on each side, at (0, 0) after its first frame.
TEST_F(UI_Input, HitTestsTakeLastFramesRectangleLessTheMarginEdgesIncluded) {
  auto declare = [] {
    ui_begin("root", {0, 0});
    ui_style_margin = 5;
    Sprite sprite;
    sprite.size = {40, 30};
    ui_icon("icon", sprite);
    ui_style_margin = 0;
    ui_end();
  };
  frame(declare);
  frame(declare);
  const Rect* icon = node("icon-root");
  ASSERT_EQ(icon->last_frame_size, (vec2{50, 40}));
  struct Case {
    vec2 point;
    bool hit;
  };
  const Case cases[] = {{{5, 5}, true},      {{45, 35}, true},   {{4.9f, 20}, false},
                        {{20, 35.1f}, false}, {{25, 20}, true},   {{0, 0}, false}};
  for (const Case& c : cases) EXPECT_EQ(is_in_rect(icon, c.point), c.hit) << c.point.x << ", " << c.point.y;
}

TEST_F(UI_Input, ANodesFirstFrameIsNotHoverable) {
  test_world.mouse = {10, 8};
  bool hovered[2] = {true, false};
  for (bool& h : hovered) {
    frame([&] {
      ui_begin("root", {0, 0});
      h = ui_label_hovered("hover me", WHITE, 0, UITextAlignment::LEFT, false);
      ui_end();
    });
  }
  EXPECT_FALSE(hovered[0]) << "its last-frame rectangle is still empty";
  EXPECT_TRUE(hovered[1]);
  EXPECT_TRUE(ui_mouse_over_ui);
}

// The root's icon covers the whole canvas and is declared first, yet the window above it owns
// the mouse: only the window's icon takes the click.
TEST_F(UI_Input, WhereAWindowOverlapsARootOnlyTheWindowsWidgetsSeeTheClick) {
  auto declare = [] {
    ui_style_anchor = UIAnchor::TOP_LEFT;
    ui_begin("hud", {0, 0});
    ui_style_anchor = UIAnchor::NONE;
    ui_begin_container("backdrop", PANEL, 0);
    ui_icon("under", square(700));
    ui_end_container();
    ui_end();
    ui_begin_window("Panel", UILayout::TTB, UIWindowSizing::CONTENT, {0, 0});
    ui_icon("over", square(40));
    ui_end_window();
  };
  frame(declare);
  test_world.mouse = centre_of(node("over-Panel"));
  press(MOUSE_BUTTON::LEFT);
  ui_new_frame();
  EXPECT_EQ(ui_input_owner, node("Panel"));
  declare();
  EXPECT_FALSE(node("under-backdrop-hud")->hot);
  EXPECT_TRUE(node("over-Panel")->hot);
  EXPECT_TRUE(consumed(0));
  EXPECT_FALSE(node("Panel")->dragging) << "the icon took the press before the window closed";
  ui_end_frame();
}

// Labels, icons and roots do not block: nothing owns the mouse. An icon still takes the click
// over it; a click beside it is left for the world.
TEST_F(UI_Input, OverAnUnframedRootTheIconTakesItsClickAndTheRestGoesToTheWorld) {
  auto declare = [] {
    ui_begin("hud", {0, 0});
    ui_label("Gold: 12", WHITE, 0, UITextAlignment::LEFT, false);
    ui_icon("coin", square(32));
    ui_end();
  };
  frame(declare);
  test_world.mouse = centre_of(node("coin-hud"));
  press(MOUSE_BUTTON::LEFT);
  frame([&] {
    declare();
    EXPECT_EQ(ui_input_owner, nullptr);
    EXPECT_TRUE(node("coin-hud")->hot);
    EXPECT_TRUE(node("coin-hud")->interacted);
    EXPECT_TRUE(consumed(0));
    EXPECT_TRUE(ui_mouse_over_ui);
  });

  test_world.mouse = {300, 300};
  press(MOUSE_BUTTON::LEFT);
  frame([&] {
    declare();
    EXPECT_FALSE(node("coin-hud")->hot);
    EXPECT_FALSE(consumed(0)) << "the world sees the click";
    EXPECT_FALSE(ui_mouse_over_ui);
  });
}

TEST_F(UI_Input, AWidgetScrolledOutOfItsContainerIsNotHovered) {
  auto declare = [] {
    ui_begin("root", {0, 0});
    ui_begin_container("list", SCROLL, 50);
    for (const char* name : {"a", "b", "c"}) ui_icon(name, square(40));
    ui_end_container();
    ui_end();
  };
  frame(declare);
  frame(declare);
  const Rect* hidden = node("c-list-root");
  test_world.mouse = centre_of(hidden);
  ASSERT_GT(test_world.mouse.y, 50) << "below the container's visible height";
  frame(declare);
  EXPECT_FALSE(node("c-list-root")->hot);
  test_world.mouse = centre_of(node("a-list-root"));
  frame(declare);
  EXPECT_TRUE(node("a-list-root")->hot);
}

// A message is taken by the first hovered widget that asks; the middle button is never taken.
TEST_F(UI_Input, ConsumedMessagesAreNotSeenAgainAndMiddleClicksAreNeverTaken) {
  auto declare = [] {
    ui_begin("root", {0, 0});
    ui_icon("icon", square(40));
    ui_end();
  };
  frame(declare);
  test_world.mouse = {20, 20};
  release(MOUSE_BUTTON::RIGHT);
  press(MOUSE_BUTTON::MIDDLE);
  release(MOUSE_BUTTON::MIDDLE);
  press(MOUSE_BUTTON::LEFT);
  frame([&] {
    declare();  // the icon takes the right release and the left press
    EXPECT_TRUE(consumed(0));
    EXPECT_FALSE(consumed(1));
    EXPECT_FALSE(consumed(2));
    EXPECT_TRUE(consumed(3));
    const UIMouseAction again = ui_get_action(node("icon-root"), true);
    EXPECT_TRUE(again.hovered);
    EXPECT_FALSE(again.right_released) << "already consumed";
    EXPECT_FALSE(again.left_pressed);
    EXPECT_FALSE(consumed(1));
  });
  press(MOUSE_BUTTON::RIGHT);
  release(MOUSE_BUTTON::LEFT);
  frame([&] {
    const UIMouseAction first = ui_get_action(node("icon-root"), true);
    EXPECT_TRUE(first.hovered && first.right_pressed && first.left_released);
    EXPECT_FALSE(first.left_pressed || first.right_released);
    declare();
  });
}

// The wheel over a scrolling container is the UI's even where a window covers the container; a
// plain container does not capture it.
TEST_F(UI_Input, TheWheelOverAScrollContainerIsCapturedEvenUnderAWindow) {
  auto declare = [] {
    ui_begin("root", {0, 0});
    ui_begin_container("list", SCROLL, 400);
    ui_icon("item", square(500));
    ui_end_container();
    ui_begin_container("plain", CONTAINER_NONE, 0);
    ui_icon("item", square(100));
    ui_end_container();
    ui_end();
    ui_begin_window("Cover", UILayout::TTB, UIWindowSizing::STABLE, {200, 200});
    ui_end_window();
  };
  frame(declare);
  frame(declare);
  const Rect* window = node("Cover");
  const vec2 under_window = centre_of(window);
  ASSERT_TRUE(is_in_rect(node("list-root"), under_window));
  EXPECT_TRUE(ui_captures_mouse_wheel(under_window));
  EXPECT_FALSE(ui_captures_mouse_wheel(centre_of(node("plain-root"))));
  EXPECT_FALSE(ui_captures_mouse_wheel({790, 590}));
}

// Surfaces are last frame's roots, then its windows: a later window lies over an earlier one, and
// a root of labels blocks nothing.
TEST_F(UI_Input, TheTopSurfaceIsTheLastThatBlocks) {
  auto declare = [] {
    ui_begin("hud", {0, 0});
    ui_label("a label over the whole top", WHITE, 790, UITextAlignment::LEFT, false);
    ui_end();
    for (const char* name : {"First", "Second"}) {
      ui_begin_window(name, UILayout::TTB, UIWindowSizing::STABLE, {100, 100});
      ui_end_window();
    }
  };
  frame(declare);
  node("First")->pos = {0, 0};
  node("Second")->pos = {50, 0};
  frame(declare);
  ui_new_frame();
  ASSERT_EQ(ui_surfaces, (std::vector<Rect*>{node("hud"), node("First"), node("Second")}));
  EXPECT_EQ(ui_top_surface_at(ui_surfaces, {25, 10}), node("First"));
  EXPECT_EQ(ui_top_surface_at(ui_surfaces, {75, 10}), node("Second")) << "declared later, on top";
  EXPECT_EQ(ui_top_surface_at(ui_surfaces, {400, 10}), nullptr) << "over the root's label only";
  Rect* with_gap[] = {node("hud"), nullptr, node("First")};
  EXPECT_EQ(ui_top_surface_at(with_gap, {75, 10}), node("First"));
  const Rect* label = node("a label over the whole top-hud");
  EXPECT_TRUE(ui_rect_is_in_top_surface(label, nullptr));
  EXPECT_TRUE(ui_rect_is_in_top_surface(label, node("hud")));
  EXPECT_FALSE(ui_rect_is_in_top_surface(label, node("First")));
  ui_end_frame();
  frame([&] {
    ui_label("orphan", WHITE, 0, UITextAlignment::LEFT, false);
    declare();
  });
  EXPECT_FALSE(ui_rect_is_in_top_surface(node("orphan"), node("hud"))) << "no root or window above it";
}

}  // namespace ui_input_test
