// The game menu and its options page on the UI toolkit's CPU fixture: the Escape table, the main
// page's buttons, the audio and UI-scale steps at their ends, the display controls in both window
// modes, and a display change through the shell's confirm-or-revert flow on a stand-in window,
// with the module's clock driven as its own tests drive it.
#include "presentation/screens/game_menu.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/audio_settings/audio_settings.h"
#include "engine/renderer/render_target.h"
#include "engine/ui/ui_fixture.h"
#include "support/fake_clock.h"
#include "support/game_root_fixture.h"
#include "targets/client/network/client_network.h"
#include "targets/shared/graphical_foundation/client_shell.h"
#include "targets/shared/graphical_foundation/display_change.h"
#include "targets/shared/graphical_foundation/display_settings.h"
#include "targets/shared/graphical_foundation/window_port.h"

namespace game_menu_test {

using namespace ui_testing;

// The tests expect exactly these two values as the colour of a node, NORMAL for a control in use
// and DISABLED for one at its end or switched off.
constexpr vec4 NORMAL{1, 1, 1, 1};
constexpr vec4 DISABLED{0.62f, 0.62f, 0.62f, 1};
// Ascending order matters: the fixture offers the sizes in this order, and the step tests expect
// "next" from SMALL to give MEDIUM and "previous" from MEDIUM to give SMALL.
constexpr Window_Size SMALL{1280, 720}, MEDIUM{1600, 900}, LARGE{1920, 1080};

Display_Settings settings(WINDOW_MODE mode, Window_Size windowed, Window_Size game) { return {mode, windowed, game}; }

// Compares both sizes whatever the mode is, so a windowed size changed by mistake while in
// borderless mode still counts as a difference.
bool same(const Display_Settings& a, const Display_Settings& b) {
  return a.mode == b.mode && a.windowed_size == b.windowed_size && a.game_resolution == b.game_resolution;
}

// Exact float equality, so a shade between NORMAL and DISABLED matches neither.
bool same_colour(vec4 a, vec4 b) { return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w; }

// Sizes are compared as text where a failure should be readable: gtest then prints 1280x720 rather
// than the bytes of a struct.
std::string text_of(Window_Size s) { return tprint("%x%", s.width, s.height); }

// The key of a node declared inside the menu: its id, then each enclosing container's, then the
// menu's plate and the root's.
std::string menu_key(std::initializer_list<std::string_view> ids) {
  // Ids go innermost first. For example {"game-menu-scale-up", "game-menu-ui-scale"} becomes
  // "game-menu-scale-up-game-menu-ui-scale-game-menu-plate-in-game-menu". An empty list gives the
  // plate's own key.
  std::string key;
  for (std::string_view id : ids) key += std::string(id) + "-";
  return key + "game-menu-plate-in-game-menu";
}

class Game_Menu_Test : public UI_Test {
 protected:
  // Puts the globals the menu reads and writes into a known state: menu open on its main page, no
  // display change under way, windowed at 1280 x 720, scale 1. A test that needs something else
  // sets it after this has run.
  void SetUp() override {
    UI_Test::SetUp();
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // Copied into a string because the setenv below may invalidate the pointer from getenv. An
    // unset variable is kept apart from an empty one, so TearDown can unset it again.
    saved_xdg_ = xdg ? std::optional<std::string>(xdg) : std::nullopt;
    // Redirected before the first audio settings call, so that files placed by XDG_DATA_HOME
    // during the test land in the temporary root and not in the data of whoever runs it.
    setenv("XDG_DATA_HOME", root_.path("xdg").c_str(), 1);
    audio_settings_shutdown();
    audio_settings = Audio_Settings{};
    game_state = GAME_STATE::GAMEMENU;
    running = true;
    game_menu_options_open = false;
    edited_display_settings = {};
    edited_display_settings_valid = false;
    display_change_state_seen = 0;
    display_change = {};
    display_state = {};
    display_state.current = settings(WINDOW_MODE::WINDOWED, SMALL, SMALL);
    display_state.windowed_sizes = {SMALL, MEDIUM, LARGE};
    display_state.game_resolutions = {SMALL, MEDIUM, LARGE};
    window_metrics.ui_scale = 1;
    window_metrics.pending_ui_scale = -1;
  }
  // Undoes SetUp, with the base fixture's TearDown last because its SetUp ran first. The audio
  // module is shut down while XDG_DATA_HOME still names the temporary root, and the saved volumes
  // are put back only after that.
  void TearDown() override {
    display_change = saved_display_change_;
    display_state = saved_display_state_;
    window_metrics = saved_metrics_;
    window_port = saved_window_port_;
    display_mode_source = saved_mode_source_;
    frame_input = saved_input_;
    game_state = saved_game_state_;
    running = saved_running_;
    audio_settings_shutdown();
    audio_settings = saved_audio_;
    if (saved_xdg_) {
      setenv("XDG_DATA_HOME", saved_xdg_->c_str(), 1);
    } else {
      unsetenv("XDG_DATA_HOME");
    }
    UI_Test::TearDown();
  }

