// The client program as a player starts it: the whole start-up on the test display, the loading
// frame, the frame loop, the quit and its order of releases; and the built program's command
// line and its start-up failures. Each case runs in a process of its own (the start-up phases
// only move forward).
#include <SDL.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/audio/audio.h"
#include "engine/graphics/vulkan/context.h"
#include "engine/graphics/vulkan/pipelines.h"
#include "engine/paths.h"
#include "engine/renderer/fog/fog_of_war.h"
#include "engine/renderer/radiance/radiance_cascades.h"
#include "engine/renderer/render_target.h"
#include "engine/renderer/texture/texture_manager.h"
#include "engine/socket/socket.h"
#include "engine/startup.h"
#include "imgui.h"
#include "support/audio_content/audio_content.h"
#include "support/game_root_fixture.h"
#include "support/log_capture.h"
#include "support/server_process/server_process.h"
#include "targets/client/network/client_network.h"
#include "targets/shared/graphical_foundation/asset_watcher.h"
#include "targets/shared/graphical_foundation/client_hooks.h"
#include "targets/shared/graphical_foundation/client_shell.h"
#include "targets/shared/graphical_foundation/client_startup.h"
#include "targets/shared/graphical_foundation/display_settings.h"
#include "targets/shared/graphical_foundation/frame_loop.h"
#include "targets/shared/graphical_foundation/imgui_setup.h"
#include "targets/shared/graphical_foundation/window.h"

namespace fs = std::filesystem;

namespace {

// What the probes saw while client_main ran.
struct Run_Record {
  std::vector<std::string> releases;
  bool fog_noise_held = false;  // the fog's noise texture, as the last probe saw it
  std::vector<u8> loading_frame;  // BGRA8
  s32 loading_width = 0, loading_height = 0;
  std::string title_at_frame_101;
  s64 loop_frames = 0;
  bool second_quit_silent = false;
  RenderTargetSize game_resolution;  // as the renderer's set-up made the game targets
  RenderTargetSize settings_game_resolution;
  bool game_targets_valid = false;
  bool cpu_device = false;
  Render_Target_Detail detail;  // the device class's, which sized the fog and the cascades
};
Run_Record record;

// The Vulkan loader unloads the driver and the layer with each instance; kept loaded, the
// sanitizer can name what they leave behind.
void prepare_graphics_environment() {
  for (const char* library : {"libvulkan_lvp.so", "libVkLayer_khronos_validation.so"}) {
    dlopen(library, RTLD_NOW | RTLD_NODELETE);
  }
  setenv("QUORLS_D3D12_DEBUG", "1", 1);
  ASSERT_NE(getenv("DISPLAY"), nullptr) << "these tests need the test display";
}

// The preferences folder (imgui.ini, settings.json) under the test's game root, never the
// user's own.
std::string use_preferences_under(const Temporary_Game_Root& root) {
  setenv("XDG_DATA_HOME", root.path("xdg").c_str(), 1);
  return root.path("xdg/Quorls/Torvane");
}

// The music the client starts with, and SDL's disk driver as its sound device (the mix goes to a
// file under the root).
void use_test_music(const Temporary_Game_Root& root, const Music_Content& content = {}) {
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", root.path("mix.raw").c_str(), 1);
  ASSERT_TRUE(write_music_content(root.root(), content));
}

int run_client_main(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "quorls");
  std::vector<char*> argv;
  for (std::string& a : arguments) argv.push_back(a.data());
  return client_main(static_cast<int>(argv.size()), argv.data());
}

// The fog of war is released by quit itself: its release shows as its noise texture gone when
// the next probe (or the end of the run) looks.
void note_fog_release() {
  if (record.fog_noise_held && !fog_of_war.noise.uploaded) record.releases.push_back("fog_of_war");
  record.fog_noise_held = fog_of_war.noise.uploaded;
}

// Audio is shut down by quit itself, at any stage: it leaves no system and the pause choice
// false (the process starts with it true).
void note_audio_release() {
  if (audio_state.system || audio_state.music_paused) return;
  if (std::find(record.releases.begin(), record.releases.end(), "audio") != record.releases.end()) return;
  record.releases.push_back("audio");
}

