// The animation and animation-set editors: their pure helpers (the timeline's reorder, widths,
// the previews' frames), then cells clicked into frames, the frame rate, the timeline's drag and
// drop and context menu, and the create and key popups, driven through Dear ImGui frames.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/animation/animation.h"
#include "engine/animation/editor/animation_editor.h"
#include "engine/animation/editor/animation_set_editor.h"
#include "engine/renderer/texture_sheet/editor/editor_fixture.h"

namespace animation_editor_test {

using texture_sheet_testing::cell_of;
using texture_sheet_testing::Sheet_Builder;

// Tests the two editors at two levels: pure helpers called directly on tables of cases, and whole
// Dear ImGui frames driven by a simulated mouse and keyboard. Each fixture builds on Editor_World,
// gives it the editor to draw through draw_, and resets that editor's global state before and
// after every test. A test seeds that state or registers a record, runs frames, acts on the
// interface, then reads the registered record back. frames_of and entries_of turn such records
// into plain strings, so that a failed comparison prints readable lists.
std::vector<std::string> frames_of(const Animation* animation) {
  std::vector<std::string> frames;
  for (const String& frame : animation->sprites) frames.emplace_back(frame.view());
  return frames;
}

// Keeps the stored order and any duplicates, so comparing the result checks the order of the
// entries as well as their content.
std::vector<std::pair<std::string, std::string>> entries_of(const AnimationSet* set) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const AnimationSetEntry& entry : set->entries) entries.emplace_back(entry.key.view(), entry.animation.view());
  return entries;
}

TEST(Animation_Editor_Helpers, DroppingAFrameOnAnotherMovesItThere) {
  const std::vector<std::string_view> frames = {"A", "B", "C", "D"};
  // The moved frame ends at index `to` of the finished list. For {0, 2}, taking A out leaves B C
  // D, and putting it in at index 2 gives B C A D. Equal indices, negative ones and ones equal to
  // the size (4 here) leave the list as it was.
  const struct {
    s64 from, to;
    std::vector<std::string_view> expected;
  } moves[] = {
      {0, 2, {"B", "C", "A", "D"}}, {3, 1, {"A", "D", "B", "C"}}, {0, 3, {"B", "C", "D", "A"}},
      {3, 0, {"D", "A", "B", "C"}}, {1, 1, {"A", "B", "C", "D"}}, {4, 0, {"A", "B", "C", "D"}},
      {-1, 2, {"A", "B", "C", "D"}}, {1, 4, {"A", "B", "C", "D"}},
  };
  for (const auto& move : moves) {
    EXPECT_EQ(frames_after_move(frames, move.from, move.to), move.expected) << move.from << " onto " << move.to;
  }
}

TEST(Animation_Editor_Helpers, TimelineWidthsAndPreviewFrames) {
  // The width is 24 of padding, 128 per frame and 10 between neighbours. No frames leave the
  // padding alone, one gives 24 + 128 = 152, and four have three gaps: 512 + 24 + 30 = 566.
  EXPECT_FLOAT_EQ(timeline_required_width(0), 24);
  EXPECT_FLOAT_EQ(timeline_required_width(1), 152);
  EXPECT_FLOAT_EQ(timeline_required_width(4), 4 * 128 + 24 + 3 * 10);
  struct Wrap {
    s32 index, count, expected;
  };
  // Negative indices count back from the end. In C++ -9 % 4 is -1, so a plain remainder is not
  // enough; adding the count gives the expected 3.
  for (const Wrap& w : {Wrap{-1, 4, 3}, Wrap{9, 4, 1}, Wrap{4, 4, 0}, Wrap{2, 4, 2}, Wrap{-9, 4, 3}}) {
    EXPECT_EQ(wrap_preview_frame(w.index, w.count), w.expected) << w.index;
  }
  struct Preview {
    s32 fps;
    s64 count;
    f64 clock;
    s64 expected;
  };
  // The clock times the rate is cut to a whole number and then wrapped into the count. The last
  // row matters because an integer remainder by a count of zero is undefined.
  const Preview previews[] = {
      {2, 4, 3.4, 2},   // trunc(6.8) = 6, 6 mod 4 = 2
      {0, 4, 99.0, 0},  // a rate of 0 stays on the first frame
      {10, 3, 0.25, 2}, // trunc(2.5) = 2
      {-2, 4, 1.0, 2},  // -2 brought into 0..3
      {5, 0, 1.0, 0},   // no frames
  };
  for (const Preview& p : previews) {
    EXPECT_EQ(animation_preview_frame(p.fps, p.count, p.clock), p.expected) << p.fps << " fps at " << p.clock;
  }
}

