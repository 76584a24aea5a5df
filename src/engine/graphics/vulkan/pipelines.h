#pragma once
// The renderer's root signature and its thirteen pipelines: what each pipeline is built from
// (shader, vertex layout, primitive type, blending, target format), their build at renderer
// set-up from the shader table with the built-in sources as fallback, their rebuild after a
// shader hot reload and their release at teardown. Every pipeline takes the viewport, the
// scissor and the primitive topology as dynamic state.
// State: main thread only; the slots change between frames.
#include <string_view>

#include "engine/graphics/vulkan/context.h"
#include "engine/renderer/builtin_shaders.h"

struct Shader;

// The vertex formats of the pipelines (one buffer, per-vertex data).
enum class Vertex_Input_Layout : u8 { Main = 0, TextBg = 1, TerrainQuad = 2 };
// Primitive topology types as pipelines name them.
constexpr u32 DX_TOPOLOGY_TYPE_POINT = 1;
constexpr u32 DX_TOPOLOGY_TYPE_LINE = 2;
constexpr u32 DX_TOPOLOGY_TYPE_TRIANGLE = 3;
constexpr u32 DX_TOPOLOGY_TYPE_PATCH = 4;

struct Dx_Input_Element {
  const char* semantic = "";
  u32 semantic_index = 0;
  VkFormat format = VK_FORMAT_UNDEFINED;
  u32 input_slot = 0;
  u32 offset = 0;
  VkVertexInputRate classification = VK_VERTEX_INPUT_RATE_VERTEX;
  u32 step_rate = 0;
};
struct Dx_Input_Layout {
  const Dx_Input_Element* elements = nullptr;
  u32 count = 0;
  u32 stride = 0;  // bytes per vertex
};
Dx_Input_Layout dx_input_layout(Vertex_Input_Layout layout);
// "Main", "TextBg", "TerrainQuad"; "Unknown" for any other value.
const char* vertex_input_layout_name(Vertex_Input_Layout layout);
// "VK_FORMAT_R32G32_SFLOAT" and the like, for the formats pipelines use.
const char* dx_vk_format_name(VkFormat format);

// The pipeline slots, filled in this order.
struct Dx_Pipelines {
  VkPipelineLayout root_signature = VK_NULL_HANDLE;
  VkPipeline pso_textured_quad = VK_NULL_HANDLE;
  VkPipeline pso_textured_quad_rgba8 = VK_NULL_HANDLE;
  VkPipeline pso_render_target_quad = VK_NULL_HANDLE;
  VkPipeline pso_render_target_quad_opaque = VK_NULL_HANDLE;
  VkPipeline pso_render_target_quad_rgba8 = VK_NULL_HANDLE;
  VkPipeline pso_render_target_quad_rgba8_opaque = VK_NULL_HANDLE;
  VkPipeline pso_panel = VK_NULL_HANDLE;
  VkPipeline pso_text = VK_NULL_HANDLE;
  VkPipeline pso_fog = VK_NULL_HANDLE;
  VkPipeline pso_chunk = VK_NULL_HANDLE;
  VkPipeline pso_line = VK_NULL_HANDLE;
  VkPipeline pso_radiance_cascade = VK_NULL_HANDLE;
  VkPipeline pso_radiance_resolve = VK_NULL_HANDLE;
  // Replaced pipelines whose release waits for a drain that did not happen (teardown's).
  std::vector<VkPipeline> retired;
};
extern Dx_Pipelines dx_pipelines;

constexpr u32 DX_PIPELINE_COUNT = 13;
// One slot's row: what its pipeline is built from.
struct Dx_Pipeline_Row {
  VkPipeline Dx_Pipelines::*slot;
  const char* slot_name;
  const char* pipeline;
  const char* shader;  // empty: the pipeline's name
  Builtin_Shader builtin;
  Vertex_Input_Layout layout;
  u32 topology_type;
  bool blend;
  u32 format;  // DX_FORMAT_*; 0: the swap chain's
};
// The thirteen rows in build order.
const Dx_Pipeline_Row* dx_pipeline_rows();

// The renderer's pipeline layout, over the set layouts the graphics core made for its
// descriptor slots and uniform ring: draws bind those sets with the core's layout, which is
// compatible set by set with this one.
bool dx_create_root_signature();
// Builds the slots in order; a build that fails leaves its slot as it was and stops the set.
bool dx_create_pipelines();
// The pipeline from the shader table's shader, or from `builtin_source` when that is missing or
// not compiled. `format` 0 is the swap chain's; an empty shader name is the pipeline's.
VkPipeline dx_build_pso(std::string_view pipeline_name, std::string_view builtin_source, Vertex_Input_Layout layout,
                        u32 topology_type, bool blend, u32 format, std::string_view shader_name = {});
VkPipeline dx_create_pso(std::string_view pipeline_name, const Shader& shader, Vertex_Input_Layout layout,
                         u32 topology_type, bool blend, u32 format);
void dx_log_input_layout(std::string_view pipeline_name, const Dx_Input_Element* elements, u32 count);
// Rebuilds every slot after a shader change. A slot whose build fails keeps its pipeline, and so
// do the slots after it; the pipelines replaced are released once the GPU has drained. False
// when a build failed.
bool renderer_reload_shader_pipelines();
// Teardown: the slots in order, the replaced pipelines still held, then the root signature.
void dx_release_pipelines();

// Makes the next builds of `pipeline` compile `source` in place of its built-in text (tests of a
// broken built-in); an empty pipeline name clears it.
void dx_override_builtin_source(std::string_view pipeline, std::string_view source);
