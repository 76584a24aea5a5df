/*
 * Brings Dear ImGui up and down around one context and keeps its style, scale, layout path and UI
 * font in step with it. init_imgui installs the allocator, creates the context, applies the scaled
 * style and then starts the back ends; shutdown_imgui stops the back ends, destroys the context
 * and releases the font bytes last. The style is rebuilt from unscaled values whenever a scale is
 * applied. imgui_state holds the strings that the library merely points into, so they must stay
 * unchanged while the context lives.
 */
#include "targets/shared/graphical_foundation/imgui_setup.h"

#include <SDL2/SDL.h>
#include <imgui.h>
#include <sys/stat.h>

#include "backends/imgui_impl_sdl.h"
#include "engine/assert.h"
#include "engine/file_io.h"
#include "engine/imguiui/imgui_renderer.h"
#include "engine/log/log.h"
#include "engine/paths.h"
#include "engine/preferences/preferences_folder.h"
#include "engine/renderer/colourspace.h"
#include "engine/renderer/renderer.h"
#include "engine/renderer/texture/asset_fallback.h"
#include "targets/shared/graphical_foundation/client_shell.h"
#include "targets/shared/graphical_foundation/secure_allocator.h"

// True only once both back ends run, which is stricter than having a current context. Code that
// needs no more than a context asks the library instead.
bool imgui_initialized = false;

