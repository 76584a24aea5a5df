// The world pass writes the item-render lines only at VERY_VERBOSE and only in every 60th frame:
// the pool's summary before the items, one line per drawn stack after it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "presentation/diagnostics/item_world_fixture.h"
#include "presentation/game_frame/game_frame.h"

namespace world_pass_item_lines_testing {

class World_Pass_Item_Lines : public item_world_fixture::Item_World_Fixture {
 protected:
  void SetUp() override {
    Item_World_Fixture::SetUp();
    install_game_frame();  // the installation puts the shell's slots back afterwards
  }
};

TEST_F(World_Pass_Item_Lines, TheWorldPassWritesTheLinesOnlyAtVeryVerboseInEverySixtiethFrame) {
  Chunk* chunk = presented(0, 0);
  add_block<Wall>(chunk, 7, {5, 5}, {1, 1}, {32, 64});
  add_stack(101, 3, {5, 4});  // one row above the wall
  ASSERT_NE(client_hooks.game_render, nullptr);

  struct Case {
    Project_Log_Level level;
    u64 frame;
    bool written;
  };
  for (const Case& c : {Case{VERBOSE, 120, false}, Case{VERY_VERBOSE, 61, false}, Case{VERY_VERBOSE, 120, true}}) {
    SCOPED_TRACE(testing::Message() << "level " << int(c.level) << " frame " << c.frame);
    Captured_Log& log = capture(c.level);
    frame_number = c.frame;
    begin_frame();
    client_hooks.game_render();
    const std::vector<std::string> storage = containing(log, "[ItemRenderStorage]");
    const std::vector<std::string> stacks = containing(log, "[ItemRender] ");
    if (!c.written) {
      EXPECT_TRUE(storage.empty());
      EXPECT_TRUE(stacks.empty());
      continue;
    }
    ASSERT_EQ(storage.size(), 2u);
    EXPECT_NE(storage[0].find("[Items] [ItemRenderStorage] pool=0 stacks=1 placements=1 ground_slots=1"),
              std::string::npos)
        << storage[0];
    ASSERT_EQ(stacks.size(), 1u);
    EXPECT_NE(stacks[0].find("[ItemRender] stack=101 type=Log count=3 state=NONE slot_state=OCCUPIED "
                             "owner={SIMULATION_UNIT, 0} tile={5, 4} world={176, 144} depth=144 "),
              std::string::npos)
        << stacks[0];
    // The pass picks the wall's cell by its neighbours; the sheet is the one it was given.
    EXPECT_NE(stacks[0].find(" occluders=1 first={id=7 type=Wall pos={5, 5} depth=176 sprite='no_such_sheet'/'"),
              std::string::npos)
        << stacks[0];
  }
}

}  // namespace world_pass_item_lines_testing
