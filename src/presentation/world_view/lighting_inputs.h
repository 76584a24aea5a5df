#pragma once
// What the radiance-cascade lighting reads from the world each frame: the level-0 light field
// filled with a warm light round every quorl (through a radial falloff texture made once) and
// with the shapes of trees as occluders (one coarse quad per tree cell at the coarse terrain
// levels), the sky colour and emitter gain following the time of day, the on-screen stage
// inspector and the "Global Illumination" tuning page. The passes that light the scene from
// the field are the renderer's (engine/renderer/radiance).
// State: main thread only, inside the render-command pass.
#include <string_view>

#include "engine/base.h"
#include "engine/math.h"
#include "engine/renderer/frame/render_commands.h"
#include "engine/renderer/texture.h"
#include "generated/records.h"

// The falloff texture: RGBA8, white, its alpha (1 − d)² over the distance d from the centre in
// half sides.
constexpr s32 RC_LIGHT_TEXTURE_SIZE = 256;
constexpr s64 RC_LIGHT_TEXTURE_BYTES = s64(RC_LIGHT_TEXTURE_SIZE) * RC_LIGHT_TEXTURE_SIZE * 4;
// Quads past this many occluders a frame are dropped and counted.
constexpr u64 RC_OCCLUDER_QUAD_LIMIT = 16384;
// Vertices reserved whenever an occluder batch opens: the limit's worth of quads.
constexpr s64 RC_OCCLUDER_VERTEX_RESERVE = 98304;
// A chunk's tree cells at a coarse terrain level (at most 8 × 8).
constexpr s64 RC_IMPOSTOR_BIN_CELLS = 64;
constexpr vec4 RC_EMITTER_COLOUR = {1.0f, 0.82f, 0.55f, 1.0f};
constexpr vec4 RC_OCCLUDER_COLOUR = {0.0f, 0.0f, 0.0f, 0.85f};
// Field batches draw after the whole scene and before the first downsample of the field ({4, 0}).
constexpr RenderOrder RC_FIELD_ORDER = {4, -1};
// The inspector's blits and labels, above everything of the game view.
constexpr RenderOrder RC_INSPECTOR_ORDER = {4, 1000000};
constexpr f32 RC_INSPECTOR_WIDTH = 260;

// Per day keyframe (midnight, 06:00, daylight, 19:00, 21:00): the sky's linear colour and the
// emitters' gain.
extern const vec3 RC_SKY_KEYS[5];
extern const f32 RC_EMITTER_GAIN_KEYS[5];

// Made on the first frame that needs it and kept; `uploaded` says whether it exists.
extern Texture rc_light_texture;
// Failed uploads of it in a row, for the repeated-failure rule of its error line.
extern u64 rc_light_texture_failures;

// The inspector's choices, kept for the run.
struct Rc_Inspector {
  bool show_stage_strip = false;
  s32 target_index = -1;  // into the render-target registry; -1 off
};
extern Rc_Inspector rc_inspector;

// The last resolved occluder sprite of one input pass; the ids view the sprite's own bytes.
struct RcOccluderTextureCache {
  std::string_view texture_sheet;
  std::string_view texture_cell;
  const Texture* texture = nullptr;
  vec2 st0 = {0, 0};
  vec2 st1 = {0, 0};
  vec2 anchor = {0, 0};
  bool valid = false;
};

// The open occluder batch of one input pass.
struct Rc_Occluder_Session {
  bool open = false;
  const Texture* current_texture = nullptr;
};

// While following the world clock: sky and emitter gain from the frame's render phase blended
// between the keyframes; otherwise the manual values stay.
void rc_apply_daylight();
// Half side of a light quad in world pixels: max(20, 14 / zoom); 20 for a zoom not above 0.
f32 rc_emitter_radius(f32 zoom);
// The falloff texture's RGBA bytes, rows top to bottom, into `out` (RC_LIGHT_TEXTURE_BYTES).
void rc_light_falloff_pixels(u8* out);
// Makes the falloff texture when it does not exist yet; true when it exists. A failed upload
// logs its error (first three failures in a row, then at powers of two) and is tried again on
// the next call.
bool rc_ensure_light_texture();
// The sprite's sheet texture and cell into the cache (kept when the ids repeat); false, with
// the cache unchanged, when the sheet, the cell or an uploaded texture is missing.
bool rc_resolve_occluder_texture(RcOccluderTextureCache& cache, const Sprite& sprite);
// Makes `texture` the open occluder batch's: nothing when it already is, otherwise the open
// batch is ended and a new one begins on the level-0 field (counted in the draws).
void rc_begin_occluder_session(Rc_Occluder_Session& session, const Texture* texture);

// Once a frame while PLAYING, after the world pass and before the cascade passes: daylight,
// counters reset, then (while the cascades can run) the field cleared and filled.
void render_radiance_cascade_inputs();
// Right after the cascade passes: the stage strip and the chosen registry target, blitted into
// the game view with their labels.
void render_radiance_cascade_inspector();
// The whole target, `width` wide at `pos` (game-view pixels), and the label 2 px below it;
// nothing for a target that is not valid. The label's bytes must last until the frame is
// encoded.
void rc_blit_target(RenderTarget* target, std::string_view label, vec2 pos, f32 width);
// The "Global Illumination" page of the debug tuning window (inside the caller's window).
void debug_radiance_cascade_panel();