namespace {

// The library compares this and the struct sizes with its own build, so it has to change together
// with the package.
constexpr const char* IMGUI_BINDINGS_VERSION = "1.86";
constexpr const char* UI_FONT_PATH = "data/fonts/Vollkorn/static/Vollkorn-Regular.ttf";
// The size baked into the atlas before scaling: at a scale of 1.5 the global font scale draws it
// at 25.5 pixels.
constexpr f32 UI_FONT_PIXELS = 17;

// Reassigning either string while a context uses it could move the characters the library still
// points to.
struct Imgui_State {
  std::string ini_path;  // cached once found; IniFilename points into it
  std::string font_bytes;  // the atlas reads them for the font's life but does not own them
  // The font belongs to the atlas of this context, so it is reused only while the same context is
  // current.
  ImGuiContext* font_context = nullptr;
  ImFont* font = nullptr;
};
// Emptied of its font part by imgui_release_font_assets; ini_path is kept, so a later init_imgui
// finds the path without another lookup.
Imgui_State imgui_state;

struct Style_Colour {
  ImGuiCol colour;
  ImVec4 value;
};

// The light style's colours as sRGB values; A is the accent.
constexpr f32 AR = 0.17f, AG = 0.34f, AB = 0.59f;
// A colour without a row keeps the library's default and is still converted to linear with the
// rest.
const Style_Colour STYLE_COLOURS[] = {
    {ImGuiCol_Text, {0.12f, 0.12f, 0.12f, 1}},
    {ImGuiCol_TextDisabled, {0.55f, 0.55f, 0.55f, 1}},
    {ImGuiCol_WindowBg, {0.96f, 0.96f, 0.94f, 1}},
    {ImGuiCol_ScrollbarBg, {0.96f, 0.96f, 0.94f, 1}},
    {ImGuiCol_TabUnfocusedActive, {0.96f, 0.96f, 0.94f, 1}},
    {ImGuiCol_ChildBg, {0, 0, 0, 0.03f}},
    {ImGuiCol_TableRowBgAlt, {0, 0, 0, 0.03f}},
    {ImGuiCol_PopupBg, {1, 1, 1, 1}},
    {ImGuiCol_FrameBg, {1, 1, 1, 1}},
    {ImGuiCol_TabHovered, {1, 1, 1, 1}},
    {ImGuiCol_TabActive, {1, 1, 1, 1}},
    {ImGuiCol_Border, {0.75f, 0.75f, 0.72f, 1}},
    {ImGuiCol_TableBorderStrong, {0.75f, 0.75f, 0.72f, 1}},
    {ImGuiCol_BorderShadow, {0, 0, 0, 0}},
    {ImGuiCol_FrameBgHovered, {0.90f, 0.92f, 0.95f, 1}},
    {ImGuiCol_FrameBgActive, {0.85f, 0.88f, 0.92f, 1}},
    {ImGuiCol_TitleBg, {0.92f, 0.92f, 0.90f, 1}},
    {ImGuiCol_MenuBarBg, {0.92f, 0.92f, 0.90f, 1}},
    {ImGuiCol_Tab, {0.92f, 0.92f, 0.90f, 1}},
    {ImGuiCol_TabUnfocused, {0.92f, 0.92f, 0.90f, 1}},
    {ImGuiCol_TitleBgActive, {0.88f, 0.88f, 0.86f, 1}},
    {ImGuiCol_TitleBgCollapsed, {0.92f, 0.92f, 0.90f, 0.75f}},
    {ImGuiCol_ScrollbarGrab, {0.80f, 0.80f, 0.78f, 1}},
    {ImGuiCol_Separator, {0.80f, 0.80f, 0.78f, 1}},
    {ImGuiCol_ScrollbarGrabHovered, {0.70f, 0.70f, 0.68f, 1}},
    {ImGuiCol_ScrollbarGrabActive, {0.60f, 0.60f, 0.58f, 1}},
    {ImGuiCol_TableHeaderBg, {0.90f, 0.90f, 0.88f, 1}},
    {ImGuiCol_TableBorderLight, {0.85f, 0.85f, 0.82f, 1}},
    {ImGuiCol_CheckMark, {AR, AG, AB, 1}},
    {ImGuiCol_SliderGrabActive, {AR, AG, AB, 1}},
    {ImGuiCol_SeparatorActive, {AR, AG, AB, 1}},
    {ImGuiCol_PlotLines, {AR, AG, AB, 1}},
    {ImGuiCol_PlotHistogram, {AR, AG, AB, 1}},
    {ImGuiCol_NavHighlight, {AR, AG, AB, 1}},
    {ImGuiCol_SliderGrab, {AR, AG, AB, 0.70f}},
    {ImGuiCol_Button, {AR, AG, AB, 0.08f}},
    {ImGuiCol_ButtonHovered, {AR, AG, AB, 0.20f}},
    {ImGuiCol_ButtonActive, {AR, AG, AB, 0.35f}},
    {ImGuiCol_Header, {AR, AG, AB, 0.12f}},
    {ImGuiCol_HeaderHovered, {AR, AG, AB, 0.25f}},
    {ImGuiCol_TextSelectedBg, {AR, AG, AB, 0.25f}},
    {ImGuiCol_HeaderActive, {AR, AG, AB, 0.40f}},
    {ImGuiCol_SeparatorHovered, {AR, AG, AB, 0.78f}},
    {ImGuiCol_DragDropTarget, {AR, AG, AB, 0.90f}},
};

}  // namespace

bool init_imgui() {
  quorls_assert(!ImGui::GetCurrentContext() && !imgui_initialized, "init_imgui: Dear ImGui is already set up.");
  // Has to come before CreateContext, so that the context's memory is allocated and freed through
  // the same pair of callbacks.
  pre_flight_install_secure_allocator();
  if (!ImGui::DebugCheckVersionAndDataLayout(IMGUI_BINDINGS_VERSION, sizeof(ImGuiIO), sizeof(ImGuiStyle),
                                             sizeof(ImVec2), sizeof(ImVec4), sizeof(ImDrawVert), sizeof(ImDrawIdx))) {
    return false;
  }
  if (!ImGui::CreateContext()) return false;
  log_info(Log_Subsystem::RENDERER, "ImGui version: % (bindings: %)", ImGui::GetVersion(), IMGUI_BINDINGS_VERSION);
  ImGuiIO& io = ImGui::GetIO();
  io.ConfigWindowsMoveFromTitleBarOnly = true;
  // The call fills ini_path, and the pointer is taken from that cached string because the returned
  // copy dies at the end of the condition.
  if (!imgui_preferences_file().empty()) io.IniFilename = imgui_state.ini_path.c_str();
  io.Fonts->AddFontDefault();
  apply_imgui_scale(effective_ui_scale());
  if (!ImGui_Init()) {
    // The library saves its layout when the context goes; nothing was laid out yet.
    io.IniFilename = nullptr;
    ImGui::DestroyContext();
    return false;
  }
  imgui_initialized = true;
  return true;
}

