#pragma once
// Dear ImGui in the client: the context and its back ends (the package's SDL2 platform back end,
// our renderer on the graphics core), the layout file in the preferences folder, the light style
// at the effective UI scale, the UI font, and text fields that edit the program's own strings
// and, when asked, leave no copy of the text in freed memory.
// State: main thread only; the library context is global.
#include <string>
#include <string_view>

#include "engine/base.h"

struct ImGuiStyle;

extern bool imgui_initialized;

bool init_imgui();
// save_layout: write imgui.ini (only after a start-up that reached the runtime assets).
void shutdown_imgui(bool save_layout);
bool ImGui_Init();
void ImGui_Shutdown();
// The platform back end's new frame: the library works in framebuffer pixels. The renderer's
// back end has its own (ImGui_Backend_NewFrame), called first.
void Platform_ImGui_NewFrame();
// Empty when the preferences folder is unavailable.
std::string imgui_preferences_file();
void imgui_apply_default_style();
// Red, green and blue of every colour from sRGB to linear (the swap chain takes linear values).
void imgui_style_srgb_to_target(ImGuiStyle& style);
void apply_imgui_scale(f32 scale);
bool imgui_button(const char* label, f32 width, f32 height);
bool imgui_apply_vollkorn();
void imgui_release_font_assets();
