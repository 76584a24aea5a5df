// The entity editor driven through Dear ImGui frames without a window, over a temporary data
// folder: the row clamping, edits dropped when the row changes, the reload/save round trip, the
// failed save's warning, which members the descriptors offer, the preview's size and sampler
// switch, and against a stand-in server the SPAWN_ENTITY call of "Spawn at Hovered Tile".
#include "presentation/developer_tools/entity_editor.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../../engine/renderer/texture_sheet/texture_sheet_fixture.h"
#include "../../targets/client/calls/call_capture.h"
#include "engine/animation/animation.h"
#include "engine/imguiui/imgui_renderer.h"
#include "engine/renderer/texture/texture_fallback.h"
#include "game/object/default_objects.h"
#include "support/headless_imgui.h"
#include "targets/shared/graphical_foundation/client_shell.h"

namespace entity_editor_test {
namespace {

using texture_sheet_testing::cell_of;
using texture_sheet_testing::Sheet_Builder;

// A headless Dear ImGui context and the editor's frames in one large window; clicks go through
// the library's own mouse handling.
class Editor_Frames {
 public:
  // Kept apart from construction so that a fixture can set up its data folder and textures first.
  // The state is assigned in place, not replaced, so references that a fixture holds to it stay
  // valid.
  void start() {
    context_ = create_headless_imgui_context(ImVec2(1600, 1400));
    state_ = EntityEditorState{};
  }
  // Both fixtures call this before they tear down their sheets and textures, in the reverse of the
  // set-up order.
  void stop() {
    deinit_animations();
    ImGui::DestroyContext(context_);
  }

  // Besides drawing, a frame records where the right group and the window ended up. `click_button`
  // aims by these values, so it needs a frame drawn beforehand.
  void frame() {
    ImGuiIO& io = ImGui::GetIO();
    io.DeltaTime = 1.0f / 60.0f;
    ImGui::NewFrame();
    // Position and size are forced before each Begin, so a point measured in one frame still lies
    // on the same item in the next.
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1590, 1390));
    ImGui::Begin("Editors");
    ui_entity_editor(&state_);
    // EndGroup leaves the right group as the last item: the buttons close it.
    right_group_min_ = ImGui::GetItemRectMin();
    right_group_max_ = ImGui::GetItemRectMax();
    // Only valid between Begin and End. It is kept because item ids are hashed from the window's
    // id stack, and `click_button` has to compute the same id as the editor's own button.
    window_ = ImGui::GetCurrentWindow();
    ImGui::End();
    ImGui::Render();
  }

  // Hovers `point`; when the library then reports the item `id` hovered, presses and releases.
  bool click_at(ImVec2 point, ImGuiID id) {
    // The mouse position takes effect in the frame that follows, so the hovered id is read after
    // it. A miss returns before any press, which lets `click_row` probe many points without
    // clicking something else.
    ImGui::GetIO().MousePos = point;
    frame();
    if (GImGui->HoveredId != id) return false;
    // Press and release need a frame each: a button becomes active while the mouse is down and by
    // default reports its click on release. By the time this returns, the editor has drawn the
    // frame in which the click arrived.
    ImGui::GetIO().MouseDown[0] = true;
    frame();
    ImGui::GetIO().MouseDown[0] = false;
    frame();
    return true;
  }
  // One of "Reload", "Save", "Spawn at Hovered Tile": the last line of the right group.
  bool click_button(const char* label) {
    // Refreshes the recorded rectangle, since the selected row may have changed since the last
    // frame and with it the height of the right group.
    frame();
    const ImGuiStyle& style = ImGui::GetStyle();
    const char* const order[] = {"Reload", "Save", "Spawn at Hovered Tile"};
    // Walks the buttons from the group's left edge. For "Save" it adds the text width of "Reload",
    // the padding on both sides and one item spacing. The order and labels must match the
    // editor's; otherwise the id check in `click_at` fails and the caller's assertion reports it.
    f32 x = right_group_min_.x;
    for (const char* button : order) {
      if (std::string(button) == label) break;
      x += ImGui::CalcTextSize(button).x + 2 * style.FramePadding.x + style.ItemSpacing.x;
    }
    // Aims one padding inside the button's left edge and half a frame height above the group's
    // bottom, which is the middle of the last line.
    const ImVec2 point(x + style.FramePadding.x, right_group_max_.y - ImGui::GetFrameHeight() / 2);
    return click_at(point, window_->GetID(label));
  }
  // A row of the "entity_list" region, found by moving down its left edge.
  bool click_row(const char* label) {
    // The list is a child window that exists only once the editor has been drawn, so a frame comes
    // before the search.
    frame();
    ImGuiWindow* list = nullptr;
    for (ImGuiWindow* window : GImGui->Windows) {
      // Dear ImGui builds a child window's name from its parent's name, its own and an id, so the
      // match is on a part of the name.
      if (std::string(window->Name).find("entity_list") != std::string::npos) list = window;
    }
    if (!list) return false;
    const ImGuiID id = list->GetID(label);
    // Each probe that misses costs one frame. The steps of 3 pixels cover the top 160 pixels of
    // the list, at most 54 probes, so a row further down would not be found.
    for (f32 y = list->Pos.y; y < list->Pos.y + 160; y += 3) {
      if (click_at(ImVec2(list->Pos.x + 12, y), id)) return true;
    }
    return false;
  }

