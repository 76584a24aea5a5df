// The frame encoder: sort, batch, limits, upload, then the groups walked in order through passes
// on the swap chain or offscreen targets, one uniform block and one draw each. Every way out
// leaves the swap chain's pass open for Dear ImGui.
// State: main thread only, inside frame submission.
#include <cstring>

#include "engine/graphics/encode/encode_steps.h"
#include "engine/graphics/vulkan/pipelines.h"
#include "engine/log/log.h"

namespace frame_encoding {

const Encoder_Backend* installed_backend = nullptr;  // null: the GPU one

// The encoder's total, recorded last on every way out.
struct Total_Sample {
  s64 start = perf_ticks();
  ~Total_Sample() { encode_sample(perf_ticks_to_ms(perf_ticks() - start)); }
};

// One uniform block, as large as the largest the pipelines read.
struct Uniform_Block {
  alignas(16) u8 bytes[DX_UNIFORM_SLOT_SIZE];
  u64 size = 0;
  template <typename Block>
  void set(const Block& block) {
    static_assert(sizeof(Block) <= DX_UNIFORM_SLOT_SIZE);
    std::memcpy(bytes, &block, sizeof(Block));
    size = sizeof(Block);
  }
};

bool is_rgba8(const RenderTarget* target) { return target && target->format == RenderTargetFormat::RGBA8; }

// The pipeline state of a group, or null to skip it. A stand-in is taken only when it reads the
// same vertex layout with the same topology: the textured quad stands in for the panel, but for
// neither the line (line list) nor the chunk (terrain vertices), whose draws it would misread.
VkPipeline choose_pipeline(const DrawGroup& g) {
  const Dx_Pipelines& p = dx_pipelines;
  const bool rgba8 = is_rgba8(g.target);
  const bool opaque = g.pipeline_selector != 0;
  switch (static_cast<RenderCommandKind>(g.pipeline)) {
    case RenderCommandKind::Fog: return p.pso_fog;
    case RenderCommandKind::TexturedQuad: return rgba8 ? p.pso_textured_quad_rgba8 : p.pso_textured_quad;
    case RenderCommandKind::RenderTargetQuad:
      if (rgba8) return opaque ? p.pso_render_target_quad_rgba8_opaque : p.pso_render_target_quad_rgba8;
      return opaque ? p.pso_render_target_quad_opaque : p.pso_render_target_quad;
    case RenderCommandKind::Panel: return p.pso_panel ? p.pso_panel : p.pso_textured_quad;
    case RenderCommandKind::ColoredQuad: return p.pso_textured_quad;
    case RenderCommandKind::Line: return p.pso_line;
    case RenderCommandKind::Chunk: return p.pso_chunk;
    case RenderCommandKind::GpuText:
      // The one text pipeline draws into the swap chain's format, which only SRGBA8 targets share;
      // into any other target its draw would be invalid.
      if (g.target && g.target->format != RenderTargetFormat::SRGBA8) return VK_NULL_HANDLE;
      return gpu_text_encoding.pipeline ? gpu_text_encoding.pipeline() : VK_NULL_HANDLE;
    case RenderCommandKind::RadianceCascade: return p.pso_radiance_cascade;
    case RenderCommandKind::RadianceResolve: return p.pso_radiance_resolve;
    default: return VK_NULL_HANDLE;
  }
}

Uniform_Block make_uniform_block(const DrawGroup& g, s32 width, s32 height) {
  Uniform_Block block;
  switch (static_cast<RenderCommandKind>(g.pipeline)) {
    case RenderCommandKind::Fog: block.set(dx_make_fog_uniforms(g.fog)); break;
    case RenderCommandKind::Panel: block.set(dx_make_panel_uniforms(g.panel, width, height)); break;
    case RenderCommandKind::RadianceCascade:
      block.set(dx_make_radiance_cascade_uniforms(g.cascade_pass, width, height));
      break;
    case RenderCommandKind::RadianceResolve:
      block.set(dx_make_radiance_resolve_uniforms(g.resolve_pass, width, height));
      break;
    case RenderCommandKind::GpuText: {
      u8 text[112] = {};
      if (gpu_text_encoding.make_uniforms) gpu_text_encoding.make_uniforms(g.space == 1, g.tint, width, height, text);
      block.set(text);
      break;
    }
    default: block.set(dx_make_uniforms(g.space, width, height, g.view_scale, g.tint.w)); break;
  }
  return block;
}

// Copies the streams to the frame slot's buffers; false drops the frame.
bool upload_vertices(const Encoder_Backend& be, Dx_Command_List list, const FrameBatch& b, bool gpu_text_dropped) {
  encode_timed("Encode Upload Vertices");
  const u64 main_bytes = b.main.size() * sizeof(MainVertex);
  const u64 text_bytes = b.text.size() * sizeof(TextBgVertex);
  const u64 terrain_bytes = b.terrain.size() * sizeof(vertex_p2_size2_rot1_st2);
  const u64 gpu_text_bytes = gpu_text_dropped ? 0 : b.gpu_text.size() * sizeof(HbGpuVertex);
  encode_sample(static_cast<f64>(main_bytes + text_bytes + terrain_bytes + gpu_text_bytes));
  if (!be.ensure_vertex_capacity(main_bytes, terrain_bytes)) return false;
  if (main_bytes > 0) {
    const s64 start = perf_ticks();
    be.upload(VertexSource::MAIN, b.main.data(), main_bytes);
    encode_sample(perf_ticks_to_ms(perf_ticks() - start));
  }
  if (terrain_bytes > 0) be.upload(VertexSource::TERRAIN, b.terrain.data(), terrain_bytes);
  if (text_bytes > 0) be.upload(VertexSource::TEXT, b.text.data(), text_bytes);
  if (gpu_text_bytes > 0) {
    const Gpu_Text_Encoding& gt = gpu_text_encoding;
    if (gt.atlas_dirty && gt.atlas_dirty() && gt.upload_atlas) gt.upload_atlas(list);
    be.upload(VertexSource::GPU_TEXT, b.gpu_text.data(), gpu_text_bytes);
  }
  return true;
}

// The pass open while the groups are walked.
struct Pass_State {
  enum Open : u8 { NONE, SWAPCHAIN, OFFSCREEN } open = NONE;
  RenderTarget* target = nullptr;  // of an offscreen pass
  bool swapchain_begun = false;
};

// Leaving an offscreen target readies it for sampling by later groups.
void leave_offscreen(const Encoder_Backend& be, Dx_Command_List list, const Pass_State& pass) {
  if (pass.open == Pass_State::OFFSCREEN) {
    be.transition_render_target(list, pass.target, DX_STATE_PIXEL_SHADER_RESOURCE);
  }
}

// Makes the group's target the open pass; false when its offscreen pass cannot begin (the next
// group with that target tries again). The swap chain is cleared by its first pass only.
bool enter_pass(const Encoder_Backend& be, Dx_Command_List list, VkImage back_buffer, u32 index, const DrawGroup& g,
                Pass_State& pass) {
  const bool stays =
      g.target ? pass.open == Pass_State::OFFSCREEN && pass.target == g.target : pass.open == Pass_State::SWAPCHAIN;
  if (stays) return true;
  leave_offscreen(be, list, pass);
  if (g.target) {
    const bool begun = be.begin_offscreen_pass(list, g.target, g.keep);
    pass.open = begun ? Pass_State::OFFSCREEN : Pass_State::NONE;
    pass.target = begun ? g.target : nullptr;
    return begun;
  }
  be.begin_swapchain_pass(list, back_buffer, index, !pass.swapchain_begun);
  pass.swapchain_begun = true;
  pass.open = Pass_State::SWAPCHAIN;
  pass.target = nullptr;
  return true;
}

void walk_groups(const Encoder_Backend& be, Dx_Command_List list, VkImage back_buffer, u32 index, FrameBatch& b,
                 bool gpu_text_dropped, s32 window_width, s32 window_height, Pass_State& pass) {
  for (size_t i = 0; i < b.groups.size(); i++) {
    const DrawGroup& g = b.groups[i];
    if (gpu_text_dropped && g.pipeline == static_cast<u8>(RenderCommandKind::GpuText)) continue;
    VkPipeline pso = choose_pipeline(g);
    if (!pso) continue;
    if (!enter_pass(be, list, back_buffer, index, g, pass)) continue;

    const s32 width = g.target ? g.target->width : window_width;
    const s32 height = g.target ? g.target->height : window_height;
    be.set_scissor(list, g.clip, width, height);

    Dx_Gpu_Handle texture{g.texture};
    if (g.pipeline == static_cast<u8>(RenderCommandKind::RadianceCascade) ||
        g.pipeline == static_cast<u8>(RenderCommandKind::RadianceResolve)) {
      const bool cascade = g.pipeline == static_cast<u8>(RenderCommandKind::RadianceCascade);
      const Dx_Staged_Pair pair = cascade ? be.stage_srv_pair(g.cascade_pass.field, g.cascade_pass.upper)
                                          : be.stage_srv_pair(g.resolve_pass.scene, g.resolve_pass.cascade0);
      if (!pair.ok) {
        log_error(Log_Subsystem::RENDERER,
                  "D3D12: radiance-cascade descriptor staging exhausted at % groups; dropping the pass.", i);
        continue;
      }
      texture = pair.handle;
    }

    const Uniform_Block block = make_uniform_block(g, width, height);
    if (!be.draw_group(list, pso, block.bytes, block.size, texture, g.source, g.topology, g.first, g.count)) {
      log_error(Log_Subsystem::RENDERER, "D3D12: uniform ring overflow at % groups; dropping the rest.", i);
      return;
    }
    b.uniform_offset += DX_UNIFORM_SLOT_SIZE;
  }
}

void encode(Dx_Command_List list, VkImage back_buffer, u32 index) {
  const Encoder_Backend& be = installed_backend ? *installed_backend : gpu_encoder_backend();
  Total_Sample total;
  encode_sample(static_cast<f64>(render_commands.size()));
  {
    encode_timed("Encode Sort Commands");
    renderer_sort_commands();
  }
  FrameBatch& b = frame_batch;
  b.main.clear();
  b.text.clear();
  b.gpu_text.clear();
  b.terrain.clear();
  b.groups.clear();
  b.uniform_offset = 0;
  {
    encode_timed("Encode Build Batch");
    for (const RenderCommand& command : render_commands) dx_build_batch(b, command);
  }
  encode_sample(static_cast<f64>(b.groups.size()));
  encode_sample(static_cast<f64>(b.main.size() + b.text.size() + b.gpu_text.size() + b.terrain.size()));

  // Nothing to draw, or a frame over its limits: the cleared back buffer alone (Dear ImGui still
  // draws over it).
  if ((b.main.empty() && b.text.empty() && b.gpu_text.empty() && b.terrain.empty()) ||
      !dx_batch_check_capacity(b, Batch_Limits{})) {
    be.begin_swapchain_pass(list, back_buffer, index, true);
    return;
  }
  const u64 gpu_text_bytes = b.gpu_text.size() * sizeof(HbGpuVertex);
  const bool gpu_text_dropped = gpu_text_bytes > GPU_TEXT_VERTEX_LIMIT_BYTES;
  if (gpu_text_dropped) {
    log_error(Log_Subsystem::RENDERER, "D3D12 gpu_text vertex buffer overflow: % bytes (limit %); dropping.",
              gpu_text_bytes, GPU_TEXT_VERTEX_LIMIT_BYTES);
  }
  if (!upload_vertices(be, list, b, gpu_text_dropped)) {
    be.begin_swapchain_pass(list, back_buffer, index, true);
    return;
  }

  s32 window_width = 0, window_height = 0;
  be.window_pixel_size(&window_width, &window_height);
  be.bind_root(list);
  b.uniform_offset = 0;

  Pass_State pass;
  {
    encode_timed("Encode Draw Groups");
    walk_groups(be, list, back_buffer, index, b, gpu_text_dropped, window_width, window_height, pass);
  }
  // The swap chain's pass is left open for Dear ImGui.
  leave_offscreen(be, list, pass);
  if (pass.open != Pass_State::SWAPCHAIN) be.begin_swapchain_pass(list, back_buffer, index, !pass.swapchain_begun);
}

}  // namespace frame_encoding

void set_encoder_backend(const Encoder_Backend* backend) { frame_encoding::installed_backend = backend; }

void dx_encode_frame_commands(Dx_Command_List list, VkImage back_buffer, u32 index) {
  frame_encoding::encode(list, back_buffer, index);
}

void install_frame_encoder() {
  dx_set_frame_encoder({dx_encode_frame_commands, [] { dx_batch_free(frame_batch); }});
}
