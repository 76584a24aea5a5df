/*
 * Turns a fixed table of descriptions into Vulkan graphics pipelines held in the global
 * dx_pipelines. The root signature has to be created first, since pipeline creation reads it from
 * there. dx_create_pipelines then walks the table: dx_build_pso picks the shader table's shader or
 * compiles a fallback, and dx_create_pso makes the Vulkan object from it. A hot reload repeats
 * that walk over filled slots, then destroys the pipelines it replaced, or parks them in the
 * retired list if the GPU could not be drained. Teardown empties the slots, the retired list and
 * the root signature.
 */
#include "engine/graphics/vulkan/pipelines.h"

#include <string>

#include "engine/log/log.h"
#include "engine/renderer/shader.h"
#include "engine/renderer/shader_fallback.h"

Dx_Pipelines dx_pipelines;

namespace {

// Offsets are running sums of the element sizes: 12 bytes of position, 16 of colour, 8 of texture
// data, 36 in all. An element's index here becomes its attribute location, so reordering the rows
// changes what the shaders read; the semantic names only reach the log.
constexpr Dx_Input_Element MAIN_ELEMENTS[] = {
    {"POSITION", 0, VK_FORMAT_R32G32B32_SFLOAT, 0, 0, VK_VERTEX_INPUT_RATE_VERTEX, 0},
    {"DATA_COLOUR", 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0, 12, VK_VERTEX_INPUT_RATE_VERTEX, 0},
    {"DATA_TEX", 0, VK_FORMAT_R32G32_SFLOAT, 0, 28, VK_VERTEX_INPUT_RATE_VERTEX, 0},
};
// Two pairs of floats, 8 bytes each, which gives the 16-byte stride in dx_input_layout.
constexpr Dx_Input_Element TEXT_BG_ELEMENTS[] = {
    {"POSITION", 0, VK_FORMAT_R32G32_SFLOAT, 0, 0, VK_VERTEX_INPUT_RATE_VERTEX, 0},
    {"DATA_TEX", 0, VK_FORMAT_R32G32_SFLOAT, 0, 8, VK_VERTEX_INPUT_RATE_VERTEX, 0},
};
// The terrain vertex's rotation (bytes 16-19) is no input.
constexpr Dx_Input_Element TERRAIN_QUAD_ELEMENTS[] = {
    {"POSITION", 0, VK_FORMAT_R32G32_SFLOAT, 0, 0, VK_VERTEX_INPUT_RATE_VERTEX, 0},
    {"DATA_SIZE", 0, VK_FORMAT_R32G32_SFLOAT, 0, 8, VK_VERTEX_INPUT_RATE_VERTEX, 0},
    {"DATA_TEX", 0, VK_FORMAT_R32G32_SFLOAT, 0, 20, VK_VERTEX_INPUT_RATE_VERTEX, 0},
};

using B = Builtin_Shader;
using L = Vertex_Input_Layout;
constexpr u32 TRIANGLE = DX_TOPOLOGY_TYPE_TRIANGLE;
// dx_create_pso replaces this zero with the swap chain's format at the time of the build.
constexpr u32 SWAP_CHAIN = 0;
constexpr u32 RGBA8 = DX_FORMAT_R8G8B8A8_UNORM;
// Rows are built from top to bottom and the first failure stops the walk, so their order decides
// which slots a partly failed rebuild has changed. Several rows share a pipeline name and differ
// in blending or target format: "render_target_quad" names four of them, so their log lines look
// alike and a source override by that name reaches all four.
const Dx_Pipeline_Row ROWS[DX_PIPELINE_COUNT] = {
    {&Dx_Pipelines::pso_textured_quad, "pso_textured_quad", "textured_quad", "", B::TEXTURED_QUAD, L::Main, TRIANGLE,
     true, SWAP_CHAIN},
    {&Dx_Pipelines::pso_textured_quad_rgba8, "pso_textured_quad_rgba8", "textured_quad", "", B::TEXTURED_QUAD, L::Main,
     TRIANGLE, true, RGBA8},
    {&Dx_Pipelines::pso_render_target_quad, "pso_render_target_quad", "render_target_quad", "render_target_quad_d3d12",
     B::RENDER_TARGET_QUAD, L::Main, TRIANGLE, true, SWAP_CHAIN},
    {&Dx_Pipelines::pso_render_target_quad_opaque, "pso_render_target_quad_opaque", "render_target_quad",
     "render_target_quad_d3d12", B::RENDER_TARGET_QUAD, L::Main, TRIANGLE, false, SWAP_CHAIN},
    {&Dx_Pipelines::pso_render_target_quad_rgba8, "pso_render_target_quad_rgba8", "render_target_quad",
     "render_target_quad_d3d12", B::RENDER_TARGET_QUAD, L::Main, TRIANGLE, true, RGBA8},
    {&Dx_Pipelines::pso_render_target_quad_rgba8_opaque, "pso_render_target_quad_rgba8_opaque", "render_target_quad",
     "render_target_quad_d3d12", B::RENDER_TARGET_QUAD, L::Main, TRIANGLE, false, RGBA8},
    {&Dx_Pipelines::pso_panel, "pso_panel", "panel", "", B::PANEL, L::Main, TRIANGLE, true, SWAP_CHAIN},
    {&Dx_Pipelines::pso_text, "pso_text", "text", "", B::TEXT, L::TextBg, TRIANGLE, true, SWAP_CHAIN},
    {&Dx_Pipelines::pso_fog, "pso_fog", "fog", "", B::FOG, L::TextBg, TRIANGLE, false, SWAP_CHAIN},
    {&Dx_Pipelines::pso_chunk, "pso_chunk", "chunk", "", B::CHUNK, L::TerrainQuad, TRIANGLE, true, SWAP_CHAIN},
    {&Dx_Pipelines::pso_line, "pso_line", "line", "", B::LINE, L::Main, DX_TOPOLOGY_TYPE_LINE, false, SWAP_CHAIN},
    {&Dx_Pipelines::pso_radiance_cascade, "pso_radiance_cascade", "radiance_cascade", "", B::RADIANCE_CASCADE,
     L::TextBg, TRIANGLE, false, DX_FORMAT_R16G16B16A16_FLOAT},
    {&Dx_Pipelines::pso_radiance_resolve, "pso_radiance_resolve", "radiance_resolve", "", B::RADIANCE_RESOLVE,
     L::TextBg, TRIANGLE, false, SWAP_CHAIN},
};

// Owned copies, so the views passed to dx_override_builtin_source need not outlive that call. An
// empty name means that no override is set.
std::string overridden_pipeline;
std::string overriding_source;

const char* topology_type_name(u32 type) {
  switch (type) {
    case DX_TOPOLOGY_TYPE_POINT: return "POINT";
    case DX_TOPOLOGY_TYPE_LINE: return "LINE";
    case DX_TOPOLOGY_TYPE_TRIANGLE: return "TRIANGLE";
    case DX_TOPOLOGY_TYPE_PATCH: return "PATCH";
    default: return "UNKNOWN";
  }
}

// Gives the list form of each type, with triangles for unknown values. As the topology is dynamic
// state, this mainly fixes the class a draw's topology belongs to.
VkPrimitiveTopology vk_topology(u32 type) {
  switch (type) {
    case DX_TOPOLOGY_TYPE_POINT: return VK_PRIMITIVE_TOPOLOGY_POINT_LIST;
    case DX_TOPOLOGY_TYPE_LINE: return VK_PRIMITIVE_TOPOLOGY_LINE_LIST;
    case DX_TOPOLOGY_TYPE_PATCH: return VK_PRIMITIVE_TOPOLOGY_PATCH_LIST;
    default: return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  }
}

const char* shader_target_name(u32 target) { return target == SHADER_TARGET_SPIRV ? "SPIRV" : "UNKNOWN"; }

const char* input_rate_name(VkVertexInputRate rate) {
  return rate == VK_VERTEX_INPUT_RATE_INSTANCE ? "VK_VERTEX_INPUT_RATE_INSTANCE" : "VK_VERTEX_INPUT_RATE_VERTEX";
}

const void* address(const void* p) { return p; }
// Vulkan's non-dispatchable handles are pointers on 64-bit platforms and may be 64-bit integers
// elsewhere; reinterpret_cast accepts both.
template <typename Handle>
const void* handle_address(Handle h) {
  return reinterpret_cast<const void*>(h);
}

// Null handles are skipped, so callers can pass empty slots, and nothing is called once the device
// is gone.
void destroy_pipeline(VkPipeline pipeline) {
  if (pipeline && dx.device) vkDestroyPipeline(dx.device, pipeline, nullptr);
}

}  // namespace

