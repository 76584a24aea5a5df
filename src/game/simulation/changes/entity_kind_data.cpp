// The creature kinds' `data` column (see entity_kind_data.h). State: none.
#include "game/simulation/changes/entity_kind_data.h"

#include "game/simulation/changes/kind_data_json.h"

namespace {

bool is_entity_kind(const Type_Info* kind) { return kind && kind->kind_family == &kind_family_ENTITY_TYPE; }

}  // namespace

bool entity_specialization_ignore(const Member_Info* member) {
  return !member || member->type == type_of<Entity>() || specialization_member_excluded(member);
}

std::string entity_specialization_to_json(const Entity* entity) {
  std::string out;
  entity_specialization_append_json(out, entity);
  return out;
}

void entity_specialization_append_json(std::string& out, const Entity* entity) {
  if (!entity || !is_entity_kind(entity->entity_type)) {
    out += "{}";
    return;
  }
  // Every kind embeds its Entity first, so the entity is also the kind's record.
  specialization_append_json(out, entity, entity->entity_type, entity_specialization_ignore);
}

bool entity_read_specialization_json(Entity* entity, std::string_view text) {
  if (!entity || !is_entity_kind(entity->entity_type)) return false;
  return specialization_read_json(text, entity, entity->entity_type, entity_specialization_ignore, "entities.data");
}
