// The clickable widgets over several frames (every hit test uses the previous frame's
// rectangles): the press-capture rule and repeat of buttons, icons measured from their sheet,
// tab bars, dropdowns and toggles opening and closing, slider drags and the handle, the graph
// widget; and their draw procedures as golden command lists.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "engine/format.h"
#include "engine/ui/ui_buttons.h"
#include "ui_fixture.h"

namespace ui_buttons_test {

using namespace ui_testing;
using Lines = std::vector<std::string>;

// Aims at the rectangle of the previous frame, the one hit tests use. The node must have been laid
// out by an earlier frame, which is why the tests play one with the mouse AWAY before they call
// this.
vec2 centre_of(const Rect* node) { return node->last_frame_pos + node->last_frame_size * 0.5f; }

// What the player does in one frame: where the mouse is, whether the left button is held, and
// the messages queued for the frame.
struct Step {
  // The fields are filled by position: {p, true, true} is the frame of the press, {p, true} a
  // frame of holding, {p, false, false, true} the frame of the release. A plain {p} only moves the
  // mouse.
  vec2 mouse;
  // The state of the button during the frame. It is separate from the press and release messages,
  // so a step has to set both consistently.
  bool held = false;
  bool press = false;
  bool release = false;
};

constexpr vec2 AWAY{700, 500};  // on the canvas, over no widget

class UI_Buttons : public UI_Draw_Test {
 protected:
  void SetUp() override {
    // The base set-up runs first, so the two style values below are the ones the tests see.
    UI_Draw_Test::SetUp();
    ui_style_layout = UILayout::TTB;
    // No hover tint: the golden lists show the skins alone.
    ui_style_colours.hover = {0, 0, 0, 0};
  }
  // One frame of the step around the declarations.
  void play(const Step& step, const std::function<void()>& declare) {
    // Mouse, button state and messages are put in place before frame() runs the declarations, so
    // the widgets react to this step and not the next. The declarations store their results in
    // captured variables, which therefore hold this frame's answers when play returns.
    test_world.mouse = step.mouse;
    test_world.left = step.held;
    if (step.press) press(MOUSE_BUTTON::LEFT);
    if (step.release) release(MOUSE_BUTTON::LEFT);
    frame(declare);
  }
};

// --- buttons ---

TEST_F(UI_Buttons, AClickNeedsThePressToBeginOnTheButtonAndTheReleaseOverIt) {
  // "Play" at (0, 0), 32 × 16 with no spacing.
  const vec2 in{16, 8}, out{200, 8};
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<bool> clicked;  // per step
  };
  // The last case traces the capture: the press on the button is cancelled by the release outside,
  // so the lone release over it in the third step is no click. The new press and release after it
  // are one.
  const Case cases[] = {
      {"pressed and released over it", {{in, true, true}, {in, false, false, true}}, {false, true}},
      {"pressed inside, dragged out, released outside",
       {{in, true, true}, {out, true}, {out, false, false, true}},
       {false, false, false}},
      {"pressed inside, out and back, released inside",
       {{in, true, true}, {out, true}, {in, true}, {in, false, false, true}},
       {false, false, false, true}},
      {"pressed outside, released over it", {{out, true, true}, {in, true}, {in, false, false, true}},
       {false, false, false}},
      {"a later click after a release outside",
       {{in, true, true}, {out, false, false, true}, {in, false, false, true}, {in, true, true}, {in, false, false, true}},
       {false, false, false, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh tree, so a capture left by the case before cannot leak into
    // it. The layout is set again afterwards.
    ui_reset();
    ui_style_layout = UILayout::TTB;
    bool clicked = false;
    auto declare = [&] {
      ui_begin("root", {0, 0});
      // The flags after the icon are, in order: draw the frame, interactive, the colour, selected,
      // tight, and repeat while held.
      clicked = ui_button("Play", {}, false, true, WHITE, false, false, false);
      ui_end();
    };
    // A first frame without input gives the button a rectangle; without it the first press would
    // have nothing to hit. Four characters of 8 × 16 make 32 × 16, which contains the point in and
    // not out.
    play({AWAY}, declare);
    ASSERT_EQ(node("Play-root")->last_frame_size, (vec2{32, 16}));
    std::vector<bool> got;
    for (const Step& step : c.steps) {
      play(step, declare);
      // Each declaration overwrites clicked, so it is collected after every step.
      got.push_back(clicked);
    }
    EXPECT_EQ(got, c.clicked);
  }
}

TEST_F(UI_Buttons, ARepeatButtonFiresEveryFrameItIsHeldOverAndTheCaptureStaysWithIt) {
  bool first = false, second = false;
  auto declare = [&] {
    ui_begin("root", {0, 0});
    // The last argument makes it a repeat button: it reports a click in each frame it is held
    // over, not on the release.
    first = ui_button("Hour+", {}, true, true, WHITE, false, false, true);
    second = ui_button("Hour-", {}, true, true, WHITE, false, false, true);
    ui_end();
  };
  play({AWAY}, declare);
  const vec2 on_first = centre_of(node("Hour+-root")), on_second = centre_of(node("Hour--root"));
  // Both buttons must lie at different heights, otherwise the steps that move onto the second
  // would still be over the first.
  ASSERT_NE(on_first.y, on_second.y);
  const Step steps[] = {
      {on_first, true, true}, {on_first, true}, {on_first, true},        // held over it
      {AWAY, true},                                                       // left while held
      {on_first, true},                                                   // back, still held
      {on_second, true}, {on_second, false, false, true},                 // onto the other and released
  };
  // The first button fires for three frames, pauses while the mouse is away and fires again on
  // return without a new press, because it kept the capture. Over the second button neither fires:
  // the first is no longer under the mouse and the second was not pressed. The release there fires
  // nothing either.
  const std::vector<std::pair<bool, bool>> want = {{true, false}, {true, false}, {true, false}, {false, false},
                                                   {true, false}, {false, false}, {false, false}};
  std::vector<std::pair<bool, bool>> got;
  for (const Step& step : steps) {
    play(step, declare);
    got.emplace_back(first, second);
  }
  EXPECT_EQ(got, want);
  EXPECT_FALSE(node("Hour+-root")->press_captured) << "the release ends the capture";
}

TEST_F(UI_Buttons, ANonInteractiveButtonNeverClicksButTakesTheClicksOverIt) {
  // Starts as true, so the false expected at the end must have come from the button.
  bool clicked = true;
  auto declare = [&] {
    ui_begin("root", {0, 0});
    clicked = ui_button("Gold: 40", {}, false, false, WHITE, false, true, false);
    ui_end();
  };
  play({AWAY}, declare);
  test_world.mouse = centre_of(node("Gold: 40-root"));
  press(MOUSE_BUTTON::LEFT);
  press(MOUSE_BUTTON::RIGHT);
  // The frame is run by hand instead of through play, because the consumed marks have to be read
  // after the declarations and before the events are cleared.
  ui_new_frame();
  declare();
  ASSERT_EQ(input_events.size(), 2u);
  // Both the left and the right press are consumed although the button reacts to neither, so a
  // click on it does not reach what lies beneath.
  EXPECT_TRUE(input_events[0].consumed);
  EXPECT_TRUE(input_events[1].consumed);
  EXPECT_TRUE(ui_mouse_over_ui);
  ui_end_frame();
  input_events.clear();
  EXPECT_FALSE(clicked);
  const Rect* button = node("Gold: 40-root");
  // A press on it leaves no state behind: not hovered, not active and holding no capture that a
  // later release could complete.
  EXPECT_FALSE(button->hot || button->active || button->press_captured);
}

TEST_F(UI_Buttons, AnIconIsMeasuredFromItsSheetsCellSizeAndSixteenBelowTwo) {
  register_sprite_sheets();  // "icons": no grid (cell size 0)
  // With room for both sheets, the second emplace_back does not reallocate and the first stays at
  // the address it had when it was registered.
  sheets_.reserve(sheets_.size() + 2);
  sheets_.emplace_back("tiny_grid", "sprite_texture");
  sheets_.back().grid(1, 1, 4, 4).cell(texture_sheet_testing::cell_of("a", {0, 0}, {0.5f, 0.5f})).registered();
  sheets_.emplace_back("wide_grid", "sprite_texture");
  sheets_.back().grid(24, 20, 2, 2).cell(texture_sheet_testing::cell_of("b", {0, 0}, {0.5f, 0.5f})).registered();
  struct Case {
    const char* sheet;
    const char* cell;
    f32 scale;
    vec2 icon;
  };
  // The cell size of 1 × 1 and the missing grid are both below two and count as 16, times the
  // scale: 16 × 1.5 = 24 for the coin. The 24 × 20 grid is used as it is.
  const Case cases[] = {
      {"tiny_grid", "a", 1, {16, 16}},
      {"tiny_grid", "a", 2, {32, 32}},
      {"icons", "coin", 1.5f, {24, 24}},
      {"wide_grid", "b", 1, {24, 20}},
  };
  ui_style_padding = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(tprint("% at %", c.sheet, c.scale));
    ui_reset();
    ui_style_layout = UILayout::TTB;
    // Padding is set again after the reset, because the expected sizes below count on it.
    ui_style_padding = 1;
    set_scale(c.scale, 1);
    frame([&] {
      ui_begin("root", {0, 0});
      ui_button("Buy", {{c.sheet}, {c.cell}}, false, true, WHITE, false, false, false);
      ui_end();
    });
    const Rect* button = node("Buy-root");
    ASSERT_TRUE(button->with_icon);
    EXPECT_EQ(button->sprite.size, c.icon);
    // Padding 1 × scale; gap max(padding, 6 × scale); "Buy" is 24 × 16 at scale 1.
    const f32 s = c.scale, base = 2 * s;
    // For the coin at scale 1.5: the base is 3, so the width is 3 + 24 + 9 + 36 = 72 and the
    // height 3 + max(24, 24) = 27. For the wide grid at scale 1 the icon is taller than the text:
    // 2 + 20 = 22 high and 2 + 24 + 6 + 24 = 56 wide.
    EXPECT_EQ(button->min_size, (vec2{base + c.icon.x + 6 * s + 24 * s, base + std::max(c.icon.y, 16 * s)}));
  }
  // Without a cell there is no icon: a text button.
  frame([] {
    ui_begin("root", {0, 0});
    ui_button("Buy", {{"tiny_grid"}, {}}, false, true, WHITE, false, false, false);
    ui_end();
  });
  // There was no reset after the last case, so the button was declared with an icon one frame
  // earlier and has to give it up. Scale 1 and padding 1 still hold, which leaves a base of 2
  // around the 24 × 16 text.
  EXPECT_FALSE(node("Buy-root")->with_icon);
  EXPECT_EQ(node("Buy-root")->min_size, (vec2{2 + 24, 2 + 16}));
}

TEST_F(UI_Buttons, TheSpacingAndSkinsAreFixedWhenTheButtonIsCreated) {
  struct Case {
    const char* name;
    bool draw_frame, tight;
    // The spacing expected on the node: the inset stays in style units, the edge is the inset
    // times the scale, so 3 gives 3 and 6 at scale 2.
    f32 inset, edge;  // want
    bool skins;
  };
  // Tight takes effect only together with a frameless button: the second row passes it too and
  // keeps both values.
  const Case cases[] = {
      {"framed", true, false, 3, 6, true},
      {"framed and tight keeps its frame", true, true, 3, 6, true},
      {"frameless", false, false, 3, 6, false},
      {"frameless and tight drops the frame's spacing", false, true, 0, 0, false},
  };
  // At scale 2 the margin of 1 becomes 2 and the padding of 2 becomes 4, while the font is stored
  // unscaled as 10.
  set_scale(2, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ui_reset();
    ui_style_layout = UILayout::TTB;
    ui_style_margin = 1;
    ui_style_nine_patch_inset = 3;
    ui_style_padding = 2;
    ui_style_font = 10;
    auto declare = [&] {
      ui_begin("root", {0, 0});
      ui_button("Go", {}, c.draw_frame, true, WHITE, false, c.tight, false);
      ui_end();
    };
    frame(declare);
    // The style is changed between two frames of the same node. The values checked below are those
    // of the first frame, so a button that read the style again would show zeros and a font of 12.
    ui_style_margin = ui_style_nine_patch_inset = ui_style_padding = 0;
    ui_style_font = 12;
    frame(declare);  // later style changes do not reach it
    const Rect* button = node("Go-root");
    // Margin and padding are the same in all four cases; dropping the frame's spacing touches just
    // the inset and the edge.
    EXPECT_EQ(button->margin, 2);
    EXPECT_EQ(button->nine_patch_inset, c.inset);
    EXPECT_EQ(button->nine_patch_edge_size, c.edge);
    EXPECT_EQ(button->padding, 4);
    EXPECT_EQ(button->font, 10);
    EXPECT_EQ(button->draw_frame, c.draw_frame);
    // A frameless button gets no skins at all, which shows as an empty sheet name.
    EXPECT_EQ(button->normal_frame.sheet_id.text, c.skins ? "panel-border-000" : "");
    EXPECT_EQ(button->hot_frame.sheet_id.text, c.skins ? "panel-transparent-center-000" : "");
    EXPECT_EQ(button->active_frame.sheet_id.text, c.skins ? "panel-000" : "");
  }
}

TEST_F(UI_Buttons, AButtonDrawsTheSkinOfItsStateItsIconAndItsLabel) {
  register_sprite_sheets();
  ui_style_margin = 1;
  ui_style_nine_patch_inset = 2;
  ui_style_padding = 3;
  ui_style_colours.background = {0, 0, 1, 1};
  // Captured by reference, so each case below can change it without a new declaration function.
  bool selected = false;
  auto declare = [&] {
    ui_begin("root", {0, 0});
    ui_button("Sell", {{"icons"}, {"coin"}}, true, true, vec4{1, 0, 0, 1}, selected, false, false);
    ui_end();
  };
  // m 1, e 2, p 3: base 12; icon 16 × 16, gap 6, "Sell" 32 × 16: 66 × 28.
  play({AWAY}, declare);
  ASSERT_EQ(node("Sell-root")->size, (vec2{66, 28}));
  const vec2 in = centre_of(node("Sell-root"));
  // The background and the skin fill the button inside its margin of 1: 66 − 2 by 28 − 2. The icon
  // starts at 1 + 2 + 3 = 6, the label after icon and gap at 6 + 16 + 6 = 28. The skin is the one
  // part that differs between the states.
  auto lines_with = [](const char* skin) {
    return Lines{"quad 1,1 64x26 [0,0,1,1]", tprint("panel % 1,1 64x26 inset 2 edge 2", skin), "sprite 6,6 16x16",
                 "text 'Sell' 28,6 12pt"};
  };
  struct Case {
    const char* name;
    Step step;
    bool selected;
    const char* skin;
  };
  // Selected and hovered share a skin; the pressed skin wins in the last case, where the mouse is
  // over the button as well.
  const Case cases[] = {
      {"at rest", {AWAY}, false, "panel-border-000"},
      {"selected", {AWAY}, true, "panel-transparent-center-000"},
      {"under the mouse", {in}, false, "panel-transparent-center-000"},
      {"held down", {in, true, true}, false, "panel-000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    selected = c.selected;
    play(c.step, declare);
    EXPECT_EQ(golden(draw()), lines_with(c.skin));
    play({AWAY}, declare);  // let go
  }
  // A frameless button draws only its label (here the state colours are clear).
  ui_style_colours.background = {0, 0, 0, 0};
  frame([] {
    ui_begin("root", {0, 0});
    // Selected is true here and still brings no skin. The label stays at 6,6 because the button is
    // not tight and so keeps the spacing of a frame.
    ui_button("Plain", {}, false, true, WHITE, true, false, false);
    ui_end();
  });
  EXPECT_EQ(golden(draw()), (Lines{"text 'Plain' 6,6 12pt"}));
  // A radio button is framed; selected, it shows the hot skin.
  frame([] {
    ui_begin("root", {0, 0});
    ui_radio_button("Daily", {}, true, WHITE);
    ui_end();
  });
  // Five characters are 40 wide; with the base of 12 the button is 52 × 28, and 50 × 26 inside its
  // margin.
  EXPECT_EQ(golden(draw()), (Lines{"panel panel-transparent-center-000 1,1 50x26 inset 2 edge 2", "text 'Daily' 6,6 12pt"}));
}

// --- tab bars ---

TEST_F(UI_Buttons, ATabBarNamesItsButtonsAndHeaderAndSelectsInTheFrameOfTheClick) {
  const std::string_view labels[] = {"Goods", "Prices", "Ledger"};
  // No tab has this index, so the 0 expected after the first frame must come from the bar.
  s32 selected = -1;
  auto declare = [&] {
    ui_begin("root", {0, 0});
    // The index is returned before the body is declared, so the caller can choose the body by it
    // in the same frame.
    selected = ui_begin_tabs("Market", labels);
    ui_label(tprint("body %", selected), WHITE, 0, UITextAlignment::LEFT, false);
    ui_end_tabs();
    ui_end();
  };
  play({AWAY}, declare);
  EXPECT_EQ(selected, 0) << "a new bar starts at 0";
  // A key is the node's own name followed by its parent's key: the header "Market-header" sits in
  // "Market-root", which sits in "root".
  const Rect* header = node("Market-header-Market-root");
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->layout, UILayout::LTR);
  EXPECT_EQ(ui_style_layout, UILayout::TTB) << "the style's layout is restored";
  std::vector<std::string> texts;
  for (const Rect* tab = header->first; tab; tab = tab->next) {
    EXPECT_EQ(tab->type, UI_TYPE::BUTTON);
    // The tabs are keyed by index and not by label, so the text appears in the node but not in its
    // key.
    texts.push_back(std::string(tab->text) + " " + tab->key);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"Goods tab-0-Market-header-Market-root",
                                             "Prices tab-1-Market-header-Market-root",
                                             "Ledger tab-2-Market-header-Market-root"}));
  EXPECT_TRUE(node("tab-0-Market-header-Market-root")->selected);

  const vec2 third = centre_of(node("tab-2-Market-header-Market-root"));
  // The press alone leaves the first tab selected; the release over the third one is what
  // switches.
  play({third, true, true}, declare);
  EXPECT_EQ(selected, 0);
  play({third, false, false, true}, declare);
  EXPECT_EQ(selected, 2) << "in the frame of the click";
  ASSERT_NE(node("body 2-Market-root"), nullptr) << "the caller declared the third body";
  play({AWAY}, declare);
  // The selected marks of the tab buttons are read one frame after the click, whereas the returned
  // index had changed in the click's own frame.
  EXPECT_TRUE(node("tab-2-Market-header-Market-root")->selected);
  EXPECT_FALSE(node("tab-0-Market-header-Market-root")->selected);

  // Not declared for a frame, the bar is gone; declared again it starts at tab 0.
  frame([] {
    ui_begin("root", {0, 0});
    ui_end();
  });
  // The selection lives in the bar's node: the third tab was selected before the gap, and one
  // frame without a declaration is enough to lose it.
  play({AWAY}, declare);
  EXPECT_EQ(selected, 0);
}

