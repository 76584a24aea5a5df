// The toolkit drawn for real on the test display with the client's font, laid out with the
// font's own measures, encoded and read back: a window with a title and a wrapped label (its
// skin and its text inside its rectangle, the title in the title band, the label's lines below),
// a table (header band and texts, highlighted column, shaded and hovered rows, grid lines,
// cells), and a focused text input (its text cut at the inner area, the selection, the caret).
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "engine/format.h"
#include "engine/ui/ui_pixels_fixture.h"
#include "engine/graphics/encode/encode_common.h"
#include "engine/renderer/gpu_text/gpu_text_fixture.h"
#include "engine/renderer/texture/asset_fallback.h"
#include "engine/renderer/texture/texture_manager.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"
#include "engine/ui/ui_draw.h"
#include "engine/ui/ui_layout.h"
#include "engine/ui/ui_node.h"
#include "engine/ui/ui_buttons.h"
#include "engine/ui/ui_ports.h"
#include "engine/ui/ui_table.h"
#include "engine/ui/ui_text_input.h"
#include "engine/ui/ui_widgets.h"

namespace ui_pixels_test {

constexpr s32 WIDTH = UI_Pixels_Fixture::WIDTH, HEIGHT = UI_Pixels_Fixture::HEIGHT;

struct UI_Pixels_Test : UI_Pixels_Fixture {
  // A frame skin: 8 × 8, a 2-texel red frame round green.
  void register_window_skin(std::string_view sheet_name = UI_SKIN_WINDOW.sheet_id.text) {
    std::vector<u8> texels(8 * 8 * 4);
    for (s32 y = 0; y < 8; y++) {
      for (s32 x = 0; x < 8; x++) {
        const bool border = x < 2 || x >= 6 || y < 2 || y >= 6;
        u8* p = &texels[static_cast<size_t>(y * 8 + x) * 4];
        p[0] = border ? 255 : 0;
        p[1] = border ? 0 : 255;
        p[3] = 255;
      }
    }
    Texture t;
    t.name = tprint("skin_%", sheet_name);
    t.width = t.height = 8;
    t.channels = 4;
    ASSERT_TRUE(dx_upload_texture(8, 8, texels.data(), &t));
    ASSERT_NE(register_texture(t), nullptr);
    TextureCell cell;
    cell.name = string_view_of("0");
    TextureSheet sheet;
    sheet.name = string_view_of(sheet_name);
    sheet.texture = string_view_of(t.name);
    sheet.cells = array_view(&cell, 1);
    ASSERT_NE(register_texture_sheet(sheet), nullptr);
  }
};

// A skin of one flat grey, 8 × 8, registered as the sheet's cell "0".
void register_flat_skin(std::string_view sheet_name, u8 grey) {
  std::vector<u8> texels(8 * 8 * 4, grey);
  for (size_t i = 3; i < texels.size(); i += 4) texels[i] = 255;
  Texture t;
  t.name = "flat_skin";
  t.width = t.height = 8;
  t.channels = 4;
  ASSERT_TRUE(dx_upload_texture(8, 8, texels.data(), &t));
  ASSERT_NE(register_texture(t), nullptr);
  TextureCell cell;
  cell.name = string_view_of("0");
  TextureSheet sheet;
  sheet.name = string_view_of(sheet_name);
  sheet.texture = string_view_of("flat_skin");
  sheet.cells = array_view(&cell, 1);
  ASSERT_NE(register_texture_sheet(sheet), nullptr);
}

struct Rgb {
  s32 r, g, b;
};
Rgb at(const std::vector<u8>& frame, s32 x, s32 y) {
  const u8* p = &frame[static_cast<size_t>(y * WIDTH + x) * 4];
  return {p[2], p[1], p[0]};
}
bool is_text(Rgb c) { return c.r > 200 && c.g > 200 && c.b > 200; }
bool is_frame(Rgb c) { return c.r > 200 && c.g < 60 && c.b < 60; }
bool is_fill(Rgb c) { return c.r < 60 && c.g > 200 && c.b < 60; }
// The selection's blue at 0.45 over the green fill (about 94, 225, 166 as blended); white glyph
// edges over green keep g at 255.
bool is_selection(Rgb c) { return c.r < 150 && c.g < 240 && c.b > 100; }

struct Band {
  f32 y0, y1;
};
s32 text_pixels_in(const std::vector<u8>& frame, f32 x0, f32 x1, Band band) {
  s32 count = 0;
  for (s32 y = static_cast<s32>(band.y0); y < static_cast<s32>(band.y1); y++) {
    for (s32 x = static_cast<s32>(x0); x < static_cast<s32>(x1); x++) count += is_text(at(frame, x, y));
  }
  return count;
}

TEST_F(UI_Pixels_Test, AWindowWithATitleAndAWrappedLabelShowsItsSkinAndTextInsideItsRectangle) {
  register_window_skin();
  if (HasFatalFailure()) return;
  // Measured with the font: wider than the label's slot, so it wraps.
  const char* text = "The quick brown fox jumps over the lazy dog near the riverbank";
  ASSERT_GT(ui_text_size(12, text).x, 280) << "the font's measure, not the fixed fallback";
  const vec2 hello = ui_text_size(12, "Hello");
  const GpuTextMetrics hello_pixels = gpu_text_measure_pixels("Hello", 16);
  EXPECT_FLOAT_EQ(hello.x, hello_pixels.width) << "12 points are 16 pixels at scale 1";
  EXPECT_FLOAT_EQ(hello.y, hello_pixels.line_height);

  ui_style_layout = UILayout::TTB;
  ui_style_nine_patch_inset = 2;
  ui_style_padding = 6;
  ui_new_frame();
  ui_begin_window("Notice", UILayout::TTB, UIWindowSizing::CONTENT, {0, 0});
  ui_label(text, {1, 1, 1, 1}, 280, UITextAlignment::LEFT, true);
  ui_end_window();
  ui_end_frame();
  const Rect* window = *ui_rects.find("Notice");
  const Rect* label = window->first;
  ASSERT_NE(label, nullptr);
  const f32 line = ui_text_size(12, "").y;
  ASSERT_GE(label->size.y, 2 * line) << "the label wrapped";

  render_ui_roots();
  s32 width = 0, height = 0;
  const std::vector<u8> pixels = capture_frame(&width, &height);
  ASSERT_EQ(width, WIDTH);
  ASSERT_EQ(height, HEIGHT);

  const f32 x0 = window->pos.x, y0 = window->pos.y;
  const f32 x1 = x0 + window->size.x, y1 = y0 + window->size.y;
  // The skin: its red frame at the rim, green inside where nothing is written.
  EXPECT_TRUE(is_frame(at(pixels, static_cast<s32>(x0) + 1, static_cast<s32>((y0 + y1) / 2))));
  EXPECT_TRUE(is_frame(at(pixels, static_cast<s32>(x1 - 1.5f), static_cast<s32>((y0 + y1) / 2))));
  EXPECT_TRUE(is_frame(at(pixels, static_cast<s32>((x0 + x1) / 2), static_cast<s32>(y1 - 1.5f))));
  EXPECT_TRUE(is_fill(at(pixels, static_cast<s32>(x0) + 4, static_cast<s32>(y1) - 5)));
  EXPECT_FALSE(is_frame(at(pixels, static_cast<s32>(x0) - 3, static_cast<s32>((y0 + y1) / 2)))) << "nothing outside";

  // All text lies inside the window; the title in its band, the label's first two lines below it.
  s32 outside = 0;
  for (s32 y = 0; y < HEIGHT; y++) {
    for (s32 x = 0; x < WIDTH; x++) {
      if (!is_text(at(pixels, x, y))) continue;
      outside += x < x0 || x >= x1 || y < y0 || y >= y1;
    }
  }
  EXPECT_EQ(outside, 0);
  const f32 title_top = y0 + window->nine_patch_edge_size + window->padding;
  const f32 title_height = ui_text_size(24, "Notice").y;
  EXPECT_GT(text_pixels_in(pixels, x0, x1, {title_top, title_top + title_height}), 50) << "the title";
  const f32 content_top = label->pos.y + label->margin + label->padding;
  EXPECT_GT(text_pixels_in(pixels, x0, x1, {content_top, content_top + line}), 50) << "the first line";
  EXPECT_GT(text_pixels_in(pixels, x0, x1, {content_top + line, content_top + 2 * line}), 50) << "the second line";
}

// Three columns over a grey skin, the second highlighted, four rows, the mouse over the second
// data row; each row's last cell is a widget cell holding an unframed button on green.
TEST_F(UI_Pixels_Test, ATableShowsItsHeaderHighlightShadingHotRowGridAndCells) {
  register_flat_skin(UI_SKIN_PANEL_BORDER.sheet_id.text, 128);
  if (HasFatalFailure()) return;
  static vec2 mouse{-100, -100};
  ui_world_port().mouse = [] { return mouse; };
  auto declare = [] {
    ui_new_frame();
    ui_style_anchor = UIAnchor::TOP_LEFT;
    ui_style_layout = UILayout::TTB;
    ui_begin("table root", {40, 40});
    ui_style_nine_patch_inset = 2;
    ui_begin_table("prices");
    ui_style_nine_patch_inset = 0;
    ui_table_column("Item", 160, UITableAlignment::LEFT);
    ui_table_column("Price", 120, UITableAlignment::RIGHT);
    ui_table_column("Volume", 120, UITableAlignment::RIGHT);
    ui_table_highlight_column(1);
    const char* items[] = {"Bread", "Iron", "Salt", "Wax"};
    for (s32 r = 0; r < 4; r++) {
      ui_table_next_row();
      ui_table_cell(items[r], {1, 1, 1, 1});
      ui_table_cell(tprint("%", 10 + r), {1, 1, 1, 1});
      ui_table_begin_widget_cell();
      ui_style_colours.background = {0, 1, 0, 1};
      ui_style_padding = 3;
      ui_button(tprint("%", 100 * (r + 1)), {}, false, true, {1, 1, 1, 1}, false, false, false);
      ui_style_colours = {};
      ui_style_padding = 0;
      ui_table_end_widget_cell();
    }
    ui_end_table();
    ui_end();
    ui_end_frame();
  };
  declare();
  const Rect* table = *ui_rects.find("prices-table root");
  const f32 inner = table->nine_patch_edge_size;
  const f32 left = table->pos.x + inner, top = table->pos.y + inner;
  ASSERT_EQ(table->row_sizes.size(), 5u);
  const f32 header = table->row_sizes[0], row = table->row_sizes[1];
  auto row_top = [&](s32 r) { return top + header + static_cast<f32>(r) * row; };
  mouse = {left + 20, row_top(1) + row / 2};
  declare();
  ASSERT_EQ(table->hot_index, 1);
  ASSERT_EQ(table->column_sizes, (std::vector<f32>{160, 120, 120})) << "the minimums hold";

  render_ui_roots();
  s32 width = 0, height = 0;
  const std::vector<u8> pixels = capture_frame(&width, &height);
  ASSERT_EQ(width, WIDTH);
  ASSERT_EQ(height, HEIGHT);

  // Blank parts of the cells: the right of the LEFT column, the left of the RIGHT ones.
  auto pixel = [&](f32 x, f32 y) { return at(pixels, static_cast<s32>(x), static_cast<s32>(y)); };
  const f32 item_blank = left + 150, price_blank = left + 160 + 10;
  auto mid = [&](s32 r) { return row_top(r) + row / 2; };
  const Rgb even = pixel(item_blank, mid(0)), odd = pixel(item_blank, mid(3)), hot = pixel(item_blank, mid(1));
  const Rgb head = pixel(item_blank, top + header / 2), highlighted = pixel(price_blank, mid(0));
  EXPECT_TRUE(even.r == even.g && even.g == even.b && even.r > 60) << "the skin shows in an even row";
  EXPECT_EQ(pixel(item_blank, mid(2)).r, even.r) << "row 2 is not shaded";
  EXPECT_LT(odd.r, even.r - 8) << "row 3 is shaded darker";
  EXPECT_EQ(odd.r, odd.b);
  EXPECT_GT(hot.r, hot.b + 20) << "the hot row is orange, not shaded";
  EXPECT_GT(hot.r, odd.r);
  EXPECT_GT(head.b, head.r) << "the header band is dark blue-grey";
  EXPECT_LT(head.r, even.r - 30);
  EXPECT_GT(highlighted.r, highlighted.b + 8) << "the highlighted column is tinted orange";
  EXPECT_EQ(pixel(left + 160 + 120 + 10, mid(0)).r, even.r) << "the next column is not";
  // Grid lines: vertical at the columns' right edges, horizontal on each data row's top edge.
  const Rgb vertical = pixel(left + 160 - 1, mid(2));
  const Rgb horizontal = pixel(item_blank, std::floor(row_top(2) + 0.5f));
  EXPECT_GT(vertical.r, even.r) << "vertical grid line";
  EXPECT_GT(horizontal.r, even.r) << "horizontal grid line";
  EXPECT_EQ(pixel(item_blank, std::floor(row_top(2) + 2.5f)).r, even.r) << "one pixel thick";

  // Header texts in gold in each column's header band; cell texts in white in each column.
  auto count = [&](f32 x0, f32 x1, f32 y0, f32 y1, bool (*is)(Rgb)) {
    s32 n = 0;
    for (s32 y = static_cast<s32>(y0); y < static_cast<s32>(y1); y++) {
      for (s32 x = static_cast<s32>(x0); x < static_cast<s32>(x1); x++) n += is(at(pixels, x, y));
    }
    return n;
  };
  auto gold = [](Rgb c) { return c.r > 180 && c.g > 120 && c.b < c.g - 40; };
  const f32 column_x[] = {left, left + 160, left + 280, left + 400};
  for (s32 c = 0; c < 3; c++) {
    SCOPED_TRACE(c);
    EXPECT_GT(count(column_x[c], column_x[c + 1], top, top + header, gold), 20) << "header text";
    EXPECT_GT(count(column_x[c], column_x[c + 1], row_top(2), row_top(3), is_text), 10) << "cell text";
  }
  // The buttons: green boxes at the right of the Volume column, their labels on them.
  const Rect* button = *ui_rects.find("300-prices-table root");
  const f32 volume_right = left + 400 - table->table_cell_padding_x;
  EXPECT_FLOAT_EQ(button->pos.x + button->size.x, volume_right) << "right-aligned in its column";
  EXPECT_TRUE(is_fill(pixel(button->pos.x + 1, button->pos.y + 1))) << "the button's background";
  EXPECT_TRUE(is_fill(pixel(volume_right - 1.5f, mid(2)))) << "at the column's padding";
  EXPECT_FALSE(is_fill(pixel(volume_right + 1.5f, mid(2)))) << "nothing beyond the padding";
  EXPECT_GT(count(button->pos.x, button->pos.x + button->size.x, button->pos.y, button->pos.y + button->size.y, is_text),
            10) << "the button's label";
  EXPECT_EQ(count(left + 60, left + 140, top, row_top(4), is_text), 0) << "Item's texts are left-aligned";
  EXPECT_EQ(count(left + 165, left + 200, row_top(0), row_top(4), is_text), 0) << "Price's are right-aligned";
}

TEST_F(UI_Pixels_Test, AFocusedTextInputShowsItsTextInsideTheInnerAreaWithTheSelectionAndTheCaret) {
  register_window_skin("panel-border-000");
  if (HasFatalFailure()) return;
  ui_style_nine_patch_inset = 2;
  ui_style_padding = 4;
  ui_frame_delta_seconds = 0;
  const char* text = "The quick brown fox jumps over the lazy dog";
  ASSERT_GT(ui_text_size(12, text).x, 200) << "longer than the field";
  const auto declare = [] {
    ui_new_frame();
    ui_begin("form", {0, 0});
    ui_text_input("name", false, false, 120, 120, true);
    ui_end();
    ui_end_frame();
    input_events.clear();
  };
  declare();
  for (const char* c = text; *c; c++) {
    InputEvent event;
    event.kind = INPUT_EVENT_KIND::TEXT;
    event.codepoint = static_cast<u8>(*c);
    input_events.push_back(event);
  }
  InputEvent home;
  home.kind = INPUT_EVENT_KIND::KEY_DOWN;
  home.key = GAME_KEY::HOME;
  input_events.push_back(home);
  InputEvent select = home;
  select.key = GAME_KEY::ARROW_RIGHT;
  select.shift = true;
  for (int i = 0; i < 3; i++) input_events.push_back(select);  // "The"
  declare();
  const Rect* input = *ui_rects.find("name-form");
  ASSERT_EQ(ui_textedit_state(input).cursor, 3);

  render_ui_roots();
  s32 width = 0, height = 0;
  const std::vector<u8> pixels = capture_frame(&width, &height);
  ASSERT_EQ(width, WIDTH);

  const f32 inset = input->nine_patch_edge_size + input->padding;
  const f32 ox = input->pos.x + inset, oy = input->pos.y + inset;
  const f32 inner_w = input->size.x - 2 * inset, line = ui_text_size(12, "").y;
  ASSERT_EQ(inner_w, 120.0f);
  EXPECT_TRUE(is_frame(at(pixels, static_cast<s32>(input->pos.x) + 1, static_cast<s32>(oy + line / 2))));
  // The text runs past the field but shows only inside the inner area.
  s32 inside = 0, outside = 0, selection_inside = 0, selection_outside = 0;
  const f32 selection_x1 = ox + ui_text_size(12, "The").x;
  for (s32 y = 0; y < HEIGHT; y++) {
    for (s32 x = 0; x < WIDTH; x++) {
      const Rgb c = at(pixels, x, y);
      const bool in_area = x >= ox && x < ox + inner_w && y >= oy && y < oy + line;
      if (is_text(c)) (in_area ? inside : outside)++;
      // The field's whole pixels (the clear colour behind its partly covered edge is bluish too).
      const bool in_field = x >= input->pos.x && x + 1 <= input->pos.x + input->size.x && y >= input->pos.y &&
                            y + 1 <= input->pos.y + input->size.y;
      if (in_field && is_selection(c)) (in_area && x < selection_x1 ? selection_inside : selection_outside)++;
    }
  }
  EXPECT_GT(inside, 100);
  EXPECT_EQ(outside, 0);
  EXPECT_GT(selection_inside, 20) << "the selection behind \"The\"";
  EXPECT_EQ(selection_outside, 0);
  // The caret: a white column the line's height at the end of the selection.
  s32 caret = 0;
  for (s32 y = static_cast<s32>(oy); y < static_cast<s32>(oy + line); y++) {
    caret += is_text(at(pixels, static_cast<s32>(selection_x1) + 1, y));
  }
  EXPECT_GE(caret, static_cast<s32>(line) - 1);
}

}  // namespace ui_pixels_test
