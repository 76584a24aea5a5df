/*
 * Turns mouse input into pan and zoom for an image canvas and draws the editors' shared pieces.
 * Positions go from screen to canvas pixels by subtracting the origin and dividing by the zoom,
 * then to units by dividing by the unit size. The caller owns pan and zoom and passes them in each
 * frame; neither the zoom nor a unit size may be 0, since both are divisors.
 */
#include "engine/renderer/texture_sheet/editor/editor_canvas.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "engine/format.h"
#include "engine/imguiui/imgui_renderer.h"
#include "engine/renderer/frame/render_commands.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"

vec2 canvas_mouse_pixel(vec2 origin, vec2 mouse, f32 zoom) {
  // With the origin at 100, the mouse at 107 and a zoom of 2, 3.5 becomes pixel 3.
  return {std::trunc((mouse.x - origin.x) / zoom), std::trunc((mouse.y - origin.y) / zoom)};
}

// Only the sign of `wheel` counts. With a unit width of 100, pixel 50 and a zoom of 2, zooming in
// gives 2.2 and moves the pan by -0.5 * (220 - 200) = -10, so pixel 50 stays where it was. One
// step in and one out do not cancel: 1 becomes 1.1, then 0.99.
void canvas_wheel_zoom(vec2 canvas_min, vec2 mouse, f32 unit_width, f32 unit_height, f32 wheel, vec2* pan, f32* zoom) {
  if (wheel == 0) return;
  const vec2 pixel = canvas_mouse_pixel(canvas_min + *pan, mouse, *zoom);
  const vec2 unit = {pixel.x / unit_width, pixel.y / unit_height};
  const f32 before = *zoom;
  const f32 after = wheel > 0 ? before + CANVAS_ZOOM_STEP * before : before - CANVAS_ZOOM_STEP * before;
  pan->x -= unit.x * (unit_width * after - unit_width * before);
  pan->y -= unit.y * (unit_height * after - unit_height * before);
  *zoom = after;
}

Canvas_Pan_Zoom update_canvas_pan_zoom(vec2 canvas_min, vec2 canvas_size, f32 unit_width, f32 unit_height, vec2* pan,
                                       f32* zoom) {
  ImGui::SetCursorScreenPos(ImVec2(canvas_min.x, canvas_min.y));
  // Dear ImGui refuses an item of no size.
  ImGui::InvisibleButton("canvas", ImVec2(std::max(canvas_size.x, 1.0f), std::max(canvas_size.y, 1.0f)),
                         ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight);
  Canvas_Pan_Zoom out;
  out.hovered = ImGui::IsItemHovered();
  out.active = ImGui::IsItemActive();
  const ImGuiIO& io = ImGui::GetIO();
  // The button stays active while held, so a drag goes on outside the canvas; the threshold of 0
  // makes it start with the first movement.
  if (out.active && ImGui::IsMouseDragging(ImGuiMouseButton_Right, 0.0f)) {
    pan->x += io.MouseDelta.x;
    pan->y += io.MouseDelta.y;
  }
  const vec2 mouse = {io.MousePos.x, io.MousePos.y};
  // Comes after the drag, because the zoom works from the pan as it stands now.
  if (out.hovered) canvas_wheel_zoom(canvas_min, mouse, unit_width, unit_height, io.MouseWheel, pan, zoom);
  out.origin = canvas_min + *pan;
  out.mouse_pixel = canvas_mouse_pixel(out.origin, mouse, *zoom);
  out.mouse_unit = {out.mouse_pixel.x / unit_width, out.mouse_pixel.y / unit_height};
  return out;
}

bool editor_texture_drawable(const Texture* texture) {
  return texture && texture->uploaded && texture->_.gpu_handle.ptr != 0;
}

void editor_draw_image(ImDrawList* list, const Texture* texture, vec2 p0, vec2 p1, vec2 uv0, vec2 uv1) {
  if (!editor_texture_drawable(texture)) return;
  // Pixel art: sampled nearest, then the rest of the UI linear again.
  list->AddCallback(imgui_callback_sampler_nearest, nullptr);
  // The list only records the image and the sampler switches; they take effect when it is
  // rendered, so the texture must stay alive until then.
  list->AddImage(reinterpret_cast<ImTextureID>(static_cast<uintptr_t>(texture->_.gpu_handle.ptr)), ImVec2(p0.x, p0.y),
                 ImVec2(p1.x, p1.y), ImVec2(uv0.x, uv0.y), ImVec2(uv1.x, uv1.y), IM_COL32_WHITE);
  list->AddCallback(imgui_callback_sampler_linear, nullptr);
}

u32 editor_colour(u8 r, u8 g, u8 b, u8 alpha) { return imgui_col32_srgb(r, g, b, alpha); }

u32 editor_style_colour(ImGuiCol colour) {
  ImVec4 value = ImGui::GetStyleColorVec4(colour);
  // Style colours may be translucent; only the alpha is replaced.
  value.w = 1.0f;
  return ImGui::ColorConvertFloat4ToU32(value);
}

void editor_separator_text(const char* text) {
  ImGui::Separator();
  ImGui::TextUnformatted(text);
}

bool editor_name_valid(std::string_view name) { return texture_sheet_id_valid(name); }

bool editor_name_field_check(std::string_view name) {
  if (editor_name_valid(name)) return true;
  // An empty name that the check refuses still returns false, but shows no warning before the user
  // has typed.
  if (!name.empty()) {
    // Wrapped at a width of its own: popups take their width from what they hold.
    ImGui::PushStyleColor(ImGuiCol_Text, EDITOR_WARNING_COLOUR);
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 18 * ImGui::GetFontSize());
    // The end pointer is passed because a string_view need not be null-terminated.
    ImGui::TextUnformatted(EDITOR_NAME_RULE_TEXT.data(), EDITOR_NAME_RULE_TEXT.data() + EDITOR_NAME_RULE_TEXT.size());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
  }
  return false;
}

std::string vec2_text(vec2 v) { return tprint("%, %", v.x, v.y); }
