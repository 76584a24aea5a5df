#pragma once
// The client's parts that the shell calls but does not own: the renderer's set-up and passes,
// assets, the pre-flight and updater, the world view, the game's screens and panels.
// Each is a slot that its own part fills at start-up (or a test fills with a recorder). The
// program refuses to start with one empty (port_tables.h); in the shell's own tests an empty
// slot does nothing and returns success, and says so in one verbose line the first time it is
// called.
// State: main thread only.
#include <string_view>

#include "engine/base.h"
#include "engine/math.h"
#include "engine/ports/port_tables.h"

struct Log_Info;

struct Client_Hooks {
  // Pre-flight and the updater.
  bool (*update_install_apply_pending)() = nullptr;  // empty: nothing was staged (false)
  bool (*update_install_apply_and_relaunch)() = nullptr;
  // Whether the pre-flight ended because an update was staged: main applies it after the shutdown.
  bool (*update_install_relaunch_requested)() = nullptr;
  bool (*pre_flight)() = nullptr;
  void (*pre_flight_deinit)() = nullptr;
  void (*update_check_poll)() = nullptr;
  void (*update_install_poll)() = nullptr;
  void (*stage_data_frame_boundary)() = nullptr;
  // The world view.
  void (*init_camera)() = nullptr;
  vec2 (*camera_position)() = nullptr;
  f32 (*camera_zoom)() = nullptr;
  void (*init_minimap)() = nullptr;
  void (*generate_cloud_noise_texture)() = nullptr;
  void (*game_view_sync_viewport)() = nullptr;
  void (*game_view_finalize_ui_frame)() = nullptr;
  void (*game_view_begin_render)() = nullptr;
  void (*game_view_present_to_swapchain)() = nullptr;
  // Whether the game view is shown in its own developer window, and whether its image was laid
  // out (and hovered) this frame.
  bool (*game_view_in_window)() = nullptr;
  bool (*game_view_image_laid_out)() = nullptr;
  bool (*game_view_image_hovered)() = nullptr;
  void (*clear_game_view_window_drawn)() = nullptr;
  void (*refresh_virtual_mouse_position)() = nullptr;
  void (*update_selection_input)() = nullptr;
  void (*draw_world_hover_tooltip)() = nullptr;
  void (*fold_input_state)() = nullptr;
  f32 (*world_clock_render_phase)() = nullptr;
  void (*render_radiance_cascade_inputs)() = nullptr;
  void (*render_radiance_cascade_inspector)() = nullptr;
  void (*set_world_squares)() = nullptr;  // the hover and selection squares at start-up
  // The game's screens, panels and developer windows.
  void (*init_console)() = nullptr;
  // Called on the logging thread with the line, its flags and its destination bits.
  void (*console_add_log_line)(std::string_view line, Log_Info info, u32 destinations) = nullptr;
  // At each frame's start, before anything else draws.
  void (*console_frame_start)() = nullptr;
  void (*init_coordinate_diagnostics)() = nullptr;
  void (*load_vars_file)() = nullptr;
  void (*game_pre_update)() = nullptr;
  void (*game_update)(f32 step_seconds) = nullptr;
  void (*game_render)() = nullptr;
  void (*game_ui)() = nullptr;
  void (*game_menu_ui)() = nullptr;
  void (*draw_debug_ui)() = nullptr;
  void (*draw_screen_messages)() = nullptr;
  // A message shown on screen for a while, in a colour (linear RGBA).
  void (*push_screen_message)(std::string_view text, vec4 colour) = nullptr;
  void (*draw_build_info_overlay)() = nullptr;
  void (*price_history_tooltip_ui)() = nullptr;
  // The main menu (the client connection's screen): its panels and its backdrop.
  void (*mainmenu_ui)() = nullptr;
  void (*mainmenu_render)() = nullptr;
};
QUORLS_PORT_SLOTS(Client_Hooks, update_install_apply_pending, update_install_apply_and_relaunch,
                  update_install_relaunch_requested, pre_flight, pre_flight_deinit, update_check_poll,
                  update_install_poll, stage_data_frame_boundary, init_camera, camera_position, camera_zoom,
                  init_minimap, generate_cloud_noise_texture, game_view_sync_viewport, game_view_finalize_ui_frame,
                  game_view_begin_render, game_view_present_to_swapchain, game_view_in_window,
                  game_view_image_laid_out, game_view_image_hovered, clear_game_view_window_drawn,
                  refresh_virtual_mouse_position, update_selection_input, draw_world_hover_tooltip, fold_input_state,
                  world_clock_render_phase, render_radiance_cascade_inputs, render_radiance_cascade_inspector,
                  set_world_squares, init_console, console_add_log_line, console_frame_start,
                  init_coordinate_diagnostics, load_vars_file, game_pre_update, game_update, game_render, game_ui,
                  game_menu_ui, draw_debug_ui, draw_screen_messages, push_screen_message, draw_build_info_overlay,
                  price_history_tooltip_ui, mainmenu_ui, mainmenu_render);
extern Client_Hooks client_hooks;

// Logs "Client part '%' is not built yet; skipping." at verbose level once per name.
void client_hook_missing(std::string_view name);
// Forgets which missing parts were reported (tests).
void client_hooks_reset_reports();

// Calls the slot when it is filled; otherwise reports it once and yields `fallback`.
#define CLIENT_HOOK(name, ...) \
  (client_hooks.name ? client_hooks.name(__VA_ARGS__) : client_hook_missing(#name))
#define CLIENT_HOOK_OR(fallback, name, ...) \
  (client_hooks.name ? client_hooks.name(__VA_ARGS__) : (client_hook_missing(#name), (fallback)))
