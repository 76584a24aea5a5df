#pragma once
// The graphics back end: the one GPU context of the client process (device, queue, swap chain,
// descriptor slots, frame slots, the timeline fence, timestamps), frame submission, textures and
// GPU buffers, render passes and draw groups. It runs on Vulkan 1.3 while keeping the names,
// resource states, labels and log texts the rest of the client and its operators know (the
// "D3D12" lines included).
// State: main thread only; the GPU is synchronised through the one timeline semaphore.
#include <vulkan/vulkan.h>

#include <string>
#include <string_view>
#include <vector>

#include "engine/base.h"
#include "engine/math.h"
#include "engine/renderer/clip_rect.h"
#include "engine/renderer/render_target.h"
#include "engine/renderer/texture.h"

struct SDL_Window;

constexpr u32 DX_FRAME_COUNT = 3;
constexpr u32 DX_SRV_HEAP_SIZE = 4096;
constexpr u32 DX_STAGING_SLOTS_PER_FRAME = 14;
constexpr u32 DX_FIRST_GENERAL_SRV_SLOT = 42;
constexpr u32 DX_OFFSCREEN_RTV_SLOTS = 32;
constexpr u32 DX_TIMESTAMP_QUERIES = 6;
constexpr u64 DX_UNIFORM_SLOT_SIZE = 512;
constexpr u64 DX_UNIFORM_SLOTS = 4096;
constexpr u64 DX_TEXTURE_PITCH_ALIGNMENT = 256;

// Resource states, numbered as the renderer has always numbered them; each is one image layout.
constexpr u32 DX_STATE_PRESENT = 0;
constexpr u32 DX_STATE_RENDER_TARGET = 0x4;
constexpr u32 DX_STATE_PIXEL_SHADER_RESOURCE = 0x80;
constexpr u32 DX_STATE_COPY_DEST = 0x400;
constexpr u32 DX_STATE_COPY_SOURCE = 0x800;
constexpr u32 DX_STATE_GENERIC_READ = 0xAC3;

// Primitive topologies as draw groups name them.
constexpr s32 DX_TOPOLOGY_LINE_LIST = 2;
constexpr s32 DX_TOPOLOGY_TRIANGLE_LIST = 4;

// Texel formats by their long-standing numbers.
constexpr u32 DX_FORMAT_R8_UNORM = 61;
constexpr u32 DX_FORMAT_R8G8B8A8_UNORM = 28;
constexpr u32 DX_FORMAT_R8G8B8A8_UNORM_SRGB = 29;
constexpr u32 DX_FORMAT_B8G8R8A8_UNORM_SRGB = 91;
constexpr u32 DX_FORMAT_R16G16B16A16_FLOAT = 10;

enum class Dx_Surface_Result : u8 { READY = 0, SKIP = 1, DEVICE_LOST = 2, FAILED = 3 };
enum class Dx_Submit_Result : u8 { SUBMITTED = 0, DEVICE_LOST = 1, FAILED = 2 };
const char* dx_surface_result_name(Dx_Surface_Result result);
const char* dx_submit_result_name(Dx_Submit_Result result);
inline void format_arg(std::string& out, Dx_Surface_Result r) { out.append(dx_surface_result_name(r)); }
inline void format_arg(std::string& out, Dx_Submit_Result r) { out.append(dx_submit_result_name(r)); }

enum class VertexSource : u8 { MAIN = 0, TEXT = 1, GPU_TEXT = 2, TERRAIN = 3 };

// A committed resource: a buffer or an image with its own memory. Images carry the view shaders
// (or the pass) read them through; buffers in host-visible memory stay mapped.
struct Dx_Resource {
  VkBuffer buffer = VK_NULL_HANDLE;
  VkImage image = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  void* mapped = nullptr;
  u64 size = 0;  // bytes of a buffer
  VkImageType dimension = VK_IMAGE_TYPE_2D;
  u32 format = 0;  // DX_FORMAT_* of an image
  u32 width = 0, height = 0, depth = 0;
  bool initialized = false;  // an image's first transition starts from undefined contents
};

