// Hunger and starvation; see quorl_hunger.h.
#include "game/simulation/creatures/quorl_hunger.h"

#include <cmath>

#include "engine/assert.h"
#include "engine/log/log.h"
#include "game/entity/creatures.h"
#include "game/simulation/changes/change_recorders.h"
#include "game/model/task_manager.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/tasks/task_lifecycle.h"

// Turns real seconds into game seconds, lowers a quorl's hunger by them and, once hunger stands at
// 0, builds up starvation damage until whole points can be dealt. One scaled step serves both
// decay and damage, so a rate of 0 halts both. Two fields on the quorl carry over between calls:
// the hunger value last published and the fraction of damage still owed.
f32 quorl_game_step(f32 dt) {
  // The clock is advanced on the main thread before the unit phase, so workers only read it.
  f32 rate = static_cast<f32>(game_simulation.world_clock.rate_multiplier);
  // Written as a negated test so that a NaN rate becomes 0 as well.
  if (!(rate > 0.0f)) rate = 0.0f;
  return dt * GAME_SECONDS_PER_REAL_SECOND * rate;
}

namespace {

constexpr Quorl_Food QUORL_FOODS[] = {{&type_info_Bread, 50.0f}, {&type_info_Berry, 20.0f}};

}  // namespace

std::span<const Quorl_Food> quorl_foods() { return QUORL_FOODS; }

f32 quorl_food_hunger(const Type_Info* kind) {
  for (const Quorl_Food& food : QUORL_FOODS) {
    if (food.kind == kind) return food.hunger;
  }
  return 0.0f;
}

namespace {

// Step 4: decay. True when the new value is worth publishing.
bool decay_hunger(Quorl& quorl, f32 g) {
  if (!(quorl.hunger > 0.0f) || !(g > 0.0f)) return false;
  f32 hunger = quorl.hunger - g * QUORL_HUNGER_DECAY_PER_GAME_SECOND;
  if (hunger < 0.0f) hunger = 0.0f;
  quorl.hunger = hunger;
  // Measured against the last published value, not the previous tick's, so steps too small to
  // publish alone still add up to one. Reaching 0 is published whatever the difference.
  if (hunger == 0.0f || std::fabs(hunger - quorl.published_hunger) >= QUORL_HUNGER_PUBLISH_EPSILON) {
    quorl.published_hunger = hunger;
    return true;
  }
  return false;
}

void starve_to_death(Quorl& quorl) {
  u64 id = static_cast<u64>(quorl.entity.id);
  log_warning(Log_Subsystem::TASKS, "quorl id=% starved to death", id);
  u64 task = static_cast<u64>(quorl.taskid);
  if (task != 0) task_cancel(get_task(task), "quorl starved", id);
  quorl.entity.lifecycle_state = quorl.entity.lifecycle_state | ENTITY_STATE::DESTROYED;
  bool recorded = record_entity_committed_change(&quorl.entity, CommittedWorldOperation::DESTROY);
  quorls_assert(recorded, "quorl starvation death publication failed quorl=%", id);
}

}  // namespace

bool update_quorl_hunger(Quorl& quorl, f32 dt) {
  if (has_flag(quorl.entity.lifecycle_state, ENTITY_STATE::DESTROYED)) return false;
  if (!(dt > 0.0f)) {
    if (quorl.hunger > 0.0f) quorl.starvation_accum = 0.0f;
    return false;
  }
  f32 g = quorl_game_step(dt);
  bool changed = decay_hunger(quorl, g);
  if (quorl.hunger > 0.0f) {
    quorl.starvation_accum = 0.0f;
    return changed;
  }
  if (!(g > 0.0f)) return changed;
  // The tick that empties hunger arrives here too, with its whole step. Damage is dealt in whole
  // points and the rest is kept: 2.5 deals 2 and leaves 0.5.
  quorl.starvation_accum += g * QUORL_STARVATION_DAMAGE_PER_GAME_SECOND;
  if (quorl.starvation_accum < 1.0f) return changed;
  f32 whole = std::floor(quorl.starvation_accum);
  quorl.starvation_accum -= whole;
  s32 damage = static_cast<s32>(whole);
  if (!damage_entity(&quorl.entity, damage)) return true;
  starve_to_death(quorl);
  // False because the death has already recorded its own DESTROY; true would make the caller
  // publish an UPDATE after it.
  return false;
}
