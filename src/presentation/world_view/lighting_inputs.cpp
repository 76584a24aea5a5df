// The radiance-cascade lighting's inputs: daylight, the falloff texture, emitters and occluders
// drawn into the level-0 field, the stage inspector and the tuning page.
// State: main thread only.
#include "presentation/world_view/lighting_inputs.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <source_location>

#include "engine/assert.h"
#include "engine/format.h"
#include "engine/graphics/encode/immediate.h"
#include "engine/graphics/encode/uniforms.h"
#include "engine/graphics/vulkan/context.h"
#include "engine/log/log.h"
#include "engine/memory.h"
#include "engine/metrics.h"
#include "engine/renderer/frame/gpu_text_commands.h"
#include "engine/renderer/radiance/radiance_cascades.h"
#include "engine/renderer/render_target.h"
#include "engine/renderer/texture/texture_fallback.h"
#include "engine/renderer/texture/texture_manager.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"
#include "game/domain/world_clock.h"
#include "game/world/chunk.h"
#include "imgui.h"
#include "presentation/world_view/camera.h"
#include "presentation/world_view/chunk_lifecycle.h"
#include "presentation/world_view/day_night.h"
#include "presentation/world_view/terrain_lod.h"
#include "targets/client/replication/client_world.h"

// Indexed by the from and to of world_clock_keyframe_blend, in the same key order as
// RC_EMITTER_GAIN_KEYS. The two tables run against each other: at full daylight the sky is plain
// white and emitters keep a gain of 0.1, while at midnight the sky is dim blue and the gain is 1.
const vec3 RC_SKY_KEYS[5] = {
    {0.07f, 0.09f, 0.17f}, {0.52f, 0.45f, 0.42f}, {1.0f, 1.0f, 1.0f}, {0.5f, 0.34f, 0.28f}, {0.11f, 0.13f, 0.23f}};
const f32 RC_EMITTER_GAIN_KEYS[5] = {1.0f, 0.6f, 0.1f, 0.75f, 1.0f};

Texture rc_light_texture;
u64 rc_light_texture_failures = 0;
Rc_Inspector rc_inspector;

namespace lighting_inputs {

constexpr std::string_view PROCEDURE = "render_radiance_cascade_inputs";
constexpr f32 FIELD_COVERAGE = 1.35f;

f32 lerp(f32 a, f32 b, f32 t) { return a + (b - a) * t; }

// Compares pointer and length first, so ids viewing the same storage match without reading their
// bytes. Equal text held in different storage still matches through the second comparison.
bool same_id(std::string_view cached, std::string_view id) {
  return (cached.data() == id.data() && cached.size() == id.size()) || cached == id;
}

// A world-space rectangle: position is the corner with the smallest x and y, and size extends from
// it towards larger coordinates.
struct Quad {
  vec2 position;
  vec2 size;
};

// The comparisons are strict, so a quad that merely touches the field's edge counts as inside and
// is drawn.
bool outside(const Quad& q, const Rc_Field_Bounds& field) {
  return q.position.x + q.size.x < field.min.x || q.position.x > field.max.x || q.position.y + q.size.y < field.min.y ||
         q.position.y > field.max.y;
}

// The tree and impostor quads of one pass: culled against the field, limited, batched by texture.
struct Occluder_Pass {
  Rc_Field_Bounds field;
  // Lives as long as the whole pass, so neighbouring chunks whose trees share a texture also share
  // one batch.
  Rc_Occluder_Session session;
  RcOccluderTextureCache cache;
  u64 added = 0;