// --- dropdowns and toggles ---

TEST_F(UI_Buttons, ADropdownUnderBottomToTopStacksItsChildrenAboveItself) {
  ui_style_layout = UILayout::BTT;
  f32 cursor_y = 0;
  frame([&] {
    ui_begin("root", {0, 0});
    ui_begin_dropdown("Orders");
    // The dropdown is the innermost open parent here, so this reads where its first child will go:
    // −16, one row above its top edge and not below it.
    cursor_y = ui_parent_stack.back()->cursor.y;
    ui_button("Haul", {}, true, true, WHITE, false, false, false);
    ui_button("Build", {}, true, true, WHITE, false, false, false);
    ui_end_dropdown();
    ui_end();
  });
  const Rect* dropdown = node("Orders-root");
  ASSERT_EQ(dropdown->size, (vec2{48, 16}));
  EXPECT_EQ(cursor_y, -16);
  const Rect* haul = node("Haul-Orders-root");
  const Rect* build = node("Build-Orders-root");
  // The children are stacked upwards in the order they are declared: Haul right above the dropdown
  // at −16, Build above that at −32.
  EXPECT_EQ(haul->pos.y, dropdown->pos.y - 16);
  EXPECT_EQ(build->pos.y, dropdown->pos.y - 32);
  // Haul alone would be 4 × 8 = 32 wide; it is stretched to the 40 of Build.
  EXPECT_EQ(haul->size.x, 40) << "its buttons share the widest width";
}