// A 64 x 64 texture: "a", "b", "c", "d" are 16 x 16 px along the top row, "a_twin" lies on "a",
// "tall" is 16 x 32.
class Animation_Editor : public asset_editor_testing::Editor_World {
 protected:
  void SetUp() override {
    // The base comes up first, since the texture and the sheet below are registered in the world
    // it prepares.
    Editor_World::SetUp();
    draw_ = ui_animation_editor;
    animation_editor = Animation_Editor_State{};
    register_plain_texture("hero_texture", 64, 64);
    // Cell corners are fractions of the 64 px texture: 0.25 is 16 px. "tall" runs from 0, 0.5 to
    // 0.25, 1, which is x 0 to 16 and y 32 to 64, clear of the top row.
    Sheet_Builder("hero", "hero_texture")
        .cell(cell_of("a", {0, 0}, {0.25f, 0.25f}))
        .cell(cell_of("b", {0.25f, 0}, {0.5f, 0.25f}))
        .cell(cell_of("c", {0.5f, 0}, {0.75f, 0.25f}))
        .cell(cell_of("d", {0.75f, 0}, {1, 0.25f}))
        .cell(cell_of("a_twin", {0, 0}, {0.25f, 0.25f}))
        .cell(cell_of("tall", {0, 0.5f}, {0.25f, 1}))
        .registered();
  }
  void TearDown() override {
    animation_editor = Animation_Editor_State{};
    deinit_animations();
    Editor_World::TearDown();
  }
  // Registers `name` on the hero sheet with these frames and selects it.
  Animation* open_animation(const std::string& name, const std::vector<std::string>& frame_ids) {
    // The animation's sprites are a view into this vector, so it has to stay alive and unchanged
    // until set() has been called.
    std::vector<String> texts;
    for (const std::string& id : frame_ids) texts.push_back(string_view_of(id));
    Animation animation;
    animation.name = string_view_of(name);
    animation.texture_sheet = string_view_of("hero");
    animation.sprites = array_view(texts.data(), s64(texts.size()));
    set(animation_id{name}, animation);
    animation_editor.selected_animation = name;
    animation_editor.selected_sheet = "hero";
    // SetUp cleared the editor state, so the editor has to run with the new selection before a
    // test uses its image origin or looks up one of its windows.
    frames(2);
    // Returns the registered record, not the local one, which ends with this call. Tests keep the
    // pointer and watch the editor's changes through it.
    return get(animation_id{name});
  }
  static vec2 over_texel(f32 x, f32 y) {
    // Turns a texel of the sheet into a screen position at the texel's centre, hence the half.
    // With an origin of 100 and a zoom of 4, texel 24 lands at 100 + 1 + 24.5 * 4 = 199. It reads
    // the state at each call, so it follows a changed zoom or origin.
    const Animation_Editor_State& s = animation_editor;
    return {s.image_origin.x + 1 + (x + 0.5f) * s.zoom, s.image_origin.y + 1 + (y + 0.5f) * s.zoom};
  }
  void click(vec2 at) {
    mouse_to(at);
    // Dear ImGui works out what is hovered once per frame, so the pointer must rest on its target
    // for a frame before the button goes down.
    frame();
    press();
    release();
  }
};

TEST_F(Animation_Editor, ClickedCellsBecomeFramesWhenTheyMatchTheFirstFramesSize) {
  // Starts with no frames, so the first click has no size to match and sets the one that later
  // cells are held to.
  Animation* walk = open_animation("walk", {});
  click(over_texel(24, 8));  // "b"
  EXPECT_EQ(frames_of(walk), (std::vector<std::string>{"b"}));
  click(over_texel(24, 8));
  EXPECT_EQ(frames_of(walk), (std::vector<std::string>{"b", "b"})) << "a cell clicked twice is appended twice";
  click(over_texel(8, 8));  // "a" and "a_twin" lie there: both, in the sheet's order
  EXPECT_EQ(frames_of(walk), (std::vector<std::string>{"b", "b", "a", "a_twin"}));
  click(over_texel(8, 40));  // "tall" is 16 x 32
  EXPECT_EQ(frames_of(walk), (std::vector<std::string>{"b", "b", "a", "a_twin"}));
  // The message names the first frame, "b", as the reference, and it is logged once for the single
  // refused click.
  EXPECT_EQ(log_.count_containing("Animation 'walk' frame 'tall' is 16x32 px; expected 16x16 px to match frame 'b'."),
            1u);
  click(over_texel(16, 8));  // on the edge between "a" and "b": strictly inside neither
  EXPECT_EQ(walk->sprites.count, 4);
}

