#pragma once
// Small builders of a hauling world: players, loose stacks on a unit's ground, stockpiles as a
// load stores them, and haul tasks. Shared by the stockpile tests and the hauling benchmark.
#include <algorithm>
#include <climits>
#include <random>
#include <vector>

#include "game/item/item_pool.h"
#include "game/domain/players.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/simulation/tasks/stockpile_hauling.h"
#include "game/simulation/tasks/stockpiles.h"
#include "game/model/task_manager.h"

inline void add_hauling_player(u64 id) { authoritative_players.set(id, make_default_player(id)); }

// A stack on the ground of the unit holding the tile; null when no unit holds it.
inline ItemStack* add_loose_stack(u64 id, u64 owner, const Type_Info* kind, s64 count, world_tile tile,
                                  ITEM_STATE state = ITEM_STATE::NONE) {
  SimulationUnit* unit = get_simulation_unit(tile);
  if (!unit) return nullptr;
  ItemStack stack{};
  stack.id = id;
  stack.owner_id = owner;
  stack.item_type = kind;
  stack.count = count;
  stack.state = state;
  stack.revision = 1;
  ItemSlot slot{};
  slot.owner = ItemOwner{OWNER_KIND::SIMULATION_UNIT, unit->id};
  slot.pos = tile;
  slot.state = ITEM_SLOT_STATE::OCCUPIED;
  if (!item_pool_add(unit->id, stack, slot)) return nullptr;
  return get_item_raw(id);
}

// Stored in the table of the unit holding the start tile, as the store's read does.
inline Stockpile* add_stored_stockpile(u64 id, u64 owner, world_tile start, world_tile end) {
  SimulationUnit* unit = find_simulation_unit_containing(world_tile_chunk(start), false);
  if (!unit) return nullptr;
  Stockpile stockpile;
  stockpile.id = id;
  stockpile.owner_id = owner;
  stockpile.start = start;
  stockpile.end = end;
  return unit->stockpiles.set(id, stockpile);
}

// One queued haul as the phase records it: which stack goes to which stockpile tile.
struct Queued_Haul {
  u64 task = 0;
  u64 stack = 0;
  u64 stockpile = 0;
  world_tile tile{};
  bool operator==(const Queued_Haul& other) const {
    return task == other.task && stack == other.stack && stockpile == other.stockpile && tile == other.tile;
  }
};

// The queued hauls in task-id order (ids are handed out in the order the phase queues them).
inline std::vector<Queued_Haul> queued_hauls() {
  std::vector<Queued_Haul> out;
  if (!task_manager.tasks) return out;
  for (const StockpileHaulTask& haul : task_manager.tasks->_stockpilehaultask) {
    if (haul.task.state != TASK_STATE::QUEUED) continue;
    out.push_back({task_id_of(haul.task), static_cast<u64>(haul.itemid), static_cast<u64>(haul.stockpileid),
                   haul.task.location});
  }
  std::sort(out.begin(), out.end(), [](const Queued_Haul& a, const Queued_Haul& b) { return a.task < b.task; });
  return out;
}

// A random hauling world over the authoritative units already made and the players 1..players:
// stockpiles placed without overlap, stacks of three kinds (some reserved, destroyed, empty or
// owned by a non-player), stacks inside stockpiles (some near the count limit), and pending,
// finished and cancelled hauls. Ids come from `next_id`.
struct Hauling_World_Shape {
  s64 tiles = 64;  // the world square [0, tiles) on both axes
  s32 players = 3;
  s32 stockpiles = 6;
  s32 stacks = 120;
  s32 hauls = 10;
};
inline void build_random_hauling_world(u32 seed, const Hauling_World_Shape& shape, u64* next_id) {
  std::mt19937 random(seed);
  auto pick = [&](s64 n) { return static_cast<s64>(random() % static_cast<u32>(n)); };
  const Type_Info* kinds[] = {&type_info_Berry, &type_info_Log, &type_info_Bread};
  for (s32 p = 1; p <= shape.players; p++) add_hauling_player(static_cast<u64>(p));
  std::vector<Stockpile> piles;  // copies: a table's entries move when it grows
  for (s32 attempt = 0; attempt < shape.stockpiles * 20 && static_cast<s32>(piles.size()) < shape.stockpiles; attempt++) {
    Stockpile candidate;
    candidate.start = make_world_tile(pick(shape.tiles), pick(shape.tiles));
    const s64 chunk_end_x = ((candidate.start.x >> 5) + 1) * 32, chunk_end_y = ((candidate.start.y >> 5) + 1) * 32;
    candidate.end = make_world_tile(std::min(candidate.start.x + 1 + pick(6), chunk_end_x),
                                    std::min(candidate.start.y + 1 + pick(6), chunk_end_y));
    bool overlaps = false;
    for (const Stockpile& other : piles) overlaps = overlaps || stockpiles_overlap(&other, &candidate);
    if (overlaps) continue;
    Stockpile* stored = add_stored_stockpile((*next_id)++, static_cast<u64>(1 + pick(shape.players)), candidate.start,
                                             candidate.end);
    if (stored) piles.push_back(*stored);
  }
  for (s32 i = 0; i < shape.stacks; i++) {
    const u64 owner = static_cast<u64>(1 + pick(shape.players + 1));  // the last owner is no player
    s64 count = 1 + pick(20);
    ITEM_STATE state = ITEM_STATE::NONE;
    const s64 roll = pick(20);
    if (roll == 0) state = ITEM_STATE::RESERVED;
    if (roll == 1) state = ITEM_STATE::DESTROYED;
    if (roll == 2) count = 0;
    if (roll == 3) count = INT64_MAX - 5;
    world_tile tile = make_world_tile(pick(shape.tiles), pick(shape.tiles));
    if (!piles.empty() && pick(3) == 0) {
      const Stockpile* pile = &piles[pick(static_cast<s64>(piles.size()))];
      tile = make_world_tile(pile->start.x + pick(pile->end.x - pile->start.x),
                             pile->start.y + pick(pile->end.y - pile->start.y));
    }
    add_loose_stack((*next_id)++, owner, kinds[pick(3)], count, tile, state);
  }
  for (s32 i = 0; i < shape.hauls && !piles.empty(); i++) {
    const Stockpile* pile = &piles[pick(static_cast<s64>(piles.size()))];
    const world_tile tile = make_world_tile(pile->start.x + pick(pile->end.x - pile->start.x),
                                            pile->start.y + pick(pile->end.y - pile->start.y));
    // A haul needs a stack with a slot; any stack will do for the tile rules.
    StockpileHaulTask* haul = stockpile_add_haul_task_unpublished(*next_id - 1, pile->id, tile, pile->owner_id);
    if (haul && pick(4) == 0) haul->task.state = pick(2) ? TASK_STATE::COMPLETED : TASK_STATE::CANCELLED;
  }
}