TEST_F(UI_Buttons, ADropdownPressedAndReleasedOutsideKeepsItsPressedSkinUntilTheNextReleaseOverIt) {
  bool open = false;
  auto declare = [&] {
    ui_begin("root", {0, 0});
    open = ui_begin_dropdown("Orders");
    ui_end_dropdown();
    ui_end();
  };
  play({AWAY}, declare);
  const vec2 in = centre_of(node("Orders-root"));
  // The skin is the first command drawn, before the label. An empty list gives an empty string, so
  // a missing skin fails the comparison instead of reading past the end.
  auto skin = [&] {
    const Lines lines = golden(draw());
    return lines.empty() ? std::string() : lines[0];
  };
  play({in, true, true}, declare);
  EXPECT_EQ(skin(), "panel panel-000 0,0 48x16 inset 0 edge 0");
  // Dragged out with the button held, then released outside: the dropdown is not flipped, but
  // unlike a plain button it stays active.
  play({AWAY, true}, declare);
  play({AWAY, false, false, true}, declare);
  EXPECT_FALSE(open);
  EXPECT_TRUE(node("Orders-root")->active);
  EXPECT_EQ(skin(), "panel panel-000 0,0 48x16 inset 0 edge 0");
  play({in}, declare);
  EXPECT_EQ(skin(), "panel panel-000 0,0 48x16 inset 0 edge 0") << "hovering does not end it";
  // This release has no press before it in the same place. The active state left over from the
  // earlier press is what makes it count, and it both ends that state and flips the dropdown.
  play({in, false, false, true}, declare);
  EXPECT_FALSE(node("Orders-root")->active);
  // The opened state is read from the declaration in the frame after the release.
  play({in}, declare);
  EXPECT_TRUE(open) << "the release over it flipped it";
  EXPECT_EQ(skin(), "panel panel-transparent-center-000 0,0 48x16 inset 0 edge 0");
  EXPECT_EQ(golden(draw())[1], "text 'Orders' 0,0 12pt");
}

