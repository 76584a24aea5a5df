// The game menu (see game_menu.h).
#include "presentation/screens/game_menu.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "engine/audio/audio.h"
#include "engine/audio_settings/audio_settings.h"
#include "engine/format.h"
#include "engine/ui/ui_buttons.h"
#include "engine/ui/ui_node.h"
#include "engine/ui/ui_widgets.h"
#include "targets/client/network/client_network.h"
#include "targets/shared/graphical_foundation/client_shell.h"
#include "targets/shared/graphical_foundation/display_change.h"
#include "targets/shared/graphical_foundation/display_settings.h"

// Runs the in-game menu: its main page, the options page for audio, UI scale and display, and the
// page that confirms a display change. Escape and the buttons move game_state between PLAYING and
// GAMEMENU, and game_menu_ui declares whichever page is open. Display choices are edited in
// edited_display_settings and requested only by Apply, while audio steps take effect at once and a
// UI scale step is requested at the end of the frame. display_change.state decides what the
// options page shows, and display_change_state_seen remembers it from the previous frame so that
// the end of a change is noticed.
bool game_menu_options_open = false;
// A working copy the controls write to. It may differ from display_state.current until Apply is
// pressed, and going back discards it.
Display_Settings edited_display_settings{};
// False until the copy is first filled, so the options page fills it itself if it is drawn before
// anything else has.
bool edited_display_settings_valid = false;
// Zero is taken to mean that no change is under way, so DISPLAY_REQUEST_STATE::IDLE has to keep
// the value 0.
u8 display_change_state_seen = 0;

namespace {

// Light text on a dark framed plate: the menu's own frame keeps it readable over whatever lies
// behind it (the game's skins are dark, so dark text on them could not be read).
constexpr vec4 NORMAL_TEXT{1, 1, 1, 1};
constexpr vec4 DISABLED_TEXT{0.62f, 0.62f, 0.62f, 1};
constexpr f32 UI_SCALE_MIN = 0.25f;
constexpr f32 UI_SCALE_MAX = 2.0f;
constexpr f32 UI_SCALE_STEP = 0.25f;
// The buttons move the scale by 0.25, so a difference below this is float rounding and not a step.
constexpr f32 UI_SCALE_EPSILON = 0.001f;
constexpr s32 VOLUME_STEP = 10;

bool menu_button(std::string_view name, bool enabled, vec4 colour) {
  return ui_button(name, {}, true, enabled, colour, false, false, false);
}

void menu_label(std::string_view name, vec4 colour) { ui_label(name, colour, 0, UITextAlignment::LEFT, false); }

u8 display_change_state_now() { return static_cast<u8>(display_change.state); }

bool same_display_settings(const Display_Settings& a, const Display_Settings& b) {
  // Decides whether Apply is enabled. A field added to Display_Settings must be compared here too,
  // or changing it alone would leave the button grey.
  return a.mode == b.mode && a.windowed_size == b.windowed_size && a.game_resolution == b.game_resolution;
}

s64 size_index(const std::vector<Window_Size>& list, Window_Size size) {
  auto it = std::find(list.begin(), list.end(), size);
  // -1 means the size is not offered. size_controls and repaired_size both rely on that.
  return it == list.end() ? -1 : it - list.begin();
}

void reset_edited_display_settings() {
  edited_display_settings = display_state.current;
  edited_display_settings_valid = true;
}

// An edited size no longer offered (after a change or a list refresh) falls back to the current
// size, or to the first offered one.
Window_Size repaired_size(const std::vector<Window_Size>& list, Window_Size edited, Window_Size current) {
  // An empty list keeps the edited size, which also means front() below is never called on an
  // empty list. If 1280 x 720 is no longer offered, the current size is used when listed, and the
  // first entry otherwise.
  if (list.empty() || size_index(list, edited) >= 0) return edited;
  return size_index(list, current) >= 0 ? current : list.front();
}

// A row of controls: the container opens left to right and the column layout comes back after.
struct Row {
  explicit Row(std::string_view name) {
    // Set before the container opens, so the row itself is laid out left to right.
    ui_style_layout = UILayout::LTR;
    open = ui_begin_container(name, CONTAINER_NONE, 0);
  }
  ~Row() {
    // Runs on early returns as well, so a caller can leave at once when the row did not open. Only
    // a container that opened is ended, which keeps begin and end calls paired.
    if (open) ui_end_container();
    ui_style_layout = UILayout::TTB;
  }
  // A copy would end the same container a second time.
  Row(const Row&) = delete;
  Row& operator=(const Row&) = delete;
  bool open = false;
};

// The size arrows shared by the windowed size and the game resolution.
struct Size_Row_Texts {
  const char* container;
  const char* previous;
  const char* next;
  // The size is filled in twice, once for the visible text and once for the id, so the label's id
  // changes with the size.
  const char* label;  // "...: % x %###...-%-%"
};

void size_controls(const Size_Row_Texts& texts, const std::vector<Window_Size>& list, Window_Size& edited,
                   bool usable, vec4 normal_colour, vec4 disabled_colour) {
  // A size missing from the list gives -1, which disables both arrows. With three sizes and index
  // 2, previous is enabled and next is not, since 2 + 1 is not below 3.
  const s64 index = size_index(list, edited);
  const s64 count = static_cast<s64>(list.size());
  const bool can_previous = usable && index > 0;
  const bool can_next = usable && index >= 0 && index + 1 < count;
  Row row(texts.container);
  if (!row.open) return;
  // Both arrows step from the index the row started with; the label shows a click at once.
  if (menu_button(texts.previous, can_previous, can_previous ? normal_colour : disabled_colour)) {
    // Stays in range only because a disabled button reports no click: can_previous requires an
    // index of at least 1.
    edited = list[static_cast<size_t>(index - 1)];
  }
  menu_label(tprint(texts.label, edited.width, edited.height, edited.width, edited.height),
             usable && index >= 0 ? normal_colour : disabled_colour);
  if (menu_button(texts.next, can_next, can_next ? normal_colour : disabled_colour)) {
    edited = list[static_cast<size_t>(index + 1)];
  }
}

}  // namespace

