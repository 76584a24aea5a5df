// Block release, material delivery, wheat removal and bed claims; see block_release.h.
#include "game/block/block_release.h"

#include <algorithm>

#include "game/block/block_getters.h"
#include "game/block/block_world.h"

// Takes back what stored blocks hold in the world: index entries, occupied tiles, open material
// needs and sleep claims. Clearing a chunk reads the ids from its storage, so it has to run before
// that storage is reset.
void clear_chunk_block_world_indices(Chunk* chunk) {
  if (!chunk) return;
  for_each_stored_block(chunk->blocks, [chunk](Block& block) {
    if (block.id == 0) return;  // never indexed
    // A duplicate id indexed under another chunk belongs to that chunk's block: keep it.
    const chunk_key* indexed = tilemap.block_to_chunk.find(block.id);
    if (indexed && chunk_key_equal(*indexed, chunk->key)) tilemap.block_to_chunk.remove(block.id);
  });
  std::fill(std::begin(chunk->block_occupants), std::end(chunk->block_occupants), u64{0});
  mark_chunk_navigation_dirty(chunk);
}

s64 consume_block_material(Block* block, const Type_Info* material, s64 amount) {
  s64 remaining = amount > 0 ? amount : 0;
  if (!block) return remaining;
  for (NeededMaterial& need : block->needed_materials) {
    if (remaining <= 0) break;
    if (need.material != material || need.amount <= 0) continue;
    // Takes the smaller of need and supply: 20 logs against a need of 16 leave the need at 0 and
    // return 4, unless a later entry wants logs too.
    s64 used = std::min<s64>(need.amount, remaining);
    need.amount -= static_cast<s32>(used);
    remaining -= used;
  }
  return remaining;
}

bool remove_wheat_from_world(vec2l pos, u64 id) {
  // The removal call is given no kind, so this lookup keeps other blocks with the id from being
  // removed.
  if (!get_wheat_from_chunk_raw(pos, id)) return false;
  return remove_block_from_world(pos, id);
}

void release_bed_sleep_claim(u64 bedid, u64 quorlid) {
  Bed* bed = get_bed_globally_raw(bedid);
  if (!bed) return;
  if (quorlid == 0 || quorlid == bed->sleeping_quorl_id) bed->sleeping_quorl_id = 0;
}
