#pragma once
// The server's item runtime: stacks made, attached, split, reserved, consumed, dropped, handed
// to the unit that owns their tile, and found by the nearest-stack searches.
// State: no state of its own. Runs inside a tick, on the main thread or on the worker of the unit
// holding the stacks (the pool rules refuse a worker's writes into other units); the searches
// and `migrate_items_out` read or move across units and run on the main thread only.
#include "engine/array.h"
#include "game/item/item_pool.h"

struct SimulationUnit;

// A new stack record (revision 1, state NONE). Id 0 takes a new persistent id; a given id is
// made known to the id allocator. The count is not checked (loaders and inventories use this).
ItemStack create_item_stack(const Type_Info* item_type, s64 count, u64 id, u64 owner_id);

// Puts `count` items of the kind on the ground at the tile, in the authoritative, ready unit
// owning it; merges into a stack of the same kind and owner there (UPDATE). A new id is taken
// even for a merge. Records nothing: the caller records the result.
ItemSpawnResult spawn_item_in_world(const Type_Info* item_type, s64 count, u64 owner_id, world_tile pos);
// Attaches the stack to the ground at the tile, which `unit` must own. Records nothing.
ItemSpawnResult attach_item_to_world(SimulationUnit* unit, ItemStack stack, world_tile pos);
// Records the spawn's operation for its stack: false unless the result is ok with CREATE or
// UPDATE, the stack exists and a non-zero result revision equals the stack's.
bool record_item_spawn_committed_change(const ItemSpawnResult& result);

// Puts a stack an entity holds on the ground at the entity's tile (or the fallback tile when the
// entity is missing, destroyed or frozen), unreserved, under the same id; records a MOVE.
// Destroying an entity drops each carried stack through this, the entity's tile as the fallback.
bool drop_entity_stack_to_world(u64 id, world_tile fallback);

struct Item_Split_Result {
  u64 id = 0;  // the stack that received the amount
  bool ok = false;
};
// Moves `amount` items (at least one stays behind) into a new stack held by `to`, which may
// merge on the ground. Records the attach result, then the source's UPDATE. A failure after
// the attach undoes it, so a failed split never duplicates items.
Item_Split_Result split_item_stack_to(u64 id, s64 amount, ItemOwner to, world_tile pos, bool allow_reserved);

// Sets RESERVED, advances the revision and records an UPDATE (asserting when it cannot).
u64 reserve_item_stack(ItemStack* stack, const char* context_label);

// Takes up to `amount` items of the kind from the storage's live stacks in slot order: a stack
// keeps its count and is marked DESTROYED when used up. Each touched stack's previous values go
// to `changes` when given. Records nothing; gives the amount taken.
s64 consume_items_of_type_in_storage(ItemSlotStorage* storage, const Type_Info* item_type, s64 amount,
                                     Array<ItemConsumptionChange>* changes);

// Hands each stack on the unit's ground whose tile another running unit owns to that unit.
void migrate_items_out(SimulationUnit* unit);

// Tile-to-tile distance in pixels between the tiles' corners.
f32 item_tile_distance(world_tile a, world_tile b);
s32 compare_itemkeys(const ItemKey& a, const ItemKey& b);
s32 compare_itemkeys_by_id(const ItemKey& a, const ItemKey& b);

struct Item_Search_Result {
  u64 id = 0;
  bool found = false;
};
// The nearest usable stack of the kind on the ground of any unit, whoever owns it.
Item_Search_Result find_best_stack(const Type_Info* item_type, world_tile location, s64 min_count,
                                   bool reserve_immediately, const Array<u64>& excluded);
// The nearest stack of the kind that the player owns on the ground and that a path reaches;
// the smaller id wins at equal distance.
Item_Search_Result find_best_owned_item(const Type_Info* item_type, u64 owner_id, world_tile location, s64 min_count,
                                        bool reserve_immediately);

// The tool a quorl should fetch: highest work rate, then nearest the task; only tools lying on
// the ground, reachable from the worker and reaching the task.
Item_Search_Result find_best_owned_tool(TOOL_ACTION action, u64 owner_id, world_tile worker_location,
                                        world_tile task_location, s32 min_power, bool reserve_immediately);
// Higher rate first, then smaller distance; a rate that is not a number sorts after every rate.
s64 compare_toolkeys(const ToolKey& a, const ToolKey& b);

// Takes up to `amount` gold from the owner's live, unreserved stacks (as the economy's holdings
// list them), oldest id first; gives the amount taken. A shortfall is not undone.
s64 consume_gold_from_owner(u64 owner_id, s64 amount);

