// The table widget: its declarations and their checks, measuring at the close, the hovered row
// and the drawing. The cells are placed by ui_place_table_child (ui_table_layout.cpp).
// State: main thread only.
#include "engine/ui/ui_table.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/assert.h"
#include "engine/renderer/frame/primitives.h"
#include "engine/renderer/frame/render_commands.h"
#include "engine/ui/ui_draw.h"
#include "engine/ui/ui_input.h"
#include "engine/ui/ui_layout.h"
#include "engine/ui/ui_ports.h"
#include "engine/ui/ui_widgets.h"

namespace {

// Collects a table's columns and cells under one node, then measures and paints the grid from
// them. ui_begin_table clears the shape and pushes the node on ui_parent_stack, where the
// declaring calls look for their table; current_row and current_column count the cells as they
// come in. ui_end_table pops the node, turns its child list into column_sizes and row_sizes, and
// finds the hovered row from them. ui_draw_table reads the same two lists, so header, shading and
// lines match the measured cells.
constexpr RenderOrder TABLE_ORDER{5, 0};
constexpr f32 TABLE_CELL_PADDING_X = 8, TABLE_CELL_PADDING_Y = 4;
constexpr f32 TABLE_FALLBACK_LINE_HEIGHT = 16;

// The open parent when it is a table, else null.
Rect* current_table() {
  if (ui_parent_stack.empty()) return nullptr;
  Rect* top = ui_parent_stack.back();
  return top->type == UI_TYPE::TABLE ? top : nullptr;
}

// Distance from the node's outer edge to the grid on each side. Hover, drawing and
// ui_place_table_child use the same sum and must stay in step: margin 4, edge 6 and padding 5 put
// the grid 15 in.
f32 table_inner_offset(const Rect* node) { return node->margin + node->nine_patch_edge_size + node->padding; }

// The height of one line at the table's font; a font that measures nothing gets 16 × s.
f32 table_line_height(const Rect* node) {
  const f32 height = ui_text_size(node->font, "").y;
  return height > 0 ? height : TABLE_FALLBACK_LINE_HEIGHT * ui_effective_scale();
}

// Swapping with an empty vector gives the memory back; clear() would keep the capacity.
template <typename T>
void release_storage(std::vector<T>& v) {
  std::vector<T>().swap(v);
}

// The checks shared by both kinds of cell: a table, a row started and room in it.
Rect* table_for_cell(const char* outside_message, const char* no_row_message) {
  // Each assertion is followed by a plain test of the same condition, so null still comes back
  // where execution goes on after a failed assertion.
  Rect* table = current_table();
  quorls_assert(table, "%", outside_message);
  if (!table) return nullptr;
  quorls_assert(table->current_row >= 0, "%", no_row_message);
  if (table->current_row < 0) return nullptr;
  // Tested before the cell is declared: a surplus child would push every later cell one column
  // along.
  quorls_assert(table->current_column < table->columns, "table row % has more than % cells", table->current_row,
                table->columns);
  if (table->current_column >= table->columns) return nullptr;
  return table;
}

// The last row has a cell for every column (when a row was started).
bool row_complete(const Rect* table) {
  // Before the first row there is nothing to complete, which lets the first ui_table_next_row
  // pass.
  if (table->current_row < 0) return true;
  quorls_assert(table->current_column == table->columns, "table row % has % cells; expected %", table->current_row,
                table->current_column, table->columns);
  return table->current_column == table->columns;
}

}  // namespace

