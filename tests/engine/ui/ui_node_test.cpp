// Nodes and the frame cycle: names into labels and keys, one node per key across frames, nodes
// freed when a frame skips them (with their state and text focus), creation-time style, roots,
// and the two contract assertions.
#include <gtest/gtest.h>

#include "ui_fixture.h"

namespace ui_node_test {

using namespace ui_testing;

TEST(UI_Names, DecomposeSplitsTheLabelFromTheIdAndAppendsTheParentsKey) {
  Rect parent;
  parent.key = "hud";
  struct Case {
    const char* name;
    std::string_view widget;
    bool with_parent;
    std::string_view label, key;
  };
  const Case cases[] = {
      {"### shows the text before it, the id runs to the next ###", "Play###music-player-toggle", true, "Play",
       "music-player-toggle-hud"},
      {"a second ### ends the id", "Pause###toggle###rest", false, "Pause", "toggle"},
      {"## keeps the whole name as the id", "Sell##2", true, "Sell", "Sell##2-hud"},
      {"### wins over ##", "Buy##x###order", false, "Buy##x", "order"},
      {"a plain name is label and id", "Gold", true, "Gold", "Gold-hud"},
      {"a name starting with ### has an empty label", "###x", false, "", "x"},
      {"without a parent the key is the id", "Gold", false, "Gold", "Gold"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UI_Name_Parts parts = ui_decompose_and_generate_id(c.with_parent ? &parent : nullptr, c.widget);
    EXPECT_EQ(parts.label, c.label);
    EXPECT_EQ(parts.key, c.key);
  }
}

class UI_Nodes : public UI_Test {};

// One key is one node across frames and declarations; the label shown follows the name.
TEST_F(UI_Nodes, KeysNameNodesAcrossFramesAndParents) {
  const char* play_or_pause = "Play###music-player-toggle";
  auto declare = [&] {
    ui_begin("hud", {0, 0});
    ui_label(play_or_pause, WHITE, 0, UITextAlignment::LEFT, false);
    ui_label("+###game-menu-scale-up", WHITE, 0, UITextAlignment::LEFT, false);
    ui_label("-###game-menu-scale-down", WHITE, 0, UITextAlignment::LEFT, false);
    ui_label("Sell##1", WHITE, 0, UITextAlignment::LEFT, false);
    ui_label("Sell##2", WHITE, 0, UITextAlignment::LEFT, false);
    for (const char* box : {"left", "right"}) {
      ui_begin_container(box, CONTAINER_NONE, 0);
      ui_label("Price", WHITE, 0, UITextAlignment::LEFT, false);
      ui_end_container();
    }
    ui_end();
  };
  frame(declare);
  Rect* toggle = node("music-player-toggle-hud");
  ASSERT_NE(toggle, nullptr);
  EXPECT_EQ(toggle->text, "Play");
  play_or_pause = "Pause###music-player-toggle";
  frame(declare);
  EXPECT_EQ(node("music-player-toggle-hud"), toggle) << "the same node";
  EXPECT_EQ(toggle->text, "Pause");

  ASSERT_NE(node("game-menu-scale-up-hud"), nullptr);
  ASSERT_NE(node("game-menu-scale-down-hud"), nullptr);
  EXPECT_NE(node("game-menu-scale-up-hud"), node("game-menu-scale-down-hud"));
  ASSERT_NE(node("Sell##1-hud"), nullptr);
  ASSERT_NE(node("Sell##2-hud"), nullptr);
  EXPECT_EQ(node("Sell##1-hud")->text, "Sell");
  EXPECT_EQ(node("Sell##2-hud")->text, "Sell");
  ASSERT_NE(node("Price-left-hud"), nullptr);
  ASSERT_NE(node("Price-right-hud"), nullptr);
  EXPECT_EQ(node("Price-left-hud")->parent, node("left-hud"));
  EXPECT_EQ(node("Price-right-hud")->parent, node("right-hud"));
  // hud, the five labels, two containers and their two labels.
  EXPECT_EQ(ui_rects.count(), 10);
  // Children in declaration order.
  std::vector<std::string_view> order;
  for (const Rect* child = node("hud")->first; child; child = child->next) order.push_back(child->key);
  EXPECT_EQ(order, (std::vector<std::string_view>{"music-player-toggle-hud", "game-menu-scale-up-hud",
                                                  "game-menu-scale-down-hud", "Sell##1-hud", "Sell##2-hud",
                                                  "left-hud", "right-hud"}));
}

// A node a frame skips is freed, its state with it; declared again it is new and takes the style
// of that frame. While it lives, its creation-time fields ignore later style changes.
TEST_F(UI_Nodes, ASkippedNodeIsFreedAndComesBackWithTheStyleOfItsNewCreation) {
  bool declare_box = true;
  auto declare = [&] {
    ui_begin("root", {0, 0});
    if (declare_box) {
      ui_begin_container("box", SCROLL, 50);
      ui_end_container();
    }
    ui_end();
  };
  ui_style_margin = 4;
  frame(declare);
  Rect* box = node("box-root");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->margin, 4);
  box->offset_y = -20;
  ui_focused_text_input = box;

  ui_style_margin = 2;
  frame(declare);
  EXPECT_EQ(node("box-root")->margin, 4) << "spacing is taken at creation";

  declare_box = false;
  frame(declare);
  EXPECT_EQ(node("box-root"), nullptr);
  EXPECT_EQ(ui_focused_text_input, nullptr) << "the freed node's focus is dropped";

  declare_box = true;
  frame(declare);
  ASSERT_NE(node("box-root"), nullptr);
  EXPECT_EQ(node("box-root")->margin, 2);
  EXPECT_EQ(node("box-root")->offset_y, 0) << "its state is gone";
}

TEST_F(UI_Nodes, AFrameDeclaringTheSameWidgetsAgainCreatesNoNodes) {
  auto declare = [] {
    ui_begin("root", {0, 0});
    ui_label("a", WHITE, 0, UITextAlignment::LEFT, false);
    ui_end();
  };
  frame(declare);
  Rect* root = node("root");
  Rect* label = node("a-root");
  frame(declare);
  EXPECT_EQ(node("root"), root);
  EXPECT_EQ(node("a-root"), label);
  EXPECT_EQ(ui_rects.count(), 2);
}

// A root is placed by its anchor only; without one it stays at (0, 0) whatever position it gets.
TEST_F(UI_Nodes, RootsArePlacedByTheirAnchorOnly) {
  ui_style_layout = UILayout::TTB;
  vec2 sizes[2];
  frame([&] {
    ui_begin("free", {30, 40});
    ui_label("abc", WHITE, 0, UITextAlignment::LEFT, false);
    sizes[0] = ui_end();
    ui_style_anchor = UIAnchor::BOTTOM_RIGHT;
    ui_begin("corner", {-10, -5});
    ui_label("abcd", WHITE, 0, UITextAlignment::LEFT, false);
    sizes[1] = ui_end();
    ui_style_anchor = UIAnchor::NONE;
  });
  EXPECT_EQ(sizes[0], (vec2{24, 16}));
  EXPECT_EQ(sizes[1], (vec2{32, 16}));
  EXPECT_EQ(node("free")->pos, (vec2{0, 0}));
  EXPECT_EQ(node("abc-free")->pos, (vec2{0, 0}));
  EXPECT_EQ(node("corner")->pos, (vec2{800 - 32 - 10, 600 - 16 - 5}));
  EXPECT_EQ(node("abcd-corner")->pos, (vec2{758, 579}));
}

// A leaf declared with no parent open lives on but hangs under nothing and is not drawn.
TEST_F(UI_Nodes, ALeafWithoutAParentLivesButIsNotDrawn) {
  frame([] { ui_label("orphan", WHITE, 0, UITextAlignment::LEFT, false); });
  ASSERT_NE(node("orphan"), nullptr);
  EXPECT_EQ(node("orphan")->parent, nullptr);
  EXPECT_TRUE(draw().empty());
}

// Children are rebuilt every frame: a tooltip declared in consecutive frames keeps the same
// children without tripping the append check.
TEST_F(UI_Nodes, ATooltipDeclaredInConsecutiveFramesKeepsItsChildren) {
  Assert_Capture asserts;
  for (int i = 0; i < 3; i++) {
    frame([] {
      ui_begin_tooltip("tip");
      ui_label("line one", WHITE, 0, UITextAlignment::LEFT, false);
      ui_label("line two", WHITE, 0, UITextAlignment::LEFT, false);
      ui_end_tooltip();
    });
  }
  EXPECT_TRUE(asserts.all().empty());
  const Rect* tip = node("tip");
  ASSERT_NE(tip->first, nullptr);
  EXPECT_EQ(tip->first->key, "line one-tip");
  ASSERT_NE(tip->first->next, nullptr);
  EXPECT_EQ(tip->first->next->key, "line two-tip");
  EXPECT_EQ(tip->first->next->next, nullptr);
}

using UI_Nodes_Death = UI_Nodes;

TEST_F(UI_Nodes_Death, AKeyDeclaredAgainWithAnotherKindStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(frame([] {
                 ui_begin("root", {0, 0});
                 ui_label("a", WHITE, 0, UITextAlignment::LEFT, false);
                 ui_end();
                 ui_begin("root", {0, 0});
                 ui_begin_container("a", CONTAINER_NONE, 0);
               }),
               "UI key 'a-root' reused with type CONTAINER after type LABEL\\.");
}

TEST_F(UI_Nodes_Death, AWidgetAppendedTwiceUnderOneParentStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(frame([] {
                 ui_begin("root", {0, 0});
                 ui_label("twice", WHITE, 0, UITextAlignment::LEFT, false);
                 ui_label("twice", WHITE, 0, UITextAlignment::LEFT, false);
               }),
               "UI widget 'twice-root' was appended more than once under parent 'root' in one frame\\.");
}

}  // namespace ui_node_test
