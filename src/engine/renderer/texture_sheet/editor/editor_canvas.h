#pragma once
// What the asset editors share: the zoomable, pannable canvas a texture is shown on, texture
// images drawn with nearest sampling between the Dear ImGui back end's two sampler callbacks,
// sRGB colours for the UI's target, the style colours at full opacity, and the name check of
// every create and rename popup.
// State: none of its own; main thread, inside a Dear ImGui frame (the library context is global).
#include <imgui.h>

#include <string>
#include <string_view>

#include "engine/base.h"
#include "engine/math.h"
#include "engine/renderer/texture.h"

// Wheel steps change the zoom by a tenth of itself, unbounded.
inline constexpr f32 CANVAS_ZOOM_STEP = 0.1f;

struct Canvas_Pan_Zoom {
  vec2 origin;       // the canvas top-left plus the pan: where unit (0, 0) sits on screen
  vec2 mouse_pixel;  // the mouse in canvas pixels, truncated towards zero
  vec2 mouse_unit;   // the same divided by the unit size (texture coordinates for a texture)
  bool hovered = false;
  bool active = false;  // a mouse button is held on the canvas
};

// An invisible button "canvas" over the rectangle that takes the left and right buttons: a right
// drag while it is held pans, the wheel over it zooms about the mouse. The outputs are taken
// after this frame's change.
Canvas_Pan_Zoom update_canvas_pan_zoom(vec2 canvas_min, vec2 canvas_size, f32 unit_width, f32 unit_height, vec2* pan,
                                       f32* zoom);
// One wheel movement (positive: in) about the mouse: the zoom grows or shrinks by a tenth and the
// pan moves so the unit point under the mouse, as it was before, keeps its place.
void canvas_wheel_zoom(vec2 canvas_min, vec2 mouse, f32 unit_width, f32 unit_height, f32 wheel, vec2* pan, f32* zoom);
// The mouse in whole canvas pixels at this zoom, truncated towards zero.
vec2 canvas_mouse_pixel(vec2 origin, vec2 mouse, f32 zoom);

// Whether a texture can be shown: uploaded and holding a shader-visible slot.
bool editor_texture_drawable(const Texture* texture);
// The texture's image from p0 to p1 with nearest sampling (the back end's callbacks around it),
// its slot handle as the image's id; nothing for a texture that cannot be shown.
void editor_draw_image(ImDrawList* list, const Texture* texture, vec2 p0, vec2 p1, vec2 uv0 = {0, 0},
                       vec2 uv1 = {1, 1});

// An sRGB colour in the UI's target space with an alpha of 0..255.
u32 editor_colour(u8 r, u8 g, u8 b, u8 alpha = 255);
// A colour of the current style at full opacity.
u32 editor_style_colour(ImGuiCol colour);
// The line that warns of a refused input.
inline const ImVec4 EDITOR_WARNING_COLOUR{1.0f, 0.35f, 0.35f, 1.0f};

// A separator with a heading line under it (this Dear ImGui has no separator with text).
void editor_separator_text(const char* text);

// The name check of every create and rename popup: asset ids become file names, so they keep to
// the sheets' id rule (texture_sheet_id_valid), as do the names the popups give to cells.
bool editor_name_valid(std::string_view name);
// The line shown under a name the check refuses.
inline constexpr std::string_view EDITOR_NAME_RULE_TEXT =
    "Names use only A-Z, a-z, 0-9, '_', '.' and '-', and do not start with '.'.";
// A warning line for a non-empty name the check refuses; true when the name may be taken.
bool editor_name_field_check(std::string_view name);

// "x, y" of a point, as the editors' status lines show it.
std::string vec2_text(vec2 v);