// The stride may exceed what the elements cover: TerrainQuad reads 24 bytes out of 28, skipping
// the 4 of rotation. Element counts must stay within the three attributes that dx_create_pso has
// room for.
Dx_Input_Layout dx_input_layout(Vertex_Input_Layout layout) {
  switch (layout) {
    case Vertex_Input_Layout::Main: return {MAIN_ELEMENTS, 3, 36};
    case Vertex_Input_Layout::TextBg: return {TEXT_BG_ELEMENTS, 2, 16};
    case Vertex_Input_Layout::TerrainQuad: return {TERRAIN_QUAD_ELEMENTS, 3, 28};
  }
  // A value outside the enum gives no elements and a zero stride.
  return {};
}

const char* vertex_input_layout_name(Vertex_Input_Layout layout) {
  switch (layout) {
    case Vertex_Input_Layout::Main: return "Main";
    case Vertex_Input_Layout::TextBg: return "TextBg";
    case Vertex_Input_Layout::TerrainQuad: return "TerrainQuad";
  }
  return "Unknown";
}

const char* dx_vk_format_name(VkFormat format) {
  switch (format) {
    case VK_FORMAT_R32G32_SFLOAT: return "VK_FORMAT_R32G32_SFLOAT";
    case VK_FORMAT_R32G32B32_SFLOAT: return "VK_FORMAT_R32G32B32_SFLOAT";
    case VK_FORMAT_R32G32B32A32_SFLOAT: return "VK_FORMAT_R32G32B32A32_SFLOAT";
    case VK_FORMAT_B8G8R8A8_SRGB: return "VK_FORMAT_B8G8R8A8_SRGB";
    case VK_FORMAT_R8G8B8A8_UNORM: return "VK_FORMAT_R8G8B8A8_UNORM";
    case VK_FORMAT_R8G8B8A8_SRGB: return "VK_FORMAT_R8G8B8A8_SRGB";
    case VK_FORMAT_R16G16B16A16_SFLOAT: return "VK_FORMAT_R16G16B16A16_SFLOAT";
    case VK_FORMAT_R8_UNORM: return "VK_FORMAT_R8_UNORM";
    case VK_FORMAT_UNDEFINED: return "VK_FORMAT_UNDEFINED";
    default: return "VK_FORMAT_OTHER";
  }
}

