/*
 * Owns the SDL window and turns SDL's event queue into the client's own input events.
 * create_window opens the window and takes its first metrics. Each frame process_input drains the
 * queue through process_messages, which shows events to Dear ImGui, decides whether the game may
 * have them and queues the translated form in input_events. sync_window_metrics reads sizes,
 * display and scale back from the window and passes them on to the viewport, the UI and Dear
 * ImGui. Pointer positions in input events stay in window units; pixel_density leads from there to
 * framebuffer pixels.
 */
#include "targets/shared/graphical_foundation/window.h"

#include <SDL2/SDL.h>
#include <imgui.h>

#include "backends/imgui_impl_sdl.h"
#include "engine/log/log.h"
#include "engine/renderer/frame/render_commands.h"
#include "engine/ui/ui_node.h"
#include "engine/ui/ui_scale.h"
#include "engine/utf8.h"
#include "targets/client/network/client_network.h"
#include "targets/shared/graphical_foundation/client_hooks.h"
#include "targets/shared/graphical_foundation/client_shell.h"
#include "targets/shared/graphical_foundation/display_change.h"
#include "targets/shared/graphical_foundation/display_settings.h"
#include "targets/shared/graphical_foundation/frame_timing.h"
#include "targets/shared/graphical_foundation/imgui_setup.h"
#include "targets/shared/graphical_foundation/window_port.h"

// Null until create_window has made a window and again after platform_quit; set_window_title and
// the fullscreen test accept that.
SDL_Window* window = nullptr;
Window_Metrics window_metrics;
bool window_renderable = true;
// The four counters are only incremented here, so a reader can compare one with a value it
// remembered to learn whether anything happened in between.
u64 window_metric_event_count = 0;
u64 window_size_event_count = 0;
u64 window_restore_event_count = 0;
u64 window_fullscreen_event_count = 0;
VirtualInput frame_input;
bool window_refuse_borderless_for_testing = false;

// The user's choice times the display's own scale: 1.25 on a display at 1.5 gives 1.875.
f32 effective_ui_scale() { return window_metrics.ui_scale * window_metrics.display_scale; }