// Copes with a start-up that stopped part-way: the back ends are stopped only if init_imgui
// finished, and the context is destroyed only if there is one.
void shutdown_imgui(bool save_layout) {
  if (imgui_initialized) {
    // The layout lives in the context, so it must be written before the context goes.
    if (save_layout && !imgui_state.ini_path.empty()) ImGui::SaveIniSettingsToDisk(imgui_state.ini_path.c_str());
    ImGui_Shutdown();
    imgui_initialized = false;
  }
  if (ImGui::GetCurrentContext()) {
    // Destroying the context would save the layout on its own; whether to save was decided above.
    ImGui::GetIO().IniFilename = nullptr;
    ImGui::DestroyContext();
  }
  // Comes last because it refuses to release anything while a context is current.
  imgui_release_font_assets();
}

bool ImGui_Init() {
  if (!ImGui_ImplSDL2_InitForVulkan(window)) return false;
  if (!renderer_imgui_init()) {
    // Undoes the first step when the second fails, so init_imgui can destroy the context without a
    // platform back end attached to it.
    ImGui_ImplSDL2_Shutdown();
    return false;
  }
  return true;
}

void ImGui_Shutdown() {
  // The reverse of the order in ImGui_Init: the SDL2 back end was started first and goes last.
  ImGui_ImplDX12_Shutdown();
  ImGui_ImplSDL2_Shutdown();
}

void Platform_ImGui_NewFrame() {
  // The SDL2 back end fills in the display size and scale from the window, so the values below
  // must be set after it or they would be overwritten.
  ImGui_ImplSDL2_NewFrame();
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(static_cast<f32>(window_metrics.framebuffer_width),
                          static_cast<f32>(window_metrics.framebuffer_height));
  io.DisplayFramebufferScale = ImVec2(1, 1);
  int x = 0, y = 0;
  SDL_GetMouseState(&x, &y);
  // With a pixel density of 1.5, a pointer at (100, 40) in window units becomes (150, 60), the
  // same units as DisplaySize.
  io.MousePos = ImVec2(static_cast<f32>(x) * window_metrics.pixel_density,
                       static_cast<f32>(y) * window_metrics.pixel_density);
}

// Only a path that was found is cached. After a failure ini_path stays empty, so the next call
// looks again and logs again.
std::string imgui_preferences_file() {
  if (!imgui_state.ini_path.empty()) return imgui_state.ini_path;
  std::string error;
  std::string path = preferences_folder_file("imgui.ini", &error);
  if (path.empty()) {
    log_warning(Log_Subsystem::RENDERER, "SDL_GetPrefPath failed while locating imgui.ini: %", error);
    return {};
  }
  imgui_state.ini_path = path;
  return path;
}

void imgui_apply_default_style() {
  ImGuiStyle& style = ImGui::GetStyle();
  // A full reset, so no scaled size or converted colour survives from an earlier call. Without it,
  // colours that have no row in the table would be converted to linear twice.
  style = ImGuiStyle();
  style.WindowPadding = ImVec2(12, 12);
  style.WindowRounding = style.ChildRounding = style.PopupRounding = style.FrameRounding = style.GrabRounding =
      style.TabRounding = 2;
  style.WindowBorderSize = style.ChildBorderSize = style.PopupBorderSize = style.FrameBorderSize =
      style.TabBorderSize = 1;
  style.FramePadding = style.ItemInnerSpacing = style.CellPadding = ImVec2(6, 4);
  style.ItemSpacing = ImVec2(8, 6);
  style.ScrollbarSize = 14;
  style.ScrollbarRounding = 12;
  style.GrabMinSize = 12;
  for (const Style_Colour& row : STYLE_COLOURS) style.Colors[row.colour] = row.value;
  imgui_style_srgb_to_target(style);
}

