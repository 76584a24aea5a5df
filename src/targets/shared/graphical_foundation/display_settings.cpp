/*
 * Loads, checks and saves the client's display choices, follows the real window, and builds the
 * size lists offered for it. Settings are read before a window exists, completed by
 * display_settings_after_window_created, and then corrected by display_settings_observe_metrics,
 * so the mode in display_state.current describes the observed window rather than the request.
 * Window queries go through window_port and mode queries through the replaceable
 * display_mode_source. Display ids are SDL indices plus one, which leaves 0 free to mean unknown.
 * When a query fails, the geometry helpers fall back to a coarser answer.
 */
#include "targets/shared/graphical_foundation/display_settings.h"

#include <SDL2/SDL.h>
#include <sys/stat.h>

#include <algorithm>

#include "engine/file_io.h"
#include "engine/json/json.h"
#include "engine/log/log.h"
#include "engine/preferences/preferences_folder.h"
#include "engine/renderer/render_target.h"
#include "targets/shared/graphical_foundation/client_hooks.h"
#include "targets/shared/graphical_foundation/client_shell.h"
#include "targets/shared/graphical_foundation/display_change.h"
#include "targets/shared/graphical_foundation/window.h"
#include "targets/shared/graphical_foundation/window_port.h"

Display_State display_state;

namespace {

// Leaves *mode untouched on failure. SDL2 modes carry no pixel density, so it is reported as 1.
bool sdl_desktop_mode(u32 display, Display_Mode* mode) {
  SDL_DisplayMode sdl_mode{};
  if (display == 0 || SDL_GetDesktopDisplayMode(static_cast<int>(display) - 1, &sdl_mode) != 0) return false;
  *mode = {sdl_mode.w, sdl_mode.h, 1};
  return true;
}

void sdl_fullscreen_modes(u32 display, std::vector<Display_Mode>* modes) {
  if (display == 0) return;
  int index = static_cast<int>(display) - 1;
  // SDL returns a negative count on error, which simply skips the loop.
  int count = SDL_GetNumDisplayModes(index);
  for (int i = 0; i < count; i++) {
    SDL_DisplayMode sdl_mode{};
    // SDL lists one size several times when refresh rates differ; display_resolution_add_candidate
    // drops the repeats later.
    if (SDL_GetDisplayMode(index, i, &sdl_mode) == 0) modes->push_back({sdl_mode.w, sdl_mode.h, 1});
  }
}

// Both sides of a pixel size: round(side x density), a density of 0 or less counting as 1.
s32 density_side(s32 side, f32 density) {
  f64 d = density > 0 ? density : 1.0;
  // Adding 0.5 before the truncating cast rounds halves up: 1366 at density 1.25 is 1707.5 and
  // becomes 1708.
  return static_cast<s32>(static_cast<f64>(side) * d + 0.5);
}

// One mode feeds both lists: its logical size is limited to the given area, its pixel size only by
// the game-resolution range. A 1920x1080 mode at density 2 offers a 1920x1080 window and a
// 3840x2160 game resolution.
void add_mode_candidates(const Display_Mode& mode, s32 max_width, s32 max_height) {
  display_resolution_add_candidate(&display_state.windowed_sizes, {mode.width, mode.height}, max_width, max_height);
  Window_Size pixels = {density_side(mode.width, mode.pixel_density), density_side(mode.height, mode.pixel_density)};
  if (display_game_resolution_valid(pixels)) {
    display_resolution_add_candidate(&display_state.game_resolutions, pixels, 0, 0);
  }
}

// Smaller areas first, so 1280x1024 (1310720 pixels) comes before 1600x900 (1440000). The products
// are 64-bit because two large s32 sides can overflow 32 bits, and the width and height ties keep
// the order strict, as std::sort requires.
bool size_order(Window_Size a, Window_Size b) {
  s64 area_a = s64{a.width} * a.height;
  s64 area_b = s64{b.width} * b.height;
  if (area_a != area_b) return area_a < area_b;
  if (a.width != b.width) return a.width < b.width;
  return a.height < b.height;
}

s64 size_index(const std::vector<Window_Size>& list, Window_Size size) {
  for (size_t i = 0; i < list.size(); i++) {
    if (list[i] == size) return static_cast<s64>(i);
  }
  return -1;
}

}  // namespace

