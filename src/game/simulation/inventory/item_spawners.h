#pragma once
// One spawner per item kind: each puts a stack of its kind on the ground through the item
// runtime's spawn and gives its result unchanged (the caller records it).
// State: none; runs where the item runtime's spawn may run.
#include "game/item/item_records.h"

ItemSpawnResult spawn_pickaxe(u64 owner_id, vec2l pos);
ItemSpawnResult spawn_axe(u64 owner_id, vec2l pos);
ItemSpawnResult spawn_gold(u64 owner_id, vec2l pos, s64 count);
ItemSpawnResult spawn_log(vec2l pos, s64 count, u64 owner_id);
ItemSpawnResult spawn_iron_ore_item(vec2l pos, s64 count, u64 owner_id);
ItemSpawnResult spawn_itemwheat(vec2l pos, s64 count, u64 owner_id);
ItemSpawnResult spawn_berry(vec2l pos, s64 count, u64 owner_id);
ItemSpawnResult spawn_bread(vec2l pos, s64 count, u64 owner_id);
ItemSpawnResult spawn_flour(vec2l pos, s64 count, u64 owner_id);
ItemSpawnResult spawn_raw_meat(vec2l pos, s64 count, u64 owner_id);
// Beds and carts belong to no player (owner id 0).
ItemSpawnResult spawn_itembed(vec2l pos, s64 count);
ItemSpawnResult spawn_itemcart(vec2l pos, s64 count);
