#pragma once
// Dear ImGui's renderer back end on the graphics core: two HLSL shaders compiled at set-up, the
// font atlas uploaded once through the upload list, per-frame-slot vertex and index buffers, a
// scissor per command, textures by their shader-visible slot handle (ImTextureID), and two
// draw callbacks that switch between nearest and linear sampling.
// State: main thread only; set up after graphics_init and before any frame that draws Dear ImGui.
#include "engine/base.h"

struct ImDrawList;
struct ImDrawCmd;

// Creates the pipeline and the font texture, and hooks the back end into frame submission.
bool ImGui_ImplDX12_Init();
void ImGui_ImplDX12_Shutdown();
// Builds the font texture when the atlas changed (a font was added after Init).
void ImGui_ImplDX12_NewFrame();
// Draw callbacks: the commands after it sample with nearest (pixel art) or linear filtering.
void imgui_callback_sampler_nearest(const ImDrawList* list, const ImDrawCmd* command);
void imgui_callback_sampler_linear(const ImDrawList* list, const ImDrawCmd* command);
// A descriptor slot for a texture shown in a Dear ImGui window, and its release.
u32 dx_imgui_srv_alloc();
void dx_imgui_srv_free(u32 slot);