Display_Mode_Source sdl_display_mode_source() { return {sdl_desktop_mode, sdl_fullscreen_modes}; }
Display_Mode_Source display_mode_source = sdl_display_mode_source();
QUORLS_REGISTER_PORT(Display_Mode_Source, display_mode_source);

u32 window_display_id(SDL_Window* w) {
  if (!w) return 0;
  // A failed lookup gives a negative index, which maps to the unknown id 0.
  int index = SDL_GetWindowDisplayIndex(w);
  return index >= 0 ? static_cast<u32>(index) + 1 : 0;
}

u32 primary_display_id() { return SDL_GetNumVideoDisplays() > 0 ? 1 : 0; }

std::string_view window_mode_display_text(WINDOW_MODE mode) {
  return mode == WINDOW_MODE::FULLSCREEN_BORDERLESS ? "Fullscreen Borderless" : "Windowed";
}

bool display_windowed_size_valid(Window_Size size) {
  return size.width >= 1 && size.height >= 1 && size.width <= WINDOWED_SIZE_MAX_SIDE &&
         size.height <= WINDOWED_SIZE_MAX_SIDE;
}

bool display_game_resolution_valid(Window_Size size) {
  // The area limit matters beside the side limits: 8192x8192 passes both sides but has 67108864
  // pixels against the allowed 35389440.
  return size.width >= 1 && size.height >= 1 && size.width <= GAME_RESOLUTION_MAX_SIDE &&
         size.height <= GAME_RESOLUTION_MAX_SIDE && s64{size.width} * size.height <= GAME_RESOLUTION_MAX_AREA;
}

bool display_settings_file_valid(const Display_Settings& settings) {
  u8 mode = static_cast<u8>(settings.mode);
  // Only the raw values 0 and 1 pass, so a mode outside that range is refused before anything acts
  // on it.
  if (mode > 1) return false;
  if (!display_windowed_size_valid(settings.windowed_size)) return false;
  Window_Size game = settings.game_resolution;
  // 0x0 stands for a resolution not chosen yet, which display_settings_after_window_created fills
  // in. One zero side alone, such as 0x1080, is invalid.
  return (game.width == 0 && game.height == 0) || display_game_resolution_valid(game);
}

bool display_settings_resolved_valid(const Display_Settings& settings) {
  return display_settings_file_valid(settings) && display_game_resolution_valid(settings.game_resolution);
}

std::string display_settings_preferences_file() {
  // A path that is already set wins. A failed lookup is not cached, so the next call asks again.
  if (!display_state.settings_path.empty()) return display_state.settings_path;
  std::string error;
  std::string path = preferences_folder_file("settings.json", &error);
  if (path.empty()) {
    log_warning(Log_Subsystem::RENDERER, "SDL_GetPrefPath failed: %", error);
    return {};
  }
  display_state.settings_path = path;
  return path;
}

Display_Settings_Parse display_settings_parse(std::string_view text) {
  Display_Settings_Parse result;
  Display_Settings parsed{};
  // The record is read into a local and copied out only after both the read and the range check
  // succeed, so callers cannot see a half-filled one.
  if (json_read_value(text, &parsed, type_of<Display_Settings>(), {.source = "settings.json"}) &&
      display_settings_file_valid(parsed)) {
    result.settings = parsed;
    result.ok = true;
  }
  return result;
}

std::string display_settings_text(const Display_Settings& settings) {
  std::string text;
  json_write_value(text, &settings, type_of<Display_Settings>());
  text += '\n';
  return text;
}