void imgui_style_srgb_to_target(ImGuiStyle& style) {
  for (ImVec4& colour : style.Colors) {
    vec4 linear = srgb_to_linear(vec4{colour.x, colour.y, colour.z, colour.w});
    colour = ImVec4(linear.x, linear.y, linear.z, linear.w);
  }
}

void apply_imgui_scale(f32 scale) {
  // A scale of zero or less counts as 1, since it would collapse the sizes and the text.
  f32 applied = scale > 0 ? scale : 1;
  // Always from the unscaled style, so repeated calls do not compound.
  imgui_apply_default_style();
  // At 1.5 the window padding of 12 becomes 18 and the item spacing of 8 by 6 becomes 12 by 9.
  ImGui::GetStyle().ScaleAllSizes(applied);
  ImGui::GetIO().FontGlobalScale = applied;
}

// Takes unscaled sizes: a width of 120 at a scale of 1.25 gives 150. A size of 0 stays 0, which
// Dear ImGui reads as fitting the label.
bool imgui_button(const char* label, f32 width, f32 height) {
  f32 scale = effective_ui_scale();
  return ImGui::Button(label, ImVec2(width * scale, height * scale));
}

bool imgui_apply_vollkorn() {
  if (!ImGui::GetCurrentContext()) {
    log_warning(Log_Subsystem::FONT, "ImGui: cannot apply Vollkorn without a current context.");
    return false;
  }
  ImGuiIO& io = ImGui::GetIO();
  // Puts the built-in font into an empty atlas first, so a failure further down still leaves a
  // font to draw with.
  if (io.Fonts->Fonts.empty()) {
    ImFont* built_in = io.Fonts->AddFontDefault();
    if (!built_in) return false;
    io.FontDefault = built_in;
  }
  // Repeated calls in one context select the font already loaded instead of adding it to the atlas
  // again.
  if (imgui_state.font && imgui_state.font_context == ImGui::GetCurrentContext()) {
    io.FontDefault = imgui_state.font;
    return true;
  }
  std::string path = data_path(UI_FONT_PATH);
  // The bytes are read from disk once and kept, also when the atlas rejects them.
  if (imgui_state.font_bytes.empty()) {
    std::string bytes;
    struct stat info {};
    bool present = stat(path.c_str(), &info) == 0;
    if (!present || !read_entire_file(path, &bytes) || bytes.empty()) {
      log_asset_fallback_once("font", path, "<ImGui built-in>");
      return false;
    }
    imgui_state.font_bytes = std::move(bytes);
  }
  ImFontConfig config;
  // Otherwise the atlas would try to free the string's buffer itself.
  config.FontDataOwnedByAtlas = false;
  ImFont* font = io.Fonts->AddFontFromMemoryTTF(imgui_state.font_bytes.data(),
                                                static_cast<int>(imgui_state.font_bytes.size()), UI_FONT_PIXELS, &config);
  if (!font) {
    log_warning(Log_Subsystem::FONT, "ImGui: AddFontFromMemoryTTF failed for '%'; using the built-in font.", path);
    return false;
  }
  imgui_state.font_context = ImGui::GetCurrentContext();
  imgui_state.font = font;
  io.FontDefault = font;
  return true;
}

// The atlas does not own the font bytes, so dropping them under a live context would leave it with
// a dangling pointer.
void imgui_release_font_assets() {
  if (ImGui::GetCurrentContext()) {
    log_warning(Log_Subsystem::FONT, "ImGui: refusing to release font bytes while a context is still alive.");
    return;
  }
  imgui_state.font_bytes = {};
  imgui_state.font_context = nullptr;
  imgui_state.font = nullptr;
}
