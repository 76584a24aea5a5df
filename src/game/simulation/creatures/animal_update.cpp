// Animal ticks; see animal_update.h.
#include "game/simulation/creatures/animal_update.h"

#include "engine/assert.h"
#include "game/entity/animal_wander.h"
#include "game/entity/creatures.h"
#include "game/simulation/changes/change_recorders.h"

namespace {
// One tick of a grazing animal: its state machine, then one UPDATE when its domain state moved.
template <typename Animal>
void update_animal(Animal& animal, f32 dt, void (*step)(Animal&, f32), bool (*changed)(const Animal*, const Animal*),
                   const char* kind) {
  Animal before = animal;
  step(animal, dt);
  if (!changed(&before, &animal)) return;
  bool recorded = record_entity_committed_change(&animal.entity, CommittedWorldOperation::UPDATE);
  quorls_assert(recorded, "% update publication failed entity=%", kind, static_cast<u64>(animal.entity.id));
}
}  // namespace

void update(Cow& cow, f32 dt) { update_animal(cow, dt, update_cow_state, cow_domain_state_changed, "cow"); }

void update(Pig& pig, f32 dt) { update_animal(pig, dt, update_pig_state, pig_domain_state_changed, "pig"); }

