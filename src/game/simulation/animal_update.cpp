// Animal ticks; see animal_update.h.
#include "game/simulation/animal_update.h"

#include "engine/assert.h"
#include "game/animal_wander.h"
#include "game/creatures.h"
#include "game/simulation/change_recorders.h"

// Advances a cow or pig by one tick on a copy, compares it with a snapshot from before the tick,
// and publishes an update only when the domain state differs. The copy is written back either way,
// so progress the comparison does not count is kept.
void update(Cow& cow, f32 dt) {
  Cow before = cow;
  Cow after = cow;
  update_cow_state(after, dt);
  bool changed = cow_domain_state_changed(&before, &after);
  cow = after;
  if (!changed) return;
  // Recorded after the write-back, because the recorder is given the live entity.
  bool recorded = record_entity_committed_change(&cow.entity, CommittedWorldOperation::UPDATE);
  quorls_assert(recorded, "cow update publication failed entity=%", static_cast<u64>(cow.entity.id));
}

void update(Pig& pig, f32 dt) {
  Pig before = pig;
  Pig after = pig;
  update_pig_state(after, dt);
  bool changed = pig_domain_state_changed(&before, &after);
  pig = after;
  if (!changed) return;
  bool recorded = record_entity_committed_change(&pig.entity, CommittedWorldOperation::UPDATE);
  quorls_assert(recorded, "pig update publication failed entity=%", static_cast<u64>(pig.entity.id));
}