  // Uses the texture, coordinates and anchor now in the cache, so the caller must have resolved
  // the sprite successfully just before. Culling comes ahead of the limit so that quads off the
  // field never use it up: after 16384 accepted quads, one more inside the field counts as
  // dropped, but one outside still counts as culled.
  void add(const Quad& q) {
    if (outside(q, field)) {
      rc_counters.culled++;
      return;
    }
    if (added >= RC_OCCLUDER_QUAD_LIMIT) {
      rc_counters.dropped++;
      return;
    }
    // Must come before im_quad, which adds to whichever batch is open; a change of texture closes
    // the old batch here.
    rc_begin_occluder_session(session, cache.texture);
    im_quad(q.position, q.size, cache.st0, cache.st1);
    added++;
    rc_counters.occluders++;
  }
};

bool tree_alive(const Tree& tree) { return !has_flag(tree.block.state, BLOCK_STATE::DESTROYED); }

// Draws one quad for each living tree at its sprite's own size, used at terrain levels below 2.
void add_tree_occluders(Occluder_Pass& pass, Chunk& chunk) {
  Timed_Section section(std::source_location::current(), PROCEDURE, "rc_occluder_trees");
  for (Tree& tree : chunk.blocks._tree) {
    if (!tree_alive(tree)) continue;
    // A sprite that can't be resolved costs only its own tree. The cache keeps its previous entry,
    // so the next tree with the earlier sprite still hits it.
    if (!rc_resolve_occluder_texture(pass.cache, tree.block.sprite)) continue;
    const vec2 size = tree.block.sprite.size;
    // Tiles are 32 world pixels wide and the quad hangs from the tile's centre by the anchor, a
    // fraction of the size. For tile x 3 the centre is 3 * 32 + 16 = 112; with an anchor of 0.5
    // and a width of 64 the left edge is 80.
    const vec2 centre = {f32(tree.block.pos.x) * 32 + 16, f32(tree.block.pos.y) * 32 + 16};
    pass.add({{centre.x - pass.cache.anchor.x * size.x, centre.y - pass.cache.anchor.y * size.y}, size});
  }
}

struct Impostor_Grid {
  // All three fields stay 0 below terrain level 2. The impostor path divides by scale, so it may
  // only run with a grid that add_occluders has filled in.
  s64 n = 0;       // cells per chunk side
  f32 cell = 0;    // world pixels per cell side
  s64 scale = 0;   // level-0 tiles per cell side
};

// Works in two steps: mark the cells that hold a living tree, then emit one quad per marked cell.
// However many trees share a cell, they cost one quad, which bounds a chunk to n * n quads.
void add_impostor_occluders(Occluder_Pass& pass, Chunk& chunk, const Impostor_Grid& grid) {
  Timed_Section section(std::source_location::current(), PROCEDURE, "rc_occluder_impostor_bin");
  u8 bin[RC_IMPOSTOR_BIN_CELLS] = {};
  const Sprite* sprite = nullptr;
  for (Tree& tree : chunk.blocks._tree) {
    if (!tree_alive(tree)) continue;
    const local_tile local = world_tile_to_chunk_tile(make_world_tile(tree.block.pos.x, tree.block.pos.y), 0);
    // Row-major index of the tree's cell. With 8 cells a side and 4 tiles per cell, local tile
    // (13, 6) falls in column 3 of row 1, giving 1 * 8 + 3 = 11.
    bin[(local.y / grid.scale) * grid.n + local.x / grid.scale] = 1;
    // The first living tree's sprite stands for every cell of the chunk, so a chunk needs just one
    // texture lookup and stays in one batch.
    if (!sprite) sprite = &tree.block.sprite;
  }
  // A chunk with no living tree, or whose chosen sprite can't be resolved, adds no quads.
  if (!sprite || !rc_resolve_occluder_texture(pass.cache, *sprite)) return;
  Timed_Section emit(std::source_location::current(), PROCEDURE, "rc_occluder_impostor_emit");
  const RcOccluderTextureCache& c = pass.cache;
  for (s64 cy = 0; cy < grid.n; cy++) {
    for (s64 cx = 0; cx < grid.n; cx++) {
      if (!bin[cy * grid.n + cx]) continue;
      // Key times n plus the column is a cell index across the whole world, and it holds for
      // negative keys too: key -1 with n 8 and column 7 gives cell -1, the one that ends at world
      // x 0.
      const vec2 origin = {f32(chunk.key.x * grid.n + cx) * grid.cell, f32(chunk.key.y * grid.n + cy) * grid.cell};
      // Here the anchor is scaled by the cell and set on the cell's centre. The quad is a square
      // of the cell's size, whatever the sprite's own proportions.
      const vec2 top_left = {origin.x + grid.cell / 2 - c.anchor.x * grid.cell,
                             origin.y + grid.cell / 2 - c.anchor.y * grid.cell};
      pass.add({top_left, {grid.cell, grid.cell}});
    }
  }
}

// Draws one square light of half side r around each live quorl. All of them use the same falloff
// texture, so a single batch holds them.
void add_emitters(const Chunk_Rect& visible, const Rc_Field_Bounds& field, f32 r) {
  Timed_Section section(std::source_location::current(), PROCEDURE, "rc_emitters");
  bool opened = false;
  const Presented_Chunk_Fades presented(visible);
  for (Quorl& quorl : client_entity_storage._quorl) {
    const Entity& e = quorl.entity;
    if (has_flag(e.lifecycle_state, ENTITY_STATE::DESTROYED)) continue;
    const vec2 p = e.p;
    // Only a negative fade excludes a quorl. The value is not used to dim the light, so a chunk
    // still fading in shows its lamps at full strength.
    if (presented.fade(world_tile_chunk(world_to_tile(p, 0))) < 0) continue;
    // Tests the quad's edges, not its centre, so lights just off the field still shine into it.
    // With r 20 and a field starting at x 0, a quorl at -15 is kept and one at -25 is skipped.
    if (p.x + r < field.min.x || p.x - r > field.max.x || p.y + r < field.min.y || p.y - r > field.max.y) continue;
    // The batch opens at the first light that passes the tests. Frames without one open no batch,
    // and the same flag decides whether im_end is due.
    if (!opened) {
      im_begin(IMMEDIATE_TRIANGLES, &rc_light_texture, COMMAND_SPACE_WORLD, RC_FIELD_ORDER, rc_targets.fields[0], 1);
      opened = true;
    }
    im_color(RC_EMITTER_COLOUR);
    im_quad({p.x - r, p.y - r}, {2 * r, 2 * r}, {0, 0}, {1, 1});
    rc_counters.emitters++;
  }
  Timed_Section flush(std::source_location::current(), PROCEDURE, "rc_emitter_flush");
  if (opened) im_end();
}

// Picks the occluder form by terrain level: single trees below level 2, merged cells from level 2
// on. The rows argument bounds the walk, while visible answers whether a chunk is presented.
void add_occluders(const Chunk_Rect& visible, const Chunk_Rect& rows, const Rc_Field_Bounds& field) {
  const s32 lod = tilemap.resolved_terrain_lod;
  Impostor_Grid grid;
  if (lod >= 2) {
    grid = {lod_tile_count(lod), lod_tile_world_size(lod), lod_scale(lod)};
    quorls_assert(grid.n * grid.n <= RC_IMPOSTOR_BIN_CELLS, "Impostor cell grid larger than the occluder bin.");
    // The bin is a fixed array of 64 cells, so 8 by 8 just fits and 16 by 16 would write past its
    // end. This return covers a run that continues after the assertion.
    if (grid.n * grid.n > RC_IMPOSTOR_BIN_CELLS) return;
  }
  // One pass object serves all chunks, so the quad limit, the resolved texture and the open batch
  // carry over from one chunk to the next.
  Occluder_Pass pass;
  pass.field = field;
  {
    Timed_Section section(std::source_location::current(), PROCEDURE, "rc_occluders");
    // Both bounds are inclusive. When the view and the field share no chunk, min exceeds max and
    // the loops do not run.
    for (s64 y = rows.min.y; y <= rows.max.y; y++) {
      for (s64 x = rows.min.x; x <= rows.max.x; x++) {
        Chunk* chunk = nullptr;
        {
          Timed_Section lookup(std::source_location::current(), PROCEDURE, "rc_occluder_chunk_lookup");
          const chunk_key key = make_chunk_key(x, y);
          if (chunk_is_visually_presented(key, visible)) chunk = get_chunk(key);
        }
        if (!chunk) continue;
        if (lod < 2) {
          add_tree_occluders(pass, *chunk);
        } else {
          add_impostor_occluders(pass, *chunk, grid);
        }
      }
    }
  }
  Timed_Section flush(std::source_location::current(), PROCEDURE, "rc_occluder_flush");
  // Earlier batches were ended when the texture changed; the last one is still open and has to be
  // ended here.
  if (pass.session.open) im_end();
}

// The clock time the render phase stands for. The phase is an f32: rounded to the second, a
// whole minute never shows as the one before.
std::string_view phase_clock_text(f32 phase) {
  return world_clock_format_time(std::round(f64(phase) * WORLD_SECONDS_PER_DAY));
}

// Passes the end pointer, so the text needs no terminating zero, and a percent sign in it is
// printed as it stands.
void text_line(std::string_view text) { ImGui::TextUnformatted(text.data(), text.data() + text.size()); }

void separator_text(const char* label) {
  ImGui::Separator();
  ImGui::TextUnformatted(label);
}

}  // namespace lighting_inputs