namespace {

// The fullscreen flag as the last window event saw it: SDL2 reports no enter or leave event,
// so a change found here stands in for them.
bool window_fullscreen_seen = false;

// `with_ctrl` repeats `plain` where Ctrl makes no difference.
struct Key_Row {
  SDL_Scancode scancode;
  GAME_KEY plain;
  GAME_KEY with_ctrl;
};

// Scancodes name positions on the keyboard, so the W, A, S and D rows keep their place under
// another layout. The search stops at the first match, so a scancode belongs in one row only.
constexpr Key_Row KEY_TABLE[] = {
    {SDL_SCANCODE_W, GAME_KEY::UP, GAME_KEY::UP},
    {SDL_SCANCODE_A, GAME_KEY::LEFT, GAME_KEY::LEFT},
    {SDL_SCANCODE_S, GAME_KEY::DOWN, GAME_KEY::DOWN},
    {SDL_SCANCODE_D, GAME_KEY::RIGHT, GAME_KEY::RIGHT},
    {SDL_SCANCODE_E, GAME_KEY::SPAWN, GAME_KEY::SPAWN},
    {SDL_SCANCODE_F1, GAME_KEY::DEBUG_UI, GAME_KEY::DEBUG_UI},
    {SDL_SCANCODE_F2, GAME_KEY::UI_DEBUG_FRAMES, GAME_KEY::UI_DEBUG_FRAMES},
    {SDL_SCANCODE_F3, GAME_KEY::DEBUG_OVERLAY, GAME_KEY::DEBUG_OVERLAY},
    {SDL_SCANCODE_F9, GAME_KEY::INSET_GRAPH, GAME_KEY::INSET_GRAPH},
    {SDL_SCANCODE_ESCAPE, GAME_KEY::ESCAPE, GAME_KEY::ESCAPE},
    {SDL_SCANCODE_BACKSPACE, GAME_KEY::BACKSPACE, GAME_KEY::BACKSPACE},
    {SDL_SCANCODE_DELETE, GAME_KEY::DELETE, GAME_KEY::DELETE},
    {SDL_SCANCODE_LEFT, GAME_KEY::ARROW_LEFT, GAME_KEY::CTRL_LEFT},
    {SDL_SCANCODE_RIGHT, GAME_KEY::ARROW_RIGHT, GAME_KEY::CTRL_RIGHT},
    {SDL_SCANCODE_UP, GAME_KEY::ARROW_UP, GAME_KEY::CTRL_UP},
    {SDL_SCANCODE_DOWN, GAME_KEY::ARROW_DOWN, GAME_KEY::CTRL_DOWN},
    {SDL_SCANCODE_HOME, GAME_KEY::HOME, GAME_KEY::HOME},
    {SDL_SCANCODE_END, GAME_KEY::END, GAME_KEY::END},
    {SDL_SCANCODE_RETURN, GAME_KEY::RETURN, GAME_KEY::RETURN},
    {SDL_SCANCODE_V, GAME_KEY::NONE, GAME_KEY::PASTE},
    {SDL_SCANCODE_C, GAME_KEY::NONE, GAME_KEY::COPY},
    {SDL_SCANCODE_X, GAME_KEY::NONE, GAME_KEY::CUT},
};

// Left with Ctrl gives CTRL_LEFT and without it ARROW_LEFT. V alone gives NONE, as does a key
// without a row; typed letters arrive separately as text events.
GAME_KEY input_key_for(SDL_Scancode scancode, u16 modifiers) {
  bool ctrl = (modifiers & KMOD_CTRL) != 0;
  for (const Key_Row& row : KEY_TABLE) {
    if (row.scancode == scancode) return ctrl ? row.with_ctrl : row.plain;
  }
  return GAME_KEY::NONE;
}

// The window events that are logged and counted, by the names the log uses; null for the rest.
const char* window_event_name(u8 event) {
  switch (event) {
    case SDL_WINDOWEVENT_SHOWN: return "shown";
    case SDL_WINDOWEVENT_HIDDEN: return "hidden";
    case SDL_WINDOWEVENT_EXPOSED: return "exposed";
    case SDL_WINDOWEVENT_MOVED: return "moved";
    case SDL_WINDOWEVENT_RESIZED: return "resized";
    case SDL_WINDOWEVENT_SIZE_CHANGED: return "pixel_size_changed";
    case SDL_WINDOWEVENT_MINIMIZED: return "minimized";
    case SDL_WINDOWEVENT_MAXIMIZED: return "maximized";
    case SDL_WINDOWEVENT_RESTORED: return "restored";
    case SDL_WINDOWEVENT_FOCUS_GAINED: return "focus_gained";
    case SDL_WINDOWEVENT_FOCUS_LOST: return "focus_lost";
    case SDL_WINDOWEVENT_DISPLAY_CHANGED: return "display_changed";
    default: return nullptr;
  }
}

// The window events after which the window's metrics may differ.
bool window_event_changes_metrics(u8 event) {
  // An event added here also needs a name in window_event_name, or log_and_count_window_event
  // returns before it is counted.
  return event == SDL_WINDOWEVENT_RESIZED || event == SDL_WINDOWEVENT_SIZE_CHANGED ||
         event == SDL_WINDOWEVENT_RESTORED || event == SDL_WINDOWEVENT_DISPLAY_CHANGED;
}

// A resize adds one to the metric counter and one to the size counter; a display change adds to
// the metric counter alone.
void count_window_event(u8 event) {
  if (!window_event_changes_metrics(event)) return;
  window_metric_event_count++;
  if (event == SDL_WINDOWEVENT_RESIZED || event == SDL_WINDOWEVENT_SIZE_CHANGED) window_size_event_count++;
  if (event == SDL_WINDOWEVENT_RESTORED) window_restore_event_count++;
}

void push_input_event(const InputEvent& event) { input_events.push_back(event); }

// The event carries no sizes, so whoever handles it has to fetch the current metrics.
void push_window_changed() {
  InputEvent changed;
  changed.kind = INPUT_EVENT_KIND::WINDOW_CHANGED;
  push_input_event(changed);
}

// SDL's borderless desktop flag includes the plain fullscreen bit, so this test matches both kinds
// of fullscreen.
bool window_has_fullscreen_flag() { return window && (SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN) != 0; }

// Runs after each window event and does nothing unless the flag differs from the one last seen, so
// one switch of mode is counted and queued once.
void note_fullscreen_change() {
  bool fullscreen = window_has_fullscreen_flag();
  if (fullscreen == window_fullscreen_seen) return;
  window_fullscreen_seen = fullscreen;
  log_verbose(Log_Subsystem::RENDERER, "SDL window event: % data=(%, %)",
              fullscreen ? "enter_fullscreen" : "leave_fullscreen", 0, 0);
  window_metric_event_count++;
  window_fullscreen_event_count++;
  push_window_changed();
}

void log_and_count_window_event(const SDL_Event& event) {
  const char* name = window_event_name(event.window.event);
  // An event without a name also skips the render state and the counters below, not just the log.
  if (!name) return;
  log_verbose(Log_Subsystem::RENDERER, "SDL window event: % data=(%, %)", name, event.window.data1,
              event.window.data2);
  update_window_render_state_from_event(event);
  count_window_event(event.window.event);
}

bool is_mouse_event(u32 type) {
  return type == SDL_MOUSEMOTION || type == SDL_MOUSEBUTTONDOWN || type == SDL_MOUSEBUTTONUP || type == SDL_MOUSEWHEEL;
}

bool is_keyboard_event(u32 type) { return type == SDL_KEYDOWN || type == SDL_KEYUP || type == SDL_TEXTINPUT; }

// Whether Dear ImGui's capture may keep this event from the game at all.
bool event_may_be_withheld(const SDL_Event& event) {
  u32 type = event.type;
  if (type == SDL_KEYDOWN || type == SDL_KEYUP) {
    SDL_Scancode scancode = event.key.keysym.scancode;
    // Escape and F1 reach the game even while Dear ImGui holds the keyboard, both on press and on
    // release.
    return scancode != SDL_SCANCODE_ESCAPE && scancode != SDL_SCANCODE_F1;
  }
  if (type == SDL_TEXTINPUT) return true;
  if (!is_mouse_event(type)) return false;
  if (type == SDL_MOUSEBUTTONUP) return false;  // a press the game saw must see its release
  // The game view's own window shows the game: pointing at its image is pointing at the game.
  if (CLIENT_HOOK_OR(false, game_view_in_window) && CLIENT_HOOK_OR(false, game_view_image_laid_out) &&
      CLIENT_HOOK_OR(false, game_view_image_hovered)) {
    return false;
  }
  // A drag that began in the game keeps its motion.
  if (type == SDL_MOUSEMOTION) {
    return !frame_input.mouse_left && !frame_input.mouse_middle && !frame_input.mouse_right;
  }
  return true;
}

}  // namespace