  // Runs one UI frame with the menu as its content. The lookups by key and by text read the tree
  // that such a frame leaves behind, so at least one must run before them.
  void menu_frame() {
    frame([] { game_menu_ui(); });
  }

  // A press on the node in one frame and the release over it in the next, as the player clicks.
  void click(const std::string& key) {
    // The node must have been laid out by an earlier frame, since the pointer is aimed with its
    // last-frame rectangle. A failed ASSERT leaves only this helper, not the test that called it.
    Rect* target = node(key);
    ASSERT_NE(target, nullptr) << key << " is not shown";
    // The centre of the node: position (100, 40) and size (200, 30) give (200, 55).
    test_world.mouse = target->last_frame_pos + target->last_frame_size * 0.5f;
    // The held state of the button and the press event are separate inputs, so both are set here
    // and both are undone for the second frame.
    test_world.left = true;
    press(MOUSE_BUTTON::LEFT);
    menu_frame();
    test_world.left = false;
    release(MOUSE_BUTTON::LEFT);
    menu_frame();
    // Parked outside the screen so that later frames have nothing under the pointer. The frame
    // just drawn still had the pointer over the node.
    test_world.mouse = {-100, -100};
  }

  // The shown texts of the menu's labels and buttons in the last frame, top to bottom.
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    // Walks depth first, a node before its children and siblings in order, which gives the reading
    // order. The lambda is held in a std::function so that it can call itself.
    std::function<void(const Rect*)> walk = [&](const Rect* n) {
      for (const Rect* c = n->first; c; c = c->next) {
        if (c->type == UI_TYPE::LABEL || c->type == UI_TYPE::BUTTON) out.emplace_back(c->text);
        walk(c);
      }
    };
    // Without a menu in the last frame the list stays empty, and a comparison with expected texts
    // fails rather than crashes.
    if (const Rect* root = node("in-game-menu")) walk(root);
    return out;
  }
  // Matches the whole text, not a part of it: "Keep" does not match "Keep (15)".
  bool shows(std::string_view text) {
    for (const std::string& t : texts()) {
      if (t == text) return true;
    }
    return false;
  }
  // The label or button showing `text` in the last frame.
  const Rect* shown(std::string_view text) {
    // The first match in tree order wins, and `!found` in the loop condition ends the search at
    // every level. The result is null when nothing matches. It points into the last frame's tree,
    // so read it before running another frame.
    const Rect* found = nullptr;
    std::function<void(const Rect*)> walk = [&](const Rect* n) {
      for (const Rect* c = n->first; c && !found; c = c->next) {
        if ((c->type == UI_TYPE::LABEL || c->type == UI_TYPE::BUTTON) && c->text == text) found = c;
        walk(c);
      }
    };
    if (const Rect* root = node("in-game-menu")) walk(root);
    return found;
  }

  // The frame after opening is needed because opening alone declares no nodes, and the callers
  // look up texts and buttons straight away.
  void open_options() {
    game_menu_open_options();
    menu_frame();
  }

  // Belongs to the fixture object, so it outlives TearDown and the audio shutdown there.
  Temporary_Game_Root root_;

 private:
  std::optional<std::string> saved_xdg_;
  // These initialisers run when gtest constructs the fixture, before SetUp overwrites the globals,
  // so they hold the values from before the test. Copying them inside SetUp after its assignments
  // would save the test's own values instead.
  Display_Change_State saved_display_change_ = display_change;
  Display_State saved_display_state_ = display_state;
  Window_Metrics saved_metrics_ = window_metrics;
  Window_Port saved_window_port_ = window_port;
  Display_Mode_Source saved_mode_source_ = display_mode_source;
  VirtualInput saved_input_ = frame_input;
  GAME_STATE saved_game_state_ = game_state;
  bool saved_running_ = running;
  Audio_Settings saved_audio_ = audio_settings;
};

