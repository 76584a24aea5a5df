#pragma once
// Ticking a quorl's behaviour tree: the dispatcher, the root and sequence semantics, the leaf
// updaters it calls, and the small operations the leaves share.
// State: runs on the worker that simulates the quorl's unit during the unit phase, without
// locks; the entity-to-unit index and the task storage are only read here.
#include "engine/math.h"
#include "game/model/behaviour_nodes.h"

// Runs one node for one tick: the root and the sequence through the composite update, each
// leaf through its updater; any other kind yields FAILURE. Never marks the node itself.
BehaviourReturnType update_node(Quorl* quorl, BehaviourNode* node, f32 dt);
// The root passes its one child's result along; the sequence runs its unresolved children in
// order within one call, marking each as it finishes, and fails at the first failure.
BehaviourReturnType update_behaviour_composite_node(Quorl* quorl, BehaviourNode* node, Task* task,
                                                    f32 dt);

// Leaf updaters; each receives the quorl's task or null when it no longer exists.
// WALK.
BehaviourReturnType update_behaviour_movement_node(Quorl* quorl, BehaviourNode* node, Task* task, f32 dt);
// BUILD, SOW, REAP, GATHER, SET_RECIPE, CRAFT, WOOD_CUT, MINE_ORE.
BehaviourReturnType update_behaviour_work_node(Quorl* quorl, BehaviourNode* node, Task* task, f32 dt);
// EQUIP_TOOL, ITEM_PICKUP, ITEM_DROP (the last handed to update_item_drop_node).
BehaviourReturnType update_behaviour_inventory_node(Quorl* quorl, BehaviourNode* node, Task* task, f32 dt);
BehaviourReturnType update_item_drop_node(Quorl* quorl, BehaviourNode* node, Task* task, f32 dt);
// HITCH_CART, CART_UNLOAD, UNHITCH_CART, ATTACK, EAT, SLEEP.
BehaviourReturnType update_behaviour_combat_needs_node(Quorl* quorl, BehaviourNode* node, Task* task,
                                                       f32 dt);

// Shared by the leaves.

struct Adjacent_Tile {
  vec2l tile;  // (0, 0) when not found
  bool found;
};
// The first of the target's neighbours (x+1, y), (x-1, y), (x, y+1), (x, y-1) that is
// traversable and lies in the same authoritative, ready unit as the target.
Adjacent_Tile find_worker_local_adjacent_traversable_tile(vec2l target);
// True when the target tile's authoritative, ready unit is the one the quorl is indexed in.
bool walk_interaction_target_is_worker_local(const Quorl* quorl, vec2l target);
// The id of the stack the quorl is to carry: the stack itself when it fits the carry limit,
// else a split-off part of it (the remainder loses its reservation); 0 when the split fails.
u64 quorl_take_carry_load(Quorl* quorl, ItemStack* stack);
// Records the carried item on the haul-like kinds and journals the task; others are left alone.
void haul_task_set_itemid(Task* task, u64 itemid);
// The haul-like kinds' stage (null for the other kinds) and the stack they carry (0 for none).
HAUL_STATE* haul_task_state(Task* task);
u64 haul_task_itemid(Task* task);
// True when the stack lies in the quorl's own hands.
bool quorl_holds_item(const Quorl* quorl, u64 item);
// True when both entities are indexed in the same unit.
bool entities_share_worker(u64 a, u64 b);
// Pulls the quorl's towed cart toward it while more than 24 px away, else slows the cart.
void quorl_drag_towed_cart(Quorl* quorl, f32 dt);