TEST_F(UI_Buttons, AnOpenDropdownClosesOnAPressOutsideUnlessSomethingInsideWasUsed) {
  bool open = false, picked = false;
  Sprite spacer;
  // Pushes the dropdown down to y 100. Its item is stacked upwards, so at the top of the canvas it
  // would lie outside the canvas and could not be pressed.
  spacer.size = {10, 100};
  auto declare = [&] {
    ui_begin("root", {0, 0});
    ui_icon("spacer", spacer);
    ui_style_layout = UILayout::BTT;
    open = ui_begin_dropdown("Orders");
    // While the dropdown is closed the item is not declared at all and picked becomes false.
    // ui_end_dropdown follows in either case, since the begin call opens a parent even when it
    // returns false.
    picked = open && ui_button("Haul", {}, true, true, WHITE, false, false, false);
    ui_end_dropdown();
    // The layout is a global style that outlasts the frame; left at BTT, it would apply to the
    // root and the spacer of the next one.
    ui_style_layout = UILayout::TTB;
    ui_end();
  };
  play({AWAY}, declare);
  const vec2 in = centre_of(node("Orders-root"));
  play({in, true, true}, declare);
  play({in, false, false, true}, declare);
  play({AWAY}, declare);
  ASSERT_TRUE(open);
  // The item sits above the dropdown, outside it.
  const vec2 on_haul = centre_of(node("Haul-Orders-root"));
  ASSERT_EQ(on_haul.y, in.y - 16);
  // The item lies outside the dropdown's own rectangle, so this press would close it if the
  // position alone decided. Staying open is also what lets the release reach the item: had it
  // closed here, the item would be gone in the next frame.
  play({on_haul, true, true}, declare);
  EXPECT_TRUE(open) << "the press on an item inside keeps it open";
  play({on_haul, false, false, true}, declare);
  EXPECT_TRUE(picked);
  play({AWAY, true, true}, declare);
  EXPECT_TRUE(open) << "declared open in the frame of the press";
  // The press outside takes effect on the next declaration, because the dropdown had already been
  // declared open when the press was handled.
  play({AWAY}, declare);
  EXPECT_FALSE(open);
}