using Dx_Command_List = VkCommandBuffer;

struct Dx_Context {
  SDL_Window* window = nullptr;
  VkInstance instance = VK_NULL_HANDLE;  // the factory
  VkPhysicalDevice adapter = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  u32 queue_family = 0;
  VkQueue queue = VK_NULL_HANDLE;
  VkDebugUtilsMessengerEXT info_queue = VK_NULL_HANDLE;
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  VkSwapchainKHR swapchain = VK_NULL_HANDLE;
  bool frame_latency_waitable = false;
  s32 swapchain_width = 0, swapchain_height = 0;
  VkFormat swapchain_format = VK_FORMAT_UNDEFINED;
  VkImage back_buffers[DX_FRAME_COUNT] = {};
  // The back buffers' views, one per buffer, in the order of the swap chain's images.
  VkImageView rtv_heap[DX_FRAME_COUNT] = {};
  u32 rtv_descriptor_size = 0;
  // Each back buffer's presentation semaphore: signalled by the frame that drew into it.
  VkSemaphore present_semaphores[DX_FRAME_COUNT] = {};
  // Each frame slot's image-acquired semaphore.
  VkSemaphore acquire_semaphores[DX_FRAME_COUNT] = {};

  // The shader-visible descriptor heap: one descriptor set {t0, t1} per slot.
  VkDescriptorSetLayout root_constants_layout = VK_NULL_HANDLE;  // set 0: b0 and the samplers
  VkDescriptorSetLayout slot_layout = VK_NULL_HANDLE;            // set 1: t0, t1
  VkPipelineLayout root_signature = VK_NULL_HANDLE;
  VkSampler static_samplers[3] = {};
  VkDescriptorPool srv_pool = VK_NULL_HANDLE;
  std::vector<VkDescriptorSet> srv_heap;  // DX_SRV_HEAP_SIZE sets
  // What each slot's t0 and t1 were last written with (descriptors cannot be read back).
  struct Slot_Views {
    VkImageView t0 = VK_NULL_HANDLE, t1 = VK_NULL_HANDLE;
  };
  std::vector<Slot_Views> srv_views;
  VkDescriptorSet root_constants_sets[DX_FRAME_COUNT] = {};
  u32 srv_descriptor_size = 0;
  u32 rc_staging_base = 0;
  u32 next_srv_slot = 0;
  std::vector<u32> free_srv_slots;
  u32 imgui_srv_floor = 0;
  std::vector<u32> free_imgui_srv_slots;

  VkCommandPool command_allocators[DX_FRAME_COUNT] = {};
  Dx_Command_List command_lists[DX_FRAME_COUNT] = {};
  u8 frame_index = 0;
  u32 back_buffer_index = 0;  // the back buffer of the frame being recorded
  VkCommandPool upload_allocator = VK_NULL_HANDLE;
  Dx_Command_List upload_command_list = VK_NULL_HANDLE;

  VkSemaphore fence = VK_NULL_HANDLE;  // timeline
  u64 frame_fence_values[DX_FRAME_COUNT] = {};
  u64 back_buffer_fence_values[DX_FRAME_COUNT] = {};
  u64 next_fence_value = 0;
  u64 submit_serial = 0;
  u64 retired_serial = 0;

  bool swapchain_valid = false;
  s32 requested_width = 0, requested_height = 0;
  bool resize_pending = false;
  bool surface_empty = false;
  bool device_lost = false;
  // The device is a CPU driver (VK_PHYSICAL_DEVICE_TYPE_CPU): every pixel is shaded on the
  // processor, so the coarse targets are drawn coarser (render_target_detail).
  bool cpu_device = false;

  VkQueryPool timestamp_query_heap = VK_NULL_HANDLE;
  Dx_Resource* timestamp_readback = nullptr;
  u64* timestamp_data = nullptr;
  u64 timestamp_frequency = 0;

  struct PendingUpload {
    Dx_Resource* upload_buffer = nullptr;
    Dx_Resource* destination = nullptr;
    u64 offset = 0;
    u32 format = 0;
    u32 width = 0, height = 0, depth = 0;
    u32 row_pitch = 0;
    bool newly_created = false;
  };
  std::vector<PendingUpload> pending_uploads;

