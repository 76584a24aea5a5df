#pragma once
// Dear ImGui's renderer back end on the graphics core: two HLSL shaders compiled at set-up, the
// font atlas uploaded once through the upload list, per-frame-slot vertex and index buffers, a
// scissor per command, textures by their shader-visible slot handle (ImTextureID), and two
// draw callbacks that switch between nearest and linear sampling.
// State: main thread only; set up after graphics_init and before any frame that draws Dear ImGui.
#include <vulkan/vulkan.h>

#include <vector>

#include "engine/base.h"
#include "engine/renderer/texture.h"

struct ImDrawList;
struct ImDrawCmd;
struct RenderTarget;

// What the back end draws with and into: the device and queue of the graphics context, how many
// frames may be in flight, the format of the target it draws into (no depth), the
// shader-visible slots and how a slot for one of its textures is taken and returned.
struct ImGui_ImplDX12_InitInfo {
  VkDevice Device = VK_NULL_HANDLE;
  VkQueue CommandQueue = VK_NULL_HANDLE;
  u32 NumFramesInFlight = 0;
  VkFormat RTVFormat = VK_FORMAT_UNDEFINED;
  VkFormat DSVFormat = VK_FORMAT_UNDEFINED;
  void* UserData = nullptr;
  const std::vector<VkDescriptorSet>* SrvDescriptorHeap = nullptr;
  void (*SrvDescriptorAllocFn)(ImGui_ImplDX12_InitInfo* info, Dx_Cpu_Handle* cpu, Dx_Gpu_Handle* gpu) = nullptr;
  void (*SrvDescriptorFreeFn)(ImGui_ImplDX12_InitInfo* info, Dx_Cpu_Handle cpu, Dx_Gpu_Handle gpu) = nullptr;
};

// Creates the pipeline (for the info's target format) and the font texture, and hooks the back
// end into frame submission. False when the info does not describe the graphics context.
bool ImGui_ImplDX12_Init(const ImGui_ImplDX12_InitInfo& info);
void ImGui_ImplDX12_Shutdown();
// Builds the font texture when the atlas changed (a font was added after Init).
void ImGui_ImplDX12_NewFrame();
// Draw callbacks: the commands after it sample with nearest (pixel art) or linear filtering.
void imgui_callback_sampler_nearest(const ImDrawList* list, const ImDrawCmd* command);
void imgui_callback_sampler_linear(const ImDrawList* list, const ImDrawCmd* command);
// A slot of the Dear ImGui region for a texture shown in a Dear ImGui window, as its two handles,
// and its release by the CPU handle.
void dx_imgui_srv_alloc(ImGui_ImplDX12_InitInfo* info, Dx_Cpu_Handle* cpu, Dx_Gpu_Handle* gpu);
void dx_imgui_srv_free(ImGui_ImplDX12_InitInfo* info, Dx_Cpu_Handle cpu, Dx_Gpu_Handle gpu);
// A render target's shader-visible view as a Dear ImGui texture id for ImGui::Image: the back end
// binds it like any other slot of the heap. Null for no target or one without that view. The
// frame encoder leaves offscreen targets ready for sampling before Dear ImGui draws.
void* imgui_render_target_texture(const RenderTarget* target);