s64 game_menu_game_resolution_index(Window_Size size) { return size_index(display_state.game_resolutions, size); }

void request_ui_scale(f32 scale) {
  // Clamping comes before the comparison, so a step past the end asks for nothing: 2.25 at a scale
  // of 2.0 becomes 2.0 and returns on the next line.
  const f32 clamped = std::clamp(scale, UI_SCALE_MIN, UI_SCALE_MAX);
  if (std::fabs(clamped - window_metrics.ui_scale) < UI_SCALE_EPSILON) return;
  // Only records the wish. ui_scale itself is not changed here, so the frame being declared keeps
  // one scale throughout.
  window_metrics.pending_ui_scale = clamped;
}

void open_game_menu() {
  if (game_state != GAME_STATE::PLAYING) return;
  // Clears the held directions, so that movement keys down at this moment do not stay set while
  // the menu is open.
  frame_input.up = frame_input.left = frame_input.down = frame_input.right = false;
  game_menu_options_open = false;
  game_state = GAME_STATE::GAMEMENU;
}

// Each press goes one step back: from play into the menu, from the main page to play, from the
// options to the main page. While a display change is pending it reverts that change instead of
// leaving the page.
void handle_game_menu_escape() {
  if (game_state == GAME_STATE::PLAYING) {
    open_game_menu();
    return;
  }
  if (game_state != GAME_STATE::GAMEMENU) return;
  if (!game_menu_options_open) {
    game_state = GAME_STATE::PLAYING;
    return;
  }
  switch (display_change.state) {
    case DISPLAY_REQUEST_STATE::IDLE:
      // Leaving by Escape drops unapplied display edits, just as Back does.
      reset_edited_display_settings();
      game_menu_options_open = false;
      break;
    case DISPLAY_REQUEST_STATE::REQUESTED:
    case DISPLAY_REQUEST_STATE::OBSERVED:
    case DISPLAY_REQUEST_STATE::CONFIRMING:
      // The page stays open and shows the reverting line.
      display_settings_begin_revert();
      break;
    // The revert is already under way, so a further press does nothing.
    case DISPLAY_REQUEST_STATE::REVERTING: break;
  }
}

void game_menu_open_options() {
  reset_edited_display_settings();
  // Starts from the present state, so the page's first frame does not mistake an old non-zero
  // value for a change that has just ended.
  display_change_state_seen = display_change_state_now();
  game_menu_options_open = true;
}

