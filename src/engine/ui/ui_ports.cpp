// The toolkit's ports and their defaults.
// State: main thread only.
#include "engine/ui/ui_ports.h"

#include "engine/renderer/frame/gpu_text_commands.h"

UI_World_Port& ui_world_port() {
  static UI_World_Port port;
  return port;
}

UI_Text_Port& ui_text_port() {
  static UI_Text_Port port;
  return port;
}

vec2 ui_port_mouse() { return ui_world_port().mouse ? ui_world_port().mouse() : vec2{0, 0}; }
vec2 ui_port_mouse_delta() { return ui_world_port().mouse_delta ? ui_world_port().mouse_delta() : vec2{0, 0}; }
bool ui_port_mouse_left_held() { return ui_world_port().mouse_left_held && ui_world_port().mouse_left_held(); }
bool ui_port_mouse_right_held() { return ui_world_port().mouse_right_held && ui_world_port().mouse_right_held(); }
vec2 ui_port_screen_to_world(vec2 canvas_position) {
  return ui_world_port().screen_to_world ? ui_world_port().screen_to_world(canvas_position) : canvas_position;
}
UI_Selected_Tool ui_port_selected_tool() {
  return ui_world_port().selected_tool ? ui_world_port().selected_tool() : UI_Selected_Tool{};
}
bool ui_debug_frames_on() { return ui_world_port().debug_frames && ui_world_port().debug_frames(); }

GpuTextMetrics ui_measure_text_pixels(std::string_view text, f32 pixel_size) {
  return ui_text_port().measure_pixels ? ui_text_port().measure_pixels(text, pixel_size)
                                       : gpu_text_measure_pixels(text, pixel_size);
}

void ui_draw_text_top_left(f32 points, std::string_view text, vec2 position, vec4 colour) {
  if (ui_text_port().draw_top_left) {
    ui_text_port().draw_top_left(points, text, position, colour);
    return;
  }
  render_gpu_text_top_left(points, text, position, colour, COMMAND_SPACE_SCREEN, false, RENDER_ORDER_Y_SORTED);
}
