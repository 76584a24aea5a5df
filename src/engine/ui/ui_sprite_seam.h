#pragma once
// Where icons and the mouse sprite meet the sprite layer: the anchor position for a sprite's
// top-left corner, and one sprite drawn in SCREEN space, opacity 1, white, unrotated.
// State: main thread only.
#include "engine/base.h"
#include "engine/math.h"
#include "engine/renderer/frame/render_commands.h"
#include "generated/records.h"

// top_left + the cell's anchor × the sprite's size; top_left itself when the sheet or cell is
// not known.
vec2 ui_sprite_anchor_position(const Sprite& sprite, vec2 top_left);
// The y-sorted marker becomes {5, 0}.
void ui_draw_sprite(const Sprite& sprite, vec2 anchor_position, RenderOrder order);
