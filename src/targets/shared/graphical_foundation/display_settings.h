#pragma once
// The client's display choices: windowed or borderless fullscreen, the windowed size and the
// game resolution (the size of the game's render targets, apart from the window). Read from
// settings.json in the preferences folder before the window exists, checked, saved, and the two
// sorted size lists the options menu offers; plus the geometry that keeps a windowed window
// inside a display's usable area.
// State: main thread only (display_state is this module's one instance).
#include <string>
#include <string_view>
#include <vector>

#include "engine/base.h"
#include "engine/ports/port_tables.h"
#include "generated/records.h"

struct SDL_Window;

constexpr s32 WINDOWED_SIZE_MAX_SIDE = 32768;
constexpr s32 GAME_RESOLUTION_MAX_SIDE = 8192;
constexpr s64 GAME_RESOLUTION_MAX_AREA = 8192ll * 4320ll;
constexpr Window_Size DEFAULT_WINDOWED_SIZE = {1920, 1080};

inline bool operator==(Window_Size a, Window_Size b) { return a.width == b.width && a.height == b.height; }

struct Window_Placement {
  s32 x = 0, y = 0, width = 0, height = 0;
  u32 display = 0;  // display id (index + 1)
  bool valid = false;
};

struct Display_Rect {
  s32 x = 0, y = 0, w = 0, h = 0;
};

// One display mode as the size lists read it: its logical size and its pixel density.
struct Display_Mode {
  s32 width = 0;
  s32 height = 0;
  f32 pixel_density = 1;
};

// Where the size lists read a display's modes; SDL's by default, a test's own list otherwise.
struct Display_Mode_Source {
  bool (*desktop_mode)(u32 display, Display_Mode* mode);
  void (*fullscreen_modes)(u32 display, std::vector<Display_Mode>* modes);
};
QUORLS_PORT_SLOTS(Display_Mode_Source, desktop_mode, fullscreen_modes);
extern Display_Mode_Source display_mode_source;
Display_Mode_Source sdl_display_mode_source();

struct Display_State {
  // What the window is and what the renderer uses now: the mode follows the observed window,
  // the windowed size the last observed windowed logical size.
  Display_Settings current{};
  s32 logical_width = 0;
  s32 logical_height = 0;
  Window_Placement last_windowed_placement;
  std::vector<Window_Size> windowed_sizes;
  std::vector<Window_Size> game_resolutions;
  u64 windowed_sizes_revision = 0;
  u64 game_resolutions_revision = 0;
  bool display_initialized = false;  // the window exists
  std::string settings_path;         // cached after the first success
};
extern Display_State display_state;

// SDL's display index + 1 for the window's display; 0 when unknown.
u32 window_display_id(SDL_Window* w);
// The first display's id, 0 when SDL knows no display.
u32 primary_display_id();

std::string_view window_mode_display_text(WINDOW_MODE mode);
bool display_windowed_size_valid(Window_Size size);
bool display_game_resolution_valid(Window_Size size);
// The rule for a record read from the file: the game resolution may also be 0 x 0.
bool display_settings_file_valid(const Display_Settings& settings);
// The rule for a record saved or requested: also a chosen (non-zero) game resolution.
bool display_settings_resolved_valid(const Display_Settings& settings);

// Empty when the preferences folder is unavailable.
std::string display_settings_preferences_file();
Display_Settings display_settings_load_before_window();
struct Display_Settings_Parse {
  Display_Settings settings{};  // all zero on failure
  bool ok = false;
};
Display_Settings_Parse display_settings_parse(std::string_view text);
// The record as settings.json holds it (tab-indented, the mode by name).
std::string display_settings_text(const Display_Settings& settings);
bool display_settings_save(const Display_Settings& settings);
bool display_settings_after_window_created(const Display_Settings& settings, Window_Size framebuffer_size,
                                           bool borderless_failed);
void display_settings_observe_metrics(s32 logical_width, s32 logical_height, bool display_changed);
bool display_settings_observed_mode();
Window_Placement display_settings_capture_placement();
void display_settings_update_last_windowed_placement();
// display 0: the primary display.
bool display_settings_get_usable_bounds(u32 display, Display_Rect* bounds);
Window_Size display_settings_clamp_size(Window_Size size, u32 display);
struct Window_Position {
  s32 x = 0, y = 0;
};
Window_Position display_settings_clamped_position(const Window_Placement& placement, Window_Size size, u32 display);
void display_settings_refresh_resolutions();
// A limit of 0 or less means none.
bool display_resolution_add_candidate(std::vector<Window_Size>* list, Window_Size size, s32 max_width,
                                      s32 max_height);
s64 display_game_resolution_index(Window_Size size);
s64 display_windowed_size_index(Window_Size size);
bool display_settings_apply_game_resolution(Window_Size size);
void display_settings_shutdown();
