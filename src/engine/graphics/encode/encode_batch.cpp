// The frame's batch: each sorted render command becomes vertices in one of the four streams and
// joins a draw group (neighbours with equal state share one); the streams' frame limits.
// State: main thread only, inside frame submission.
#include <algorithm>
#include <source_location>

#include "engine/graphics/encode/encode_common.h"
#include "engine/graphics/encode/encode_steps.h"
#include "engine/log/log.h"
#include "engine/renderer/radiance/radiance_cascades.h"
#include "engine/renderer/texture/texture_fallback.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"

// Dispatches each render command by kind to a builder, which skips it if a resource it needs is
// missing, and otherwise appends vertices to one stream and records the state they are drawn with.
// The builders that go through add open or reuse a group before writing vertices; panels and GPU
// text handle their groups themselves. A group is a contiguous range of one stream, so commands
// must arrive already sorted, and the group list is also the drawing order. The capacity check
// runs on the finished batch, before anything is uploaded.
FrameBatch frame_batch;
Gpu_Text_Encoding gpu_text_encoding;

namespace batch_building {

constexpr vec4 WHITE = {1, 1, 1, 1};

// A texture a group may bind: present, uploaded and holding a descriptor slot.
bool texture_usable(const Texture* texture) { return texture && texture->uploaded && texture->_.gpu_handle.ptr != 0; }

u64 white_handle() { return dx_renderer.white_texture._.gpu_handle.ptr; }

// The address serves as a plain number for comparing group state through extra; nothing here turns
// it back into a pointer.
u64 target_word(const RenderTarget* target) { return reinterpret_cast<u64>(target); }

// The state of a group a command asks for; clip, target and keep come from the command itself.
struct Group_Request {
  u64 texture = 0;
  RenderCommandKind pipeline = RenderCommandKind::TexturedQuad;
  // Builders that set no space, such as the coloured quad and the radiance passes, draw in screen
  // space.
  u8 space = COMMAND_SPACE_SCREEN;
  s32 topology = DX_TOPOLOGY_TRIANGLE_LIST;
  VertexSource source = VertexSource::MAIN;
  vec4 tint = WHITE;
  u64 extra[2] = {0, 0};
  f32 view_scale = 0;
  u8 pipeline_selector = 0;
};

template <typename Vertex>
s32 stream_size(const std::vector<Vertex>& stream) {
  // Fits s32 for any stream within its limit: even at one byte per vertex, the largest limit
  // allows 134217728 vertices.
  return static_cast<s32>(stream.size());
}

// Requests the group, then lets `append` add the vertices, which the group (merged or new)
// takes on.
template <typename Vertex, typename Append>
void add(FrameBatch& batch, const RenderCommand& c, const Group_Request& r, std::vector<Vertex>& stream,
         Append append) {
  const size_t before = stream.size();
  // Must run before append, because a new group takes the current stream size as its first vertex.
  // With 12 vertices stored, a new group starts at 12; a merged group keeps its earlier first.
  dx_begin_group(batch.groups, r.texture, static_cast<u8>(r.pipeline), r.space, r.topology, static_cast<u8>(r.source),
                 stream_size(stream), r.tint, c.clip, c.target, c.keep, r.extra, r.view_scale, r.pipeline_selector);
  append();
  // Adds rather than assigns, since a merged group already has vertices: a second quad takes its
  // count from 6 to 12. An append that adds nothing leaves a new group with count 0.
  batch.groups.back().count += static_cast<s32>(stream.size() - before);
}

void build_fog(FrameBatch& batch, const RenderCommand& c) {
  const s32 index = c.fog.fog_pass;
  // The sign is tested before the cast, which would turn a negative index into a huge one.
  if (index < 0 || static_cast<size_t>(index) >= fog_pass_table.size()) return;
  const FogPassRecord& fog = fog_pass_table[static_cast<size_t>(index)];
  if (!texture_usable(fog.noise)) return;
  Group_Request r;
  r.texture = fog.noise->_.gpu_handle.ptr;
  r.pipeline = RenderCommandKind::Fog;
  r.space = COMMAND_SPACE_WORLD;
  r.source = VertexSource::TEXT;
  r.view_scale = c.view_scale;
  add(batch, c, r, batch.text, [&] { renderer_make_fog_vertices(batch.text, fog); });
  batch.groups.back().fog = fog;
}

// The colour goes into the vertices and the tint stays white, so neighbouring quads of different
// colours still share a draw when texture, space, view scale, clip and target match.
void build_textured_quad(FrameBatch& batch, const RenderCommand& c) {
  const TexturedQuad_Payload& q = c.textured_quad;
  if (!texture_usable(q.texture)) return;
  Group_Request r;
  r.texture = q.texture->_.gpu_handle.ptr;
  r.pipeline = RenderCommandKind::TexturedQuad;
  r.space = q.space;
  r.view_scale = c.view_scale;
  add(batch, c, r, batch.main,
      [&] { renderer_make_quad_vertices(batch.main, q.position, q.size, q.uv0, q.uv1, q.colour, q.rotation); });
}

void build_render_target_quad(FrameBatch& batch, const RenderCommand& c) {
  const RenderTargetQuad_Payload& q = c.render_target_quad;
  // Checked before the source's descriptor handle is read for the group.
  if (!render_target_valid(q.source)) return;
  Group_Request r;
  r.texture = q.source->srv_gpu_handle.ptr;
  r.pipeline = RenderCommandKind::RenderTargetQuad;
  r.space = q.space;
  r.view_scale = c.view_scale;
  // Part of the compared state because the encoder picks one pipeline per group: a non-zero
  // selector takes the opaque variant, so opaque and blended quads cannot share a draw.
  r.pipeline_selector = q.pipeline_selector;
  add(batch, c, r, batch.main,
      [&] { renderer_make_quad_vertices(batch.main, q.position, q.size, q.uv0, q.uv1, q.colour, 0.0f); });
}

// Never merged: each panel's uniforms carry its own size and nine-slice insets.
void build_panel(FrameBatch& batch, const RenderCommand& c) {
  const Panel_Payload& p = c.panel;
  const Texture_Sheet_Cell found = get_texture_sheet_cell_or_default(p.sheet_id, p.cell_id);
  if (!found.sheet || !found.cell) return;
  const Texture* texture = get_texture_or_default(texture_id{found.sheet->texture.view()});
  if (!texture_usable(texture)) return;
  // Appended directly, past dx_begin_group, and only after every check has passed, so a skipped
  // panel leaves no group behind. No other builder requests the Panel pipeline, so later commands
  // cannot join this group either.
  DrawGroup& g = batch.groups.emplace_back();
  g.texture = texture->_.gpu_handle.ptr;
  g.pipeline = static_cast<u8>(RenderCommandKind::Panel);
  g.space = COMMAND_SPACE_SCREEN;
  g.tint = p.tint;
  g.topology = DX_TOPOLOGY_TRIANGLE_LIST;
  g.source = static_cast<u8>(VertexSource::MAIN);
  // Read before the quad is appended below, while the stream's size is still the index of its
  // first vertex.
  g.first = stream_size(batch.main);
  g.clip = c.clip;
  g.target = c.target;
  g.keep = c.keep;
  g.view_scale = c.view_scale;
  g.panel = p;
  // The lookup's result replaces the requested ids, so the uniforms later built from g.panel
  // describe the same sheet and cell whose texture is bound here.
  g.panel.sheet_id = texture_sheet_id{found.sheet->name.view()};
  g.panel.cell_id = texture_cell_id{found.cell->name.view()};
  renderer_make_quad_vertices(batch.main, p.position, p.size, vec2{0, 0}, vec2{1, 1}, p.tint, 0.0f);
  // One quad is always six vertices, and the group holds just this one.
  g.count = 6;
}

void build_colored_quad(FrameBatch& batch, const RenderCommand& c) {
  const ColoredQuad_Payload& q = c.colored_quad;
  if (!dx_renderer.white_texture._.resource) return;
  Group_Request r;
  r.texture = white_handle();
  // The pipeline id is compared as well, so a coloured quad never joins a textured quad's group,
  // even one that binds the white texture.
  r.pipeline = RenderCommandKind::ColoredQuad;
  r.view_scale = c.view_scale;
  add(batch, c, r, batch.main, [&] {
    renderer_make_quad_vertices(batch.main, q.position, q.size, vec2{0, 0}, vec2{1, 1}, q.colour, 0.0f);
  });
}

void build_line(FrameBatch& batch, const RenderCommand& c) {
  Group_Request r;
  r.texture = white_handle();
  r.pipeline = RenderCommandKind::Line;
  r.space = c.line.space;
  // Lines share the main stream with quads, but the different topology and pipeline id keep them
  // in separate groups.
  r.topology = DX_TOPOLOGY_LINE_LIST;
  r.view_scale = c.view_scale;
  add(batch, c, r, batch.main, [&] { renderer_make_line_vertices(batch.main, c.line); });
}

void build_chunk(FrameBatch& batch, const RenderCommand& c) {
  const Chunk_Payload& ch = c.chunk;
  // A callback takes precedence over the stored quads. It runs before the alpha test, so it is
  // called even for a chunk that is then skipped as fully transparent.
  const Chunk_Quads quads =
      ch.quads_callback ? ch.quads_callback(ch.quads_arg0, ch.quads_arg1, ch.quads_arg2) : ch.quads;
  if (quads.count <= 0 || !quads.entries) return;
  if (ch.alpha <= 0) return;
  const TextureSheet* sheet = get_texture_sheet_or_default(ch.sheet_id);
  if (!sheet) return;
  const Texture* texture = get_texture_or_default(texture_id{sheet->texture.view()});
  if (!texture_usable(texture)) return;
  Group_Request r;
  r.texture = texture->_.gpu_handle.ptr;
  r.pipeline = RenderCommandKind::Chunk;
  r.space = ch.space;
  r.source = VertexSource::TERRAIN;
  // The chunk's alpha travels in the tint, from which the encoder fills the group's uniforms.
  // Neighbouring chunks at 0.5 can therefore share a draw, while 0.5 next to 1 needs two.
  r.tint = vec4{1, 1, 1, ch.alpha};
  r.view_scale = c.view_scale;
  // Taken again here because add keeps its own count to itself, and the samples and statistics
  // below need this chunk's share alone.
  const size_t before = batch.terrain.size();
  add(batch, c, r, batch.terrain, [&] {
    encode_timed("Encode Chunk Vertices");
    renderer_append_chunk_quads(batch.terrain, quads);
  });
  const u64 vertices = batch.terrain.size() - before;
  encode_sample(static_cast<f64>(vertices));
  encode_sample(static_cast<f64>(vertices * sizeof(vertex_p2_size2_rot1_st2)));
  // Counted only for chunks that pass every check; the overflow messages in
  // dx_batch_check_capacity print these totals.
  frame_draw_stats.terrain_chunks += 1;
  frame_draw_stats.terrain_verts += vertices;
  frame_draw_stats.terrain_bytes += vertices * sizeof(vertex_p2_size2_rot1_st2);
}

// Glyphs wholly outside the clip would be cut by the scissor anyway; leaving them out keeps a long
// scrolled list (thousands of lines, few shown) inside the frame's text vertex space. Screen-space
// glyphs only: their corners are in the same target pixels as the clip.
void drop_glyphs_outside_clip(std::vector<HbGpuVertex>& vertices, size_t first, const ClipRect& clip) {
  constexpr size_t GLYPH_VERTICES = 6;
  // Write position of an in-place compaction. It starts at first, so vertices of earlier commands
  // are untouched, and it never passes the glyph being read.
  size_t kept = first;
  for (size_t glyph = first; glyph + GLYPH_VERTICES <= vertices.size(); glyph += GLYPH_VERTICES) {
    // The bounds are taken over all six vertices, so the test does not depend on the order of the
    // corners.
    vec2 lo = vertices[glyph].a_position, hi = lo;
    for (size_t v = glyph + 1; v < glyph + GLYPH_VERTICES; v++) {
      lo = {std::min(lo.x, vertices[v].a_position.x), std::min(lo.y, vertices[v].a_position.y)};
      hi = {std::max(hi.x, vertices[v].a_position.x), std::max(hi.y, vertices[v].a_position.y)};
    }
    // Touching an edge counts as outside: with the clip starting at x = 100, a glyph ending at
    // exactly 100 covers none of it and is dropped.
    const bool outside =
        hi.x <= clip.x || lo.x >= clip.x + clip.width || hi.y <= clip.y || lo.y >= clip.y + clip.height;
    if (outside) continue;
    // The gap is a multiple of six, so source and destination never overlap. With three glyphs
    // from index 0 and the first dropped, 6..11 move to 0..5 and 12..17 to 6..11.
    if (kept != glyph) std::copy_n(vertices.begin() + s64(glyph), GLYPH_VERTICES, vertices.begin() + s64(kept));
    kept += GLYPH_VERTICES;
  }
  // Cuts the leftovers of moved and dropped glyphs; in the example above 18 vertices become 12.
  vertices.resize(kept);
}

// Does not use add, which would open the group first: here the glyphs are built and clipped
// before, so text that is wholly cut away leaves no empty group.
void build_gpu_text(FrameBatch& batch, const RenderCommand& c) {
  const Gpu_Text_Encoding& gt = gpu_text_encoding;
  if (!gt.ready || !gt.ready() || !gt.build_quads) return;
  const GpuText_Payload& t = c.gpu_text;
  const size_t before = batch.gpu_text.size();
  gt.build_quads(batch.gpu_text, t.text, t.position, t.pixel_size);
  // Removes only vertices from before onwards, so before remains the right first index for the
  // group.
  if (c.clip.enabled && t.space == COMMAND_SPACE_SCREEN) drop_glyphs_outside_clip(batch.gpu_text, before, c.clip);
  const size_t added = batch.gpu_text.size() - before;
  if (added == 0) return;
  // The colour is the group's tint, not vertex data, so neighbouring texts in different colours
  // become separate draws. The temporary request supplies two zero words and lives until the call
  // returns.
  dx_begin_group(batch.groups, gt.atlas_srv ? gt.atlas_srv().ptr : 0, static_cast<u8>(RenderCommandKind::GpuText),
                 t.space, DX_TOPOLOGY_TRIANGLE_LIST, static_cast<u8>(VertexSource::GPU_TEXT), static_cast<s32>(before),
                 t.colour, c.clip, c.target, c.keep, Group_Request{}.extra, c.view_scale, 0);
  batch.groups.back().count += static_cast<s32>(added);
}

void build_immediate(FrameBatch& batch, const RenderCommand& c) {
  const Immediate_Payload& im = c.immediate;
  // No texture means plain colour through the white texture, but a texture that was given and is
  // not usable skips the command.
  if (im.texture && !texture_usable(im.texture)) return;
  const u64 texture = im.texture ? im.texture->_.gpu_handle.ptr : white_handle();
  // Reached with zero only through the white texture, when it has no descriptor yet.
  if (texture == 0) return;
  const bool lines = im.primitive == IMMEDIATE_LINES;
  Group_Request r;
  r.texture = texture;
  // Any primitive other than lines is drawn as a triangle list. These ids are shared with the quad
  // and line builders, so immediate vertices can join a neighbouring group of theirs with equal
  // state.
  r.pipeline = lines ? RenderCommandKind::Line : RenderCommandKind::TexturedQuad;
  r.space = im.space;
  r.topology = lines ? DX_TOPOLOGY_LINE_LIST : DX_TOPOLOGY_TRIANGLE_LIST;
  r.view_scale = c.view_scale;
  add(batch, c, r, batch.main,
      [&] { renderer_make_immediate_vertices(batch.main, immediate_vertices, im.first, im.count); });
}

void build_radiance_cascade(FrameBatch& batch, const RenderCommand& c) {
  const RadianceCascade_Payload& p = c.radiance_cascade;
  // The target is required here, unlike in the resolve pass, because its size gives the fullscreen
  // quad.
  if (!render_target_valid(p.field) || !c.target) return;
  Group_Request r;
  r.texture = p.field->srv_gpu_handle.ptr;
  r.pipeline = RenderCommandKind::RadianceCascade;
  r.source = VertexSource::TEXT;
  // The texture word covers only the field, so the upper cascade goes into extra; passes that read
  // the same field with different upper cascades then stay apart.
  r.extra[0] = target_word(p.upper);
  // Fixed, because the encoder builds this pass's uniforms without the view scale; the command's
  // own value would only keep otherwise equal groups apart.
  r.view_scale = 1.0f;
  add(batch, c, r, batch.text,
      [&] { renderer_make_fullscreen_quad_vertices(batch.text, c.target->width, c.target->height); });
  batch.groups.back().cascade_pass = Cascade_Pass{p.field, p.upper, p.cascade};
}

void build_radiance_resolve(FrameBatch& batch, const RenderCommand& c) {
  const RadianceResolve_Payload& p = c.radiance_resolve;
  if (!render_target_valid(p.scene) || !render_target_valid(p.cascade0)) return;
  Group_Request r;
  r.texture = p.scene->srv_gpu_handle.ptr;
  r.pipeline = RenderCommandKind::RadianceResolve;
  r.source = VertexSource::TEXT;
  r.extra[0] = target_word(p.cascade0);
  r.view_scale = 1.0f;
  // A null target means the swap chain, whose quad takes the frame's size instead.
  const s32 width = c.target ? c.target->width : render_frame_state.width;
  const s32 height = c.target ? c.target->height : render_frame_state.height;
  add(batch, c, r, batch.text, [&] { renderer_make_fullscreen_quad_vertices(batch.text, width, height); });
  batch.groups.back().resolve_pass = Resolve_Pass{p.scene, p.cascade0};
}

using Build = void (*)(FrameBatch& batch, const RenderCommand& c);
// By kind, 0 to 12; Text (7) is never produced and has no encoding.
constexpr Build BUILDERS[13] = {
    nullptr,
    build_fog,
    build_textured_quad,
    build_render_target_quad,
    build_panel,
    build_colored_quad,
    build_line,
    nullptr,
    build_chunk,
    build_gpu_text,
    build_immediate,
    build_radiance_cascade,
    build_radiance_resolve,
};

// A disabled clip is the whole target, whatever its values.
bool clips_equal(const ClipRect& a, const ClipRect& b) {
  if (a.enabled != b.enabled) return false;
  // Both are disabled at this point, so leftover rectangle values must not prevent a merge.
  if (!a.enabled) return true;
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// Floats compare as floats, so a NaN tint or view scale never merges.
bool same_state(const DrawGroup& last, u64 texture, u8 pipeline, u8 space, s32 topology, u8 source, vec4 tint,
                const ClipRect& clip, const RenderTarget* target, const u64 extra[2], f32 view_scale,
                u8 pipeline_selector) {
  // The command's keep flag is not compared: it is read when an offscreen pass opens, so a merged
  // group goes by its first command's flag.
  return last.space == space && last.pipeline == pipeline && last.texture == texture && last.source == source &&
         last.topology == topology && last.tint.x == tint.x && last.tint.y == tint.y && last.tint.z == tint.z &&
         last.tint.w == tint.w && clips_equal(last.clip, clip) && last.target == target && last.extra[0] == extra[0] &&
         last.extra[1] == extra[1] && last.pipeline_selector == pipeline_selector && last.view_scale == view_scale;
}

}  // namespace batch_building

void dx_build_batch(FrameBatch& batch, const RenderCommand& command) {
  // Guards the table index: BUILDERS ends at 12, so a larger kind would read past it.
  if (command.kind < 1 || command.kind > 12) return;
  // A null entry, as for kind 7, drops the command without a group.
  if (batch_building::Build build = batch_building::BUILDERS[command.kind]) build(batch, command);
}

void dx_begin_group(std::vector<DrawGroup>& groups, u64 texture, u8 pipeline, u8 space, s32 topology, u8 source,
                    s32 first, vec4 tint, const ClipRect& clip, RenderTarget* target, u8 keep, const u64 extra[2],
                    f32 view_scale, u8 pipeline_selector) {
  // Only the last group is considered, so a group never gathers vertices that are not contiguous.
  if (!groups.empty() && batch_building::same_state(groups.back(), texture, pipeline, space, topology, source, tint,
                                                    clip, target, extra, view_scale, pipeline_selector)) {
    // The group's first and count stay as they are; the caller adds its new vertices to count.
    return;
  }
  DrawGroup& g = groups.emplace_back();
  g.texture = texture;
  g.pipeline = pipeline;
  g.space = space;
  g.tint = tint;
  g.topology = topology;
  g.source = source;
  g.first = first;
  // Stays zero until the caller knows how many vertices it added.
  g.count = 0;
  g.clip = clip;
  g.target = target;
  g.keep = keep;
  g.view_scale = view_scale;
  g.extra[0] = extra[0];
  g.extra[1] = extra[1];
  g.pipeline_selector = pipeline_selector;
}

// Limits are in bytes and inclusive: a text stream of exactly 16777216 bytes passes under the
// default. GPU text is not tested here, since the encoder drops only that text when it is too
// large, whereas a failure here leaves the frame with a cleared back buffer.
bool dx_batch_check_capacity(const Batch_Counts& n, const Batch_Limits& limits) {
  const Frame_Draw_Stats& s = frame_draw_stats;
  const u64 main_bytes = n.main * sizeof(MainVertex);
  if (main_bytes > limits.main) {
    log_error(Log_Subsystem::RENDERER,
              "D3D12 main vertex buffer overflow: vertices=% bytes=% limit=% groups=% last_pipeline=% "
              "terrain_chunks=% terrain_verts=% terrain_bytes=% blocks=% impostors=%.",
              n.main, main_bytes, limits.main, n.groups, render_command_kind_name(n.last_pipeline), s.terrain_chunks,
              s.terrain_verts, s.terrain_bytes, s.blocks, s.impostors);
    return false;
  }
  const u64 text_bytes = n.text * sizeof(TextBgVertex);
  if (text_bytes > limits.text) {
    log_error(Log_Subsystem::RENDERER,
              "D3D12 text vertex buffer overflow: vertices=% bytes=% limit=% groups=% last_pipeline=%.", n.text,
              text_bytes, limits.text, n.groups, render_command_kind_name(n.last_pipeline));
    return false;
  }
  const u64 terrain_bytes = n.terrain * sizeof(vertex_p2_size2_rot1_st2);
  if (terrain_bytes > limits.terrain) {
    log_error(Log_Subsystem::RENDERER,
              "D3D12 terrain vertex buffer overflow: vertices=% bytes=% limit=% terrain_chunks=% terrain_verts=% "
              "terrain_bytes=%.",
              n.terrain, terrain_bytes, limits.terrain, s.terrain_chunks, s.terrain_verts, s.terrain_bytes);
    return false;
  }
  return true;
}

bool dx_batch_check_capacity(const FrameBatch& batch, const Batch_Limits& limits) {
  Batch_Counts n;
  n.main = batch.main.size();
  n.text = batch.text.size();
  n.terrain = batch.terrain.size();
  n.groups = batch.groups.size();
  // Used only in the log messages; an empty group list has no back() to read.
  n.last_pipeline = batch.groups.empty() ? 0 : batch.groups.back().pipeline;
  return dx_batch_check_capacity(n, limits);
}

// Assigning a fresh batch releases the vectors' storage, whereas the clear calls at the start of
// each frame keep it for reuse.
void dx_batch_free(FrameBatch& batch) { batch = FrameBatch{}; }
