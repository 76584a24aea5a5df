// The table widget: measuring columns and rows, the cell grid, padding and scale, the hovered
// row, the draw pass as golden command lists, and every check of the calling order.
// The fixture's text: 8 pixels a byte and 16 a line at 12 points and scale 1.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "engine/format.h"
#include "engine/ui/ui_buttons.h"
#include "engine/ui/ui_table.h"
#include "ui_fixture.h"

namespace ui_table_test {

using namespace ui_testing;

using Lines = std::vector<std::string>;

std::string vec(vec2 v) { return tprint("%,%", v.x, v.y); }
std::string colour(vec4 c) { return tprint("[%,%,%,%]", c.x, c.y, c.z, c.w); }

std::string describe(const RenderCommand& c) {
  std::string out;
  switch (static_cast<RenderCommandKind>(c.kind)) {
    case RenderCommandKind::ColoredQuad:
      out = tprint("quad % %x% %", vec(c.colored_quad.position), c.colored_quad.size.x, c.colored_quad.size.y,
                   colour(c.colored_quad.colour));
      break;
    case RenderCommandKind::Panel:
      out = tprint("panel % % %x% inset % edge %", c.panel.sheet_id.text, vec(c.panel.position), c.panel.size.x,
                   c.panel.size.y, c.panel.ninepatchtextureinset, c.panel.ninepatchedgesize);
      break;
    case RenderCommandKind::GpuText:
      out = tprint("text '%' % %", c.gpu_text.text, vec(c.gpu_text.position), colour(c.gpu_text.colour));
      break;
    default: out = tprint("kind %", c.kind); break;
  }
  if (!(c.order == RenderOrder{5, 0})) out += tprint(" @%,%", c.order.layer, c.order.depth);
  return out;
}

bool same(vec4 a, vec4 b) { return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w; }

std::string quad(vec2 pos, vec2 size, vec4 c) { return tprint("quad % %x% %", vec(pos), size.x, size.y, colour(c)); }
std::string text(std::string_view t, vec2 pos, vec4 c) { return tprint("text '%' % %", t, vec(pos), colour(c)); }

struct Row {
  std::string item, price, volume;
};
const std::vector<Row> MARKET = {
    {"Bread", "3", "120"},
    {"Iron ingot bars", "45", "7"},
    {"Salt", "9", "30"},
    {"Wax", "12", "5"},
};

class UI_Table : public UI_Draw_Test {
 protected:
  void SetUp() override {
    UI_Draw_Test::SetUp();
    ui_style_layout = UILayout::TTB;
  }

  // A root at the origin holding the table "market": margin 2, frame edge 3 and padding 1 (6 in
  // all on each side), columns "Item" (LEFT), "Price" (RIGHT, at least 80) and "Volume" (RIGHT).
  // `body` runs after the columns, before the rows.
  void market(const std::vector<Row>& rows, const std::function<void()>& body = {}) {
    frame([&] {
      ui_begin("root", {0, 0});
      ui_style_margin = 2;
      ui_style_nine_patch_inset = 3;
      ui_style_padding = 1;
      ui_begin_table("market");
      ui_style_margin = ui_style_nine_patch_inset = ui_style_padding = 0;
      ui_table_column("Item", 0, UITableAlignment::LEFT);
      ui_table_column("Price", 80, UITableAlignment::RIGHT);
      ui_table_column("Volume", 0, UITableAlignment::RIGHT);
      if (body) body();
      for (const Row& row : rows) {
        ui_table_next_row();
        ui_table_cell(row.item, WHITE);
        ui_table_cell(row.price, WHITE);
        ui_table_cell(row.volume, WHITE);
      }
      ui_end_table();
      ui_end();
    });
  }
  Rect* table() { return node("market-root"); }
  Lines draw_lines() {
    Lines out;
    for (const RenderCommand& c : draw()) out.push_back(describe(c));
    return out;
  }
};

// Item: "Iron ingot bars" 120 + 16 beats its header (32 + 16); Price: its minimum 80 beats
// "Price" (40 + 16) and its cells; Volume: "Volume" 48 + 16 beats "120" (24 + 16). Every row is
// the line 16 + 2 × 4.
TEST_F(UI_Table, ColumnsTakeTheLargestOfMinimumHeaderAndCellsAndRowsTheLineAtLeast) {
  market({MARKET[0], MARKET[1]});
  const Rect* t = table();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->column_sizes, (std::vector<f32>{136, 80, 64}));
  EXPECT_EQ(t->row_sizes, (std::vector<f32>{24, 24, 24}));
  EXPECT_EQ(t->size, (vec2{12 + 280, 12 + 72}));
  EXPECT_EQ(t->max_size, t->size);
  EXPECT_EQ(t->columns, 3);
  EXPECT_EQ(t->rows, 2);
  EXPECT_EQ(t->layout, UILayout::TTB);
  EXPECT_EQ(t->normal_frame.sheet_id.text, UI_SKIN_PANEL_BORDER.sheet_id.text);
  EXPECT_EQ(t->normal_frame.cell_id.text, UI_SKIN_PANEL_BORDER.cell_id.text);
}

