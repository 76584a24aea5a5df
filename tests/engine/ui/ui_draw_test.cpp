// The draw pass as golden command lists: surface order, the clip rule, scrollbars, debug
// outlines, the state colours and backgrounds, windows, labels (slots, alignment, wrapping),
// icons and the mouse sprite's tool table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/format.h"
#include "engine/renderer/sprite/sprite.h"
#include "ui_fixture.h"

namespace ui_draw_test {

using namespace ui_testing;

// Runs one draw procedure on a node filled in by hand, without declaration or layout. The command
// list is started afresh, so the result holds that procedure's commands and no others.
std::vector<std::string> draw_node(void (*procedure)(const Rect*), const Rect& node) {
  begin_frame();
  procedure(&node);
  return golden(render_commands);
}

using Lines = std::vector<std::string>;

class UI_Draw : public UI_Draw_Test {
 protected:
  void SetUp() override {
    // The base set-up comes first, so the layout chosen below is the one the tests start with.
    UI_Draw_Test::SetUp();
    ui_style_layout = UILayout::TTB;
  }
};

// Declared tooltip first, window next and root last, they are drawn root, window, tooltip.
TEST_F(UI_Draw, RootsThenWindowsThenTooltips) {
  // The tooltip is drawn 14 to the right of and below the mouse, which gives the 714,514 in the
  // list.
  test_world.mouse = {700, 500};
  frame([] {
    ui_begin_tooltip("tip");
    ui_label("tooltip", WHITE, 0, UITextAlignment::LEFT, false);
    ui_end_tooltip();
    // Centring on the 800 × 600 canvas gives (800 − 48) / 2 = 376 and (600 − 48) / 2 = 276. The
    // label starts below the title's 32, at 308.
    ui_begin_window("Win", UILayout::NONE, UIWindowSizing::CONTENT, {0, 0});
    ui_label("window", WHITE, 0, UITextAlignment::LEFT, false);
    ui_end_window();
    ui_begin("root", {0, 0});
    ui_label("root", WHITE, 0, UITextAlignment::LEFT, false);
    ui_end();
  });
  // The window: title 48 × 32 at 24 points, content 48 × 16: 48 × 48, centred.
  EXPECT_EQ(golden(draw()), (Lines{
                                "text 'root' 0,0 12pt",
                                "panel panel-transparent-center-000 376,276 48x48 inset 0 edge 0 clip 376,276 48x48",
                                "text 'Win' 376,276 24pt clip 376,276 48x48",
                                "text 'window' 376,308 12pt clip 376,276 48x48",
                                "panel panel-border-000 714,514 56x16 inset 0 edge 0",
                                "text 'tooltip' 714,514 12pt",
                            }));
  EXPECT_FALSE(render_clip.enabled) << "the clip is left as it was";
}

TEST_F(UI_Draw, NestedScrollContainersClipToTheIntersection) {
  frame([] {
    ui_begin("root", {0, 0});
    // The last argument limits the visible height. The content of 16 + 32 = 48 fits in 100, so
    // there is nothing to scroll yet and no scrollbar in the list.
    ui_begin_container("outer", SCROLL, 100);
    ui_label("head", WHITE, 200, UITextAlignment::LEFT, false);
    ui_begin_container("inner", SCROLL, 80);
    ui_label("deep", WHITE, 0, UITextAlignment::LEFT, false);
    ui_label("deeper", WHITE, 0, UITextAlignment::LEFT, false);
    ui_end_container();
    ui_end_container();
    ui_end();
  });
  // outer: 0,0 200 × 48; inner at y 16, 48 × 32, inside it.
  EXPECT_EQ(golden(draw()), (Lines{
                                "text 'head' 0,0 12pt clip 0,0 200x16",
                                "text 'deep' 0,16 12pt clip 0,16 48x32",
                                "text 'deeper' 0,32 12pt clip 0,16 48x32",
                            }));
  // Scrolled down by 30, the inner container pokes out of the outer one's top.
  ui_rects.find("outer-root")[0]->offset_y = -30;
  frame([] {
    ui_begin("root", {0, 0});
    // The same container keeps its offset between frames, but now shows 20 of its 32 and can
    // scroll by 12 at most, so the −30 is cut back.
    ui_begin_container("outer", SCROLL, 20);
    ui_label("head", WHITE, 200, UITextAlignment::LEFT, false);
    ui_begin_container("inner", SCROLL, 80);
    ui_label("deep", WHITE, 0, UITextAlignment::LEFT, false);
    ui_end_container();
    ui_end_container();
    ui_end();
  });
  // The slot of "head" runs from −12 to 4 and the outer container from 0 to 20; they share the
  // four pixels of its clip. The inner container, from 4 to 20, lies fully inside.
  const Lines lines = golden(draw());
  ASSERT_GE(lines.size(), 2u);
  // Content 32 over 20 visible: the offset is held at −12; inner at y 4 (16 − 12), 32 × 16.
  EXPECT_EQ(lines[0], "text 'head' 0,-12 12pt clip 0,0 200x4");
  EXPECT_EQ(lines[1], "text 'deep' 0,4 12pt clip 0,4 32x16");
}

TEST_F(UI_Draw, TheScrollbarShowsWhereTheContentIsAndNeverShrinksBelowItsMinimum) {
  struct Case {
    const char* name;
    f32 scale, content, visible, offset;
    Lines want;
  };
  // At scale 1 the bar is 6 wide and 2 from the edges: x = 200 − 6 − 2 = 192, y = 10 + 2, height
  // 100 − 4 = 96. The thumb takes the visible share, 96 × 100 / 300 = 32, and at the bottom starts
  // at 12 + 96 − 32 = 76. Scale 2 doubles width, gap and minimum thumb: 14 + 92 − 40 = 66.
  const Case cases[] = {
      {"content that fits: nothing", 1, 100, 100, 0, {}},
      {"at the top", 1, 300, 100, 0,
       {"quad 192,12 6x96 [0.03,0.04,0.06,0.72]", "quad 192,12 6x32 [0.72,0.74,0.78,0.88]"}},
      {"scrolled to the bottom: the thumb touches the track's end", 1, 300, 100, -200,
       {"quad 192,12 6x96 [0.03,0.04,0.06,0.72]", "quad 192,76 6x32 [0.72,0.74,0.78,0.88]"}},
      {"content 100 times the height: 20 × S", 1, 10000, 100, 0,
       {"quad 192,12 6x96 [0.03,0.04,0.06,0.72]", "quad 192,12 6x20 [0.72,0.74,0.78,0.88]"}},
      {"at scale 2: 40 tall, 12 wide", 2, 10000, 100, -9900,
       {"quad 184,14 12x92 [0.03,0.04,0.06,0.72]", "quad 184,66 12x40 [0.72,0.74,0.78,0.88]"}},
      {"a track shorter than the minimum: the whole track", 1, 10000, 20, 0,
       {"quad 192,12 6x16 [0.03,0.04,0.06,0.72]", "quad 192,12 6x16 [0.72,0.74,0.78,0.88]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_scale(c.scale, 1);
    Rect box;
    box.type = UI_TYPE::CONTAINER;
    box.flags = SCROLL;
    box.pos = {0, 10};
    box.size = {200, c.visible};
    // The scrollbar takes the content's height from min_size and the visible height from size.
    box.min_size = {200, c.content};
    box.offset_y = c.offset;
    EXPECT_EQ(draw_node(ui_draw_container_scrollbar, box), c.want);
  }
}

// A scrolled container draws its bar over its children, inside its own clip.
TEST_F(UI_Draw, TheScrollbarLiesOverTheChildren) {
  frame([] {
    ui_begin("root", {0, 0});
    ui_begin_container("list", SCROLL, 32);
    // Four rows of 16 make 64 in a visible 32. The widest, "three", makes the list 40 wide, so the
    // bar is at 40 − 6 − 2 = 32.
    for (const char* name : {"one", "two", "three", "four"}) ui_label(name, WHITE, 0, UITextAlignment::LEFT, false);
    ui_end_container();
    ui_end();
  });
  const Lines lines = golden(draw());
  ASSERT_EQ(lines.size(), 6u);
  // Commands 0 to 3 are the labels, so the bar comes after them. Half of the track of 28 would be
  // a thumb of 14, which is raised to the minimum of 20.
  EXPECT_EQ(lines[4], "quad 32,2 6x28 [0.03,0.04,0.06,0.72] clip 0,0 40x32");
  EXPECT_EQ(lines[5], "quad 32,2 6x20 [0.72,0.74,0.78,0.88] clip 0,0 40x32");
}

TEST_F(UI_Draw, DebugOutlinesShowTheMarginEdgeAndPaddingBoxes) {
  Rect box;
  box.type = UI_TYPE::CONTAINER;
  box.pos = {10, 20};
  box.size = {100, 50};
  box.margin = 4;
  box.nine_patch_edge_size = 2;
  box.padding = 3;
  EXPECT_TRUE(draw_node(ui_draw_container, box).empty()) << "the switch is off";
  test_world.debug = true;
  const Lines lines = draw_node(ui_draw_container, box);
  ASSERT_EQ(lines.size(), 16u);
  // Each box lies inside the one before by margin 4, edge 2 and padding 3: the left side moves
  // from 10 to 14, 16 and 19, and the right side in the table below from 110 to 106, 104 and 101.
  const vec2 corners[] = {{10, 20}, {14, 24}, {16, 26}, {19, 29}};
  const vec2 far[] = {{110, 70}, {106, 66}, {104, 64}, {101, 61}};
  for (size_t i = 0; i < 4; i++) {
    // Four lines make one box: the first is the top side from left to right, the third the bottom
    // side drawn back from right to left. The two upright sides are not compared.
    EXPECT_EQ(lines[4 * i], tprint("line %-% @3,0", vec(corners[i]), vec({far[i].x, corners[i].y}))) << i;
    EXPECT_EQ(lines[4 * i + 2], tprint("line %-% @3,0", vec(far[i]), vec({corners[i].x, far[i].y}))) << i;
  }
}

TEST_F(UI_Draw, StateColoursAndBackgroundOfFramedNodes) {
  Rect node;
  node.type = UI_TYPE::CONTAINER;
  node.pos = {10, 20};
  node.size = {100, 50};
  node.margin = 5;
  EXPECT_TRUE(draw_node(ui_draw_panel_background, node).empty()) << "the default scheme paints a cold node nothing";
  node.hot = true;
  EXPECT_EQ(draw_node(ui_draw_panel_background, node), (Lines{"quad 10,20 100x50 [1,0.647,0,0.2]"}))
      << "hovered: the whole rectangle, margin included";
  node.colours.background = {0.1f, 0.2f, 0.3f, 1};
  node.colours.active = {0, 0, 1, 0.5f};
  // Hot is still set from above, yet the expected list has no orange quad: the active colour
  // replaces the hover colour and is not laid over it.
  node.active = true;
  EXPECT_EQ(draw_node(ui_draw_panel_background, node),
            (Lines{"quad 15,25 90x40 [0.1,0.2,0.3,1]", "quad 10,20 100x50 [0,0,1,0.5]"}))
      << "the background inside the margin, the active colour over it";
}

// A background colour alone paints nothing on a container without PANEL.
TEST_F(UI_Draw, OnlyPanelContainersPaintTheirBackgroundAndSkin) {
  ui_style_colours.background = {0.2f, 0.2f, 0.2f, 1};
  ui_style_margin = 2;
  ui_style_nine_patch_inset = 3;
  frame([] {
    ui_begin("root", {0, 0});
    // Without PANEL the inset adds no spacing, so this empty container is just its margins, 4
    // high. The panel below it starts at y 4 and is 2 × (2 + 3) = 10 on a side, which leaves 6 × 6
    // at 2,6 inside its margin.
    ui_begin_container("plain", CONTAINER_NONE, 0);
    ui_end_container();
    ui_begin_container("panel", PANEL, 0);
    ui_end_container();
    ui_end();
  });
  EXPECT_EQ(golden(draw()), (Lines{
                                "quad 2,6 6x6 [0.2,0.2,0.2,1]",
                                "panel panel-border-000 2,6 6x6 inset 3 edge 3",
                            }));
}

TEST_F(UI_Draw, LabelsAlignInTheirSlotWhichClipsThem) {
  frame([] {
    ui_begin("root", {0, 0});
    ui_label("left", WHITE, 100, UITextAlignment::LEFT, false);
    // Six characters are 48 wide: (100 − 48) / 2 = 26. "right" is 40 wide and starts at 100 − 40 =
    // 60.
    ui_label("centre", WHITE, 100, UITextAlignment::CENTER, false);
    ui_label("right", WHITE, 100, UITextAlignment::RIGHT, false);
    // The text is 120 wide in a slot of 40. Right alignment would start it at −80; it is held at
    // the left edge, so its beginning stays readable and the clip cuts off the end.
    ui_label("too long for it", WHITE, 40, UITextAlignment::RIGHT, false);
    // A width of 0 means no slot: nothing to align in, so RIGHT has no effect, and no clip.
    ui_label("free", WHITE, 0, UITextAlignment::RIGHT, false);
    // "one two" is 56 wide and fits in 60, the third word would not. Each line is centred on its
    // own, at (60 − 56) / 2 = 2 and (60 − 40) / 2 = 10, and the slot grows to two rows.
    ui_label("one two three", WHITE, 60, UITextAlignment::CENTER, true);
    ui_end();
  });
  EXPECT_EQ(golden(draw()), (Lines{
                                "text 'left' 0,0 12pt clip 0,0 100x16",
                                "text 'centre' 26,16 12pt clip 0,16 100x16",
                                "text 'right' 60,32 12pt clip 0,32 100x16",
                                "text 'too long for it' 0,48 12pt clip 0,48 40x16",
                                "text 'free' 0,64 12pt",
                                "text 'one two' 2,80 12pt clip 0,80 60x32",
                                "text 'three' 10,96 12pt clip 0,80 60x32",
                            }));
}

TEST_F(UI_Draw, AWindowDrawsItsSkinAndItsTitleCentredAtTheTop) {
  ui_style_margin = 2;
  ui_style_padding = 3;
  ui_style_nine_patch_inset = 4;
  // The outlines are switched on to make the title's box visible in the list.
  test_world.debug = true;
  frame([] {
    ui_begin_window("Title", UILayout::TTB, UIWindowSizing::STABLE, {200, 100});
    ui_end_window();
  });
  const Rect* window = node("Title");
  // 200 + 2 × 9 wide, 32 + 100 + 18 high, centred.
  ASSERT_EQ(window->size, (vec2{218, 150}));
  ASSERT_EQ(window->pos, (vec2{291, 225}));
  const Lines lines = golden(draw());
  // Sixteen outline lines for the window's four boxes, its skin, four lines for the title's box
  // and the title's text, in that order; the indexes below depend on it.
  ASSERT_EQ(lines.size(), 16u + 1 + 4 + 1);
  EXPECT_EQ(lines[16], "panel panel-transparent-center-000 293,227 214x146 inset 4 edge 4 clip 291,225 218x150");
  // At 24 points a character is 16 wide, so the title takes 80 and starts at 291 + (218 − 80) / 2
  // = 360. Its top is the window's plus the spacing: 225 + 9 = 234.
  EXPECT_EQ(lines[17], "line 360,234-440,234 @3,0 clip 291,225 218x150") << "the title's box";
  EXPECT_EQ(lines[21], "text 'Title' 360,234 24pt clip 291,225 218x150");
}

TEST_F(UI_Draw, IconsDrawTheirSpriteInsideTheirSpacing) {
  register_sprite_sheets();
  ui_style_margin = 2;
  ui_style_padding = 3;
  Sprite sprite;
  sprite.size = {16, 8};
  sprite.texture_sheet = string_view_of("icons");
  sprite.texture_cell = string_view_of("coin");
  set_scale(2, 1);
  frame([&] {
    ui_begin("root", {0, 0});
    ui_icon("coin", sprite);
    ui_end();
  });
  // Scale 2 applies to sprite and spacing alike: 16 × 8 becomes 32 × 16, and margin 2 plus padding
  // 3 become 10 on each side, which is also where the sprite starts.
  EXPECT_EQ(node("coin-root")->size, (vec2{32 + 20, 16 + 20}));
  EXPECT_EQ(golden(draw()), (Lines{"sprite 10,10 32x16"}));
}

TEST_F(UI_Draw, TheMouseSpriteFollowsTheToolTable) {
  register_sprite_sheets();
  struct Case {
    UI_ACTION action;
    BLOCK_TYPE block;
    std::string_view sheet, cell;
    bool drawn = true;  // the sheet has the cell
  };
  // Each row starts from the last row's sheet and cell.
  const Case cases[] = {
      {UI_ACTION::BUILD, BLOCK_TYPE::WALL, "wooden_wall", "isolated"},
      {UI_ACTION::CUTTREE, BLOCK_TYPE::NONE, "wooden_wall", "wood_cut_0", false},
      {UI_ACTION::BUILD, BLOCK_TYPE::BED, "tiles", "itembed_0"},
      {UI_ACTION::MINEORE, BLOCK_TYPE::NONE, "tiles", "tree_0"},
      {UI_ACTION::BUILD, BLOCK_TYPE::EXCHANGE, "tiles", "exchange_0"},
      {UI_ACTION::HUNT, BLOCK_TYPE::NONE, "tiles", "berry_0"},
      {UI_ACTION::BUILD, BLOCK_TYPE::WORKSHOP, "tiles", "workshop_0"},
      {UI_ACTION::STOCKPILE, BLOCK_TYPE::NONE, "tiles", "stockpile_0"},
      {UI_ACTION::SOW, BLOCK_TYPE::NONE, "tiles", "sow_0"},
      {UI_ACTION::BUILD, BLOCK_TYPE::FLAG, "tiles", "stockpile_0"},
      {UI_ACTION::REAP, BLOCK_TYPE::NONE, "tiles", "reap_0"},
      {UI_ACTION::GATHER, BLOCK_TYPE::NONE, "tiles", "gather_0"},
      {UI_ACTION::BUILD, BLOCK_TYPE::TREE, "tiles", "gather_0"},
      {UI_ACTION::PLACECART, BLOCK_TYPE::NONE, "tiles", "gather_0"},
      {UI_ACTION::TRADERUN, BLOCK_TYPE::NONE, "tiles", "gather_0"},
  };
  init_screen_sprites(800, 600);
  // This one global sprite is reused for each tool and keeps its sheet and cell from one call to
  // the next.
  Sprite& mouse = mouse_sprite;
  test_world.mouse = {100, 200};
  // The order of the rows matters. CUTTREE changes the cell but not the sheet, so it asks the wall
  // sheet for a cell it lacks. FLAG, TREE, PLACECART and TRADERUN change neither and show what the
  // row before them left.
  for (const Case& c : cases) {
    SCOPED_TRACE(tprint("action % block %", c.action, c.block));
    test_world.tool = {c.action, c.block};
    // Starts a fresh list, so the single command counted below belongs to this row.
    begin_frame();
    render_mouse_sprite();
    EXPECT_EQ(mouse.texture_sheet.view(), c.sheet);
    EXPECT_EQ(mouse.texture_cell.view(), c.cell);
    if (!c.drawn) continue;
    ASSERT_EQ(render_commands.size(), 1u);
    EXPECT_EQ(render_commands[0].order, (RenderOrder{5, 0}));
  }
  // The wall sheet has no "wood_cut_0": the lookup asked it and fell back.
  EXPECT_EQ(log_.count_containing("Missing texture cell 'wooden_wall.wood_cut_0'"), 1u);

  // The wall's cell is anchored at its bottom centre: the sprite's top-left is at the mouse.
  test_world.tool = {UI_ACTION::BUILD, BLOCK_TYPE::WALL};
  begin_frame();
  render_mouse_sprite();
  EXPECT_EQ(golden(render_commands), (Lines{"sprite 100,200 32x32"}));

  // An empty tool draws nothing, even though the sprite still holds the wall's sheet and cell from
  // the call before.
  test_world.tool = {};
  begin_frame();
  render_mouse_sprite();
  EXPECT_TRUE(render_commands.empty()) << "no tool, no sprite";
}

}  // namespace ui_draw_test
