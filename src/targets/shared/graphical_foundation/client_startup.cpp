#include "targets/shared/graphical_foundation/client_startup.h"

#include <SDL.h>
#include <unistd.h>

#include "engine/animation/animation.h"
#include "engine/assert.h"
#include "engine/assets/catalog/asset_catalog.h"
#include "engine/audio/audio.h"
#include "engine/graphics/encode/encode_common.h"
#include "engine/graphics/vulkan/context.h"
#include "engine/log/log.h"
#include "engine/paths.h"
#include "engine/ports/port_tables.h"
#include "engine/renderer/fog/fog_of_war.h"
#include "engine/renderer/frame/render_target_passes.h"
#include "engine/renderer/radiance/radiance_cascades.h"
#include "engine/renderer/renderer.h"
#include "engine/renderer/sprite/sprite.h"
#include "engine/renderer/texture/texture_manager.h"
#include "engine/renderer/texture_sheet/editor/open_file_dialog.h"
#include "engine/renderer/texture_sheet/editor/texture_picker.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"
#include "engine/startup.h"
#include "engine/ui/ui_node.h"
#include "game/object/default_objects.h"
#include "game/object/recipes.h"
#include "game/presentation/object_presentation.h"
#include "game/world/chunk.h"
#include "imgui.h"
#include "imgui_internal.h"
#include "targets/client/calls/client_call_handlers.h"
#include "targets/client/network/client_network.h"
#include "targets/client/replication/client_world.h"
#include "targets/client/replication/replication.h"
#include "targets/shared/graphical_foundation/asset_watcher.h"
#include "targets/shared/graphical_foundation/chunk_jobs.h"
#include "targets/shared/graphical_foundation/client_hooks.h"
#include "targets/shared/graphical_foundation/client_shell.h"
#include "targets/shared/graphical_foundation/display_change.h"
#include "targets/shared/graphical_foundation/frame_loop.h"
#include "targets/shared/graphical_foundation/imgui_setup.h"
#include "targets/shared/graphical_foundation/window.h"

bool window_created = false;
bool runtime_assets_initialized = false;
bool texture_manager_initialized = false;
bool asset_watcher_running = false;
bool client_network_initialized = false;
bool fog_of_war_initialized = false;
bool client_start_checks_ports = true;

constexpr u16 CLIENT_OPTION_LOGIN = 100;
constexpr f32 LOADING_WINDOW_WIDTH = 580;

const Target_Command_Line_Definition& client_command_line_definition() {
  static const Target_Command_Line_Definition definition = {
      "quorls",
      {{CLIENT_OPTION_LOGIN, "--login", "-login", "", "username", "Log in as the named development account.", false}},
      {}};
  return definition;
}

Target_Command_Line_Result load_client_command_line(std::span<const char* const> arguments) {
  Target_Command_Line_Result result = parse_target_command_line(arguments, client_command_line_definition());
  if (result.ok && result.action == Target_Command_Line_Action::RUN) {
    Target_Command_Line_Lookup login = target_command_line_value(result, CLIENT_OPTION_LOGIN);
    if (login.found) {
      client_session.auto_login = true;
      client_session.auto_login_username = std::string(login.value);
    }
  }
  return result;
}

namespace {

constexpr const char* LOADING_WINDOW_TITLE = "Quorls Setup";

void draw_loading_window() {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_FirstUseEver, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(ImVec2(LOADING_WINDOW_WIDTH * effective_ui_scale(), 0), ImGuiCond_FirstUseEver);
  ImGui::Begin(LOADING_WINDOW_TITLE, nullptr, ImGuiWindowFlags_NoCollapse);
  ImGui::TextDisabled("Starting %s...", CLIENT_PRODUCT_NAME);
  ImGui::End();
}

}  // namespace

bool initializing_run_frame() {
  bool ok = true;
  if (window_renderable) {
    switch (renderer_prepare_frame_surfaces()) {
      case Dx_Surface_Result::DEVICE_LOST:
      case Dx_Surface_Result::FAILED: ok = false; break;
      case Dx_Surface_Result::SKIP: break;
      case Dx_Surface_Result::READY: {
        ImGui_Backend_NewFrame();
        Platform_ImGui_NewFrame();
        // Dear ImGui measures a window whose height fits its contents on the window's first
        // frame and draws it only from the next; the one loading frame must show it, so a new
        // window is measured first in a frame that is not drawn.
        if (!ImGui::FindWindowByName(LOADING_WINDOW_TITLE)) {
          ImGui::NewFrame();
          draw_loading_window();
          ImGui::EndFrame();
        }
        ImGui::NewFrame();
        draw_loading_window();
        ImGui::Render();
        if (submit_frame() != 0) {
          ok = false;
        } else if (frame_presented) {
          display_settings_note_frame_presented();
        }
        break;
      }
    }
  }
  finish_frame();
  return ok;
}

