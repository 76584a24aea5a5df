// The needed-materials column of block rows (see database_blocks.h). State: none; any thread.
#include "engine/json/json.h"
#include "engine/memory.h"
#include "engine/strings.h"
#include "targets/server/database/database_blocks.h"

namespace {

// The column holds a bare array, which no declared record describes; the reader and writer
// walk it through this descriptor.
const Type_Info* needed_material_rows_type() {
  static const Type_Info info = [] {
    Type_Info t{};
    t.name = "[..]NeededMaterialRow";
    t.kind = Type_Kind::DYNAMIC_ARRAY;
    t.size = sizeof(Array<NeededMaterialRow>);
    t.alignment = alignof(Array<NeededMaterialRow>);
    t.element = type_of<NeededMaterialRow>();
    return t;
  }();
  return &info;
}

}  // namespace

std::string block_needed_materials_to_json(const Block* block) {
  if (!block) return "[]";
  NeededMaterialRow rows[8];
  Array<NeededMaterialRow> list{};
  list.data = rows;
  for (const NeededMaterial& slot : block->needed_materials) {
    if (slot.amount == 0) continue;  // most blocks need nothing: no kind lookup for them
    ITEM_TYPE kind = item_type_to_index(slot.material);
    String name = kind == ITEM_TYPE::NONE ? String{} : item_type_name(kind);
    if (name.count <= 0) continue;
    rows[list.count].material = name;
    rows[list.count].amount = slot.amount;
    list.count++;
  }
  list.allocated = list.count;
  if (list.count == 0) return "[]";
  std::string out;
  json_write_value(out, &list, needed_material_rows_type());
  return out;
}

Db_Needed_Materials block_needed_materials_from_json(std::string_view text) {
  Db_Needed_Materials out;
  if (text.empty()) {
    out.ok = true;
    return out;
  }
  Array<NeededMaterialRow> rows{};
  Json_Read_Options options;
  options.source = "blocks.needed_materials";
  options.allocator = temporary_allocator();
  if (!json_read_value(text, &rows, needed_material_rows_type(), options)) return out;
  for (s64 i = 0; i < rows.count && i < 8; i++) {
    const Type_Info* kind = item_name_to_type(rows[i].material.view());
    out.slots[i].material = kind == type_of<Empty>() ? nullptr : kind;
    out.slots[i].amount = rows[i].amount;
  }
  out.ok = true;
  return out;
}