// The array has DX_PIPELINE_COUNT entries and no end marker.
const Dx_Pipeline_Row* dx_pipeline_rows() { return ROWS; }

// Takes effect at the next build, and only where dx_build_pso falls back: a compiled shader in the
// shader table still wins.
void dx_override_builtin_source(std::string_view pipeline, std::string_view source) {
  overridden_pipeline = pipeline;
  overriding_source = source;
}

bool dx_create_root_signature() {
  if (dx_pipelines.root_signature) return true;  // it outlives rebuilds
  // The array index is the set number shaders use: root constants are set 0, the descriptor slots
  // set 1.
  VkDescriptorSetLayout sets[2] = {dx.root_constants_layout, dx.slot_layout};
  VkPipelineLayoutCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  info.setLayoutCount = 2;
  info.pSetLayouts = sets;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkResult result = VK_SUCCESS;
  // An injected result stands in for the Vulkan call, which is then skipped, so failure paths can
  // be exercised without a failing driver.
  if (!dx_take_injected_result("CreateRootSignature", &result)) {
    result = vkCreatePipelineLayout(dx.device, &info, nullptr, &layout);
  }
  if (!dx_check(result, "CreateRootSignature")) return false;
  // Stored only after the check, so a failed attempt leaves the field null and a later call tries
  // again.
  dx_pipelines.root_signature = layout;
  return true;
}