TEST_F(Game_Menu_Test, EscapeFollowsTheStateThePageAndTheDisplayChange) {
  using S = DISPLAY_REQUEST_STATE;
  // One row is one Escape press: the state before it and the state expected after it. The playing
  // row starts with the options flag set, to prove that opening the menu goes to the main page
  // even if the options page was left open.
  struct Case {
    const char* name;
    GAME_STATE state;
    bool options_open;
    S display;
    GAME_STATE state_after;
    bool options_open_after;
    S display_after;
    bool edited_reset;  // the edited settings are the current ones again
  };
  const Case cases[] = {
      {"playing opens the menu on its main page", GAME_STATE::PLAYING, true, S::IDLE, GAME_STATE::GAMEMENU, false,
       S::IDLE, false},
      {"main page resumes", GAME_STATE::GAMEMENU, false, S::IDLE, GAME_STATE::PLAYING, false, S::IDLE, false},
      {"options page, no change: back to the main page", GAME_STATE::GAMEMENU, true, S::IDLE, GAME_STATE::GAMEMENU,
       false, S::IDLE, true},
      {"options page, requested: reverts", GAME_STATE::GAMEMENU, true, S::REQUESTED, GAME_STATE::GAMEMENU, true,
       S::REVERTING, false},
      {"options page, observed: reverts", GAME_STATE::GAMEMENU, true, S::OBSERVED, GAME_STATE::GAMEMENU, true,
       S::REVERTING, false},
      {"options page, confirming: reverts", GAME_STATE::GAMEMENU, true, S::CONFIRMING, GAME_STATE::GAMEMENU, true,
       S::REVERTING, false},
      {"options page, reverting: nothing", GAME_STATE::GAMEMENU, true, S::REVERTING, GAME_STATE::GAMEMENU, true,
       S::REVERTING, false},
      {"main menu: nothing", GAME_STATE::MAINMENU, false, S::IDLE, GAME_STATE::MAINMENU, false, S::IDLE, false},
      {"connecting: nothing", GAME_STATE::CONNECTING, true, S::IDLE, GAME_STATE::CONNECTING, true, S::IDLE, false},
  };
  // Differs from the current settings (windowed, SMALL, SMALL) in all three fields, so a reset
  // that missed one of them would be noticed.
  const Display_Settings edited = settings(WINDOW_MODE::FULLSCREEN_BORDERLESS, LARGE, MEDIUM);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    game_state = c.state;
    game_menu_options_open = c.options_open;
    display_change = {};
    display_change.state = c.display;
    // Gives a revert something to go back to, as a real request would.
    display_change.request.previous = display_state.current;
    edited_display_settings = edited;
    frame_input.up = frame_input.left = frame_input.down = frame_input.right = true;

    // Called directly, with no UI frame, so what is checked is the handler's own effect.
    handle_game_menu_escape();

    EXPECT_EQ(game_state, c.state_after);
    EXPECT_EQ(game_menu_options_open, c.options_open_after);
    EXPECT_EQ(display_change.state, c.display_after);
    EXPECT_TRUE(same(edited_display_settings, c.edited_reset ? display_state.current : edited));
    const bool opened = c.state == GAME_STATE::PLAYING;
    // After opening, all four keys must be up. In the other rows at least one must still be held.
    EXPECT_EQ(frame_input.up || frame_input.left || frame_input.down || frame_input.right, !opened)
        << "only opening the menu lets go of the camera keys";
  }
}

