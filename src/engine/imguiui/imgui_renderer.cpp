// Dear ImGui's renderer back end on the graphics core. One pipeline draws every command: the
// vertex shader maps Dear ImGui's display rectangle to clip space (scale and translate as push
// constants), the pixel shader multiplies the slot's t0 by the vertex colour. The swap chain
// encodes sRGB on write and the client hands Dear ImGui linear colours, so the colour passes
// through unchanged.
// State: main thread only; the hook runs inside end_frame on the open frame list.
#include "engine/imguiui/imgui_renderer.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/assert.h"
#include "engine/graphics/vulkan/context.h"
#include "engine/log/log.h"
#include "engine/renderer/render_target.h"
#include "imgui.h"

namespace {

static_assert(sizeof(ImDrawIdx) == 2, "the index buffer is bound as 16-bit indices");
static_assert(sizeof(ImDrawVert) == 20, "the vertex layout below is Dear ImGui's default");

// The renderer's registers: s0 (point, clamp) and s2 (linear, clamp) as in the root signature,
// t0 from the draw's descriptor slot. The layout's set 0 holds only the two samplers (not b0:
// Dear ImGui also draws the loading frames, before the renderer's uniform ring exists), so the
// per-draw values are push constants.
const char* const IMGUI_SHADER = R"(
struct Push { float2 scale; float2 translate; uint sampler_index; };
[[vk::push_constant]] ConstantBuffer<Push> push;
Texture2D t0 : register(t0);
SamplerState s0 : register(s0);
SamplerState s2 : register(s2);
struct VSIn {
  [[vk::location(0)]] float2 pos : POSITION;
  [[vk::location(1)]] float2 uv : TEXCOORD0;
  [[vk::location(2)]] float4 col : COLOR0;
};
struct PSIn {
  float4 pos : SV_Position;
  [[vk::location(0)]] float4 col : COLOR0;
  [[vk::location(1)]] float2 uv : TEXCOORD0;
};
PSIn vertex_main(VSIn i) {
  PSIn o;
  o.pos = float4(i.pos * push.scale + push.translate, 0.0, 1.0);
  o.col = i.col;
  o.uv = i.uv;
  return o;
}
float4 pixel_main(PSIn i) : SV_Target {
  float4 texel;
  if (push.sampler_index == 0) texel = t0.Sample(s0, i.uv);
  else texel = t0.Sample(s2, i.uv);
  return i.col * texel;
}
)";

enum Sampling : u32 { SAMPLE_NEAREST = 0, SAMPLE_LINEAR = 1 };

struct Push_Constants {
  f32 scale[2];
  f32 translate[2];
  u32 sampler_index;
};

// One frame slot's geometry; rewritten only in the frame that uses the slot, after end_frame
// waited for the slot's previous frame.
struct Slot_Buffers {
  Dx_Resource* vertices = nullptr;
  Dx_Resource* indices = nullptr;
};

struct Imgui_Renderer {
  bool initialized = false;
  ImGui_ImplDX12_InitInfo info;
  VkDescriptorSetLayout sampler_layout = VK_NULL_HANDLE;
  VkDescriptorPool sampler_pool = VK_NULL_HANDLE;
  VkDescriptorSet sampler_set = VK_NULL_HANDLE;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkPipeline pipeline = VK_NULL_HANDLE;
  Texture font;
  Slot_Buffers slots[DX_FRAME_COUNT];
  // While the hook records: the list, the push constants and the slot set bound last.
  Dx_Command_List recording = VK_NULL_HANDLE;
  Push_Constants push = {};
  VkDescriptorSet bound_set = VK_NULL_HANDLE;
  bool reported_unknown_texture = false;
};
Imgui_Renderer ui_renderer;

VkShaderModule compile_stage(bool pixel_stage, const char* entry) {
  std::string error;
  VkShaderModule module = dx_compile_hlsl(IMGUI_SHADER, "imgui_renderer.hlsl", pixel_stage, entry, &error);
  if (!module) log_error(Log_Subsystem::RENDERER, "ImGui renderer: shader compilation failed: %", error);
  return module;
}

