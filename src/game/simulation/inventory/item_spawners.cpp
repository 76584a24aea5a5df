// The per-kind item spawners (see item_spawners.h).
#include "game/simulation/inventory/item_spawners.h"

#include "game/simulation/inventory/item_runtime.h"

namespace {
// Puts stacks of fixed item kinds on the ground through one shared runtime call. Each public
// function supplies its kind's type record, and this helper reorders the arguments for the runtime
// and wraps the plain tile vector as a world tile. Nothing is checked on the way, so position,
// count and owner must already make sense.
ItemSpawnResult spawn(const Type_Info* kind, vec2l pos, s64 count, u64 owner_id) {
  return spawn_item_in_world(kind, count, owner_id, world_tile{pos});
}
}  // namespace

ItemSpawnResult spawn_pickaxe(u64 owner_id, vec2l pos) { return spawn(&type_info_Pickaxe, pos, 1, owner_id); }
ItemSpawnResult spawn_axe(u64 owner_id, vec2l pos) { return spawn(&type_info_Axe, pos, 1, owner_id); }
ItemSpawnResult spawn_gold(u64 owner_id, vec2l pos, s64 count) { return spawn(&type_info_Gold, pos, count, owner_id); }
// From here on the owner comes last, after the count. Both are 64-bit integers, so a swapped pair
// converts silently and still compiles.
ItemSpawnResult spawn_log(vec2l pos, s64 count, u64 owner_id) { return spawn(&type_info_Log, pos, count, owner_id); }
ItemSpawnResult spawn_iron_ore_item(vec2l pos, s64 count, u64 owner_id) {
  return spawn(&type_info_IronOreItem, pos, count, owner_id);
}
ItemSpawnResult spawn_itemwheat(vec2l pos, s64 count, u64 owner_id) {
  return spawn(&type_info_ItemWheat, pos, count, owner_id);
}
ItemSpawnResult spawn_berry(vec2l pos, s64 count, u64 owner_id) { return spawn(&type_info_Berry, pos, count, owner_id); }
ItemSpawnResult spawn_bread(vec2l pos, s64 count, u64 owner_id) { return spawn(&type_info_Bread, pos, count, owner_id); }
ItemSpawnResult spawn_flour(vec2l pos, s64 count, u64 owner_id) { return spawn(&type_info_Flour, pos, count, owner_id); }
ItemSpawnResult spawn_raw_meat(vec2l pos, s64 count, u64 owner_id) {
  return spawn(&type_info_RawMeat, pos, count, owner_id);
}
ItemSpawnResult spawn_itembed(vec2l pos, s64 count) { return spawn(&type_info_ItemBed, pos, count, 0); }
ItemSpawnResult spawn_itemcart(vec2l pos, s64 count) { return spawn(&type_info_ItemCart, pos, count, 0); }