bool ui_begin_table(std::string_view name) {
  const UI_Node_Lookup found = ui_get_or_create(name, UI_TYPE::TABLE);
  Rect* node = found.node;
  if (found.created) {
    node->normal_frame = UI_SKIN_PANEL_BORDER;
    node->layout = UILayout::TTB;
  }
  const f32 s = ui_effective_scale();
  node->margin = ui_style_margin * s;
  node->nine_patch_inset = ui_style_nine_patch_inset;
  // The edge size is scaled but the inset above is not; render_panel receives both.
  node->nine_patch_edge_size = ui_style_nine_patch_inset * s;
  node->padding = ui_style_padding * s;
  node->font = ui_style_font;
  node->text = found.label;
  node->table_cell_padding_x = TABLE_CELL_PADDING_X * s;
  node->table_cell_padding_y = TABLE_CELL_PADDING_Y * s;
  // Nothing of the shape outlives the frame but the column widths' storage.
  release_storage(node->column_names);
  release_storage(node->column_min_sizes);
  release_storage(node->column_alignments);
  release_storage(node->row_sizes);
  node->columns = 0;
  node->current_column = 0;
  node->rows = 0;
  // ui_table_next_row increments this, so the first row becomes 0, and −1 marks that no cell may
  // come yet.
  node->current_row = -1;
  node->hot_index = -1;
  node->table_highlighted_column = -1;
  node->table_widget_cell_open = false;
  node->table_widget_cell_child_count = 0;
  node->interacted = false;
  node->cursor = {0, 0};
  const f32 spacing = 2 * table_inner_offset(node);
  // All three sizes start as the frame around an empty grid. ui_end_table adds the grid to
  // min_size; if it returns early, this size is left standing.
  node->min_size = node->size = node->max_size = {spacing, spacing};
  node->last_frame = ui_frame_number;
  // The cells are declared anew: a table with no parent open keeps no children of last frame.
  node->first = node->last_child = nullptr;
  node->child_count = 0;
  // Linked to its parent before the push, because after it the table itself is the open parent.
  ui_append_to_parent(node);
  ui_parent_stack.push_back(node);
  return true;
}

void ui_table_column(std::string_view header, f32 min_width, UITableAlignment alignment) {
  Rect* table = current_table();
  quorls_assert(table, "ui_table_column must be called inside ui_begin_table/ui_end_table");
  if (!table) return;
  // The column count decides when a row is full and where each cell belongs, so it must not change
  // once a row exists.
  quorls_assert(table->rows == 0, "ui_table_column must be declared before the first table row");
  if (table->rows != 0) return;
  table->column_names.emplace_back(header);
  // column_sizes still holds last frame's entries, so it only grows when too short; ui_end_table
  // trims it and overwrites each value.
  if (size_t(table->columns) >= table->column_sizes.size()) table->column_sizes.push_back(0);
  table->column_min_sizes.push_back(std::max(min_width, 0.0f) * ui_effective_scale());
  table->column_alignments.push_back(alignment);
  table->columns++;
}

void ui_table_set_cell_padding(f32 x, f32 y) {
  Rect* table = current_table();
  quorls_assert(table, "ui_table_set_cell_padding must be called inside ui_begin_table/ui_end_table");
  if (!table) return;
  const f32 s = ui_effective_scale();
  table->table_cell_padding_x = std::max(x, 0.0f) * s;
  table->table_cell_padding_y = std::max(y, 0.0f) * s;
}

void ui_table_highlight_column(s32 column) {
  Rect* table = current_table();
  quorls_assert(table, "ui_table_highlight_column must be called inside ui_begin_table/ui_end_table");
  if (!table) return;
  // Only columns declared so far count: after three, −1 to 2 are accepted.
  const bool valid = column >= -1 && column <= table->columns - 1;
  quorls_assert(valid, "table highlight column % is outside -1..%", column, table->columns - 1);
  if (!valid) return;
  table->table_highlighted_column = column;
}

void ui_table_next_row() {
  Rect* table = current_table();
  quorls_assert(table, "ui_table_next_row must be called inside ui_begin_table/ui_end_table");
  if (!table) return;
  quorls_assert(table->columns >= 1, "ui_table_next_row requires at least one column");
  if (table->columns < 1) return;
  // The row count goes on: a table short of cells fails again at its close.
  row_complete(table);
  table->current_row++;
  table->current_column = 0;
  table->rows++;
}

void ui_table_cell(std::string_view name, vec4 colour) {
  Rect* table = table_for_cell("ui_table_cell must be called inside ui_begin_table/ui_end_table",
                               "ui_table_cell requires ui_table_next_row first");
  if (!table) return;
  const f32 margin = ui_style_margin, padding = ui_style_padding;
  // The label takes its margin and padding from these globals, so they are zeroed for this one
  // call and restored for the widgets that follow. The table adds its own cell padding when
  // measuring.
  ui_style_margin = ui_style_padding = 0;
  ui_label(name, colour, 0, UITextAlignment::LEFT, false);
  ui_style_margin = margin;
  ui_style_padding = padding;
  table->current_column++;
}

void ui_table_begin_widget_cell() {
  Rect* table = table_for_cell("ui_table_begin_widget_cell must be called inside ui_begin_table/ui_end_table",
                               "ui_table_begin_widget_cell requires ui_table_next_row first");
  if (!table) return;
  quorls_assert(!table->table_widget_cell_open, "nested table widget cells are not supported");
  if (table->table_widget_cell_open) return;
  table->table_widget_cell_open = true;
  // The child count at the opening is kept so that the closing call can tell how many widgets were
  // added in between.
  table->table_widget_cell_child_count = table->child_count;
}

