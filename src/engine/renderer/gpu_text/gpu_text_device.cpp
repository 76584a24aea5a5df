// GPU text on the GPU: set-up and teardown, the atlas texture and its staging buffer, the upload
// of new fields, and the text pipeline with its shaders.
// State: `gpu_text`, main thread only.
#include <cstring>
#include <string>

#include "engine/format.h"
#include "engine/graphics/vulkan/pipelines.h"
#include "engine/log/log.h"
#include "engine/metrics.h"
#include "engine/renderer/gpu_text/gpu_text.h"
#include "engine/renderer/shader.h"

namespace {

// The block and the atlas as both stages declare them.
constexpr std::string_view SHADER_PRELUDE = R"(
cbuffer HbGpuUniforms : register(b0) {
  row_major float4x4 matViewProjection;
  float2 viewport;
  float gamma;
  float edgeSharpening;
  float4 foreground;
  float debug;
};

struct Fragment_Input {
  float4 position : SV_Position;
  float2 cell_texel : TEXCOORD0;
  nointerpolation float4 cell : TEXCOORD1;  // top-left texel, then width and height
  nointerpolation float texels_per_pixel : TEXCOORD2;
};
)";

// The vertex layout carries atlas data under borrowed semantics: a_normal is the cell's width and
// height in texels, and a_glyphLoc packs the cell's corner with x in the low 16 bits and y in the
// high 16, so 0x00400010 means x 16, y 64. a_emPerPos is texels per position unit. Taking the
// length of the matrix row's first two entries keeps the scale right under rotation: with 2/1920
// there and a viewport 1920 wide, one unit is one pixel, and 3 texels per unit gives 3 texels per
// pixel.
constexpr std::string_view VERTEX_TEXT = R"(
struct Vertex_Input {
  [[vk::location(0)]] float2 a_position : POSITION;
  [[vk::location(1)]] float2 a_texcoord : TEXCOORD0;
  [[vk::location(2)]] float2 a_normal : NORMAL;
  [[vk::location(3)]] float a_emPerPos : TEXCOORD1;
  [[vk::location(4)]] uint a_glyphLoc : TEXCOORD2;
};

Fragment_Input vertex_main(Vertex_Input input) {
  Fragment_Input output;
  output.position = mul(matViewProjection, float4(input.a_position, 0.0, 1.0));
  output.cell_texel = input.a_texcoord;
  output.cell = float4(float(input.a_glyphLoc & 0xFFFFu), float(input.a_glyphLoc >> 16), input.a_normal);
  // Screen pixels per position unit: the projection's x scale over half the viewport's width.
  float pixels_per_unit = length(float2(matViewProjection[0][0], matViewProjection[0][1])) * viewport.x * 0.5;
  output.texels_per_pixel = input.a_emPerPos / max(pixels_per_unit, 1e-6);
  return output;
}
)";

// The field's byte 128 is the outline; 128 steps reach FIELD_SPREAD texels.
constexpr std::string_view FRAGMENT_TEXT = R"(
Texture2D<float4> hb_gpu_atlas : register(t0);
SamplerState atlas_sampler : register(s2);

float4 fragment_main(Fragment_Input input) : SV_Target {
  // Half a texel inside the cell, so that filtering never reads a neighbouring glyph's field.
  float2 texel = input.cell.xy + clamp(input.cell_texel, 0.5, input.cell.zw - 0.5);
  float width, height;
  hb_gpu_atlas.GetDimensions(width, height);
  float field = hb_gpu_atlas.Sample(atlas_sampler, texel / float2(width, height)).r;
  if (debug > 0.0) return float4(field, field, field, 1.0);
  float distance_texels = (field * 255.0 - 128.0) * (FIELD_SPREAD / 128.0);
  float coverage = saturate(distance_texels / input.texels_per_pixel * edgeSharpening + 0.5);
  if (gamma != 1.0) coverage = pow(coverage, gamma);
  float alpha = foreground.a * coverage;
  return float4(foreground.rgb * alpha, alpha);
}
)";

// The prelude goes first because vertex_main uses its uniforms and returns its Fragment_Input.
std::string vertex_source() { return std::string(SHADER_PRELUDE) + std::string(VERTEX_TEXT); }

// Writes the spread into the shader as a constant, so the decoding uses the same number that
// dx_gpu_text_open_font gives FreeType. Byte 128 decodes to distance 0 and coverage 0.5; byte 192
// lies half a spread inside the outline.
std::string fragment_source() {
  // Only the % is replaced; the ".0" after it is literal text, so a spread of 4 would come out as
  // the float literal 4.0.
  return tprint("static const float FIELD_SPREAD = %.0;\n", GPU_TEXT_FIELD_SPREAD) + std::string(SHADER_PRELUDE) +
         std::string(FRAGMENT_TEXT);
}

