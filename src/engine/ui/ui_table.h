#pragma once
// The table widget: declared columns (header text, minimum width, alignment) and rows of cells,
// each a text cell (a label) or a widget cell holding exactly one widget of any kind. The table
// is a TABLE node whose children are its cells, row by row; its shape is rebuilt every frame.
// ui_end_table measures the columns and rows and finds the hovered row from last frame's
// position; the layout pass places the cells (ui_place_table_child) and the draw pass paints
// the header, the row shading, the hovered row, the highlighted column and the grid lines
// under them.
//
// Calling order in a frame: ui_begin_table; ui_table_column for every column, before the first
// row; ui_table_set_cell_padding and ui_table_highlight_column (after its column) anywhere
// before the end; per row ui_table_next_row and one cell per column; ui_end_table. Between
// begin and end the table is the open parent, so whatever is declared there becomes a cell. A
// broken rule fails an assertion that names it.
// State: main thread only.
#include <string_view>

#include "engine/base.h"
#include "engine/math.h"
#include "engine/ui/ui_node.h"

// The colours of the drawing (linear RGBA).
inline constexpr vec4 UI_TABLE_HEADER_BACKGROUND{0.1f, 0.12f, 0.16f, 0.92f};
inline constexpr vec4 UI_TABLE_ODD_ROW{0.0f, 0.0f, 0.0f, 0.18f};
inline constexpr vec4 UI_TABLE_HOT_ROW{1.0f, 0.647f, 0.0f, 0.16f};
inline constexpr vec4 UI_TABLE_GRID_LINE{1.0f, 1.0f, 1.0f, 0.09f};
inline constexpr vec4 UI_TABLE_HEADER_TEXT{0.96f, 0.78f, 0.38f, 1.0f};
inline constexpr vec4 UI_TABLE_HIGHLIGHTED_COLUMN{0.98f, 0.68f, 0.16f, 0.14f};

// Opens the table under the current parent; always true.
bool ui_begin_table(std::string_view name);
// `min_width` is unscaled.
void ui_table_column(std::string_view header, f32 min_width, UITableAlignment alignment);
// Padding on each side of every cell, unscaled; 8 and 4 unless set in this frame.
void ui_table_set_cell_padding(f32 x, f32 y);
// −1 for none.
void ui_table_highlight_column(s32 column);
void ui_table_next_row();
// A text cell: a label without margin or padding.
void ui_table_cell(std::string_view name, vec4 colour);
// Exactly one widget is declared between the two calls.
void ui_table_begin_widget_cell();
void ui_table_end_widget_cell();
// Measures the columns and rows, sizes the table and finds the hovered row.
void ui_end_table();

// The frame skin, header, shading, highlight and grid lines; the cells draw as children.
void ui_draw_table(const Rect* node);
