#pragma once
// Sprites and animated sprites as objects hold them: sizing that keeps a picture's proportions,
// and the overlay of a kind's default presentation on an object's. The pictures themselves
// (texture sheets, animations, animation sets) belong to the asset layer, which answers through
// `sprite_asset_port`; until it is installed no picture is known, so sizes are kept as asked and
// every animation resolves to the missing-animation fallback.
// State: the port is set at start-up, main thread only.
#include "generated/records.h"

// The fallback animation an unknown set, or a set without the key or "default", plays.
inline constexpr std::string_view MISSING_ANIMATION = "__missing_animation";

struct Sprite_Asset_Port {
  // Width over height of the sheet's cell; false when it cannot be measured.
  bool (*texture_cell_aspect_ratio)(String sheet, String cell, f32* ratio) = nullptr;
  // Width over height of the animation's frames; false when it cannot be measured.
  bool (*animation_aspect_ratio)(String animation, f32* ratio) = nullptr;
  // The animation the set plays for the key (see resolve_animation_set).
  String (*resolve_animation_set)(String set, String key) = nullptr;
};
Sprite_Asset_Port& sprite_asset_port();

bool get_texture_cell_aspect_ratio(String sheet, String cell, f32* ratio);
// The set's animation for `key`, else its "default" entry, else the missing animation.
String resolve_animation_set(String set, String key);

void init_sprite(Sprite* sprite, String sheet, String cell, vec2 size, bool maintain_ar);
// With `maintain_ar` and a measurable cell, the size is fitted to the cell's proportions.
void set_size(Sprite* sprite, vec2 size);
// The set fields of `defaults` over `sprite`: non-empty sheet and cell, a size with both sides
// above 0; `maintain_ar` always. Nothing when either is null.
void apply_sprite_defaults(Sprite* sprite, const Sprite* defaults);

void init_animated_sprite(AnimatedSprite* sprite, String animation, vec2 size, bool maintain_ar);
void init_animated_sprite(AnimatedSprite* sprite, String set, String key, vec2 size, bool maintain_ar);
void set_size(AnimatedSprite* sprite, vec2 size);
void apply_animated_sprite_defaults(AnimatedSprite* sprite, const AnimatedSprite* defaults);
