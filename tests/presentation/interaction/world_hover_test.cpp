// The world hover: which objects the pick lists for a tile (creatures, blocks by footprint at the
// two finest levels, loose stacks only) and the tooltip's texts, read from Dear ImGui's text log
// of a headless frame.
#include "presentation/interaction/world_hover.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/ui/ui_node.h"
#include "game/block/block_storage.h"
#include "game/entity/entity_storage.h"
#include "game/world/chunk.h"
#include "imgui_internal.h"
#include "presentation/interaction/selection.h"
#include "presentation/world_view/camera.h"
#include "presentation/world_view/chunk_render_data.h"
#include "presentation/world_view/world_view_installation.h"
#include "support/headless_imgui.h"
#include "targets/client/network/client_network.h"
#include "targets/client/replication/client_world.h"
#include "targets/client/replication/replicated_items.h"
#include "targets/client/replication/replication.h"
#include "targets/shared/graphical_foundation/client_shell.h"
#include "targets/shared/graphical_foundation/display_settings.h"

namespace world_hover_testing {
namespace {

// Chunks -1..1 both ways, all presented.
constexpr Chunk_Rect ALL{{-1, -1}, {1, 1}};

vec2 centre(s64 x, s64 y) { return vec2{f32(x) * 32 + 16, f32(y) * 32 + 16}; }

class World_Hover_Test : public ::testing::Test {
 protected:
  void SetUp() override {
    installation_.install();
    install_client_replication();
    saved_canvas_ = client_viewport.canvas;
    saved_resolution_ = display_state.current.game_resolution;
    client_viewport.canvas = {800, 600};
    display_state.current.game_resolution = {800, 600};
    camera = Camera{};
    init_tilemap();
    for (s64 y = -1; y <= 1; y++)
      for (s64 x = -1; x <= 1; x++) present(x, y, 1.0f);
    context_ = create_headless_imgui_context();
    ImGui::GetIO().MousePos = ImVec2(400, 300);  // the tooltip is placed beside the cursor
  }
  void TearDown() override {
    ImGui::DestroyContext(context_);
    reset_client_world_stores();
    reset_tilemap_chunk_storage();
    reset_chunk_render_cache();
    game_state = GAME_STATE::LOADING;
    selecting = false;
    ui_mouse_over_ui = false;
    frame_input = VirtualInput{};
    camera = Camera{};
    client_viewport.canvas = saved_canvas_;
    display_state.current.game_resolution = saved_resolution_;
  }

  static void present(s64 x, s64 y, f32 alpha) {
    Chunk* chunk = init_chunk(make_chunk_key(x, y));
    chunk->generation_state = ChunkGenerationState::READY;
    ChunkRenderData* data = init_chunk_render_data(chunk->key);
    data->generation_state = ChunkRenderGenerationState::READY;
    data->visual_alpha = alpha;
  }
  template <typename Kind>
  static void add_creature(u64 id, vec2 p, ENTITY_STATE state = ENTITY_STATE::NONE) {
    Kind creature{};
    creature.entity.id = entity_id{id};
    creature.entity.p = world_pos{p};
    creature.entity.lifecycle_state = state;
    ASSERT_TRUE(entity_storage_add(client_entity_storage, creature));
  }
  // Stored as the replication stores it, without the occupancy the pick does not read.
  template <typename Kind>
  static void add_block(u64 id, vec2l pos, vec2l footprint, BLOCK_STATE state = BLOCK_STATE::NONE) {
    Kind block{};
    block.block.id = id;
    block.block.pos = pos;
    block.block.footprint = footprint;
    block.block.state = state;
    block_storage_add(get_chunk(make_world_tile(pos.x, pos.y))->blocks, block);
  }
  static void add_stack(u64 id, const Type_Info* kind, s64 count, ItemOwner owner, vec2l tile) {
    ItemStack stack;
    stack.id = id;
    stack.item_type = kind;
    stack.count = count;
    ItemSlot slot;
    slot.owner = owner;
    slot.pos = world_tile{tile};
    slot.state = ITEM_SLOT_STATE::OCCUPIED;
    ASSERT_TRUE(materialize_item(stack, slot)) << id;
  }