void dx_log_input_layout(std::string_view pipeline_name, const Dx_Input_Element* elements, u32 count) {
  for (u32 i = 0; i < count; i++) {
    const Dx_Input_Element& e = elements[i];
    log_info(Log_Subsystem::RENDERER, "D3D12 PSO '%': input[%] semantic=% index=% format=% slot=% offset=% class=% step=%",
             pipeline_name, i, e.semantic, e.semantic_index, dx_vk_format_name(e.format), e.input_slot, e.offset,
             input_rate_name(e.classification), e.step_rate);
  }
}

// Returns a pipeline the caller owns and touches no slot; null means failure. Needs
// dx_pipelines.root_signature to be set already.
VkPipeline dx_create_pso(std::string_view pipeline_name, const Shader& shader, Vertex_Input_Layout layout,
                         u32 topology_type, bool blend, u32 format) {
  if (shader.vertex_code.empty() || shader.fragment_code.empty()) {
    log_error(Log_Subsystem::RENDERER, "D3D12 PSO '%': missing shader bytecode (VS ptr=% bytes=%, PS ptr=% bytes=%).",
              pipeline_name, address(shader.vertex_code.data()), shader.vertex_code.size(),
              address(shader.fragment_code.data()), shader.fragment_code.size());
    return VK_NULL_HANDLE;
  }
  Dx_Input_Layout input = dx_input_layout(layout);
  log_info(Log_Subsystem::RENDERER,
           "D3D12 PSO '%': begin (shader='%', target=%, vinput=%, topology=%, blend=%, VS=% bytes, PS=% bytes, "
           "input_elements=%).",
           pipeline_name, shader.name, shader_target_name(shader.target), vertex_input_layout_name(layout),
           topology_type_name(topology_type), blend, shader.vertex_code.size(), shader.fragment_code.size(),
           input.count);
  dx_log_input_layout(pipeline_name, input.elements, input.count);

  // Both modules are created before either is checked; the clean-up at the end destroys whichever
  // exists, even when its partner failed.
  VkShaderModule vertex = dx_create_shader_module(shader.vertex_code.data(), shader.vertex_code.size());
  VkShaderModule fragment = dx_create_shader_module(shader.fragment_code.data(), shader.fragment_code.size());
  VkFormat target_format = format == 0 ? dx.swapchain_format : dx_vk_format(format);
  VkPipeline pipeline = VK_NULL_HANDLE;
  if (vertex && fragment) {
    // Attribute locations follow the order the shaders declare their inputs in.
    VkVertexInputAttributeDescription attributes[3] = {};
    // For the Main layout the colour element gets location 1, binding 0 and offset 12.
    for (u32 i = 0; i < input.count; i++) {
      attributes[i] = {i, input.elements[i].input_slot, input.elements[i].format, input.elements[i].offset};
    }
    Dx_Pipeline_Desc desc;
    desc.vertex = vertex;
    desc.pixel = fragment;
    desc.vertex_entry = "vertex_main";
    desc.pixel_entry = "fragment_main";
    // One binding serves all attributes, which holds because every element table uses input slot
    // 0.
    desc.binding = {0, input.stride, VK_VERTEX_INPUT_RATE_VERTEX};
    desc.attributes = attributes;
    desc.attribute_count = input.count;
    desc.layout = dx_pipelines.root_signature;
    desc.target_format = target_format;
    // Straight alpha over what is there; the target's alpha accumulates coverage.
    desc.alpha_blend = blend;
    // The topology within the type is the draw's.
    desc.dynamic_topology = true;
    desc.topology = vk_topology(topology_type);

    // Only this creation's own validation messages are reported if it fails.
    dx_clear_info_queue();
    // The same label identifies this creation to the injected results and to the validation
    // report, for example CreateGraphicsPipelineState('panel').
    const std::string label = tprint("CreateGraphicsPipelineState('%')", pipeline_name);
    VkResult result = VK_SUCCESS;
    if (!dx_take_injected_result(label, &result)) {
      result = dx_create_pipeline_state(desc, &pipeline);
    }
    if (result != VK_SUCCESS) {
      // Any handle left beside an error is destroyed and nulled, so the null test below covers
      // this failure too.
      destroy_pipeline(pipeline);
      pipeline = VK_NULL_HANDLE;
      log_error(Log_Subsystem::RENDERER,
                "D3D12 PSO '%': CreateGraphicsPipelineState failed (HRESULT 0x%). root=% VS=%/% PS=%/% RTV=% "
                "sample=%x% depth=% stencil=%.",
                pipeline_name, dx_hresult_text(result), handle_address(dx_pipelines.root_signature),
                address(shader.vertex_code.data()), shader.vertex_code.size(), address(shader.fragment_code.data()),
                shader.fragment_code.size(), dx_vk_format_name(target_format), 1, 0, false, false);
      dx_log_info_queue(label);
      if (result == VK_ERROR_DEVICE_LOST) dx.device_lost = true;
    }
  }
  // Vulkan needs shader modules only while the pipeline is being created, so they can go whether
  // or not that worked.
  if (vertex) vkDestroyShaderModule(dx.device, vertex, nullptr);
  if (fragment) vkDestroyShaderModule(dx.device, fragment, nullptr);
  if (!pipeline) return VK_NULL_HANDLE;
  log_info(Log_Subsystem::RENDERER, "D3D12 PSO '%': created %.", pipeline_name, handle_address(pipeline));
  return pipeline;
}

