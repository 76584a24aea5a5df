#pragma once
// The client's platform layer over SDL2: the one window and its metrics, the per-frame event
// pump (Dear ImGui sees every event; the game gets those Dear ImGui does not capture), the
// conversion of SDL events into the engine's input events, whether the window may be drawn,
// the clipboard, the title and platform shutdown.
// State: main thread only (client_shell.h holds the window, metrics and input queue).
#include <string>
#include <string_view>

#include "engine/base.h"

union SDL_Event;

struct Window_Metrics_Change {
  bool size_changed = false;
  bool scale_changed = false;
};

// Test seam: when set, create_window's borderless attempt fails as if SDL had refused it.
extern bool window_refuse_borderless_for_testing;

bool create_window();
// One per frame: pumps the events, folds them into the game's input; false when the player
// asked to quit.
bool process_input();
void process_messages();
// Converts one SDL event into input events (appended to input_events).
void process_input(const SDL_Event& event);
void update_window_render_state_from_event(const SDL_Event& event);
Window_Metrics_Change sync_window_metrics();
void sync_renderer_viewport_metrics();
void set_window_title(std::string_view title);
// Empty when the clipboard holds no text.
std::string platform_get_clipboard_text();
void platform_set_clipboard_text(std::string_view text);
void platform_quit();