  static std::vector<u64> picked(vec2 at, s32 level) {
    HoverList list;
    pick_world_hover_targets(&list, at, ALL, level);
    std::vector<u64> ids;
    for (const HoverEntry& entry : list) ids.push_back(entry.id);
    array_free(list);
    return ids;
  }

  // The texts a headless frame drew, as Dear ImGui logs them (same-line items on one line).
  template <typename Draw>
  std::string drawn(Draw draw) {
    ImGui::NewFrame();
    ImGui::LogToBuffer();
    draw();
    std::string text = GImGui->LogBuffer.c_str();
    ImGui::LogFinish();
    ImGui::EndFrame();
    return text;
  }

  // The number of text lines of a tooltip drawn by `draw`, once its automatic size has settled:
  // its content's height less the spacing between its `items`, in lines.
  template <typename Draw>
  f32 tooltip_lines(Draw draw, s32 items) {
    for (s32 frame = 0; frame < 4; frame++) {
      ImGui::NewFrame();
      ImGui::BeginTooltip();
      draw();
      ImGui::EndTooltip();
      ImGui::EndFrame();
    }
    const ImGuiWindow* tooltip = ImGui::FindWindowByName("##Tooltip_00");
    if (!tooltip) return 0;
    const f32 spacing = GImGui->Style.ItemSpacing.y * f32(items - 1);
    return (tooltip->ContentSize.y - spacing) / ImGui::GetTextLineHeight();
  }

  // Whether a frame of draw_world_hover_tooltip opened Dear ImGui's tooltip window.
  bool tooltip_shown() {
    ImGui::NewFrame();
    draw_world_hover_tooltip();
    ImGui::EndFrame();
    const ImGuiWindow* tooltip = ImGui::FindWindowByName("##Tooltip_00");
    return tooltip && tooltip->Active;
  }