// Blends linearly between two keys. Halfway from the 06:00 key to the daylight key, the sky's red
// is (0.52 + 1.0) / 2 = 0.76 and the gain is (0.6 + 0.1) / 2 = 0.35.
void rc_apply_daylight() {
  if (!rc_settings.follow_world_clock) return;
  const World_Clock_Blend blend = world_clock_keyframe_blend(render_frame_state.day_phase);
  const vec3 a = RC_SKY_KEYS[blend.from];
  const vec3 b = RC_SKY_KEYS[blend.to];
  const f32 t = blend.amount;
  rc_settings.sky = {lighting_inputs::lerp(a.x, b.x, t), lighting_inputs::lerp(a.y, b.y, t),
                     lighting_inputs::lerp(a.z, b.z, t)};
  rc_settings.emitter_gain =
      lighting_inputs::lerp(RC_EMITTER_GAIN_KEYS[blend.from], RC_EMITTER_GAIN_KEYS[blend.to], t);
}

// The radius times the zoom never falls below 14, so lights keep a minimum size when zoomed out.
// The switch is at zoom 0.7: zoom 1 gives 20, zoom 0.5 gives 28.
f32 rc_emitter_radius(f32 zoom) { return zoom > 0 ? std::max(20.0f, 14.0f / zoom) : 20.0f; }

