// Layout: content sizes, stacking, growth, anchoring, centring, scroll limits, window geometry,
// tooltip placement, and text measured and wrapped with the fixed advance (8 pixels a byte, 16 a
// line at 12 points).
#include <gtest/gtest.h>

#include <deque>

#include "ui_fixture.h"

namespace ui_layout_test {

using namespace ui_testing;

// Hand-built trees: nodes that stay put, linked as the widgets would link them.
struct Tree {
  // A deque, because nodes link to each other by address: emplace_back never moves the elements
  // already there, while a growing vector would leave parent, first and next dangling.
  std::deque<Rect> nodes;
  Rect* add(UI_TYPE type, vec2 size, Rect* parent = nullptr) {
    Rect& node = nodes.emplace_back();
    node.type = type;
    // The three sizes start equal, so a test can tell which of them a layout pass changed and
    // which it left alone.
    node.size = node.min_size = node.max_size = size;
    if (parent) {
      node.parent = parent;
      // Appends at the tail, so walking first and then next gives the children in the order they
      // were added. The first child of a parent sets both first and last_child.
      if (parent->last_child) {
        parent->last_child->next = &node;
      } else {
        parent->first = &node;
      }
      parent->last_child = &node;
    }
    return &node;
  }
};

class UI_Layout : public UI_Test {};

// The size along the layout is the sum of the children and the size across it is the largest. TTB
// gives 25 wide, the widest child, and 10 + 20 + 30 = 60 high; LTR gives 5 + 15 + 25 = 45 wide and
// 30 high.
TEST_F(UI_Layout, ChildrenStackAlongTheLayoutFromTheCursor) {
  struct Case {
    const char* name;
    UILayout layout;
    std::vector<vec2> want;  // positions of children 10, 20 and 30 high, 5, 15 and 25 wide
    vec2 content;
  };
  // The box is at (100, 50) with its cursor 8 in, so stacking starts at (108, 58). TTB then adds
  // the heights already placed: 58, 68, 88. LTR adds the widths: 108, 113, 128.
  const Case cases[] = {
      {"TTB from the inset down", UILayout::TTB, {{108, 58}, {108, 68}, {108, 88}}, {25, 60}},
      {"LTR from the inset right", UILayout::LTR, {{108, 58}, {113, 58}, {128, 58}}, {45, 30}},
      {"BTT up from the bottom edge", UILayout::BTT, {{108, 232}, {108, 212}, {108, 182}}, {25, 60}},
      {"NONE all at the cursor", UILayout::NONE, {{108, 58}, {108, 58}, {108, 58}}, {0, 0}},
      {"RTL at the cursor, counted as a row", UILayout::RTL, {{108, 58}, {108, 58}, {108, 58}}, {45, 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree;
    Rect* box = tree.add(UI_TYPE::CONTAINER, {200, 200});
    box->layout = c.layout;
    box->pos = {100, 50};
    // For BTT the cursor's y counts from the bottom edge, hence the minus. The edge is at 50 + 200
    // = 250, the cursor at 242, and each child goes up by its own height first: 242 - 10 = 232,
    // then 212, then 182.
    box->cursor = c.layout == UILayout::BTT ? vec2{8, -8} : vec2{8, 8};
    const vec2 sizes[] = {{5, 10}, {15, 20}, {25, 30}};
    for (vec2 size : sizes) tree.add(UI_TYPE::LABEL, size, box);
    // The content size is asked for before ui_layout has run, so it has to come from the
    // children's sizes and not from their positions.
    EXPECT_EQ(ui_content_size(box), c.content);
    ui_layout(box);
    s32 i = 0;
    for (const Rect* child = box->first; child; child = child->next, i++) {
      EXPECT_EQ(child->pos, c.want[size_t(i)]) << "child " << i;
    }
  }
}

TEST_F(UI_Layout, AScrolledContainerShiftsItsStackByItsOffset) {
  Tree tree;
  Rect* box = tree.add(UI_TYPE::CONTAINER, {100, 50});
  box->layout = UILayout::TTB;
  box->cursor = {8, 8};
  // A negative offset moves the content up. The first child lands at 8 - 40 = -32 and the second
  // 10 below it, at -22; x is not touched.
  box->offset_y = -40;
  Rect* a = tree.add(UI_TYPE::LABEL, {10, 10}, box);
  Rect* b = tree.add(UI_TYPE::LABEL, {10, 20}, box);
  ui_layout(box);
  EXPECT_EQ(a->pos, (vec2{8, -32}));
  EXPECT_EQ(b->pos, (vec2{8, -22}));
}

TEST_F(UI_Layout, GrowChildrenShareTheFreeSpaceOnlyWhenThereIsSome) {
  struct Case {
    const char* name;
    f32 fixed;
    f32 want;
  };
  // The row's inner width is 300. With 100 fixed, 200 is left for the two growing children, 100
  // each. With 250 or 400 fixed, the three together already need 350 or 500, so both keep their 50
  // and are not squeezed.
  const Case cases[] = {{"200 free over two", 100, 100}, {"no free space", 250, 50}, {"overflowing", 400, 50}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree;
    // The 7 on each side is the margin of 3 plus the padding of 4 set below, which leaves an inner
    // space of exactly 300 × 40.
    Rect* row = tree.add(UI_TYPE::CONTAINER, {300 + 2 * 7, 40 + 2 * 7});
    row->layout = UILayout::LTR;
    row->margin = 3;
    row->padding = 4;
    tree.add(UI_TYPE::LABEL, {c.fixed, 10}, row);
    Rect* a = tree.add(UI_TYPE::CONTAINER, {50, 10}, row);
    Rect* b = tree.add(UI_TYPE::CONTAINER, {50, 10}, row);
    a->sizing_x = b->sizing_x = UISizing::GROW;
    b->sizing_y = UISizing::GROW;
    ui_grow_containers(row);
    EXPECT_EQ(a->size.x, c.want);
    EXPECT_EQ(b->size.x, c.want);
    EXPECT_EQ(a->size.y, 10) << "no growth across the axis without GROW";
    EXPECT_EQ(b->size.y, 40) << "across the axis: the inner height";
    EXPECT_EQ(a->min_size.x, 50) << "growth changes the size alone";
  }
}

// A window's inner space leaves out its frame edge and its title.
TEST_F(UI_Layout, AWindowsGrowthLeavesOutItsEdgeAndTitle) {
  Tree tree;
  Rect* window = tree.add(UI_TYPE::WINDOW, {300, 300});
  window->layout = UILayout::TTB;
  window->font = 12;
  window->text = "Title";
  window->margin = 1;
  window->nine_patch_edge_size = 2;
  window->padding = 3;
  Rect* body = tree.add(UI_TYPE::CONTAINER, {10, 10}, window);
  body->sizing_x = body->sizing_y = UISizing::GROW;
  ui_grow_containers(window);
  // Margin, frame edge and padding make 1 + 2 + 3 = 6 a side, so 12 off both dimensions. The title
  // takes one more line of 16 off the height at 12 points, giving 288 × 272.
  EXPECT_EQ(body->size, (vec2{300 - 12, 300 - 12 - 16}));
}

TEST_F(UI_Layout, GrowRootsTakeTheViewport) {
  // A node takes the style values in force when it is declared. GROW is set here for the root,
  // then switched off and on inside so that the spacer grows and the labels keep their text width.
  ui_style_sizing_x = UISizing::GROW;
  ui_style_layout = UILayout::LTR;
  frame([] {
    ui_begin("bar", {0, 0});
    ui_style_sizing_x = UISizing::NONE;
    ui_label("left", WHITE, 0, UITextAlignment::LEFT, false);
    ui_style_sizing_x = UISizing::GROW;
    ui_begin_container("spacer", CONTAINER_NONE, 0);
    ui_end_container();
    ui_style_sizing_x = UISizing::NONE;
    ui_label("right", WHITE, 0, UITextAlignment::LEFT, false);
    ui_end();
  });
  EXPECT_EQ(node("bar")->size.x, 800);
  // The labels take 4 × 8 = 32 and 5 × 8 = 40 pixels, and the spacer gets the remaining 728. One
  // frame is enough, because growth and placement are settled by its end.
  EXPECT_EQ(node("spacer-bar")->size.x, 800 - 32 - 40);
  EXPECT_EQ(node("right-bar")->pos.x, 800 - 40) << "pushed to the right edge";
}

// An anchored child ignores the cursor and the stacking; the next child still goes at the cursor.
TEST_F(UI_Layout, AnAnchoredChildSitsByItsAnchorOverTheMargin) {
  struct Case {
    UIAnchor anchor;
    vec2 want;
  };
  // The free space is 200 - 20 = 180 across and 100 - 10 = 90 down. An anchor takes none, half or
  // all of it, then adds the box's position and the offset (5, 3). CENTER is 100 + 90 + 5 = 195
  // and 50 + 45 + 3 = 98.
  const Case cases[] = {
      {UIAnchor::TOP_LEFT, {105, 53}},       {UIAnchor::TOP_CENTER, {195, 53}},    {UIAnchor::TOP_RIGHT, {285, 53}},
      {UIAnchor::BOTTOM_RIGHT, {285, 143}},  {UIAnchor::BOTTOM_LEFT, {105, 143}}, {UIAnchor::CENTER, {195, 98}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.anchor));
    Tree tree;
    Rect* box = tree.add(UI_TYPE::CONTAINER, {200, 100});
    box->layout = UILayout::TTB;
    box->pos = {100, 50};
    box->margin = 4;
    box->cursor = {4, 4};
    Rect* anchored = tree.add(UI_TYPE::LABEL, {20, 10}, box);
    anchored->self_align = c.anchor;
    anchored->self_align_offset = {5, 3};
    Rect* next = tree.add(UI_TYPE::LABEL, {20, 10}, box);
    ui_layout(box);
    EXPECT_EQ(anchored->pos, c.want);
    // The plain child starts at the cursor, (100 + 4, 50 + 4), as if the anchored one before it
    // took no room.
    EXPECT_EQ(next->pos, (vec2{104, 54}));
  }
}

TEST_F(UI_Layout, MiddleCentresAcrossTheParentsAxisOnItsFullSize) {
  Tree tree;
  Rect* row = tree.add(UI_TYPE::CONTAINER, {200, 60});
  row->layout = UILayout::LTR;
  row->pos = {10, 20};
  row->cursor = {5, 5};
  Rect* child = tree.add(UI_TYPE::LABEL, {30, 20}, row);
  child->offaxis_layout = UIOffAxisLayout::MIDDLE;
  Rect* column = tree.add(UI_TYPE::CONTAINER, {200, 60});
  column->layout = UILayout::TTB;
  column->pos = {10, 20};
  column->cursor = {5, 5};
  Rect* other = tree.add(UI_TYPE::LABEL, {30, 20}, column);
  other->offaxis_layout = UIOffAxisLayout::MIDDLE;
  ui_layout(row);
  ui_layout(column);
  // In the row, y is centred on the full 60: 20 + (60 - 20) / 2 = 40, with the cursor's 5 left
  // out, while x still follows the cursor to 15. The column mirrors this: x is 10 + (200 - 30) / 2
  // = 95 and y is 25.
  EXPECT_EQ(child->pos, (vec2{15, 40}));
  EXPECT_EQ(other->pos, (vec2{95, 25}));
}

// Labels, icons and the like leave their children where they are.
TEST_F(UI_Layout, LeafKindsDoNotPlaceChildren) {
  Tree tree;
  Rect* label = tree.add(UI_TYPE::LABEL, {100, 100});
  // The layout and cursor are set so that a label which did place its children would move this one
  // to (8, 8) and fail the test.
  label->layout = UILayout::TTB;
  label->cursor = {8, 8};
  Rect* child = tree.add(UI_TYPE::LABEL, {10, 10}, label);
  child->pos = {3, 4};
  ui_layout(label);
  EXPECT_EQ(child->pos, (vec2{3, 4}));
}

// The allowed range runs from visible - content up to 0. With 600 of content in 300 visible that
// is -300 to 0, so -500 becomes -300 and 80 becomes 0. Content shorter than the box leaves 0 as
// the one valid offset.
TEST_F(UI_Layout, TheScrollOffsetStaysBetweenTheOverflowAndTheTop) {
  struct Case {
    const char* name;
    f32 content, visible, offset, want;
  };
  const Case cases[] = {
      {"short content stays at the top", 200, 300, -50, 0},
      {"scrolled past the bottom of 300 overflow", 600, 300, -500, -300},
      {"within the overflow", 600, 300, -120, -120},
      {"above the top", 600, 300, 80, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rect box;
    box.type = UI_TYPE::CONTAINER;
    box.flags = SCROLL;
    // The content height is passed in min_size.y and the visible height in size.y. The call also
    // copies the visible height to max_size.y, checked below.
    box.min_size.y = c.content;
    box.size.y = c.visible;
    box.offset_y = c.offset;
    ui_finalize_scroll_offset(&box);
    EXPECT_EQ(box.offset_y, c.want);
    EXPECT_EQ(box.max_size.y, c.visible);
  }
}

TEST_F(UI_Layout, TooltipsOpenBesideTheMouseFlipAtTheFarEdgesAndStayOnTheCanvas) {
  struct Case {
    const char* name;
    vec2 mouse, size, want;
  };
  // The gap from the mouse is 14. At x = 750 a tip 100 wide would end at 864, past 800, so it
  // flips to 750 - 14 - 100 = 636. At y = 580 it would end at 644, past 600, so it flips to 580 -
  // 14 - 50 = 516. Each axis flips by itself.
  const Case cases[] = {
      {"right and below", {100, 100}, {100, 50}, {114, 114}},
      {"flipped left at the right edge", {750, 100}, {100, 50}, {636, 114}},
      {"flipped up at the bottom", {100, 580}, {100, 50}, {114, 516}},
      {"wider than the canvas: clamped to (0, 0)", {5, 5}, {900, 700}, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_world.mouse = c.mouse;
    Tree tree;
    Rect* tip = tree.add(UI_TYPE::CONTAINER, c.size);
    ui_tooltips = {tip};
    ui_place_tooltips();
    EXPECT_EQ(tip->pos, c.want);
  }
  // The list holds plain pointers into trees that end with each pass of the loop, so it is emptied
  // before teardown or a later test can follow them.
  ui_tooltips.clear();
}

TEST_F(UI_Layout, TheTooltipsGapFollowsTheScale) {
  set_scale(2, 1);
  test_world.mouse = {100, 100};
  Tree tree;
  Rect* tip = tree.add(UI_TYPE::CONTAINER, {10, 10});
  ui_tooltips = {tip};
  ui_place_tooltips();
  // At display scale 2 the gap of 14 doubles to 28 pixels. The mouse position is already in pixels
  // and is not scaled.
  EXPECT_EQ(tip->pos, (vec2{128, 128}));
  ui_tooltips.clear();
}

TEST_F(UI_Layout, WindowGeometryStartsCentredContentNeverShrinksStableFitsTheViewport) {
  const vec2 viewport{800, 600};
  Tree tree;
  Rect* content = tree.add(UI_TYPE::WINDOW, {0, 0});
  // The calls on one window build on each other, so their order matters: the zero size marks the
  // first showing, and each later call starts from the size and position the last one left.
  ui_resolve_window_geometry(content, {200, 100}, viewport);
  EXPECT_EQ(content->pos, (vec2{300, 250})) << "centred when first shown";
  EXPECT_EQ(content->size, (vec2{200, 100}));
  ui_resolve_window_geometry(content, {100, 50}, viewport);
  EXPECT_EQ(content->size, (vec2{200, 100})) << "a content window never shrinks";
  EXPECT_EQ(content->min_size, (vec2{100, 50}));
  ui_resolve_window_geometry(content, {240, 120}, viewport);
  EXPECT_EQ(content->size, (vec2{240, 120}));
  // The window grew by 40 × 20, so its corner moves back by half of that, from (300, 250) to (280,
  // 240).
  EXPECT_EQ(content->pos, (vec2{280, 240})) << "it grows about its centre";
  // From x = 700 only 100 pixels remain before the viewport's edge at 800. That limit wins over
  // the rule that a content window never shrinks, and the width drops from 240 to 100.
  content->pos = {700, 0};
  ui_resolve_window_geometry(content, {240, 120}, viewport);
  EXPECT_EQ(content->size.x, 100) << "never past the right edge";
  EXPECT_EQ(content->max_size, content->size);

  Rect* stable = tree.add(UI_TYPE::WINDOW, {0, 0});
  stable->window_sizing = UIWindowSizing::STABLE;
  ui_resolve_window_geometry(stable, {1000, 700}, viewport);
  EXPECT_EQ(stable->size, viewport) << "a stable window never exceeds the viewport";
  EXPECT_EQ(stable->min_size, viewport);
  EXPECT_EQ(stable->pos, (vec2{0, 0}));
  // A size set by hand, above the 300 × 200 asked for next, shows that for a stable window the
  // content sets a minimum and not the size.
  stable->size = {500, 400};
  ui_resolve_window_geometry(stable, {300, 200}, viewport);
  EXPECT_EQ(stable->size, (vec2{500, 400})) << "a stable window keeps a size above its minimum";
}

TEST_F(UI_Layout, TextIsMeasuredAtThePointsRuleAndTheEffectiveScale) {
  EXPECT_EQ(ui_text_size(12, "abcd"), (vec2{32, 16}));
  EXPECT_EQ(ui_text_size(12, ""), (vec2{0, 16})) << "an empty text has a full line";
  set_scale(1.5f, 1);
  EXPECT_EQ(ui_text_size(12, "abcd"), (vec2{48, 24}));
  set_scale(1, 2);
  EXPECT_EQ(ui_text_size(24, "ab"), (vec2{64, 64}));
  // The line is centred in the height of 80 from y = 100: 100 + (80 - 64) / 2 = 108. The x of 7 is
  // passed through, and the text's own width plays no part.
  EXPECT_EQ(ui_text_pos_centered_y(24, "whatever", 7, 100, 80), (vec2{7, 108}));
}

TEST_F(UI_Layout, WrappingBreaksAtLineFeedsAndBetweenWords) {
  struct Case {
    const char* name;
    std::string_view text;
    f32 width;
    std::vector<std::string_view> lines;
  };
  // At 8 pixels a byte, a width of 24 holds three bytes and 40 holds five. A line that fills the
  // width exactly still fits: "ab cd" is 5 × 8 = 40. Spaces at a break belong to neither line.
  const Case cases[] = {
      {"two words at one word's width", "abc def", 24, {"abc", "def"}},
      {"an overlong word is one line", "abcdefgh", 24, {"abcdefgh"}},
      {"an overlong word, then a fitting one", "abcdefgh ij", 24, {"abcdefgh", "ij"}},
      {"a trailing line feed adds no line", "abc\n", 100, {"abc"}},
      {"two line feeds make an empty line", "abc\n\ndef", 100, {"abc", "", "def"}},
      {"words fill the line", "ab cd ef gh", 40, {"ab cd", "ef gh"}},
      {"spaces after the break are skipped", "ab    cd", 24, {"ab", "cd"}},
      {"no width: no wrapping", "abc def ghi", 0, {"abc def ghi"}},
      {"a line feed inside wrapping", "abc def\nghi", 24, {"abc", "def", "ghi"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string_view> lines;
    for (s64 at = 0;;) {
      const UI_Wrapped_Line line = ui_next_wrapped_line(c.text, at, 12, c.width);
      if (!line.produced) break;
      lines.push_back(line.line);
      // The loop ends when no line is produced, so every produced line must move the position on.
      // The assertion leaves the test rather than looping for ever if one does not.
      ASSERT_GT(line.next, at);
      at = line.next;
    }
    EXPECT_EQ(lines, c.lines);
    // The measured width is that of the widest line, not the wrapping width: an overlong
    // "abcdefgh" reports 64 although 24 was asked for.
    f32 widest = 0;
    for (std::string_view line : c.lines) widest = std::max(widest, 8.0f * static_cast<f32>(line.size()));
    EXPECT_EQ(ui_wrapped_text_size(12, c.text, c.width), (vec2{widest, 16.0f * static_cast<f32>(c.lines.size())}));
  }
  EXPECT_EQ(ui_wrapped_text_size(12, "", 50), (vec2{0, 16})) << "empty text: one line high";
}

// Without a measurable line the wrapped height falls back to 16 × S a line.
TEST_F(UI_Layout, WrappedTextWithoutALineHeightFallsBackTo16PixelsALine) {
  // This measure fills in the width alone and leaves the line height unset, which is what brings
  // in the fallback.
  ui_text_port().measure_pixels = [](std::string_view text, f32 pixels) {
    GpuTextMetrics m;
    m.width = 0.5f * pixels * static_cast<f32>(text.size());
    return m;
  };
  set_scale(1, 2);
  // At scale 2 a byte is 16 wide, so "abc" fills the 48 exactly and "def" goes to a second line.
  // The height is two lines of 16 × 2 = 64.
  EXPECT_EQ(ui_wrapped_text_size(12, "abc def", 48), (vec2{48, 64}));
}

}  // namespace ui_layout_test