Display_Settings display_settings_load_before_window() {
  Display_Settings settings{};
  settings.mode = WINDOW_MODE::WINDOWED;
  settings.windowed_size = DEFAULT_WINDOWED_SIZE;
  settings.game_resolution = {0, 0};
  std::string path = display_settings_preferences_file();
  struct stat info {};
  // A missing file keeps the defaults silently; one that exists but fails to parse or validate
  // keeps them with a warning.
  if (!path.empty() && stat(path.c_str(), &info) == 0) {
    std::string text;
    if (!read_entire_file(path, &text)) text.clear();
    Display_Settings_Parse parsed = display_settings_parse(text);
    if (parsed.ok) {
      settings = parsed.settings;
    } else {
      log_warning(Log_Subsystem::RENDERER, "Invalid display settings at '%'; using windowed defaults.", path);
    }
  }
  // No window exists yet, so id 0 selects the primary display. A saved 2560x1440 on a usable area
  // of 1920x1040 becomes 1920x1040: each side is cut on its own, without keeping the aspect ratio.
  settings.windowed_size = display_settings_clamp_size(settings.windowed_size, 0);
  display_state.current = settings;
  // Seeds the logical size, which display_settings_after_window_created copies into the windowed
  // size even if no metrics have been observed by then.
  display_state.logical_width = settings.windowed_size.width;
  display_state.logical_height = settings.windowed_size.height;
  return settings;
}

bool display_settings_save(const Display_Settings& settings) {
  // Stricter than the check on loading: an unresolved 0x0 game resolution is accepted from the
  // file but not written back.
  if (!display_settings_resolved_valid(settings)) {
    log_warning(Log_Subsystem::RENDERER, "Refusing to save invalid or unresolved display settings.");
    return false;
  }
  std::string path = display_settings_preferences_file();
  if (path.empty()) return false;
  // Written beside the file and renamed over it: a crash mid-write leaves the old file whole.
  if (!write_entire_file_replacing(path, display_settings_text(settings))) {
    log_warning(Log_Subsystem::RENDERER, "Could not save display settings to '%'.", path);
    return false;
  }
  return true;
}

bool display_settings_after_window_created(const Display_Settings& settings, Window_Size framebuffer_size,
                                           bool borderless_failed) {
  Window_Size game = settings.game_resolution;
  // An unresolved resolution takes the framebuffer's size, in pixels. An unsupported framebuffer
  // returns false here, before any state has changed.
  if (game.width == 0 && game.height == 0) {
    if (!display_game_resolution_valid(framebuffer_size)) {
      log_error(Log_Subsystem::RENDERER, "Initial framebuffer %x% is outside the supported game-resolution range.",
                framebuffer_size.width, framebuffer_size.height);
      return false;
    }
    game = framebuffer_size;
  }
  display_state.display_initialized = true;
  display_state.current = settings;
  display_state.current.game_resolution = game;
  // Taken from the window itself, so a borderless request that failed is recorded as windowed.
  display_state.current.mode = display_settings_observed_mode() ? WINDOW_MODE::FULLSCREEN_BORDERLESS : WINDOW_MODE::WINDOWED;
  if (display_state.current.mode == WINDOW_MODE::WINDOWED) {
    if (display_state.logical_width > 0 && display_state.logical_height > 0) {
      display_state.current.windowed_size = {display_state.logical_width, display_state.logical_height};
    }
    display_settings_update_last_windowed_placement();
  }
  if (borderless_failed) {
    log_warning(Log_Subsystem::RENDERER, "Saved borderless mode could not be created; running windowed for this session.");
  }
  // Must follow the assignments above, because the refresh adds the current sizes to the lists.
  display_settings_refresh_resolutions();
  log_info(Log_Subsystem::RENDERER, "Display initialized: mode=% logical=%x% framebuffer=%x% game=%x% display=%",
           window_mode_display_text(display_state.current.mode), display_state.logical_width,
           display_state.logical_height, framebuffer_size.width, framebuffer_size.height, game.width, game.height,
           window_metrics.display_id);
  return true;
}