// Probes in the slots of parts that do not exist yet: they record the order of releases, take
// the loading frame and end the run after a number of frames. The cloud noise is given, so the
// fog of war has a texture to release.
void install_probes(s64 frames_before_quit) {
  record = Run_Record{};
  client_hooks = Client_Hooks{};
  // The parts above the shell are not linked here: the probes stand in their slots.
  client_start_checks_ports = false;
  fog_of_war_ports.cloud_noise_volume = [] {
    static const std::vector<u8> volume(size_t{128} * 128 * 128, 128);
    return volume.data();
  };
  // Right before init: the next submitted frame (the loading frame) is copied out.
  client_hooks.pre_flight = [] {
    dx_request_frame_capture();
    return true;
  };
  // Right after the renderer came up.
  client_hooks.init_camera = [] {
    EXPECT_TRUE(dx_read_frame_capture(&record.loading_frame, &record.loading_width, &record.loading_height));
    record.game_resolution = renderer_game_resolution();
    record.settings_game_resolution = {display_state.current.game_resolution.width,
                                       display_state.current.game_resolution.height};
    record.game_targets_valid = render_target_valid(game_view_render_target) && render_target_valid(fog_render_target);
    record.cpu_device = dx.cpu_device;
    record.detail = render_target_detail;
  };
  static s64 quit_after = 0;
  quit_after = frames_before_quit;
  client_hooks.update_check_poll = [] {
    if (startup_phase.load() != Startup_Phase::RUNNING) return;
    record.loop_frames++;
    if (record.loop_frames == 101) record.title_at_frame_101 = SDL_GetWindowTitle(window);
    if (record.loop_frames == quit_after) {
      SDL_Event quit_event{};
      quit_event.type = SDL_QUIT;
      SDL_PushEvent(&quit_event);
    }
  };
  client_hooks.pre_flight_deinit = [] {
    record.releases.push_back("pre_flight");
    EXPECT_TRUE(audio_state.music_paused) << "audio was shut down before the pre-flight";
    note_fog_release();  // notes whether the fog holds its noise texture, before its release
  };
  client_hooks.update_install_apply_and_relaunch = [] {
    note_audio_release();
    note_fog_release();
    record.releases.push_back("update_install");
    // The second quit, at the end of main, finds the client stopped and does nothing.
    const size_t before = record.releases.size();
    quit(false);
    record.second_quit_silent = record.releases.size() == before && startup_phase.load() == Startup_Phase::STOPPED;
    return false;
  };
}

// Per column of a text line, from its first inked column, how many of its pixels hold ink, as
// the default font draws it: the pixel font has no smoothing, so a drawn line shows exactly this.
using Ink_Columns = std::map<s32, s32>;
Ink_Columns relative_to_first(const Ink_Columns& columns) {
  Ink_Columns relative;
  for (const auto& [column, count] : columns) relative[column - columns.begin()->first] = count;
  return relative;
}

Ink_Columns expected_ink_columns(const char* text) {
  ImGuiContext* context = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  io.Fonts->GetTexDataAsAlpha8(&pixels, &width, &height);
  ImFont* font = io.Fonts->Fonts[0];
  Ink_Columns columns;
  f32 pen = 0;
  for (const char* c = text; *c; c++) {
    const ImFontGlyph* glyph = font->FindGlyph(static_cast<ImWchar>(*c));
    const s32 u0 = static_cast<s32>(glyph->U0 * static_cast<f32>(width) + 0.5f);
    const s32 v0 = static_cast<s32>(glyph->V0 * static_cast<f32>(height) + 0.5f);
    const s32 u1 = static_cast<s32>(glyph->U1 * static_cast<f32>(width) + 0.5f);
    const s32 v1 = static_cast<s32>(glyph->V1 * static_cast<f32>(height) + 0.5f);
    for (s32 u = u0; u < u1; u++) {
      for (s32 v = v0; v < v1; v++) {
        if (pixels[v * width + u] > 0) columns[static_cast<s32>(pen + glyph->X0) + (u - u0)]++;
      }
    }
    pen += glyph->AdvanceX;
  }
  ImGui::DestroyContext(context);
  return relative_to_first(columns);
}

struct Bgra {
  u8 b, g, r, a;
};
Bgra pixel_at(const std::vector<u8>& frame, s32 width, s32 x, s32 y) {
  const u8* p = &frame[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4];
  return {p[0], p[1], p[2], p[3]};
}
bool near_colour(Bgra p, u8 r, u8 g, u8 b) {
  return std::abs(p.r - r) <= 3 && std::abs(p.g - g) <= 3 && std::abs(p.b - b) <= 3;
}

// The inked columns of the dark text in the title bar of the light window at the frame's
// centre, relative to the first; empty when no such window is found.
Ink_Columns title_ink_columns(const std::vector<u8>& frame, s32 width, s32 height) {
  // The window body (the style's window background, sRGB 245 245 240) covers the centre; its
  // border is sRGB 191 191 184, its focused title bar 224 224 219.
  const s32 cx = width / 2, cy = height / 2;
  if (!near_colour(pixel_at(frame, width, cx, cy), 245, 245, 240)) return {};
  s32 left = cx, right = cx;
  while (left > 0 && !near_colour(pixel_at(frame, width, left - 1, cy), 191, 191, 184)) left--;
  while (right < width - 1 && !near_colour(pixel_at(frame, width, right + 1, cy), 191, 191, 184)) right++;
  Ink_Columns columns;
  for (s32 y = std::max(0, cy - 200); y < cy; y++) {
    if (!near_colour(pixel_at(frame, width, left + 1, y), 224, 224, 219)) continue;  // not the title bar
    for (s32 x = left; x <= right; x++) {
      if (pixel_at(frame, width, x, y).r < 100) columns[x]++;
    }
  }
  return relative_to_first(columns);
}