// A failure after SDL_Init shuts SDL down again and leaves `window` null, so the caller has no
// window to clean up.
bool create_window() {
  if (SDL_Init(SDL_INIT_VIDEO) != 0) {
    log_error(Log_Subsystem::RENDERER, "SDL_Init(SDL_INIT_VIDEO) failed: %", SDL_GetError());
    return false;
  }
  // Read before the window exists because the mode and the windowed size decide how it is created.
  Display_Settings settings = display_settings_load_before_window();
  u32 flags = SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_VULKAN;
  bool borderless = settings.mode == WINDOW_MODE::FULLSCREEN_BORDERLESS;
  bool borderless_failed = false;
  if (borderless) {
    if (window_refuse_borderless_for_testing) {
      // Gives the warning below an error text, as a real refusal by SDL would.
      SDL_SetError("borderless window refused for testing");
    } else {
      window = SDL_CreateWindow("quorls", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, settings.windowed_size.width,
                                settings.windowed_size.height, flags | SDL_WINDOW_FULLSCREEN_DESKTOP);
    }
    if (!window) {
      log_warning(Log_Subsystem::RENDERER, "SDL_CreateWindow borderless failed: %; retrying windowed.", SDL_GetError());
      borderless_failed = true;
    }
  }
  // Reached with a null window either because windowed mode was chosen or because the borderless
  // attempt failed.
  if (!window) {
    window = SDL_CreateWindow("quorls", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, settings.windowed_size.width,
                              settings.windowed_size.height, flags);
  }
  if (!window) {
    log_error(Log_Subsystem::RENDERER, "SDL_CreateWindow failed: %", SDL_GetError());
    SDL_Quit();
    return false;
  }
  int pixel_width = 0, pixel_height = 0;
  SDL_GetWindowSizeInPixels(window, &pixel_width, &pixel_height);
  // A window without a pixel size counts as a failed start, since the display settings and the
  // viewport below build on that size.
  if (pixel_width <= 0 || pixel_height <= 0) {
    log_error(Log_Subsystem::RENDERER, "Could not determine the initial window framebuffer size: %", SDL_GetError());
    SDL_DestroyWindow(window);
    window = nullptr;
    SDL_Quit();
    return false;
  }
  // Seeds the comparison in note_fullscreen_change, so a window that opens borderless is not
  // reported as having just entered fullscreen.
  window_fullscreen_seen = window_has_fullscreen_flag();
  sync_window_metrics();
  // Told whether borderless failed, because the window may now be in another mode than the
  // settings ask for.
  if (!display_settings_after_window_created(settings, {pixel_width, pixel_height}, borderless_failed)) {
    SDL_DestroyWindow(window);
    window = nullptr;
    SDL_Quit();
    return false;
  }
  sync_renderer_viewport_metrics();
  // SDL starts text input with the video subsystem; the frame loop starts it only while a text
  // field has focus.
  SDL_StopTextInput();
  return true;
}

