#pragma once
// Item owners, spawn results, stack revisions and tool abilities: small procedures over the item
// records. State: pure functions; the tool queries read the published default objects, which
// any thread may read without a lock.
#include "generated/records.h"

constexpr s32 MAX_TOOL_CAPABILITIES = 4;

ItemOwner make_simulation_unit_owner(u64 unit_id);
ItemOwner make_workshop_owner(u64 workshop_block_id);
ItemOwner make_entity_owner(u64 entity_id);
ItemOwner make_exchange_owner(u64 exchange_block_id);
inline bool operator==(const ItemOwner& a, const ItemOwner& b) { return a.kind == b.kind && a.key == b.key; }
void format_arg(std::string& out, const ItemOwner& owner);

// The location class of a holder; an unknown kind is NONE.
ITEM_LOCATION item_location(ItemOwner owner);

ItemSpawnResult item_spawn_ok(u64 id, ItemSpawnOperation operation, u64 revision);
ItemSpawnResult item_spawn_error(ItemSpawnError error);

// Sets id, kind, count and owner, and starts the revision at 1.
void init_stack(ItemStack* stack, u64 id, const Type_Info* item_type, s64 count, u64 owner_id);
// Next revision, wrapping past the largest u64 to 1 so that 0 never occurs. Null is ignored.
void advance_item_revision(ItemStack* stack);

// The first counted capability for the action with at least the given power, or null.
const ToolCapability* tool_capability(const Item* item, TOOL_ACTION action, s32 min_power);
// The same over the kind's loaded default object; null when the kind has none.
const ToolCapability* item_tool_capability(const Type_Info* item_type, TOOL_ACTION action, s32 min_power);
bool item_is_tool(const Type_Info* item_type);
// Never below 1.0: a tool does not slow work down.
f32 tool_work_rate_multiplier(const Type_Info* item_type, TOOL_ACTION action, s32 min_power);
