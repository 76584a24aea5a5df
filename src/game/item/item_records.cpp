// Item owners, spawn results, revisions and tool queries (see item_records.h).
#include "game/item/item_records.h"

#include "engine/format.h"
#include "game/object/default_objects.h"

namespace {
// Kind and key together identify a holder: unit 7 and entity 7 are different owners although their
// keys match.
ItemOwner make_owner(OWNER_KIND kind, u64 key) {
  ItemOwner owner;
  owner.kind = kind;
  owner.key = key;
  return owner;
}
// Caps the count so that loops stay inside the capabilities array. A negative count passes through
// and makes those loops run zero times.
s32 counted_capabilities(const ToolDefinition& tool) {
  return tool.capability_count > MAX_TOOL_CAPABILITIES ? MAX_TOOL_CAPABILITIES : tool.capability_count;
}
}  // namespace

ItemOwner make_simulation_unit_owner(u64 unit_id) { return make_owner(OWNER_KIND::SIMULATION_UNIT, unit_id); }
ItemOwner make_workshop_owner(u64 workshop_block_id) { return make_owner(OWNER_KIND::WORKSHOP, workshop_block_id); }
ItemOwner make_entity_owner(u64 entity_id) { return make_owner(OWNER_KIND::ENTITY, entity_id); }
ItemOwner make_exchange_owner(u64 exchange_block_id) { return make_owner(OWNER_KIND::EXCHANGE, exchange_block_id); }

void format_arg(std::string& out, const ItemOwner& owner) { out += tprint("%:%", owner.kind, owner.key); }

// Depends on the kind alone, so two units give the same location. An unlisted kind gives NONE.
ITEM_LOCATION item_location(ItemOwner owner) {
  switch (owner.kind) {
    case OWNER_KIND::SIMULATION_UNIT: return ITEM_LOCATION::WORLD;
    case OWNER_KIND::WORKSHOP: return ITEM_LOCATION::WORKSHOP;
    case OWNER_KIND::ENTITY: return ITEM_LOCATION::ENTITY;
    case OWNER_KIND::EXCHANGE: return ITEM_LOCATION::EXCHANGE;
    default: return ITEM_LOCATION::NONE;
  }
}

// After a merge, id and revision are those of the stack already on the ground.
ItemSpawnResult item_spawn_ok(u64 id, ItemSpawnOperation operation, u64 revision) {
  ItemSpawnResult result;
  result.ok = true;
  result.id = id;
  result.revision = revision;
  result.operation = operation;
  result.error = ItemSpawnError::NONE;
  return result;
}

ItemSpawnResult item_spawn_error(ItemSpawnError error) {
  ItemSpawnResult result;
  result.error = error;
  return result;
}

// Leaves state as it was, so a reused stack keeps its flags. Revision starts at 1 because adding a
// stack treats 0 as not set.
void init_stack(ItemStack* stack, u64 id, const Type_Info* item_type, s64 count, u64 owner_id) {
  stack->id = id;
  stack->item_type = item_type;
  stack->count = count;
  stack->owner_id = owner_id;
  stack->revision = 1;
}

void advance_item_revision(ItemStack* stack) {
  if (!stack) return;
  stack->revision++;
  // Wrapping past the largest value gives 0, which means not set, so the count resumes at 1.
  if (stack->revision == 0) stack->revision = 1;
}

// Returns the first match in array order, not the strongest. With powers 2 and 5 for one action, a
// minimum of 1 gives the first and a minimum of 3 the second. The result points into the item.
const ToolCapability* tool_capability(const Item* item, TOOL_ACTION action, s32 min_power) {
  if (!item || action == TOOL_ACTION::NONE) return nullptr;
  const s32 count = counted_capabilities(item->tool);
  for (s32 i = 0; i < count; i++) {
    const ToolCapability& capability = item->tool.capabilities[i];
    if (capability.action == action && capability.power >= min_power) return &capability;
  }
  return nullptr;
}

const ToolCapability* item_tool_capability(const Type_Info* item_type, TOOL_ACTION action, s32 min_power) {
  return tool_capability(item_cdo(item_type), action, min_power);
}

// One capability with a real action is enough; entries with NONE do not make an item a tool.
bool item_is_tool(const Type_Info* item_type) {
  const Item* item = item_cdo(item_type);
  if (!item) return false;
  const s32 count = counted_capabilities(item->tool);
  for (s32 i = 0; i < count; i++) {
    if (item->tool.capabilities[i].action != TOOL_ACTION::NONE) return true;
  }
  return false;
}

f32 tool_work_rate_multiplier(const Type_Info* item_type, TOOL_ACTION action, s32 min_power) {
  const ToolCapability* capability = item_tool_capability(item_type, action, min_power);
  if (!capability) return 1.0f;
  // A tool never slows work: 0.5 becomes 1.0, while 1.5 stays 1.5.
  return capability->work_rate_multiplier > 1.0f ? capability->work_rate_multiplier : 1.0f;
}