std::string client_binary_output_after_start(Server_Process& client) {
  return client.wait_for_output("Hello, Quorl!", 20) ? client.output() : std::string();
}

}  // namespace

// A start with game data: the banner, the loading frame with its window, the frame loop until
// the quit event, then every release in its order and the phase STOPPED.
TEST(Client_Program, StartsDrawsTheLoadingFrameRunsAndQuitsInOrder) {
  prepare_graphics_environment();
  Temporary_Game_Root root;
  fs::create_directories(root.path("data"));
  const std::string preferences = use_preferences_under(root);
  use_test_music(root);
  Captured_Log log(VERY_VERBOSE);
  install_probes(120);
  const u64 validation_errors = dx_validation_error_count();

  EXPECT_EQ(run_client_main({}), 0);

  EXPECT_EQ(startup_phase.load(), Startup_Phase::STOPPED);
  EXPECT_EQ(log.count_containing("Torvane v0.1.14 r439 (DEVELOPMENT build)"), 1u);
  EXPECT_EQ(log.count_containing("Hello, Quorl! The game is starting in "), 1u);
  EXPECT_EQ(log.count_containing("Runtime data root: " + root.path("data")), 1u);
  EXPECT_EQ(log.count_containing("D3D12 graphics initialized."), 1u);
  EXPECT_EQ(log.count_containing("ImGui version: 1.86 (bindings: 1.86)"), 1u);
  EXPECT_EQ(dx_validation_error_count(), validation_errors);
  // The music came up with the subsystems and the runtime assets, and went at the quit.
  EXPECT_EQ(log.count_containing("FMOD Studio initialized (header version 131860, build 164239)."), 1u);
  EXPECT_EQ(log.count_containing("FMOD startup event started: event:/Music/Test Timeline."), 1u);
  EXPECT_EQ(log.count_containing("FMOD startup event started: event:/Music/Test Action."), 1u);
  EXPECT_EQ(log.count_containing("FMOD Studio released."), 1u);

  ASSERT_FALSE(record.loading_frame.empty()) << "the loading frame was not captured";
  const Ink_Columns expected = expected_ink_columns("Quorls Setup");
  ASSERT_NE(expected, expected_ink_columns("Quorls Setuq"));
  EXPECT_EQ(title_ink_columns(record.loading_frame, record.loading_width, record.loading_height), expected)
      << "the loading frame's window title does not read \"Quorls Setup\"";

  // The renderer's set-up made the engine's targets at the game resolution (the test display's
  // 1920 × 1080) and listed them; the frames before each one found nothing to resize. The
  // radiance cascades' nine targets follow the game view in the listing.
  const RenderTargetSize game = record.game_resolution;
  EXPECT_TRUE(record.game_targets_valid);
  EXPECT_EQ(game, record.settings_game_resolution);
  // Sized at the detail the device's class chose while the client ran (coarser on a CPU device).
  const Render_Target_Detail chosen = render_target_detail_for_device(record.cpu_device);
  EXPECT_EQ(record.detail.fog_texel_pixels, chosen.fog_texel_pixels);
  EXPECT_EQ(record.detail.cascade_texel_pixels, chosen.cascade_texel_pixels);
  const Render_Target_Detail saved_detail = render_target_detail;
  render_target_detail = record.detail;
  const RenderTargetSize fog = fog_render_target_size(game.width, game.height);
  EXPECT_EQ(log.count_containing("Managed render targets: 11 of 32."), 1u);
  EXPECT_EQ(log.count_containing("  [0] 'fog' SRGBA8 " + std::to_string(fog.width) + "x" +
                                 std::to_string(fog.height) + " valid=true"),
            1u);
  EXPECT_EQ(log.count_containing("  [1] 'game_view' SRGBA8 " + std::to_string(game.width) + "x" +
                                 std::to_string(game.height) + " valid=true"),
            1u);
  const RenderTargetSize field5 = rc_field_size(5, game.width, game.height);
  const RenderTargetSize cascade = rc_cascade_size(game.width, game.height);
  render_target_detail = saved_detail;
  EXPECT_EQ(log.count_containing("  [2] 'rc_scene' SRGBA8 " + std::to_string(game.width) + "x" +
                                 std::to_string(game.height) + " valid=true"),
            1u);
  EXPECT_EQ(log.count_containing("  [8] 'rc_field_5' RGBA8 " + std::to_string(field5.width) + "x" +
                                 std::to_string(field5.height) + " valid=true"),
            1u);
  EXPECT_EQ(log.count_containing("  [10] 'rc_cascade_1' RGBA16F " + std::to_string(cascade.width) + "x" +
                                 std::to_string(cascade.height) + " valid=true"),
            1u);
  EXPECT_EQ(managed_render_targets.count, 0) << "the quit released the registry";

  EXPECT_EQ(record.loop_frames, 120);
  EXPECT_TRUE(record.title_at_frame_101.starts_with("Torvane | fps: ")) << record.title_at_frame_101;
  const std::string fps = record.title_at_frame_101.substr(std::string("Torvane | fps: ").size());
  // One decimal: digits, a point, one digit.
  const size_t point = fps.find('.');
  EXPECT_TRUE(point != std::string::npos && point > 0 && point + 2 == fps.size() &&
              std::all_of(fps.begin(), fps.begin() + static_cast<std::ptrdiff_t>(point), ::isdigit) &&
              ::isdigit(static_cast<unsigned char>(fps.back())))
      << record.title_at_frame_101;

  const std::vector<std::string> order = {"pre_flight", "audio", "fog_of_war", "update_install"};
  EXPECT_EQ(record.releases, order);
  EXPECT_EQ(texture_count(), 0);
  EXPECT_TRUE(record.second_quit_silent);
  EXPECT_FALSE(window_created);
  EXPECT_FALSE(graphics_initialized);
  // The start-up reached the runtime assets, so the window layout was kept.
  EXPECT_TRUE(fs::exists(preferences + "/imgui.ini"));
}

