/*
 * Runs the client's frame: clock, network, input, fixed game steps, interface, render commands,
 * submission and end-of-frame work. run_frame fixes that order, and the stages share frame_clock,
 * window_metrics, client_viewport and frame_number. Time enters as a capped frame duration,
 * gathers in an accumulator, and leaves it in whole steps. Failures that end the client clear
 * running, which run_frame returns to its caller. Interface scale changes wait for finish_frame,
 * so one frame is not built with two scales.
 */
#include "targets/shared/graphical_foundation/frame_loop.h"

#include <SDL.h>

#include <algorithm>

#include "engine/audio/audio.h"
#include "engine/graphics/vulkan/context.h"
#include "engine/log/log.h"
#include "engine/memory.h"
#include "engine/metrics.h"
#include "engine/renderer/fog/fog_of_war.h"
#include "engine/renderer/frame/render_commands.h"
#include "engine/renderer/radiance/radiance_cascades.h"
#include "engine/renderer/texture_sheet/editor/open_file_dialog.h"
#include "engine/timing.h"
#include "engine/ui/ui_draw.h"
#include "engine/ui/ui_node.h"
#include "engine/ui/ui_scale.h"
#include "engine/ui/ui_text_input.h"
#include "imgui.h"
#include "targets/client/network/client_network.h"
#include "targets/client/network/network_keeper.h"
#include "targets/shared/graphical_foundation/asset_watcher.h"
#include "targets/shared/graphical_foundation/chunk_jobs.h"
#include "targets/shared/graphical_foundation/client_hooks.h"
#include "targets/shared/graphical_foundation/client_shell.h"
#include "targets/shared/graphical_foundation/client_startup.h"
#include "targets/shared/graphical_foundation/display_change.h"
#include "targets/shared/graphical_foundation/display_settings.h"
#include "targets/shared/graphical_foundation/frame_timing.h"
#include "targets/shared/graphical_foundation/imgui_setup.h"
#include "targets/shared/graphical_foundation/window.h"

bool running = true;
Frame_Clock frame_clock;
u64 frame_number = 0;
Client_Viewport client_viewport;

namespace {

constexpr f64 MAX_FRAME_SECONDS = 0.25;
// With nothing presented, no display wait slows the loop; this sleep keeps a hidden client from
// spinning at full speed.
constexpr u32 HIDDEN_FRAME_SLEEP_MS = 16;
constexpr s64 FRAMES_PER_SNAPSHOT = 100;
// The title follows the rate at least once a second, also when frames take longer than that.
constexpr f64 SECONDS_PER_TITLE_UPDATE = 1.0;

// Whether SDL text input is started; SDL's own state is forced to match at window creation.
bool text_input_started = false;
s64 frames_since_snapshot = 0;
f64 seconds_since_title = 0;

// Zero, negative and NaN inputs all fail the comparison and become 1.
f32 positive_or_one(f32 value) { return value > 0 ? value : 1.0f; }

}  // namespace

// Sides below 2 count as 1, so an unresolved 0x0 resolution gives a 1x1 canvas and later divisions
// by it have no zero divisor.
vec2 active_game_canvas() {
  const Window_Size resolution = display_state.current.game_resolution;
  return {resolution.width < 2 ? 1.0f : static_cast<f32>(resolution.width),
          resolution.height < 2 ? 1.0f : static_cast<f32>(resolution.height)};
}

void set_viewport_presentation(vec2 offset, vec2 size) {
  client_viewport.offset = offset;
  client_viewport.size = size;
  client_viewport.canvas = active_game_canvas();
}

void set_viewport_to_window() {
  const vec2 canvas = active_game_canvas();
  const f32 w = static_cast<f32>(window_metrics.framebuffer_width);
  const f32 h = static_cast<f32>(window_metrics.framebuffer_height);
  vec2 fitted{};
  if (w >= 1 && h >= 1) {
    // The smaller ratio fits the whole canvas and the rest becomes equal bars: 1920x1080 in a
    // 1920x1200 framebuffer has scale 1 and offset 0, 60. A framebuffer side below 1 leaves the
    // fitted size at zero.
    const f32 s = std::min(w / canvas.x, h / canvas.y);
    fitted = {canvas.x * s, canvas.y * s};
  }
  client_viewport.offset = {(w - fitted.x) / 2, (h - fitted.y) / 2};
  client_viewport.size = fitted;
  client_viewport.canvas = canvas;
}