TEST_F(Animation_Editor, TheFrameRateIsAtLeastOne) {
  Animation* walk = open_animation("walk", {"a", "b"});
  struct Case {
    const char* typed;
    s32 stored;
  };
  // The order of the cases adds a check: "24" is typed while the field holds 1, so a stored 24
  // shows that typing replaces the old value instead of extending it.
  for (const Case& c : {Case{"0", 1}, Case{"-5", 1}, Case{"24", 24}}) {
    ASSERT_TRUE(click_in_window(ImGui::FindWindowByName("Animation"), "Frame rate (FPS)")) << c.typed;
    type(c.typed);
    frame();
    // The typed text gets a frame of its own before Enter commits it, and the frame after Enter
    // lets the editor store the result.
    press_enter();
    frame();
    EXPECT_EQ(walk->frames_per_second, c.stored) << c.typed;
  }
}

TEST_F(Animation_Editor, TheTimelineMovesAFrameDroppedOnAnotherAndDeletesFromItsMenu) {
  Animation* walk = open_animation("walk", {"a", "b", "c", "d"});
  ImGuiWindow* timeline = ImGui::FindWindowByName("Timeline");
  ASSERT_NE(timeline, nullptr);
  // Uses the numbers of timeline_required_width: 12 is half the padding, 138 is a frame and its
  // gap, 64 is half a frame. Slot 2 is therefore centred 12 + 276 + 64 = 352 right of the strip's
  // start.
  auto slot_centre = [&](int k) {
    const ImVec2 strip = timeline->DC.CursorStartPos;
    return vec2{strip.x + 12 + f32(k) * 138 + 64, strip.y + 12 + 64};
  };
  // Frame 0 dragged onto frame 2.
  mouse_to(slot_centre(0));
  frame();
  press();
  // Dear ImGui starts a drag only once the held mouse has moved past a threshold, and a drop needs
  // its target hovered. The 276 px are therefore covered in four steps of 69, with a frame for
  // each and the last one on slot 2.
  for (int step = 1; step <= 4; step++) {
    mouse_to(slot_centre(0) + (slot_centre(2) - slot_centre(0)) * (f32(step) / 4));
    frame();
  }
  release();
  EXPECT_EQ(frames_of(walk), (std::vector<std::string>{"b", "c", "a", "d"}));
  // Frame 1 ("c") deleted from its context menu.
  mouse_to(slot_centre(1));
  frame();
  // Button 1 is the right mouse button in Dear ImGui.
  press(1);
  release(1);
  ASSERT_TRUE(any_popup_open());
  ASSERT_TRUE(click_in_top_popup("Delete"));
  EXPECT_EQ(frames_of(walk), (std::vector<std::string>{"b", "a", "d"}));
}

// The New popup, confirmed with Enter: a name that cannot be a file name creates nothing; a good
// one replaces an animation of that name with a fresh record and selects it; nothing is written.
TEST_F(Animation_Editor, NewAnimationsTakeOnlyNamesThatCanBeFileNames) {
  // An animation named "walk" with two frames exists beforehand, so the empty frame list checked
  // at the end can only come from its replacement.
  open_animation("walk", {"a", "b"});
  struct Case {
    const char* name;
    bool created;
  };
  // The accepted name comes last because the checks after the loop read the state it leaves: the
  // selection, the cleared staged name and the fresh record.
  for (const Case& c : {Case{"../walk", false}, Case{"runs/fast", false}, Case{".walk", false}, Case{"walk", true}}) {
    animation_editor.staged_name = c.name;
    frame_opening("Animation", "new_animation_popup");
    frames(3);
    ASSERT_TRUE(any_popup_open()) << c.name;
    press_enter();
    frame();
    // A refused name keeps the popup open, so the two outcomes are opposites; close_popups then
    // gives the next case a clean start.
    EXPECT_EQ(any_popup_open(), !c.created) << c.name;
    EXPECT_EQ(get(animation_id{c.name}) != nullptr, c.created) << c.name;
    close_popups();
  }
  // Looked up again, since the record that open_animation returned has been replaced.
  const Animation* fresh = get(animation_id{"walk"});
  EXPECT_EQ(fresh->sprites.count, 0);
  EXPECT_EQ(fresh->frames_per_second, 10);
  EXPECT_EQ(animation_editor.selected_animation, "walk");
  EXPECT_TRUE(animation_editor.staged_name.empty());
  EXPECT_FALSE(std::filesystem::exists(root_.path("data/animations")));
}

