// Rescaling the live nodes when the effective scale changes: nothing below a thousandth, lengths
// and offsets by the factor, content windows about the canvas origin, stable windows about their
// centre at the same fraction of the viewport, and their widgets with them.
#include <gtest/gtest.h>

#include "ui_fixture.h"

namespace ui_scale_test {

using namespace ui_testing;

// Each test declares the same small interface for two frames, changes or copies live nodes, calls
// ui_rescale_for_effective_scale directly and reads the nodes again with no frame in between. The
// values checked are therefore the rescale's own work, not that of a new layout.
class UI_Scale : public UI_Test {
 protected:
  void SetUp() override {
    UI_Test::SetUp();
    // Set before the first declaration because nodes take their spacing at creation. The doubling
    // test relies on these numbers: margin 2 becomes 4 and padding 1 becomes 2.
    ui_style_layout = UILayout::TTB;
    ui_style_margin = 2;
    ui_style_padding = 1;
  }
  void declare() {
    ui_begin("hud", {0, 0});
    ui_begin_container("list", SCROLL, 50);
    Sprite sprite;
    // Far taller than the container's 50, so the list has something to scroll.
    sprite.size = {20, 300};
    ui_icon("tall", sprite);
    ui_end_container();
    ui_end();
    ui_begin_window("Content", UILayout::TTB, UIWindowSizing::CONTENT, {0, 0});
    ui_label("text", WHITE, 0, UITextAlignment::LEFT, false);
    ui_end_window();
    ui_begin_window("Stable", UILayout::TTB, UIWindowSizing::STABLE, {100, 60});
    ui_label("inside", WHITE, 0, UITextAlignment::LEFT, false);
    ui_end_window();
  }
  // The second, identical frame finds the nodes already laid out once, so the last_frame_ fields
  // compared below have an earlier layout to describe.
  void declare_frames() {
    frame([&] { declare(); });
    frame([&] { declare(); });
  }
};

TEST_F(UI_Scale, AChangeBelowAThousandthChangesNothing) {
  declare_frames();
  // A non-zero offset makes an unwanted scaling visible: -120 times 1.0005 would be -120.06.
  node("list-hud")->offset_y = -120;
  std::vector<Rect> before;
  // Copies, not pointers, since the rescale changes nodes in place. The second loop pairs them by
  // index, which needs the map to keep its entries and their order across the call.
  for (const auto& entry : ui_rects) before.push_back(*entry.value);
  ui_rescale_for_effective_scale(1.0f, 1.0005f, {0, 0}, {0, 0});
  size_t i = 0;
  for (const auto& entry : ui_rects) {
    const Rect& was = before[i++];
    SCOPED_TRACE(was.key);
    EXPECT_EQ(entry.value->pos, was.pos);
    EXPECT_EQ(entry.value->size, was.size);
    EXPECT_EQ(entry.value->last_frame_pos, was.last_frame_pos);
    EXPECT_EQ(entry.value->margin, was.margin);
    EXPECT_EQ(entry.value->offset_y, was.offset_y);
  }
}

TEST_F(UI_Scale, DoublingScalesLengthsOffsetsAndContentWindowsAboutTheOrigin) {
  declare_frames();
  Rect* content = node("Content");
  // Placed away from the origin by hand, so that scaling about (0, 0), which gives (200, 100),
  // differs from scaling about the window's own centre.
  content->pos = content->last_frame_pos = {100, 50};
  Rect* list = node("list-hud");
  list->offset_y = -120;
  const Rect list_before = *list;
  const Rect icon_before = *node("tall-list-hud");
  const Rect content_before = *content;
  ui_rescale_for_effective_scale(1, 2, {0, 0}, {0, 0});

  EXPECT_EQ(content->pos, (vec2{200, 100}));
  EXPECT_EQ(content->last_frame_pos, (vec2{200, 100}));
  EXPECT_EQ(content->size, content_before.size * 2);
  EXPECT_EQ(list->offset_y, -240);
  // The container's declared limit of 50, doubled.
  EXPECT_EQ(list->scroll_max_y, 100);
  EXPECT_EQ(list->size, list_before.size * 2);
  EXPECT_EQ(list->min_size, list_before.min_size * 2);
  EXPECT_EQ(list->max_size, list_before.max_size * 2);
  EXPECT_EQ(list->cursor, list_before.cursor * 2);
  EXPECT_EQ(list->last_frame_size, list_before.last_frame_size * 2);
  EXPECT_EQ(list->last_frame_max_size, list_before.last_frame_max_size * 2);
  EXPECT_EQ(list->margin, 4);
  EXPECT_EQ(list->padding, 2);
  EXPECT_EQ(list->pos, list_before.pos * 2);
  EXPECT_EQ(node("tall-list-hud")->sprite.size, icon_before.sprite.size * 2);
  EXPECT_EQ(content->font, content_before.font) << "fonts keep their points";
  EXPECT_EQ(content->stable_content_size, content_before.stable_content_size * 2);
}

TEST_F(UI_Scale, DoublingKeepsAStableWindowsCentreAndItsWidgetsOffsets) {
  declare_frames();
  Rect* window = node("Stable");
  Rect* label = node("inside-Stable");
  // Size doubles while the centre stays, so the top left corner must move up and left by half the
  // old size. The label's offset is measured from that corner and doubles with it.
  const vec2 centre = window->pos + window->size * 0.5f;
  const vec2 last_centre = window->last_frame_pos + window->last_frame_size * 0.5f;
  const vec2 offset = label->pos - window->pos;
  const vec2 last_offset = label->last_frame_pos - window->last_frame_pos;
  const vec2 size = window->size;
  const vec2 content = window->stable_content_size;
  ui_rescale_for_effective_scale(1, 2, {0, 0}, {0, 0});
  EXPECT_EQ(window->size, size * 2);
  EXPECT_EQ(window->stable_content_size, content * 2);
  EXPECT_EQ(window->pos + window->size * 0.5f, centre);
  EXPECT_EQ(window->last_frame_pos + window->last_frame_size * 0.5f, last_centre);
  EXPECT_EQ(label->pos - window->pos, offset * 2);
  EXPECT_EQ(label->last_frame_pos - window->last_frame_pos, last_offset * 2);
}

// A display-scale change with the viewport: a stable window keeps its centre's fraction of the
// viewport.
TEST_F(UI_Scale, AViewportChangeMovesAStableWindowsCentreWithIt) {
  set_scale(1, 1, 1000, 600);
  declare_frames();
  Rect* window = node("Stable");
  // Puts the centre at x = 250, a quarter of the 1000 wide viewport; a quarter of 2000 is the 500
  // expected below.
  window->pos = {250 - window->size.x * 0.5f, 100};
  window->last_frame_pos = window->pos;
  const f32 width = window->size.x;
  set_scale(2, 1, 2000, 1200);
  ui_rescale_for_effective_scale(1, 2, {1000, 600}, {2000, 1200});
  EXPECT_EQ(window->size.x, width * 2);
  EXPECT_EQ(window->pos.x + window->size.x * 0.5f, 500);
  EXPECT_EQ(window->last_frame_pos.x + window->last_frame_size.x * 0.5f, 500);
  // Halving back on the same viewport keeps that centre.
  ui_rescale_for_effective_scale(2, 1, {0, 0}, {0, 0});
  // With zero viewports passed, only the size halves; the centre stays at 500 and does not return
  // to 250.
  EXPECT_EQ(window->pos.x + window->size.x * 0.5f, 500);
}

TEST_F(UI_Scale, TableLengthsAreScaledToo) {
  Rect* table = new Rect;
  table->type = UI_TYPE::TABLE;
  table->key = "table";
  table->table_cell_padding_x = 4;
  table->table_cell_padding_y = 2;
  table->column_sizes = {10, 20};
  table->column_min_sizes = {5};
  table->row_sizes = {16, 18};
  // The map is keyed by a view into the node's own string, so key has to be set before this and
  // stay unchanged while the entry exists.
  ui_rects.set(std::string_view(table->key), table);
  // Starting from 2 shows that the factor is the quotient 3 / 2 and not the new scale: 4 becomes 6
  // and 16 becomes 24.
  ui_rescale_for_effective_scale(2, 3, {0, 0}, {0, 0});
  EXPECT_EQ(table->table_cell_padding_x, 6);
  EXPECT_EQ(table->table_cell_padding_y, 3);
  EXPECT_EQ(table->column_sizes, (std::vector<f32>{15, 30}));
  // The minimums have one entry against two columns, so each list has to be scaled over its own
  // length.
  EXPECT_EQ(table->column_min_sizes, (std::vector<f32>{7.5f}));
  EXPECT_EQ(table->row_sizes, (std::vector<f32>{24, 27}));
}

}  // namespace ui_scale_test
