#pragma once
// Animated sprites: the per-object playback of an animation (which set and key it plays, the
// animation that resolved to, the frame and the time carried towards the next), advanced by the
// frame time and queued as one textured quad per frame. Initialising and sizing them
// (init_animated_sprite, set_size, apply_animated_sprite_defaults) is the sizing's
// (engine/renderer/sprite/sizing/sprite_sizing.h, included here). Unknown sets, keys and
// animations play the fallbacks of animation.h.
// State: the sprites belong to the objects that embed them; main thread only.
#include "engine/animation/animation.h"
#include "engine/base.h"
#include "engine/math.h"
#include "engine/renderer/frame/render_commands.h"
#include "engine/renderer/sprite/sizing/sprite_sizing.h"
#include "generated/records.h"

// Switches state: resolves the sprite's set with `key` (an empty set id resolves through the
// fallback set) and stores the key (viewed, not copied). A different animation restarts at frame
// 0 with nothing carried and, with `maintain_ar`, refits the current size; the animation already
// playing keeps its frame and time. Nothing for null.
void set_animation_key(AnimatedSprite* sprite, animation_key key);
// Advances playback by `dt` seconds: a set that now resolves otherwise restarts the sprite (the
// size is not refitted); then whole frame steps of 1 / max(frames_per_second, 1) s pass, the rest
// carried. Nothing for null or an animation without frames.
void update_animated_sprite(AnimatedSprite* sprite, f32 dt);
// Queues the current frame as one TexturedQuad with the animation's anchor (not the cell's) on
// `position`. The y-sorted marker becomes {1, trunc(y)} in every space; any other key is kept.
// Alpha is opacity × sprite_opacity_multiplier × colour.w. Nothing for null, an animation
// without frames or a texture not uploaded yet.
void render_animated_sprite(const AnimatedSprite* sprite, vec2 position, f32 opacity, RenderOrder key, vec4 colour,
                            f32 rotation, u8 space);