void game_menu_ui() {
  // The scale buttons write their wish through a reference to this. It starts at the current
  // scale, so an unchanged value means no click.
  f32 pending = window_metrics.ui_scale;
  const UIColourScheme colours{{0, 0, 0, 0}, {1.0f, 0.647f, 0.0f, 0.2f}, {0, 0, 0, 0}, {0, 0, 0, 0}};
  ui_style_anchor = UIAnchor::CENTER;
  ui_style_layout = UILayout::TTB;
  ui_style_sizing_x = ui_style_sizing_y = UISizing::FIT;
  ui_style_offaxis_layout = UIOffAxisLayout::MIDDLE;
  ui_style_colours = colours;
  ui_style_font = 12;
  ui_style_margin = 1;
  ui_style_nine_patch_inset = 12;
  ui_style_padding = 4;
  ui_begin("in-game-menu", {0, 0});
  ui_begin_container("game-menu-plate", PANEL, 0);

  // The page is chosen once per frame, so a click on Options or Back shows the other page from the
  // next frame.
  if (game_menu_options_open) {
    game_menu_options_ui(NORMAL_TEXT, DISABLED_TEXT, pending);
  } else {
    ui_title("Game Menu###game-menu-title", NORMAL_TEXT, 0, UITextAlignment::LEFT, false);
    // The state is checked again so that a click resumes play only from the menu, and not from
    // another state set in the meantime.
    if (menu_button("Resume###game-menu-resume", true, NORMAL_TEXT) && game_state == GAME_STATE::GAMEMENU) {
      game_menu_options_open = false;
      game_state = GAME_STATE::PLAYING;
    }
    if (menu_button("Options###game-menu-options", true, NORMAL_TEXT)) game_menu_open_options();
    // The shell leaves its frame loop and shuts down in order.
    if (menu_button("Quit###game-menu-quit", true, NORMAL_TEXT)) running = false;
  }

  ui_end_container();
  ui_end();
  // Anchor and off-axis layout return to NONE so that the next box is not centred. Font, margin,
  // inset and padding keep the menu's values for whatever is declared next.
  ui_style_anchor = UIAnchor::NONE;
  ui_style_offaxis_layout = UIOffAxisLayout::NONE;
  ui_style_sizing_x = ui_style_sizing_y = UISizing::FIT;
  ui_style_colours = colours;

  // Done after the tree is closed, and only for a real difference, so frames without a click
  // request nothing.
  if (std::fabs(pending - window_metrics.ui_scale) >= UI_SCALE_EPSILON) request_ui_scale(pending);
}

void game_menu_options_ui(vec4 normal_colour, vec4 disabled_colour, f32& pending_ui_scale) {
  const u8 state = display_change_state_now();
  if (!edited_display_settings_valid) reset_edited_display_settings();
  // A change has just been kept or reverted: edit from what the window now is.
  if (display_change_state_seen != 0 && state == 0) reset_edited_display_settings();
  // Must follow the comparison above, which needs the previous frame's value: seen non-zero and
  // now 0 is the one frame on which a change ended.
  display_change_state_seen = state;

  // The edits are checked against the offered sizes only while idle. During a change they are left
  // alone, and they are refilled from the current settings when it ends.
  if (state == 0) {
    edited_display_settings.windowed_size = repaired_size(
        display_state.windowed_sizes, edited_display_settings.windowed_size, display_state.current.windowed_size);
    edited_display_settings.game_resolution =
        repaired_size(display_state.game_resolutions, edited_display_settings.game_resolution,
                      display_state.current.game_resolution);
  }

  ui_title("Options###game-menu-options-title", normal_colour, 0, UITextAlignment::LEFT, false);
  // Every state but IDLE shows its own lines and returns, so the Apply button does not exist while
  // a change is under way and cannot start a second one.
  switch (display_change.state) {
    case DISPLAY_REQUEST_STATE::REQUESTED:
    case DISPLAY_REQUEST_STATE::OBSERVED:
      menu_label("Applying display settings...###game-menu-display-applying", normal_colour);
      return;
    case DISPLAY_REQUEST_STATE::REVERTING:
      menu_label("Reverting display settings...###game-menu-display-reverting", normal_colour);
      return;
    case DISPLAY_REQUEST_STATE::CONFIRMING: game_menu_display_confirmation_ui(normal_colour); return;
    case DISPLAY_REQUEST_STATE::IDLE: break;
  }

  game_menu_audio_controls(normal_colour, disabled_colour);
  ui_heading("Display###game-menu-display-title", normal_colour, 0, UITextAlignment::LEFT, false);
  game_menu_ui_scale_controls(normal_colour, disabled_colour, pending_ui_scale);
  game_menu_display_mode_controls(normal_colour, disabled_colour);
  game_menu_resolution_controls(normal_colour, disabled_colour);
  game_menu_game_resolution_controls(normal_colour, disabled_colour);

  // Compared after the controls have run, so a click in this frame already enables Apply. Stepping
  // back to the current values disables it again.
  const bool changed = !same_display_settings(edited_display_settings, display_state.current);
  if (menu_button("Apply Display###game-menu-display-apply", changed, changed ? normal_colour : disabled_colour)) {
    // A refused request leaves the page on the editing page.
    display_settings_request(edited_display_settings);
  }
  if (menu_button("Back###game-menu-back", true, normal_colour)) {
    // Only the display edits are dropped. Volume steps have already been handed to the audio
    // settings and are not undone.
    reset_edited_display_settings();
    game_menu_options_open = false;
  }
}

