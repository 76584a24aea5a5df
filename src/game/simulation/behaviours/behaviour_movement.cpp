// The walk leaf (see behaviour_movement.h and behaviour_runtime.h). Owned by the worker of the
// quorl's unit: touches the quorl, its task, its towed cart and that unit's journal.
#include "game/simulation/behaviours/behaviour_movement.h"

#include <cstdlib>
#include <cstring>

#include "engine/assert.h"
#include "engine/log/log.h"
#include "game/world/coordinates.h"
#include "game/entity/creatures.h"
#include "game/item/item_pool.h"
#include "game/navigation/navigation_cache.h"
#include "game/navigation/navigation_mask.h"
#include "game/navigation/path_search.h"
#include "game/simulation/behaviours/behaviour_runtime.h"
#include "game/simulation/changes/change_recorders.h"
#include "game/simulation/tasks/task_failure_counters.h"
#include "game/simulation/world/entity_lookup.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/model/task_manager.h"

namespace {

using Ret = BehaviourReturnType;

constexpr f32 WALK_ACCELERATION = 1000.0f;  // px/s^2 toward the waypoint
constexpr f32 WALK_DAMPING = 15.0f;          // per second, against the velocity
constexpr f32 WAYPOINT_REACHED_PX = 0.2f;
constexpr f32 ARRIVED_PX = 0.1f;
constexpr f32 WAYPOINT_ACCELERATION_DIVISOR = 40.0f;
constexpr f32 GLIDE_FACTOR_PER_SECOND = 100.0f;  // times dt: the share of velocity kept per tick

bool is_walk_task(const Task* task) { return task_is<WalkTask>(task); }

bool walks_as_hauling(const Task* task) {
  return task_is<StockpileHaulTask>(task) || task_is<BuildsiteHaulTask>(task) || task_is<CraftHaulTask>(task) ||
         task_is<ExchangeDepositTask>(task) || task_is<ExchangeWithdrawTask>(task) || task_is<CartLoadTask>(task) ||
         task_is<CartDeployTask>(task);
}

vec2 tile_centre(world_tile tile) {
  return v2(static_cast<f32>(tile.x * 32 + 16), static_cast<f32>(tile.y * 32 + 16));
}

u64 ready_unit_id_of(world_tile tile) {
  const SimulationUnit* unit = find_simulation_unit_containing(world_tile_chunk(tile), true);
  return unit ? unit->id : 0;
}

Walk_Target found(world_tile tile) { return {tile, true}; }

Walk_Target cart_tile(u64 cart_id) {
  const Entity* cart = get_entity(cart_id);
  if (!cart) return {};
  return found(world_to_tile(cart->p, 0));
}

Walk_Target item_tile(u64 item_id) {
  world_tile tile{};
  if (!get_item(item_id) || !get_item_pos(item_id, &tile)) return {};
  return found(tile);
}

// The haul kinds: START goes to the goods, GRABBING to the destination; each choice moves the
// state on and journals the task once.
template <typename Haul>
Walk_Target choose_haul_target(Quorl* quorl, Haul* haul, Walk_Target (*source)(Haul*),
                               Walk_Target (*destination)(Haul*)) {
  Walk_Target target;
  HAUL_STATE next = haul->haul_state;
  if (haul->haul_state == HAUL_STATE::START) {
    // Goods already in the quorl's hands (a haul taken back after a restart) are where it stands.
    const bool held = quorl_holds_item(quorl, static_cast<u64>(haul->itemid));
    target = held ? found(world_to_tile(quorl->entity.p, 0)) : source(haul);
    next = HAUL_STATE::GRABBING;
  } else if (haul->haul_state == HAUL_STATE::GRABBING) {
    target = destination(haul);
    next = HAUL_STATE::HAULING;
  }
  if (!target.found) return target;
  haul->haul_state = next;
  bool recorded = record_task_committed_change(&haul->task, CommittedWorldOperation::UPDATE,
                                               entity_id_of(quorl->entity), false);
  quorls_assert(recorded, "walk haul state publication failed task=% quorl=%", task_id_of(haul->task),
                entity_id_of(quorl->entity));
  return target;
}

template <typename Haul>
Walk_Target goods_of(Haul* haul) {
  return item_tile(static_cast<u64>(haul->itemid));
}
template <typename Haul>
Walk_Target location_of(Haul* haul) {
  return found(haul->task.location);
}

Walk_Target choose_trade_run_target(TradeRunTask* run) {
  switch (run->trade_state) {
    case TRADE_RUN_STATE::TO_CART: return cart_tile(static_cast<u64>(run->cartid));
    case TRADE_RUN_STATE::OUTBOUND: return found(run->exchange_pos);
    case TRADE_RUN_STATE::RETURNING: return found(run->home_pos);
  }
  return {};
}

bool walks_to_location(const Task* task) {
  return task_is<WalkTask>(task) || task_is<BuildTask>(task) || task_is<CraftTask>(task) || task_is<SowTask>(task) ||
         task_is<ReapTask>(task) || task_is<GatherTask>(task) || task_is<WoodCutTask>(task) ||
         task_is<MineOreTask>(task) || task_is<EatTask>(task) || task_is<SleepTask>(task) ||
         task_is<ExchangeWithdrawTask>(task);
}

void stop(Quorl* quorl) {
  quorl->entity.v = v2(0);
  quorl->entity.a = v2(0);
}

void arrive(Quorl* quorl, WalkNode* walk) {
  stop(quorl);
  quorl->target_p = quorl->entity.p;
  walk->hascalculatedpath = false;
  walk->path_continues = false;
  walk->hastargetpos = false;
}

// A walk to an interaction target waits until the target's unit is the quorl's own, so the leaf
// that follows acts on its own worker's objects.
bool may_arrive(const Quorl* quorl, const Task* task, world_tile target) {
  return is_walk_task(task) || walk_interaction_target_is_worker_local(quorl, target);
}

// The planned path (endpoint first, start last) without its start tile, on the heap: the
// quorl keeps it across ticks, beyond the worker's temporary storage.
void adopt_path(Quorl* quorl, const Array<world_tile>& planned) {
  array_free(quorl->path);
  quorl->path.allocator = heap_allocator();
  s64 count = planned.count - 1;
  if (count <= 0) return;
  array_reserve_exact(quorl->path, count);
  std::memcpy(static_cast<void*>(quorl->path.data), planned.data, static_cast<size_t>(count) * sizeof(world_tile));
  quorl->path.count = count;
}

// The quorl carries the node's hand-off tile, so the unit-boundary step moves it on.
void mark_entity_handoff(Quorl* quorl, const WalkNode* walk) {
  quorl->entity.handoff_pending = true;
  quorl->entity.handoff_tile = world_tile{walk->handoff_tile};
}

enum class Plan : u8 { FOLLOW, DONE };
struct Plan_Outcome {
  Plan next = Plan::DONE;
  Ret result = Ret::FAILURE;
};

// A target in no ready unit here lies on another node (or in a unit not ready yet): the quorl
// can only act on it from that side, so a tile of this node next to it is no end for the walk;
// it would stand there, or plan the same empty leg every tick, for ever.
Path_Result plan_leg(const Task* task, world_tile start, world_tile target) {
  if (is_walk_task(task)) return find_path(start, target);
  const u64 target_unit = ready_unit_id_of(target);
  if (target_unit == 0) return find_interaction_path_outside_ready_units(start, target, true);
  return find_interaction_path(start, target, target_unit, true);
}

// Steps 5 to 7 of a tick: plan a leg to the node's target and take it up.
Plan_Outcome plan_and_adopt(Quorl* quorl, WalkNode* walk, Task* task) {
  world_tile start = world_to_tile(quorl->entity.p, 0);
  world_tile target{walk->target_tile};
  Path_Result leg = plan_leg(task, start, target);
  if (!leg.found) {
    array_free(leg.path);
    walk->path_continues = false;
    if (!navigation_chunk_walkability_known(world_tile_chunk(target))) {
      // The target's walkability is not readable here yet (its unit has just gone to another
      // node, or that node is not alive): no route is known either way. Stand and plan again next
      // tick instead of failing the task; a trade run given back while its exchange lies on
      // another node is never taken up again.
      quorl->path.count = 0;
      quorl->target_p = quorl->entity.p;
      stop(quorl);
      walk->hascalculatedpath = false;
      return {Plan::DONE, Ret::RUNNING};
    }
    // A target that cannot be reached is usually tried again and again (by the same task, or by
    // the haul queued anew for the same goods): the first few and then powers of two are warnings.
    const bool warn = count_task_failure(task_failure_counters.walk_path_failed);
    log_message(warn ? Log_Flags::WARNING : Log_Flags::VERBOSE_ONLY, Log_Subsystem::TASKS,
                "walk path failed: quorl=% task=% type=% start=% logical_target=%", entity_id_of(quorl->entity),
                task_id_of(*task), task_kind_name(task), start, target);
    task->walk_failed = true;
    return {};
  }
  quorl->target_p = tile_centre(leg.endpoint);
  walk->path_continues = leg.boundary_leg;
  walk->handoff_pending = false;
  walk->handoff_tile = vec2l{0, 0};

  if (walk->path_continues) {
    Walk_Handoff_Choice handoff = choose_walk_handoff_tile(start, leg.endpoint, target);
    if (handoff.outcome == Walk_Handoff::NONE_QUALIFIES) {
      array_free(leg.path);
      return {};
    }
    if (handoff.outcome == Walk_Handoff::CHOSEN) {
      walk->handoff_pending = true;
      walk->handoff_tile = handoff.tile;
    }
  }

  if (!world_tile_equal(leg.endpoint, start)) {
    adopt_path(quorl, leg.path);
    array_free(leg.path);
    walk->hascalculatedpath = true;
    return {Plan::FOLLOW, Ret::RUNNING};
  }
  array_free(leg.path);
  quorl->path.count = 0;
  quorl->target_p = quorl->entity.p;
  if (walk->path_continues) {
    stop(quorl);
    // Already on the border: mark the hand-off now, as the settle step would, and keep the
    // (empty) leg; planning again every tick would never get the quorl marked.
    if (walk->handoff_pending) {
      mark_entity_handoff(quorl, walk);
      walk->hascalculatedpath = true;
    } else {
      walk->hascalculatedpath = false;
    }
    return {Plan::DONE, Ret::RUNNING};
  }
  if (!may_arrive(quorl, task, target)) return {Plan::DONE, Ret::RUNNING};
  arrive(quorl, walk);
  return {Plan::DONE, Ret::SUCCESS};
}

// Step 8: one tick toward the next waypoint, or its removal once within reach.
Ret follow_path(Quorl* quorl, f32 dt) {
  Entity& body = quorl->entity;
  quorl->target_p = tile_centre(quorl->path[quorl->path.count - 1]);
  if (distance(body.p, quorl->target_p) < WAYPOINT_REACHED_PX) {
    quorl->path.count--;
    body.a = body.a / WAYPOINT_ACCELERATION_DIVISOR;
  } else {
    vec2 dir = quorls_normalize(quorl->target_p - body.p, v2(0), 0.0f);
    body.a = dir * WALK_ACCELERATION - body.v * WALK_DAMPING;
    body.v = body.v + body.a * dt;
    body.p = world_pos{body.p + body.v * dt};
  }
  quorl_drag_towed_cart(quorl, dt);
  return Ret::RUNNING;
}

// Step 9: the path is used up; glide onto the last point, then stop there, hand off or arrive.
Ret settle(Quorl* quorl, WalkNode* walk, const Task* task, f32 dt) {
  Entity& body = quorl->entity;
  if (!(distance(body.p, quorl->target_p) < ARRIVED_PX)) {
    body.v = body.v * (GLIDE_FACTOR_PER_SECOND * dt);
    body.p = world_pos{body.p + body.v * dt};
    quorl_drag_towed_cart(quorl, dt);
    return Ret::RUNNING;
  }
  if (walk->path_continues) {
    stop(quorl);
    quorl->target_p = body.p;
    if (walk->handoff_pending) {
      mark_entity_handoff(quorl, walk);
    } else {
      walk->hascalculatedpath = false;
      walk->path_continues = false;
    }
    return Ret::RUNNING;
  }
  if (!may_arrive(quorl, task, world_tile{walk->target_tile})) {
    stop(quorl);
    return Ret::RUNNING;
  }
  arrive(quorl, walk);
  return Ret::SUCCESS;
}

// The far side's summary now says the hand-off tile is blocked (a block built there since the
// leg was planned). Without an entry, or while its owner is not live, nothing is known against
// it: the hand-off then waits for the owner as before.
bool handoff_tile_blocked(const WalkNode* walk) {
  if (!walk->handoff_pending) return false;
  const world_tile tile{walk->handoff_tile};
  ChunkNavigationCacheEntry rebuilt{};
  const Navigation_Entry_View view = view_chunk_navigation_cache_entry(world_tile_chunk(tile), &rebuilt);
  return view.ok && view.entry &&
         !navigation_mask_contains(view.entry->summary, world_tile_to_chunk_tile(tile, 0));
}

// Step 4: one tile of a kept path is probed per tick; a blocked one drops the path. A border
// leg's hand-off tile is probed too: handing the quorl onto a block would leave it inside.
bool kept_path_usable(const Quorl* quorl, const WalkNode* walk) {
  world_tile probe =
      quorl->path.count > 0 ? quorl->path[quorl->path.count - 1] : world_to_tile(quorl->target_p, 0);
  return is_traversable_generated_tile(probe) && !handoff_tile_blocked(walk);
}

}  // namespace