namespace {

void console_log_sink(std::string_view line, Log_Info info, u32 destinations) {
  client_hooks.console_add_log_line(line, info, destinations);
}

// Start-up failures of init: logged, and the frame loop will not run.
bool init_failed(u32 section, std::string_view message) {
  log_error(section, "%", message);
  running = false;
  return false;
}

}  // namespace

bool initialize_subsystems() {
  if (!audio_init()) return false;
  init_texture_manager();
  texture_manager_initialized = true;
  CLIENT_HOOK(init_minimap);
  CLIENT_HOOK(init_console);
  // Only a console that exists gets the lines (a missing one would be reported from inside the
  // logger).
  if (client_hooks.console_add_log_line) log_console_sink = console_log_sink;
  start_chunk_generation();
  CLIENT_HOOK(init_coordinate_diagnostics);
  CLIENT_HOOK(set_world_squares);
  init_tilemap();
  return true;
}

bool initialize_runtime_assets() {
  if (runtime_assets_initialized) return true;
  quorls_assert(startup_phase.load() == Startup_Phase::INITIALIZING,
                "Startup assets may only be initialized after the pre-flight.");
  init_recipes();
  if (!audio_load_content()) return false;
  // A changed default-object file reaches the game model's reload through the catalog; the
  // animations fill its animation steps and answer the sizes of the default objects' pictures.
  asset_catalog_ports.reload_cdo_file = reload_cdo_file;
  install_animation_asset_ports();
  asset_catalog_load();
  register_fog_of_war_variables(&fog_of_war);
  CLIENT_HOOK(load_vars_file);
  // Block and item default objects take their kinds' pictures before their files are read (or
  // written when missing), so the initialiser must be in place before they are registered.
  install_object_presentation();
  register_block_cdos();
  register_item_cdos();
  register_entity_cdos();
  register_order_cdos();
  register_task_cdos();
  CLIENT_HOOK(generate_cloud_noise_texture);
  init_screen_sprites(window_metrics.framebuffer_width, window_metrics.framebuffer_height);
  fog_of_war_init(&fog_of_war);
  fog_of_war_initialized = true;
  runtime_assets_initialized = true;
  return true;
}

bool init() {
  if (!startup_enter_phase(Startup_Phase::INITIALIZING)) return false;
  if (!initializing_run_frame()) return false;
  if (!runtime_data_available()) {
    log_error(Log_Subsystem::CONTENT, "Runtime data is unavailable after the pre-flight completed: %", game_path("data"));
    running = false;
    return false;
  }
  renderer_ports.game_resolution = active_game_canvas;
  // Frame submission draws the frame's render commands through the encoder, which sits above the
  // back end; the back end frees the encoder's batch when the renderer goes.
  install_frame_encoder();
  // The registry reaches the frame's render-target state and the radiance cascades, whose
  // targets it makes and resizes with the engine's own.
  install_render_target_ports();
  install_radiance_cascade_render_target_ports();
  if (!renderer_init()) {
    return init_failed(Log_Subsystem::RENDERER, "Runtime renderer initialization failed.");
  }
  game_state = GAME_STATE::LOADING;
  CLIENT_HOOK(init_camera);
  if (!initialize_subsystems()) return init_failed(Log_Subsystem::CONTENT, "Client subsystem initialization failed.");
  if (!initialize_runtime_assets()) return init_failed(Log_Subsystem::CONTENT, "Runtime asset initialization failed.");
  imgui_apply_vollkorn();
  if (!start_asset_watcher()) return init_failed(Log_Subsystem::CONTENT, "Runtime service initialization failed.");
  return true;
}