void game_menu_display_confirmation_ui(vec4 normal_colour) {
  const Display_Settings& current = display_state.current;
  // Borderless shows the logical display size, because the windowed size is not what is on screen.
  // The windowed size gets a line of its own, as it is still part of the settings.
  if (current.mode == WINDOW_MODE::FULLSCREEN_BORDERLESS) {
    const s32 width = display_state.logical_width, height = display_state.logical_height;
    menu_label(tprint("Current: % - % x % (desktop)###game-menu-confirm-current-borderless-%-%",
                      "Fullscreen Borderless", width, height, width, height),
               normal_colour);
    menu_label(tprint("Windowed Resolution: % x %###game-menu-confirm-windowed-resolution-%-%",
                      current.windowed_size.width, current.windowed_size.height, current.windowed_size.width,
                      current.windowed_size.height),
               normal_colour);
  } else {
    menu_label(tprint("Current: % - % x %###game-menu-confirm-current-windowed-%-%", "Windowed",
                      current.windowed_size.width, current.windowed_size.height, current.windowed_size.width,
                      current.windowed_size.height),
               normal_colour);
  }
  menu_label(tprint("Game Resolution: % x %###game-menu-confirm-game-resolution-%-%", current.game_resolution.width,
                    current.game_resolution.height, current.game_resolution.width, current.game_resolution.height),
             normal_colour);
  // The seconds appear only before "###", so the button keeps its id while the countdown changes
  // its text.
  if (menu_button(tprint("Keep (%)###game-menu-display-keep", display_settings_confirmation_seconds()), true,
                  normal_colour)) {
    display_settings_keep();
  }
  // At the deadline the display module reverts by itself.
  if (menu_button("Revert###game-menu-display-revert", true, normal_colour)) display_settings_begin_revert();
}

void game_menu_audio_controls(vec4 normal_colour, vec4 disabled_colour) {
  ui_heading("Audio###game-menu-audio-title", normal_colour, 0, UITextAlignment::LEFT, false);
  const s32 master = game_menu_audio_volume_control("Master Volume", "master", audio_settings.master_volume,
                                                    normal_colour, disabled_colour);
  // The setter runs only when a button changed the value, not on every frame.
  if (master != audio_settings.master_volume) audio_set_master_volume_percent(master);
  const s32 music = game_menu_audio_volume_control("Music Volume", "music", audio_settings.music_volume,
                                                   normal_colour, disabled_colour);
  if (music != audio_settings.music_volume) audio_set_music_volume_percent(music);
  menu_label("Audio changes are applied and saved immediately.###game-menu-audio-help", disabled_colour);
}

// Returns the wanted volume and leaves applying it to the caller. A row that did not open returns
// the value unchanged, which the caller takes as no click.
s32 game_menu_audio_volume_control(const char* label, const char* id, s32 value, vec4 normal_colour,
                                   vec4 disabled_colour) {
  Row row(tprint("game-menu-audio-%", id));
  if (!row.open) return value;
  s32 result = value;
  const bool can_lower = value > 0, can_raise = value < 100;
  if (menu_button(tprint("-###game-menu-audio-%-down", id), can_lower, can_lower ? normal_colour : disabled_colour)) {
    // Clamped because the value need not be a multiple of the step: 5 goes to 0 and not -5, and 95
    // goes up to 100.
    result = std::clamp(value - VOLUME_STEP, 0, 100);
  }
  // In "%%" the first mark takes the value and the second takes the '%' character passed after it.
  // "music" at 70 gives "Music Volume: 70%" with the id "game-menu-audio-music-label-70". The
  // label shows the value from before this frame's click.
  menu_label(tprint("%: %%###game-menu-audio-%-label-%", label, value, '%', id, value), normal_colour);
  if (menu_button(tprint("+###game-menu-audio-%-up", id), can_raise, can_raise ? normal_colour : disabled_colour)) {
    result = std::clamp(value + VOLUME_STEP, 0, 100);
  }
  return result;
}