Walk_Target choose_walk_target(Quorl* quorl, Task* task) {
  if (!quorl || !task) return {};
  if (u64 tool = static_cast<u64>(task->claimed_tool_id)) {
    const ItemSlot* slot = get_item_slot(tool);
    if (!slot) return {};
    return found(slot->pos);
  }
  if (walks_to_location(task)) return found(task->location);
  if (auto* haul = task_as<StockpileHaulTask>(task)) {
    return choose_haul_target<StockpileHaulTask>(
        quorl, haul, [](StockpileHaulTask* h) { return found(h->source_location); }, location_of);
  }
  if (auto* haul = task_as<BuildsiteHaulTask>(task)) return choose_haul_target(quorl, haul, goods_of, location_of);
  if (auto* haul = task_as<CraftHaulTask>(task)) return choose_haul_target(quorl, haul, goods_of, location_of);
  if (auto* haul = task_as<ExchangeDepositTask>(task)) return choose_haul_target(quorl, haul, goods_of, location_of);
  if (auto* haul = task_as<CartDeployTask>(task)) return choose_haul_target(quorl, haul, goods_of, location_of);
  if (auto* haul = task_as<CartLoadTask>(task)) {
    return choose_haul_target<CartLoadTask>(quorl, haul, goods_of,
                                            [](CartLoadTask* h) { return cart_tile(static_cast<u64>(h->cartid)); });
  }
  if (auto* run = task_as<TradeRunTask>(task)) return choose_trade_run_target(run);
  return {};  // a hunt has no walk target
}

