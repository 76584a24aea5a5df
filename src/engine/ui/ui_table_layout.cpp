// Where a TABLE node's children go: the k-th placed child into data row k ÷ columns and column
// k mod columns of the grid ui_end_table measured, aligned in its column and centred in its row;
// with no columns at the table's position.
// State: main thread only (the running sums below).
#include "engine/ui/ui_layout.h"

namespace {

// The layout places a table's children in order, k = 0, 1, 2 ...; the offsets of the next cell
// are carried from one call to the next so that a table is placed in time linear in its cells.
struct Table_Cursor {
  const Rect* table = nullptr;
  u64 frame = 0;
  s32 next_k = -1;
  s32 row = 0, column = 0;
  f32 left = 0;  // the widths of the columns before `column`
  f32 top = 0;   // the header's and the data rows' heights above `row`
};
Table_Cursor table_cursor;

void start_cursor(const Rect* table, s32 k) {
  table_cursor = {};
  table_cursor.table = table;
  table_cursor.frame = ui_frame_number;
  table_cursor.row = k / table->columns;
  table_cursor.column = k % table->columns;
  for (s32 c = 0; c < table_cursor.column; c++) table_cursor.left += table->column_sizes[size_t(c)];
  for (s32 r = 0; r <= table_cursor.row; r++) table_cursor.top += table->row_sizes[size_t(r)];
}

}  // namespace

void ui_place_table_child(Rect* table, Rect* child, s32 k) {
  const s32 columns = table->columns;
  // A table whose close failed its checks has no grid for the cell.
  if (columns <= 0 || k < 0 || table->column_sizes.size() < size_t(columns) || table->column_alignments.size() < size_t(columns) ||
      table->row_sizes.size() < size_t(k / columns) + 2) {
    child->pos = table->pos;
    return;
  }
  if (k == 0 || table_cursor.table != table || table_cursor.frame != ui_frame_number || table_cursor.next_k != k) start_cursor(table, k);
  const s32 r = table_cursor.row, c = table_cursor.column;
  const f32 inner = table->margin + table->nine_patch_edge_size + table->padding;
  const f32 left = table->pos.x + inner + table_cursor.left;
  const f32 top = table->pos.y + inner + table_cursor.top;
  const f32 cw = table->column_sizes[size_t(c)];
  const vec2 size = child->size;
  f32 x = left + table->table_cell_padding_x;
  switch (table->column_alignments[size_t(c)]) {
    case UITableAlignment::CENTER: x = left + (cw - size.x) / 2; break;
    case UITableAlignment::RIGHT: x = left + cw - table->table_cell_padding_x - size.x; break;
    case UITableAlignment::LEFT: break;
  }
  child->pos = {x, top + (table->row_sizes[size_t(r) + 1] - size.y) / 2};

  table_cursor.next_k = k + 1;
  if (++table_cursor.column == columns) {
    table_cursor.column = 0;
    table_cursor.left = 0;
    table_cursor.top += table->row_sizes[size_t(r) + 1];
    table_cursor.row++;
  } else {
    table_cursor.left += cw;
  }
}