// Without game data the start-up stops after the loading frame, releases what it started and
// ends with code 0.
TEST(Client_Program, WithoutGameDataStopsInOrder) {
  prepare_graphics_environment();
  Temporary_Game_Root root;
  fs::remove_all(root.path("data"));
  const std::string preferences = use_preferences_under(root);
  Captured_Log log(VERY_VERBOSE);
  install_probes(1);

  EXPECT_EQ(run_client_main({}), 0);

  EXPECT_FALSE(fs::exists(preferences + "/imgui.ini"));
  EXPECT_EQ(log.count_containing("Runtime data is unavailable after the pre-flight completed: " + root.path("data")),
            1u);
  EXPECT_EQ(record.loop_frames, 0);
  EXPECT_EQ(startup_phase.load(), Startup_Phase::STOPPED);
  // The start-up stopped before the runtime assets: nothing of theirs is released (audio's
  // release is safe at any stage).
  note_audio_release();
  EXPECT_EQ(record.releases, (std::vector<std::string>{"pre_flight", "audio"}));
  EXPECT_FALSE(graphics_initialized);
}

namespace {

// A start-up that fails in init after the renderer's step began: the failure's own line, then
// the step's, no frame of the loop, and everything that was started released in order.
void expect_start_stopped_in_order(const Captured_Log& log, const char* failure, const char* step_line) {
  EXPECT_EQ(log.count_containing(failure), 1u);
  EXPECT_EQ(log.count_containing(step_line), 1u);
  EXPECT_EQ(record.loop_frames, 0);
  EXPECT_EQ(startup_phase.load(), Startup_Phase::STOPPED);
  EXPECT_FALSE(renderer_initialized);
  EXPECT_FALSE(asset_watcher_running);
  EXPECT_FALSE(graphics_initialized);
  EXPECT_FALSE(window_created);
}

}  // namespace

// The renderer's core cannot be made: the client says so and quits in order.
TEST(Client_Program, ARendererThatCannotStartStopsTheStartInOrder) {
  prepare_graphics_environment();
  Temporary_Game_Root root;
  use_preferences_under(root);
  Captured_Log log(VERY_VERBOSE);
  install_probes(1);
  // After the loading frame's set-up, before the renderer's: its white texture fails.
  client_hooks.pre_flight = [] {
    dx_inject_check_result("CreateCommittedResource(texture)", VK_ERROR_OUT_OF_DEVICE_MEMORY);
    return true;
  };
  const u64 validation_errors = dx_validation_error_count();

  EXPECT_EQ(run_client_main({}), 0);

  expect_start_stopped_in_order(log, "D3D12: CreateCommittedResource(texture) failed",
                                "Runtime renderer initialization failed.");
  EXPECT_EQ(log.count_containing("D3D12 renderer ready."), 0u);
  note_audio_release();
  EXPECT_EQ(record.releases, (std::vector<std::string>{"pre_flight", "audio"}));
  EXPECT_EQ(dx_validation_error_count(), validation_errors) << "something made before the failure leaked";
}

// A pre-flight that ends the start because it staged an update: after the ordered shutdown the
// update is applied and the new version started, as after a normal quit; a pre-flight that ends
// for any other reason does not.
TEST(Client_Program, APreFlightEndedForAStagedUpdateAppliesItAfterTheShutdown) {
  prepare_graphics_environment();
  Temporary_Game_Root root;
  use_preferences_under(root);
  Captured_Log log(VERY_VERBOSE);
  install_probes(1);
  client_hooks.pre_flight = [] { return false; };
  client_hooks.update_install_relaunch_requested = [] { return true; };

  EXPECT_EQ(run_client_main({}), 0);

  EXPECT_EQ(record.releases, (std::vector<std::string>{"pre_flight", "audio", "update_install"}));
  EXPECT_TRUE(record.second_quit_silent);
}

