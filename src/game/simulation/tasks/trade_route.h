#pragma once
// Trade routes and carts: the task trees of a cart deployment (one CartDeployTask) and of a
// trade run (a TradeRunTask root with up to eight CartLoadTask children, the goods nearest the
// cart first). Refusals come before anything is stored; a tree that was stored but could not be
// journalled is logged and stays queued.
// State: main thread only (command execution, outside the unit jobs).
#include "game/simulation/tasks/task_repository.h"

// The cart's tile: floor(position / 32) per axis.
vec2l cart_tile(const Cart* cart);

// A queued root for any player; the cart item is found when the task is assigned.
CartDeployTask* schedule_cart_deploy(Player* player, vec2l tile);
// None unless the player owns the cart and the exchange exists. The run is queued even when no
// load could be.
TradeRunTask* schedule_trade_run(Player* player, Cart* cart, Exchange* exchange, const Type_Info* item_type);
// Queues loads for the nearest loose stacks of the kind (any owner, never the same stack twice
// in one call) while the cart has room and fewer than max_stacks are queued; the count queued.
s64 schedule_cart_loads_for_item_type(Player* player, Cart* cart, const Type_Info* item_type, s64 max_stacks,
                                      u64 parent_id);
// One load of the stack onto the player's cart; a load without a parent is journalled as its own
// tree. Reserves nothing: the assignment's durable claim reserves the stack.
CartLoadTask* schedule_cart_load_transaction(Player* player, ItemStack* stack, Cart* cart, u64 parent_id);
// Stores the load (as a child of parent_id, or a root for 0) without journalling it.
CartLoadTask* cart_add_load_task_unpublished(const Type_Info* item_type, u64 itemid, u64 cartid, vec2l location,
                                             u64 owner_id, u64 parent_id);