  // Whether the open command list is inside a pass (dynamic rendering), which barriers, copies
  // and the next pass must end first.
  bool pass_open = false;
  VkPhysicalDeviceMemoryProperties memory_properties = {};
};
using PendingUpload = Dx_Context::PendingUpload;

extern Dx_Context dx;
extern bool graphics_initialized;
extern f32 gpu_frame_ms;
// How long the last submitted frame waited for its frame slot to come free, in milliseconds (0
// when the slot was already free); the client's frame loop reports it.
extern f32 dx_frame_wait_ms;
extern bool frame_presented;
// Set by renderer set-up once pipelines and frame buffers exist; frame preparation and
// submission read it.
extern bool renderer_initialized;

// What the back end did, counted for diagnostics and tests: barriers, pass clears, queue
// signals, blocking fence waits and whole-queue drains.
struct Dx_Counters {
  u64 barriers = 0;
  u64 clears = 0;
  u64 signals = 0;
  u64 blocking_waits = 0;
  u64 drains = 0;
};
extern Dx_Counters dx_counters;

// --- device and GPU synchronisation ---
bool graphics_init(SDL_Window* window);
void graphics_deinit();
void graphics_wait_idle();
// Mesa's CPU driver starts one rasteriser thread per core, which then compete with the frame's own
// thread and the driver's queue thread (which sets up every draw) and the client's workers: it gets
// the cores less two, at most six. Only that driver reads LP_NUM_THREADS, and only when the
// instance loads it, so it is set for every device before the instance is made; a value the user
// set is kept.
void dx_limit_cpu_rasteriser_threads();
bool dx_init_context(SDL_Window* window);
void dx_deinit_context(bool device_lost);
bool dx_create_device();
u32 dx_enable_debug_layer();
bool dx_env_enabled(const char* name, bool default_value);
void dx_init_info_queue();
void dx_clear_info_queue();
void dx_log_info_queue(std::string_view after);
// Validation messages stored since the last clear, and the errors among them.
struct Dx_Validation_Message {
  std::string severity, type, id_name, description;
};
const std::vector<Dx_Validation_Message>& dx_info_queue_messages();
u64 dx_validation_error_count();
bool dx_check(VkResult hr, std::string_view what);
// Makes the next check of the labelled call (after `skip` checks that pass as they are) see
// `result` instead of the call's own (tests of failure paths that a healthy device never takes).
void dx_inject_check_result(std::string_view what, VkResult result, u32 skip = 0);
// The injected result, when one is armed for this label and its turn has come; a call that logs
// its failure in words of its own asks this before making the call.
bool dx_take_injected_result(std::string_view what, VkResult* result);
// A result as its 32-bit value in lower-case hexadecimal, as every "HRESULT 0x%" prints it.
std::string dx_hresult_text(VkResult hr);
bool dx_create_command_queue();
bool dx_create_srv_heap();
bool dx_create_frame_resources();
bool dx_create_fence();
u64 dx_signal_queue(std::string_view what);
bool dx_wait_for_fence(u64 value, std::string_view what);
bool dx_wait_for_frame(u8 slot);
bool dx_wait_for_back_buffer(u32 index);
bool dx_signal_frame(u8 slot, u32 back_buffer_index);
void dx_create_timestamp_resources();
std::string wide_to_string(const char* utf8_name);

// Which physical devices may be chosen; tests refuse some or all. Null accepts every device
// that offers what the renderer needs.
using Dx_Adapter_Filter = bool (*)(const VkPhysicalDeviceProperties& properties);
void dx_set_adapter_filter(Dx_Adapter_Filter filter);

// --- swap chain and frame surfaces ---
bool dx_create_swapchain(SDL_Window* window);
bool dx_acquire_back_buffers();
void dx_cleanup_back_buffers();
Dx_Cpu_Handle dx_rtv_cpu_handle(u32 index);
bool dx_wait_for_swapchain_latency();
void graphics_handle_resize(s32 width, s32 height);
Dx_Surface_Result renderer_prepare_frame_surfaces();
Dx_Surface_Result dx_resize_swapchain(s32 width, s32 height, bool render_targets);

