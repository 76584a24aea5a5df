// The small operations the behaviour leaves share: worker-local tests, the carry load, the haul
// task's item and the towed cart. State: runs on the worker of the quorl's unit; the
// entity-to-unit index and the task storage are only read.
#include <cmath>

#include "engine/log/log.h"
#include "game/world/chunk.h"
#include "game/world/coordinates.h"
#include "game/entity/creatures.h"
#include "game/item/item_pool.h"
#include "game/simulation/behaviours/behaviour_runtime.h"
#include "game/simulation/changes/change_recorders.h"
#include "game/simulation/world/entity_lookup.h"
#include "game/simulation/inventory/item_runtime.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/world/world_tiles.h"

namespace {

// Null here means there is no ready unit for the tile, and the callers treat that as "not local"
// rather than as an error.
SimulationUnit* ready_unit_of_tile(vec2l tile) {
  return find_simulation_unit_containing(world_tile_chunk(world_tile{tile}), true);
}

// Gives a pointer into the index itself, null for an entity that is not indexed; callers test it
// and read it at once instead of keeping it.
const u64* indexed_unit_of(u64 entity) { return tilemap.entity_to_simulation_unit.find(entity); }

// The haul-like kinds that record the one stack they carry.
item_id* carried_itemid(Task* task) {
  // The kind is told by the address of its type record, and a cast is valid only after its own
  // comparison has matched. haul_task_state tests the same six kinds, so a new haul-like kind
  // belongs in both chains.
  const Type_Info* kind = task->task_type;
  if (kind == &type_info_StockpileHaulTask) return &reinterpret_cast<StockpileHaulTask*>(task)->itemid;
  if (kind == &type_info_BuildsiteHaulTask) return &reinterpret_cast<BuildsiteHaulTask*>(task)->itemid;
  if (kind == &type_info_CraftHaulTask) return &reinterpret_cast<CraftHaulTask*>(task)->itemid;
  if (kind == &type_info_ExchangeDepositTask) return &reinterpret_cast<ExchangeDepositTask*>(task)->itemid;
  if (kind == &type_info_CartLoadTask) return &reinterpret_cast<CartLoadTask*>(task)->itemid;
  if (kind == &type_info_CartDeployTask) return &reinterpret_cast<CartDeployTask*>(task)->itemid;
  return nullptr;
}

}  // namespace

// The result points into the task, so a caller can advance the stage through it; nothing is
// journaled here.
HAUL_STATE* haul_task_state(Task* task) {
  if (!task) return nullptr;
  const Type_Info* kind = task->task_type;
  if (kind == &type_info_StockpileHaulTask) return &reinterpret_cast<StockpileHaulTask*>(task)->haul_state;
  if (kind == &type_info_BuildsiteHaulTask) return &reinterpret_cast<BuildsiteHaulTask*>(task)->haul_state;
  if (kind == &type_info_CraftHaulTask) return &reinterpret_cast<CraftHaulTask*>(task)->haul_state;
  if (kind == &type_info_ExchangeDepositTask) return &reinterpret_cast<ExchangeDepositTask*>(task)->haul_state;
  if (kind == &type_info_CartLoadTask) return &reinterpret_cast<CartLoadTask*>(task)->haul_state;
  if (kind == &type_info_CartDeployTask) return &reinterpret_cast<CartDeployTask*>(task)->haul_state;
  return nullptr;
}

u64 haul_task_itemid(Task* task) {
  item_id* field = task ? carried_itemid(task) : nullptr;
  return field ? static_cast<u64>(*field) : 0;
}

bool quorl_holds_item(const Quorl* quorl, u64 item) {
  ItemOwner owner{};
  // The kind is compared before the key, because a key equal to the quorl's id means its hands
  // only when the owner is an entity.
  return quorl && item != 0 && get_item_owner(item, &owner) && owner.kind == OWNER_KIND::ENTITY &&
         owner.key == static_cast<u64>(quorl->entity.id);
}

// The target itself need not be traversable, only its neighbour. For target (10, 5) the tries are
// (11, 5), (9, 5), (10, 6), (10, 4), and a walkable tile across the unit border is passed over.
Adjacent_Tile find_worker_local_adjacent_traversable_tile(vec2l target) {
  SimulationUnit* unit = ready_unit_of_tile(target);
  if (!unit) return {{0, 0}, false};
  constexpr s64 dx[4] = {1, -1, 0, 0};
  constexpr s64 dy[4] = {0, 0, 1, -1};
  for (s64 i = 0; i < 4; i++) {
    vec2l neighbour{target.x + dx[i], target.y + dy[i]};
    SimulationUnit* owner = ready_unit_of_tile(neighbour);
    if (owner && owner->id == unit->id && is_traversable(world_tile{neighbour})) return {neighbour, true};
  }
  return {{0, 0}, false};
}