// The set editor draws into the tab that hosts it.
void draw_set_editor() {
  // FirstUseEver applies the position and size only when the window first appears; later frames
  // leave them alone.
  ImGui::SetNextWindowPos(ImVec2(0, 0), ImGuiCond_FirstUseEver);
  ImGui::SetNextWindowSize(ImVec2(1200, 800), ImGuiCond_FirstUseEver);
  // The popup helpers below pass this same window name to frame_opening, so the two must stay
  // equal.
  ImGui::Begin("Editors");
  ui_animation_set_editor();
  ImGui::End();
}

class Animation_Set_Editor : public asset_editor_testing::Editor_World {
 protected:
  void SetUp() override {
    Editor_World::SetUp();
    draw_ = draw_set_editor;
    animation_set_editor = Animation_Set_Editor_State{};
  }
  void TearDown() override {
    animation_set_editor = Animation_Set_Editor_State{};
    deinit_animations();
    Editor_World::TearDown();
  }
  void confirm_new_set(const char* name) {
    // Fills the editor's fixed buffer directly instead of typing. snprintf cuts a name that is too
    // long and still ends it with a zero.
    std::snprintf(animation_set_editor.new_set_name, sizeof animation_set_editor.new_set_name, "%s", name);
    frame_opening("Editors", "new_animation_set_popup");
    // The text after ## is not displayed but belongs to the button's identity, so the full label
    // is needed. A failed ASSERT here leaves only this helper; the calling test goes on.
    ASSERT_TRUE(click_in_top_popup("Create##animation_set")) << name;
  }
  // Adds to the selected set, so confirm_new_set has to come first; creating a set also selects
  // it.
  void confirm_new_key(const char* key) {
    std::snprintf(animation_set_editor.new_key, sizeof animation_set_editor.new_key, "%s", key);
    frame_opening("Editors", "new_animation_key_popup");
    ASSERT_TRUE(click_in_top_popup("Add##animation_set_key")) << key;
  }
};

TEST_F(Animation_Set_Editor, ANewSetHoldsTheDefaultEntryOnlyAndStaysInMemory) {
  init_fallback_animation_set();
  confirm_new_set("hero");
  const AnimationSet* hero = get(animation_set_id{"hero"});
  ASSERT_NE(hero, nullptr);
  const std::vector<std::pair<std::string, std::string>> only_default = {{"default", "__missing_animation"}};
  EXPECT_EQ(entries_of(hero), only_default);
  EXPECT_EQ(animation_set_editor.selected_set, "hero");
  EXPECT_FALSE(any_popup_open());
  // The second entry makes the replacement below visible: without it the old and the new set would
  // have the same entries.
  confirm_new_key("idle");
  ASSERT_EQ(get(animation_set_id{"hero"})->entries.count, 2);
  // The same name again: a set with the default entry only, replacing it.
  confirm_new_set("hero");
  EXPECT_EQ(entries_of(get(animation_set_id{"hero"})), only_default);
  // Names that cannot be file names make nothing; the popup stays.
  for (const char* bad : {"../hero", "a/b", ".hero"}) {
    confirm_new_set(bad);
    EXPECT_EQ(get(animation_set_id{bad}), nullptr) << bad;
    EXPECT_TRUE(any_popup_open()) << bad;
    close_popups();
  }
  EXPECT_FALSE(std::filesystem::exists(root_.path("data/animation_sets")));
}

TEST_F(Animation_Set_Editor, AKeyTheSetHasAlreadyLeavesThePopupOpen) {
  confirm_new_set("hero");
  confirm_new_key("idle");
  EXPECT_FALSE(any_popup_open());
  const std::vector<std::pair<std::string, std::string>> with_idle = {{"default", "__missing_animation"},
                                                                      {"idle", "__missing_animation"}};
  EXPECT_EQ(entries_of(get(animation_set_id{"hero"})), with_idle);
  // One key of each refused kind: a duplicate, an empty one and one with a slash. Comparing the
  // entries each time shows that a refusal changes nothing.
  for (const char* refused : {"idle", "", "walk/fast"}) {
    confirm_new_key(refused);
    EXPECT_TRUE(any_popup_open()) << refused;
    EXPECT_EQ(entries_of(get(animation_set_id{"hero"})), with_idle) << refused;
    close_popups();
  }
}

TEST_F(Animation_Set_Editor, ThePreviewClockGainsEachFramesTime) {
  // Six frames of 1/60 s add up to 0.1 s.
  frames(6);
  EXPECT_NEAR(animation_set_editor.preview_clock, 6.0 / 60.0, 1e-6);
  frame_seconds_ = 2.0f;  // a stall counts as the frame loop caps it
  frame();
  // The two-second frame adds only 0.25 s, which takes the clock from 0.1 to 0.35.
  EXPECT_NEAR(animation_set_editor.preview_clock, 6.0 / 60.0 + 0.25, 1e-6);
}

}  // namespace animation_editor_test
