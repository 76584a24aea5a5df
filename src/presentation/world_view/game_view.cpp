// The game view (see game_view.h).
#include "presentation/world_view/game_view.h"

#include <algorithm>

#include "engine/imguiui/imgui_renderer.h"
#include "engine/renderer/colourspace.h"
#include "engine/renderer/frame/render_commands.h"
#include "engine/renderer/frame/render_target_passes.h"
#include "engine/renderer/render_target.h"
#include "imgui.h"
#include "targets/shared/graphical_foundation/client_hooks.h"
#include "targets/shared/graphical_foundation/client_shell.h"

// Decides each frame whether the world image goes into a developer window or onto the whole
// window, and keeps viewport, mouse and render target in line with that. The sync step before
// input relies on the image size left by the last layout; the UI pass then lays the image out
// again and the finalize step corrects the viewport to what was really drawn. Rendering begins and
// presents afterwards, both reading the same globals, so these must not change between the two
// calls.
vec2 game_view_image_pos{};
vec2 game_view_image_size{};
bool game_view_active = false;
bool game_view_hovered = false;
bool game_view_drawn = false;
Game_View_Ports game_view_ports;
QUORLS_REGISTER_PORT(Game_View_Ports, game_view_ports);

namespace {

// A zero size fails too, which is how a collapsed window or an unready target turns the image off.
bool image_usable(vec2 size) { return size.x >= GAME_VIEW_MIN_IMAGE_SIDE && size.y >= GAME_VIEW_MIN_IMAGE_SIDE; }

// The viewport follows the window's image, or the whole window (where the mouse then never
// hovers the image).
void follow(bool active) {
  game_view_active = active;
  if (active) {
    set_viewport_presentation(game_view_image_pos, game_view_image_size);
  } else {
    set_viewport_to_window();
    game_view_hovered = false;
  }
}

}  // namespace

// The smaller of the two ratios wins, so the whole image fits. 1920 x 1080 in a 1000 x 1000 area
// scales by about 0.52 to 1000 x 562.5, at offset (0, 218.75).
Letterbox_Fit letterbox_fit(vec2 game_resolution, vec2 area) {
  // Keeps the divisions below away from zero when a side of the resolution is 0.
  const f32 gw = std::max(game_resolution.x, 1.0f);
  const f32 gh = std::max(game_resolution.y, 1.0f);
  Letterbox_Fit fit;
  if (area.x >= 1 && area.y >= 1) {
    const f32 s = std::min(area.x / gw, area.y / gh);
    fit.size = {gw * s, gh * s};
  }
  fit.offset = {(area.x - fit.size.x) / 2, (area.y - fit.size.y) / 2};
  return fit;
}

vec4 game_view_clear_colour() {
  return srgb_to_linear(vec4{71.0f / 255.0f, 171.0f / 255.0f, 169.0f / 255.0f, 1.0f});
}

bool game_view_debug_interface_shown() {
  return game_view_ports.debug_interface_shown && game_view_ports.debug_interface_shown();
}

// Runs before this frame's layout, so the size tested is the one from the previous layout.
void game_view_sync_viewport() { follow(game_view_debug_interface_shown() && image_usable(game_view_image_size)); }

void game_view_window() {
  ImGui::SetNextWindowSize(ImVec2(GAME_VIEW_WINDOW_FIRST_SIZE.x, GAME_VIEW_WINDOW_FIRST_SIZE.y),
                           ImGuiCond_FirstUseEver);
  if (ImGui::Begin("Game View", nullptr, ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse)) {
    const ImVec2 area = ImGui::GetContentRegionAvail();
    const ImVec2 cursor = ImGui::GetCursorScreenPos();
    const vec2 fit = area.x > 0 && area.y > 0 ? letterbox_fit(active_game_canvas(), {area.x, area.y}).size : vec2{};
    // Centred in the content area and offset by the cursor's screen position, because the viewport
    // needs window coordinates rather than ones local to this window.
    game_view_image_pos = {cursor.x + (area.x - fit.x) / 2, cursor.y + (area.y - fit.y) / 2};
    game_view_image_size = fit;
    if (!image_usable(fit)) {
      game_view_hovered = false;
    } else if (render_target_valid(game_view_render_target)) {
      ImGui::SetCursorScreenPos(ImVec2(game_view_image_pos.x, game_view_image_pos.y));
      ImGui::Image(imgui_render_target_texture(game_view_render_target), ImVec2(fit.x, fit.y), ImVec2(0, 0),
                   ImVec2(1, 1));
      // Nothing in this function lowers the flag, so the shell has to clear it before each UI
      // pass; otherwise a hidden window would still count as drawn.
      game_view_drawn = true;
      // Asks about the last submitted item, so it must directly follow the Image call.
      game_view_hovered = ImGui::IsItemHovered();
    } else {
      ImGui::TextUnformatted("Preparing game view...");
      // Zeroed although the layout succeeded, so the next sync uses the whole window until an
      // image exists.
      game_view_image_size = {};
      game_view_hovered = false;
    }
  } else {
    game_view_image_size = {};
    game_view_hovered = false;
  }
  // Dear ImGui requires End after Begin even when Begin returned false.
  ImGui::End();
}

