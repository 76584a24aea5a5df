// The hauling phase over a per-tick index of the stockpiles' tiles (see stockpile_hauling.h).
// Main thread only. The index is rebuilt by every call; its storage is kept between calls so that
// a tick allocates nothing once the world's size has been seen.
//
// The index answers the tile rules without scanning slots and tasks per tile: each stockpile
// gets a bit per tile that is occupied or targeted by a pending haul, the stacks lying on its
// tiles (the merge candidates), and a cursor to its first free tile. Within the phase a tile only
// ever becomes less available (hauls are added, stacks reserved), so the cursor never moves
// back, and an owner's kind that found no tile for some count finds none for a larger count.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <limits>
#include <vector>

#include "game/world/chunk.h"
#include "game/item/item_pool.h"
#include "game/domain/players.h"
#include "game/simulation/inventory/item_runtime.h"
#include "game/simulation/world/simulation_unit_lookup.h"
#include "game/navigation/navigation_portals.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/tasks/haul_backoff.h"
#include "game/simulation/tasks/stockpile_hauling.h"
#include "game/simulation/tasks/stockpiles.h"
#include "game/model/task_manager.h"

namespace {

constexpr s32 PILE_WORDS = 1024 / 64;  // a stockpile never exceeds one chunk

struct Merge_Candidate {
  s32 tile = 0;  // row-order index inside the stockpile
  ItemStack* stack = nullptr;
};

// The first stored record of one stockpile id (what get_stockpile finds).
struct Pile {
  Stockpile* stockpile = nullptr;
  SimulationUnit* unit = nullptr;  // null: the stockpile offers no tile
  s64 width = 0;
  s32 area = 0;
  s32 free_cursor = 0;
  u64 blocked[PILE_WORDS] = {};  // occupied by goods or targeted by a pending haul
  u64 pending[PILE_WORDS] = {};  // targeted by a pending haul
  std::vector<Merge_Candidate> merges;
};

// A stored record as the containment test sees it; pile is -1 for a later duplicate of an id.
struct Record_Ref {
  Stockpile* stockpile = nullptr;
  s32 pile = -1;
};

constexpr s16 NO_RECORD = -1;
constexpr s16 SEVERAL_RECORDS = -2;  // overlapping records: the chunk's list is searched

// The records lying in one chunk and, per tile of the chunk, which of them covers it.
struct Chunk_Records {
  std::vector<Record_Ref> refs;
  s16 by_tile[1024];
  Chunk_Records() { std::fill(std::begin(by_tile), std::end(by_tile), NO_RECORD); }
};

// What the phase needs of one world slot, in the order the phase visits the slots.
struct Slot_Facts {
  ItemStack* stack = nullptr;
  bool in_owner_stockpile = false;
};

struct Owner_Kind_Key {
  u64 owner = 0;
  const Type_Info* kind = nullptr;
  bool operator==(const Owner_Kind_Key&) const = default;
};
struct Owner_Kind_Hash {
  u64 operator()(const Owner_Kind_Key& key) const {
    return hash_mix_u64(key.owner ^ hash_mix_u64(reinterpret_cast<std::uintptr_t>(key.kind)));
  }
};

struct Found_Tile {
  s32 pile = -1;
  Stockpile* stockpile = nullptr;  // the record the owner's search chose
  world_tile tile{};
};

bool bit(const u64* bits, s32 i) { return (bits[i >> 6] >> (i & 63)) & 1; }
void set_bit(u64* bits, s32 i) { bits[i >> 6] |= 1ull << (i & 63); }

class Haul_Index {
 public:
  void build() {
    clear();
    add_records();
    add_pending_hauls();
    add_world_slots();
  }

  // The slots of every stored unit in storage order, as the phase walks them.
  const Slot_Facts& slot_facts(size_t i) const { return slots_[i]; }

  // find_best_stockpile_for_owner over the index: the same candidates in the same order.
  Found_Tile find_best(const ItemStack& incoming, world_tile origin) {
    Found_Tile best;
    f32 best_distance = 0;
    const std::pair<s32, s32>* range = owner_ranges_.find(incoming.owner_id);
    if (!range) return best;
    for (s32 i = range->first; i < range->second; i++) {
      const Owner_Candidate& candidate = owner_candidates_[i];
      world_tile tile{};
      if (candidate.pile < 0 || !next_tile(piles_[candidate.pile], incoming, &tile)) continue;
      const f32 distance = item_tile_distance(tile, origin);
      if (!best.stockpile || distance < best_distance ||
          (distance == best_distance && candidate.stockpile->id < best.stockpile->id)) {
        best = {candidate.pile, candidate.stockpile, tile};
        best_distance = distance;
      }
    }
    return best;
  }

  s32 pile_of(u64 id) const {
    const s32* found = pile_by_id_.find(id);
    return found ? *found : -1;
  }

