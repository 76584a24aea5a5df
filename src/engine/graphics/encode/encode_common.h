#pragma once
// The frame encoder: the frame's render commands sorted, turned into vertices in four streams
// and into draw groups (neighbours with equal state share one), checked against the frame's
// limits, uploaded, and drawn group by group through passes on the swap chain or offscreen
// targets. Whatever happens it leaves the back buffer bound for Dear ImGui.
// State: main thread only, inside frame submission; the batch keeps its storage between frames.
#include <cstring>
#include <string_view>
#include <vector>

#include "engine/base.h"
#include "engine/graphics/encode/uniforms.h"
#include "engine/graphics/vulkan/context.h"
#include "engine/renderer/frame/render_commands.h"
#include "engine/renderer/vertices.h"

// The frame limits of the streams, in bytes.
constexpr u64 MAIN_VERTEX_LIMIT_BYTES = 134217728;
constexpr u64 TEXT_VERTEX_LIMIT_BYTES = 16777216;
constexpr u64 GPU_TEXT_VERTEX_LIMIT_BYTES = 262144;
constexpr u64 TERRAIN_VERTEX_LIMIT_BYTES = 67108864;

// One draw call.
struct DrawGroup {
  u64 texture = 0;  // shader-visible descriptor handle bound at t0/t1
  u8 pipeline = 0;  // pipeline id (the command kinds' numbering; never 10)
  u8 space = 0;
  vec4 tint = {1, 1, 1, 1};
  FogPassRecord fog{};  // pipeline 1 only
  Panel_Payload panel{};  // pipeline 4 only, with the sheet and cell ids found
  s32 topology = DX_TOPOLOGY_TRIANGLE_LIST;
  u8 source = 0;  // VertexSource
  s32 first = 0;
  s32 count = 0;
  ClipRect clip;
  RenderTarget* target = nullptr;  // null: the swap chain
  u8 keep = 0;
  f32 view_scale = 0;
  u64 extra[2] = {0, 0};     // pipeline 11: (upper, 0); 12: (cascade0, 0)
  Cascade_Pass cascade_pass;  // pipeline 11 only
  Resolve_Pass resolve_pass;  // pipeline 12 only
  u8 pipeline_selector = 0;
};

struct FrameBatch {
  std::vector<MainVertex> main;
  std::vector<TextBgVertex> text;
  std::vector<HbGpuVertex> gpu_text;
  std::vector<vertex_p2_size2_rot1_st2> terrain;
  std::vector<DrawGroup> groups;
  u64 uniform_offset = 0;
};
extern FrameBatch frame_batch;

// Vertex generation. Every quad is six vertices: top-left, bottom-left, top-right, top-right,
// bottom-left, bottom-right; uv stay with their corners.
void renderer_make_quad_vertices(std::vector<MainVertex>& out, vec2 position, vec2 size, vec2 uv0, vec2 uv1,
                                 vec4 colour, f32 rotation);
void renderer_make_text_quad_vertices(std::vector<TextBgVertex>& out, vec2 position, vec2 size, vec2 uv0, vec2 uv1);
void renderer_make_fullscreen_quad_vertices(std::vector<TextBgVertex>& out, s32 width, s32 height);
void renderer_make_fog_vertices(std::vector<TextBgVertex>& out, const FogPassRecord& fog);
void renderer_make_line_vertices(std::vector<MainVertex>& out, const Line_Payload& line);
void renderer_append_chunk_quads(std::vector<vertex_p2_size2_rot1_st2>& out, Chunk_Quads quads);
// Nothing for count < 1, first < 0 or a slice past the end of `immediate`.
void renderer_make_immediate_vertices(std::vector<MainVertex>& out, const std::vector<MainVertex>& immediate,
                                      s64 first, s64 count);

// Merges into the last group when its state is equal, else appends a new group of count 0.
void dx_begin_group(std::vector<DrawGroup>& groups, u64 texture, u8 pipeline, u8 space, s32 topology, u8 source,
                    s32 first, vec4 tint, const ClipRect& clip, RenderTarget* target, u8 keep, const u64 extra[2],
                    f32 view_scale, u8 pipeline_selector);