// LEFT cells start at the padding, RIGHT cells end at it, every cell is centred in its row;
// the first data row lies below the header (6 + 24).
TEST_F(UI_Table, CellsArePlacedInTheirColumnsBelowTheHeader) {
  market({MARKET[0], MARKET[1]});
  struct Cell {
    const char* key;
    vec2 pos;
  };
  const Cell cells[] = {
      {"Bread-market-root", {14, 34}},           {"3-market-root", {142 + 80 - 8 - 8, 34}},
      {"120-market-root", {222 + 64 - 8 - 24, 34}}, {"Iron ingot bars-market-root", {14, 58}},
      {"45-market-root", {142 + 80 - 8 - 16, 58}},  {"7-market-root", {222 + 64 - 8 - 8, 58}},
  };
  for (const Cell& c : cells) {
    SCOPED_TRACE(c.key);
    ASSERT_NE(node(c.key), nullptr);
    EXPECT_EQ(node(c.key)->pos, c.pos);
    EXPECT_EQ(node(c.key)->margin, 0);
  }
}

// A widget cell 40 high makes its row 48; the text cell beside it is centred in it, a CENTER
// column centres its cell, and an anchored child is not counted as a cell.
TEST_F(UI_Table, ATallWidgetCellSetsItsRowAndCentredCellsShareTheSpace) {
  Sprite tall;
  tall.size = {20, 40};
  frame([&] {
    ui_begin("root", {0, 0});
    ui_begin_table("t");
    ui_table_column("Name", 100, UITableAlignment::LEFT);
    ui_table_column("Icon", 60, UITableAlignment::CENTER);
    ui_table_next_row();
    ui_table_cell("Oak", WHITE);
    ui_table_begin_widget_cell();
    ui_icon("oak icon", tall);
    ui_table_end_widget_cell();
    ui_end_table();
    ui_end();
  });
  const Rect* t = node("t-root");
  EXPECT_EQ(t->row_sizes, (std::vector<f32>{24, 48}));
  EXPECT_EQ(t->column_sizes, (std::vector<f32>{100, 60}));
  EXPECT_EQ(node("Oak-t-root")->pos, (vec2{8, 24 + 16}));
  EXPECT_EQ(node("oak icon-t-root")->pos, (vec2{100 + 20, 24 + 4}));
}

// Padding and minimum widths are scaled; padding set in one frame is gone in the next.
TEST_F(UI_Table, PaddingAndMinimumWidthsFollowTheScaleAndPaddingLastsOneFrame) {
  set_scale(1, 1.5f);
  auto declare = [](bool custom_padding) {
    ui_begin("root", {0, 0});
    ui_begin_table("t");
    if (custom_padding) ui_table_set_cell_padding(2, -3);
    ui_table_column("A", 40, UITableAlignment::LEFT);
    ui_table_next_row();
    ui_table_cell("x", WHITE);
    ui_end_table();
    ui_end();
  };
  // Line 24, byte 12 at scale 1.5.
  frame([&] { declare(true); });
  const Rect* t = node("t-root");
  EXPECT_EQ(t->table_cell_padding_x, 3);
  EXPECT_EQ(t->table_cell_padding_y, 0);
  EXPECT_EQ(t->column_sizes, (std::vector<f32>{60}));
  EXPECT_EQ(t->row_sizes, (std::vector<f32>{24, 24}));
  EXPECT_EQ(node("x-t-root")->pos, (vec2{3, 24}));
  frame([&] { declare(false); });
  EXPECT_EQ(t->table_cell_padding_x, 12);
  EXPECT_EQ(t->table_cell_padding_y, 6);
  EXPECT_EQ(t->row_sizes, (std::vector<f32>{36, 36}));
  EXPECT_EQ(node("x-t-root")->pos, (vec2{12, 36 + 6}));
}