void rc_light_falloff_pixels(u8* out) {
  std::memset(out, 0, size_t(RC_LIGHT_TEXTURE_BYTES));
  const f32 half = f32(RC_LIGHT_TEXTURE_SIZE) / 2;
  for (s32 i = 0; i < RC_LIGHT_TEXTURE_SIZE; i++) {
    for (s32 j = 0; j < RC_LIGHT_TEXTURE_SIZE; j++) {
      // The half-pixel offset measures from pixel centres, which makes the image symmetric. At row
      // 128, column 192, dx is 64.5 and dy 0.5, so d is about 0.504, a about 0.246 and the stored
      // alpha 63.
      const f32 dx = f32(j) + 0.5f - half;
      const f32 dy = f32(i) + 0.5f - half;
      const f32 d = std::sqrt(dx * dx + dy * dy) / half;
      const f32 a = d < 1 ? (1 - d) * (1 - d) : 0;
      u8* pixel = out + (s64(i) * RC_LIGHT_TEXTURE_SIZE + j) * 4;
      // Colour stays white even where alpha is 0, so interpolating between pixels changes only the
      // alpha and gives no dark rim.
      pixel[0] = pixel[1] = pixel[2] = 255;
      // Adding 0.5 before truncating rounds to the nearest step; the min keeps the result within
      // 255.
      pixel[3] = u8(std::trunc(std::min(a, 1.0f) * 255 + 0.5f));
    }
  }
}

