// A quorl's equipped tool (see quorl_tools.h).
#include "game/entity/quorl_tools.h"

#include "game/item/item_pool.h"

// Resolves the tool a quorl names into a usable stack, or null if the stack is gone, destroyed,
// held by another owner, not a tool or unfit for the action. The work rate builds on that check.
ItemStack* equipped_tool(const Quorl* quorl, TOOL_ACTION action, s32 minimum_power) {
  if (!quorl || static_cast<u64>(quorl->equipped_tool_id) == 0) return nullptr;
  const u64 id = static_cast<u64>(quorl->equipped_tool_id);
  ItemStack* stack = get_item_raw(id);
  if (!stack || has_flag(stack->state, ITEM_STATE::DESTROYED)) return nullptr;
  // A tool that passed to another holder no longer counts, whatever the quorl still names.
  ItemOwner owner;
  if (!get_item_owner(id, &owner) || !(owner == make_entity_owner(static_cast<u64>(quorl->entity.id)))) return nullptr;
  if (!item_is_tool(stack->item_type)) return nullptr;
  // NONE asks for whatever tool is equipped, so minimum_power is ignored.
  if (action == TOOL_ACTION::NONE) return stack;
  return item_tool_capability(stack->item_type, action, minimum_power) ? stack : nullptr;
}

f32 equipped_tool_work_rate_multiplier(const Quorl* quorl, TOOL_ACTION action, s32 minimum_power) {
  const ItemStack* tool = equipped_tool(quorl, action, minimum_power);
  // 1.0 leaves the work rate unchanged.
  if (!tool || action == TOOL_ACTION::NONE) return 1.0f;
  return tool_work_rate_multiplier(tool->item_type, action, minimum_power);
}