  EntityEditorState state_;

 private:
  ImGuiContext* context_ = nullptr;
  ImGuiWindow* window_ = nullptr;
  ImVec2 right_group_min_, right_group_max_;
};

// The editor on top of the texture sheet world, whose temporary root receives the CDO files and
// whose log the tests count lines in. The editor starts after that world and stops before it.
class Entity_Editor_Test : public texture_sheet_testing::Texture_Sheet_World {
 protected:
  void SetUp() override {
    Texture_Sheet_World::SetUp();
    editor_.start();
  }
  void TearDown() override {
    editor_.stop();
    Texture_Sheet_World::TearDown();
  }
  std::string cdo_path(const char* kind) const { return root_.path(std::string("data/CDO/") + kind + ".cdo"); }

  Editor_Frames editor_;
  // An alias for the driver's state, so that tests can edit the copies between frames just as the
  // widgets would.
  EntityEditorState& state_ = editor_.state_;
};

// Four rows, 0 to 3: 7 is pulled down to 3 and -2 up to 0. The stored rows run 3, 0, 2, 1, so each
// case differs from the row loaded before it and forces a new load.
TEST_F(Entity_Editor_Test, TheSelectedRowIsClampedStoredAndLoaded) {
  struct Case {
    s32 selected;
    s32 stored;
    const char* file;
  };
  const Case cases[] = {{7, 3, "Cart"}, {-2, 0, "Cow"}, {2, 2, "Pig"}, {1, 1, "Quorl"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selected);
    state_.selected_index = c.selected;
    editor_.frame();
    EXPECT_EQ(state_.selected_index, c.stored);
    EXPECT_EQ(state_.loaded_index, c.stored);
    // The first load writes the kind's file from the built-in defaults.
    EXPECT_TRUE(std::filesystem::exists(cdo_path(c.file)));
  }
  // The Cart was loaded in the first case. Its copy is still intact after three other rows were
  // loaded, because each kind has a copy of its own.
  EXPECT_EQ(state_.cart_copy.entity.entity_type, &type_info_Cart);
}