void quit(bool flush_terminal) {
  if (startup_phase.load() == Startup_Phase::STOPPED) return;
  const bool save_layout = runtime_assets_initialized;
  if (startup_phase.load() != Startup_Phase::SHUTTING_DOWN) startup_enter_phase(Startup_Phase::SHUTTING_DOWN);
  CLIENT_HOOK(pre_flight_deinit);
  if (asset_watcher_running) stop_asset_watcher();
  stop_chunk_generation();
  if (client_network_initialized) {
    shutdown_client_network();
    client_network_initialized = false;
  }
  audio_shutdown();
  graphics_wait_idle();
  if (fog_of_war_initialized) {
    fog_of_war_deinit(&fog_of_war);
    fog_of_war_initialized = false;
  }
  // An open file dialog is answered as cancelled, so its request and answer are freed.
  open_file_dialog_cancel();
  reset_texture_picker();
  if (texture_manager_initialized) {
    deinit_animations();
    deinit_texture_sheets();
    deinit_texture_manager();
    texture_manager_initialized = false;
  }
  runtime_assets_initialized = false;
  renderer_deinit();
  ui_reset();
  shutdown_imgui(save_layout);
  if (graphics_initialized) graphics_deinit();
  if (window_created) {
    platform_quit();
    window_created = false;
  }
  if (log_console_sink == console_log_sink) log_console_sink = nullptr;
  log_file_close(flush_terminal);
  if (startup_phase.load() != Startup_Phase::STOPPED) startup_enter_phase(Startup_Phase::STOPPED);
}

namespace {

std::string working_directory() {
  char buffer[4096];
  return getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string();
}

bool client_ports_missing = false;

// Steps 6 to 14 of start-up; false at the first that fails.
bool start_client() {
  if (!create_window()) return false;
  window_created = true;
  if (!graphics_init(window)) return false;
  // The lighting's start values follow the device class; the debug panel edits them from there.
  rc_settings = rc_settings_for_device(dx.cpu_device);
  if (!init_imgui()) return false;
  if (!CLIENT_HOOK_OR(true, pre_flight)) return false;
  if (!init()) return false;
  init_task_manager(&task_manager);
  client_network_configure(client_network_default_config());
  install_client_replication();
  install_client_call_handlers();
  install_client_chunk_jobs();
  if (!init_client_network()) return false;
  client_network_initialized = true;
  // Every part has filled its slots by now; an empty one is a wiring fault.
  if (client_start_checks_ports && !check_port_tables_installed(Port_Program::CLIENT)) {
    client_ports_missing = true;
    return false;
  }
  game_state = GAME_STATE::MAINMENU;
  connect();
  return startup_enter_phase(Startup_Phase::RUNNING);
}

}  // namespace

Project_Log_Level install_client_logger() {
  install_project_logger(false);
  const Log_Level_Choice choice = log_level_from_environment(NORMAL);
  project_logger_set_level(choice.level);
  if (!choice.ok) {
    log_warning(Log_Subsystem::NONE, "Invalid % value; expected normal, verbose, or very-verbose. Logging at normal.",
                LOG_LEVEL_ENV);
  }
  return choice.level;
}

int client_main(int argc, char** argv) {
  install_client_logger();
  Target_Command_Line_Result command_line =
      load_client_command_line(std::span<const char* const>(argv, static_cast<size_t>(argc)));
  Target_Command_Line_Handling handling = handle_target_command_line(command_line, client_command_line_definition());
  if (handling.stop) return handling.exit_code;

  init_game_filesystem();
  log_file_open("quorls");
  print_target_version();
  log_info(Log_Subsystem::NONE, "Hello, Quorl! The game is starting in %", working_directory());
  log_info(Log_Subsystem::NONE, "Runtime data root: %", game_path("data"));

  if (CLIENT_HOOK_OR(false, update_install_apply_pending)) {
    quit(true);
    return 0;
  }
  if (!start_client()) {
    if (startup_phase.load() != Startup_Phase::STOPPED) quit(true);
    // The pre-flight ended for an update it staged: it is applied as after a normal quit.
    if (CLIENT_HOOK_OR(false, update_install_relaunch_requested)) CLIENT_HOOK_OR(false, update_install_apply_and_relaunch);
    return client_ports_missing ? 1 : 0;
  }
  frame_clock.last_counter = SDL_GetPerformanceCounter();
  frame_clock.frequency = SDL_GetPerformanceFrequency();
  while (running && run_frame()) {
  }
  quit(false);
  CLIENT_HOOK_OR(false, update_install_apply_and_relaunch);
  return 0;
}