TEST(Client_Program, APreFlightEndedWithoutAStagedUpdateAppliesNothing) {
  prepare_graphics_environment();
  Temporary_Game_Root root;
  use_preferences_under(root);
  Captured_Log log(VERY_VERBOSE);
  install_probes(1);
  client_hooks.pre_flight = [] { return false; };
  client_hooks.update_install_relaunch_requested = [] { return false; };

  EXPECT_EQ(run_client_main({}), 0);

  note_audio_release();
  EXPECT_EQ(record.releases, (std::vector<std::string>{"pre_flight", "audio"}));
  EXPECT_EQ(startup_phase.load(), Startup_Phase::STOPPED);
}

// A built-in shader that does not compile (no shader files): its pipeline cannot be made, so the
// renderer's set-up fails and the client quits in order.
TEST(Client_Program, ABrokenBuiltInShaderStopsTheStartInOrder) {
  prepare_graphics_environment();
  Temporary_Game_Root root;
  use_preferences_under(root);
  Captured_Log log(VERY_VERBOSE);
  install_probes(1);
  dx_override_builtin_source("panel", "float4 fragment_main() : SV_Target { return oops; }");
  const u64 validation_errors = dx_validation_error_count();

  EXPECT_EQ(run_client_main({}), 0);

  expect_start_stopped_in_order(log, "D3D12: fallback shader for 'panel' failed too.",
                                "Runtime renderer initialization failed.");
  EXPECT_EQ(log.count_containing("': created "), 6u) << "the six slots before the panel's were made";
  note_audio_release();
  EXPECT_EQ(record.releases, (std::vector<std::string>{"pre_flight", "audio"}));
  EXPECT_EQ(dx_validation_error_count(), validation_errors) << "something made before the failure leaked";
  dx_override_builtin_source("", "");
}

// The development asset watcher cannot be set up: the start stops with the service line.
TEST(Client_Program, AnAssetWatcherThatCannotStartStopsTheStartInOrder) {
  prepare_graphics_environment();
  Temporary_Game_Root root;
  use_preferences_under(root);
  use_test_music(root);
  Captured_Log log(VERY_VERBOSE);
  install_probes(1);
  asset_watcher_file_watcher_init = [](File_Watcher*, File_Change_Callback, void*, const File_Watcher_Settings&) {
    return false;
  };

  EXPECT_EQ(run_client_main({}), 0);

  expect_start_stopped_in_order(log, "Could not initialize the development asset watcher.",
                                "Runtime service initialization failed.");
  EXPECT_EQ(log.count_containing("D3D12 renderer ready."), 1u);
  note_audio_release();
  note_fog_release();
  EXPECT_EQ(record.releases, (std::vector<std::string>{"pre_flight", "audio", "fog_of_war"}));
}

// A missing strings bank fails the runtime assets: the failed load's line, the master bank
// unloaded again, the step's line, and the start stops in order with code 0.
TEST(Client_Program, AMissingStringsBankStopsTheStartInOrder) {
  prepare_graphics_environment();
  Temporary_Game_Root root;
  use_preferences_under(root);
  Music_Content content;
  content.strings_bank = false;
  use_test_music(root, content);
  Captured_Log log(VERY_VERBOSE);
  install_probes(1);

  EXPECT_EQ(run_client_main({}), 0);

  expect_start_stopped_in_order(log, "Studio::System::loadBankFile (Master strings) failed: FMOD_ERR_FILE_NOTFOUND (code 1).",
                                "Runtime asset initialization failed.");
  EXPECT_EQ(log.count_containing("FMOD Master bank unloaded."), 1u);
  EXPECT_EQ(log.count_containing("FMOD startup event started"), 0u);
  EXPECT_EQ(log.count_containing("FMOD Studio released."), 1u);
  note_audio_release();
  EXPECT_EQ(record.releases, (std::vector<std::string>{"pre_flight", "audio"}));
}

// An audio update that fails ends the frame loop: the call's line, the frame's line, then the
// quit in order.
TEST(Client_Program, AFailedAudioUpdateEndsTheClient) {
  prepare_graphics_environment();
  Temporary_Game_Root root;
  use_preferences_under(root);
  use_test_music(root);
  Captured_Log log(VERY_VERBOSE);
  install_probes(1000);
  // Early in the third frame of the loop, before its rendering.
  client_hooks.update_check_poll = [] {
    if (startup_phase.load() != Startup_Phase::RUNNING) return;
    if (++record.loop_frames == 3) studio_inject_result("studio_system_update", Audio_Result::FMOD_ERR_INTERNAL);
  };

  EXPECT_EQ(run_client_main({}), 0);

  EXPECT_EQ(record.loop_frames, 3);
  EXPECT_EQ(log.count_containing("Studio::System::update failed: FMOD_ERR_INTERNAL (code 14)."), 1u);
  EXPECT_EQ(log.count_containing("FMOD Studio update failed; shutting down."), 1u);
  EXPECT_EQ(log.count_containing("FMOD Studio released."), 1u);
  EXPECT_EQ(startup_phase.load(), Startup_Phase::STOPPED);
  EXPECT_EQ(record.releases, (std::vector<std::string>{"pre_flight", "audio", "fog_of_war", "update_install"}));
}

