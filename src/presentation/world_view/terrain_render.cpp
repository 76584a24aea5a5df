// The frame's terrain (see terrain_render.h).
#include "presentation/world_view/terrain_render.h"

#include <algorithm>

#include "engine/assert.h"
#include "engine/metrics.h"
#include "engine/renderer/frame/primitives.h"
#include "presentation/world_view/camera.h"
#include "presentation/world_view/chunk_lifecycle.h"
#include "presentation/world_view/chunk_render_data.h"
#include "presentation/world_view/terrain_cells.h"
#include "presentation/world_view/terrain_lod.h"
#include "targets/shared/graphical_foundation/client_shell.h"

namespace {

// Draws the ground of one frame in stages: visibility is updated and distant chunks are evicted,
// then the chunks of the render rectangle are prepared, then those of the visible rectangle each
// get a chance to queue a draw command. A chunk passes through only if it is presented, it and its
// render data are READY and its fade is above 0. The easing here serves both the terrain command
// and the alpha offered to other drawing, so ground and objects fade along one curve.
f32 eased(f32 visual_alpha) { return smootherstep(std::clamp(visual_alpha, 0.0f, 1.0f)); }

}  // namespace

Chunk_Rect visible_chunk_rect() {
  const Chunk_Rect tiles = camera_bounding_tiles(0);
  // Shifting by 5 divides by the 32 tiles of a chunk side and rounds down for negatives too, where
  // a division would round towards zero: tile 40 gives chunk 1, tile -33 gives chunk -2.
  return Chunk_Rect{{tiles.min.x >> 5, tiles.min.y >> 5}, {tiles.max.x >> 5, tiles.max.y >> 5}};
}

void render_tilemap(s64 lod) {
  if (lod < 0 || lod >= TERRAIN_LOD_COUNT) {
    // Reported; when a test's hook lets the run go on, nothing is drawn.
    quorls_assert(false, "Invalid terrain LOD.");
    return;
  }
  const Chunk_Rect render = bounding_box_to_render();
  const Chunk_Rect visible = visible_chunk_rect();
  // This and the next two steps change chunk state that the draw loop reads, so they run before
  // it.
  update_chunk_visibility(render, static_cast<f32>(frame_clock.simulated));
  {
    timed("evict_distant_chunks");
    evict_distant_chunks();
  }
  {
    timed("prepare_chunk_loop");
    for (s64 y = render.min.y; y <= render.max.y; y++) {
      for (s64 x = render.min.x; x <= render.max.x; x++) prepare_chunk(make_chunk_key(x, y), true);
    }
  }
  {
    timed("render_chunk_loop");
    for (s64 y = visible.min.y; y <= visible.max.y; y++) {
      for (s64 x = visible.min.x; x <= visible.max.x; x++) {
        const chunk_key key = make_chunk_key(x, y);
        if (!chunk_is_visually_presented(key, visible)) continue;
        // The range check at the top leaves lod in 0..5, so narrowing it to u8 loses nothing.
        render_terrain_chunk(key, static_cast<u8>(lod), texture_sheet_id{TERRAIN_SHEET}, COMMAND_SPACE_WORLD,
                             TERRAIN_RENDER_ORDER);
      }
    }
  }
}

f32 chunk_presentation_alpha(chunk_key key) {
  const ChunkRenderData* data = get_chunk_render_data(key);
  return data ? eased(data->visual_alpha) : 0.0f;
}

void render_terrain_chunk(chunk_key key, u8 lod, texture_sheet_id texture_sheet, u8 space, RenderOrder sort) {
  const Chunk* chunk = get_chunk(key);
  const ChunkRenderData* data = get_chunk_render_data(key);
  if (!chunk || chunk->generation_state != ChunkGenerationState::READY) return;
  if (!data || data->generation_state != ChunkRenderGenerationState::READY) return;
  const f32 alpha = eased(data->visual_alpha);
  if (alpha <= 0) return;
  // No quads of its own: the encoder resolves them through the render data when it encodes, so
  // a border rebuilt after queuing is drawn as it then is.
  RenderCommand command;
  command.order = sort;
  command.kind = static_cast<u8>(RenderCommandKind::Chunk);
  // The arguments are unsigned 64-bit slots, so a negative coordinate travels wrapped: -1 becomes
  // 2^64 - 1 and turns back into -1 when cast to a signed 64-bit value.
  command.chunk.quads_arg0 = static_cast<u64>(key.x);
  command.chunk.quads_arg1 = static_cast<u64>(key.y);
  command.chunk.quads_arg2 = lod;
  command.chunk.quads_callback = resolve_chunk_quads_for_render_callback;
  command.chunk.alpha = alpha;
  command.chunk.sheet_id = texture_sheet;
  command.chunk.space = space;
  append_render_command(command);
}