// --- managed render targets: size changes applied between frames ---
// One registry target and the record that replaces it: its image exists, its views are not
// installed yet. reuse_descriptors: the old target had both views, whose slots the new one takes.
struct RenderTargetReplacement {
  RenderTarget* target = nullptr;
  RenderTarget replacement;
  bool reuse_descriptors = false;
};
struct RenderTargetReplacementBatch {
  RenderTargetReplacement entries[MANAGED_RENDER_TARGET_CAPACITY];
  s32 count = 0;
};
// Every active EXPLICIT entry whose target is incomplete or not at its wanted size gets a new
// image. False (the batch discarded) when one could not be made.
bool dx_build_managed_render_target_replacement_batch(RenderTargetReplacementBatch* batch);
// Only while the GPU is idle: swaps the new records in and releases the old images.
void dx_publish_render_target_replacement_batch(RenderTargetReplacementBatch* batch);
// Releases the new images of an unpublished batch.
void dx_discard_render_target_replacement_batch(RenderTargetReplacementBatch* batch);
// Before a frame at an unchanged window size: builds the batch, and when it is not empty drains
// the GPU once and publishes it. SKIP when an image could not be made (the next frame retries).
Dx_Surface_Result dx_prepare_managed_render_targets();

// --- frame submission ---
Dx_Submit_Result end_frame();
Dx_Submit_Result renderer_backend_submit_frame();
// The frame number the device-loss hook compares with (the renderer's frame state).
extern u64 dx_frame_number;
// Test hook state: -2 before the environment was read, -1 off, else the frame to inject at.
extern s64 device_loss_frame;
extern bool device_loss_injected;
// Dear ImGui's draw data recorded over the frame, when the client's Dear ImGui back end is set up.
using Dx_Imgui_Render = void (*)(Dx_Command_List list);
void dx_set_imgui_renderer(Dx_Imgui_Render render);
// A copy of the next submitted frame's back buffer (BGRA8, rows of width × 4 bytes), taken
// after Dear ImGui; read it once the frame's fence value is reached.
struct Dx_Frame_Capture {
  bool requested = false;
  bool taken = false;
  Dx_Resource* buffer = nullptr;
  s32 width = 0, height = 0;
  u64 fence_value = 0;
};
extern Dx_Frame_Capture dx_frame_capture;
void dx_request_frame_capture();
// Makes what the list's copies wrote visible to the CPU once the list's fence value is reached.
void dx_make_copies_visible_to_host(Dx_Command_List list);
// Waits for the captured frame and copies its pixels out; false when none was taken.
bool dx_read_frame_capture(std::vector<u8>* bgra, s32* width, s32* height);

// --- descriptor slots ---
extern u32 rc_staged_count;
extern u8 rc_frame_index;
extern u32 next_offscreen_rtv_slot;
extern std::vector<u32> free_offscreen_rtv_slots;
u32 dx_alloc_srv_slot();
void dx_free_srv_slot(u32 slot);
u32 dx_alloc_imgui_srv_slot();
void dx_free_imgui_srv_slot(u32 slot);
u32 dx_alloc_offscreen_rtv_slot();
void dx_free_offscreen_rtv_slot(u32 slot);
Dx_Cpu_Handle dx_srv_cpu_handle(u32 slot);
Dx_Gpu_Handle dx_srv_gpu_handle(u32 slot);
// The handle of an offscreen render-target slot; never 0.
Dx_Cpu_Handle dx_offscreen_rtv_cpu_handle(u32 slot);
// The descriptor set behind a shader-visible handle; null for a handle outside the heap.
VkDescriptorSet dx_srv_set(Dx_Gpu_Handle handle);
VkDescriptorSet dx_srv_set_at(Dx_Cpu_Handle handle);
// Writes t0 (and t1, when given) of the slot at `handle`; t1 repeats t0 otherwise.
void dx_write_srv(Dx_Cpu_Handle handle, VkImageView t0, VkImageView t1 = VK_NULL_HANDLE);
void dx_create_render_target_srv_at(const RenderTarget* target, Dx_Cpu_Handle handle);
struct Dx_Staged_Pair {
  Dx_Gpu_Handle handle;
  bool ok = false;
};
Dx_Staged_Pair dx_rc_stage_srv_pair(const RenderTarget* first, const RenderTarget* second);