  World_View_Installation installation_;
  vec2 saved_canvas_{};
  Window_Size saved_resolution_{};
  ImGuiContext* context_ = nullptr;
};

TEST_F(World_Hover_Test, ABlockIsListedFromEveryTileOfItsFootprint) {
  add_block<Workshop>(1, {4, 4}, {2, 2});
  add_block<Bed>(2, {10, 4}, {0, 0});  // a footprint of 0 counts as one tile
  add_block<Tree>(3, {12, 4}, {1, 1}, BLOCK_STATE::DESTROYED);
  struct Case {
    vec2l tile;
    std::vector<u64> ids;
  };
  const Case cases[] = {{{4, 4}, {1}},  {{5, 4}, {1}},  {{4, 5}, {1}}, {{5, 5}, {1}}, {{6, 4}, {}},
                        {{4, 6}, {}},   {{3, 4}, {}},   {{10, 4}, {2}}, {{11, 4}, {}}, {{10, 5}, {}},
                        {{12, 4}, {}}};
  for (const Case& c : cases) {
    EXPECT_EQ(picked(centre(c.tile.x, c.tile.y), 0), c.ids) << c.tile.x << "," << c.tile.y;
  }
}

TEST_F(World_Hover_Test, CoarseLevelsListCreaturesAndStacksButNoBlocks) {
  add_block<Wall>(1, {2, 2}, {1, 1});
  add_creature<Pig>(2, centre(2, 2));
  add_creature<Cart>(3, centre(2, 2));
  add_creature<Cow>(4, centre(2, 2), ENTITY_STATE::DESTROYED);
  add_stack(5, &type_info_Log, 12, ItemOwner{OWNER_KIND::SIMULATION_UNIT, 1}, {2, 2});
  // Carts, cows, quorls, pigs; then blocks; then stacks.
  EXPECT_EQ(picked(centre(2, 2), 0), (std::vector<u64>{3, 2, 1, 5}));
  EXPECT_EQ(picked(centre(2, 2), 1), (std::vector<u64>{3, 2, 1, 5}));
  EXPECT_EQ(picked(centre(2, 2), 2), (std::vector<u64>{3, 2, 5}));
  EXPECT_EQ(picked(centre(2, 2), 5), (std::vector<u64>{3, 2, 5}));
}

TEST_F(World_Hover_Test, OnlyPresentedChunksAndLooseStacksAreListed) {
  present(0, 1, 0.0f);  // still fading in
  add_creature<Quorl>(1, centre(3, 33));
  add_stack(2, &type_info_Log, 4, ItemOwner{OWNER_KIND::SIMULATION_UNIT, 1}, {3, 33});
  add_creature<Quorl>(3, centre(3, 3));
  add_block<Workshop>(4, {3, 3}, {1, 1});
  add_stack(5, &type_info_Axe, 1, ItemOwner{OWNER_KIND::ENTITY, 3}, {3, 3});  // carried by quorl 3
  add_stack(6, &type_info_Berry, 2, ItemOwner{OWNER_KIND::SIMULATION_UNIT, 1}, {3, 3});
  EXPECT_TRUE(picked(centre(3, 33), 0).empty());
  EXPECT_EQ(picked(centre(3, 3), 0), (std::vector<u64>{3, 4, 6}));
}

TEST_F(World_Hover_Test, DisplayNamesFollowTheKindAndType) {
  struct Case {
    HOVER_ENTRY_KIND kind;
    const Type_Info* type;
    const char* name;
  };
  const Case cases[] = {
      {HOVER_ENTRY_KIND::ENTITY, &type_info_Quorl, "Quorl"}, {HOVER_ENTRY_KIND::ENTITY, &type_info_Cart, "Cart"},
      {HOVER_ENTRY_KIND::ITEM, &type_info_ItemCart, "ItemCart"}, {HOVER_ENTRY_KIND::BLOCK, &type_info_IronOre, "Iron Ore"},
      {HOVER_ENTRY_KIND::ITEM, &type_info_IronOreItem, "Iron Ore"}, {HOVER_ENTRY_KIND::ITEM, &type_info_ItemBed, "Bed"},
      {HOVER_ENTRY_KIND::ITEM, &type_info_RawMeat, "Raw Meat"},
      {HOVER_ENTRY_KIND::BLOCK, &type_info_Log, ""},  // an item kind as a block
      {HOVER_ENTRY_KIND::NONE, &type_info_Cow, ""},   {HOVER_ENTRY_KIND::ENTITY, nullptr, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(world_hover_display_name(HoverEntry{c.kind, 1, c.type, 0, false}), c.name) << c.name;
  }
}

TEST_F(World_Hover_Test, OneObjectShowsOnTwoLinesAndSeveralOnOneLineEachAfterTheirCount) {
  add_stack(1, &type_info_Log, 12, ItemOwner{OWNER_KIND::SIMULATION_UNIT, 1}, {0, 0});
  HoverList list;
  pick_world_hover_targets(&list, centre(0, 0), ALL, 0);
  EXPECT_EQ(drawn([&] { draw_world_hover_entries(list); }), "Log\nItem\nQuantity: 12");

  add_creature<Quorl>(2, centre(0, 0));
  add_block<Workshop>(3, {0, 0}, {1, 1}, BLOCK_STATE::BUILDING);
  list.count = 0;
  pick_world_hover_targets(&list, centre(0, 0), ALL, 0);
  EXPECT_EQ(drawn([&] { draw_world_hover_entries(list); }),
            "3 objects on this tile\n--------------------------------\nQuorl (Entity)\nWorkshop (Block) (under "
            "construction)\nLog x12 (Item)");
  array_free(list);
}

// A name shorter than its kind word ("Tree", then "Block") once made the auto-sized tooltip wrap
// the kind word mid-word at the name's width. Each text line of an entry is one line.
TEST_F(World_Hover_Test, AShortNameLeavesItsKindWordWhole) {
  struct Case {
    HoverEntry entry;
    s32 items;  // name, kind and, for an item, its quantity
  };
  const Case cases[] = {
      {{HOVER_ENTRY_KIND::BLOCK, 1, &type_info_Tree, 0, false}, 2},
      {{HOVER_ENTRY_KIND::BLOCK, 2, &type_info_Bed, 0, false}, 2},
      {{HOVER_ENTRY_KIND::ENTITY, 3, &type_info_Pig, 0, false}, 2},
      {{HOVER_ENTRY_KIND::ITEM, 4, &type_info_Log, 12, false}, 3},
      {{HOVER_ENTRY_KIND::BLOCK, 5, &type_info_Workshop, 0, true}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(world_hover_display_name(c.entry));
    HoverList list;
    array_add(list, c.entry);
    EXPECT_FLOAT_EQ(tooltip_lines([&] { draw_world_hover_entries(list); }, c.items), f32(c.items));
    array_free(list);
  }
}

// Text wrapped in the tooltip breaks between words at the tooltip's own width, and inside a word
// only when that word alone is wider than a line. The test font is 7 pixels a character and 13
// high, so a line holds 44 characters at 24 font heights.
TEST_F(World_Hover_Test, TooltipTextWrapsBetweenWordsAtItsOwnWidth) {
  struct Case {
    const char* text;
    f32 lines;
  };
  const Case cases[] = {
      {"Block", 1},
      {"12 objects on this tile", 1},
      {"forty-four characters fill one line, exactly", 1},
      // 45 characters: the last word goes whole to the next line.
      {"forty-five characters: the last word wraps on", 2},
      {"a sentence of many short words that runs over two full lines of the tooltip's width", 2},
      // A word of 50 characters is cut, after its first 44.
      {"abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwx", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const f32 lines = tooltip_lines(
        [&] {
          ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + ImGui::GetFontSize() * WORLD_HOVER_WRAP_EMS);
          ImGui::TextWrapped("%s", c.text);
          ImGui::PopTextWrapPos();
        },
        1);
    EXPECT_FLOAT_EQ(lines, c.lines);
  }
}

TEST_F(World_Hover_Test, NoTooltipDuringAGestureOverTheUiOutsideTheViewOrOutsidePlaying) {
  // The cursor in the middle of the view points at world (0, 0).
  game_state = GAME_STATE::PLAYING;
  frame_input.mouse = {400, 300};
  ASSERT_EQ(screen_to_world(frame_input.mouse), (vec2{0, 0}));
  EXPECT_FALSE(tooltip_shown()) << "nothing on the tile";
  add_creature<Cow>(1, centre(0, 0));
  EXPECT_TRUE(tooltip_shown());
  struct Case {
    const char* what;
    bool gesture, over_ui;
    vec2 mouse;
    GAME_STATE state;
  };
  const Case cases[] = {
      {"a gesture", true, false, {400, 300}, GAME_STATE::PLAYING},
      {"over the UI", false, true, {400, 300}, GAME_STATE::PLAYING},
      {"left of the view", false, false, {-0.5f, 300}, GAME_STATE::PLAYING},
      {"right of the view", false, false, {800, 300}, GAME_STATE::PLAYING},
      {"in the game menu", false, false, {400, 300}, GAME_STATE::GAMEMENU},
  };
  for (const Case& c : cases) {
    selecting = c.gesture;
    ui_mouse_over_ui = c.over_ui;
    frame_input.mouse = c.mouse;
    game_state = c.state;
    EXPECT_FALSE(tooltip_shown()) << c.what;
  }
}

TEST_F(World_Hover_Test, ABlockUnderConstructionAloneSaysSoBelowItsKind) {
  EXPECT_EQ(drawn([] { draw_world_hover_entry(HoverEntry{HOVER_ENTRY_KIND::BLOCK, 1, &type_info_Wall, 0, true}, false); }),
            "Wall\nBlock\nUnder construction");
  EXPECT_EQ(drawn([] { draw_world_hover_entry(HoverEntry{HOVER_ENTRY_KIND::ENTITY, 1, &type_info_Pig, 0, false}, false); }),
            "Pig\nEntity");
  EXPECT_EQ(drawn([] { draw_world_hover_entry(HoverEntry{HOVER_ENTRY_KIND::ITEM, 1, &type_info_Empty, 3, false}, true); }),
            "");
}

}  // namespace
}  // namespace world_hover_testing