// Set 0: the point and linear samplers, immutable, at the bindings s0 and s2 have in the
// renderer's layout; set 1: the graphics core's slot layout, so any slot's set binds as is.
bool create_layout() {
  Imgui_Renderer& r = ui_renderer;
  VkDescriptorSetLayoutBinding samplers[2] = {};
  samplers[0] = {1, VK_DESCRIPTOR_TYPE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, &dx.static_samplers[0]};
  samplers[1] = {3, VK_DESCRIPTOR_TYPE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, &dx.static_samplers[2]};
  VkDescriptorSetLayoutCreateInfo set_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  set_info.bindingCount = 2;
  set_info.pBindings = samplers;
  if (!dx_check(vkCreateDescriptorSetLayout(dx.device, &set_info, nullptr, &r.sampler_layout),
                "CreateDescriptorSetLayout(imgui)")) {
    r.sampler_layout = VK_NULL_HANDLE;
    return false;
  }
  VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_SAMPLER, 2};
  VkDescriptorPoolCreateInfo pool{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  pool.maxSets = 1;
  pool.poolSizeCount = 1;
  pool.pPoolSizes = &size;
  if (!dx_check(vkCreateDescriptorPool(dx.device, &pool, nullptr, &r.sampler_pool), "CreateDescriptorHeap(imgui)")) {
    r.sampler_pool = VK_NULL_HANDLE;
    return false;
  }
  VkDescriptorSetAllocateInfo allocate{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  allocate.descriptorPool = r.sampler_pool;
  allocate.descriptorSetCount = 1;
  allocate.pSetLayouts = &r.sampler_layout;
  if (!dx_check(vkAllocateDescriptorSets(dx.device, &allocate, &r.sampler_set), "CreateDescriptorHeap(imgui)")) {
    r.sampler_set = VK_NULL_HANDLE;
    return false;
  }
  VkDescriptorSetLayout sets[2] = {r.sampler_layout, dx.slot_layout};
  VkPushConstantRange push{VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(Push_Constants)};
  VkPipelineLayoutCreateInfo layout{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  layout.setLayoutCount = 2;
  layout.pSetLayouts = sets;
  layout.pushConstantRangeCount = 1;
  layout.pPushConstantRanges = &push;
  if (!dx_check(vkCreatePipelineLayout(dx.device, &layout, nullptr, &r.layout), "CreateRootSignature(imgui)")) {
    r.layout = VK_NULL_HANDLE;
    return false;
  }
  return true;
}

bool create_pipeline() {
  VkShaderModule vs = compile_stage(false, "vertex_main");
  VkShaderModule ps = vs ? compile_stage(true, "pixel_main") : VK_NULL_HANDLE;
  if (!vs || !ps) {
    if (vs) vkDestroyShaderModule(dx.device, vs, nullptr);
    return false;
  }
  const VkVertexInputAttributeDescription attributes[3] = {
      {0, 0, VK_FORMAT_R32G32_SFLOAT, static_cast<u32>(offsetof(ImDrawVert, pos))},
      {1, 0, VK_FORMAT_R32G32_SFLOAT, static_cast<u32>(offsetof(ImDrawVert, uv))},
      {2, 0, VK_FORMAT_R8G8B8A8_UNORM, static_cast<u32>(offsetof(ImDrawVert, col))}};
  Dx_Pipeline_Desc desc;
  desc.vertex = vs;
  desc.pixel = ps;
  desc.binding = {0, sizeof(ImDrawVert), VK_VERTEX_INPUT_RATE_VERTEX};
  desc.attributes = attributes;
  desc.attribute_count = 3;
  desc.layout = ui_renderer.layout;
  desc.target_format = ui_renderer.info.RTVFormat;
  desc.alpha_blend = true;
  ui_renderer.pipeline = dx_create_graphics_pipeline(desc, "imgui");
  vkDestroyShaderModule(dx.device, vs, nullptr);
  vkDestroyShaderModule(dx.device, ps, nullptr);
  return ui_renderer.pipeline != VK_NULL_HANDLE;
}

// Records the pending uploads on the upload list and waits for them: the font texture is
// sampled by the next frame, also by the loading frames, which flush no uploads of their own.
bool submit_pending_uploads() {
  Dx_Command_List list = dx.upload_command_list;
  if (!dx_check(vkResetCommandBuffer(list, 0), "CommandList.Reset(upload)")) return false;
  VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  if (!dx_check(vkBeginCommandBuffer(list, &begin), "CommandList.Reset(upload)")) return false;
  dx.pass_open = false;
  dx_flush_pending_uploads(list);
  if (!dx_check(vkEndCommandBuffer(list), "CommandList.Close(upload)")) return false;
  VkCommandBufferSubmitInfo command{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
  command.commandBuffer = list;
  VkSubmitInfo2 submit{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
  submit.commandBufferInfoCount = 1;
  submit.pCommandBufferInfos = &command;
  if (!dx_check(vkQueueSubmit2(dx.queue, 1, &submit, VK_NULL_HANDLE), "CommandQueue.ExecuteCommandLists(upload)"))
    return false;
  dx.submit_serial++;
  if (!dx_flush_gpu()) return false;
  // The queue is drained, so every staging buffer parked in the slot is finished with.
  dx_release_staging_buffers(dx.frame_index);
  return true;
}

bool create_font_texture() {
  Imgui_Renderer& r = ui_renderer;
  ImGuiIO& io = ImGui::GetIO();
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  r.font.name = "Dear ImGui font atlas";
  r.font.width = width;
  r.font.height = height;
  r.font.channels = 4;
  r.font.srgb = false;  // coverage in alpha, white in colour: no encoding to undo
  if (!dx_upload_texture(width, height, pixels, &r.font) || !submit_pending_uploads()) {
    log_error(Log_Subsystem::RENDERER, "ImGui renderer: font texture upload failed (%x%).", width, height);
    destroy_texture(&r.font);
    io.Fonts->SetTexID(nullptr);
    return false;
  }
  io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<uintptr_t>(r.font._.gpu_handle.ptr)));
  return true;
}

// Host-visible buffer of at least `bytes`; the old one is released at once, which is safe
// because the slot's previous frame has finished.
bool ensure_capacity(Dx_Resource** buffer, u64 bytes, const char* what) {
  if (*buffer && (*buffer)->size >= bytes) return true;
  u64 size = 64 * 1024;
  while (size < bytes) size *= 2;
  dx_release(*buffer);
  *buffer = dx_create_upload_buffer(size).resource;
  if (!*buffer) {
    log_error(Log_Subsystem::RENDERER, "ImGui renderer: failed to create a % buffer of % bytes; frame not drawn.", what,
              size);
    return false;
  }
  return true;
}

void push_constants(Dx_Command_List list) {
  vkCmdPushConstants(list, ui_renderer.layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                     sizeof(Push_Constants), &ui_renderer.push);
}

void set_sampling(Sampling sampling) {
  Imgui_Renderer& r = ui_renderer;
  if (r.push.sampler_index == sampling) return;
  r.push.sampler_index = sampling;
  if (r.recording) push_constants(r.recording);
}

// The whole state a draw needs, also after a user callback asked for it again.
void setup_render_state(Dx_Command_List list, const ImDrawData* data, const Slot_Buffers& slot, s32 width,
                        s32 height) {
  Imgui_Renderer& r = ui_renderer;
  vkCmdBindPipeline(list, VK_PIPELINE_BIND_POINT_GRAPHICS, r.pipeline);
  vkCmdBindDescriptorSets(list, VK_PIPELINE_BIND_POINT_GRAPHICS, r.layout, 0, 1, &r.sampler_set, 0, nullptr);
  r.bound_set = VK_NULL_HANDLE;
  VkDeviceSize zero = 0;
  vkCmdBindVertexBuffers(list, 0, 1, &slot.vertices->buffer, &zero);
  vkCmdBindIndexBuffer(list, slot.indices->buffer, 0, VK_INDEX_TYPE_UINT16);
  // Dear ImGui's y grows downwards, as Vulkan's framebuffer y does: no flip.
  VkViewport viewport{0.0f, 0.0f, static_cast<f32>(width), static_cast<f32>(height), 0.0f, 1.0f};
  vkCmdSetViewport(list, 0, 1, &viewport);
  r.push.scale[0] = 2.0f / data->DisplaySize.x;
  r.push.scale[1] = 2.0f / data->DisplaySize.y;
  r.push.translate[0] = -1.0f - data->DisplayPos.x * r.push.scale[0];
  r.push.translate[1] = -1.0f - data->DisplayPos.y * r.push.scale[1];
  r.push.sampler_index = SAMPLE_LINEAR;
  push_constants(list);
}

void render_draw_data(Dx_Command_List list) {
  Imgui_Renderer& r = ui_renderer;
  if (!r.initialized || !ImGui::GetCurrentContext()) return;
  const ImDrawData* data = ImGui::GetDrawData();
  if (!data || !data->Valid || data->CmdListsCount == 0 || data->TotalVtxCount == 0 || data->TotalIdxCount == 0)
    return;
  if (data->DisplaySize.x <= 0.0f || data->DisplaySize.y <= 0.0f) return;
  const s32 width = dx.swapchain_width, height = dx.swapchain_height;
  if (width <= 0 || height <= 0) return;

  Slot_Buffers& slot = r.slots[dx.frame_index];
  u64 vertex_bytes = u64{static_cast<u32>(data->TotalVtxCount)} * sizeof(ImDrawVert);
  u64 index_bytes = u64{static_cast<u32>(data->TotalIdxCount)} * sizeof(ImDrawIdx);
  if (!ensure_capacity(&slot.vertices, vertex_bytes, "vertex") || !ensure_capacity(&slot.indices, index_bytes, "index"))
    return;
  auto* vertices = static_cast<u8*>(slot.vertices->mapped);
  auto* indices = static_cast<u8*>(slot.indices->mapped);
  for (int n = 0; n < data->CmdListsCount; n++) {
    const ImDrawList* draw_list = data->CmdLists[n];
    u64 v = u64{static_cast<u32>(draw_list->VtxBuffer.Size)} * sizeof(ImDrawVert);
    u64 i = u64{static_cast<u32>(draw_list->IdxBuffer.Size)} * sizeof(ImDrawIdx);
    std::memcpy(vertices, draw_list->VtxBuffer.Data, v);
    std::memcpy(indices, draw_list->IdxBuffer.Data, i);
    vertices += v;
    indices += i;
  }

  r.recording = list;
  setup_render_state(list, data, slot, width, height);
  // Clip rectangles are in display units; the back buffer is what the display maps onto.
  const f32 clip_scale_x = static_cast<f32>(width) / data->DisplaySize.x;
  const f32 clip_scale_y = static_cast<f32>(height) / data->DisplaySize.y;
  u32 first_vertex = 0, first_index = 0;
  for (int n = 0; n < data->CmdListsCount; n++) {
    const ImDrawList* draw_list = data->CmdLists[n];
    // Each window starts with linear sampling: a nearest switch ends with its list.
    set_sampling(SAMPLE_LINEAR);
    for (int c = 0; c < draw_list->CmdBuffer.Size; c++) {
      const ImDrawCmd& command = draw_list->CmdBuffer[c];
      if (command.UserCallback) {
        if (command.UserCallback == ImDrawCallback_ResetRenderState) {
          setup_render_state(list, data, slot, width, height);
        } else {
          command.UserCallback(draw_list, &command);
        }
        continue;
      }
      if (command.ElemCount == 0) continue;
      ClipRect clip;
      clip.enabled = true;
      clip.x = (command.ClipRect.x - data->DisplayPos.x) * clip_scale_x;
      clip.y = (command.ClipRect.y - data->DisplayPos.y) * clip_scale_y;
      clip.width = (command.ClipRect.z - command.ClipRect.x) * clip_scale_x;
      clip.height = (command.ClipRect.w - command.ClipRect.y) * clip_scale_y;
      Dx_Scissor scissor = dx_scissor_rect(clip, width, height);
      if (scissor.right <= scissor.left || scissor.bottom <= scissor.top) continue;
      VkDescriptorSet set = dx_srv_set(Dx_Gpu_Handle{reinterpret_cast<uintptr_t>(command.TextureId)});
      if (!set) {
        if (!r.reported_unknown_texture) {
          log_warning(Log_Subsystem::RENDERER, "ImGui renderer: skipping draws with an unknown texture handle %.",
                      reinterpret_cast<uintptr_t>(command.TextureId));
          r.reported_unknown_texture = true;
        }
        continue;
      }
      if (set != r.bound_set) {
        vkCmdBindDescriptorSets(list, VK_PIPELINE_BIND_POINT_GRAPHICS, r.layout, 1, 1, &set, 0, nullptr);
        r.bound_set = set;
      }
      VkRect2D rect{{scissor.left, scissor.top},
                    {static_cast<u32>(scissor.right - scissor.left), static_cast<u32>(scissor.bottom - scissor.top)}};
      vkCmdSetScissor(list, 0, 1, &rect);
      vkCmdDrawIndexed(list, command.ElemCount, 1, first_index + command.IdxOffset,
                       static_cast<s32>(first_vertex + command.VtxOffset), 0);
    }
    first_vertex += static_cast<u32>(draw_list->VtxBuffer.Size);
    first_index += static_cast<u32>(draw_list->IdxBuffer.Size);
  }
  r.recording = VK_NULL_HANDLE;
}

// Releases whatever exists; the device must be idle.
void destroy_objects() {
  Imgui_Renderer& r = ui_renderer;
  if (dx.device) {
    if (r.pipeline) vkDestroyPipeline(dx.device, r.pipeline, nullptr);
    if (r.layout) vkDestroyPipelineLayout(dx.device, r.layout, nullptr);
    if (r.sampler_pool) vkDestroyDescriptorPool(dx.device, r.sampler_pool, nullptr);
    if (r.sampler_layout) vkDestroyDescriptorSetLayout(dx.device, r.sampler_layout, nullptr);
    for (Slot_Buffers& slot : r.slots) {
      dx_release(slot.vertices);
      dx_release(slot.indices);
    }
    destroy_texture(&r.font);
  }
  r = Imgui_Renderer{};
}

}  // namespace

bool ImGui_ImplDX12_Init(const ImGui_ImplDX12_InitInfo& info) {
  if (!graphics_initialized) {
    log_error(Log_Subsystem::RENDERER, "ImGui renderer: initialization requires graphics initialization first.");
    return false;
  }
  if (!ImGui::GetCurrentContext()) {
    log_error(Log_Subsystem::RENDERER, "ImGui renderer: initialization requires a Dear ImGui context.");
    return false;
  }
  if (ui_renderer.initialized) return true;
  // One geometry buffer pair per frame slot, drawn by the context's device on its queue.
  if (info.Device != dx.device || info.CommandQueue != dx.queue || info.NumFramesInFlight != DX_FRAME_COUNT ||
      info.RTVFormat == VK_FORMAT_UNDEFINED || info.DSVFormat != VK_FORMAT_UNDEFINED) {
    log_error(Log_Subsystem::RENDERER, "ImGui renderer: the init info does not describe the graphics context.");
    return false;
  }
  ui_renderer.info = info;
  if (!create_layout() || !create_pipeline() || !create_font_texture()) {
    graphics_wait_idle();
    destroy_objects();
    return false;
  }
  ImGuiIO& io = ImGui::GetIO();
  io.BackendRendererName = "quorls_graphics";
  io.BackendRendererUserData = &ui_renderer;
  io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  ui_renderer.initialized = true;
  dx_set_imgui_renderer(render_draw_data);
  return true;
}

void ImGui_ImplDX12_Shutdown() {
  if (!ui_renderer.initialized) return;
  dx_set_imgui_renderer(nullptr);
  if (graphics_initialized) graphics_wait_idle();
  destroy_objects();
  if (ImGui::GetCurrentContext()) {
    ImGuiIO& io = ImGui::GetIO();
    io.Fonts->SetTexID(nullptr);
    io.BackendRendererName = nullptr;
    io.BackendRendererUserData = nullptr;
    io.BackendFlags &= ~ImGuiBackendFlags_RendererHasVtxOffset;
  }
}

void ImGui_ImplDX12_NewFrame() {
  if (!ui_renderer.initialized || !ImGui::GetCurrentContext()) return;
  ImFontAtlas* fonts = ImGui::GetIO().Fonts;
  if (fonts->IsBuilt() && fonts->TexID) return;
  create_font_texture();
}

void imgui_callback_sampler_nearest(const ImDrawList*, const ImDrawCmd*) { set_sampling(SAMPLE_NEAREST); }
void imgui_callback_sampler_linear(const ImDrawList*, const ImDrawCmd*) { set_sampling(SAMPLE_LINEAR); }

void dx_imgui_srv_alloc(ImGui_ImplDX12_InitInfo*, Dx_Cpu_Handle* cpu, Dx_Gpu_Handle* gpu) {
  const u32 slot = dx_alloc_imgui_srv_slot();
  *cpu = dx_srv_cpu_handle(slot);
  *gpu = dx_srv_gpu_handle(slot);
}

void dx_imgui_srv_free(ImGui_ImplDX12_InitInfo*, Dx_Cpu_Handle cpu, Dx_Gpu_Handle) {
  const u64 start = dx_srv_cpu_handle(0).ptr;
  const u64 size = dx.srv_descriptor_size;
  quorls_assert(cpu.ptr >= start, "");
  quorls_assert(size != 0 && (cpu.ptr - start) % size == 0, "");
  if (cpu.ptr < start || size == 0 || (cpu.ptr - start) % size != 0) return;
  dx_free_imgui_srv_slot(static_cast<u32>((cpu.ptr - start) / size));
}

void* imgui_render_target_texture(const RenderTarget* target) {
  if (!target || target->srv_gpu_handle.ptr == 0) return nullptr;
  return reinterpret_cast<void*>(static_cast<uintptr_t>(target->srv_gpu_handle.ptr));
}
