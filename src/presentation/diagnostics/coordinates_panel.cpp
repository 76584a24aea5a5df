// The coordinates inspector (see coordinates_panel.h).
#include "presentation/diagnostics/coordinates_panel.h"

#include <imgui.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "engine/format.h"
#include "game/world/chunk.h"
#include "game/world/coordinates.h"
#include "game/world/world_tiles.h"
#include "presentation/world_view/camera.h"
#include "presentation/world_view/game_view.h"
#include "targets/shared/graphical_foundation/client_shell.h"
#include "targets/shared/graphical_foundation/window_port.h"

namespace {

// Each % in the format takes the next argument. The finished line is shown unformatted, so a %
// inside a value, such as a node id, appears as it is.
template <typename... Args>
void text_line(std::string_view format, const Args&... args) {
  const std::string line = tprint(format, args...);
  ImGui::TextUnformatted(line.data(), line.data() + line.size());
}

}  // namespace

// The camera is the centre of the view, and half the resolution divided by the zoom is the reach
// to each side. At 1280 × 720, zoom 2 and camera (0, 0) this is (-320, -180) to (320, 180). A zoom
// of zero has no valid result.
World_Rect camera_visible_world_rect() {
  const vec2 p = camera_position();
  const vec2 r = camera_viewport_size();
  const f32 z = camera_zoom();
  return {{p.x - r.x * 0.5f / z, p.y - r.y * 0.5f / z}, {p.x + r.x * 0.5f / z, p.y + r.y * 0.5f / z}};
}

// Written out by hand instead of calling screen_to_world, so that the panel can show two
// independent results. At 1280 × 720, zoom 2 and camera (100, 50), screen (840, 360) gives (200,
// 50).
vec2 screen_to_world_reference(vec2 screen) {
  const vec2 p = camera_position();
  const vec2 r = camera_viewport_size();
  const f32 z = camera_zoom();
  return {(screen.x - r.x * 0.5f) / z + p.x, (screen.y - r.y * 0.5f) / z + p.y};
}

void coordinate_diagnostics_panel() {
  text_line("Master: world pixels, +X right, +Y down");
  text_line("Window: top-left origin, +Y down");
  ImGui::Separator();

  const vec2 resolution = camera_viewport_size();
  const vec2 camera_world = camera_position();
  // Sent through the real conversion, so the "Camera screen" line can be compared with "Screen
  // center"; the two should agree.
  const vec2 camera_screen = world_to_screen(camera_world);
  const bool hosted = game_view_debug_interface_shown() && game_view_active;
  text_line("Game resolution: % x %", resolution.x, resolution.y);
  text_line("Presentation: % x % at %, % (hosted: %)", client_viewport.size.x, client_viewport.size.y,
            client_viewport.offset.x, client_viewport.offset.y, hosted);
  text_line("Screen center: %, %", resolution.x * 0.5f, resolution.y * 0.5f);
  text_line("Camera world: %, %", camera_world.x, camera_world.y);
  text_line("Camera screen: %, %", camera_screen.x, camera_screen.y);
  text_line("Zoom: %", camera_zoom());
  // SDL2 numbers displays by index; the port reports index + 1 and 0 for none, so none shows as
  // SDL2's own -1.
  text_line("Display ID: %", s64(window_port.display()) - 1);
  // Zeroed first, so the lines show 0 should the port leave a size unwritten.
  s32 logical_width = 0, logical_height = 0, pixel_width = 0, pixel_height = 0;
  window_port.size(&logical_width, &logical_height);
  window_port.size_in_pixels(&pixel_width, &pixel_height);
  text_line("Logical size: % x %", logical_width, logical_height);
  text_line("Framebuffer size: % x %", pixel_width, pixel_height);
  text_line("UI scaling: %", window_metrics.ui_scale);
  text_line("DPI scaling: %", window_metrics.display_scale);
  text_line("Window pixel density: %", window_metrics.pixel_density);
  text_line("Effective UI scale: %", window_metrics.ui_scale * window_metrics.display_scale);
  text_line("Text: GPU vector font (runtime size)");
  ImGui::Separator();

  const vec2 mouse = frame_input.mouse;
  // This value was stored with the frame's input, while the reference below uses the camera as it
  // is now. A difference between the two lines can therefore also come from a camera that moved in
  // between.
  const vec2 mouse_world = frame_input.mouse_in_world;
  const vec2 mouse_reference = screen_to_world_reference(mouse);
  // Tile, chunk, local tile and tile type all derive from this one stored position, so those lines
  // always describe the same spot.
  const world_tile tile = world_to_tile(mouse_world, 0);
  const chunk_key key = world_tile_chunk(tile);
  const local_tile local = world_tile_to_chunk_tile(tile, 0);
  text_line("Mouse game pixels: %, %", mouse.x, mouse.y);
  text_line("Mouse world matrix: %, %", mouse_world.x, mouse_world.y);
  text_line("Mouse world ref: %, %", mouse_reference.x, mouse_reference.y);
  text_line("Hovered tile: %, %", tile.x, tile.y);
  text_line("Hovered chunk/local: %, % / %, %", key.x, key.y, local.x, local.y);
  const Chunk* chunk = get_chunk(key);
  // A missing chunk and a unit id of 0 are shown alike, as unavailable.
  if (chunk && chunk->debug_unit_id != 0) {
    // The count is limited to the array's size, so the view cannot read past it. The length is
    // explicit, so the id needs no terminating zero.
    const size_t node_bytes = std::min<size_t>(chunk->debug_node_id_count, sizeof chunk->debug_node_id);
    text_line("Hovered SimulationUnit: %", chunk->debug_unit_id);
    text_line("Simulated by node: %",
              std::string_view(reinterpret_cast<const char*>(chunk->debug_node_id), node_bytes));
  } else {
    text_line("Hovered SimulationUnit: unavailable");
  }
  // Asked by tile and outside the branch above, so the line appears even when no chunk was found.
  text_line("Hovered tile type: %", get_tile(tile));
  ImGui::Separator();

  const World_Rect visible = camera_visible_world_rect();
  text_line("Visible world top-left: %, %", visible.top_left.x, visible.top_left.y);
  text_line("Visible world bottom-right: %, %", visible.bottom_right.x, visible.bottom_right.y);
  text_line("F3 toggles visual coordinate overlay.");
}