bool walk_interaction_target_is_worker_local(const Quorl* quorl, vec2l target) {
  if (!quorl) return false;
  SimulationUnit* unit = ready_unit_of_tile(target);
  if (!unit) return false;
  // The quorl's unit comes from the index, not from its position, so a quorl that is not indexed
  // is local to nothing.
  const u64* indexed = indexed_unit_of(static_cast<u64>(quorl->entity.id));
  return indexed && *indexed == unit->id;
}

// Two unindexed entities do not count as sharing a unit.
bool entities_share_worker(u64 a, u64 b) {
  const u64* unit_a = indexed_unit_of(a);
  const u64* unit_b = indexed_unit_of(b);
  return unit_a && unit_b && *unit_a == *unit_b;
}

u64 quorl_take_carry_load(Quorl* quorl, ItemStack* stack) {
  if (!stack || !quorl) return 0;
  // A limit of zero or less means no limit. With a limit of 50, a stack of 120 gives 50 and is
  // split, while a stack of 30 gives 30 and is returned whole below, its owner and reservation
  // untouched.
  s64 amount = (quorl_carry_units <= 0 || stack->count < quorl_carry_units) ? stack->count : quorl_carry_units;
  if (amount >= stack->count) return stack->id;

  u64 source = stack->id;
  s64 count = stack->count;  // the split may move the record, so read it first
  ItemOwner to{OWNER_KIND::ENTITY, static_cast<u64>(quorl->entity.id)};
  Item_Split_Result split = split_item_stack_to(source, amount, to, world_to_tile(quorl->entity.p, 0), true);
  if (!split.ok) {
    log_warning(Log_Subsystem::TASKS, "haul.pickup could not split stack=% count=% carry=%", source, count, amount);
    return 0;
  }
  s64 left = 0;
  // Looked up again by id, since the pointer passed in may be stale after the split.
  ItemStack* remainder = get_item_raw(source);
  if (remainder && !has_flag(remainder->state, ITEM_STATE::DESTROYED)) {
    // The quorl takes only its load; the rest is free for other haulers again.
    remainder->state = remainder->state & ~ITEM_STATE::RESERVED;
    // At the maximum the revision wraps to 1, so it skips 0. It is raised before the change is
    // recorded, so the record is made from the finished state.
    remainder->revision = remainder->revision == UINT64_MAX ? 1 : remainder->revision + 1;
    record_item_committed_change(remainder, CommittedWorldOperation::UPDATE);
    left = remainder->count;
  }
  log_info(Log_Subsystem::TASKS, "haul.pickup split stack=% carrying=% as stack=% left=%", source, amount, split.id, left);
  return split.id;
}

void haul_task_set_itemid(Task* task, u64 itemid) {
  // An id of 0 is ignored, so this cannot clear a recorded stack.
  if (!task || itemid == 0) return;
  item_id* field = carried_itemid(task);
  if (!field) return;
  *field = item_id{itemid};
  record_task_committed_change(task, CommittedWorldOperation::UPDATE, static_cast<u64>(task->assigned_quorl_id), false);
}

void quorl_drag_towed_cart(Quorl* quorl, f32 dt) {
  if (!quorl || static_cast<u64>(quorl->towed_cart_id) == 0) return;
  u64 cart_id = static_cast<u64>(quorl->towed_cart_id);
  Entity* cart = get_entity_raw(cart_id);
  if (!cart) return;
  if (has_flag(cart->lifecycle_state, ENTITY_STATE::DESTROYED) || has_flag(cart->lifecycle_state, ENTITY_STATE::FROZEN)) return;
  // Units are simulated without locks, so a cart indexed in another unit must not be written from
  // this worker.
  if (!entities_share_worker(static_cast<u64>(quorl->entity.id), cart_id)) return;

  vec2 d{quorl->entity.p.x - cart->p.x, quorl->entity.p.y - cart->p.y};
  f32 len = static_cast<f32>(std::sqrt(d.x * d.x + d.y * d.y));
  // Beyond 24 px the length cannot be zero, so the direction is well defined.
  if (len > 24.0f) {
    vec2 direction = quorls_normalize(d, vec2{0, 0}, 0.0f);
    // A constant pull of 1000 less 15 times the velocity, which levels off near 1000 / 15, about
    // 67 px/s. Velocity is updated before position: from rest with dt 0.01, the speed becomes 10
    // and the cart moves 0.1 px.
    cart->a = vec2{direction.x * 1000.0f - cart->v.x * 15.0f, direction.y * 1000.0f - cart->v.y * 15.0f};
    cart->v = vec2{cart->v.x + cart->a.x * dt, cart->v.y + cart->a.y * dt};
    cart->p = world_pos{vec2{cart->p.x + cart->v.x * dt, cart->p.y + cart->v.y * dt}};
  } else {
    cart->a = vec2{0, 0};
    // Halved per call whatever dt is, 60 to 30 to 15, and the position is not advanced. What speed
    // is left carries into the next pull.
    cart->v = vec2{cart->v.x * 0.5f, cart->v.y * 0.5f};
  }
  record_entity_committed_change(cart, CommittedWorldOperation::UPDATE);
}
