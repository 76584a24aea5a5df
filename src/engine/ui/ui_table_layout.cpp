// Where a TABLE node's children go. The table widget lays its cells out on its column and row
// grid; until a table has columns, every child sits at the table's position.
// State: main thread only.
#include "engine/ui/ui_layout.h"

void ui_place_table_child(Rect* table, Rect* child, s32 k) {
  (void)k;
  child->pos = table->pos;
}