// Tries the shader table first and compiles `builtin_source` only if the table has no compiled
// shader. The result belongs to the caller.
VkPipeline dx_build_pso(std::string_view pipeline_name, std::string_view builtin_source, Vertex_Input_Layout layout,
                        u32 topology_type, bool blend, u32 format, std::string_view shader_name) {
  if (shader_name.empty()) shader_name = pipeline_name;
  Shader* shader = get_or_init_shader(shader_name);
  // Callers that know only the pipeline's name (the hot-reload list) reach its shader too.
  if (shader && shader->name != pipeline_name) set_shader_table_alias(pipeline_name, shader);
  // This result is final even when it is null: the fallback covers shaders that are missing or did
  // not compile, not a pipeline creation that failed.
  if (shader && shader->compiled) return dx_create_pso(pipeline_name, *shader, layout, topology_type, blend, format);

  // A client without data/shaders runs on the built-in sources silently.
  const bool sources = shader_sources_available();
  if (sources) {
    log_warning(Log_Subsystem::RENDERER, "D3D12: '%' shader failed to compile, using pipeline fallback.", pipeline_name);
  }
  // Swapped in before the compile, so the override passes through the same steps as the built-in
  // text.
  if (!overridden_pipeline.empty() && pipeline_name == overridden_pipeline) builtin_source = overriding_source;
  Shader fallback;
  // The fallback shader is local to this call and stays out of the slots, so both ways out below
  // release its outputs.
  bool compiled = init_fallback_shader(&fallback, tprint("_fallback_%", pipeline_name), builtin_source);
  // Recorded whether or not the fallback compiled, with `compiled` telling the two apart; without
  // shader sources nothing is recorded.
  if (sources) record_shader_fallback(tprint("D3D12 %", pipeline_name), pipeline_name, compiled);
  if (!compiled) {
    log_error(Log_Subsystem::RENDERER, "D3D12: fallback shader for '%' failed too.", pipeline_name);
    release_shader_outputs(&fallback);
    return VK_NULL_HANDLE;
  }
  VkPipeline pipeline = dx_create_pso(pipeline_name, fallback, layout, topology_type, blend, format);
  // Released only after dx_create_pso has read the bytecode; the finished pipeline no longer
  // refers to it.
  release_shader_outputs(&fallback);
  return pipeline;
}