void game_view_finalize_ui_frame() { follow(game_view_drawn); }

bool game_view_straight_to_swapchain() {
  if (game_view_drawn) return false;
  const vec2 canvas = active_game_canvas();
  return canvas.x == f32(window_metrics.framebuffer_width) && canvas.y == f32(window_metrics.framebuffer_height);
}

void game_view_begin_render() {
  RenderTarget* target = game_view_render_target;
  if (!render_target_valid(target) || game_view_straight_to_swapchain()) {
    set_default_render_target(nullptr, 1);
    return;
  }
  set_default_render_target(target, 1);
  clear_render_target_pass(target, {GAME_VIEW_CLEAR_LAYER, GAME_VIEW_CLEAR_DEPTH}, game_view_clear_colour());
}

void game_view_present_to_swapchain() {
  RenderTarget* source = game_view_render_target;
  // Skips the blit in the cases where the target was not used or the developer window already
  // shows it. The last two tests mirror game_view_begin_render: if they differed, the frame could
  // be drawn into the target and never shown.
  if (game_view_drawn || !render_target_valid(source) || game_view_straight_to_swapchain()) return;
  const vec2 window_size{static_cast<f32>(window_metrics.framebuffer_width),
                         static_cast<f32>(window_metrics.framebuffer_height)};
  const Letterbox_Fit fit = letterbox_fit(active_game_canvas(), window_size);
  RenderCommand c;
  c.order = {GAME_VIEW_PRESENT_LAYER, GAME_VIEW_PRESENT_DEPTH};
  c.kind = static_cast<u8>(RenderCommandKind::RenderTargetQuad);
  RenderTargetQuad_Payload& q = c.render_target_quad;
  q.position = fit.offset;
  q.size = fit.size;
  q.colour = {1, 1, 1, 1};
  q.source = source;
  q.uv0 = {0, 0};
  q.uv1 = {1, 1};
  q.space = COMMAND_SPACE_SCREEN;
  q.pipeline_selector = 1;  // the image is opaque: the bars stay the swap chain's clear
  append_render_command(c);
  // Into the swap chain in window pixels, whatever target, clip and view scale are current.
  RenderCommand& appended = render_commands.back();
  appended.target = nullptr;
  appended.keep = 1;
  appended.clip = ClipRect{};
  appended.view_scale = 0;
}

bool game_view_wants_game_mouse() {
  // With the image in its window, only hovering it counts. With the debug interface shown but no
  // image active, the world gets the mouse unless Dear ImGui wants it; a missing context counts as
  // not wanting it.
  if (game_view_active) return game_view_hovered;
  if (game_view_debug_interface_shown()) return !(ImGui::GetCurrentContext() && ImGui::GetIO().WantCaptureMouse);
  return true;
}

void install_game_view() {
  client_hooks.game_view_sync_viewport = game_view_sync_viewport;
  client_hooks.game_view_finalize_ui_frame = game_view_finalize_ui_frame;
  client_hooks.game_view_begin_render = game_view_begin_render;
  client_hooks.game_view_present_to_swapchain = game_view_present_to_swapchain;
  // These lambdas read the globals when called, so the shell sees the current state and not the
  // state at installation.
  client_hooks.game_view_in_window = [] { return game_view_active; };
  client_hooks.game_view_image_laid_out = [] { return image_usable(game_view_image_size); };
  client_hooks.game_view_image_hovered = [] { return game_view_hovered; };
  client_hooks.clear_game_view_window_drawn = [] { game_view_drawn = false; };
}

// Leaves the installed hooks and the port table as they are.
void reset_game_view() {
  game_view_image_pos = {};
  game_view_image_size = {};
  game_view_active = false;
  game_view_hovered = false;
  game_view_drawn = false;
}