// --- draw submission and render passes ---
// The frame's uniform ring position, in bytes of the frame slot's uniform buffer.
extern u64 uniform_offset;
bool rhi_draw_group(Dx_Command_List list, VkPipeline pso, const void* uniforms, u64 uniform_size, Dx_Gpu_Handle texture,
                    u8 source, s32 topology, s32 first, s32 count);
void dx_begin_swapchain_pass(Dx_Command_List list, VkImage back_buffer, u32 index, bool clear);
bool dx_begin_offscreen_pass(Dx_Command_List list, RenderTarget* target, u8 keep);
void dx_transition_render_target(Dx_Command_List list, RenderTarget* target, u32 new_state);
void dx_set_viewport(Dx_Command_List list, s32 width, s32 height);
struct Dx_Scissor {
  s32 left = 0, top = 0, right = 0, bottom = 0;
  friend bool operator==(const Dx_Scissor&, const Dx_Scissor&) = default;
};
Dx_Scissor dx_scissor_rect(const ClipRect& clip, s32 width, s32 height);
void dx_set_scissor(Dx_Command_List list, const ClipRect& clip, s32 width, s32 height);
// Ends the open pass, if any, so that barriers and copies may follow.
void dx_end_pass(Dx_Command_List list);
// The frame encoder sits above the back end (it reads the asset registries): the client installs
// it once the renderer is up. It records the frame's drawing on the open list and leaves the back
// buffer bound; `release` frees its storage at renderer teardown. Without one a frame is the
// cleared back buffer.
struct Dx_Frame_Encoder {
  void (*encode)(Dx_Command_List list, VkImage back_buffer, u32 index) = nullptr;
  void (*release)() = nullptr;
};
void dx_set_frame_encoder(const Dx_Frame_Encoder& encoder);
// The installed encoder's release, at renderer teardown.
void dx_release_frame_encoder();

// --- run-time shaders and pipelines ---
// A shader module from SPIR-V words; null on failure (logged as "CreateShaderModule").
VkShaderModule dx_create_shader_module(const void* code, u64 size);
// HLSL compiled to a shader module on the root signature's registers (b0, s0..s2 in set 0; t0,
// t1 in set 1). Null on failure, with the compiler's message in `error` when given.
VkShaderModule dx_compile_hlsl(std::string_view source, std::string_view file_name, bool pixel_stage,
                               const char* entry, std::string* error = nullptr);
// One vertex buffer of triangles into one colour target, no depth, no culling; viewport and
// scissor (and, when asked, the topology) are set per draw.
struct Dx_Pipeline_Desc {
  VkShaderModule vertex = VK_NULL_HANDLE;
  VkShaderModule pixel = VK_NULL_HANDLE;
  const char* vertex_entry = "vertex_main";
  const char* pixel_entry = "pixel_main";
  VkVertexInputBindingDescription binding{};
  const VkVertexInputAttributeDescription* attributes = nullptr;
  u32 attribute_count = 0;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkFormat target_format = VK_FORMAT_UNDEFINED;
  bool alpha_blend = false;
  bool premultiplied_alpha = false;  // with alpha_blend: the colour comes premultiplied (source factor one)
  bool dynamic_topology = false;
  VkPrimitiveTopology topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;  // one of the type's when dynamic
};
// The pipeline the description asks for: the result of the creation, nothing logged.
VkResult dx_create_pipeline_state(const Dx_Pipeline_Desc& desc, VkPipeline* pipeline);
// Null on failure (logged under the label "CreateGraphicsPipelineState(<what>)").
VkPipeline dx_create_graphics_pipeline(const Dx_Pipeline_Desc& desc, std::string_view what);