bool rc_ensure_light_texture() {
  if (rc_light_texture.uploaded) return true;
  u8* pixels = static_cast<u8*>(temporary_alloc(size_t(RC_LIGHT_TEXTURE_BYTES), 4));
  rc_light_falloff_pixels(pixels);
  rc_light_texture = make_texture_from_data(pixels, RC_LIGHT_TEXTURE_SIZE, RC_LIGHT_TEXTURE_SIZE, 4, false);
  if (rc_light_texture.uploaded) {
    // Ends the streak, so a later failure is counted, and logged, as a first one again.
    rc_light_texture_failures = 0;
    return true;
  }
  // A device that cannot take the texture keeps failing every frame: the line is kept to the
  // first failures and then powers of two.
  if (should_log_repeated_failure(++rc_light_texture_failures)) {
    log_error(Log_Subsystem::RENDERER,
              "Radiance cascades: emitter falloff texture failed to upload; lamps will not emit.");
  }
  return false;
}

bool rc_resolve_occluder_texture(RcOccluderTextureCache& cache, const Sprite& sprite) {
  const std::string_view sheet_id = sprite.texture_sheet.view();
  const std::string_view cell_id = sprite.texture_cell.view();
  // Runs of trees with the same sprite stop here and skip the sheet and texture lookups.
  if (cache.valid && lighting_inputs::same_id(cache.texture_sheet, sheet_id) &&
      lighting_inputs::same_id(cache.texture_cell, cell_id)) {
    return true;
  }
  const Texture_Sheet_Cell found = get_texture_sheet_cell_or_default({sheet_id}, {cell_id});
  if (!found.sheet || !found.cell) return false;
  const Texture* texture = get_texture_or_default({found.sheet->texture.view()});
  if (!texture || !texture->uploaded) return false;
  // Written only once every lookup has succeeded, so the ids, texture, coordinates and anchor in
  // the cache belong together. The key is the pair of ids asked for, whichever sheet the lookup
  // returned. The ids are views, so the cache must not outlive the sprites it was filled from.
  cache.texture_sheet = sheet_id;
  cache.texture_cell = cell_id;
  cache.texture = texture;
  cache.st0 = found.cell->st0;
  cache.st1 = found.cell->st1;
  cache.anchor = found.cell->anchor;
  cache.valid = true;
  return true;
}

void rc_begin_occluder_session(Rc_Occluder_Session& session, const Texture* texture) {
  // The open flag is tested as well because current_texture starts as null and says nothing until
  // a batch exists.
  if (session.open && texture == session.current_texture) return;
  if (session.open) im_end();
  im_begin(IMMEDIATE_TRIANGLES, texture, COMMAND_SPACE_WORLD, RC_FIELD_ORDER, rc_targets.fields[0], 1);
  // Each quad is two triangles of three vertices, so 16384 * 6 = 98304 covers the limit. The
  // reservation and the colour are set again for every new batch.
  im_reserve(RC_OCCLUDER_VERTEX_RESERVE);
  im_color(RC_OCCLUDER_COLOUR);
  session.current_texture = texture;
  session.open = true;
  // Counts batches, not quads: trees whose textures alternate A, B, A open three.
  rc_counters.draws++;
}

void render_radiance_cascade_inputs() {
  using namespace lighting_inputs;
  // Runs before the readiness check, so the sky and gain follow the clock even while the cascades
  // can't run.
  rc_apply_daylight();
  // Reset ahead of the early return, so a frame that draws nothing reports zeros instead of the
  // previous frame's counts.
  rc_counters = Rc_Counters{};
  if (!rc_targets_ready()) return;

  const Chunk_Rect visible = camera_bounding_chunks(0);
  const Rc_Field_Bounds field = rc_field_world_bounds();
  const Chunk_Rect around = world_rect_chunk_bounds(field.min, field.max);
  // The chunks common to the view and the field: visible columns 2 to 9 and field columns 0 to 7
  // leave 2 to 7.
  const Chunk_Rect rows = {{std::max(visible.min.x, around.min.x), std::max(visible.min.y, around.min.y)},
                           {std::min(visible.max.x, around.max.x), std::min(visible.max.y, around.max.y)}};
  {
    Timed_Section section(std::source_location::current(), PROCEDURE, "rc_clear_field");
    // Must precede both fills, or the last frame's lights and shapes would remain in the field.
    rc_clear_target(rc_targets.fields[0], {0, 0, 0, 0});
  }
  // The field covers 1.35 times the view: the world projection of its batches widens with it.
  render_target_state.view_scale = FIELD_COVERAGE;
  const f32 r = rc_emitter_radius(render_frame_state.zoom);
  bool light_ready = false;
  {
    Timed_Section section(std::source_location::current(), PROCEDURE, "rc_ensure_light_texture");
    light_ready = rc_ensure_light_texture();
  }
  // A missing falloff texture costs only the lights; occluders are still drawn. Both kinds share
  // RC_FIELD_ORDER, so nothing but this call order puts the lights first.
  if (light_ready) add_emitters(visible, field, r);
  add_occluders(visible, rows, field);
  // Restores the normal projection for whatever is drawn next. The early return above lies before
  // the change, so no path leaves the scale widened.
  render_target_state.view_scale = 1.0f;
}

