// The block kinds' `data` column (see block_kind_data.h). State: see there.
#include "game/simulation/changes/block_kind_data.h"

#include <algorithm>

#include "engine/json/json.h"
#include "engine/strings.h"
#include "game/object/recipes.h"
#include "game/simulation/changes/kind_data_json.h"
#include "game/simulation/simulation_tick.h"

namespace {

// Turns the members a block kind adds to its Block base into JSON text and back. Most kinds go
// through the shared type-driven writer and reader with a member filter. A workshop is copied
// through a separate WorkshopData record, in which item kinds are written as names and looked up
// again on load. Loading a workshop also changes the world's craft-order count and the id
// allocator, so it reaches beyond the block it fills.
bool is_block_kind(const Type_Info* kind) { return kind && kind->kind_family == &kind_family_BLOCK_TYPE; }

// The name a stored row carries for an item kind; empty for none or a kind outside the items.
std::string_view item_kind_name(const Type_Info* kind) {
  ITEM_TYPE index = item_type_to_index(kind);
  return index == ITEM_TYPE::NONE ? std::string_view() : item_type_name(index).view();
}

const Type_Info* item_kind_named(std::string_view name) {
  const Type_Info* kind = item_name_to_type(name);
  // The Empty type stands for an unmatched name here; it becomes null so callers have a single
  // value to test.
  return kind == type_of<Empty>() ? nullptr : kind;
}

}  // namespace

bool block_specialization_ignore(const Member_Info* member) {
  return !member || member->type == type_of<Block>() || specialization_member_excluded(member);
}

std::string block_specialization_to_json(const Block* block) {
  std::string out;
  block_specialization_append_json(out, block);
  return out;
}

void block_specialization_append_json(std::string& out, const Block* block) {
  if (!block || !is_block_kind(block->block_type)) {
    out += "{}";
  } else if (block->block_type == type_of<Workshop>()) {
    out += workshop_specialization_to_json(reinterpret_cast<const Workshop*>(block));
  } else {
    // Every kind embeds its Block first, so the block is also the kind's record.
    specialization_append_json(out, block, block->block_type, block_specialization_ignore);
  }
}

std::string workshop_specialization_to_json(const Workshop* workshop) {
  if (!workshop) return "{}";
  WorkshopData data;
  data.type = workshop->type;
  data.workshopstate = workshop->workshopstate;
  data.has_active_recipe = workshop->has_active_recipe;
  data.craft_progress = workshop->craft_progress;
  if (workshop->has_active_recipe) {
    // Only the output's name is stored, not the recipe's contents; loading fetches the recipe
    // again through get_recipe, so it follows the recipes of that time.
    data.active_recipe = string_view_of(item_kind_name(workshop->active_recipe.primary_output));
  }
  // The row array is built up in this scope and freed by hand before the return.
  Push_Allocator heap(heap_allocator());
  for (const CraftOrder& order : workshop->orders) {
    std::string_view name = item_kind_name(order.item_type);
    // An order without an item name is left out of the text, so it will not come back on load.
    if (name.empty()) continue;
    WorkshopCraftOrderRow row;
    row.id = order.id;
    row.state = order.state;
    row.order_type = order.type;
    row.item_type = string_view_of(name);
    row.amount = order.amount;
    array_add(data.orders, row);
  }
  Json_Write_Options options;
  options.exact_floats = true;
  std::string out;
  json_write_value(out, &data, type_of<WorkshopData>(), options);
  array_free(data.orders);
  return out;
}

bool block_read_specialization_json(Block* block, std::string_view text) {
  if (!block || !is_block_kind(block->block_type)) return false;
  if (block->block_type == type_of<Workshop>()) {
    return workshop_apply_specialization_from_json(reinterpret_cast<Workshop*>(block), text);
  }
  return specialization_read_json(text, block, block->block_type, block_specialization_ignore, "blocks.data");
}

bool workshop_apply_specialization_from_json(Workshop* workshop, std::string_view text) {
  if (!workshop || text.empty()) return true;
  WorkshopData data;
  Json_Read_Options options;
  options.source = "blocks.data";
  options.allocator = temporary_allocator();
  // Parsing fills a local record first, so a bad text returns before the workshop has been
  // touched.
  if (!json_read_value(text, &data, type_of<WorkshopData>(), options)) return false;

  workshop->type = data.type;
  workshop->workshopstate = data.workshopstate;
  workshop->has_active_recipe = data.has_active_recipe;
  workshop->craft_progress = data.craft_progress;
  // Cleared before the lookup so that a failed one cannot leave the previous recipe in place.
  workshop->active_recipe = Recipe{};
  if (data.has_active_recipe && data.active_recipe.count > 0) {
    if (const Type_Info* output = item_kind_named(data.active_recipe.view())) {
      Recipe_Lookup found = get_recipe(output);
      if (found.found && found.recipe) workshop->active_recipe = *found.recipe;
    }
  }

  // The stored orders replace the held ones, so the count loses the held ones first; orders
  // loaded earlier may not have been counted, so it stops at 0.
  u64& count = game_simulation.runtime.craftorder_count;
  // With a count of 10, 3 held orders and 2 valid rows, this gives 7 and the loop brings it to 9.
  // With a count of 1 and 3 held, min takes off only 1, where a plain unsigned subtraction would
  // wrap.
  count -= std::min(count, static_cast<u64>(workshop->orders.count));
  workshop->orders.count = 0;
  // The orders outlive this call, so they must not share the temporary storage used for the parsed
  // rows.
  if (!workshop->orders.allocator.allocate) workshop->orders.allocator = heap_allocator();
  for (const WorkshopCraftOrderRow& row : data.orders) {
    const Type_Info* kind = item_kind_named(row.item_type.view());
    // A dropped row is neither counted nor has its id remembered.
    if (!kind) continue;
    CraftOrder order;
    order.id = row.id;
    order.state = row.state;
    order.type = row.order_type;
    order.item_type = kind;
    order.amount = row.amount;
    // The stored row carries no revision, so a loaded order starts again at 1.
    order.revision = 1;
    array_add(workshop->orders, order);
    count++;
    remember_persisted_craftorder_id(row.id);
  }
  return true;
}

void remember_persisted_craftorder_id(u64 id) {
  remember_persistent_id(game_simulation.runtime.persistent_id_allocator, id);
}
