// Sprite sizing and default overlays; see sprite.h.
#include "game/presentation/sprite.h"

namespace {

// Both sprite kinds are sized along one path: the initialisers store the picture names and the
// maintain_ar flag, then set_size asks the shared port for the picture's ratio and fits the box to
// it. The overlays choose each value from the defaults or the object and pass the result back
// through that sizing, so a kept size is fitted again to the picture finally chosen. The port is
// read on each call; a size worked out before it is installed stays as it is until something sets
// it again.
bool is_set(String id) { return id.count > 0; }

// A box fitted to ratio r (width over height): a side given as 0 follows the other, a full box
// shrinks along one axis.
vec2 fit_to_ratio(vec2 size, f32 r) {
  f32 w = size.x, h = size.y;
  // A ratio of 0 or less cannot be divided by, and two zero sides leave nothing to derive from, so
  // the size comes back unchanged.
  if (r <= 0.0f || (w == 0.0f && h == 0.0f)) return {w, h};
  // The zero tests come first so that w / h never divides by 0. A 64 by 64 box becomes 32 by 64 at
  // ratio 0.5 and 64 by 32 at ratio 2; 0 by 64 at ratio 0.5 gives 32 by 64.
  if (w == 0.0f || (h != 0.0f && r < w / h)) return {r * h, h};
  return {w, w / r};
}

}  // namespace

Sprite_Asset_Port& sprite_asset_port() {
  static Sprite_Asset_Port port;
  return port;
}

bool get_texture_cell_aspect_ratio(String sheet, String cell, f32* ratio) {
  *ratio = 1.0f;
  auto measure = sprite_asset_port().texture_cell_aspect_ratio;
  return measure && measure(sheet, cell, ratio);
}

String resolve_animation_set(String set, String key) {
  if (auto resolve = sprite_asset_port().resolve_animation_set) return resolve(set, key);
  return string_view_of(MISSING_ANIMATION);
}

void init_sprite(Sprite* sprite, String sheet, String cell, vec2 size, bool maintain_ar) {
  sprite->texture_sheet = sheet;
  sprite->texture_cell = cell;
  sprite->maintain_ar = maintain_ar;
  // Sizing comes last because set_size reads the sheet, cell and flag stored above.
  set_size(sprite, size);
}

void set_size(Sprite* sprite, vec2 size) {
  f32 r = 0.0f;
  if (!sprite->maintain_ar || !get_texture_cell_aspect_ratio(sprite->texture_sheet, sprite->texture_cell, &r)) {
    sprite->size = size;
    return;
  }
  sprite->size = fit_to_ratio(size, r);
}

void apply_sprite_defaults(Sprite* sprite, const Sprite* defaults) {
  if (!sprite || !defaults) return;
  String sheet = is_set(defaults->texture_sheet) ? defaults->texture_sheet : sprite->texture_sheet;
  String cell = is_set(defaults->texture_cell) ? defaults->texture_cell : sprite->texture_cell;
  vec2 size = defaults->size.x > 0.0f && defaults->size.y > 0.0f ? defaults->size : sprite->size;
  init_sprite(sprite, sheet, cell, size, defaults->maintain_ar);
}

void init_animated_sprite(AnimatedSprite* sprite, String animation, vec2 size, bool maintain_ar) {
  sprite->animation = animation;
  sprite->current_frame = 0;
  sprite->accumulator = 0.0f;
  sprite->maintain_ar = maintain_ar;
  set_size(sprite, size);
}

void init_animated_sprite(AnimatedSprite* sprite, String set, String key, vec2 size, bool maintain_ar) {
  sprite->animation_set = set;
  sprite->key = key;
  init_animated_sprite(sprite, resolve_animation_set(set, key), size, maintain_ar);
}

void set_size(AnimatedSprite* sprite, vec2 size) {
  f32 r = 0.0f;
  auto measure = sprite_asset_port().animation_aspect_ratio;
  if (!sprite->maintain_ar || !measure || !measure(sprite->animation, &r)) {
    sprite->size = size;
    return;
  }
  sprite->size = fit_to_ratio(size, r);
}

void apply_animated_sprite_defaults(AnimatedSprite* sprite, const AnimatedSprite* defaults) {
  if (!sprite || !defaults) return;
  vec2 size = defaults->size.x > 0.0f && defaults->size.y > 0.0f ? defaults->size : sprite->size;
  if (is_set(defaults->animation_set) && is_set(defaults->key)) {
    init_animated_sprite(sprite, defaults->animation_set, defaults->key, size, defaults->maintain_ar);
  } else if (is_set(defaults->animation)) {
    init_animated_sprite(sprite, defaults->animation, size, defaults->maintain_ar);
  } else {
    // No animation to switch to: the current frame and accumulator are kept, whereas the branches
    // above restart playback at frame 0.
    sprite->maintain_ar = defaults->maintain_ar;
    set_size(sprite, size);
  }
}