// Edits live in the kind's copy until that row is loaded again. Leaving the Cow does not touch its
// copy; coming back does, so 9 becomes the file's 1 and the health of 77 becomes 0.
TEST_F(Entity_Editor_Test, LeavingARowDropsItsUnsavedEditsAndReloadDropsThemToo) {
  editor_.frame();
  ASSERT_EQ(state_.loaded_index, 0) << "the first draw loads the Cow";
  state_.cow_copy.eatingspeed = 9.0f;
  state_.cow_copy.entity.health = 77;
  ASSERT_TRUE(editor_.click_row("Pig"));
  EXPECT_EQ(state_.selected_index, 2);
  EXPECT_EQ(state_.loaded_index, 2);
  EXPECT_EQ(state_.cow_copy.eatingspeed, 9.0f) << "the copy itself waits until its row is chosen again";
  ASSERT_TRUE(editor_.click_row("Cow"));
  EXPECT_EQ(state_.selected_index, 0);
  EXPECT_EQ(state_.cow_copy.eatingspeed, 1.0f);
  EXPECT_EQ(state_.cow_copy.entity.health, 0);

  // No row changes here, so only the button can bring back the 5 that the file holds.
  state_.cow_copy.eatingtimer = 3.5f;
  ASSERT_TRUE(editor_.click_button("Reload"));
  EXPECT_EQ(state_.cow_copy.eatingtimer, 5.0f);
}

TEST_F(Entity_Editor_Test, SaveThenReloadRoundTripsTheCopyThroughTheFile) {
  entity_editor_reload_preview(&state_, ENTITY_TYPE::QUORL);
  // Static, so that the text outlives the copy's view of it for the whole test, and its address
  // can be compared after the reload.
  static const char NAME[] = "Bertha";
  state_.quorl_copy.name = string_view_of(NAME);
  state_.quorl_copy.speed = 48.0f;
  state_.quorl_copy.abilities.mining = 4;
  state_.quorl_copy.animation.animation_set = string_view_of("quorl");
  ASSERT_TRUE(entity_editor_save_preview(&state_, ENTITY_TYPE::QUORL));
  EXPECT_NE(read_file(cdo_path("Quorl")).find("Bertha"), std::string::npos);

  // Empties the copy, so that the values checked below can have come only from the file.
  state_.quorl_copy = Quorl{};
  // Twice: the second load replaces texts the first one brought in.
  for (int i = 0; i < 2; i++) {
    entity_editor_reload_preview(&state_, ENTITY_TYPE::QUORL);
    EXPECT_EQ(state_.quorl_copy.name.view(), "Bertha");
    EXPECT_EQ(state_.quorl_copy.speed, 48.0f);
    EXPECT_EQ(state_.quorl_copy.abilities.mining, 4);
    EXPECT_EQ(state_.quorl_copy.animation.animation_set.view(), "quorl");
  }
  // Equal text is not enough: a copy still pointing at the array would mean that the reload had
  // never replaced the name.
  EXPECT_NE(state_.quorl_copy.name.data, reinterpret_cast<const u8*>(NAME)) << "the copy holds a text of its own";

  // Kinds outside the four change nothing and save nothing.
  const Quorl before = state_.quorl_copy;
  entity_editor_reload_preview(&state_, ENTITY_TYPE::NONE);
  entity_editor_reload_preview(&state_, ENTITY_TYPE(5));
  EXPECT_EQ(state_.quorl_copy.speed, before.speed);
  EXPECT_FALSE(entity_editor_save_preview(&state_, ENTITY_TYPE::NONE));
  EXPECT_FALSE(entity_editor_save_preview(&state_, ENTITY_TYPE(5)));
}

TEST_F(Entity_Editor_Test, AFailedSaveWarnsWithTheKindsTitleAndKeepsTheEdits) {
  // A plain file where the folder should be: nothing can be written below it.
  std::ofstream(root_.path("data/CDO")) << "not a folder";
  editor_.frame();
  state_.cow_copy.eatingspeed = 2.5f;
  // Drops whatever the first load logged, so that the count below covers the button alone.
  log_.clear();
  ASSERT_TRUE(editor_.click_button("Save"));
  EXPECT_EQ(log_.count_containing("Failed to save entity CDO for Cow."), 1u);
  EXPECT_EQ(state_.cow_copy.eatingspeed, 2.5f);

  // With the obstacle gone the same edit can be saved, which also shows that the failed attempt
  // left the copy usable and that saving creates the folder itself.
  std::filesystem::remove(root_.path("data/CDO"));
  log_.clear();
  ASSERT_TRUE(editor_.click_button("Save"));
  EXPECT_EQ(log_.count_containing("Failed to save entity CDO"), 0u);
  EXPECT_NE(read_file(cdo_path("Cow")).find("2.5"), std::string::npos);
}