void ui_table_end_widget_cell() {
  Rect* table = current_table();
  quorls_assert(table && table->table_widget_cell_open, "ui_table_end_widget_cell requires ui_table_begin_widget_cell");
  if (!table || !table->table_widget_cell_open) return;
  const s64 added = table->child_count - table->table_widget_cell_child_count;
  quorls_assert(added == 1, "interactive table cell must contain exactly one widget; received %", added);
  // Cleared even when the count is wrong, so that later widget cells can still open. The column
  // does not advance then, and the row is reported as short.
  table->table_widget_cell_open = false;
  if (added != 1) return;
  table->current_column++;
}

void ui_end_table() {
  Rect* node = ui_parent_stack.empty() ? nullptr : ui_parent_stack.back();
  // Popped before the checks, so that an early return does not leave the table as the open parent.
  if (node) ui_parent_stack.pop_back();
  quorls_assert(node && node->type == UI_TYPE::TABLE, "");
  if (!node || node->type != UI_TYPE::TABLE) return;
  quorls_assert(!node->table_widget_cell_open, "ui_table_end_widget_cell must be called before ui_end_table");
  if (node->table_widget_cell_open) return;
  quorls_assert(node->columns >= 1, "table '%' has no columns", node->key);
  if (node->columns < 1) return;
  if (!row_complete(node)) return;

  const size_t columns = size_t(node->columns);
  node->column_sizes.resize(columns);
  // Entry 0 is the header and data row r is entry r + 1, so three rows make four entries.
  node->row_sizes.assign(size_t(node->rows) + 1, 0.0f);
  const f32 px = node->table_cell_padding_x, py = node->table_cell_padding_y;
  const f32 L = table_line_height(node);
  node->row_sizes[0] = 2 * py + L;
  for (size_t c = 0; c < columns; c++) {
    // The minimum width includes the padding: with padding 8, a header 60 wide and a minimum of
    // 50, the column starts at max(50, 76) = 76.
    node->column_sizes[c] = std::max(node->column_min_sizes[c], 2 * px + ui_text_size(node->font, node->column_names[c]).x);
  }
  s64 k = 0;
  size_t r = 0, c = 0;
  // Children carry no row or column of their own; their order gives it. With three columns, child
  // 4 lands in row 1, column 1.
  for (const Rect* child = node->first; child; child = child->next, k++) {
    quorls_assert(r < size_t(node->rows), "table '%' received too many cell widgets", node->key);
    // Past the last row, r + 1 would index beyond row_sizes.
    if (r >= size_t(node->rows)) return;
    node->column_sizes[c] = std::max(node->column_sizes[c], 2 * px + child->size.x);
    node->row_sizes[r + 1] = std::max(node->row_sizes[r + 1], 2 * py + child->size.y);
    if (++c == columns) c = 0, r++;
  }
  const s64 expected = s64(node->rows) * node->columns;
  // Surplus children are caught in the loop, so this finds a table with too few. Without rows,
  // both counts are 0 and only the header remains.
  quorls_assert(k == expected, "table '%' has % cell widgets; expected %", node->key, k, expected);
  if (k != expected) return;
  f32 height = 0, width = 0;
  for (size_t row = 0; row < node->row_sizes.size(); row++) {
    // A data row is at least one padded text line high: line height 16 and padding 4 give 24,
    // while a widget 30 high makes it 38.
    if (row > 0) node->row_sizes[row] = std::max(node->row_sizes[row], 2 * py + L);
    height += node->row_sizes[row];
  }
  for (f32 w : node->column_sizes) width += w;
  node->size = node->min_size + vec2{width, height};
  node->max_size = node->size;

  // The row under the mouse, on last frame's position and this frame's heights. The cells asked
  // for their action first, so what is left over the table is the table's.
  const UIMouseAction action = ui_get_action(node, true);
  node->hot = action.hovered;
  if (action.hovered) {
    node->interacted = true;
    const f32 mouse_y = ui_mouse_pos(true).y;
    // The search starts below the header, so the mouse over the header leaves hot_index at −1.
    f32 y = node->last_frame_pos.y + table_inner_offset(node) + node->row_sizes[0];
    for (s32 row = 0; row < node->rows; row++) {
      const f32 h = node->row_sizes[size_t(row) + 1];
      // Both ends are inclusive; on an edge shared by two rows the break gives it to the upper
      // one.
      if (y <= mouse_y && mouse_y <= y + h) {
        node->hot_index = row;
        break;
      }
      y += h;
    }
  }
  if (ui_any_child_interacted(node)) node->interacted = true;
}

