#pragma once
// Sprites drawn: a still picture (a texture-sheet cell at a size) queued as one textured-quad
// render command, placed so that the cell's anchor lands on the given position; the measure of a
// cell's proportions the sizing keeps; the two screen sprites the client sets up at start-up.
// The sizing itself and the records sit below, in sizing/sprite_sizing.h (included here).
// State: the opacity multiplier and the screen sprites; main thread only, inside the frame's
// render-command building.
#include "engine/base.h"
#include "engine/math.h"
#include "engine/renderer/asset_ids.h"
#include "engine/renderer/frame/render_commands.h"
#include "engine/renderer/sprite/sizing/sprite_sizing.h"
#include "generated/records.h"

// Multiplies the opacity of every sprite and animated sprite queued while it holds (initially
// 1); the world pass sets it, for instance around the blocks of one chunk.
extern f32 sprite_opacity_multiplier;

// Width over height in pixels of the cell (through the sheet and cell fallbacks, so a missing one
// measures the fallback picture, reported once) on its texture; not ok, ratio 1, when the texture
// or the cell has no extent.
Aspect_Ratio get_texture_cell_aspect_ratio(texture_sheet_id sheet, texture_cell_id cell);

// Where a sprite must be drawn for its top-left corner to land on `top_left`: that corner plus the
// cell's anchor times the size. A null sprite, or one whose cell cannot be found, gives top_left.
vec2 sprite_anchor_position_from_top_left(const Sprite* sprite, vec2 top_left);
// The top-left corner of the unrotated quad whose anchor point (fractions of `size` from its top
// left), after the renderer turns the quad by `rotation` radians about its centre, lies on
// `position`.
vec2 sprite_render_top_left(vec2 position, vec2 size, vec2 anchor, f32 rotation);

// Queues the sprite as one TexturedQuad with the cell's anchor on `position`. The y-sorted marker
// (RENDER_ORDER_Y_SORTED) becomes {5, 0} in screen space (2 or 4) and {1, trunc(y)} otherwise;
// any other key is kept. Alpha is opacity × sprite_opacity_multiplier × colour.w. Nothing for a
// null sprite or a texture not uploaded yet (silently: it shows once its upload is done).
// World drawing passes COMMAND_SPACE_WORLD; UI drawing COMMAND_SPACE_SCREEN, opacity 1, white,
// rotation 0 and the marker.
void render_sprite(const Sprite* sprite, vec2 position, f32 opacity, RenderOrder key, vec4 colour, f32 rotation,
                   u8 space);

// The TexturedQuad both kinds of sprite queue: the texture's st0-st1 rectangle over the quad at
// top_left, colour's alpha times opacity times the multiplier.
void append_sprite_quad(RenderOrder order, vec2 top_left, vec2 size, f32 rotation, vec4 colour, f32 opacity,
                        const Texture* texture, vec2 st0, vec2 st1, u8 space);

// The picture the UI toolkit draws at the pointer, and the main menu's backdrop.
extern Sprite mouse_sprite;
extern Sprite main_menu_backdrop;
// Start-up: the mouse sprite "wooden_wall"/"isolated" at 32 × 32, the backdrop "velmarune"/"0"
// at the framebuffer's size; neither keeps its cell's proportions.
void init_screen_sprites(s32 framebuffer_width, s32 framebuffer_height);
