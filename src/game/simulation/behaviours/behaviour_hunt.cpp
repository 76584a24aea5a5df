// The attack leaf: chase a wild cow or pig with the leaf's own path following, strike it once a
// second while in reach and turn the carcass into raw meat (see behaviour_combat_needs.h).
// State: worker of the quorl's unit, no locks; the prey is changed only when it is indexed to
// that same unit.
#include "engine/assert.h"
#include "engine/log/log.h"
#include "game/world/chunk.h"
#include "game/world/coordinates.h"
#include "game/navigation/navigation_cache.h"
#include "game/navigation/path_search.h"
#include "game/simulation/behaviours/behaviour_combat_needs.h"
#include "game/simulation/changes/change_recorders.h"
#include "game/simulation/world/entity_lookup.h"
#include "game/simulation/inventory/item_runtime.h"
#include "game/simulation/market/economy_production.h"
#include "game/simulation/inventory/item_spawners.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/model/task_manager.h"

namespace {

constexpr f32 HUNT_REACH_PX = 40.0f;
constexpr f32 HUNT_STRIKE_SECONDS = 1.0f;
constexpr s32 HUNT_STRIKE_DAMAGE = 25;
constexpr f32 HUNT_REPATH_SECONDS = 0.5f;
constexpr f32 HUNT_WAYPOINT_PX = 0.2f;
constexpr f32 HUNT_STEER_ACCELERATION = 1000.0f;
constexpr f32 HUNT_STEER_DAMPING = 15.0f;

bool indexed_unit(u64 entity_id, u64* unit_id) {
  const u64* found = tilemap.entity_to_simulation_unit.find(entity_id);
  if (found) *unit_id = *found;
  return found != nullptr;
}

// Both are indexed to one unit, that unit holds the prey's tile, and the prey is close enough.
bool prey_in_reach(const Quorl* quorl, const Entity* prey, world_tile prey_tile) {
  u64 quorl_unit = 0;
  u64 prey_unit = 0;
  if (!indexed_unit(static_cast<u64>(quorl->entity.id), &quorl_unit) ||
      !indexed_unit(static_cast<u64>(prey->id), &prey_unit) || quorl_unit != prey_unit) {
    return false;
  }
  const SimulationUnit* unit = find_simulation_unit_containing(world_tile_chunk(prey_tile), true);
  return unit && unit->id == quorl_unit && distance(quorl->entity.p, prey->p) <= HUNT_REACH_PX;
}

BehaviourReturnType kill_prey(HuntTask* hunt, Entity* prey, world_tile prey_tile) {
  const bool cow = prey->entity_type == &type_info_Cow;
  const s64 meat = cow ? 3 : 2;
  const u64 owner_id = static_cast<u64>(hunt->task.owner_id);
  const u64 prey_id = static_cast<u64>(prey->id);
  const ItemSpawnResult spawned = spawn_raw_meat(prey_tile, meat, owner_id);
  if (!spawned.ok) {
    // The prey lives on; the next strike a second later tries again.
    log_error(Log_Subsystem::ITEMS, "hunt.loot failed target=% type=% count=% error=%", prey_id, prey->entity_type->name,
              meat, spawned.error);
    return BehaviourReturnType::RUNNING;
  }
  const bool item_recorded = record_item_spawn_committed_change(spawned);
  EconomicProductionEvent event{};
  event.producer_id = owner_id;
  event.game_created = -1.0;
  event.location = prey_tile;
  event.kind = ECONOMIC_PRODUCTION_KIND::HUNTING;
  event.source_id = prey_id;
  event.lines[0] = EconomicProductionLine{&type_info_RawMeat, meat, ECONOMIC_FLOW_DIRECTION::OUTPUT};
  event.line_count = 1;
  const u64 event_id = record_economic_production_event(get_simulation_unit(prey_tile), &event);
  prey->health = 0;
  prey->lifecycle_state = prey->lifecycle_state | ENTITY_STATE::DESTROYED;
  const bool destroy_recorded = record_entity_committed_change(prey, CommittedWorldOperation::DESTROY);
  quorls_assert(item_recorded && event_id != 0 && destroy_recorded,
                "Hunt completion commit publication failed target=% stack=%", prey_id, spawned.id);
  return BehaviourReturnType::SUCCESS;
}

BehaviourReturnType strike(Quorl* quorl, AttackNode* node, HuntTask* hunt, Entity* prey, world_tile prey_tile, f32 dt) {
  quorl->entity.v = v2(0, 0);
  quorl->entity.a = v2(0, 0);
  node->attack_timer += dt;
  if (node->attack_timer < HUNT_STRIKE_SECONDS) return BehaviourReturnType::RUNNING;
  node->attack_timer -= HUNT_STRIKE_SECONDS;
  if (prey->health > HUNT_STRIKE_DAMAGE) {
    prey->health -= HUNT_STRIKE_DAMAGE;
    record_entity_committed_change(prey, CommittedWorldOperation::UPDATE);
    return BehaviourReturnType::RUNNING;
  }
  return kill_prey(hunt, prey, prey_tile);
}

world_tile next_chase_tile(const Quorl* quorl, const AttackNode* node) {
  return quorl->path.count > 0 ? quorl->path[quorl->path.count - 1] : world_tile{node->path_endpoint};
}

// Plans a path toward the prey's tile inside the unit holding it; false when there is none.
bool plan_chase(Quorl* quorl, AttackNode* node, HuntTask* hunt, world_tile prey_tile) {
  const world_tile start = world_to_tile(quorl->entity.p, 0);
  SimulationUnit* unit = get_simulation_unit(prey_tile);
  if (!unit) return false;
  // The path becomes the quorl's, so it is taken from the heap rather than tick storage.
  Push_Allocator heap(heap_allocator());
  Path_Result found = find_interaction_path(start, prey_tile, unit->id, false);
  if (!found.found) {
    array_free(found.path);
    log_warning(Log_Subsystem::TASKS, "hunt path failed: quorl=% task=% target=% start=% target_tile=%",
                static_cast<u64>(quorl->entity.id), task_id_of(hunt->task), static_cast<u64>(hunt->target), start,
                prey_tile);
    return false;
  }
  array_free(quorl->path);
  quorl->path = found.path;
  // The last element is the start tile, where the quorl already stands.
  if (quorl->path.count > 0) quorl->path.count--;
  node->hascalculatedpath = true;
  node->last_target_tile = prey_tile;
  node->path_endpoint = found.endpoint;
  node->repath_timer = HUNT_REPATH_SECONDS;
  return true;
}

BehaviourReturnType chase(Quorl* quorl, AttackNode* node, HuntTask* hunt, world_tile prey_tile, f32 dt) {
  node->attack_timer = 0;
  node->repath_timer -= dt;
  bool keep = false;
  if (node->hascalculatedpath) {
    if (!is_traversable_generated_tile(next_chase_tile(quorl, node))) {
      quorl->path.count = 0;
      node->hascalculatedpath = false;
      node->repath_timer = 0;
    } else {
      keep = node->last_target_tile == prey_tile && node->repath_timer > 0;
    }
  }
  if (!keep && !plan_chase(quorl, node, hunt, prey_tile)) return BehaviourReturnType::FAILURE;

  const world_tile next = next_chase_tile(quorl, node);
  const vec2 point = v2(f32(next.x * 32 + 16), f32(next.y * 32 + 16));
  quorl->target_p = point;
  const vec2 offset = point - quorl->entity.p;
  if (length(offset) <= HUNT_WAYPOINT_PX) {
    if (quorl->path.count > 0) quorl->path.count--;
    quorl->entity.a = quorl->entity.a / 40.0f;
  } else {
    const vec2 direction = quorls_normalize(offset, v2(0, 0), 0);
    quorl->entity.a = direction * HUNT_STEER_ACCELERATION - quorl->entity.v * HUNT_STEER_DAMPING;
    quorl->entity.v = quorl->entity.v + quorl->entity.a * dt;
    quorl->entity.p = world_pos{quorl->entity.p + quorl->entity.v * dt};
    record_entity_committed_change(&quorl->entity, CommittedWorldOperation::UPDATE);
  }
  return BehaviourReturnType::RUNNING;
}

}  // namespace

BehaviourReturnType update_attack_node(Quorl* quorl, AttackNode* node, Task* task, f32 dt) {
  HuntTask* hunt = task_as<HuntTask>(task);
  if (!hunt) return BehaviourReturnType::FAILURE;
  // Only a live, wild cow or pig with health left is hunted.
  Entity* prey = get_entity(static_cast<u64>(hunt->target));
  if (!prey || static_cast<u64>(prey->owner_id) != 0 || prey->health <= 0 ||
      (prey->entity_type != &type_info_Cow && prey->entity_type != &type_info_Pig)) {
    return BehaviourReturnType::FAILURE;
  }
  quorl->state = QUORL_STATE::HUNTING;
  const world_tile prey_tile = world_to_tile(prey->p, 0);
  if (prey_in_reach(quorl, prey, prey_tile)) return strike(quorl, node, hunt, prey, prey_tile, dt);
  return chase(quorl, node, hunt, prey_tile, dt);
}