// The hovered row comes from last frame's position: over the second data row (54 ... 78) it is
// 1; over the header none, though the table itself is hovered; off the table none.
TEST_F(UI_Table, TheMouseOverASecondDataRowMakesItHot) {
  struct Case {
    const char* name;
    vec2 mouse;
    s32 hot_index;
    bool hot;
  };
  const Case cases[] = {
      {"second data row", {100, 60}, 1, true},
      {"last data row", {250, 120}, 3, true},
      {"header row", {100, 20}, -1, true},
      {"outside the table", {400, 60}, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_world.mouse = c.mouse;
    market(MARKET);
    market(MARKET);
    EXPECT_EQ(table()->hot_index, c.hot_index);
    EXPECT_EQ(table()->hot, c.hot);
    EXPECT_EQ(table()->interacted, c.hot);
  }
}

// A button in a widget cell takes the press and the release over it and clicks once; the
// table, asked after its cells, sees neither, though it is hovered and knows the row.
TEST_F(UI_Table, AButtonCellTakesTheClickBeforeTheTable) {
  bool clicked = false;
  UIMouseAction table_action;
  auto declare = [&] {
    ui_begin("root", {0, 0});
    ui_begin_table("t");
    ui_table_column("Name", 0, UITableAlignment::LEFT);
    ui_table_column("Action", 0, UITableAlignment::CENTER);
    ui_table_next_row();
    ui_table_cell("Oak", WHITE);
    ui_table_begin_widget_cell();
    clicked = ui_button("Sell", {}, false, true, WHITE, false, false, false);
    ui_table_end_widget_cell();
    Rect* table = ui_parent_stack.back();
    ui_end_table();
    table_action = ui_get_action(table, true);
    ui_end();
  };
  frame(declare);
  const Rect* button = node("Sell-t-root");
  ASSERT_NE(button, nullptr);
  // Columns: "Name" 32 + 16, "Action" 48 + 16.
  EXPECT_EQ(button->pos.x, 48 + (64 - button->size.x) / 2) << "centred in its column";
  test_world.mouse = button->pos + button->size * 0.5f;
  test_world.left = true;
  press(MOUSE_BUTTON::LEFT);
  frame(declare);
  EXPECT_FALSE(clicked);
  EXPECT_TRUE(table_action.hovered);
  EXPECT_FALSE(table_action.left_pressed);
  EXPECT_EQ(node("t-root")->hot_index, 0);
  EXPECT_TRUE(node("t-root")->interacted);
  test_world.left = false;
  release(MOUSE_BUTTON::LEFT);
  frame(declare);
  EXPECT_TRUE(clicked);
  EXPECT_FALSE(table_action.left_released);
}

// Frame skin, header band, highlighted column, header texts with the vertical lines between the
// columns, then per row its shading (row 1 hovered instead of shaded, row 3 shaded) and the line
// on its top edge, then the cells.
TEST_F(UI_Table, DrawsHeaderHighlightShadingHotRowAndGridUnderTheCells) {
  test_world.mouse = {100, 60};
  auto highlight = [] { ui_table_highlight_column(1); };
  market(MARKET, highlight);
  market(MARKET, highlight);
  ASSERT_EQ(table()->table_highlighted_column, 1);
  const Lines want = {
      "panel panel-border-000 2,2 288x128 inset 3 edge 3",
      quad({6, 6}, {280, 24}, UI_TABLE_HEADER_BACKGROUND),
      quad({142, 6}, {80, 120}, UI_TABLE_HIGHLIGHTED_COLUMN),
      text("Item", {14, 10}, UI_TABLE_HEADER_TEXT),
      quad({141, 6}, {1, 120}, UI_TABLE_GRID_LINE),
      text("Price", {174, 10}, UI_TABLE_HEADER_TEXT),
      quad({221, 6}, {1, 120}, UI_TABLE_GRID_LINE),
      text("Volume", {230, 10}, UI_TABLE_HEADER_TEXT),
      quad({6, 30}, {280, 1}, UI_TABLE_GRID_LINE),
      quad({6, 54}, {280, 24}, UI_TABLE_HOT_ROW),
      quad({6, 54}, {280, 1}, UI_TABLE_GRID_LINE),
      quad({6, 78}, {280, 1}, UI_TABLE_GRID_LINE),
      quad({6, 102}, {280, 24}, UI_TABLE_ODD_ROW),
      quad({6, 102}, {280, 1}, UI_TABLE_GRID_LINE),
      text("Bread", {14, 34}, WHITE),
      text("3", {206, 34}, WHITE),
      text("120", {254, 34}, WHITE),
      text("Iron ingot bars", {14, 58}, WHITE),
      text("45", {198, 58}, WHITE),
      text("7", {270, 58}, WHITE),
      text("Salt", {14, 82}, WHITE),
      text("9", {206, 82}, WHITE),
      text("30", {262, 82}, WHITE),
      text("Wax", {14, 106}, WHITE),
      text("12", {198, 106}, WHITE),
      text("5", {270, 106}, WHITE),
  };
  EXPECT_EQ(draw_lines(), want);
}

// Rows 1, 3 and 5 are shaded when nothing is hovered; the grid is max(s, 1) thick, so 1 below
// scale 1 and 2 at scale 2.
TEST_F(UI_Table, OddRowsAreShadedAndGridLinesFollowTheScale) {
  for (f32 scale : {0.5f, 2.0f}) {
    SCOPED_TRACE(scale);
    set_scale(1, scale);
    std::vector<Row> rows;
    for (s32 i = 0; i < 6; i++) rows.push_back({tprint("item %", i), tprint("price %", i), tprint("volume %", i)});
    market(rows);
    const Rect* t = table();
    std::vector<f32> shaded, lines;
    for (const RenderCommand& c : draw()) {
      if (static_cast<RenderCommandKind>(c.kind) != RenderCommandKind::ColoredQuad) continue;
      if (same(c.colored_quad.colour, UI_TABLE_ODD_ROW)) shaded.push_back(c.colored_quad.position.y);
      if (same(c.colored_quad.colour, UI_TABLE_GRID_LINE)) {
        lines.push_back(c.colored_quad.size.x < c.colored_quad.size.y ? c.colored_quad.size.x : c.colored_quad.size.y);
      }
      EXPECT_FALSE(same(c.colored_quad.colour, UI_TABLE_HOT_ROW));
    }
    const f32 inner = t->margin + t->nine_patch_edge_size + t->padding;
    const f32 h = t->row_sizes[1], top = t->pos.y + inner + t->row_sizes[0];
    EXPECT_EQ(shaded, (std::vector<f32>{top + h, top + 3 * h, top + 5 * h}));
    EXPECT_EQ(lines, std::vector<f32>(2 + 6, std::max(scale, 1.0f)));
  }
}

// Without rows: the header band, the header texts and the vertical lines through the content
// height only; a highlight set and cleared again draws nothing. The columns are their headers'
// widths (48, 80, 64).
TEST_F(UI_Table, ATableWithoutRowsDrawsItsHeaderAndVerticalLinesOnly) {
  market({}, [] {
    ui_table_highlight_column(2);
    ui_table_highlight_column(-1);
  });
  EXPECT_EQ(table()->table_highlighted_column, -1);
  EXPECT_EQ(table()->size, (vec2{12 + 192, 12 + 24}));
  const Lines want = {
      "panel panel-border-000 2,2 200x32 inset 3 edge 3",
      quad({6, 6}, {192, 24}, UI_TABLE_HEADER_BACKGROUND),
      text("Item", {14, 10}, UI_TABLE_HEADER_TEXT),
      quad({53, 6}, {1, 24}, UI_TABLE_GRID_LINE),
      text("Price", {54 + 80 - 8 - 40, 10}, UI_TABLE_HEADER_TEXT),
      quad({133, 6}, {1, 24}, UI_TABLE_GRID_LINE),
      text("Volume", {134 + 64 - 8 - 48, 10}, UI_TABLE_HEADER_TEXT),
  };
  EXPECT_EQ(draw_lines(), want);
}

// Only the storage of the column widths persists; the shape is declared anew every frame.
TEST_F(UI_Table, TheShapeIsRebuiltEveryFrame) {
  market(MARKET);
  frame([] {
    ui_begin("root", {0, 0});
    ui_begin_table("market");
    ui_table_column("Only", 0, UITableAlignment::LEFT);
    ui_table_next_row();
    ui_table_cell("x", WHITE);
    ui_end_table();
    ui_end();
  });
  const Rect* t = table();
  EXPECT_EQ(t->column_sizes, (std::vector<f32>{48}));
  EXPECT_EQ(t->column_names, (std::vector<std::string>{"Only"}));
  EXPECT_EQ(t->row_sizes, (std::vector<f32>{24, 24}));
  EXPECT_EQ(t->child_count, 1);
  EXPECT_EQ(node("Bread-market-root"), nullptr);
}

// A row left short fails at the next row and again, with the cell count, at the close when the
// frame carries on past the first report.
TEST_F(UI_Table, AShortRowIsReportedAgainByTheCellCountAtTheClose) {
  Assert_Capture asserts;
  frame([] {
    ui_begin("root", {0, 0});
    ui_begin_table("t");
    ui_table_column("A", 0, UITableAlignment::LEFT);
    ui_table_column("B", 0, UITableAlignment::LEFT);
    ui_table_next_row();
    ui_table_cell("a0", WHITE);
    ui_table_next_row();
    ui_table_cell("a1", WHITE);
    ui_table_cell("b1", WHITE);
    ui_end_table();
    ui_end();
  });
  EXPECT_EQ(asserts.all(),
            (std::vector<std::string>{"table row 0 has 1 cells; expected 2", "table 't-root' has 3 cell widgets; expected 4"}));
}

// The assertion reports reach standard error: no captured log.
class UI_Table_Death : public UI_Test {
 protected:
  void SetUp() override {
    UI_Test::SetUp();
    ui_style_layout = UILayout::TTB;
  }
};

struct Death_Case {
  const char* name;
  std::function<void()> body;  // inside a root, the table "t" not yet open
  const char* message;         // a regular expression
};

bool single_threaded() {
  std::error_code failed;
  const auto tasks = std::filesystem::directory_iterator("/proc/self/task", failed);
  return !failed && std::distance(tasks, std::filesystem::directory_iterator{}) == 1;
}

void columns(s32 n) {
  for (s32 i = 0; i < n; i++) ui_table_column(tprint("C%", i), 0, UITableAlignment::LEFT);
}
void cells(s32 n) {
  static s32 made = 0;
  for (s32 i = 0; i < n; i++) ui_table_cell(tprint("c%", made++), WHITE);
}

TEST_F(UI_Table_Death, EveryBrokenCallingRuleStopsTheProgramNamingIt) {
  // Each case in a forked child when this process has no other thread, else in a re-run of the
  // program (a shard may have started the GPU's threads): the table has two dozen cases.
  GTEST_FLAG_SET(death_test_style, single_threaded() ? "fast" : "threadsafe");
  const Death_Case cases[] = {
      {"column outside", [] { ui_table_column("A", 0, UITableAlignment::LEFT); },
       "ui_table_column must be called inside ui_begin_table/ui_end_table"},
      {"column after a row", [] { ui_begin_table("t"); columns(1); ui_table_next_row(); columns(1); },
       "ui_table_column must be declared before the first table row"},
      {"padding outside", [] { ui_table_set_cell_padding(1, 1); },
       "ui_table_set_cell_padding must be called inside ui_begin_table/ui_end_table"},
      {"highlight outside", [] { ui_table_highlight_column(0); },
       "ui_table_highlight_column must be called inside ui_begin_table/ui_end_table"},
      {"highlight past the columns", [] { ui_begin_table("t"); columns(3); ui_table_highlight_column(3); },
       "table highlight column 3 is outside -1\\.\\.2"},
      {"highlight below -1", [] { ui_begin_table("t"); columns(3); ui_table_highlight_column(-2); },
       "table highlight column -2 is outside -1\\.\\.2"},
      {"highlight before its column", [] { ui_begin_table("t"); ui_table_highlight_column(0); },
       "table highlight column 0 is outside -1\\.\\.-1"},
      {"row outside", [] { ui_table_next_row(); },
       "ui_table_next_row must be called inside ui_begin_table/ui_end_table"},
      {"row without columns", [] { ui_begin_table("t"); ui_table_next_row(); },
       "ui_table_next_row requires at least one column"},
      {"short row at the next row", [] { ui_begin_table("t"); columns(3); ui_table_next_row(); cells(2); ui_table_next_row(); },
       "table row 0 has 2 cells; expected 3"},
      {"short row at the close",
       [] { ui_begin_table("t"); columns(3); ui_table_next_row(); cells(3); ui_table_next_row(); cells(1); ui_end_table(); },
       "table row 1 has 1 cells; expected 3"},
      {"cell outside", [] { ui_table_cell("x", WHITE); },
       "ui_table_cell must be called inside ui_begin_table/ui_end_table"},
      {"cell before a row", [] { ui_begin_table("t"); columns(1); ui_table_cell("x", WHITE); },
       "ui_table_cell requires ui_table_next_row first"},
      {"cell past the columns", [] { ui_begin_table("t"); columns(3); ui_table_next_row(); cells(4); },
       "table row 0 has more than 3 cells"},
      {"widget cell outside", [] { ui_table_begin_widget_cell(); },
       "ui_table_begin_widget_cell must be called inside ui_begin_table/ui_end_table"},
      {"widget cell before a row", [] { ui_begin_table("t"); columns(1); ui_table_begin_widget_cell(); },
       "ui_table_begin_widget_cell requires ui_table_next_row first"},
      {"widget cell past the columns",
       [] { ui_begin_table("t"); columns(2); ui_table_next_row(); cells(2); ui_table_begin_widget_cell(); },
       "table row 0 has more than 2 cells"},
      {"nested widget cells",
       [] { ui_begin_table("t"); columns(2); ui_table_next_row(); ui_table_begin_widget_cell(); ui_table_begin_widget_cell(); },
       "nested table widget cells are not supported"},
      {"widget cell ended without a begin", [] { ui_begin_table("t"); columns(1); ui_table_next_row(); ui_table_end_widget_cell(); },
       "ui_table_end_widget_cell requires ui_table_begin_widget_cell"},
      {"two widgets in a cell",
       [] {
         ui_begin_table("t");
         columns(1);
         ui_table_next_row();
         ui_table_begin_widget_cell();
         ui_label("one", WHITE, 0, UITextAlignment::LEFT, false);
         ui_label("two", WHITE, 0, UITextAlignment::LEFT, false);
         ui_table_end_widget_cell();
       },
       "interactive table cell must contain exactly one widget; received 2"},
      {"no widget in a cell",
       [] { ui_begin_table("t"); columns(1); ui_table_next_row(); ui_table_begin_widget_cell(); ui_table_end_widget_cell(); },
       "interactive table cell must contain exactly one widget; received 0"},
      {"closing what is not a table", [] { ui_begin_container("box", CONTAINER_NONE, 0); ui_end_table(); },
       "Assertion failed: "},
      {"closing with a widget cell open",
       [] { ui_begin_table("t"); columns(1); ui_table_next_row(); ui_table_begin_widget_cell(); ui_end_table(); },
       "ui_table_end_widget_cell must be called before ui_end_table"},
      {"no columns", [] { ui_begin_table("t"); ui_end_table(); }, "table 't-root' has no columns"},
      {"a stray widget beyond the last row",
       [] {
         ui_begin_table("t");
         columns(1);
         ui_table_next_row();
         cells(1);
         ui_label("stray", WHITE, 0, UITextAlignment::LEFT, false);
         ui_end_table();
       },
       "table 't-root' received too many cell widgets"},
  };
  for (const Death_Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(frame([&] {
                   ui_begin("root", {0, 0});
                   c.body();
                 }),
                 c.message);
  }
}

}  // namespace ui_table_test
