// The resident checkpoint (see resident_execution_checkpoint.h). Main thread only.
#include "targets/server/adapters/persistence/resident_execution_checkpoint.h"

#include <vector>

#include "engine/array.h"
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
  // Each blob is made once: every creature is checked before any is changed, and the blobs
  // made for the check are the ones kept.
  std::vector<Array<u8>> blobs(taken.size());
  bool valid = true;
  for (size_t i = 0; i < taken.size() && valid; i++) {
    valid = serialize_entity_execution_state(taken[i], &blobs[i]) && taken[i]->revision <= CHECKPOINT_MAX_REVISION;
  }
  if (!valid) {
    for (Array<u8>& blob : blobs) array_free(blob);
    return false;
  }
  for (size_t i = 0; i < taken.size(); i++) {
    Entity* entity = taken[i];
    array_free(entity->execution_state);
    entity->execution_state = blobs[i];
    entity->revision++;
    entity_mark_persist_dirty(server_database, entity);
  }
  return true;
}