// One frame's input: false means the loop should end, and the display settings are then left
// alone.
bool process_input() {
  CLIENT_HOOK(game_view_sync_viewport);
  // Cleared before polling because these two belong to a single frame; otherwise a still mouse
  // would keep its last movement.
  frame_input.mouse_delta = {};
  frame_input.last_char = 0;
  process_messages();
  CLIENT_HOOK(fold_input_state);
  if (!running) return false;
  display_settings_reconcile();
  // Synchronised a second time because reconciling the display settings comes after the first
  // call, and the virtual mouse position is refreshed last.
  CLIENT_HOOK(game_view_sync_viewport);
  CLIENT_HOOK(refresh_virtual_mouse_position);
  return true;
}

// Dear ImGui is shown the events even when the game gets them too; its capture flags only decide
// whether the game is left out.
void process_messages() {
  SDL_Event event;
  while (SDL_PollEvent(&event)) {
    if (event.type == SDL_WINDOWEVENT) log_and_count_window_event(event);

    bool want_mouse = false, want_keyboard = false;
    // Events can arrive before init_imgui or after shutdown_imgui, when there is no context to
    // ask.
    if (ImGui::GetCurrentContext()) {
      ImGuiIO& io = ImGui::GetIO();
      want_mouse = io.WantCaptureMouse;
      want_keyboard = io.WantCaptureKeyboard;
      // Unset until the SDL2 back end has been initialised, which ProcessEvent relies on.
      if (io.BackendPlatformUserData) {
        // Dear ImGui works in framebuffer pixels; SDL reports the pointer in window units.
        if (event.type == SDL_MOUSEMOTION) {
          // A copy is scaled, because the game reads the original event further down in window
          // units. At a density of 1.5, x = 100 reaches Dear ImGui as 150.
          SDL_Event scaled = event;
          scaled.motion.x = static_cast<s32>(static_cast<f32>(event.motion.x) * window_metrics.pixel_density);
          scaled.motion.y = static_cast<s32>(static_cast<f32>(event.motion.y) * window_metrics.pixel_density);
          ImGui_ImplSDL2_ProcessEvent(&scaled);
        } else {
          ImGui_ImplSDL2_ProcessEvent(&event);
        }
      }
    }

    // Outside the main menu Dear ImGui draws only developer windows over the game, and a capture
    // it still holds from them must not swallow the game's own clicks.
    bool honour_capture = game_state == GAME_STATE::MAINMENU || CLIENT_HOOK_OR(false, game_view_in_window);
    // This branch only logs. The click still goes to the game, because without honour_capture
    // nothing is withheld.
    if ((event.type == SDL_MOUSEBUTTONDOWN || event.type == SDL_MOUSEBUTTONUP) && !honour_capture && want_mouse) {
      log_verbose(Log_Subsystem::RENDERER,
                  "Ignoring stale ImGui mouse capture for native UI button event (type=%, state=%, frame=%).",
                  event.type, game_state, frame_number);
    }
    // Window and quit events are neither keyboard nor mouse events, so they are never wanted and
    // always pass.
    bool wanted = is_keyboard_event(event.type) ? want_keyboard : is_mouse_event(event.type) && want_mouse;
    // All three must hold. A click on a captured area in the main menu is withheld, while
    // releasing the button is passed on.
    bool withheld = honour_capture && wanted && event_may_be_withheld(event);
    if (!withheld) process_input(event);

    // Checked after the event's own handling. A resize that also enters fullscreen therefore
    // queues two WINDOW_CHANGED events and adds two to the metric counter.
    if (event.type == SDL_WINDOWEVENT) note_fullscreen_change();
  }
}

