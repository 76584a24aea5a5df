#pragma once
// The coordinate diagnostics overlay: while the debug overlay switch (coordinate_overlay_enabled,
// F3) is on, the world pass runs the coordinate self-checks, then draws the tile and chunk grid
// with the world axes, the simulation-unit topology, a generated test pattern through three
// render paths (world sprite, terrain chunk quad, window sprite) and the window-space marks, so
// that a path that mirrors or swaps an axis shows at once.
// State: main thread only; the pattern texture, sheet, sprites and quad are made once at start-up
// and live until the texture manager is released.
#include <span>
#include <vector>

#include "engine/base.h"
#include "engine/math.h"
#include "engine/renderer/asset_ids.h"
#include "engine/renderer/vertices.h"
#include "generated/records.h"

struct Texture;

// The pattern: 64 × 64 RGBA8, registered as texture and sheet "coord_debug" with one cell.
inline constexpr s32 COORD_PATTERN_SIZE = 64;
inline constexpr const char* COORD_DEBUG_NAME = "coord_debug";
inline constexpr const char* COORD_PATTERN_CELL = "pattern";

// Both drawn at 96 × 96 from the one cell, not keeping its proportions.
extern Sprite coord_world_sprite;
extern Sprite coord_window_sprite;
// Quads of the terrain chunk layout, six vertices each; one quad over world 160..256 × 0..96.
// The chunk command refers to this storage, so it must not change after start-up.
extern std::vector<vertex_p2_size2_rot1_st2> coord_chunk_quads;

// Start-up, once, after the chunk-generation groups start: the pattern texture and the rest.
void init_coordinate_diagnostics();
// The texture's regenerate procedure: paints and uploads the pattern again; ok is `uploaded`.
bool regenerate_coordinate_diagnostics_texture(Texture* texture);

// Pattern pixels: rows from the top, R, G, B, A per pixel; pixel (x, y) at (y × width + x) × 4.
// Clears the buffer, then the four 32 × 32 quadrants (fixed, whatever the size), the white frame
// along the given width and height, the corner labels and the down arrow.
void fill_coordinate_diagnostics_pixels(std::span<u8> pixels, s32 width, s32 height);
// (r, g, b, 255) over the rectangle; a pixel with a negative row or column, or whose four bytes
// are not all inside the buffer, is skipped. Rows are not clipped to the width.
void coord_fill_rect(std::span<u8> pixels, s32 width, s32 x, s32 y, s32 w, s32 h, u8 r, u8 g, u8 b);
// One white 11 × 11 letter with its top-left corner at (x, y).
void coord_draw_t(std::span<u8> pixels, s32 width, s32 x, s32 y);
void coord_draw_l(std::span<u8> pixels, s32 width, s32 x, s32 y);
void coord_draw_r(std::span<u8> pixels, s32 width, s32 x, s32 y);
void coord_draw_b(std::span<u8> pixels, s32 width, s32 x, s32 y);
// Two letters, the second 14 pixels right of the first.
void coord_draw_label_tl(std::span<u8> pixels, s32 width, s32 x, s32 y);
void coord_draw_label_tr(std::span<u8> pixels, s32 width, s32 x, s32 y);
void coord_draw_label_bl(std::span<u8> pixels, s32 width, s32 x, s32 y);
void coord_draw_label_br(std::span<u8> pixels, s32 width, s32 x, s32 y);
// The white arrow centred on x = 32, pointing to +y (stem from y 18, tip ending at y 53).
void coord_draw_down_arrow(std::span<u8> pixels, s32 width);

// The world pass, once per frame: nothing while the overlay is off; otherwise the self-checks,
// the grid, the pattern paths and the window marks, all at layer 3.
void coordinate_diagnostics_render();
// The world sprite, the chunk-path quad and the window sprite, with their labels.
void coord_render_pattern();
// The sprite with its top-left corner at `top_left`, white, unrotated, at layer 3.
void coord_render_overlay_sprite(const Sprite* sprite, vec2 top_left, f32 opacity, u8 space);
// One chunk command over the quads (referred to, not copied); nothing for an empty list.
void coord_render_overlay_chunk(const std::vector<vertex_p2_size2_rot1_st2>& quads, texture_sheet_id sheet,
                                u8 space);
// The game view's outline, the yellow cross at its centre and the two marks' labels.
void coord_render_window_overlay();
// Tile and chunk lines over the visible world, the axes, the origin's marks and labels.
void coord_render_world_grid();