void rc_blit_target(RenderTarget* target, std::string_view label, vec2 pos, f32 width) {
  if (!render_target_valid(target)) return;
  // Keeps the target's proportions: 1920 by 1080 at width 260 becomes 146.25 high.
  const f32 height = width * f32(target->height) / f32(target->width);
  RenderCommand c;
  c.order = RC_INSPECTOR_ORDER;
  c.kind = static_cast<u8>(RenderCommandKind::RenderTargetQuad);
  RenderTargetQuad_Payload& q = c.render_target_quad;
  q.position = pos;
  q.size = {width, height};
  q.colour = {1, 1, 1, 1};
  q.source = target;
  q.uv0 = {0, 0};
  q.uv1 = {1, 1};
  q.space = COMMAND_SPACE_SCREEN;
  q.pipeline_selector = 0;
  append_render_command(c);
  // 12 px whatever the display and UI scales.
  const f32 points = 12.0f / gpu_text_pixel_size(1, COMMAND_SPACE_SCREEN);
  render_gpu_text_top_left(points, label, {pos.x, pos.y + height + 2}, {1, 1, 1, 1}, COMMAND_SPACE_SCREEN, false,
                           RC_INSPECTOR_ORDER);
}

void render_radiance_cascade_inspector() {
  if (rc_inspector.show_stage_strip && rc_targets_ready()) {
    // The strip's rows are 161.2 px apart. A 16:9 target takes 146.25 px, the gap 2 and the label
    // 12, together 160.25, so each label ends just above the next picture.
    rc_blit_target(rc_targets.scene, "1 scene (albedo)", {16, 16}, RC_INSPECTOR_WIDTH);
    rc_blit_target(rc_targets.fields[0], "2 field[0] rgb=light a=opacity", {16, 177.2f}, RC_INSPECTOR_WIDTH);
    rc_blit_target(rc_targets.fields[3], "3 field[3] (downsampled)", {16, 338.4f}, RC_INSPECTOR_WIDTH);
    rc_blit_target(rc_targets.cascades[0], "4 cascade[0] merged", {16, 499.6f}, RC_INSPECTOR_WIDTH);
  }
  const s32 index = rc_inspector.target_index;
  // The index is kept between frames, so it is checked against the current count before use; -1
  // fails the first test and draws nothing.
  if (index >= 0 && index < managed_render_targets.count) {
    ManagedRenderTarget& entry = managed_render_targets.entries[index];
    rc_blit_target(&entry.target, entry.desc.name,
                   {f32(render_frame_state.width) - RC_INSPECTOR_WIDTH - 16, 16}, RC_INSPECTOR_WIDTH);
  }
}