// The five inputs of HbGpuVertex, one buffer, per vertex.
constexpr VkVertexInputAttributeDescription VERTEX_ATTRIBUTES[] = {
    {0, 0, VK_FORMAT_R32G32_SFLOAT, offsetof(HbGpuVertex, a_position)},
    {1, 0, VK_FORMAT_R32G32_SFLOAT, offsetof(HbGpuVertex, a_texcoord)},
    {2, 0, VK_FORMAT_R32G32_SFLOAT, offsetof(HbGpuVertex, a_normal)},
    {3, 0, VK_FORMAT_R32_SFLOAT, offsetof(HbGpuVertex, a_emPerPos)},
    {4, 0, VK_FORMAT_R32_UINT, offsetof(HbGpuVertex, a_glyphLoc)},
};

}  // namespace

// A step that fails returns at once and leaves what earlier steps made in `gpu_text`, where
// dx_gpu_text_deinit finds it.
bool dx_gpu_text_init() {
  Gpu_Text_State& s = gpu_text;
  if (s.ready) return true;
  {
    timed("D3D12 GPU Text HarfBuzz Setup");
    if (!dx_gpu_text_open_font()) return false;
  }
  {
    timed("D3D12 GPU Text Create Atlas");
    s.atlas = dx_create_texture_resource(GPU_TEXT_ATLAS_TEXELS, GPU_TEXT_ATLAS_TEXELS, DX_FORMAT_R8_UNORM,
                                         "CreateCommittedResource(atlas)");
    if (!s.atlas) return false;
    s.atlas_srv_slot = dx_alloc_srv_slot();
    s.atlas_srv = dx_srv_gpu_handle(s.atlas_srv_slot);
    dx_write_srv(dx_srv_cpu_handle(s.atlas_srv_slot), s.atlas->view);
  }
  {
    timed("D3D12 GPU Text Create Atlas Staging");
    // As large as the atlas cap, because the staging buffer mirrors cpu_atlas byte for byte.
    // dx_gpu_lookup_glyph refuses a field that would pass the cap, which keeps the upload's memcpy
    // within this buffer.
    const Dx_Mapped_Buffer staging = dx_create_upload_buffer(GPU_TEXT_ATLAS_CAP_BYTES);
    if (!staging.resource) {
      log_error(Log_Subsystem::RENDERER, "D3D12 GPU text: failed to create atlas staging buffer.");
      return false;
    }
    s.staging = staging.resource;
    s.staging_cpu = static_cast<u8*>(staging.cpu);
  }
  {
    timed("D3D12 GPU Text Build Pipeline");
    if (!dx_gpu_build_pipeline()) return false;
  }
  // Set last: until then dx_gpu_build_quads emits nothing and measuring uses its fixed
  // proportions.
  s.ready = true;
  log_info(Log_Subsystem::RENDERER, "D3D12 HarfBuzz GPU text pipeline ready.");
  return true;
}

void dx_gpu_text_deinit() {
  Gpu_Text_State& s = gpu_text;
  if (s.pipeline && dx.device) vkDestroyPipeline(dx.device, s.pipeline, nullptr);
  dx_release(s.staging);
  dx_release(s.atlas);
  // The GPU handle, filled in right after the slot is allocated, tells whether there is a slot to
  // give back.
  if (s.atlas_srv.ptr != 0) dx_free_srv_slot(s.atlas_srv_slot);
  // Must run before the reset below, which would lose the font handles it reads from the state.
  dx_gpu_text_close_font();
  // The glyph cache, shelf position and uploaded byte count go too: they describe the released
  // texture, and a later init starts with a new one.
  s = Gpu_Text_State();
}

