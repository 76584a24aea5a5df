// Block row injectors and appliers (see database_block_injectors.h). State: main thread only.
#include "targets/server/database/database_block_injectors.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "game/block/block_footprint.h"
#include "game/block/block_world.h"
#include "game/simulation/changes/block_kind_data.h"
#include "game/simulation/persistent_ids.h"
#include "game/simulation/simulation_tick.h"

namespace {

// Turns decoded rows into blocks: one entry point builds a new block and stores it in the chunk,
// the other overwrites parts of a block already there. Both expand the list of block kinds into
// type comparisons that pick the template for the row's kind. Each template fills a separate
// record from the JSON and the columns and touches the chunk last, so a refusal leaves the stored
// blocks alone. Workshops need extra steps because they own a heap list of craft orders that a
// global counter also tracks.
void set_row_members(Block& block, const Db_Block_Row& row) {
  block.id = row.id;
  block.owner_id = row.owner_id;
  block.pos = row.pos;
  block.health = row.health;
  block.state = row.state;
  block.build_progress = row.build_progress;
  std::copy(std::begin(row.needed_materials), std::end(row.needed_materials), std::begin(block.needed_materials));
}

// Orders a workshop record holds that no stored block took: released, and no longer counted.
void drop_orders(Workshop& workshop) {
  u64& count = game_simulation.runtime.craftorder_count;
  // The counter is unsigned, so the subtraction is capped at its value: with 2 counted and 3
  // orders in the record it ends at 0 instead of wrapping round.
  count -= std::min(count, static_cast<u64>(workshop.orders.count));
  array_free(workshop.orders);
}

template <typename Kind>
void inject_kind(Chunk* chunk, const Db_Block_Row& row) {
  // Tested before the record is built, so a row that does not fit allocates no order list and
  // moves no counter.
  if (!can_place_block(chunk, row.pos, type_of<Kind>())) return;
  Kind record{};
  if constexpr (std::is_same_v<Kind, Workshop>) {
    // A workshop goes the other way round from the other kinds: its columns are set first, so the
    // specialization step runs on a record that already has its id, owner and tile.
    set_row_members(record.block, row);
    workshop_apply_specialization_from_json(&record, row.data);
  } else {
    // A text that does not parse leaves the declared defaults.
    block_read_specialization_json(&record.block, row.data);
    // Set after the text, so that the columns win over whatever parsing left in these members.
    set_row_members(record.block, row);
  }
  if (insert_block_into_world_storage(chunk, record)) {
    remember_block_id(game_simulation.runtime.persistent_id_allocator, row.id);
  } else if constexpr (std::is_same_v<Kind, Workshop>) {
    // The storage did not take the record, so the order list still belongs to it; without this the
    // list would leak and the counter stay too high.
    drop_orders(record);
  }
}

// The kind's replicated members: what an override may change beyond the base.
template <typename Kind>
void copy_replicated_members(Kind& to, const Kind& from) {
  // Kinds not named here have nothing copied beyond the base. The workshop's order list is left
  // out on purpose: it changes owner, which copy_replicated handles.
  if constexpr (std::is_same_v<Kind, Bush>) {
    to.bushstate = from.bushstate;
    to.growthprogress = from.growthprogress;
    to.material = from.material;
  } else if constexpr (std::is_same_v<Kind, Wheat>) {
    to.wheatstate = from.wheatstate;
    to.growthprogress = from.growthprogress;
  } else if constexpr (std::is_same_v<Kind, Tree> || std::is_same_v<Kind, IronOre>) {
    to.material = from.material;
  } else if constexpr (std::is_same_v<Kind, Workshop>) {
    to.type = from.type;
    to.workshopstate = from.workshopstate;
    to.has_active_recipe = from.has_active_recipe;
    to.craft_progress = from.craft_progress;
  }
}

// Copies member by member instead of assigning the whole record, which would also overwrite the
// stored block's footprint and revision.
template <typename Kind>
bool copy_replicated(Kind* stored, const Kind& candidate) {
  if (!stored || stored->block.id != candidate.block.id || stored->block.pos != candidate.block.pos) return false;
  Block& to = stored->block;
  const Block& from = candidate.block;
  to.object = from.object;
  to.block_type = from.block_type;
  to.id = from.id;
  to.owner_id = from.owner_id;
  to.pos = from.pos;
  to.health = from.health;
  to.state = from.state;
  std::copy(std::begin(from.needed_materials), std::end(from.needed_materials), std::begin(to.needed_materials));
  to.build_progress = from.build_progress;
  copy_replicated_members(*stored, candidate);
  if constexpr (std::is_same_v<Kind, Workshop>) {
    // The old list is freed before the new one is taken over without a copy. The candidate must
    // therefore hold a list of its own: if it shared the stored one, the block would keep a
    // pointer to freed memory.
    array_free(stored->orders);
    stored->orders = candidate.orders;
  }
  return true;
}

// A list of the block's own, so a candidate never shares memory with the block it was copied
// from.
Array<CraftOrder> copy_orders(const Array<CraftOrder>& orders) {
  Array<CraftOrder> out{};
  out.allocator = heap_allocator();
  // An empty list skips the reserve and the memcpy, so no null pointer is passed to memcpy;
  // otherwise the count is set by hand, as memcpy fills only the bytes.
  if (orders.count > 0) {
    array_reserve_exact(out, orders.count);
    std::memcpy(out.data, orders.data, sizeof(CraftOrder) * size_t(orders.count));
    out.count = orders.count;
  }
  return out;
}

template <typename Kind>
bool apply_kind(Chunk* chunk, const Db_Block_Row& row) {
  Kind* found = find_block_in_storage_by_id_typed<Kind>(chunk->blocks, row.id);
  // Refused before anything is built, so a refused row moves no counter either.
  if (!found || found->block.pos != row.pos) return false;
  Kind candidate = *found;
  if constexpr (std::is_same_v<Kind, Workshop>) {
    // The plain copy above still points at the live block's list, so it gets its own before the
    // text is applied; otherwise both would change or free the same memory.
    candidate.orders = copy_orders(found->orders);
    set_row_members(candidate.block, row);
    workshop_apply_specialization_from_json(&candidate, row.data);
  } else {
    if (!row.data.empty()) {
      // Parsed into a fresh record, so a text that fails leaves the candidate with the live
      // block's values. On success only the object and the replicated members are taken from it.
      Kind parsed{};
      if (block_read_specialization_json(&parsed.block, row.data)) {
        candidate.block.object = parsed.block.object;
        copy_replicated_members(candidate, parsed);
      }
    }
    set_row_members(candidate.block, row);
  }
  candidate.block.block_type = type_of<Kind>();
  bool copied = copy_replicated_block_fields(found, candidate);
  if constexpr (std::is_same_v<Kind, Workshop>) {
    // Only after a refusal does the candidate still own its list; releasing it after a successful
    // copy would free the orders the stored block now uses.
    if (!copied) drop_orders(candidate);
  }
  return copied;
}

}  // namespace