void ui_draw_table(const Rect* node) {
  ui_draw_debug_frames(node);
  const f32 m = node->margin, e = node->nine_patch_edge_size;
  // The panel is inset by the margin, which stays outside the visible frame.
  render_panel(node->pos + vec2{m, m}, node->size - vec2{2 * m, 2 * m}, node->normal_frame,
               static_cast<s32>(node->nine_patch_inset), static_cast<s32>(e), 1.0f);
  // The list is empty when the close failed before measuring; then the panel alone is drawn.
  if (node->row_sizes.empty()) return;
  const f32 inner = table_inner_offset(node);
  const f32 A = node->pos.x + inner, B = node->pos.y + inner;
  f32 W = 0, H = 0;
  for (f32 w : node->column_sizes) W += w;
  for (f32 h : node->row_sizes) H += h;
  const f32 header = node->row_sizes[0];
  render_quad({A, B}, {W, header}, UI_TABLE_HEADER_BACKGROUND, TABLE_ORDER);
  const s32 highlighted = node->table_highlighted_column;
  if (highlighted >= 0 && size_t(highlighted) < node->column_sizes.size()) {
    f32 x = A;
    for (s32 c = 0; c < highlighted; c++) x += node->column_sizes[size_t(c)];
    // The height H includes the header, so the highlight runs from the header's top to the last
    // row's bottom.
    render_quad({x, B}, {node->column_sizes[size_t(highlighted)], H}, UI_TABLE_HIGHLIGHTED_COLUMN, TABLE_ORDER);
  }
  // Grid lines grow with the scale but never go below 1: scale 0.5 gives 1, scale 2 gives 2.
  const f32 t = std::max(ui_effective_scale(), 1.0f);
  const f32 L = table_line_height(node);
  // The shortest list sets the limit, so the loop stays in range if a failed close left the lists
  // at different lengths.
  const size_t columns = std::min({size_t(std::max(node->columns, 0)), node->column_sizes.size(),
                                   node->column_names.size(), node->column_alignments.size()});
  const f32 px = node->table_cell_padding_x;
  f32 x0 = A;
  for (size_t c = 0; c < columns; c++) {
    const f32 cw = node->column_sizes[c];
    const std::string& name = node->column_names[c];
    const f32 tw = ui_text_size(node->font, name).x;
    f32 x = x0 + px;
    // Same alignment rule as ui_place_table_child, so headers line up with their cells. For width
    // 100, text 40 and padding 8, the offsets are 8 left, 30 centred and 52 right.
    if (node->column_alignments[c] == UITableAlignment::CENTER) x = x0 + (cw - tw) / 2;
    if (node->column_alignments[c] == UITableAlignment::RIGHT) x = x0 + cw - px - tw;
    ui_draw_text_top_left(node->font, name, {x, B + (header - L) / 2}, UI_TABLE_HEADER_TEXT);
    x0 += cw;
    // x0 is already the next column's left edge, so the line covers the last t units of this
    // column. The last column gets none.
    if (c + 1 < columns) render_quad({x0 - t, B}, {t, node->size.y - 2 * inner}, UI_TABLE_GRID_LINE, TABLE_ORDER);
  }
  f32 y = B + header;
  const s32 rows = std::min(node->rows, s32(node->row_sizes.size()) - 1);
  for (s32 r = 0; r < rows; r++) {
    const f32 h = node->row_sizes[size_t(r) + 1];
    // The hovered row's colour replaces the odd-row shade instead of adding to it.
    if (r == node->hot_index) {
      render_quad({A, y}, {W, h}, UI_TABLE_HOT_ROW, TABLE_ORDER);
    } else if (r % 2 == 1) {
      render_quad({A, y}, {W, h}, UI_TABLE_ODD_ROW, TABLE_ORDER);
    }
    // Drawn at the top of each data row: the first line parts header from data, and none is drawn
    // below the last row.
    render_quad({A, y}, {W, t}, UI_TABLE_GRID_LINE, TABLE_ORDER);
    y += h;
  }
}