  void mark_haul(s32 pile_index, world_tile tile) {
    Pile& pile = piles_[pile_index];
    const s32 i = tile_index(pile, tile);
    if (i < 0) return;
    set_bit(pile.blocked, i);
    set_bit(pile.pending, i);
  }

  // Known to find nothing for this owner's kind at this count or more, in this phase.
  bool known_unplaceable(const ItemStack& stack) const {
    const s64* least = unplaceable_.find({stack.owner_id, stack.item_type});
    return least && *least <= stack.count;
  }
  void remember_unplaceable(const ItemStack& stack) {
    Table_Find_Or_Add<s64> entry = unplaceable_.find_or_add({stack.owner_id, stack.item_type});
    if (entry.added || stack.count < *entry.value) *entry.value = stack.count;
  }

 private:
  void clear() {
    piles_used_ = 0;
    chunks_used_ = 0;
    pile_by_id_.clear();
    records_by_chunk_.clear();
    wide_records_.clear();
    owner_candidates_.clear();
    owner_ranges_.clear();
    unplaceable_.clear();
    slots_.clear();
  }

  struct Owner_Candidate {
    u64 owner = 0;
    s32 order = 0;
    s32 pile = -1;
    Stockpile* stockpile = nullptr;
  };

  static s32 tile_index(const Pile& pile, world_tile pos) {
    const Stockpile& s = *pile.stockpile;
    if (!stockpile_contains(s, pos)) return -1;
    return static_cast<s32>((pos.y - s.start.y) * pile.width + (pos.x - s.start.x));
  }
  static world_tile tile_at(const Pile& pile, s32 i) {
    return make_world_tile(pile.stockpile->start.x + i % pile.width, pile.stockpile->start.y + i / pile.width);
  }

  static s32 chunk_tile(world_tile pos) { return static_cast<s32>((pos.y & 31) * 32 + (pos.x & 31)); }

  Chunk_Records* chunk_records(chunk_key key) {
    const s32* list = records_by_chunk_.find(key);
    return list ? &chunk_lists_[*list] : nullptr;
  }

  // find_stockpile_containing found something for the owner.
  bool owner_stockpile_contains(Chunk_Records* chunk, u64 owner, world_tile pos) const {
    for (const Record_Ref& ref : wide_records_) {
      if (ref.stockpile->owner_id == owner && stockpile_contains(*ref.stockpile, pos)) return true;
    }
    if (!chunk) return false;
    const s16 at = chunk->by_tile[chunk_tile(pos)];
    if (at == NO_RECORD) return false;
    if (at >= 0) return chunk->refs[at].stockpile->owner_id == owner;
    for (const Record_Ref& ref : chunk->refs) {
      if (ref.stockpile->owner_id == owner && stockpile_contains(*ref.stockpile, pos)) return true;
    }
    return false;
  }

  // Every stored record for containment; the first record of each id becomes a pile; the
  // records of authoritative units, in storage and table order, are each owner's candidates.
  void add_records() {
    s32 order = 0;
    for (SimulationUnit& unit : unit_tables.units) {
      for (auto& entry : unit.stockpiles) {
        Stockpile& record = entry.value;
        Table_Find_Or_Add<s32> id = pile_by_id_.find_or_add(record.id);
        s32 pile = -1;
        if (id.added) {
          pile = *id.value = piles_used_++;
          if (pile == static_cast<s32>(piles_.size())) piles_.emplace_back();
          init_pile(&piles_[pile], &record);
        }
        add_record_ref({&record, pile});
        if (unit.authoritative) owner_candidates_.push_back({record.owner_id, order++, *id.value, &record});
      }
    }
    // Invalid piles offer no tile; keep them out of the candidates' searches entirely.
    for (Owner_Candidate& candidate : owner_candidates_) {
      if (candidate.pile >= 0 && !piles_[candidate.pile].unit) candidate.pile = -1;
    }
    std::sort(owner_candidates_.begin(), owner_candidates_.end(), [](const Owner_Candidate& a, const Owner_Candidate& b) {
      return a.owner != b.owner ? a.owner < b.owner : a.order < b.order;
    });
    for (s32 i = 0; i < static_cast<s32>(owner_candidates_.size());) {
      s32 j = i;
      while (j < static_cast<s32>(owner_candidates_.size()) && owner_candidates_[j].owner == owner_candidates_[i].owner) j++;
      owner_ranges_.set(owner_candidates_[i].owner, {i, j});
      i = j;
    }
  }

  static void init_pile(Pile* pile, Stockpile* record) {
    pile->stockpile = record;
    pile->unit = nullptr;
    pile->width = 0;
    pile->area = 0;
    pile->free_cursor = 0;
    std::fill(std::begin(pile->blocked), std::end(pile->blocked), 0);
    std::fill(std::begin(pile->pending), std::end(pile->pending), 0);
    pile->merges.clear();
    if (!stockpile_valid(*record)) return;
    pile->unit = get_stockpile_unit(record);
    pile->width = record->end.x - record->start.x;
    pile->area = static_cast<s32>(pile->width * (record->end.y - record->start.y));
  }