// A missing video driver stops the start-up at the window; the client still ends in order.
TEST(Client_Program, MissingVideoDriverStopsAtTheWindow) {
  setenv("SDL_VIDEODRIVER", "no-such-driver", 1);
  Temporary_Game_Root root;
  fs::create_directories(root.path("data"));
  Captured_Log log(VERY_VERBOSE);
  install_probes(1);

  EXPECT_EQ(run_client_main({}), 0);

  EXPECT_EQ(log.count_containing("SDL_Init(SDL_INIT_VIDEO) failed: "), 1u);
  EXPECT_EQ(log.count_containing("D3D12 graphics initialized."), 0u);
  EXPECT_EQ(startup_phase.load(), Startup_Phase::STOPPED);
  EXPECT_FALSE(window_created);
}

// "--login" asks the connection for an automatic development login; other options are refused.
TEST(Client_Program, CommandLine) {
  struct Case {
    std::vector<const char*> arguments;
    bool ok;
    bool auto_login;
    std::string username;
  };
  const std::vector<Case> cases = {
      {{"quorls"}, true, false, ""},
      {{"quorls", "--login", "pat"}, true, true, "pat"},
      {{"quorls", "-login", "kim", "--login", "lee"}, false, false, ""},  // not repeatable
      {{"quorls", "--login"}, false, false, ""},
      {{"quorls", "--port", "1"}, false, false, ""},
  };
  for (const Case& c : cases) {
    client_session = Client_Session{};
    Captured_Log log;
    const Target_Command_Line_Result result = load_client_command_line(c.arguments);
    EXPECT_EQ(result.ok, c.ok) << c.arguments.size();
    EXPECT_EQ(client_session.auto_login, c.auto_login) << c.arguments.size();
    EXPECT_EQ(client_session.auto_login_username, c.username);
  }
}

// The built program: its version line and usage need no display and leave no log file; a
// start on the test display with game data runs until it is told to stop.
TEST(Client_Program, BuiltProgramVersionUsageAndStop) {
  {
    Server_Process client(Program_Binary{QUORLS_CLIENT_BINARY, "quorls"}, {}, {"--version"});
    EXPECT_EQ(client.wait_exit(20), 0);
    EXPECT_NE(client.output().find("Torvane v0.1.14 r439 (DEVELOPMENT build)"), std::string::npos) << client.output();
    EXPECT_FALSE(fs::exists(client.path("logs")));
  }
  {
    Server_Process client(Program_Binary{QUORLS_CLIENT_BINARY, "quorls"}, {}, {"--fullscreen"});
    EXPECT_EQ(client.wait_exit(20), 2);
    EXPECT_NE(client.output().find("Usage: quorls [options]"), std::string::npos) << client.output();
  }
  {
    Temporary_Game_Root preferences;
    const char* runtime_dir = getenv("XDG_RUNTIME_DIR");
    std::vector<std::string> env = {std::string("DISPLAY=") + getenv("DISPLAY"), "HOME=" + preferences.root(),
                                    "XDG_DATA_HOME=" + preferences.root(),
                                    std::string("XDG_RUNTIME_DIR=") + (runtime_dir ? runtime_dir : "/tmp"),
                                    // The Vulkan loader unloads the driver before a sanitizer's leak
                                    // check could name what it left; the same start-up and shutdown
                                    // run in this process, with leaks checked, in the other cases.
                                    "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1",
                                    // The music plays (paused) to SDL's disk driver, written nowhere.
                                    "SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=/dev/null",
                                    // The frame loop's timing report is a verbose line.
                                    "QUORLS_LOG_LEVEL=verbose"};
    Server_Process client(Program_Binary{QUORLS_CLIENT_BINARY, "quorls"}, env, {},
                          [](const std::string& game_root) { ASSERT_TRUE(write_music_content(game_root)); });
    ASSERT_FALSE(client_binary_output_after_start(client).empty()) << client.output();
    // The frame loop's timing report names its phases.
    ASSERT_TRUE(client.wait_for_output("build_render_commands", 60)) << client.output();
    // SDL turns the termination signal into a quit event: the client shuts down in order.
    client.signal(SIGTERM);
    EXPECT_EQ(client.wait_exit(30), 0) << client.output();
    EXPECT_NE(client.output().find("D3D12 graphics initialized."), std::string::npos) << client.output();
    EXPECT_TRUE(fs::exists(client.path("logs")));
  }
}

