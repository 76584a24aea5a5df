// The blocks of one chunk (see chunk_blocks.h).
#include "presentation/world_view/chunk_blocks.h"

#include "engine/format.h"
#include "engine/memory.h"
#include "engine/renderer/frame/gpu_text_commands.h"
#include "engine/renderer/sprite/sprite.h"
#include "presentation/world_view/block_impostors.h"
#include "presentation/world_view/chunk_render_data.h"
#include "presentation/world_view/object_render.h"

namespace {

constexpr vec4 NEEDED_MATERIAL_COLOUR{1.0f, 0.85f, 0.30f, 1.0f};

// Overload resolution prefers the two plain functions below for wheat and walls, so draw can call
// prepare_block on a record of any kind; the others change nothing and keep rotation 0.
template <typename Kind>
void prepare_block(Kind&, f32*) {}
void prepare_block(Wheat& wheat, f32*) { update_wheat_sprite(&wheat); }
void prepare_block(Wall& wall, f32* rotation) { *rotation = update_wall_sprite(&wall); }

}  // namespace

Chunk_Block_Counts render_blocks_for_chunk(Chunk* chunk, s64 lod) {
  Chunk_Block_Counts counts;
  if (!chunk) return counts;
  const ChunkRenderData* data = get_chunk_render_data(chunk->key);
  if (!data) {
    // Zeroed so that the fade of the chunk drawn before does not stay in force. A null chunk
    // returned earlier and leaves the multiplier as it was.
    sprite_opacity_multiplier = 0;
    return counts;
  }
  const f32 fade = smootherstep(data->visual_alpha);
  sprite_opacity_multiplier = fade;
  if (fade <= 0) return counts;
  if (lod >= 2) {
    render_block_impostors(chunk, lod);
    return counts;
  }
  auto draw = [&](auto& record) {
    Block& block = record.block;
    if (has_flag(block.state, BLOCK_STATE::DESTROYED)) return;
    frame_draw_stats.blocks++;
    if (has_flag(block.state, BLOCK_STATE::BUILDING)) counts.under_construction++;
    f32 rotation = 0;
    // Has to come before the draw: it updates the wheat's sprite in the record, and for a wall it
    // writes the rotation that render_block_in_chunk takes below.
    prepare_block(record, &rotation);
    counts.blocks_seen++;
    render_block_in_chunk(&block, chunk->key, rotation);
    render_block_needed_materials(&block);
  };
// Pastes the kind's name behind an underscore to reach its array, as in blocks._workshop. A kind
// added to QUORLS_KINDS_BLOCK is thus drawn without a new line here.
#define QUORLS_DRAW_KIND(Kind, name) \
  for (Kind & record : chunk->blocks._##name) draw(record);
  QUORLS_KINDS_BLOCK(QUORLS_DRAW_KIND)
#undef QUORLS_DRAW_KIND
  return counts;
}

void render_blocks_for_chunk(Chunk* chunk, s64 lod, s64* blocks_seen, s64* under_construction) {
  const Chunk_Block_Counts counts = render_blocks_for_chunk(chunk, lod);
  // Either pointer may be null. A passed one is written even when nothing was drawn, and then
  // receives 0.
  if (blocks_seen) *blocks_seen = counts.blocks_seen;
  if (under_construction) *under_construction = counts.under_construction;
}

void render_block_needed_materials(const Block* block) {
  if (!block || !has_flag(block->state, BLOCK_STATE::BUILDING)) return;
  const f32 points = 16 * render_frame_state.display_scale;
  // Tile to world pixels at 32 per tile: a block at tile (3, 5) starts its labels at (96, 160).
  vec2 baseline{f32(block->pos.x * 32), f32(block->pos.y * 32)};
  for (const NeededMaterial& needed : block->needed_materials) {
    if (needed.amount <= 0) break;
    const char* name = needed.material ? needed.material->name : "";
    const std::string_view label = temporary_copy(tprint("% x%", name, needed.amount));
    render_gpu_text_baseline(points, label, baseline, NEEDED_MATERIAL_COLOUR, COMMAND_SPACE_WORLD, true,
                             RENDER_ORDER_Y_SORTED);
    // Every label of the block shares the corner: each further one goes a line lower.
    baseline.y += gpu_text_size(points, label, COMMAND_SPACE_WORLD).y;
  }
}