void display_settings_observe_metrics(s32 logical_width, s32 logical_height, bool display_changed) {
  // Sizes that are not positive are ignored, and the last known logical size stays.
  bool logical_known = logical_width > 0 && logical_height > 0;
  if (logical_known) {
    display_state.logical_width = logical_width;
    display_state.logical_height = logical_height;
  }
  bool fullscreen = display_settings_observed_mode();
  display_state.current.mode = fullscreen ? WINDOW_MODE::FULLSCREEN_BORDERLESS : WINDOW_MODE::WINDOWED;
  // While fullscreen, windowed_size keeps the last windowed value instead of taking the size of
  // the whole display.
  if (!fullscreen && logical_known) {
    display_state.current.windowed_size = {logical_width, logical_height};
    // A display change moves the window on purpose; its steps are not the player's placement.
    if (display_change_idle()) display_settings_update_last_windowed_placement();
  }
  // Until display_initialized is set there is nothing to refresh;
  // display_settings_after_window_created builds the first lists.
  if (display_state.display_initialized && display_changed) display_settings_refresh_resolutions();
}

bool display_settings_observed_mode() { return window_port.exists() && window_port.fullscreen(); }

// Returns a placement with valid false when there is no window, it is fullscreen, its position is
// unavailable or its size is not positive.
Window_Placement display_settings_capture_placement() {
  Window_Placement placement;
  if (!window_port.exists() || window_port.fullscreen()) return placement;
  s32 x = 0, y = 0, w = 0, h = 0;
  if (!window_port.position(&x, &y)) return placement;
  window_port.size(&w, &h);
  if (w <= 0 || h <= 0) return placement;
  placement = {x, y, w, h, window_port.display(), true};
  return placement;
}

void display_settings_update_last_windowed_placement() {
  Window_Placement placement = display_settings_capture_placement();
  // An invalid capture leaves the previous placement in place, so it survives the time spent in
  // fullscreen.
  if (placement.valid) display_state.last_windowed_placement = placement;
}

bool display_settings_get_usable_bounds(u32 display, Display_Rect* bounds) {
  if (display == 0) display = primary_display_id();
  if (display == 0) return false;
  if (window_port.usable_bounds(display, bounds)) return true;
  // Without usable bounds the whole desktop size serves, with its origin taken as 0, 0. If that
  // fails too, *bounds is left for the caller to ignore.
  Display_Mode desktop;
  if (display_mode_source.desktop_mode(display, &desktop)) {
    *bounds = {0, 0, desktop.width, desktop.height};
    return true;
  }
  return false;
}

Window_Size display_settings_clamp_size(Window_Size size, u32 display) {
  if (size.width < 1 || size.height < 1) size = DEFAULT_WINDOWED_SIZE;
  Display_Rect bounds;
  // With no bounds known the size passes through unclamped. The outer max keeps each side at least
  // 1 even if the bounds are empty.
  if (display_settings_get_usable_bounds(display, &bounds)) {
    size.width = std::max(std::min(size.width, bounds.w), 1);
    size.height = std::max(std::min(size.height, bounds.h), 1);
  }
  return size;
}

Window_Position display_settings_clamped_position(const Window_Placement& placement, Window_Size size, u32 display) {
  Display_Rect b;
  if (!display_settings_get_usable_bounds(display, &b)) return {placement.x, placement.y};
  s32 sx = b.w - size.width;
  s32 sy = b.h - size.height;
  s32 x0, y0;
  if (placement.valid) {
    // Keeps the centre of the old placement: x 100 and width 800 have their centre at 500, so a
    // new width of 1000 starts at x 0.
    x0 = placement.x + placement.width / 2 - size.width / 2;
    y0 = placement.y + placement.height / 2 - size.height / 2;
  } else {
    x0 = b.x + sx / 2;
    y0 = b.y + sy / 2;
  }
  // The far limit is the bounds' origin plus the free space: 800 wide in 1920 leaves 1120, so x
  // 1500 becomes 1120. A window larger than the bounds has negative free space, which counts as 0
  // and pins it to the top left.
  return {std::min(std::max(x0, b.x), b.x + std::max(sx, 0)), std::min(std::max(y0, b.y), b.y + std::max(sy, 0))};
}

