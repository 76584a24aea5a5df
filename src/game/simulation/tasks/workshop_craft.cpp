// Craft orders and the end of a craft cycle (see workshop_craft.h).
#include "game/simulation/tasks/workshop_craft.h"

#include "game/world/coordinates.h"
#include "game/item/item_pool.h"
#include "game/simulation/changes/change_recorders.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/world/world_tiles.h"

namespace {

using Op = CommittedWorldOperation;

// Edits the orders and cycle state of a workshop in memory and journals how a cycle ended. Orders
// are found by id in a plain array, and a pointer from find_order is good only until
// remove_craft_order runs, which moves the last order into the freed place. A cycle ends through
// finish_craft_order_cycle or fail_craft_order_cycle; both clear the active recipe, so outputs
// must be placed before that. An unknown order id leaves the workshop untouched.
CraftOrder* find_order(Workshop* workshop, u64 orderid) {
  if (!workshop) return nullptr;
  for (CraftOrder& order : workshop->orders) {
    if (order.id == orderid) return &order;
  }
  return nullptr;
}

void clear_active_recipe(Workshop* workshop) {
  workshop->craft_progress = 0.0f;
  workshop->active_recipe = Recipe{};
  workshop->has_active_recipe = false;
}

void publish_order(Workshop* workshop, CraftOrder* order, Op operation) {
  record_craft_order_committed_change(workshop, order, operation);
}

void publish_workshop(Workshop* workshop) { record_block_committed_change(&workshop->block, Op::UPDATE); }

}  // namespace

CraftOrder make_craftorder(CRAFT_ORDER_TYPE type, const Type_Info* item_type, s32 amount) {
  CraftOrder order;
  order.id = allocate_persistent_id(game_simulation.runtime.persistent_id_allocator);
  order.state = CRAFT_ORDER_STATE::NONE;
  order.type = type;
  order.item_type = item_type;
  order.amount = amount;
  order.revision = 1;
  game_simulation.runtime.craftorder_count++;
  return order;
}

bool remove_craft_order(Workshop* workshop, u64 order_id) {
  CraftOrder* order = find_order(workshop, order_id);
  if (!order) return false;
  // With orders A, B, C, removing A leaves C, B: array order is not kept, and a pointer to A now
  // reads C. Removing the last order copies it onto itself.
  Array<CraftOrder>& orders = workshop->orders;
  *order = orders[orders.count - 1];
  orders.count--;
  // Orders loaded from the store may outnumber what was counted; the count must not wrap.
  u64& count = game_simulation.runtime.craftorder_count;
  if (count > 0) count--;
  return true;
}

Workshop_Output_Tile find_workshop_output_tile(const Workshop* workshop) {
  if (!workshop) return {};
  SimulationUnit* unit = get_simulation_unit(world_tile{workshop->block.pos});
  if (!unit) return {};
  const vec2l offsets[] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
  for (vec2l offset : offsets) {
    vec2l tile{workshop->block.pos.x + offset.x, workshop->block.pos.y + offset.y};
    SimulationUnit* holder = get_simulation_unit(world_tile{tile});
    // Keeping to the workshop's own unit matters because create_workshop_outputs refuses a drop
    // tile in a different one.
    if (!holder || holder->id != unit->id) continue;
    if (is_traversable(world_tile{tile})) return {tile, true};
  }
  return {};
}

void finish_craft_order_cycle(Workshop* workshop, u64 orderid) {
  CraftOrder* order = find_order(workshop, orderid);
  if (!order) return;
  clear_active_recipe(workshop);
  bool destroy = order->type == CRAFT_ORDER_TYPE::NONE;
  if (order->type == CRAFT_ORDER_TYPE::MANY) {
    // An amount of 3 becomes 2 and the order waits again; 1 becomes 0 and the order goes.
    order->amount--;
    destroy = order->amount <= 0;
  }
  if (destroy) {
    // Published before removal: afterwards the pointer refers to whatever order was moved into
    // this place, or lies past the end.
    publish_order(workshop, order, Op::DESTROY);
    remove_craft_order(workshop, orderid);
  } else if (order->type == CRAFT_ORDER_TYPE::MANY || order->type == CRAFT_ORDER_TYPE::INFINITE) {
    order->state = CRAFT_ORDER_STATE::NONE;
    publish_order(workshop, order, Op::UPDATE);
  }
  // The workshop is recorded whatever the order type, because its recipe and progress were cleared
  // above.
  publish_workshop(workshop);
}

void fail_craft_order_cycle(Workshop* workshop, u64 orderid) {
  CraftOrder* order = find_order(workshop, orderid);
  if (!order) return;
  clear_active_recipe(workshop);
  workshop->workshopstate = WORKSHOP_STATE::IDLE;
  order->state = CRAFT_ORDER_STATE::NONE;
  publish_order(workshop, order, Op::UPDATE);
  publish_workshop(workshop);
}

void deinit_workshop_authoritative_runtime(Workshop* workshop) {
  if (!workshop) return;
  clear_item_slot_storage(&workshop->item_slots);
  array_free(workshop->item_slots.slots);
  array_free(workshop->orders);
  workshop->craft_progress = 0;
  workshop->workshopstate = WORKSHOP_STATE::NONE;
  workshop->active_recipe = Recipe{};
  workshop->has_active_recipe = false;
}