void frame_start() {
  CLIENT_HOOK(console_frame_start);
  if (asset_watcher_running) asset_watcher_poll();
  CLIENT_HOOK(update_check_poll);
  CLIENT_HOOK(update_install_poll);

  const u64 now = SDL_GetPerformanceCounter();
  f64 dt = 0;
  // An unset frequency or a counter that went backwards yields a zero-length frame instead of a
  // division by zero or a huge unsigned difference.
  if (frame_clock.frequency > 0 && now >= frame_clock.last_counter) {
    dt = static_cast<f64>(now - frame_clock.last_counter) / static_cast<f64>(frame_clock.frequency);
  }
  frame_clock.last_counter = now;
  // Statistics get the true duration, before the cap below.
  frame_timing_add_frame(dt);

  frames_since_snapshot++;
  seconds_since_title += dt;
  const bool snapshot_due = frames_since_snapshot >= FRAMES_PER_SNAPSHOT;
  if (snapshot_due) {
    frame_timing_take_snapshot();
    frames_since_snapshot = 0;
  }
  // At 200 frames per second a snapshot falls due every half second and refreshes the title; at 20
  // it takes five seconds, so the one-second limit does it.
  if (snapshot_due || seconds_since_title >= SECONDS_PER_TITLE_UPDATE) {
    set_window_title(frame_rate_title(frame_stats));
    seconds_since_title = 0;
  }

  // After a 3 second stall only 0.25 seconds enter the clock, which bounds the catch-up steps.
  // Elapsed time therefore falls behind real time by the rest.
  dt = std::min(dt, MAX_FRAME_SECONDS);
  frame_clock.dt = dt;
  frame_clock.elapsed += dt;
  frame_clock.accumulator += dt * frame_clock.rate;
}

void update_presentation() {
  if (game_state == GAME_STATE::PLAYING) CLIENT_HOOK(game_pre_update);
  // The accumulator was scaled by rate as well, so rate changes the size of a step, not how many
  // run. With a fixed step of 0.02 and a 0.05 second frame, rate 1 runs two steps of 0.02 and rate
  // 2 runs two of 0.04.
  const f64 step = static_cast<f64>(frame_clock.fixed_step) * frame_clock.rate;
  // A time scale of zero or below consumes nothing (the steps would never catch up).
  if (step <= 0) return;
  // The comparison is strict: a remainder of exactly one step waits for the next frame.
  while (frame_clock.accumulator > step) {
    // Outside PLAYING the steps are still consumed without a game update, so play does not begin
    // with a backlog.
    if (game_state == GAME_STATE::PLAYING) CLIENT_HOOK(game_update, static_cast<f32>(step));
    frame_clock.accumulator -= step;
    frame_clock.simulated += step;
  }
}

// Needs the ImGui frame that render opened, and closes it with ImGui::Render. ImGui drawing for
// this frame has to happen before that call.
void ui() {
  CLIENT_HOOK(clear_game_view_window_drawn);
  CLIENT_HOOK(draw_debug_ui);
  // The toolkit takes the canvas and the scales from the frame state, latched before its frame.
  const vec2 canvas = active_game_canvas();
  renderer_set_viewport(static_cast<s32>(canvas.x), static_cast<s32>(canvas.y),
                        positive_or_one(window_metrics.display_scale), positive_or_one(window_metrics.ui_scale));
  // The open-file dialog the developer tools asked for, over them.
  ui_open_file_dialog();
  ui_new_frame();
  switch (game_state) {
    case GAME_STATE::MAINMENU: CLIENT_HOOK(mainmenu_ui); break;
    case GAME_STATE::GAMEMENU: CLIENT_HOOK(game_menu_ui); break;
    case GAME_STATE::PLAYING: CLIENT_HOOK(game_ui); break;
    default: break;
  }
  CLIENT_HOOK(draw_screen_messages);
  CLIENT_HOOK(draw_build_info_overlay);
  CLIENT_HOOK(price_history_tooltip_ui);
  ui_end_frame();
  CLIENT_HOOK(draw_world_hover_tooltip);
  ImGui::Render();
}

