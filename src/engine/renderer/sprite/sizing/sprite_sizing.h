#pragma once
// The sizes of sprites and animated sprites, kept to their pictures' proportions, and the
// overlay of a kind's default picture on an object's. It sits below the client's game model,
// which sizes the pictures of the objects it builds; the pictures themselves belong to the asset
// layer above it (engine/renderer/sprite, engine/animation), which answers the measurements and
// the set lookups through `sprite_asset_port` (installed by install_animation_asset_ports). A
// program without it (the windowless client, its tests) knows no picture: sizes stay as asked
// and every set plays the missing animation.
// State: the port, set at start-up; main thread only.
#include "engine/animation/animation_ids.h"
#include "engine/base.h"
#include "engine/math.h"
#include "engine/ports/port_tables.h"
#include "engine/renderer/asset_ids.h"
#include "generated/records.h"

// A picture's width over its height in pixels; `ok` false (ratio 1) when it cannot be measured.
struct Aspect_Ratio {
  f32 ratio = 1.0f;
  bool ok = false;
};

struct Sprite_Asset_Port {
  // get_texture_cell_aspect_ratio (engine/renderer/sprite/sprite.h).
  Aspect_Ratio (*texture_cell_aspect_ratio)(texture_sheet_id sheet, texture_cell_id cell) = nullptr;
  // get_animation_aspect_ratio (engine/animation/animation.h).
  Aspect_Ratio (*animation_aspect_ratio)(animation_id animation) = nullptr;
  // resolve_animation_set, with the result's text kept for the whole run: sprites hold it past a
  // reload of the set that named it.
  animation_id (*resolve_animation_set)(animation_set_id set, animation_key key) = nullptr;
};
QUORLS_PORT_SLOTS(Sprite_Asset_Port, texture_cell_aspect_ratio, animation_aspect_ratio, resolve_animation_set);
Sprite_Asset_Port& sprite_asset_port();

// A box fitted to ratio r: a side given as 0 follows the other, a full box shrinks along one
// axis until it has the picture's proportions; a ratio ≤ 0 or a box of (0, 0) stays.
vec2 fit_size_to_aspect_ratio(vec2 size, f32 ratio);

// Stores the sheet, cell and flag (the ids' texts are viewed, not copied), then set_size.
void init_sprite(Sprite* sprite, texture_sheet_id sheet, texture_cell_id cell, vec2 size, bool maintain_ar);
// With `maintain_ar` and a measurable cell, the size fitted to the cell; otherwise as given.
void set_size(Sprite* sprite, vec2 size);
// The set fields of `defaults` over `sprite`: a non-empty sheet and cell, a size with both sides
// above 0; `maintain_ar` always, even false. Nothing when either is null.
void apply_sprite_defaults(Sprite* sprite, const Sprite* defaults);

// Plays one animation without a set (the set and key are left as they were): frame and
// accumulator zeroed, the flag stored, then set_size.
void init_animated_sprite(AnimatedSprite* sprite, animation_id animation, vec2 size, bool maintain_ar);
// Plays the set's animation for `key` (the set's "default" entry when it has none).
void init_animated_sprite(AnimatedSprite* sprite, animation_set_id set, animation_key key, vec2 size,
                          bool maintain_ar);
// With `maintain_ar` and a measurable first frame, the size fitted to it; otherwise as given.
void set_size(AnimatedSprite* sprite, vec2 size);
// A kind's default over an object's sprite: its set and key when it has both, else its animation
// when it has one, else only its flag; its size when both sides are above 0. Nothing when either
// is null.
void apply_animated_sprite_defaults(AnimatedSprite* sprite, const AnimatedSprite* defaults);
