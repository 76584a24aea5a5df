// The debug spawn key against a stand-in server: one request at the press, one more for each
// further 0.05 s of frame time while held, nothing while a text input has the keyboard, and the
// log line that says whether the tile's chunk is loaded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/input/input_events.h"
#include "engine/ui/ui_node.h"
#include "game/world/chunk.h"
#include "presentation/interaction/input_fold.h"
#include "presentation/world_view/camera.h"
#include "targets/client/network/fake_game_server.h"
#include "targets/shared/graphical_foundation/client_shell.h"

namespace spawn_key_test {

using namespace client_network_testing;

std::string spawn_message(vec2l tile) {
  Packet packet;
  packet_write(packet, PACKET_TYPE::RPC);
  packet_write(packet, u16(RPC_CLIENT_ID::SPAWN_QUORL));
  packet_write(packet, RpcClientSpawnQuorlArgs{tile});
  return bytes_of(packet);
}

InputEvent spawn_key(INPUT_EVENT_KIND kind) {
  InputEvent event;
  event.kind = kind;
  event.key = GAME_KEY::SPAWN;
  return event;
}

class Spawn_Key : public Client_Session_Test {
 protected:
  void SetUp() override {
    Client_Session_Test::SetUp();
    if (HasFatalFailure()) return;
    frame_input = {};
    spawn_key_held = false;
    spawn_repeat_timer = 0;
    ui_text_input_wanted = false;
    server_ = &add_server();
    ASSERT_TRUE(start_client({server_->address()}));
    ASSERT_TRUE(log_in(*server_));
    server_->take_messages();
  }
  void TearDown() override {
    frame_input = {};
    spawn_key_held = false;
    spawn_repeat_timer = 0;
    ui_text_input_wanted = false;
    Client_Session_Test::TearDown();
  }
  void fold(INPUT_EVENT_KIND kind) {
    input_events = {spawn_key(kind)};
    fold_input_state();
    input_events.clear();
  }
  // The spawn requests the server received, waiting (bounded) for `count`, then briefly for more.
  std::vector<std::string> spawns(s64 count) {
    const std::string head = spawn_message({}).substr(0, 3);
    auto is_spawn = [&](const std::string& m) { return m.compare(0, 3, head) == 0; };
    auto counted = [&] {
      s64 n = 0;
      for (const std::string& m : server_->messages()) n += is_spawn(m);
      return n;
    };
    pump_until([&] { return counted() >= count; });
    pump_for(20);
    std::vector<std::string> out;
    for (std::string& m : server_->take_messages())
      if (is_spawn(m)) out.push_back(std::move(m));
    return out;
  }

  Fake_Game_Server* server_ = nullptr;
};

// Press, then one 0.12 s frame: the press sends one, the frame two more with 0.02 s carried;
// the key's repeats send nothing of their own; the release stops it.
TEST_F(Spawn_Key, APressSpawnsOnceAndHeldFramesEveryFiftiethOfASecond) {
  frame_input.mouse_in_world = {-40.5f, 70};  // tile (-2, 2)
  fold(INPUT_EVENT_KIND::KEY_DOWN);
  fold(INPUT_EVENT_KIND::KEY_DOWN);  // a repeat
  EXPECT_TRUE(spawn_key_held);
  EXPECT_EQ(spawns(1), std::vector<std::string>{spawn_message({-2, 2})});

  debug_tick_spawn_quorl(0.12);
  EXPECT_NEAR(spawn_repeat_timer, 0.02f, 1e-5f);
  EXPECT_EQ(spawns(2), std::vector<std::string>(2, spawn_message({-2, 2})));
  debug_tick_spawn_quorl(0.029);  // 0.049 in all: not yet
  EXPECT_TRUE(spawns(0).empty());
  debug_tick_spawn_quorl(0.002);
  EXPECT_EQ(spawns(1).size(), 1u);

  fold(INPUT_EVENT_KIND::KEY_UP);
  EXPECT_FALSE(spawn_key_held);
  EXPECT_EQ(spawn_repeat_timer, 0);
  debug_tick_spawn_quorl(0.2);
  EXPECT_TRUE(spawns(0).empty());
}

// A text input taking the keyboard, or leaving PLAYING, stops the repeat and resets the timer.
TEST_F(Spawn_Key, FocusOrAnotherStateStopsTheRepeat) {
  struct Case {
    const char* name;
    bool typing;
    GAME_STATE state;
  };
  const Case cases[] = {
      {"a focused text input", true, GAME_STATE::PLAYING},
      {"the game menu", false, GAME_STATE::GAMEMENU},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    game_state = GAME_STATE::PLAYING;
    ui_text_input_wanted = false;
    fold(INPUT_EVENT_KIND::KEY_DOWN);
    debug_tick_spawn_quorl(0.03);
    EXPECT_EQ(spawns(1).size(), 1u);
    ui_text_input_wanted = c.typing;
    game_state = c.state;
    debug_tick_spawn_quorl(0.1);
    EXPECT_FALSE(spawn_key_held);
    EXPECT_EQ(spawn_repeat_timer, 0);
    EXPECT_TRUE(spawns(0).empty());
  }
}

// The log line tells a loaded chunk's tile apart from one the client does not hold.
TEST_F(Spawn_Key, TheLogLineSaysWhetherTheTilesChunkIsLoaded) {
  Chunk* chunk = init_chunk(make_chunk_key(-1, 0));
  chunk->generation_state = ChunkGenerationState::READY;
  chunk->tiles[local_tile_index(make_local_tile(31, 2))] = TILE_TYPE::GRASS;
  frame_input.mouse_in_world = {-1, 70};  // tile (-1, 2): chunk (-1, 0), local (31, 2)
  debug_spawn_quorl_at_cursor();
  frame_input.mouse_in_world = {1024 * 5, 0};
  debug_spawn_quorl_at_cursor();
  EXPECT_EQ(spawns(2).size(), 2u);
  const std::vector<std::string> loaded = log_lines("[Client SpawnQuorl] input: mouse_world=");
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_NE(loaded[0].find("tile=(-1, 2), chunk=(-1, 0), local=(31, 2), tile_type=GRASS, generated=true"),
            std::string::npos)
      << loaded[0];
  EXPECT_NE(loaded[1].find("tile=(160, 0), chunk=(5, 0) not loaded locally"), std::string::npos) << loaded[1];
}

}  // namespace spawn_key_test