// True only when the size was appended; non-positive, over-limit and duplicate sizes return false
// and leave the list alone.
bool display_resolution_add_candidate(std::vector<Window_Size>* list, Window_Size size, s32 max_width,
                                      s32 max_height) {
  if (size.width <= 0 || size.height <= 0) return false;
  if (max_width > 0 && size.width > max_width) return false;
  if (max_height > 0 && size.height > max_height) return false;
  if (size_index(*list, size) >= 0) return false;
  list->push_back(size);
  return true;
}

void display_settings_refresh_resolutions() {
  display_state.windowed_sizes.clear();
  display_state.game_resolutions.clear();
  // The display comes from the window metrics, then the window itself, then the primary display.
  // If all give 0, only the current sizes and the default can fill the lists.
  u32 display = window_metrics.display_id;
  if (display == 0 && window_port.exists()) display = window_port.display();
  if (display == 0) display = primary_display_id();
  s32 max_width = 0, max_height = 0;
  Display_Rect bounds;
  if (display != 0 && display_settings_get_usable_bounds(display, &bounds)) {
    max_width = bounds.w;
    max_height = bounds.h;
  }
  if (display != 0) {
    Display_Mode desktop;
    if (display_mode_source.desktop_mode(display, &desktop)) add_mode_candidates(desktop, max_width, max_height);
    std::vector<Display_Mode> modes;
    display_mode_source.fullscreen_modes(display, &modes);
    for (const Display_Mode& mode : modes) add_mode_candidates(mode, max_width, max_height);
  }
  Window_Size windowed = display_state.current.windowed_size;
  if (windowed.width > 0 && windowed.height > 0) {
    // Added without limits, so the size in use can be found in the list even when it exceeds the
    // usable area.
    display_resolution_add_candidate(&display_state.windowed_sizes, windowed, 0, 0);
  }
  if (display_state.windowed_sizes.empty()) display_state.windowed_sizes.push_back(DEFAULT_WINDOWED_SIZE);
  if (display_game_resolution_valid(display_state.current.game_resolution)) {
    display_resolution_add_candidate(&display_state.game_resolutions, display_state.current.game_resolution, 0, 0);
  }
  std::sort(display_state.windowed_sizes.begin(), display_state.windowed_sizes.end(), size_order);
  std::sort(display_state.game_resolutions.begin(), display_state.game_resolutions.end(), size_order);
  // Both revisions rise on each refresh, even if the lists come out the same. Indices into the
  // lists hold only until the next refresh.
  display_state.windowed_sizes_revision++;
  display_state.game_resolutions_revision++;
}

s64 display_game_resolution_index(Window_Size size) { return size_index(display_state.game_resolutions, size); }

s64 display_windowed_size_index(Window_Size size) { return size_index(display_state.windowed_sizes, size); }

bool display_settings_apply_game_resolution(Window_Size size) {
  if (size == display_state.current.game_resolution) return true;
  if (!display_game_resolution_valid(size)) return false;
  // The renderer is asked first; if it refuses, the current resolution stays as it was.
  if (!renderer_request_game_resolution(size.width, size.height)) return false;
  display_state.current.game_resolution = size;
  // The canvas is the game resolution: the letterbox that places it in the window follows.
  sync_renderer_viewport_metrics();
  return true;
}

void display_settings_shutdown() {
  display_state.windowed_sizes = {};
  display_state.game_resolutions = {};
  // With the cached path emptied, a later lookup asks for the preferences folder again.
  display_state.settings_path = {};
}
