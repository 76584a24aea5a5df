// Sprite sizing and default overlays; see sprite_sizing.h.
#include "engine/renderer/sprite/sizing/sprite_sizing.h"

namespace {

bool is_set(String id) { return id.count > 0; }

// Both sides must be above 0 for the wanted size to win: {64, 0} is turned down here, although
// fit_size_to_aspect_ratio could derive its missing side.
vec2 size_if_set(vec2 wanted, vec2 otherwise) { return wanted.x > 0.0f && wanted.y > 0.0f ? wanted : otherwise; }

}  // namespace

// Its slots start null, so the functions below test a slot before calling through it.
Sprite_Asset_Port& sprite_asset_port() {
  static Sprite_Asset_Port port;
  return port;
}
QUORLS_REGISTER_PORT(Sprite_Asset_Port, sprite_asset_port());

vec2 fit_size_to_aspect_ratio(vec2 size, f32 ratio) {
  f32 w = size.x, h = size.y;
  if (ratio <= 0.0f || (w == 0.0f && h == 0.0f)) return {w, h};
  // A box wider than the picture (or given by its height alone) takes its width from the height.
  if (w == 0.0f || (h != 0.0f && ratio < w / h)) return {ratio * h, h};
  // Here the width rules: {32, 64} at ratio 1 gives {32, 32}, and {64, 0} at ratio 2 gives {64,
  // 32}. The branch above handles {64, 32} at ratio 1, where 1 < 2 gives {32, 32}. Its test of h
  // against 0 keeps w / h from dividing by zero.
  return {w, w / ratio};
}

void init_sprite(Sprite* sprite, texture_sheet_id sheet, texture_cell_id cell, vec2 size, bool maintain_ar) {
  sprite->texture_sheet = string_view_of(sheet.text);
  sprite->texture_cell = string_view_of(cell.text);
  sprite->maintain_ar = maintain_ar;
  // Must come last: set_size measures the sheet and cell stored above and obeys the flag.
  set_size(sprite, size);
}

void set_size(Sprite* sprite, vec2 size) {
  auto measure = sprite_asset_port().texture_cell_aspect_ratio;
  if (!sprite->maintain_ar || !measure) {
    sprite->size = size;
    return;
  }
  const Aspect_Ratio r = measure({sprite->texture_sheet.view()}, {sprite->texture_cell.view()});
  sprite->size = r.ok ? fit_size_to_aspect_ratio(size, r.ratio) : size;
}

void apply_sprite_defaults(Sprite* sprite, const Sprite* defaults) {
  if (!sprite || !defaults) return;
  // Sheet and cell are chosen separately, so a default naming only a cell picks that cell from the
  // sprite's own sheet.
  String sheet = is_set(defaults->texture_sheet) ? defaults->texture_sheet : sprite->texture_sheet;
  String cell = is_set(defaults->texture_cell) ? defaults->texture_cell : sprite->texture_cell;
  // Without a default size, the sprite's current size is fitted again, and a full box only
  // shrinks: {64, 32} becomes {32, 32} for a square picture, and a later picture of ratio 2 makes
  // it {32, 16}, not {64, 32}.
  init_sprite(sprite, {sheet.view()}, {cell.view()}, size_if_set(defaults->size, sprite->size), defaults->maintain_ar);
}

void init_animated_sprite(AnimatedSprite* sprite, animation_id animation, vec2 size, bool maintain_ar) {
  sprite->animation = string_view_of(animation.text);
  sprite->current_frame = 0;
  sprite->accumulator = 0.0f;
  sprite->maintain_ar = maintain_ar;
  set_size(sprite, size);
}

void init_animated_sprite(AnimatedSprite* sprite, animation_set_id set, animation_key key, vec2 size,
                          bool maintain_ar) {
  sprite->animation_set = string_view_of(set.text);
  sprite->key = string_view_of(key.text);
  auto resolve = sprite_asset_port().resolve_animation_set;
  // The set is resolved once, here, and the sprite then holds a plain animation; assigning another
  // key later does not change what it plays until this runs again.
  init_animated_sprite(sprite, resolve ? resolve(set, key) : animation_id{MISSING_ANIMATION}, size, maintain_ar);
}

void set_size(AnimatedSprite* sprite, vec2 size) {
  auto measure = sprite_asset_port().animation_aspect_ratio;
  if (!sprite->maintain_ar || !measure) {
    sprite->size = size;
    return;
  }
  const Aspect_Ratio r = measure({sprite->animation.view()});
  sprite->size = r.ok ? fit_size_to_aspect_ratio(size, r.ratio) : size;
}

void apply_animated_sprite_defaults(AnimatedSprite* sprite, const AnimatedSprite* defaults) {
  if (!sprite || !defaults) return;
  const vec2 size = size_if_set(defaults->size, sprite->size);
  // A set without a key, or a key without a set, does not count and falls through to the default's
  // single animation.
  if (is_set(defaults->animation_set) && is_set(defaults->key)) {
    init_animated_sprite(sprite, animation_set_id{defaults->animation_set.view()}, animation_key{defaults->key.view()},
                         size, defaults->maintain_ar);
  } else if (is_set(defaults->animation)) {
    init_animated_sprite(sprite, animation_id{defaults->animation.view()}, size, defaults->maintain_ar);
  } else {
    // The animation, frame and accumulator are left alone, so playback continues where it was;
    // both branches above restart it from frame 0.
    sprite->maintain_ar = defaults->maintain_ar;
    set_size(sprite, size);
  }
}
