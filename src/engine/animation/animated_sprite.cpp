// Animated sprites' playback and drawing; see animated_sprite.h.
#include "engine/animation/animated_sprite.h"

#include <algorithm>

#include "engine/renderer/sprite/sprite.h"
#include "engine/renderer/texture/texture_fallback.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"

namespace {

// `frame` brought into 0..count-1, from either side; a frame already there (nearly always) costs
// no division.
s32 wrap_frame(s32 frame, s64 count) {
  if (frame >= 0 && frame < count) return frame;
  // The first remainder keeps the sign of `frame`, so `count` is added before the second: with 4
  // frames, -1 gives -1, then 3, and 9 gives 1, then 5, then 1. `count` must not be zero, which
  // both callers rule out first.
  return s32(((frame % count) + count) % count);
}

void restart_with(AnimatedSprite* sprite, animation_id animation) {
  sprite->animation = string_view_of(lasting_animation_id(animation).text);
  sprite->current_frame = 0;
  sprite->accumulator = 0.0f;
}

}  // namespace

void set_animation_key(AnimatedSprite* sprite, animation_key key) {
  if (!sprite) return;
  const animation_id resolved = resolve_animation_set({sprite->animation_set.view()}, key);
  // Stored before the early return below, because two keys can resolve to the same animation and
  // later updates resolve with the stored key.
  sprite->key = string_view_of(key.text);
  if (resolved.text == sprite->animation.view()) return;
  restart_with(sprite, resolved);
  if (sprite->maintain_ar) set_size(sprite, sprite->size);
}

void update_animated_sprite(AnimatedSprite* sprite, f32 dt) {
  if (!sprite) return;
  // A sprite without a set id keeps the animation it already has, as there is nothing to resolve
  // again.
  if (sprite->animation_set.count > 0) {
    const animation_id resolved = resolve_animation_set({sprite->animation_set.view()}, {sprite->key.view()});
    if (resolved.text != sprite->animation.view()) restart_with(sprite, resolved);
  }
  const Animation* animation = get_animation_or_default({sprite->animation.view()});
  const s64 count = animation->sprites.count;
  if (count == 0) return;
  // The loop below wraps only when the frame equals `count` exactly, so one starting beyond the
  // end would never come back.
  sprite->current_frame = wrap_frame(sprite->current_frame, count);
  // The floor of 1 avoids a division by zero and a negative step, with which the loop would not
  // end. At 10 frames per second, a `dt` of 0.25 from zero advances two frames and carries about
  // 0.05.
  const f32 step = 1.0f / f32(std::max<s32>(animation->frames_per_second, 1));
  sprite->accumulator += dt;
  while (sprite->accumulator >= step) {
    sprite->accumulator -= step;
    if (++sprite->current_frame == count) sprite->current_frame = 0;
  }
}

void render_animated_sprite(const AnimatedSprite* sprite, vec2 position, f32 opacity, RenderOrder key, vec4 colour,
                            f32 rotation, u8 space) {
  if (!sprite) return;
  const Animation* animation = get_animation_or_default({sprite->animation.view()});
  const s64 count = animation->sprites.count;
  if (count == 0) return;
  // Wrapped again without storing, since the sprite is const here and its frame may not fit the
  // animation before the next update.
  const String cell = animation->sprites[wrap_frame(sprite->current_frame, count)];
  const Texture_Sheet_Cell found = get_texture_sheet_cell_or_default({animation->texture_sheet.view()}, {cell.view()});
  if (!found.sheet || !found.cell) return;
  const Texture* texture = get_texture_or_default({found.sheet->texture.view()});
  if (!texture || !texture->uploaded) return;
  const RenderOrder order = is_y_sorted_marker(key) ? RenderOrder{1, s32(position.y)} : key;
  const vec2 top_left = sprite_render_top_left(position, sprite->size, animation->anchor, rotation);
  append_sprite_quad(order, top_left, sprite->size, rotation, colour, opacity, texture, found.cell->st0, found.cell->st1,
                     space);
}