TEST_F(UI_Buttons, AnOpenToggleStaysOpenWhileItsWindowIsUsedAndClosesOnAClickOnTheWorld) {
  bool on = false;
  auto declare = [&] {
    ui_begin("root", {0, 0});
    on = ui_begin_toggle("Trade");
    if (on) {
      ui_begin_window("Trade window", UILayout::TTB, UIWindowSizing::CONTENT, {0, 0});
      ui_label("prices", WHITE, 0, UITextAlignment::LEFT, false);
      ui_end_window();
    }
    // Called whether the toggle is on or not, to match ui_begin_toggle, as with the dropdown.
    ui_end_toggle();
    ui_end();
  };
  play({AWAY}, declare);
  const vec2 toggle = centre_of(node("Trade-root"));
  play({toggle, true, true}, declare);
  EXPECT_TRUE(node("Trade-root")->active);
  play({toggle, false, false, true}, declare);
  // The release sets showing within its own frame, while the returned value is checked one frame
  // later.
  EXPECT_TRUE(node("Trade-root")->showing);
  play({AWAY}, declare);
  ASSERT_TRUE(on);
  // The mouse is AWAY in this frame, so hot comes from the toggle being open and not from
  // hovering.
  EXPECT_TRUE(node("Trade-root")->hot) << "an open toggle is drawn hot";
  EXPECT_EQ(golden(draw())[0], "panel panel-transparent-center-000 0,0 40x16 inset 0 edge 0");

  // The window is declared between begin and end of the toggle, so its key ends in the toggle's.
  // That parentage is what ties its clicks to the toggle.
  const vec2 window = centre_of(node("Trade window-Trade-root"));
  // If the two centres coincided, the steps below would click the toggle itself and prove nothing
  // about the window.
  ASSERT_NE(window, centre_of(node("Trade-root")));
  for (const Step& step : {Step{window, true, true}, Step{window, true}, Step{window, false, false, true}}) {
    play(step, declare);
    EXPECT_TRUE(node("Trade-root")->showing);
  }
  // The same press as on the window, but over no widget: showing drops at once, and the
  // declaration returns false from the next frame on.
  play({AWAY, true, true}, declare);
  EXPECT_FALSE(node("Trade-root")->showing) << "a press on the world";
  play({AWAY}, declare);
  EXPECT_FALSE(on);
  EXPECT_FALSE(node("Trade-root")->hot);
}