struct Batch_Limits {
  u64 main = MAIN_VERTEX_LIMIT_BYTES;
  u64 text = TEXT_VERTEX_LIMIT_BYTES;
  u64 terrain = TERRAIN_VERTEX_LIMIT_BYTES;
};
// The main, text and terrain limits in that order; the first exceeded logs its line.
bool dx_batch_check_capacity(const FrameBatch& batch, const Batch_Limits& limits = {});
// The same on stream sizes alone (vertex counts), for batches too large to build.
struct Batch_Counts {
  u64 main = 0, text = 0, terrain = 0, groups = 0;
  u8 last_pipeline = 0;  // 0: no group
};
bool dx_batch_check_capacity(const Batch_Counts& counts, const Batch_Limits& limits);
void dx_batch_free(FrameBatch& batch);

// GPU text as the encoder draws it: by default the back end's own calls
// (`engine/renderer/gpu_text/gpu_text.h`), which draw nothing until GPU text is set up; tests
// without a GPU put stand-ins in and assign `{}` to get the real ones back.
struct Gpu_Text_Encoding {
  bool (*ready)() = dx_gpu_text_ready;
  // Vertices appended for the text at its baseline-left origin and pixel size.
  s64 (*build_quads)(std::vector<HbGpuVertex>& out, std::string_view text, vec2 origin,
                     f32 pixel_size) = dx_gpu_build_quads;
  Dx_Gpu_Handle (*atlas_srv)() = [] { return gpu_text.atlas_srv; };
  VkPipeline (*pipeline)() = [] { return gpu_text.pipeline; };
  bool (*atlas_dirty)() = [] { return gpu_text.atlas_dirty; };
  void (*upload_atlas)(Dx_Command_List list) = dx_gpu_text_upload_atlas;
  // The 112-byte block of a text group.
  void (*make_uniforms)(bool world_space, vec4 colour, s32 width, s32 height,
                        u8 out[112]) = [](bool world_space, vec4 colour, s32 width, s32 height, u8 out[112]) {
    const HbGpuUniforms block = dx_gpu_text_make_uniforms(world_space, colour, width, height);
    std::memcpy(out, &block, sizeof block);
  };
};
extern Gpu_Text_Encoding gpu_text_encoding;

// The calls the encoder records work through. The GPU one records into the frame's command
// list; the tests' and the benchmark's stores the calls instead.
struct Encoder_Backend {
  // Makes the frame slot's main and terrain buffers hold this many bytes; false drops the frame.
  bool (*ensure_vertex_capacity)(u64 main_bytes, u64 terrain_bytes) = nullptr;
  // Copies one stream to the start of its mapped buffer.
  void (*upload)(VertexSource source, const void* bytes, u64 size) = nullptr;
  // The window's size in pixels.
  void (*window_pixel_size)(s32* width, s32* height) = nullptr;
  // Root signature, descriptor heap; restarts the cascade descriptor staging.
  void (*bind_root)(Dx_Command_List list) = nullptr;
  void (*begin_swapchain_pass)(Dx_Command_List list, VkImage back_buffer, u32 index, bool clear) = nullptr;
  bool (*begin_offscreen_pass)(Dx_Command_List list, RenderTarget* target, u8 keep) = nullptr;
  void (*transition_render_target)(Dx_Command_List list, RenderTarget* target, u32 state) = nullptr;
  void (*set_scissor)(Dx_Command_List list, const ClipRect& clip, s32 width, s32 height) = nullptr;
  Dx_Staged_Pair (*stage_srv_pair)(const RenderTarget* first, const RenderTarget* second) = nullptr;
  bool (*draw_group)(Dx_Command_List list, VkPipeline pso, const void* uniforms, u64 uniform_size,
                     Dx_Gpu_Handle texture, u8 source, s32 topology, s32 first, s32 count) = nullptr;
};
// The back end that records on the GPU.
const Encoder_Backend& gpu_encoder_backend();
// The back end the encoder uses (the GPU one unless a test or benchmark set another).
void set_encoder_backend(const Encoder_Backend* backend);

// The whole encoding of one frame; frame submission calls it once the uploads are recorded.
void dx_encode_frame_commands(Dx_Command_List list, VkImage back_buffer, u32 index);
// Makes frame submission draw through the encoder, which frees its batch at renderer teardown.
void install_frame_encoder();
