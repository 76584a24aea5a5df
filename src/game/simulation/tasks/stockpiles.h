#pragma once
// Stockpiles: rectangles of tiles inside one chunk where a player wants loose goods gathered.
// The rectangle rules, the lookups over the units' `stockpiles` tables, creation and removal
// (through the store port) and the per-tile rules that hauling uses.
// State: main thread only. Unit workers may call `get_stockpile` and the pure rectangle rules
// during the unit phase, when the tables do not change.
#include "engine/math.h"
#include "generated/records.h"

struct SimulationUnit;

// Whether a stack of `incoming` more fits on one of `existing` without overflowing its count.
bool stack_counts_fit(s64 existing, s64 incoming);
// `id` and `owner_id` set, start < end on both axes, first and last tile in one chunk.
bool stockpile_valid(const Stockpile& stockpile);
bool stockpile_contains(const Stockpile& stockpile, world_tile pos);
// Half-open rectangles; a null side never overlaps.
bool stockpiles_overlap(const Stockpile* a, const Stockpile* b);

// The stockpile with this id in any stored unit (first in storage order); none for id 0.
Stockpile* get_stockpile(u64 id);
// The ready, authoritative unit holding the start tile, when its square covers that chunk.
SimulationUnit* get_stockpile_unit(const Stockpile* stockpile);
// The first stockpile of the owner containing the tile, over all units in storage order.
Stockpile* find_stockpile_containing(u64 owner_id, world_tile pos);

// Clears the record and takes a fresh persistent id, then sets owner and rectangle.
void init_stockpile(Stockpile* stockpile, u64 owner_id, world_tile start, world_tile end);
// Makes, stores, persists and journals a stockpile over [start, end); the stored record, or none.
// The id is spent even when the request is refused.
Stockpile* create_stockpile_in_world(u64 owner_id, world_tile start, world_tile end);
// Refused while a stack lies on one of its tiles or a haul to it is pending; nothing journalled.
bool remove_stockpile_from_world(u64 id);
// Empties the stockpile table of every stored unit (world reset and reload).
void deinit_authoritative_stockpiles();
// Moves this node's id counter past a loaded stockpile id.
void remember_stockpile_id(u64 id);

// True when the tile cannot take a new haul: outside the rectangle, no unit, a live stack with
// goods on it (reserved or not), or an unfinished haul of this stockpile targets it.
bool stockpile_tile_unavailable(const Stockpile* stockpile, world_tile pos);
// True when the incoming stack could merge on the tile: no unfinished haul targets it and one of
// the unit's world slots there holds a live, unreserved stack of the same owner and kind with
// room for the incoming count.
bool stockpile_tile_merges(const Stockpile* stockpile, world_tile pos, const ItemStack* incoming);

struct Stockpile_Tile {
  world_tile tile{};  // (0, 0) when none was found
  bool found = false;
};
// A matching stack's tile first (row order), else the first tile that is not unavailable.
Stockpile_Tile get_next_stockpile_tile(u64 stockpile_id, const ItemStack* incoming);
// The owner's stockpile (over authoritative units) whose next tile lies nearest to `origin`;
// the lower id wins at equal distance.
Stockpile* find_best_stockpile_for_owner(u64 owner_id, world_tile origin, const ItemStack* incoming);

// The journal entries of stockpiles and their hauls; each returns whether it was recorded.
bool stockpile_publish_create(const Stockpile* stockpile);
// Advances the stack's revision and journals an UPDATE.
bool stockpile_publish_item_update(ItemStack* stack);
bool stockpile_publish_haul_task_create(const StockpileHaulTask* task);