void build_render_commands() {
  const f32 phase = game_state == GAME_STATE::PLAYING ? CLIENT_HOOK_OR(0.0f, world_clock_render_phase) : 0.0f;
  f32 zoom = game_state == GAME_STATE::GAMEMENU ? 10.0f : CLIENT_HOOK_OR(1.0f, camera_zoom);
  // A camera reporting zero zoom is treated as unscaled.
  if (zoom == 0) zoom = 1;
  const vec2 canvas = active_game_canvas();
  dx_frame_number = frame_number;
  const vec2 camera = CLIENT_HOOK_OR(vec2{}, camera_position);
  const f32 display_scale = positive_or_one(window_metrics.display_scale);
  const f32 ui_scale = positive_or_one(window_metrics.ui_scale);
  // Frame state and viewport are set before begin_frame. The time passed is the simulated one,
  // which advances in whole steps and stands still when the rate is zero.
  renderer_set_frame_state(window, static_cast<s32>(canvas.x), static_cast<s32>(canvas.y), display_scale, ui_scale,
                           frame_input.mouse_in_world, vec3{camera.x, camera.y, 0}, zoom, frame_clock.simulated,
                           phase, frame_number);
  renderer_set_viewport(static_cast<s32>(canvas.x), static_cast<s32>(canvas.y), display_scale, ui_scale);
  begin_frame();
  CLIENT_HOOK(game_view_begin_render);
  switch (game_state) {
    case GAME_STATE::CONNECTING:
    case GAME_STATE::MAINMENU:
      CLIENT_HOOK(mainmenu_render);
      render_ui_roots();
      break;
    case GAME_STATE::GAMEMENU:
      render_fog_of_war(&fog_of_war, false);
      render_ui_roots();
      break;
    case GAME_STATE::PLAYING:
      // The scene calls bracket game_render alone; the mouse sprite comes after them. The cascade
      // inputs hook runs before the cascades are rendered, and the interface follows both.
      rc_begin_scene();
      CLIENT_HOOK(game_render);
      rc_end_scene();
      render_mouse_sprite();
      CLIENT_HOOK(render_radiance_cascade_inputs);
      render_radiance_cascades();
      CLIENT_HOOK(render_radiance_cascade_inspector);
      render_ui_roots();
      render_frame_time_overlays();
      break;
    // Nothing is drawn while loading, but the frame is still begun and the present hook still
    // runs.
    case GAME_STATE::LOADING: break;
  }
  CLIENT_HOOK(game_view_present_to_swapchain);
}

namespace {

// The toolkit's caret area (canvas pixels) in window coordinates for the input method.
void update_text_input_area() {
  // Without a valid caret area SDL keeps the rectangle it was last given.
  if (!ui_text_input_area.valid) return;
  const f32 x = ui_text_input_area.pos.x, y = ui_text_input_area.pos.y;
  const f32 width = ui_text_input_area.size.x, height = ui_text_input_area.size.y;
  const Client_Viewport& v = client_viewport;
  const bool canvas_positive = v.canvas.x > 0 && v.canvas.y > 0;
  // Scales canvas pixels to the letterboxed viewport, then divides by density for window units.
  // With a 1920x1080 canvas shown at 2880x1620, offset 0, 90 and density 2, a caret at 960, 540
  // maps to 1440, 900 and then 720, 450.
  f32 rx = v.offset.x + (canvas_positive ? x * v.size.x / v.canvas.x : 0);
  f32 ry = v.offset.y + (canvas_positive ? y * v.size.y / v.canvas.y : 0);
  f32 rw = canvas_positive ? width * v.size.x / v.canvas.x : 0;
  f32 rh = canvas_positive ? height * v.size.y / v.canvas.y : 0;
  const f32 density = window_metrics.pixel_density > 0 ? window_metrics.pixel_density : 1;
  SDL_Rect rect{static_cast<int>(rx / density), static_cast<int>(ry / density), static_cast<int>(rw / density),
                static_cast<int>(rh / density)};
  // SDL2 takes no cursor offset: the caret's rectangle is all it places the candidates by.
  SDL_SetTextInputRect(&rect);
}

}  // namespace