// --- sliders ---

TEST_F(UI_Buttons, DraggingASliderStoresTheRoundedFractionOfItsRange) {
  struct Case {
    const char* name;
    s64 minimum, maximum, start;
    f32 fraction;  // of the inner width, from its left edge
    s64 want;
  };
  // The distance between these two is 2^64 − 1 and does not fit in an s64, so a slider that
  // subtracted them as signed numbers would overflow. The far ends must still come out exactly.
  constexpr s64 lowest = std::numeric_limits<s64>::min(), highest = std::numeric_limits<s64>::max();
  // With minimum −5 and maximum 5, a fraction of 0.8 gives trunc(8 + 0.5) = 8 steps from the
  // minimum, so 3. Where the range is empty or reversed, the start value 9 lies outside it and is
  // left alone, not pulled into it.
  const Case cases[] = {
      {"34 %: trunc(3.4 + 0.5)", 0, 10, 7, 0.34f, 3},
      {"35 %: rounds up", 0, 10, 7, 0.35f, 4},
      {"left of the track", 0, 10, 7, -0.5f, 0},
      {"right of the track", 0, 10, 7, 1.5f, 10},
      {"an offset range", -5, 5, 0, 0.8f, 3},
      {"minimum = maximum never changes", 4, 4, 9, 0.9f, 9},
      {"maximum below minimum never changes", 4, 2, 9, 0.1f, 9},
      {"the whole s64 range, far right", lowest, highest, 0, 1.2f, highest},
      {"the whole s64 range, far left", lowest, highest, 0, -1, lowest},
  };
  ui_style_margin = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ui_reset();
    ui_style_layout = UILayout::TTB;
    ui_style_margin = 2;
    s64 value = c.start;
    bool changed = false;
    auto declare = [&] {
      ui_begin("root", {0, 0});
      changed = ui_slider("Volume", value, c.minimum, c.maximum, 100, 10);
      ui_end();
    };
    play({AWAY}, declare);
    const Rect* slider = node("Volume-root");
    // The slider is 100 × 10 plus a margin of 2 on each side, so its inner part runs from x 2 to x
    // 102.
    ASSERT_EQ(slider->last_frame_size, (vec2{104, 14}));
    // The press on the track's left end, then the drag to the fraction.
    play({{2, 7}, true, true}, declare);
    // The fractions −0.5 and 1.5 put the mouse at x −48 and x 152, outside the slider. The drag
    // goes on because the press was captured, and the fraction is limited to the range.
    play({{2 + 100 * c.fraction, 7}, true}, declare);
    EXPECT_EQ(value, c.want);
    const bool moved = c.want != c.start;
    // The press at x 2 has already set the value to the minimum. For a fraction of zero or less
    // the drag has nothing more to change, so changed is false there even though the value differs
    // from the start.
    EXPECT_EQ(changed, moved && c.fraction > 0) << "true only when that frame changed the value";
    play({{2 + 100 * c.fraction, 7}, true}, declare);
    EXPECT_FALSE(changed) << "holding still changes nothing";
    EXPECT_TRUE(slider->active);
    // The release happens at x 700, far right of the track. The value must not follow it there, or
    // the cases below the maximum would jump to it.
    play({AWAY, false, false, true}, declare);
    EXPECT_FALSE(slider->active || slider->press_captured);
    EXPECT_EQ(value, c.want);
  }
}