// Translates one SDL event and appends it to input_events; apart from SDL_QUIT it changes no state
// itself.
void process_input(const SDL_Event& event) {
  InputEvent input;
  switch (event.type) {
    case SDL_KEYDOWN:
      input.kind = INPUT_EVENT_KIND::KEY_DOWN;
      input.key = input_key_for(event.key.keysym.scancode, event.key.keysym.mod);
      input.shift = (event.key.keysym.mod & KMOD_SHIFT) != 0;
      input.repeat = event.key.repeat != 0;
      push_input_event(input);
      break;
    case SDL_KEYUP:
      input.kind = INPUT_EVENT_KIND::KEY_UP;
      input.key = input_key_for(event.key.keysym.scancode, event.key.keysym.mod);
      push_input_event(input);
      break;
    case SDL_TEXTINPUT: {
      // The length is bounded by SDL's fixed buffer, so the text is not read past its end even
      // without a terminator.
      std::string_view text(event.text.text, strnlen(event.text.text, sizeof event.text.text));
      // One SDL event can hold several characters, and each becomes its own TEXT event. The
      // decoder moves `i` on by the bytes it used: a two-byte letter followed by a one-byte one
      // gives two events.
      for (s64 i = 0; i < static_cast<s64>(text.size());) {
        InputEvent character;
        character.kind = INPUT_EVENT_KIND::TEXT;
        character.codepoint = static_cast<u32>(utf8_decode_next(text, &i));
        push_input_event(character);
      }
      break;
    }
    case SDL_MOUSEMOTION:
      input.kind = INPUT_EVENT_KIND::MOUSE_MOTION;
      input.x = static_cast<f32>(event.motion.x);
      input.y = static_cast<f32>(event.motion.y);
      input.dx = static_cast<f32>(event.motion.xrel);
      input.dy = static_cast<f32>(event.motion.yrel);
      push_input_event(input);
      break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      if (event.button.button == SDL_BUTTON_LEFT) {
        input.button = MOUSE_BUTTON::LEFT;
      } else if (event.button.button == SDL_BUTTON_MIDDLE) {
        input.button = MOUSE_BUTTON::MIDDLE;
      } else if (event.button.button == SDL_BUTTON_RIGHT) {
        input.button = MOUSE_BUTTON::RIGHT;
      } else {
        // Leaves the switch before anything is queued, so other buttons, such as side buttons, are
        // ignored.
        break;
      }
      input.kind = event.type == SDL_MOUSEBUTTONDOWN ? INPUT_EVENT_KIND::BUTTON_DOWN : INPUT_EVENT_KIND::BUTTON_UP;
      input.x = static_cast<f32>(event.button.x);
      input.y = static_cast<f32>(event.button.y);
      push_input_event(input);
      break;
    case SDL_MOUSEWHEEL:
      // The pointer as the wheel event saw it, not where it is when the queue is read.
      input.kind = INPUT_EVENT_KIND::MOUSE_WHEEL;
      input.x = static_cast<f32>(event.wheel.mouseX);
      input.y = static_cast<f32>(event.wheel.mouseY);
      // The precise value keeps fractions of a notch, which smooth wheels and touchpads report.
      input.wheel = event.wheel.preciseY;
      push_input_event(input);
      break;
    case SDL_WINDOWEVENT:
      if (window_event_changes_metrics(event.window.event)) push_window_changed();
      break;
    case SDL_QUIT:
      // Polling goes on until the queue is empty; process_input then sees the flag and returns
      // false.
      running = false;
      break;
    default:
      break;
  }
}