void render(f64 update_ms) {
  if (!running) return;
  // Runs before the visibility check, so audio keeps being updated while the window is hidden.
  if (!audio_update()) {
    log_error(Log_Subsystem::AUDIO, "FMOD Studio update failed; shutting down.");
    running = false;
    return;
  }
  if (!window_renderable) {
    SDL_Delay(HIDDEN_FRAME_SLEEP_MS);
    return;
  }
  switch (renderer_prepare_frame_surfaces()) {
    case Dx_Surface_Result::FAILED:
      log_error(Log_Subsystem::RENDERER, "Presentation surface preparation failed; shutting down.");
      running = false;
      return;
    case Dx_Surface_Result::DEVICE_LOST:
      log_error(Log_Subsystem::RENDERER, "Graphics device was lost; shutting down.");
      running = false;
      return;
    // Drops this frame but keeps the client running. Leaving before ImGui::NewFrame means no ImGui
    // frame is left open.
    case Dx_Surface_Result::SKIP: return;
    case Dx_Surface_Result::READY: break;
  }
  ImGui_Backend_NewFrame();
  Platform_ImGui_NewFrame();
  ImGui::NewFrame();
  {
    // The caret's blink clock.
    static f64 last_ui_seconds = -1;
    const f64 now = seconds_since_init();
    // The first drawn frame has no predecessor and gets a delta of zero.
    ui_frame_delta_seconds = last_ui_seconds < 0 ? 0.0f : static_cast<f32>(now - last_ui_seconds);
    last_ui_seconds = now;
  }
  ui();
  CLIENT_HOOK(game_view_finalize_ui_frame);
  CLIENT_HOOK(refresh_virtual_mouse_position);

  const bool focused = ui_text_input_wanted;
  // SDL is called only when the wanted state changes, not on each frame.
  if (focused != text_input_started) {
    if (focused) {
      SDL_StartTextInput();
    } else {
      SDL_StopTextInput();
    }
    text_input_started = focused;
  }
  update_text_input_area();
  CLIENT_HOOK(update_selection_input);

  const f64 t0 = seconds_since_init();
  build_render_commands();
  const f64 build_ms = perf_elapsed_ms(t0);
  frame_timing_record("render", "build_render_commands", t0, build_ms);
  frame_timing_push(FRAME_SERIES_UPDATE, static_cast<f32>(update_ms));
  frame_timing_push(FRAME_SERIES_RENDER_COMMANDS, static_cast<f32>(build_ms));

  // Submitting and presenting touch no network, and on a slow device they are most of the frame:
  // the keeper services the connection meanwhile, so its round trip never waits for the frame.
  // (Building the render commands subscribes chunks, so the host stays with this thread then.)
  network_keeper_lend();
  const u8 submitted = submit_frame();
  // Taken back before the result is looked at, so no path leaves the connection lent when
  // run_frame flushes the host.
  network_keeper_take_back();
  if (submitted == 0) {
    frame_timing_push(FRAME_SERIES_FRAME_WAIT, dx_frame_wait_ms);
    // A successful submission need not have presented anything, hence the separate flag.
    if (frame_presented) display_settings_note_frame_presented();
  }
}

u8 renderer_submit_frame() {
  // Returns 0 for success and 1 for failure. Uninitialized graphics count as failure, which makes
  // submit_frame stop the loop.
  if (!graphics_initialized) return 1;
  // Cleared first, so a true left from the previous frame cannot count for this one.
  frame_presented = false;
  return renderer_backend_submit_frame() == Dx_Submit_Result::SUBMITTED ? 0 : 1;
}

u8 submit_frame() {
  const u8 status = renderer_submit_frame();
  if (status == 1) {
    log_error(Log_Subsystem::RENDERER, "Graphics frame submission failed; shutting down.");
    running = false;
  }
  return status;
}

void apply_pending_ui_scaling() {
  // A negative pending scale means no change is waiting.
  if (window_metrics.pending_ui_scale < 0) return;
  const f32 old_ui_scale = window_metrics.ui_scale;
  // Read before ui_scale is overwritten, since the rescale needs both the old and the new
  // effective value.
  const f32 old_effective = effective_ui_scale();
  window_metrics.ui_scale = window_metrics.pending_ui_scale;
  window_metrics.pending_ui_scale = -1;
  const f32 new_effective = effective_ui_scale();
  const vec2 canvas = active_game_canvas();
  renderer_set_viewport(static_cast<s32>(canvas.x), static_cast<s32>(canvas.y),
                        window_metrics.display_scale, window_metrics.ui_scale);
  // Only the scale changes: both viewports are the current one.
  ui_rescale_for_effective_scale(old_effective, new_effective, {0, 0}, {0, 0});
  if (imgui_initialized) apply_imgui_scale(new_effective);
  log_verbose(Log_Subsystem::RENDERER, "UI scale committed: % -> % (effective %, frame %).", old_ui_scale,
              window_metrics.ui_scale, new_effective, frame_number);
}

// Runs even when render returned early. Input events and temporary storage end here, so nothing
// may keep pointers into that storage across frames.
void finish_frame() {
  apply_pending_ui_scaling();
  display_settings_frame_boundary();
  CLIENT_HOOK(stage_data_frame_boundary);
  reset_temporary_storage();
  input_events.clear();
  frame_number++;
  set_metric_frame_count(frame_number);
  report_all_metrics(false);
}

bool run_frame() {
  frame_start();
  network_messages();
  // A false result leaves at once, skipping the update, the rendering and finish_frame.
  if (!process_input()) return false;
  const f64 t0 = seconds_since_init();
  // Finished before the game steps run, and counted in the update time.
  complete_chunk_jobs();
  update_presentation();
  const f64 update_ms = perf_elapsed_ms(t0);
  frame_timing_record("main", "update", t0, update_ms);
  render(update_ms);
  // Placed after render, when the keeper has given the host back, and reached on skipped or hidden
  // frames too.
  if (client_session.client_host) socket_host_flush(client_session.client_host);
  finish_frame();
  return running;
}