void debug_radiance_cascade_panel() {
  using namespace lighting_inputs;
  Rc_Settings& s = rc_settings;
  ImGui::Checkbox("Radiance cascades", &s.enabled);
  const std::string reason = rc_not_ready_reason();
  if (!reason.empty()) {
    // The finished text goes through "%s" so that ImGui doesn't read a percent sign in the reason
    // as a format directive.
    ImGui::TextColored(ImVec4(1.0f, 0.5f, 0.3f, 1.0f), "%s", tprint("not running: %", reason).c_str());
  } else {
    ImGui::TextColored(ImVec4(0.4f, 1.0f, 0.5f, 1.0f), "running");
  }
  const Rc_Counters& n = rc_counters;
  text_line(tprint("last frame: emitters=% occluders=%/% (culled %, dropped %, % draws) downsamples=% cascades=% "
                   "resolves=%",
                   n.emitters, n.occluders, RC_OCCLUDER_QUAD_LIMIT, n.culled, n.dropped, n.draws, n.downsamples,
                   n.cascades, n.resolves));
  if (ImGui::Button("Log full state to console")) rc_log_state();

  separator_text("Inspect render target");
  ImGui::Checkbox("Show stage strip (scene / emission / occlusion / cascade)", &rc_inspector.show_stage_strip);
  const s32 registered = managed_render_targets.count;
  ImGui::SliderInt("Target (-1 = off)", &rc_inspector.target_index, -1, registered - 1);
  const s32 index = rc_inspector.target_index;
  // ImGui sliders accept typed values beyond their range unless told to clamp, so the slider's
  // limits alone don't protect the array access.
  if (index >= 0 && index < registered) {
    const ManagedRenderTarget& entry = managed_render_targets.entries[index];
    text_line(tprint("'%'  %x%  valid=%", entry.desc.name, entry.target.width, entry.target.height,
                     render_target_valid(&entry.target)));
  }

  // The controls below apply only to running cascades. The enable box and the target inspector sit
  // above this return and stay usable.
  if (!s.enabled) {
    ImGui::TextDisabled("Off: the world renders straight to the swapchain and the day cycle is");
    ImGui::TextDisabled("world_clock_tint's flat multiply again -- no lamps, no shadows.");
    return;
  }
  text_line(tprint("gpu frame %ms  (8.33 = 120fps budget, 16.6 = 60fps)", gpu_frame_ms));
  ImGui::SliderInt("Cascades (lower = cheaper)", &s.cascade_count, 1, 6);
  ImGui::SliderInt("March steps (higher = sharper shadows)", &s.march_steps, 4, 64);
  ImGui::SliderFloat("Intensity (master, emitters)", &s.intensity, 0, 8, "%.2f");
  separator_text("Sky");
  ImGui::Checkbox("Follow world clock", &s.follow_world_clock);
  // While the clock is followed, the values are shown as text only, since rc_apply_daylight would
  // overwrite an edit on the next frame.
  if (s.follow_world_clock) {
    const f32 phase = render_frame_state.day_phase;
    text_line(tprint("% (phase %)", phase_clock_text(phase), phase));
    text_line(tprint("sky % % %   emitter gain %", s.sky.x, s.sky.y, s.sky.z, s.emitter_gain));
    ImGui::TextDisabled("Curves: RC_SKY_KEYS / RC_EMITTER_GAIN_KEYS. Scrub the hour under Day/Night.");
  } else {
    // ColorEdit3 writes three consecutive floats from this address, so it relies on x, y and z
    // lying next to each other in that order.
    ImGui::ColorEdit3("Sky", &s.sky.x);
    ImGui::SliderFloat("Emitter gain", &s.emitter_gain, 0, 2, "%.2f");
  }
  separator_text("Cascades");
  text_line(tprint("count %, probe spacing % px, field 1/% resolution, % steps/ray", 6, 4, 4, 32));
  const s32 steps = std::clamp(s.march_steps, 1, 64);
  // Lists all six levels, also when cascade_count is set lower.
  for (s32 i = 0; i < 6; i++) {
    const s64 span = 4 * (s64(1) << (2 * i));
    // The sum of all shorter spans, so the ranges meet without gap or overlap: c0 is [0, 4), c1
    // [4, 20), c2 [20, 84). The division is exact because 4^i - 1 is a multiple of 3. Directions
    // are per side and squared for display, so c2 has 8 * 8 = 64.
    const s64 start = 4 * ((s64(1) << (2 * i)) - 1) / 3;
    const s64 directions = s64(2) << i;
    text_line(tprint("  c%: [%, %) px, % dirs, pyramid level %", i, start, start + span, directions * directions,
                     rc_field_level(i, steps)));
  }
}