  void add_record_ref(Record_Ref ref) {
    const Stockpile& s = *ref.stockpile;
    const bool one_chunk = s.start.x < s.end.x && s.start.y < s.end.y && (s.start.x >> 5) == ((s.end.x - 1) >> 5) &&
                           (s.start.y >> 5) == ((s.end.y - 1) >> 5);
    if (!one_chunk) {
      wide_records_.push_back(ref);
      return;
    }
    Table_Find_Or_Add<s32> list = records_by_chunk_.find_or_add(world_tile_chunk(s.start));
    if (list.added) {
      *list.value = chunks_used_++;
      if (*list.value == static_cast<s32>(chunk_lists_.size())) chunk_lists_.emplace_back();
      chunk_lists_[*list.value].refs.clear();
      std::fill(std::begin(chunk_lists_[*list.value].by_tile), std::end(chunk_lists_[*list.value].by_tile), NO_RECORD);
    }
    Chunk_Records& chunk = chunk_lists_[*list.value];
    const s16 at = static_cast<s16>(chunk.refs.size());
    chunk.refs.push_back(ref);
    for (s64 y = s.start.y; y < s.end.y; y++) {
      for (s64 x = s.start.x; x < s.end.x; x++) {
        s16& tile = chunk.by_tile[chunk_tile(make_world_tile(x, y))];
        tile = tile == NO_RECORD ? at : SEVERAL_RECORDS;
      }
    }
  }

  void add_pending_hauls() {
    if (!task_manager.tasks) return;
    for (const StockpileHaulTask& haul : task_manager.tasks->_stockpilehaultask) {
      if (haul.task.state == TASK_STATE::COMPLETED || haul.task.state == TASK_STATE::CANCELLED) continue;
      const s32 pile = pile_of(static_cast<u64>(haul.stockpileid));
      if (pile >= 0 && piles_[pile].unit) mark_haul(pile, haul.task.location);
    }
  }

  // Each slot's stack and whether it lies in its owner's stockpile; and the goods lying on each
  // stockpile's tiles, from the world slots of the stockpile's unit.
  void add_world_slots() {
    // A unit's slots mostly share one pool and a few chunks: the last lookup of each is kept.
    u64 last_pool_id = 0;
    ItemPool* last_pool = nullptr;
    chunk_key last_key{};
    Chunk_Records* last_chunk = nullptr;
    bool have_chunk = false;
    for (SimulationUnit& unit : unit_tables.units) {
      for (const ItemSlot& slot : unit.world_item_slots.slots) {
        Slot_Facts& facts = slots_.emplace_back();
        if (slot.stack_id == 0) continue;
        if (!last_pool || slot.pool_id != last_pool_id) {
          last_pool_id = slot.pool_id;
          last_pool = get_item_pool(slot.pool_id);
        }
        // slot_get_stack over the kept pool.
        if (!last_pool || slot.pool_index < 0 || slot.pool_index >= last_pool->stacks.count) continue;
        ItemStack* stack = &last_pool->stacks[slot.pool_index];
        if (stack->id != slot.stack_id) continue;
        facts.stack = stack;
        const chunk_key key = world_tile_chunk(slot.pos);
        if (!have_chunk || !(key == last_key)) {
          last_chunk = chunks_used_ == 0 ? nullptr : chunk_records(key);
          last_key = key;
          have_chunk = true;
        }
        Chunk_Records* chunk = last_chunk;
        facts.in_owner_stockpile = owner_stockpile_contains(chunk, stack->owner_id, slot.pos);
        if (!chunk || has_flag(stack->state, ITEM_STATE::DESTROYED)) continue;
        const s16 at = chunk->by_tile[chunk_tile(slot.pos)];
        if (at == NO_RECORD) continue;
        if (at >= 0) {
          note_goods(chunk->refs[at], unit, slot.pos, stack);
          continue;
        }
        for (const Record_Ref& ref : chunk->refs) note_goods(ref, unit, slot.pos, stack);
      }
    }
  }

  void note_goods(const Record_Ref& ref, const SimulationUnit& unit, world_tile pos, ItemStack* stack) {
    if (ref.pile < 0) return;
    Pile& pile = piles_[ref.pile];
    if (pile.unit != &unit) return;
    const s32 i = tile_index(pile, pos);
    if (i < 0) return;
    if (stack->count > 0) set_bit(pile.blocked, i);
    pile.merges.push_back({i, stack});
  }