// Tracks whether there is anything to draw into. Events such as a move or a change of focus leave
// the flag as it is.
void update_window_render_state_from_event(const SDL_Event& event) {
  if (event.type != SDL_WINDOWEVENT) return;
  bool renderable = window_renderable;
  switch (event.window.event) {
    case SDL_WINDOWEVENT_SHOWN:
    case SDL_WINDOWEVENT_EXPOSED:
    case SDL_WINDOWEVENT_RESTORED:
      renderable = true;
      break;
    case SDL_WINDOWEVENT_HIDDEN:
    case SDL_WINDOWEVENT_MINIMIZED:
      renderable = false;
      break;
    default:
      return;
  }
  // A window that is minimised and then hidden logs the suspension once.
  if (renderable == window_renderable) return;
  window_renderable = renderable;
  log_verbose(Log_Subsystem::RENDERER, "SDL window render state: %", renderable ? "renderable" : "suspended");
}

Window_Metrics_Change sync_window_metrics() {
  Window_Metrics_Change change;
  if (!window_port.exists()) return change;
  // The old values are taken before anything is overwritten; the change flags and the UI rescale
  // at the end compare against them.
  s32 old_width = window_metrics.framebuffer_width;
  s32 old_height = window_metrics.framebuffer_height;
  u32 old_display = window_metrics.display_id;
  f32 old_scale = effective_ui_scale();
  const vec2 old_canvas = ui_viewport_size();

  s32 logical_width = 0, logical_height = 0, pixel_width = 0, pixel_height = 0;
  window_port.size(&logical_width, &logical_height);
  window_port.size_in_pixels(&pixel_width, &pixel_height);
  // A minimised window can report no pixels; the last usable size is then kept instead of a
  // framebuffer of zero.
  if (pixel_width > 0 && pixel_height > 0) {
    window_metrics.framebuffer_width = pixel_width;
    window_metrics.framebuffer_height = pixel_height;
  }
  u32 display = window_port.display();
  // A display of 0 means none was found, and the last known one stays.
  if (display != 0) window_metrics.display_id = display;
  display_settings_observe_metrics(logical_width, logical_height,
                                   old_display != 0 && old_display != window_metrics.display_id);

  // SDL2 has no per-window scale: the display's DPI against the 96 of an unscaled desktop.
  f32 display_scale = 1;
  float horizontal_dpi = 0;
  // Display ids here start at 1 while SDL's index starts at 0, hence the subtraction. If the query
  // fails the scale is 1; at 144 DPI it is 1.5.
  if (display != 0 && SDL_GetDisplayDPI(static_cast<int>(display) - 1, nullptr, &horizontal_dpi, nullptr) == 0) {
    display_scale = horizontal_dpi / 96.0f;
  }
  // A value outside the range leaves the previous scale in place, or 1 if there was none.
  if (display_scale > 0 && display_scale < 16) {
    window_metrics.display_scale = display_scale;
  } else if (window_metrics.display_scale <= 0) {
    window_metrics.display_scale = 1;
  }
  // Framebuffer pixels per window unit: 2880 pixels over a logical width of 1920 give 1.5. The 0
  // for an unknown width fails the check below, so the old density is kept.
  f32 density = logical_width > 0 && pixel_width > 0 ? static_cast<f32>(pixel_width) / static_cast<f32>(logical_width) : 0;
  if (density > 0 && density < 16) {
    window_metrics.pixel_density = density;
  } else if (window_metrics.pixel_density <= 0) {
    window_metrics.pixel_density = 1;
  }

  // Must follow the updates above, because the viewport is derived from the new metrics.
  sync_renderer_viewport_metrics();

  change.size_changed =
      window_metrics.framebuffer_width != old_width || window_metrics.framebuffer_height != old_height;
  f32 new_scale = effective_ui_scale();
  f32 difference = new_scale - old_scale;
  // Differences under a thousandth are treated as no change, so rounding does not trigger a
  // rescale; going from 1.25 to 1.5 does.
  if (difference >= 0.001f || difference <= -0.001f) {
    // Gets the canvas from before the change together with the new one, so the UI can carry its
    // layout over from one to the other.
    ui_rescale_for_effective_scale(old_scale, new_scale, old_canvas, active_game_canvas());
    // Needs a context; before that, init_imgui applies the current scale on its own.
    if (imgui_initialized) apply_imgui_scale(new_scale);
    change.scale_changed = true;
  }
  return change;
}

