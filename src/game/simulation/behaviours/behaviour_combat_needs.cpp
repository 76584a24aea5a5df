// The combat-and-needs leaves: dispatch by node kind, and the eat and sleep leaves (see
// behaviour_combat_needs.h). State: worker of the quorl's unit, no locks.
#include "game/simulation/behaviours/behaviour_combat_needs.h"

#include <algorithm>
#include <cmath>

#include "engine/assert.h"
#include "game/domain/player_timetable.h"
#include "game/model/behaviour_nodes.h"
#include "game/simulation/authoritative_host.h"
#include "game/simulation/behaviours/behaviour_runtime.h"
#include "game/simulation/changes/change_recorders.h"
#include "game/simulation/creatures/quorl_hunger.h"
#include "game/simulation/creatures/quorl_sleep.h"
#include "game/item/item_pool.h"
#include "game/model/task_manager.h"

BehaviourReturnType update_behaviour_combat_needs_node(Quorl* quorl, BehaviourNode* node, Task* task, f32 dt) {
  if (!quorl || !node) return BehaviourReturnType::FAILURE;
  switch (behaviour_node_kind(node)) {
    case BehaviourNodeKind::ATTACK: return update_attack_node(quorl, reinterpret_cast<AttackNode*>(node), task, dt);
    case BehaviourNodeKind::EAT: return update_eat_node(quorl, task);
    case BehaviourNodeKind::SLEEP: return update_sleep_node(quorl, task);
    case BehaviourNodeKind::HITCH_CART: return update_hitch_cart_node(quorl, task);
    case BehaviourNodeKind::CART_UNLOAD: return update_cart_unload_node(quorl, task, dt);
    case BehaviourNodeKind::UNHITCH_CART: return update_unhitch_cart_node(quorl, task);
    default: return BehaviourReturnType::FAILURE;
  }
}

BehaviourReturnType update_eat_node(Quorl* quorl, Task* task) {
  EatTask* eat = task_as<EatTask>(task);
  if (!eat) return BehaviourReturnType::FAILURE;
  ItemStack* food = get_item(static_cast<u64>(eat->itemid));
  const u64 owner_id = static_cast<u64>(quorl->entity.owner_id);
  if (!food || eat->target_quorl_id != quorl->entity.id || quorl_food_hunger(food->item_type) <= 0.0f ||
      food->owner_id != owner_id || food->owner_id != static_cast<u64>(eat->task.owner_id)) {
    return BehaviourReturnType::FAILURE;
  }
  const f32 restores = quorl_food_hunger(food->item_type);
  quorl->state = QUORL_STATE::EATING;
  food->state = food->state & ~ITEM_STATE::RESERVED;
  const bool last = food->count < 2;
  if (last) {
    food->state = food->state | ITEM_STATE::DESTROYED;
  } else {
    food->count -= 1;
  }
  advance_item_revision(food);
  const bool recorded =
      record_item_committed_change(food, last ? CommittedWorldOperation::DESTROY : CommittedWorldOperation::UPDATE);
  quorls_assert(recorded, "eat consume publication failed stack=%", food->id);
  quorl->hunger = std::min(100.0f, quorl->hunger + restores);
  // A full quorl eats no more this hour: its hunger falls below 100 again a tick later, and
  // without this wait it would start another meal at once and eat all its owner's food.
  if (quorl->hunger >= 100.0f) {
    const f64 hour = std::floor(authoritative_game_created() / PLAYER_TIMETABLE_HOUR_SECONDS);
    quorl->timetable_retry_at = (hour + 1.0) * PLAYER_TIMETABLE_HOUR_SECONDS;
  }
  return BehaviourReturnType::SUCCESS;
}

BehaviourReturnType update_sleep_node(Quorl* quorl, Task* task) {
  SleepTask* sleep = task_as<SleepTask>(task);
  if (!sleep || !sleep_task_ensure_bed_claim(sleep, quorl)) return BehaviourReturnType::FAILURE;
  quorl->state = QUORL_STATE::SLEEPING;
  quorl->entity.v = v2(0, 0);
  quorl->entity.a = v2(0, 0);
  // Sleep ends from outside the tree, when the quorl's timetable activity changes.
  return BehaviourReturnType::RUNNING;
}
