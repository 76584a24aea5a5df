#pragma once
// The drawing primitives the client builds its frames from: solid quads, lines, outlines, chunk
// quads and nine-slice panels. Each appends render commands and returns at once.
// State: main thread only (the frame's command list).
#include "engine/base.h"
#include "engine/math.h"
#include "engine/renderer/frame/render_commands.h"

// Two opposite corners in world pixels, in either order.
struct Square {
  vec2 corner_a;
  vec2 corner_b;
  vec4 colour;
};
// A cell of a texture sheet.
struct sheet_cell_id {
  texture_sheet_id sheet_id;
  texture_cell_id cell_id;
};

// One ColoredQuad (screen space); the y-sorted marker becomes {1, trunc(position.y)}.
void render_quad(vec2 position, vec2 size, vec4 colour, RenderOrder order);
// One Line; the order is kept as given.
void render_line(vec2 from, vec2 to, vec4 colour, u8 space, RenderOrder order);
// Four white lines round the rectangle at {3, 0}.
void render_rectangle(vec2 position, vec2 size, u8 space);
// Four world-space lines at {3, 0} in the square's colour; nothing for null.
void render_square(const Square* square);
// One Chunk over the caller's quads (kept by reference until the frame is encoded); nothing
// for an empty view.
void render_chunk(Chunk_Quads quads, texture_sheet_id sheet_id, u8 space, RenderOrder order);
// At most one Panel at {5, 0}: nothing for a side ≤ 0 or a sheet, cell or texture that cannot
// be found; the inset and edge size clamp to half the cell (texels) and the panel (pixels).
void render_panel(vec2 position, vec2 size, sheet_cell_id cell, s32 texture_inset, s32 edge_size, f32 alpha);
