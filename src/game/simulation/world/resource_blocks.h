#pragma once
// Natural resource blocks: trees and iron ore turn into an item stack for the player who felled
// or mined them once their health is gone; wheat and bushes grow from 0 to 1 at 0.1 per second.
// State: each update runs in the tick of the unit that owns the block's chunk, on its worker,
// and writes only the block, that unit's items, events and journal.
#include "generated/records.h"

constexpr f32 PLANT_GROWTH_PER_SECOND = 0.1f;

// Base block set-up, then complete at once: these kinds never wait for construction.
void init(Tree& tree, u64 id, u64 owner_id, vec2l pos);
void init(IronOre& ore, u64 id, u64 owner_id, vec2l pos);
void init(Bush& bush, u64 id, u64 owner_id, vec2l pos);

// Depletion (dt unused): with health 0 and a producer, the remaining material becomes one stack
// at the tile, a production event is recorded and the block is DESTROYED in the same tick.
void update_block(Tree* tree, f32 dt);
void update_block(IronOre* ore, f32 dt);
// Growth: GROWING wheat (and bushes, IDLE ones starting now) advance by 0.1 x dt, ending GROWN at
// exactly 1.0; an UPDATE is recorded in every tick that grew.
void update_block(Wheat* wheat, f32 dt);
void update_block(Bush* bush, f32 dt);

// The per-tick update of whichever of the four kinds the block is; other kinds have none.
// The chunk update calls it for every live block.
void update_resource_block(Block* block, f32 dt);

// A new owned wheat block (fresh persistent id) from the Wheat default object, attached to its
// chunk. Records no committed change: the sowing command does.
BlockSpawnResult spawn_wheat(u64 owner_id, vec2l pos);