TEST_F(UI_Buttons, ADragThatBeganOffTheSliderDoesNotMoveIt) {
  s64 value = 5;
  auto declare = [&] {
    ui_begin("root", {0, 0});
    ui_slider("Volume", value, 0, 10, 100, 10);
    ui_end();
  };
  play({AWAY}, declare);
  play({{300, 5}, true, true}, declare);
  // Held over the slider at a tenth of its width, which would store 1 if the drag counted. The
  // press was at x 300, beyond its right edge, so the value stays 5.
  play({{10, 5}, true}, declare);
  EXPECT_EQ(value, 5);
  EXPECT_FALSE(node("Volume-root")->active);
}

TEST_F(UI_Buttons, TheSliderHandleKeepsTheLargestRangeSeenAndFollowsTheMouseWhileDragged) {
  s64 value = 0, maximum = 100;
  auto declare = [&] {
    ui_begin("root", {0, 0});
    ui_slider("Zoom", value, 0, maximum, 200, 10);
    ui_end();
  };
  play({AWAY}, declare);
  // w 200: minimum handle min(18, max(10, 12)) = 12; range 100 of 100: the handle is 12 wide.
  EXPECT_EQ(golden(draw()), (Lines{"panel panel-border-000 0,0 200x10 inset 0 edge 0",
                                   "quad 0,0 6x10 [1,0.647,0,0.35]", "quad 0,0 12x10 [0.95,0.6,0.05,1]"}));
  maximum = 25;
  play({AWAY}, declare);
  // The largest range seen is kept in selected_index. The range of 25 is now a quarter of it, so
  // the handle takes the remaining 0.75 of the free length and grows; it would have stayed 12 wide
  // had the stored range shrunk as well.
  EXPECT_EQ(node("Zoom-root")->selected_index, 100);
  // 0.75 × (200 − 12) + 12 = 153.
  EXPECT_EQ(golden(draw()), (Lines{"panel panel-border-000 0,0 200x10 inset 0 edge 0",
                                   "quad 0,0 76.5x10 [1,0.647,0,0.35]", "quad 0,0 153x10 [0.95,0.6,0.05,1]"}));
  // Dragged to 41 % of 25 (10.25: stores 10), the handle sits at the mouse's fraction, not the value's.
  play({{100, 5}, true, true}, declare);
  play({{82, 5}, true}, declare);
  EXPECT_EQ(value, 10);
  // While dragging, offset.x holds the mouse's fraction 82 / 200 = 0.41, not 10 / 25 = 0.4, so the
  // handle does not jump between whole values.
  EXPECT_FLOAT_EQ(node("Zoom-root")->offset.x, 0.41f);
  const Lines dragged = golden(draw());
  ASSERT_EQ(dragged.size(), 3u);
  // k = 0.41 × 47 = 19.27.
  EXPECT_EQ(dragged[2], "quad 19.27,0 153x10 [1,0.82,0.35,1]") << "the active colour";
  play({{82, 5}, false, false, true}, declare);
  // One more frame after the release, with the mouse still over the slider: the handle settles on
  // the stored value, at 0.4 × (200 − 153) = 18.8, and is drawn as hovered.
  play({{82, 5}}, declare);
  EXPECT_FLOAT_EQ(node("Zoom-root")->offset.x, 0.4f) << "at rest it shows the value";
  EXPECT_EQ(golden(draw())[2], tprint("quad %,0 153x10 [1,0.72,0.18,1]", 0.4f * 47)) << "the hot colour";
}

