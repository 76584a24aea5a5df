#pragma once
// The terrain of the frame: the chunks around the camera kept alive (fade, eviction,
// preparation) and one chunk-quads command per visible, ready chunk. The quads stay in the
// chunk's render data; the command names the chunk and the LOD, and the encoder asks the render
// data for the quads when it encodes the frame.
// State: none of its own; main thread only (the frame's command list, the chunk tables).
#include "engine/base.h"
#include "engine/math.h"
#include "engine/renderer/asset_ids.h"
#include "engine/renderer/frame/render_commands.h"
#include "game/world/chunk.h"
#include "presentation/world_view/camera.h"

// The terrain lies under everything in the world layer.
constexpr RenderOrder TERRAIN_RENDER_ORDER{0, 0};

// The chunks the frame draws: the LOD-0 tiles the view touches, floored to their chunks (a tile
// of -1 lies in chunk -1), both corners inclusive.
Chunk_Rect visible_chunk_rect();
// Once per frame, before any other world drawing; lod below 6 (else the assertion "Invalid
// terrain LOD." and nothing is drawn).
void render_tilemap(s64 lod);
// The eased fade a chunk's objects and terrain are drawn with: smootherstep of the chunk's
// visual alpha clamped to 0..1; 0 when the chunk has no render data.
f32 chunk_presentation_alpha(chunk_key key);
// Queues the chunk's command at the LOD, or nothing when the chunk or its render data is missing
// or not READY, or its eased fade is not above 0.
void render_terrain_chunk(chunk_key key, u8 lod, texture_sheet_id texture_sheet, u8 space, RenderOrder sort);