// The pipeline handle is both the result and the success test, so it must be null on entry. If
// either module is missing, creation is skipped and the null handle makes this return false.
bool dx_gpu_build_pipeline() {
  std::vector<u8> vertex_code;
  {
    timed("D3D12 GPU Text Compile Vertex Shader");
    vertex_code = compile_single_stage_shader("_hb_gpu_dx_vert", vertex_source(), "vertex_main", SHADER_STAGE_VERTEX);
  }
  if (vertex_code.empty()) {
    log_error(Log_Subsystem::RENDERER, "D3D12 GPU text: failed to compile vertex shader.");
    return false;
  }
  std::vector<u8> fragment_code;
  {
    timed("D3D12 GPU Text Compile Fragment Shader");
    fragment_code =
        compile_single_stage_shader("_hb_gpu_dx_frag", fragment_source(), "fragment_main", SHADER_STAGE_FRAGMENT);
  }
  if (fragment_code.empty()) {
    log_error(Log_Subsystem::RENDERER, "D3D12 GPU text: failed to compile fragment shader.");
    return false;
  }
  timed("D3D12 GPU Text Create Pipeline");
  VkShaderModule vertex = dx_create_shader_module(vertex_code.data(), vertex_code.size());
  VkShaderModule fragment = dx_create_shader_module(fragment_code.data(), fragment_code.size());
  if (vertex && fragment) {
    Dx_Pipeline_Desc desc;
    desc.vertex = vertex;
    desc.pixel = fragment;
    desc.vertex_entry = "vertex_main";
    desc.pixel_entry = "fragment_main";
    desc.binding = {0, sizeof(HbGpuVertex), VK_VERTEX_INPUT_RATE_VERTEX};
    desc.attributes = VERTEX_ATTRIBUTES;
    desc.attribute_count = static_cast<u32>(std::size(VERTEX_ATTRIBUTES));
    desc.layout = dx_pipelines.root_signature;
    // A pipeline fits only targets of its own format. With an sRGB target the shader's output is
    // taken as linear, and the encoding happens on write.
    desc.target_format = VK_FORMAT_B8G8R8A8_SRGB;
    desc.alpha_blend = true;
    // fragment_main already multiplies the colour by alpha. Half-covered opaque white leaves it as
    // 0.5 in all four channels; blending that by alpha again would darken edges to 0.25.
    desc.premultiplied_alpha = true;
    // The draw has to set the topology itself; dx_gpu_build_quads emits six vertices per glyph,
    // two separate triangles.
    desc.dynamic_topology = true;
    // An injected failure stands in for the call, so that no pipeline is left behind.
    constexpr std::string_view LABEL = "CreateGraphicsPipelineState(GpuText)";
    VkResult result = VK_SUCCESS;
    if (!dx_take_injected_result(LABEL, &result)) result = dx_create_pipeline_state(desc, &gpu_text.pipeline);
    if (!dx_check(result, LABEL)) {
      if (gpu_text.pipeline) vkDestroyPipeline(dx.device, gpu_text.pipeline, nullptr);
      gpu_text.pipeline = VK_NULL_HANDLE;
    }
  }
  // A pipeline does not need its modules once it is created. Each is tested by itself, since one
  // may exist without the other.
  if (vertex) vkDestroyShaderModule(dx.device, vertex, nullptr);
  if (fragment) vkDestroyShaderModule(dx.device, fragment, nullptr);
  return gpu_text.pipeline != VK_NULL_HANDLE;
}

// Records the copy of fields added since the last upload; the list must be recording outside a
// render pass. uploaded_bytes is the high-water mark: with 5000 bytes in cpu_atlas and 3000
// uploaded, bytes 3000 to 4999 go to staging.
void dx_gpu_text_upload_atlas(Dx_Command_List list) {
  Gpu_Text_State& s = gpu_text;
  const s64 target = static_cast<s64>(s.cpu_atlas.size());
  // Equal sizes mean no new field. Leaving here also avoids a copy command with zero regions,
  // which Vulkan forbids.
  if (!s.atlas || !s.staging_cpu || target == 0 || target <= s.uploaded_bytes) {
    s.atlas_dirty = false;
    return;
  }
  // Only the tail: bytes already copied are never written again, neither here nor in the
  // staging buffer, so an earlier frame's copy still in flight is never disturbed.
  std::memcpy(s.staging_cpu + s.uploaded_bytes, s.cpu_atlas.data() + s.uploaded_bytes,
              static_cast<size_t>(target - s.uploaded_bytes));
  std::vector<VkBufferImageCopy> regions;
  regions.reserve(s.pending_cells.size());
  for (const Gpu_Text_Pending_Cell& cell : s.pending_cells) {
    VkBufferImageCopy region{};
    // An offset into cpu_atlas serves unchanged, because the staging buffer has the same layout.
    region.bufferOffset = cell.offset;
    // Counted in texels, one byte each here. store_field drops FreeType's row padding, so a row is
    // exactly as long as the cell is wide.
    region.bufferRowLength = cell.width;
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageOffset = {cell.x, cell.y, 0};
    region.imageExtent = {cell.width, cell.height, 1};
    regions.push_back(region);
  }
  // The old state is tracked because it differs between the first upload and later ones. It has to
  // be the real one for the cells already in the texture to survive the transition.
  dx_transition(list, s.atlas, s.atlas_state, DX_STATE_COPY_DEST);
  vkCmdCopyBufferToImage(list, s.staging->buffer, s.atlas->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                         static_cast<u32>(regions.size()), regions.data());
  dx_transition(list, s.atlas, DX_STATE_COPY_DEST, DX_STATE_PIXEL_SHADER_RESOURCE);
  s.atlas_state = DX_STATE_PIXEL_SHADER_RESOURCE;
  // Queue and byte count advance together, once the copy is recorded; otherwise the next upload
  // would repeat these cells or skip their bytes.
  s.pending_cells.clear();
  s.uploaded_bytes = target;
  s.uploads++;
  s.atlas_dirty = false;
}