bool dx_create_pipelines() {
  for (const Dx_Pipeline_Row& row : ROWS) {
    VkPipeline pipeline = dx_build_pso(row.pipeline, builtin_shader_source(row.builtin), row.layout, row.topology_type,
                                       row.blend, row.format, row.shader);
    // A failed build leaves the slot as it was: empty at set-up, the last good pipeline on a
    // rebuild (which the encoder keeps drawing with).
    if (!pipeline) return false;
    // Overwrites the slot without destroying the pipeline it held. A caller running this over
    // filled slots must save the old handles first, as renderer_reload_shader_pipelines does.
    dx_pipelines.*row.slot = pipeline;
  }
  return true;
}

bool renderer_reload_shader_pipelines() {
  // These copies are the last references to pipelines that the rebuild overwrites.
  VkPipeline previous[DX_PIPELINE_COUNT];
  for (u32 i = 0; i < DX_PIPELINE_COUNT; i++) previous[i] = dx_pipelines.*ROWS[i].slot;
  const bool ok = dx_create_pipelines();

  std::vector<VkPipeline> replaced;
  // Comparing slots also handles a rebuild that stopped halfway: if the sixth row fails, the first
  // five slots differ and are collected, while the rest still hold their old pipelines and are
  // left alone. Slots that were empty have nothing to release.
  for (u32 i = 0; i < DX_PIPELINE_COUNT; i++) {
    if (previous[i] && previous[i] != dx_pipelines.*ROWS[i].slot) replaced.push_back(previous[i]);
  }
  // With nothing replaced, as when the very first build fails, the wait for the GPU is skipped.
  if (replaced.empty()) return ok;
  // Frames in flight may still draw with the replaced pipelines.
  bool drained = false;
  // The signal is queued behind all earlier work on the queue, so once its value is reached no
  // submitted frame uses the old pipelines. Zero counts as a failed signal and is not waited for.
  u64 value = dx_signal_queue("CommandQueue.Signal(shader hot reload flush)");
  if (value != 0 && dx_wait_for_fence(value, "Fence.SetEventOnCompletion(shader hot reload flush)")) {
    // The wait has covered everything submitted so far, so the retired serial catches up with it;
    // the test keeps it from moving backwards.
    if (dx.retired_serial < dx.submit_serial) dx.retired_serial = dx.submit_serial;
    drained = true;
  }
  for (VkPipeline p : replaced) {
    if (drained) {
      destroy_pipeline(p);
    } else {
      // Without a completed wait the GPU may still be using the pipeline, so it is kept until
      // dx_release_pipelines.
      dx_pipelines.retired.push_back(p);
    }
  }
  // Reports the builds alone; a failed drain does not turn it false.
  return ok;
}

// Does not wait for the GPU, so its work with these pipelines must be over before the call.
// Handles are nulled as they go, which makes a second call harmless and lets a partly built set be
// released.
void dx_release_pipelines() {
  for (const Dx_Pipeline_Row& row : ROWS) {
    destroy_pipeline(dx_pipelines.*row.slot);
    dx_pipelines.*row.slot = VK_NULL_HANDLE;
  }
  for (VkPipeline p : dx_pipelines.retired) destroy_pipeline(p);
  dx_pipelines.retired.clear();
  if (dx_pipelines.root_signature && dx.device) {
    vkDestroyPipelineLayout(dx.device, dx_pipelines.root_signature, nullptr);
  }
  // Cleared even without a device, so that dx_create_root_signature makes a new layout instead of
  // returning early on a stale handle.
  dx_pipelines.root_signature = VK_NULL_HANDLE;
}