// The templates above are local to this file; these overloads, one for each block kind, are what
// the header declares for other callers.
#define QUORLS_DEFINE_COPY_REPLICATED(Kind, name)                                \
  bool copy_replicated_block_fields(Kind* stored, const Kind& candidate) {       \
    return copy_replicated(stored, candidate);                                   \
  }
QUORLS_KINDS_BLOCK(QUORLS_DEFINE_COPY_REPLICATED)
#undef QUORLS_DEFINE_COPY_REPLICATED

void db_inject_block(Chunk* chunk, const Db_Block_Row& row) {
  if (!chunk) return;
// The return ends the chain at the first matching kind; a row whose kind matches none passes
// through all the tests and changes nothing.
#define QUORLS_INJECT_BLOCK_KIND(Kind, name) \
  if (row.kind == type_of<Kind>()) return inject_kind<Kind>(chunk, row);
  QUORLS_KINDS_BLOCK(QUORLS_INJECT_BLOCK_KIND)
#undef QUORLS_INJECT_BLOCK_KIND
}

bool db_apply_block_to_existing(Chunk* chunk, const Db_Block_Row& row) {
  if (!chunk) return false;
#define QUORLS_APPLY_BLOCK_KIND(Kind, name) \
  if (row.kind == type_of<Kind>()) return apply_kind<Kind>(chunk, row);
  QUORLS_KINDS_BLOCK(QUORLS_APPLY_BLOCK_KIND)
#undef QUORLS_APPLY_BLOCK_KIND
  return false;
}
