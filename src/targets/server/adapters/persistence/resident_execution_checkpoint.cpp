// The resident checkpoint (see resident_execution_checkpoint.h). Main thread only.
#include "targets/server/adapters/persistence/resident_execution_checkpoint.h"

#include <vector>

#include "engine/array.h"
#include "engine/assert.h"
#include "game/simulation/changes/persistence_state.h"
#include "game/simulation/creatures/entity_execution_state.h"
#include "game/simulation/world/simulation_units.h"
#include "targets/server/database/database_persistence_marks.h"
#include "targets/server/runtime_state.h"

namespace {

// Leaves room for this raise and the one when the drain's placement finishes.
constexpr u64 CHECKPOINT_MAX_REVISION = 0x7FFFFFFFFFFFFFFDull;

// Cows, quorls, pigs, carts in each running unit, in storage order.
std::vector<Entity*> checkpoint_candidates() {
  std::vector<Entity*> taken;
  for_each_simulation_unit([&](SimulationUnit& unit) {
    if (!simulation_unit_runs(unit)) return;
    for_each_entity_in_storage(unit.entities, [&](Entity& entity) {
      if (has_flag(entity.lifecycle_state, ENTITY_STATE::DESTROYED)) return;
      if (has_flag(entity.lifecycle_state, ENTITY_STATE::FROZEN)) return;
      if (entity_should_persist(&entity)) taken.push_back(&entity);
    });
  });
  return taken;
}

}  // namespace

bool checkpoint_resident_entity_execution_states() {
  std::vector<Entity*> taken = checkpoint_candidates();
  for (Entity* entity : taken) {
    Array<u8> blob{};
    bool written = serialize_entity_execution_state(entity, &blob);
    array_free(blob);
    if (!written || entity->revision > CHECKPOINT_MAX_REVISION) return false;
  }
  for (Entity* entity : taken) {
    Array<u8> blob{};
    bool written = serialize_entity_execution_state(entity, &blob);
    quorls_assert(written, "validated entity execution checkpoint became invalid id=%", static_cast<u64>(entity->id));
    if (!written) continue;
    array_free(entity->execution_state);
    entity->execution_state = blob;
    entity->revision++;
    entity_mark_persist_dirty(server_database, entity);
  }
  return true;
}