Walk_Handoff_Choice choose_walk_handoff_tile(world_tile start, world_tile endpoint, world_tile target) {
  const SimulationUnit* unit = find_simulation_unit_containing(world_tile_chunk(start), true);
  const SimulationUnit* end_unit = find_simulation_unit_containing(world_tile_chunk(endpoint), true);
  if (!unit || !end_unit || unit->id != end_unit->id) return {};
  static constexpr vec2l ORDER[4] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
  Walk_Handoff_Choice best{Walk_Handoff::NONE_QUALIFIES, {}};
  s64 best_distance = 0;
  for (vec2l offset : ORDER) {
    world_tile neighbour = make_world_tile(endpoint.x + offset.x, endpoint.y + offset.y);
    chunk_key key = world_tile_chunk(neighbour);
    bool inside = key.x >= unit->min.x && key.x < unit->min.x + unit->size && key.y >= unit->min.y &&
                  key.y < unit->min.y + unit->size;
    if (inside || !navigation_tile_is_walkable(neighbour)) continue;
    s64 manhattan = std::abs(neighbour.x - target.x) + std::abs(neighbour.y - target.y);
    if (best.outcome == Walk_Handoff::CHOSEN && manhattan >= best_distance) continue;
    best = {Walk_Handoff::CHOSEN, neighbour};
    best_distance = manhattan;
  }
  return best;
}