TEST_F(Game_Menu_Test, MainPageButtons) {
  struct Case {
    const char* button;
    GAME_STATE state_after;
    bool options_open_after;
    bool running_after;
  };
  const Case cases[] = {
      {"game-menu-resume", GAME_STATE::PLAYING, false, true},
      {"game-menu-options", GAME_STATE::GAMEMENU, true, true},
      {"game-menu-quit", GAME_STATE::GAMEMENU, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    // Reset for each row, because the click of the row before may have left the menu, opened the
    // options page or cleared `running`.
    game_state = GAME_STATE::GAMEMENU;
    game_menu_options_open = false;
    running = true;
    menu_frame();
    EXPECT_EQ(texts(), (std::vector<std::string>{"Game Menu", "Resume", "Options", "Quit"}));
    click(menu_key({c.button}));
    EXPECT_EQ(game_state, c.state_after);
    EXPECT_EQ(game_menu_options_open, c.options_open_after);
    EXPECT_EQ(running, c.running_after);
  }
}

TEST_F(Game_Menu_Test, UiScaleStepsStopAtTheEnds) {
  // Steps are 0.25 within 0.25 to 2. A button at its end must request nothing, so the pending
  // value stays at the -1 set before the click.
  struct Case {
    f32 scale;
    const char* label;
    const char* button;
    f32 pending_after;  // -1: nothing requested
  };
  const Case cases[] = {
      {0.25f, "UI Scale: 25%", "game-menu-scale-down", -1},
      {0.25f, "UI Scale: 25%", "game-menu-scale-up", 0.5f},
      {1.0f, "UI Scale: 100%", "game-menu-scale-down", 0.75f},
      {1.75f, "UI Scale: 175%", "game-menu-scale-up", 2.0f},
      {2.0f, "UI Scale: 200%", "game-menu-scale-up", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(tprint("% at %", c.button, c.scale));
    window_metrics.ui_scale = c.scale;
    window_metrics.pending_ui_scale = -1;
    open_options();
    EXPECT_TRUE(shows(c.label));
    click(menu_key({c.button, "game-menu-ui-scale"}));
    EXPECT_FLOAT_EQ(window_metrics.pending_ui_scale, c.pending_after);
    // A row that expects a request also expects an enabled button. At 1.75 the up button stays
    // NORMAL although 2.0 has been asked for, because that value is still only pending.
    const bool enabled = c.pending_after > 0;
    EXPECT_TRUE(same_colour(node(menu_key({c.button, "game-menu-ui-scale"}))->colour, enabled ? NORMAL : DISABLED));
  }
}

TEST_F(Game_Menu_Test, RequestUiScaleClampsAndIgnoresNoChange) {
  struct Case {
    f32 current, requested, pending_after;
  };
  // The limits are applied before the comparison with the current scale: 2.5 asked at 2 becomes 2,
  // which is no change, so nothing is pending. A difference as small as 0.0005 also counts as no
  // change.
  const Case cases[] = {{1, 3, 2}, {1, 0.1f, 0.25f}, {1, 1.0005f, -1}, {1, 1.5f, 1.5f}, {2, 2.5f, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(tprint("% asked at %", c.requested, c.current));
    window_metrics.ui_scale = c.current;
    window_metrics.pending_ui_scale = -1;
    request_ui_scale(c.requested);
    EXPECT_FLOAT_EQ(window_metrics.pending_ui_scale, c.pending_after);
  }
}

TEST_F(Game_Menu_Test, VolumeStepsClampAndDisableAtTheEnds) {
  // Steps are 10, cut off at 0 and 100: 5 down would be -5 and gives 0, and 95 up would be 105 and
  // gives 100. `enabled` has its own column because a button that reaches the end with this click
  // was still enabled when clicked.
  struct Case {
    const char* id;
    s32 value;
    const char* label;
    const char* button;
    s32 after;
    bool enabled;
  };
  const Case cases[] = {
      {"master", 5, "Master Volume: 5%", "down", 0, true},
      {"master", 95, "Master Volume: 95%", "up", 100, true},
      {"master", 0, "Master Volume: 0%", "down", 0, false},
      {"music", 100, "Music Volume: 100%", "up", 100, false},
      {"music", 50, "Music Volume: 50%", "down", 40, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(tprint("% % at %", c.id, c.button, c.value));
    audio_settings = Audio_Settings{};
    (std::string_view(c.id) == "master" ? audio_settings.master_volume : audio_settings.music_volume) = c.value;
    open_options();
    EXPECT_TRUE(shows(c.label));
    const std::string container = tprint("game-menu-audio-%", c.id);
    // For master and down the button id is "game-menu-audio-master-down" inside the container
    // "game-menu-audio-master".
    const std::string button = menu_key({tprint("game-menu-audio-%-%", c.id, c.button), container});
    click(button);
    const s32 now = std::string_view(c.id) == "master" ? audio_settings.master_volume : audio_settings.music_volume;
    EXPECT_EQ(now, c.after);
    // The colour is that of the frame in which the button was released, chosen from the value
    // before the click. The down button clicked at 5 is therefore expected NORMAL although the
    // volume is already 0.
    EXPECT_TRUE(same_colour(node(button)->colour, c.enabled ? NORMAL : DISABLED));
  }
  // Each change is saved at once.
  EXPECT_EQ(audio_settings_load().music_volume, 40);
}

TEST_F(Game_Menu_Test, DisplayControlsFollowTheEditedMode) {
  constexpr const char* BORDERLESS_HELP = "Fullscreen Borderless uses the desktop resolution.";
  constexpr const char* NO_SIZES = "No windowed resolutions are available.";
  const std::vector<Window_Size> three = {SMALL, MEDIUM, LARGE};
  // Help line and label colour describe the page before the click, and `edited_after` the settings
  // after it. That is why the row from borderless to windowed still expects the borderless help.
  struct Case {
    const char* name;
    WINDOW_MODE mode;
    Window_Size windowed;  // the current windowed size
    std::vector<Window_Size> windowed_sizes;
    const char* button;  // clicked, in the container
    const char* container;
    Display_Settings edited_after;
    const char* help;  // the line below the windowed size; empty for none
    vec4 windowed_label_colour;
  };
  const Case cases[] = {
      {"windowed: next size", WINDOW_MODE::WINDOWED, SMALL, three, "game-menu-resolution-next",
       "game-menu-windowed-resolution", settings(WINDOW_MODE::WINDOWED, MEDIUM, SMALL), "", NORMAL},
      {"windowed: previous size", WINDOW_MODE::WINDOWED, MEDIUM, three, "game-menu-resolution-previous",
       "game-menu-windowed-resolution", settings(WINDOW_MODE::WINDOWED, SMALL, SMALL), "", NORMAL},
      {"windowed: no smaller size", WINDOW_MODE::WINDOWED, SMALL, three, "game-menu-resolution-previous",
       "game-menu-windowed-resolution", settings(WINDOW_MODE::WINDOWED, SMALL, SMALL), "", NORMAL},
      {"windowed: no larger size", WINDOW_MODE::WINDOWED, LARGE, three, "game-menu-resolution-next",
       "game-menu-windowed-resolution", settings(WINDOW_MODE::WINDOWED, LARGE, SMALL), "", NORMAL},
      {"borderless: windowed next off", WINDOW_MODE::FULLSCREEN_BORDERLESS, MEDIUM, three,
       "game-menu-resolution-next", "game-menu-windowed-resolution",
       settings(WINDOW_MODE::FULLSCREEN_BORDERLESS, MEDIUM, SMALL), BORDERLESS_HELP, DISABLED},
      {"borderless: windowed previous off", WINDOW_MODE::FULLSCREEN_BORDERLESS, MEDIUM, three,
       "game-menu-resolution-previous", "game-menu-windowed-resolution",
       settings(WINDOW_MODE::FULLSCREEN_BORDERLESS, MEDIUM, SMALL), BORDERLESS_HELP, DISABLED},
      {"borderless: game resolution arrows on", WINDOW_MODE::FULLSCREEN_BORDERLESS, MEDIUM, three,
       "game-menu-game-resolution-next", "game-menu-game-resolution",
       settings(WINDOW_MODE::FULLSCREEN_BORDERLESS, MEDIUM, MEDIUM), BORDERLESS_HELP, DISABLED},
      {"windowed to borderless", WINDOW_MODE::WINDOWED, SMALL, three, "game-menu-mode-next", "game-menu-display-mode",
       settings(WINDOW_MODE::FULLSCREEN_BORDERLESS, SMALL, SMALL), "", NORMAL},
      {"borderless to windowed", WINDOW_MODE::FULLSCREEN_BORDERLESS, SMALL, three, "game-menu-mode-previous",
       "game-menu-display-mode", settings(WINDOW_MODE::WINDOWED, SMALL, SMALL), BORDERLESS_HELP, DISABLED},
      {"windowed, no sizes offered", WINDOW_MODE::WINDOWED, SMALL, {}, "game-menu-resolution-next",
       "game-menu-windowed-resolution", settings(WINDOW_MODE::WINDOWED, SMALL, SMALL), NO_SIZES, DISABLED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must be set before the page opens, because opening starts the edits from the current
    // settings. The game resolution is SMALL in every row.
    display_state.current = settings(c.mode, c.windowed, SMALL);
    display_state.windowed_sizes = c.windowed_sizes;
    open_options();
    EXPECT_TRUE(shows(tprint("Display Mode: %", window_mode_display_text(c.mode))));
    // Looked up and read before the click, which runs two more frames.
    const Rect* size_label = shown(tprint("Windowed Resolution: % x %", c.windowed.width, c.windowed.height));
    ASSERT_NE(size_label, nullptr);
    EXPECT_TRUE(same_colour(size_label->colour, c.windowed_label_colour));
    // Both help texts are checked in each row, so the wrong one showing fails as well as the right
    // one missing. An empty `help` equals neither and requires both to be absent.
    for (const char* help : {BORDERLESS_HELP, NO_SIZES}) {
      EXPECT_EQ(shows(help), std::string_view(help) == c.help) << help;
    }
    click(menu_key({c.button, c.container}));
    EXPECT_TRUE(same(edited_display_settings, c.edited_after))
        << "mode " << static_cast<int>(edited_display_settings.mode) << " windowed "
        << text_of(edited_display_settings.windowed_size) << " game " << text_of(edited_display_settings.game_resolution);
  }
}

TEST_F(Game_Menu_Test, EditedSizesNoLongerOfferedAreReplaced) {
  // The order of choice for a stale size: the edited size if it is offered, else the current one
  // if offered, else the first in the list. With an empty list there is nothing to choose from and
  // the edit stays.
  struct Case {
    const char* name;
    std::vector<Window_Size> offered;
    Window_Size current, edited, shown;
  };
  const Case cases[] = {
      {"current size offered", {MEDIUM, LARGE}, MEDIUM, {800, 600}, MEDIUM},
      {"current size gone too: the first", {MEDIUM, LARGE}, SMALL, {800, 600}, MEDIUM},
      {"edited size offered: kept", {SMALL, MEDIUM, LARGE}, SMALL, LARGE, LARGE},
      {"nothing offered: kept", {}, SMALL, {800, 600}, {800, 600}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    display_state.current = settings(WINDOW_MODE::WINDOWED, c.current, c.current);
    display_state.windowed_sizes = display_state.game_resolutions = c.offered;
    game_menu_open_options();
    // Written after opening, which would otherwise overwrite it with the current size. The
    // replacement happens in the menu frame that follows.
    edited_display_settings.windowed_size = edited_display_settings.game_resolution = c.edited;
    menu_frame();
    EXPECT_EQ(text_of(edited_display_settings.windowed_size), text_of(c.shown));
    EXPECT_EQ(text_of(edited_display_settings.game_resolution), text_of(c.shown));
    EXPECT_TRUE(shows(tprint("Game Resolution: % x %", c.shown.width, c.shown.height)));
  }
  // Relies on the last row of the table having left the list of game resolutions empty.
  EXPECT_EQ(game_menu_game_resolution_index(SMALL), -1) << "the empty list";
  // SMALL appears twice to show that the lowest index is returned.
  display_state.game_resolutions = {SMALL, MEDIUM, SMALL};
  EXPECT_EQ(game_menu_game_resolution_index(SMALL), 0);
  EXPECT_EQ(game_menu_game_resolution_index(MEDIUM), 1);
  EXPECT_EQ(game_menu_game_resolution_index(LARGE), -1);
}

TEST_F(Game_Menu_Test, ApplyIsOfferedOnlyForAChangeAndBackForgetsTheEdits) {
  open_options();
  const std::string apply = menu_key({"game-menu-display-apply"});
  // Clicking the disabled button checks that it is inert and not merely grey.
  click(apply);
  EXPECT_EQ(display_change.state, DISPLAY_REQUEST_STATE::IDLE) << "nothing edited";
  EXPECT_TRUE(same_colour(node(apply)->colour, DISABLED));

  click(menu_key({"game-menu-game-resolution-next", "game-menu-game-resolution"}));
  // One more frame, so that Apply is declared with the edit already made.
  menu_frame();
  EXPECT_TRUE(same_colour(node(apply)->colour, NORMAL));
  click(menu_key({"game-menu-back"}));
  EXPECT_FALSE(game_menu_options_open);
  EXPECT_TRUE(same(edited_display_settings, display_state.current));
  // The page changes with the next frame. Until then the tree still holds the options page in
  // which Back was clicked.
  menu_frame();
  EXPECT_TRUE(shows("Game Menu"));
}

TEST_F(Game_Menu_Test, ConfirmationShowsTheNewSettings) {
  struct Case {
    const char* name;
    Display_Settings current;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"windowed", settings(WINDOW_MODE::WINDOWED, MEDIUM, LARGE),
       {"Options", "Current: Windowed - 1600 x 900", "Game Resolution: 1920 x 1080", "Keep (15)", "Revert"}},
      {"borderless shows the observed window size",
       settings(WINDOW_MODE::FULLSCREEN_BORDERLESS, MEDIUM, SMALL),
       {"Options", "Current: Fullscreen Borderless - 2560 x 1440 (desktop)", "Windowed Resolution: 1600 x 900",
        "Game Resolution: 1280 x 720", "Keep (15)", "Revert"}},
  };
  // The clock stands still for the whole test, so no time passes between the presented frame and
  // the drawn page, and the button shows the full 15 seconds.
  Fake_Process_Clock clock(100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open_options();
    display_state.current = c.current;
    // Chosen to differ from each offered size, so the borderless line can only have got 2560 x
    // 1440 from the observed window and not from the windowed size of 1600 x 900.
    display_state.logical_width = 2560;
    display_state.logical_height = 1440;
    display_change = {};
    display_change.state = DISPLAY_REQUEST_STATE::OBSERVED;
    // A frame presented while the change is OBSERVED starts the confirmation. Without this call
    // the page would have no countdown to show.
    display_settings_note_frame_presented();
    menu_frame();
    EXPECT_EQ(texts(), c.lines);
  }
}

// A stand-in window that answers nothing and needs nothing: the change below only touches the
// game resolution, which needs no window call.
Window_Port quiet_window_port() {
  // Lambdas without captures, so the port depends on nothing that could go out of scope before the
  // test ends.
  Window_Port port{};
  port.exists = [] { return true; };
  port.fullscreen = [] { return false; };
  port.maximized = [] { return false; };
  port.position = [](s32* x, s32* y) {
    *x = *y = 0;
    return true;
  };
  port.size = [](s32* w, s32* h) {
    *w = SMALL.width;
    *h = SMALL.height;
  };
  // One pixel per logical unit, so no display scaling enters into the sizes.
  port.size_in_pixels = port.size;
  // The same display id that Display_Flow_Test puts in window_metrics.
  port.display = []() -> u32 { return 1; };
  port.usable_bounds = [](u32, Display_Rect* bounds) {
    *bounds = {0, 0, 1920, 1040};
    return true;
  };
  // The calls that would alter the window report failure, so a change that came to need one of
  // them could not pass as if the window had obeyed.
  port.set_fullscreen = [](bool) { return false; };
  port.restore = [] { return false; };
  port.set_size = [](s32, s32) { return false; };
  port.set_position = [](s32, s32) { return false; };
  port.error = [] { return "the stand-in window makes no changes"; };
  return port;
}

// The display offers the three sizes (the desktop and two full-screen modes).
Display_Mode_Source three_sizes() {
  Display_Mode_Source source;
  source.desktop_mode = [](u32, Display_Mode* mode) {
    *mode = {LARGE.width, LARGE.height, 1};
    return true;
  };
  // Replaces the contents of the list and gives the larger mode first, the reverse of the order in
  // the fixture's own lists.
  source.fullscreen_modes = [](u32, std::vector<Display_Mode>* modes) {
    *modes = {{MEDIUM.width, MEDIUM.height, 1}, {SMALL.width, SMALL.height, 1}};
  };
  return source;
}

// Takes the place of the port that resizes the radiance cascade targets. It reports success
// without touching an image, so a change of game resolution is not refused for want of a renderer.
bool accept_game_resolution(s32, s32) { return true; }

// The renderer's game targets registered without images, so the game resolution can change.
class Display_Flow_Test : public Game_Menu_Test {
 protected:
  // The base SetUp comes first because it resets display_state and would wipe the logical size set
  // here. The targets are created at SMALL to agree with the current game resolution.
  void SetUp() override {
    Game_Menu_Test::SetUp();
    window_port = quiet_window_port();
    display_mode_source = three_sizes();
    window_metrics.display_id = 1;
    display_state.logical_width = SMALL.width;
    display_state.logical_height = SMALL.height;
    create_engine_render_targets(SMALL.width, SMALL.height);
    render_target_ports.resize_radiance_cascade_render_targets = accept_game_resolution;
  }
  // The targets go first and the ports return to their defaults, then the base restores the window
  // port and the display globals.
  void TearDown() override {
    destroy_managed_render_targets(false);
    render_target_ports = Render_Target_Ports{};
    Game_Menu_Test::TearDown();
  }

  // One client frame in the shell's order: the display module's supervision during input, the
  // UI pass, the frame presented, the frame boundary.
  void client_frame(f64 seconds) {
    // Time moves before the supervision runs, so a deadline reached in this frame is acted on
    // before the menu is drawn.
    clock_.advance_ms(seconds * 1000);
    display_settings_reconcile();
    menu_frame();
    display_settings_note_frame_presented();
    display_settings_frame_boundary();
  }
  // Two menu frames, for press and release, count as one client frame here. The clock does not
  // move and no reconcile runs, so only the presentation and the frame boundary can carry a
  // request forward.
  void client_click(const std::string& key) {
    click(key);
    display_settings_note_frame_presented();
    display_settings_frame_boundary();
  }

  // Options opened, the next game resolution chosen and applied, carried to the countdown.
  void apply_medium_game_resolution() {
    open_options();
    client_click(menu_key({"game-menu-game-resolution-next", "game-menu-game-resolution"}));
    client_click(menu_key({"game-menu-display-apply"}));
    ASSERT_NE(display_change.state, DISPLAY_REQUEST_STATE::IDLE) << "the request was refused";
    // Three frames at most, so a change that gets stuck fails the assertion below instead of
    // looping forever.
    for (int i = 0; i < 3 && display_change.state != DISPLAY_REQUEST_STATE::CONFIRMING; i++) client_frame(1.0 / 64);
    ASSERT_EQ(display_change.state, DISPLAY_REQUEST_STATE::CONFIRMING);
    ASSERT_EQ(text_of(display_state.current.game_resolution), text_of(MEDIUM));
  }

  Fake_Process_Clock clock_{100};
};

TEST_F(Display_Flow_Test, KeepCountsDownFromFifteenAndTheDisplayRevertsAtZero) {
  apply_medium_game_resolution();
  // The first menu frame after the new mode was presented.
  client_frame(0);
  std::vector<std::string> keep_texts;
  // The text is read before each second passes: 15 at the start, 14 after one second, 1 after
  // fourteen. The fifteenth step reaches the deadline and ends the loop. The limit of 20 only
  // stops a countdown that never ends.
  for (int second = 0; second < 20 && display_change.state == DISPLAY_REQUEST_STATE::CONFIRMING; second++) {
    keep_texts.emplace_back(node(menu_key({"game-menu-display-keep"}))->text);
    client_frame(1);
  }
  std::vector<std::string> expected;
  for (int s = 15; s >= 1; s--) expected.push_back(tprint("Keep (%)", s));
  EXPECT_EQ(keep_texts, expected);
  // The deadline passed: the display module went back to the old game resolution by itself, and
  // the page edits it again.
  EXPECT_EQ(display_change.state, DISPLAY_REQUEST_STATE::IDLE);
  EXPECT_EQ(text_of(display_state.current.game_resolution), text_of(SMALL));
  // The page takes up the restored settings when it is next drawn, so it needs a frame after the
  // revert.
  client_frame(1.0 / 64);
  EXPECT_TRUE(shows("Game Resolution: 1280 x 720"));
  EXPECT_TRUE(same(edited_display_settings, display_state.current));
}

TEST_F(Display_Flow_Test, KeepAndRevertEndTheChange) {
  struct Case {
    const char* button;
    Window_Size game_after;
  };
  const Case cases[] = {{"game-menu-display-keep", MEDIUM}, {"game-menu-display-revert", SMALL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    display_state.current = settings(WINDOW_MODE::WINDOWED, SMALL, SMALL);
    // The Keep row leaves MEDIUM in force. Both the recorded settings and the applied game
    // resolution go back to SMALL, so that "next" leads to MEDIUM again for the Revert row.
    display_settings_apply_game_resolution(SMALL);
    apply_medium_game_resolution();
    // Lets a second pass, so the button is clicked with the countdown already running.
    client_frame(1);
    client_click(menu_key({c.button}));
    for (int i = 0; i < 3 && display_change.state != DISPLAY_REQUEST_STATE::IDLE; i++) client_frame(1.0 / 64);
    EXPECT_EQ(display_change.state, DISPLAY_REQUEST_STATE::IDLE);
    EXPECT_EQ(text_of(display_state.current.game_resolution), text_of(c.game_after));
    client_frame(1.0 / 64);
    EXPECT_TRUE(same(edited_display_settings, display_state.current)) << "the page edits what is now in force";
    EXPECT_TRUE(shows(tprint("Game Resolution: % x %", c.game_after.width, c.game_after.height)));
  }
}

TEST_F(Display_Flow_Test, EscapeWhileApplyingReverts) {
  open_options();
  client_click(menu_key({"game-menu-game-resolution-next", "game-menu-game-resolution"}));
  // A plain click, not client_click: presenting the frame and crossing its boundary could move the
  // request on, and the test needs it still REQUESTED.
  click(menu_key({"game-menu-display-apply"}));
  ASSERT_EQ(display_change.state, DISPLAY_REQUEST_STATE::REQUESTED);
  menu_frame();
  EXPECT_TRUE(shows("Applying display settings..."));
  // Escape starts the revert but does not finish it. The page stays open with its message until
  // the client frames below bring the change back to IDLE.
  handle_game_menu_escape();
  menu_frame();
  EXPECT_TRUE(shows("Reverting display settings..."));
  EXPECT_TRUE(game_menu_options_open);
  for (int i = 0; i < 3 && display_change.state != DISPLAY_REQUEST_STATE::IDLE; i++) client_frame(1.0 / 64);
  EXPECT_EQ(display_change.state, DISPLAY_REQUEST_STATE::IDLE);
  EXPECT_EQ(text_of(display_state.current.game_resolution), text_of(SMALL));
}

}  // namespace game_menu_test