// The built program checks its wiring before the first frame: every slot it calls is filled (the
// start above ran), and a slot left empty stops it with the slot's name and exit code 1.
TEST(Client_Program, BuiltProgramStopsOnAnEmptyPortSlot) {
  Temporary_Game_Root preferences;
  const char* runtime_dir = getenv("XDG_RUNTIME_DIR");
  std::vector<std::string> env = {std::string("DISPLAY=") + getenv("DISPLAY"), "HOME=" + preferences.root(),
                                  "XDG_DATA_HOME=" + preferences.root(),
                                  std::string("XDG_RUNTIME_DIR=") + (runtime_dir ? runtime_dir : "/tmp"),
                                  "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1", "SDL_AUDIODRIVER=disk",
                                  "SDL_DISKAUDIOFILE=/dev/null",
                                  "QUORLS_TEST_EMPTY_PORT_SLOTS=Fog_Of_War_Ports.chunk_is_visually_presented,"
                                  "Client_Hooks.set_world_squares"};
  Server_Process client(Program_Binary{QUORLS_CLIENT_BINARY, "quorls"}, env, {},
                        [](const std::string& game_root) { ASSERT_TRUE(write_music_content(game_root)); });
  EXPECT_EQ(client.wait_exit(120), 1) << client.output();
  const std::string output = client.output();
  EXPECT_NE(output.find("Port Fog_Of_War_Ports slot chunk_is_visually_presented is not installed."),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("Port Client_Hooks slot set_world_squares is not installed."), std::string::npos) << output;
  size_t reported = 0;
  for (size_t at = output.find(" is not installed."); at != std::string::npos;
       at = output.find(" is not installed.", at + 1)) {
    reported++;
  }
  EXPECT_EQ(reported, 2u) << "only the two emptied slots are reported\n" << output;
  EXPECT_EQ(output.find("build_render_commands"), std::string::npos) << "no frame ran\n" << output;
}

namespace {

Socket_Host* minimise_test_server = nullptr;
s64 ui_frames = 0;

}  // namespace

// A minimised window draws nothing and sleeps each frame, while the network is still pumped:
// a connection made while minimised completes; restoring draws again.
TEST(Client_Program, MinimisedWindowSkipsDrawingButPumpsTheNetwork) {
  prepare_graphics_environment();
  Temporary_Game_Root root;
  use_preferences_under(root);
  use_test_music(root);
  Captured_Log log(VERY_VERBOSE);
  client_hooks = Client_Hooks{};
  client_start_checks_ports = false;  // the shell alone, as in install_probes
  // The UI pass: the developer windows come first in it.
  client_hooks.draw_debug_ui = [] { ui_frames++; };
  // Serviced once per frame, so the connection completes only through the client's own pump.
  client_hooks.update_check_poll = [] {
    Socket_Event event;
    while (minimise_test_server && socket_host_service(minimise_test_server, &event, 0) > 0) {
      if (event.type == Socket_Event_Type::RECEIVE) socket_packet_destroy(&event.packet);
    }
  };
  ASSERT_TRUE(create_window());
  ASSERT_TRUE(graphics_init(window));
  ASSERT_TRUE(init_imgui());
  // Each frame updates the audio system first.
  ASSERT_TRUE(audio_init());
  frame_clock.frequency = SDL_GetPerformanceFrequency();
  frame_clock.last_counter = SDL_GetPerformanceCounter();

  // A frame whose surface is being rebuilt draws nothing, so frames run until one has drawn.
  for (int i = 0; i < 50 && ui_frames == 0; i++) ASSERT_TRUE(run_frame());
  ASSERT_GT(ui_frames, 0);
  const s64 ui_frames_before = ui_frames;

  SDL_Event minimise{};
  minimise.type = SDL_WINDOWEVENT;
  minimise.window.event = SDL_WINDOWEVENT_MINIMIZED;
  minimise.window.windowID = SDL_GetWindowID(window);
  SDL_PushEvent(&minimise);

  const u16 port = static_cast<u16>(free_port(false));
  ASSERT_TRUE(socket_initialize());
  minimise_test_server = socket_host_create_server_at("127.0.0.1", port, 4, 4);
  ASSERT_NE(minimise_test_server, nullptr);
  Client_Network_Config config;
  config.bootstrap_servers[0] = Socket_Address{"127.0.0.1", port};
  client_network_configure(config);
  ASSERT_TRUE(init_client_network());
  game_state = GAME_STATE::MAINMENU;
  connect();

  const u64 submitted_before = dx.submit_serial;
  const Uint64 start = SDL_GetTicks64();
  s64 frames = 0;
  for (; frames < 300 && log.count_containing("Connection succeeded") == 0; frames++) ASSERT_TRUE(run_frame());
  const Uint64 elapsed = SDL_GetTicks64() - start;
  EXPECT_EQ(log.count_containing("Connection succeeded"), 1u) << "the network was not pumped while minimised";
  EXPECT_GE(elapsed, static_cast<Uint64>(frames) * 16) << "each hidden frame sleeps 16 ms";
  EXPECT_EQ(ui_frames, ui_frames_before) << "no UI while minimised";
  EXPECT_EQ(dx.submit_serial, submitted_before) << "no frame submitted while minimised";
  EXPECT_EQ(log.count_containing("SDL window render state: suspended"), 1u);

  SDL_Event restore = minimise;
  restore.window.event = SDL_WINDOWEVENT_RESTORED;
  SDL_PushEvent(&restore);
  for (int i = 0; i < 50 && ui_frames == ui_frames_before; i++) ASSERT_TRUE(run_frame());
  EXPECT_GT(ui_frames, ui_frames_before) << "restored, the window draws again";
  EXPECT_EQ(log.count_containing("SDL window render state: renderable"), 1u);
  EXPECT_EQ(log.count_containing("SDL window render state: suspended"), 1u);

  socket_host_destroy(minimise_test_server);
  minimise_test_server = nullptr;
  shutdown_client_network();
  audio_shutdown();
  shutdown_imgui(false);
  graphics_deinit();
  platform_quit();
}