// A walk runs only under a task: with none there is no target to choose and no task to mark, so
// it fails (the quorl's update treats a missing task as broken anyway).
BehaviourReturnType update_behaviour_movement_node(Quorl* quorl, BehaviourNode* node, Task* task, f32 dt) {
  if (!quorl || behaviour_node_kind(node) != BehaviourNodeKind::WALK || !task) return Ret::FAILURE;
  auto* walk = reinterpret_cast<WalkNode*>(node);
  quorl->state = walks_as_hauling(task) ? QUORL_STATE::HAULING : QUORL_STATE::WALKING;

  if (!walk->hastargetpos) {
    Walk_Target target = choose_walk_target(quorl, task);
    if (!target.found) return Ret::FAILURE;
    walk->target_tile = target.tile;
    walk->hastargetpos = true;
  }
  if (walk->hascalculatedpath && !kept_path_usable(quorl, walk)) {
    quorl->path.count = 0;
    walk->hascalculatedpath = false;
    walk->path_continues = false;
    if (walk->handoff_pending) {
      // The request already on the quorl goes with the leg, before the hand-off step sees it.
      walk->handoff_pending = false;
      walk->handoff_tile = vec2l{0, 0};
      quorl->entity.handoff_pending = false;
      quorl->entity.handoff_tile = world_tile{};
    }
  }
  if (!walk->hascalculatedpath) {
    Plan_Outcome plan = plan_and_adopt(quorl, walk, task);
    if (plan.next == Plan::DONE) return plan.result;
  }
  if (quorl->path.count > 0) return follow_path(quorl, dt);
  return settle(quorl, walk, task, dt);
}