// --- frame buffers and renderer defaults ---
struct Dx_Upload_Buffer {
  Dx_Resource* resource = nullptr;
  u8* cpu = nullptr;
  u64 capacity = 0;
};
struct Dx_Frame_Slot {
  Dx_Upload_Buffer main_vertices;
  Dx_Upload_Buffer text_vertices;
  Dx_Upload_Buffer gpu_text_vertices;
  Dx_Upload_Buffer terrain_vertices;
  Dx_Upload_Buffer uniforms;
  std::vector<Dx_Resource*> staging_buffers;  // released once the slot's frame has finished
};
struct Dx_Renderer_Core {
  Dx_Frame_Slot frames[DX_FRAME_COUNT];
  u64 uniform_slot_size = 0;
  Texture white_texture;
  bool offscreen_rtv_heap = false;
};
extern Dx_Renderer_Core dx_renderer;
bool dx_create_frames();
bool dx_create_white_texture();
bool dx_create_offscreen_rtv_heap();
bool dx_ensure_frame_vertex_capacity(Dx_Upload_Buffer* buffer, u64 required);
bool dx_ensure_frame_terrain_capacity(Dx_Upload_Buffer* buffer, u64 required);
// Releases a frame slot's staging buffers, once the GPU has finished the slot's frame.
void dx_release_staging_buffers(u8 slot);
// Releases the frame buffers, the white texture and the offscreen heap's slots.
void dx_destroy_renderer_core();

// --- renderer set-up and teardown ---
// The core: the root signature, the pipelines, the white texture, the frame buffers and GPU
// text, each a timed start-up step; false at the first that fails, leaving what was made to
// d3d12_renderer_deinit.
bool d3d12_renderer_init();
// With a device: drains the queue (unless the device is lost), then releases GPU text, the
// render targets, pending uploads, the frame slots, the offscreen slots, the white texture and
// the pipelines, and zeroes the core.
void d3d12_renderer_deinit();
// Dear ImGui's renderer back end at the start of each Dear ImGui frame.
void ImGui_Backend_NewFrame();

// --- textures and GPU buffers ---
// A mapped buffer (upload buffers serve as vertex, index or uniform buffers too). Draws bind buffers by handle and offset, so no GPU address is kept.
struct Dx_Mapped_Buffer {
  Dx_Resource* resource = nullptr;
  void* cpu = nullptr;
};
Dx_Mapped_Buffer dx_create_upload_buffer(u64 size);
// Host-visible buffer the GPU copies into, mapped for reading.
Dx_Mapped_Buffer dx_create_readback_buffer(u64 size, std::string_view what);
void dx_release(Dx_Resource*& resource);
void dx_transition(Dx_Command_List list, Dx_Resource* resource, u32 before, u32 after);
void dx_image_barrier(Dx_Command_List list, VkImage image, VkImageLayout from, VkImageLayout to);
bool dx_upload_texture(s32 width, s32 height, const void* texels, Texture* texture);
bool dx_reupload_texture(s32 width, s32 height, const void* texels, Texture* texture);
bool dx_upload_texture_3d(s32 width, s32 height, s32 depth, const void* texels, Texture* texture);
void upload_texture(s32 width, s32 height, const void* texels, Texture* texture);
bool reupload_texture(s32 width, s32 height, const void* texels, Texture* texture);
bool upload_texture_3d(s32 width, s32 height, s32 depth, const void* texels, Texture* texture);
void dx_flush_pending_uploads(Dx_Command_List list);
void dx_cancel_pending_upload(const Dx_Resource* resource);
void destroy_texture(Texture* texture);
bool dx_flush_gpu();
// A 2D image for copying into and sampling, in the given format (DX_FORMAT_*); its first
// transition starts from undefined contents. Null on failure, logged under `label`.
Dx_Resource* dx_create_texture_resource(s32 width, s32 height, u32 format, std::string_view label);

// Lower-level helpers shared by the back end's files.
VkImageLayout dx_state_layout(u32 state);
VkFormat dx_vk_format(u32 dx_format);