TEST_F(Entity_Editor_Test, MembersAreOfferedByTheFirstEditorNoteOrTheirRecordsNote) {
  // A distinct type whose element is Sprite, built by hand to check that the lookup goes through
  // an alias to the record beneath it.
  const Type_Info sprite_alias = [] {
    Type_Info info{};
    info.name = "sprite_alias";
    info.kind = Type_Kind::DISTINCT;
    info.element = &type_info_Sprite;
    return info;
  }();
  const char* const editor[] = {"Editor"};
  const char* const no_then_editor[] = {"NoEditor", "Editor"};
  const char* const editor_then_no[] = {"Json", "Editor", "NoEditor"};
  const char* const no_editor[] = {"NoEditor"};
  const char* const json[] = {"Json"};
  struct Case {
    const char* what;
    const Type_Info* type;
    const char* const* notes;
    s64 count;
    bool editable;
  };
  // The first of "Editor" and "NoEditor" decides, and other notes are passed over: "Json",
  // "Editor", "NoEditor" is offered because "Editor" comes before "NoEditor". Only a member with
  // neither falls back on its type, so "NoEditor" hides even a Sprite.
  const Case cases[] = {
      {"Editor", &type_info_s32, editor, 1, true},
      {"NoEditor first", &type_info_s32, no_then_editor, 2, false},
      {"Editor first", &type_info_s32, editor_then_no, 3, true},
      {"no note, plain type", &type_info_s32, json, 1, false},
      {"no note, Sprite", &type_info_Sprite, nullptr, 0, true},
      {"no note, AnimatedSprite", &type_info_AnimatedSprite, nullptr, 0, true},
      {"no note, alias of Sprite", &sprite_alias, nullptr, 0, true},
      {"NoEditor on a Sprite", &type_info_Sprite, no_editor, 1, false},
      {"no note, record without it", &type_info_Ability, nullptr, 0, false},
  };
  for (const Case& c : cases) {
    const Member_Info member{"m", c.type, 0, 0, c.notes, c.count};
    EXPECT_EQ(member_is_editable(member), c.editable) << c.what;
  }

  // The declared creatures: what the tab shows of a cow.
  std::vector<std::string> shown;
  for (s64 i = 0; i < type_info_Cow.member_count; i++) {
    if (member_is_editable(type_info_Cow.members[i])) shown.push_back(type_info_Cow.members[i].name);
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"entity", "eatingspeed", "eatingtimer", "sprite", "shadow"}));
}

TEST_F(Entity_Editor_Test, ATypedNameIsKeptInTheEditorsOwnTextAndTheOldTextIsUntouched) {
  static const char OLD[] = "Bo";
  String name = string_view_of(OLD);
  // Draws just the text widget. Focus is requested in the first frame only; asking again would
  // disturb the field while it is being typed in.
  auto field_frame = [&](bool focus) {
    ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
    ImGui::NewFrame();
    ImGui::Begin("text field");
    if (focus) ImGui::SetKeyboardFocusHere();
    entity_widget(&type_info_string, &name, "name", {});
    ImGui::End();
    ImGui::Render();
  };
  // A keyboard focus request is carried out in a later frame, so a second one is drawn before any
  // characters are queued.
  field_frame(true);
  field_frame(false);
  // Focus selects the whole text: typing replaces it.
  for (const char* c = "Bob"; *c; c++) ImGui::GetIO().AddInputCharacter(static_cast<unsigned char>(*c));
  field_frame(false);
  EXPECT_EQ(name.view(), "Bob");
  EXPECT_STREQ(OLD, "Bo");
  // A field that made a new text each frame would still show "Bob", so the address is compared as
  // well.
  const u8* typed = name.data;
  field_frame(false);
  EXPECT_EQ(name.data, typed) << "an unchanged field keeps its text";
}

