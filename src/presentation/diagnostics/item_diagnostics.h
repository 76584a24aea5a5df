#pragma once
// The item-render diagnostics the world pass writes at VERY_VERBOSE, every 60th frame: the
// client item pool's storage summary and one line per drawn stack with its occluders.
// State: none; main thread only.
#include "engine/base.h"
#include "generated/records.h"

// The inclusive rectangle of chunk coordinates the world pass draws.
struct Item_Render_Box {
  s64 min_x = 0;
  s64 min_y = 0;
  s64 max_x = 0;
  s64 max_y = 0;
};

// The pool diagnostics over client_item_pool (pool key 0) and client_world_item_slots.
void log_item_render_storage_diagnostics();
// "[ItemRenderStorage]" summary of the pool and one line per stack; nothing unless the level is
// VERY_VERBOSE and the pool is given. The slot storage may be null (no ground slots).
void log_item_pool_render_storage_diagnostics(const ItemPool* pool, u64 pool_key, const ItemSlotStorage* slots);
// The "[ItemRender]" line of one drawn stack: its slot, world point, sprite and the blocks of
// the render box drawn in front of it that cover its point (the first of them named). Nothing
// unless the level is VERY_VERBOSE; a warning for a null stack or one without a tile.
void log_item_render_diagnostics(const ItemStack* stack, Item_Render_Box box);