  // get_next_stockpile_tile: a merge tile first (lowest row-order index), else the first free.
  bool next_tile(Pile& pile, const ItemStack& incoming, world_tile* out) {
    s32 merge = -1;
    for (const Merge_Candidate& candidate : pile.merges) {
      if (merge >= 0 && candidate.tile >= merge) continue;
      const ItemStack* stack = candidate.stack;
      if (bit(pile.pending, candidate.tile) || has_flag(stack->state, ITEM_STATE::RESERVED) ||
          has_flag(stack->state, ITEM_STATE::DESTROYED) || stack->owner_id != incoming.owner_id ||
          stack->item_type != incoming.item_type || !stack_counts_fit(stack->count, incoming.count)) {
        continue;
      }
      merge = candidate.tile;
    }
    if (merge >= 0) {
      *out = tile_at(pile, merge);
      return true;
    }
    while (pile.free_cursor < pile.area) {
      const s32 word = pile.free_cursor >> 6;
      const u64 free = ~pile.blocked[word] & (~0ull << (pile.free_cursor & 63));
      if (free) {
        const s32 i = (word << 6) + std::countr_zero(free);
        if (i >= pile.area) break;
        pile.free_cursor = i;
        *out = tile_at(pile, i);
        return true;
      }
      pile.free_cursor = (word + 1) << 6;
    }
    pile.free_cursor = pile.area;
    return false;
  }

  std::vector<Pile> piles_;  // the first piles_used_ are this call's
  s32 piles_used_ = 0;
  s32 chunks_used_ = 0;  // likewise for chunk_lists_
  Hash_Table<u64, s32> pile_by_id_;
  std::vector<Chunk_Records> chunk_lists_;
  std::vector<Slot_Facts> slots_;
  Hash_Table<chunk_key, s32, Chunk_Key_Hash, Chunk_Key_Equal> records_by_chunk_;
  std::vector<Record_Ref> wide_records_;
  std::vector<Owner_Candidate> owner_candidates_;
  Hash_Table<u64, std::pair<s32, s32>> owner_ranges_;
  Hash_Table<Owner_Kind_Key, s64, Owner_Kind_Hash> unplaceable_;
};

bool stack_eligible(const ItemStack* stack) {
  return stack && stack->count > 0 && !has_flag(stack->state, ITEM_STATE::DESTROYED) &&
         !has_flag(stack->state, ITEM_STATE::RESERVED);
}

// A stack whose haul to this stockpile failed waits out its backoff, unless the failure was
// for want of a route and a route has opened since (a wall taken down): then it goes at once.
class Backoff_Gate {
 public:
  ~Backoff_Gate() {
    if (regions_) end_navigation_route_regions();
  }
  bool holds(const ItemStack& stack, const Found_Tile& found, world_tile origin, f64 now) {
    Stockpile_Haul_Backoff* backoff = find_stockpile_haul_backoff(stack.id);
    if (!backoff || backoff->stockpile_id != found.stockpile->id || backoff->retry_at <= now) return false;
    const bool route = route_exists(origin, found.tile);
    if (!backoff->route_checked) {
      backoff->route_checked = true;
      backoff->route_blocked = !route;
      return true;
    }
    if (!backoff->route_blocked || !route) return true;
    backoff->retry_at = now;
    return false;
  }

 private:
  bool route_exists(world_tile from, world_tile to) {
    if (!regions_) begin_navigation_route_regions();
    regions_ = true;
    return generated_interaction_route_exists(from, to, true);
  }
  bool regions_ = false;
};

}  // namespace

s64 schedule_stockpile_hauling() {
  static Haul_Index index;
  index.build();
  const f64 now = authoritative_scheduling_now();
  prune_stockpile_haul_backoffs(now);
  Backoff_Gate backoffs;
  s64 queued = 0;
  size_t visited = 0;
  for (SimulationUnit& unit : unit_tables.units) {
    const size_t first = visited;
    visited += static_cast<size_t>(unit.world_item_slots.slots.count);
    if (!unit.authoritative) continue;
    for (size_t i = first; i < visited; i++) {
      const Slot_Facts& facts = index.slot_facts(i);
      ItemStack* stack = facts.stack;
      if (!stack_eligible(stack) || facts.in_owner_stockpile) continue;
      const Player* player = get_player(stack->owner_id);
      if (!player || index.known_unplaceable(*stack)) continue;
      const world_tile origin = unit.world_item_slots.slots[static_cast<s64>(i - first)].pos;
      Found_Tile found = index.find_best(*stack, origin);
      if (!found.stockpile) {
        index.remember_unplaceable(*stack);
        continue;
      }
      if (backoffs.holds(*stack, found, origin, now)) continue;
      if (!schedule_stockpile_haul_on_checked_tile(player, stack, found.stockpile, found.tile)) continue;
      index.mark_haul(found.pile, found.tile);
      queued++;
    }
  }
  return queued;
}