// A 256 x 64 texture, uploaded with a slot, and a cell of its left half (128 x 64 texels).
class Entity_Preview_Test : public Entity_Editor_Test {
 protected:
  void SetUp() override {
    Entity_Editor_Test::SetUp();
    register_plain_texture("preview_texture", 256, 64);
    // The upload flag and slot are set by hand, so no graphics device is needed. The slot number
    // is arbitrary, chosen to be recognised in the draw command later.
    texture_ = get_texture_or_default(texture_id{"preview_texture"});
    texture_->uploaded = true;
    texture_->_.gpu_handle.ptr = 0x4321;
    sheet_ = Sheet_Builder("preview_sheet", "preview_texture").cell(cell_of("left", {0, 0}, {0.5f, 1})).registered();
  }
  // The made-up slot is cleared before the base fixture takes the textures down, so it is never
  // handled there as a real one.
  void TearDown() override {
    texture_->uploaded = false;
    texture_->_.gpu_handle.ptr = 0;
    Entity_Editor_Test::TearDown();
  }

  // The preview of `size` in a window of its own: the image's size and the draw list's commands.
  struct Drawn {
    bool image = false;
    ImVec2 size;
    std::vector<ImDrawCallback> callbacks;  // in order, with null for the image
    ImTextureID texture = nullptr;
  };
  Drawn draw(vec2 size) {
    ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
    ImGui::NewFrame();
    ImGui::Begin("preview");
    ImDrawList* list = ImGui::GetWindowDrawList();
    const int commands_before = list->CmdBuffer.Size;
    entity_widget_draw_preview(sheet_, &sheet_->cells[0], size, 64);
    Drawn drawn;
    // Describes the image only when one was drawn; otherwise it is the rectangle of whatever item
    // came before.
    drawn.size = ImGui::GetItemRectSize();
    // Starts one command early, because Dear ImGui keeps an empty command open at the end of the
    // list and turns it into the next callback or image. Starting at the old count would miss the
    // first sampler switch.
    for (int i = std::max(commands_before - 1, 0); i < list->CmdBuffer.Size; i++) {
      const ImDrawCmd& command = list->CmdBuffer[i];
      if (command.UserCallback) {
        // Skips empty commands and those using the font texture, which draw the window's own frame
        // and text.
        drawn.callbacks.push_back(command.UserCallback);
      } else if (command.ElemCount > 0 && command.TextureId != ImGui::GetIO().Fonts->TexID) {
        drawn.callbacks.push_back(nullptr);
        drawn.texture = command.TextureId;
      }
    }
    drawn.image = drawn.texture != nullptr;
    ImGui::End();
    ImGui::Render();
    return drawn;
  }

  Texture* texture_ = nullptr;
  TextureSheet* sheet_ = nullptr;
};

// The factor is 64 divided by the larger side: 128 x 32 is halved to 64 x 16, and 16 x 16 grows
// fourfold. For 300 x 1 the height would come to about 0.21 and is raised to 1.
TEST_F(Entity_Preview_Test, ThePreviewKeepsTheProportionsWithTheLargerSideAtSixtyFour) {
  struct Case {
    vec2 size;
    ImVec2 image;
  };
  const Case cases[] = {
      {{0, 0}, {64, 32}},      // the cell's own 128 x 64 texels
      {{128, 0}, {64, 32}},    // one side 0: the cell again
      {{128, 32}, {64, 16}},
      {{300, 1}, {64, 1}},     // never below 1
      {{1, 300}, {1, 64}},
      {{-128, 32}, {64, 16}},  // a mirrored size measures the same
      {{16, 16}, {64, 64}},    // small sprites grow to the side
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size.x << " x " << c.size.y);
    const Drawn drawn = draw(c.size);
    ASSERT_TRUE(drawn.image);
    EXPECT_FLOAT_EQ(drawn.size.x, c.image.x);
    EXPECT_FLOAT_EQ(drawn.size.y, c.image.y);
    // Nearest for the image alone, then linear again.
    EXPECT_EQ(drawn.callbacks, (std::vector<ImDrawCallback>{imgui_callback_sampler_nearest, nullptr,
                                                            imgui_callback_sampler_linear}));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(drawn.texture), 0x4321u);
  }
  EXPECT_EQ(entity_preview_image_size({0, 0}, {0, 0}, 64), (vec2{64, 64})) << "nothing measures: a square";
}