void sync_renderer_viewport_metrics() {
  vec2 canvas = active_game_canvas();
  // The game view in its own developer window places the canvas itself: only its size changes.
  if (CLIENT_HOOK_OR(false, game_view_in_window) && CLIENT_HOOK_OR(false, game_view_image_laid_out)) {
    client_viewport.canvas = canvas;
    renderer_set_viewport(static_cast<s32>(canvas.x), static_cast<s32>(canvas.y), window_metrics.display_scale,
                          window_metrics.ui_scale);
    return;
  }
  set_viewport_to_window();
}

void set_window_title(std::string_view title) {
  if (!window) return;
  // SDL expects a terminated string, which a string_view does not promise.
  std::string text(title);
  SDL_SetWindowTitle(window, text.c_str());
}

// An empty result covers an empty clipboard, one without text and a failed read alike.
std::string platform_get_clipboard_text() {
  if (!SDL_HasClipboardText()) return {};
  char* text = SDL_GetClipboardText();
  if (!text) return {};
  std::string copy(text);
  // SDL allocated the text, so SDL has to free it, after the copy is made.
  SDL_free(text);
  return copy;
}

void platform_set_clipboard_text(std::string_view text) {
  std::string copy(text);
  SDL_SetClipboardText(copy.c_str());
}

// The display settings are shut down while the window still exists, and SDL goes last because the
// window belongs to it.
void platform_quit() {
  display_settings_shutdown();
  if (window) {
    SDL_DestroyWindow(window);
    window = nullptr;
  }
  // With 0 SDL reports all running subsystems, so SDL_Quit is skipped when create_window has
  // already shut SDL down.
  if (SDL_WasInit(0) != 0) SDL_Quit();
}