// --- the graph widget ---

TEST_F(UI_Buttons, AGraphDrawsItsPlotInsideItsSpacingOnlyInTheFrameItWasDeclared) {
  const vec2 points[] = {{0, 0}, {10, 5}};
  const PlotSeries series[] = {{points, {1, 0, 0, 1}, 1.0f}};
  Plot plot;
  plot.series = series;
  plot.x_max = 10;
  plot.y_max = 5;
  ui_style_margin = 1;
  ui_style_padding = 2;
  frame([&] {
    ui_begin("root", {0, 0});
    ui_graph("Price", plot, 100, 50);
    ui_end();
  });
  const Rect* graph = node("Price-root");
  // Margin 1 and padding 2 on both sides add 6 to the plot's 100 × 50. The maximum size equals the
  // size, so the graph does not stretch with its neighbours.
  EXPECT_EQ(graph->size, (vec2{106, 56}));
  EXPECT_EQ(graph->max_size, graph->size);
  const PlotStyle style;
  // The plot's y axis points up and the screen's down: (0, 0) lands at the bottom left, 3,53, and
  // (10, 5) at the top right, 103,3. The line is clipped to the plot's box.
  EXPECT_EQ(golden(draw()),
            (Lines{tprint("quad 3,3 100x50 [%,%,%,%]", style.surface.x, style.surface.y, style.surface.z, style.surface.w),
                   "line 3,53-103,3 clip 3,3 100x50"}));
  EXPECT_FALSE(render_clip.enabled);

  // Drawn again after the next frame has begun, its arrays may be gone: nothing but the outlines.
  ui_new_frame();
  begin_frame();
  // The graph was not declared in this frame, and drawing it anyway must not touch the points and
  // series of the earlier declaration.
  ui_draw_graph(graph);
  EXPECT_TRUE(render_commands.empty());
  test_world.debug = true;
  ui_draw_graph(graph);
  EXPECT_EQ(render_commands.size(), 4u * 4) << "the debug outlines (four boxes of four lines) still show";
  for (const RenderCommand& c : render_commands) EXPECT_EQ(c.kind, static_cast<u8>(RenderCommandKind::Line));
  ui_end_frame();
}

}  // namespace ui_buttons_test