// The first draw succeeds as a control. Then one condition at a time is broken and restored, so
// each empty result has a single cause. No callbacks at all means that the sampler is not switched
// either.
TEST_F(Entity_Preview_Test, NothingIsDrawnWithoutACellOrAnUploadedTextureWithASlot) {
  Drawn drawn = draw({0, 0});
  ASSERT_TRUE(drawn.image);
  texture_->uploaded = false;
  drawn = draw({0, 0});
  EXPECT_TRUE(drawn.callbacks.empty());
  texture_->uploaded = true;
  texture_->_.gpu_handle.ptr = 0;
  drawn = draw({0, 0});
  EXPECT_TRUE(drawn.callbacks.empty());
  texture_->_.gpu_handle.ptr = 0x4321;
  // Drawn by hand, because `draw` always passes the fixture's own sheet and cell.
  ImGui::NewFrame();
  ImGui::Begin("preview");
  const int commands = ImGui::GetWindowDrawList()->CmdBuffer.Size;
  entity_widget_draw_preview(nullptr, &sheet_->cells[0], {0, 0}, 64);
  entity_widget_draw_preview(sheet_, nullptr, {0, 0}, 64);
  EXPECT_EQ(ImGui::GetWindowDrawList()->CmdBuffer.Size, commands);
  ImGui::End();
  ImGui::Render();
}

// Against a stand-in server logged in as player 7.
class Entity_Editor_Wire_Test : public client_calls_testing::Client_Calls_Test {
 protected:
  void SetUp() override {
    Client_Calls_Test::SetUp();
    if (HasFatalFailure()) return;
    asset_fallback_reset();
    init_texture_manager();
    editor_.start();
    // The input is process-wide and the test overwrites the cursor position, so it is put back in
    // TearDown.
    saved_input_ = frame_input;
  }
  void TearDown() override {
    frame_input = saved_input_;
    editor_.stop();
    // Sheets go before the textures they refer to.
    deinit_texture_sheets();
    deinit_texture_manager();
    asset_fallback_reset();
    Client_Calls_Test::TearDown();
  }

  Temporary_Game_Root root_;
  Editor_Frames editor_;
  VirtualInput saved_input_{};
};

// Tiles are 32 units wide and positions are rounded down: -0.5 falls in tile -1, where cutting off
// the fraction would give 0, and 70 / 32 = 2.19 gives 2.
TEST_F(Entity_Editor_Wire_Test, SpawnAtHoveredTileSendsTheKindAndTheTileUnderTheCursor) {
  editor_.state_.selected_index = 1;
  frame_input.mouse_in_world = {-0.5f, 70.0f};
  ASSERT_TRUE(editor_.click_button("Spawn at Hovered Tile"));
  EXPECT_EQ(take_sent(1), (std::vector<std::string>{client_calls_testing::rpc_head(RPC_CLIENT_ID::SPAWN_ENTITY) +
                                                     client_calls_testing::args_image(
                                                         RpcClientSpawnEntityArgs{ENTITY_TYPE::QUORL, {-1, 2}})}));
  editor_.state_.selected_index = 3;
  // Both coordinates lie exactly on a tile edge and belong to the tile that starts there: 64 / 32
  // = 2 and -32 / 32 = -1.
  frame_input.mouse_in_world = {64.0f, -32.0f};
  ASSERT_TRUE(editor_.click_button("Spawn at Hovered Tile"));
  EXPECT_EQ(take_sent(1), (std::vector<std::string>{client_calls_testing::rpc_head(RPC_CLIENT_ID::SPAWN_ENTITY) +
                                                     client_calls_testing::args_image(
                                                         RpcClientSpawnEntityArgs{ENTITY_TYPE::CART, {2, -1}})}));
}

}  // namespace
}  // namespace entity_editor_test