void game_menu_ui_scale_controls(vec4 normal_colour, vec4 disabled_colour, f32& pending_ui_scale) {
  const f32 current = window_metrics.ui_scale;
  Row row("game-menu-ui-scale");
  if (!row.open) return;
  // The margin keeps a scale that is a rounding error away from a limit from still offering a
  // step.
  const bool can_lower = current > UI_SCALE_MIN + UI_SCALE_EPSILON;
  const bool can_raise = current < UI_SCALE_MAX - UI_SCALE_EPSILON;
  if (menu_button("-###game-menu-scale-down", can_lower, can_lower ? normal_colour : disabled_colour)) {
    // May fall below the minimum, as 0.4 - 0.25 = 0.15 does; request_ui_scale clamps it to 0.25.
    pending_ui_scale = current - UI_SCALE_STEP;
  }
  // Adding 0.5 rounds where a bare cast would cut off: 0.7499 gives 75.49 and so 75, not 74.
  const s32 percent = static_cast<s32>(current * 100 + 0.5f);
  menu_label(tprint("UI Scale: %%###game-menu-scale-label", percent, '%'), normal_colour);
  if (menu_button("+###game-menu-scale-up", can_raise, can_raise ? normal_colour : disabled_colour)) {
    pending_ui_scale = current + UI_SCALE_STEP;
  }
}

void game_menu_display_mode_controls(vec4 normal_colour, vec4 disabled_colour) {
  Row row("game-menu-display-mode");
  if (!row.open) return;
  // A reference into the edited settings, so a click on "<" already shows in the label below. A
  // click on ">" comes after the label and shows on the next frame.
  WINDOW_MODE& mode = edited_display_settings.mode;
  // There are two modes and no wrapping: "<" leads to windowed and ">" to borderless, and the
  // arrow for the mode already chosen is disabled.
  const bool can_windowed = mode != WINDOW_MODE::WINDOWED;
  if (menu_button("<###game-menu-mode-previous", can_windowed, can_windowed ? normal_colour : disabled_colour)) {
    mode = WINDOW_MODE::WINDOWED;
  }
  menu_label(tprint("Display Mode: %###game-menu-mode-label-%", window_mode_display_text(mode), mode), normal_colour);
  const bool can_borderless = mode != WINDOW_MODE::FULLSCREEN_BORDERLESS;
  if (menu_button(">###game-menu-mode-next", can_borderless, can_borderless ? normal_colour : disabled_colour)) {
    mode = WINDOW_MODE::FULLSCREEN_BORDERLESS;
  }
}

void game_menu_resolution_controls(vec4 normal_colour, vec4 disabled_colour) {
  static constexpr Size_Row_Texts TEXTS{"game-menu-windowed-resolution", "<###game-menu-resolution-previous",
                                        ">###game-menu-resolution-next",
                                        "Windowed Resolution: % x %###game-menu-resolution-label-%-%"};
  // Borderless disables the size arrows but keeps the edited windowed size, so it is still there
  // when windowed is chosen again.
  const bool windowed = edited_display_settings.mode == WINDOW_MODE::WINDOWED;
  size_controls(TEXTS, display_state.windowed_sizes, edited_display_settings.windowed_size, windowed, normal_colour,
                disabled_colour);
  // Explains why the arrows are grey. The mode is tested first, so an empty list is mentioned only
  // when a windowed size would matter.
  if (!windowed) {
    menu_label("Fullscreen Borderless uses the desktop resolution.###game-menu-borderless-help", disabled_colour);
  } else if (display_state.windowed_sizes.empty()) {
    menu_label("No windowed resolutions are available.###game-menu-resolution-unavailable", disabled_colour);
  }
}

void game_menu_game_resolution_controls(vec4 normal_colour, vec4 disabled_colour) {
  static constexpr Size_Row_Texts TEXTS{"game-menu-game-resolution", "<###game-menu-game-resolution-previous",
                                        ">###game-menu-game-resolution-next",
                                        "Game Resolution: % x %###game-menu-game-resolution-label-%-%"};
  // Usable in both display modes, unlike the windowed size. An empty list needs no extra case,
  // since the index is then -1 and both arrows are disabled.
  size_controls(TEXTS, display_state.game_resolutions, edited_display_settings.game_resolution, true, normal_colour,
                disabled_colour);
}
