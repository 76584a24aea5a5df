// Block impostors of far chunks (see block_impostors.h).
#include "presentation/world_view/block_impostors.h"

#include <cmath>
#include <cstring>

#include "engine/assert.h"
#include "engine/memory.h"
#include "engine/renderer/frame/render_commands.h"
#include "engine/renderer/sprite/sprite.h"
#include "game/block/block_kinds.h"
#include "game/world/coordinates.h"
#include "presentation/world_view/terrain_lod.h"

namespace {
// VEGETATION, STRUCTURE and CROP are 1..3.
s64 impostor_slot(ImpostorCategory category) { return s64(category) - 1; }
}  // namespace

ImpostorCategory impostor_winner(u16 vegetation, u16 structure, u16 crop) {
  // Ties follow the order of the tests: counts 2, 2, 1 give vegetation, 1, 3, 3 give structure,
  // and 0, 1, 2 give crop.
  if (vegetation >= structure && vegetation >= crop) return ImpostorCategory::VEGETATION;
  if (structure < crop) return ImpostorCategory::CROP;
  return ImpostorCategory::STRUCTURE;
}

void render_block_impostors(Chunk* chunk, s64 lod) {
  if (!chunk) return;
  quorls_assert(lod >= 0 && lod < TERRAIN_LOD_COUNT, "Invalid terrain LOD.");
  // Also guards the shifts below should execution continue past the assertion: a negative shift
  // count is undefined.
  if (lod < 0 || lod >= TERRAIN_LOD_COUNT) return;
  const s64 scale = lod_scale(lod);
  // Cells per chunk side: 32 at LOD 0, 8 at LOD 2, 1 at LOD 5.
  const s64 n = 32 >> lod;
  const size_t counter_count = size_t(n * n * IMPOSTOR_CLASS_COUNT);
  // Row by row, with three adjacent counters per cell; they are zeroed because the code below only
  // increments them.
  u16* counters = static_cast<u16*>(temporary_alloc(counter_count * sizeof(u16), alignof(u16)));
  std::memset(counters, 0, counter_count * sizeof(u16));

  Sprite class_sprite[IMPOSTOR_CLASS_COUNT]{};
  bool taken[IMPOSTOR_CLASS_COUNT]{};
  // Destroyed blocks return early, so they neither count nor lend their sprite.
  auto count = [&](BLOCK_TYPE kind, const Block& block) {
    if (has_flag(block.state, BLOCK_STATE::DESTROYED)) return;
    const s64 c = impostor_slot(block_impostor_category(kind));
    const local_tile local = world_tile_to_chunk_tile(make_world_tile(block.pos.x, block.pos.y), 0);
    // With n = 8 and scale = 4, tile (9, 5) falls in cell 1 * 8 + 2 = 10, whose counters start at
    // 30.
    const s64 cell = (local.y / scale) * n + local.x / scale;
    counters[cell * IMPOSTOR_CLASS_COUNT + c]++;
    // One sprite per class for the whole chunk: every cell that class wins shows the same one.
    if (!taken[c]) {
      class_sprite[c] = block.sprite;
      taken[c] = true;
    }
  };
  // The storage's kinds in BLOCK_TYPE order, bucket by bucket, slot by slot.
  s32 kind_index = 0;
// The index advances even for a kind with no blocks, or the later kinds would be counted under the
// wrong type.
#define QUORLS_COUNT_KIND(Kind, name)                                   \
  for (Kind & record : chunk->blocks._##name) count(block_type_at_index(kind_index), record.block); \
  kind_index++;
  QUORLS_KINDS_BLOCK(QUORLS_COUNT_KIND)
#undef QUORLS_COUNT_KIND

  const s64 size = 32 << lod;
  for (s64 c = 0; c < IMPOSTOR_CLASS_COUNT; c++) {
    if (taken[c]) set_size(&class_sprite[c], {f32(size), f32(size)});
  }
  for (s64 cy = 0; cy < n; cy++) {
    for (s64 cx = 0; cx < n; cx++) {
      const u16* cell = counters + (cy * n + cx) * IMPOSTOR_CLASS_COUNT;  // vegetation, structure, crop
      if (cell[0] == 0 && cell[1] == 0 && cell[2] == 0) continue;
      const s64 winner = impostor_slot(impostor_winner(cell[0], cell[1], cell[2]));
      if (!taken[winner]) continue;
      // The cell's index across the world times its size, plus half a cell: at LOD 2, chunk 1 and
      // cx 3 give (8 + 3) * 128 + 64 = 1472.
      const vec2 position{f32((chunk->key.x * n + cx) * size + size / 2),
                          f32((chunk->key.y * n + cy) * size + size / 2)};
      frame_draw_stats.impostors++;
      render_sprite(&class_sprite[winner], position, 1, RenderOrder{1, s32(std::trunc(position.y))}, {1, 1, 1, 1}, 0,
                    COMMAND_SPACE_WORLD);
    }
  }
}