// The level the client program logs at: normal unless QUORLS_LOG_LEVEL asks for another. At it,
// a stream of messages from the server adds no line per message (the per-packet trace and the
// pump's per-frame figures are verbose); at very-verbose, the trace is there, one line each.
TEST(Client_Program, TheDefaultLogLevelWritesNoLinePerMessage) {
  struct Level_Row {
    const char* value;  // null: unset
    Project_Log_Level level;
    size_t warnings;
  };
  const Level_Row levels[] = {
      {nullptr, NORMAL, 0}, {"verbose", VERBOSE, 0}, {"very-verbose", VERY_VERBOSE, 0}, {"loud", NORMAL, 1}};
  for (const Level_Row& row : levels) {
    SCOPED_TRACE(row.value ? row.value : "unset");
    if (row.value) {
      setenv("QUORLS_LOG_LEVEL", row.value, 1);
    } else {
      unsetenv("QUORLS_LOG_LEVEL");
    }
    Captured_Log log(VERY_VERBOSE, false);
    EXPECT_EQ(install_client_logger(), row.level);
    EXPECT_EQ(current_thread_log_level(), row.level);
    EXPECT_EQ(log.count_containing("[Warning]"), row.warnings);
  }

  const u16 port = static_cast<u16>(free_port(false));
  ASSERT_TRUE(socket_initialize());
  Socket_Host* server = socket_host_create_server_at("127.0.0.1", port, 4, 4);
  ASSERT_NE(server, nullptr);
  Client_Network_Config config;
  config.bootstrap_servers[0] = Socket_Address{"127.0.0.1", port};
  client_network_configure(config);
  ASSERT_TRUE(init_client_network());
  game_state = GAME_STATE::MAINMENU;
  connect();
  Socket_Peer* to_client = nullptr;
  bool greeted = false;  // the client's first message arrived: its connection is up
  auto serve = [&] {
    Socket_Event event;
    while (socket_host_service(server, &event, 0) > 0) {
      if (event.type == Socket_Event_Type::CONNECT && !to_client) to_client = event.peer;
      if (event.type != Socket_Event_Type::RECEIVE) continue;
      greeted = true;
      socket_packet_destroy(&event.packet);
    }
  };
  const Uint64 deadline = SDL_GetTicks64() + 5000;
  while (!(to_client && greeted) && SDL_GetTicks64() < deadline) {
    serve();
    network_messages();
    reset_temporary_storage();
  }
  ASSERT_NE(to_client, nullptr);
  ASSERT_TRUE(greeted);

  // A burst of messages the client takes without a word of its own (a snapshot end too short to
  // read), as the log sees it at each level.
  constexpr u64 BURST = 40;
  struct Burst_Row {
    const char* value;
    size_t packet_lines;
  };
  for (const Burst_Row& row : {Burst_Row{nullptr, 0}, Burst_Row{"very-verbose", BURST}}) {
    SCOPED_TRACE(row.value ? row.value : "unset");
    if (row.value) {
      setenv("QUORLS_LOG_LEVEL", row.value, 1);
    } else {
      unsetenv("QUORLS_LOG_LEVEL");
    }
    Captured_Log log(VERY_VERBOSE);  // the console too: the client's trace goes there
    install_client_logger();
    const u64 before = client_session.client_host->stats.traffic.packets_received;
    const u8 message[] = {u8(PACKET_TYPE::CHUNK_SNAPSHOT_END)};
    for (u64 i = 0; i < BURST; i++) ASSERT_TRUE(socket_peer_send(to_client, 0, message, 1, Socket_Delivery::RELIABLE));
    socket_host_flush(server);
    const Uint64 burst_deadline = SDL_GetTicks64() + 5000;
    while (client_session.client_host->stats.traffic.packets_received < before + BURST &&
           SDL_GetTicks64() < burst_deadline) {
      serve();
      network_messages();
      reset_temporary_storage();
    }
    ASSERT_GE(client_session.client_host->stats.traffic.packets_received, before + BURST);
    std::string all;
    for (const std::string& text : log.texts()) all += text;
    EXPECT_EQ(log.count_containing("packet=CHUNK_SNAPSHOT_END"), row.packet_lines) << all;
    if (!row.value) {
      EXPECT_LT(log.texts().size(), size_t{BURST} / 4) << "lines per message at the default level\n" << all;
    }
  }
  unsetenv("QUORLS_LOG_LEVEL");
  socket_host_destroy(server);
  shutdown_client_network();
}
